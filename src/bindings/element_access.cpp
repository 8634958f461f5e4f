/*
 * Reads and writes single tensor elements from Python through positional arguments. Both methods
 * turn the index arguments into checked ints and let the tensor compute a flat offset from them
 * before touching its data. A rank 0 tensor has no axes, so it takes a separate path to its one
 * element.
 */
#include <string>
#include <vector>

#include "bindings/registration.hpp"

namespace kestrix::bindings {

namespace {

// Turns one Python int per axis into indexes within 0 <= index < extent, checking the
// axes in order and naming the first one that fails.
std::vector<int> parse_indices(const FloatTensor& t, const py::tuple& items) {
    const int rank = t.rank();
    if (items.size() != static_cast<std::size_t>(rank))
        throw std::runtime_error("Expected exactly " + std::to_string(rank) + " indices, got " +
                                 std::to_string(items.size()));
    std::vector<int> indexes;
    indexes.reserve(items.size());
    for (int a = 0; a < rank; ++a) {
        py::handle item = items[static_cast<std::size_t>(a)];
        // Python's bool is a subclass of int, so True passes as index 1, while 1.0 is refused.
        if (!py::isinstance<py::int_>(item)) throw std::runtime_error("All indices must be int");
        const int index = item.cast<int>();
        if (index < 0) throw std::runtime_error("Index must be >= 0");
        if (index >= t.dims()[a])
            throw std::runtime_error("Index out of bounds at axis " + std::to_string(a) + ": idx=" +
                                     std::to_string(index) + ", dim=" + std::to_string(t.dims()[a]));
        indexes.push_back(index);
    }
    return indexes;
}

float get(const FloatTensor& t, const py::args& args) {
    if (t.rank() == 0) {
        if (!args.empty()) throw std::runtime_error("Scalar tensor: use get() with no indices");
        return t.element();
    }
    // The temporary vector lives to the end of the full expression, so its pointer stays valid
    // throughout offset().
    return t.data()[t.offset(parse_indices(t, args).data())];
}

void set(FloatTensor& t, const py::args& args) {
    const int rank = t.rank();
    if (rank == 0) {
        if (args.size() != 1) throw std::runtime_error("Scalar tensor: use set(value)");
        t.element() = args[0].cast<float>();
        return;
    }
    // For rank 2, set(1, 0, 5.0) brings three arguments, the value being args[2].
    if (args.size() != static_cast<std::size_t>(rank) + 1)
        throw std::runtime_error("Expected " + std::to_string(rank) + " indices + value, got " +
                                 std::to_string(args.size()));
    const std::size_t offset = t.offset(parse_indices(t, py::tuple(args[py::slice(0, rank, 1)])).data());
    // The value is converted before the store, so a failure leaves the element unchanged.
    t.data()[offset] = args[static_cast<std::size_t>(rank)].cast<float>();
}

}  // namespace

void register_element_access(py::class_<FloatTensor>& cls) {
    cls.def("get", &get).def("set", &set);
}

}  // namespace kestrix::bindings
