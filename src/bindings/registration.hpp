// Registration functions of the _kestrix module, one per group of attributes. Each
// converts and checks Python arguments and calls plain C++ routines.
#pragma once

#include <pybind11/pybind11.h>

#include "tensor/tensor.hpp"

namespace kestrix::bindings {
namespace py = pybind11;
using FloatTensor = tensor::Tensor<float>;
}  // namespace kestrix::bindings

namespace pybind11::detail {

// Tensor.__new__(Tensor) makes an instance whose __init__ never ran; pybind11 would hand
// its garbage to any function that takes it. Every Tensor argument, `self` included, is
// refused with TypeError there instead.
template <>
class type_caster<kestrix::bindings::FloatTensor> : public type_caster_base<kestrix::bindings::FloatTensor> {
public:
    bool load(handle src, bool convert) {
        const type_info* info = get_type_info(typeid(kestrix::bindings::FloatTensor));
        if (info != nullptr && PyObject_TypeCheck(src.ptr(), info->type) &&
            !reinterpret_cast<instance*>(src.ptr())->get_value_and_holder(info).holder_constructed())
            throw type_error("Tensor instance is not initialised");
        return type_caster_base<kestrix::bindings::FloatTensor>::load(src, convert);
    }
};

}  // namespace pybind11::detail

namespace kestrix::bindings {

void register_test_functions(py::module_& m);       // add_ints, make_tensor
void register_list_conversion(py::module_& m);      // scalar, from_list
void register_tensor_class(py::module_& m);         // class Tensor
void register_element_access(py::class_<FloatTensor>& cls);  // Tensor.get, Tensor.set
void register_image_io(py::module_& m);             // imread, imshow
void register_edge_detection(py::module_& m);       // the five stages

}  // namespace kestrix::bindings
