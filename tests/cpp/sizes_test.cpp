// Size arithmetic of the stages at the extremes that a tensor allows (up to 2^31 - 1
// elements), checked on its own: images that large would need gigabytes.
#include <gtest/gtest.h>

#include <climits>
#include <cstddef>

#include "stages/image_shape.hpp"

namespace {

TEST(HysterisisMap, WidestAndTallestImagesKeepExactSizes) {
    struct Case {
        int rows, cols;
        std::ptrdiff_t stride;
        std::size_t size;
    };
    const Case cases[] = {
        {1, 1, 3, 9},
        {1, INT_MAX - 2, INT_MAX, std::size_t{3} * INT_MAX},  // cols + 2 and cols + 3 no longer fit an int
        {1, INT_MAX, std::ptrdiff_t{INT_MAX} + 2, std::size_t{3} * (std::size_t{INT_MAX} + 2)},
        {INT_MAX, 1, 3, (std::size_t{INT_MAX} + 2) * 3},
        {46340, 46340, 46342, std::size_t{46342} * 46342},  // above 2^31 in all
        {65535, 32768, 32770, std::size_t{65537} * 32770},  // above 2^32: the flood indexes in 64 bits
    };
    for (const Case& c : cases) {
        const vision::detail::BorderedMap map = vision::detail::bordered_map(c.rows, c.cols);
        EXPECT_EQ(map.stride, c.stride) << c.rows << " x " << c.cols;
        EXPECT_EQ(map.size, c.size) << c.rows << " x " << c.cols;
    }
}

}  // namespace
