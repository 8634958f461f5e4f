#pragma once

#include <gtest/gtest.h>

#include <stdexcept>

// Expects `statement` to throw std::runtime_error carrying exactly `message`.
#define EXPECT_RUNTIME_ERROR(statement, message)                      \
    do {                                                              \
        try {                                                         \
            statement;                                                \
            ADD_FAILURE() << "no exception from " #statement;         \
        } catch (const std::runtime_error& e) {                       \
            EXPECT_STREQ(e.what(), message);                          \
        }                                                             \
    } while (false)
