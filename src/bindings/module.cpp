#include "bindings/registration.hpp"

// The order of these calls is the order of the module's attributes, and it decides how
// generated signatures name tensors: functions registered before the class show the
// native type name, those after it show _kestrix.Tensor.
PYBIND11_MODULE(_kestrix, m) {
    using namespace kestrix::bindings;
    m.doc() = "Varnock Python bindings";
    register_test_functions(m);
    register_list_conversion(m);
    register_tensor_class(m);
    register_image_io(m);
    register_edge_detection(m);
}
