/*
 * Fills the `_native` Python module by calling three registration functions in turn.
 */
#include "native/native.hpp"

PYBIND11_MODULE(_native, m) {
    using namespace kestrix::native;
    m.doc() = "Native routines of the kestrix package; use the functions of kestrix instead.";
    register_stages(m);
    register_canny(m);
    register_chunks(m);
}
