#include "native/native.hpp"

PYBIND11_MODULE(_native, m) {
    using namespace kestrix::native;
    m.doc() = "Native routines of the kestrix package; use the functions of kestrix instead.";
    // Tensors cross between the two modules as one type, registered by _kestrix.
    py::module_::import("_kestrix");
    register_arrays(m);
    register_files(m);
    register_stages(m);
    register_canny(m);
}
