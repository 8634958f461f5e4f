/*
 * Defines the Python Tensor class: its constructors, read-only shape properties, element access
 * and text form. Constructor arguments are checked before a tensor is made from them, and both
 * paths that take arguments end in the same constructor from a rank and extents.
 */
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "bindings/registration.hpp"
#include "tensor/text.hpp"

namespace kestrix::bindings {

namespace {

// An exception thrown here ends the call; only arguments that do not convert move on to the next
// overload. Tensor(2, [3, 4]) comes here, but in Tensor(2, 3) the 3 is no sequence, so
// from_extents gets the call.
FloatTensor from_rank_and_dims(int rank, const std::vector<int>& dims) {
    if (rank < 0) throw std::runtime_error("Tensor(rank, dims): rank must be >= 0");
    if (rank == 0) throw std::runtime_error("Incorrect type: only ints in explicit Tensor(int ... dims)");
    if (dims.size() != static_cast<std::size_t>(rank))
        throw std::runtime_error("Tensor(rank, dims): len(dims) must equal rank");
    for (int extent : dims)
        if (extent <= 0) throw std::runtime_error("Tensor(rank, dims): dims must be > 0");
    return FloatTensor(rank, dims.data());
}

FloatTensor from_extents(const py::args& args) {
    std::vector<int> dims;
    dims.reserve(args.size());
    for (py::handle arg : args) {
        if (!py::isinstance<py::int_>(arg)) throw std::runtime_error("Tensor(*dims): all dims must be int");
        const int extent = arg.cast<int>();
        if (extent <= 0) throw std::runtime_error("Tensor(*dims): dims must be > 0");
        dims.push_back(extent);
    }
    return FloatTensor(static_cast<int>(dims.size()), dims.data());
}

// pybind11 turns this copy into a new list, so changing that list leaves the tensor's shape alone.
std::vector<int> dims_of(const FloatTensor& t) {
    return t.rank() > 0 ? std::vector<int>(t.dims(), t.dims() + t.rank()) : std::vector<int>{};
}

}  // namespace

void register_tensor_class(py::module_& m) {
    // Overloads are tried in this order: no arguments, (rank, dims), then any positional list.
    py::class_<FloatTensor> cls(m, "Tensor");
    cls.def(py::init<>())
        .def(py::init(&from_rank_and_dims), py::arg("rank"), py::arg("dims"))
        .def(py::init(&from_extents))
        .def_property_readonly("rank", &FloatTensor::rank)
        .def_property_readonly("length", &FloatTensor::length)
        .def_property_readonly("dims", &dims_of);
    register_element_access(cls);
    cls.def("__repr__", [](const FloatTensor& t) { return tensor::to_text(t); });
}

}  // namespace kestrix::bindings
