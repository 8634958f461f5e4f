// Registration functions of the _kestrix module, one per group of attributes. Each
// converts and checks Python arguments and calls plain C++ routines.
#pragma once

#include <pybind11/pybind11.h>

#include "tensor/tensor.hpp"

namespace kestrix::bindings {

namespace py = pybind11;
using FloatTensor = tensor::Tensor<float>;

void register_test_functions(py::module_& m);       // add_ints, make_tensor
void register_list_conversion(py::module_& m);      // scalar, from_list
void register_tensor_class(py::module_& m);         // class Tensor
void register_element_access(py::class_<FloatTensor>& cls);  // Tensor.get, Tensor.set
void register_image_io(py::module_& m);             // imread, imshow
void register_edge_detection(py::module_& m);       // the five stages

}  // namespace kestrix::bindings
