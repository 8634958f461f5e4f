#include <climits>
#include <new>

#include "bindings/registration.hpp"

namespace kestrix::bindings {

namespace {

// Length and items through the interpreter's sequence protocol, so that any sequence
// works; an error raised by the object's __len__ or __getitem__ passes through as it is.
int sequence_length(py::handle seq) {
    const Py_ssize_t n = PySequence_Size(seq.ptr());
    if (n < 0) throw py::error_already_set();
    // An extent is a 32-bit int; a longer sequence cannot become a tensor.
    if (n > INT_MAX) throw std::bad_array_new_length();
    return static_cast<int>(n);
}

py::object sequence_item(py::handle seq, int i) {
    PyObject* item = PySequence_GetItem(seq.ptr(), i);
    if (item == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(item);
}

bool is_sequence(py::handle obj) { return PySequence_Check(obj.ptr()) != 0; }

FloatTensor from_list_1d(py::handle data) {
    const int n = sequence_length(data);
    FloatTensor t(1, &n);
    for (int i = 0; i < n; ++i) t.element(i) = sequence_item(data, i).cast<float>();
    return t;
}

// Two passes: every shape error is found before anything is allocated or converted.
FloatTensor from_list_2d(py::handle data) {
    const int rows = sequence_length(data);
    if (rows == 0) throw std::runtime_error("from_list: empty 2D list");
    const py::object first = sequence_item(data, 0);
    if (!is_sequence(first)) throw std::runtime_error("from_list: expected list of lists");
    const int cols = sequence_length(first);
    if (cols == 0) throw std::runtime_error("from_list: empty row in 2D list");
    for (int i = 0; i < rows; ++i) {
        const py::object row = sequence_item(data, i);
        if (!is_sequence(row)) throw std::runtime_error("from_list: expected list of lists");
        if (sequence_length(row) != cols) throw std::runtime_error("from_list: all rows must have same length");
    }

    FloatTensor t(rows, cols);
    for (int i = 0; i < rows; ++i) {
        // A row may have stopped being a sequence since the first pass.
        const py::sequence row = sequence_item(data, i);
        for (int j = 0; j < cols; ++j) t.element(i, j) = sequence_item(row, j).cast<float>();
    }
    return t;
}

FloatTensor from_list(const py::object& data) {
    if (!is_sequence(data)) throw std::runtime_error("from_list: expected a sequence");
    if (sequence_length(data) == 0) throw std::runtime_error("from_list: empty list");
    return is_sequence(sequence_item(data, 0)) ? from_list_2d(data) : from_list_1d(data);
}

FloatTensor scalar(float value) {
    FloatTensor t;
    t.element() = value;
    return t;
}

}  // namespace

void register_list_conversion(py::module_& m) {
    m.def("scalar", &scalar, py::arg("value"));
    m.def("from_list", &from_list, py::arg("data"));
}

}  // namespace kestrix::bindings
