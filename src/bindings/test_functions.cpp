#include <cstdint>
#include <iostream>

#include "bindings/registration.hpp"
#include "tensor/text.hpp"

namespace kestrix::bindings {

namespace {

// Sum in 32-bit two's complement: 2147483647 + 1 wraps to -2147483648.
int add_ints(int a, int b) {
    return static_cast<int>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

// Prints a fresh 2 × 3 tensor on the process's own standard output and returns its rank.
int make_tensor() {
    const FloatTensor t(2, 3);
    std::cout << tensor::to_text(t) << '\n' << std::flush;
    return t.rank();
}

}  // namespace

void register_test_functions(py::module_& m) {
    m.def("add_ints", &add_ints, "A test function");
    m.def("make_tensor", &make_tensor);
}

}  // namespace kestrix::bindings
