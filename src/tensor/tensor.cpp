#include "tensor/tensor.hpp"

#include <algorithm>
#include <cstdint>
#include <new>

#include <sys/mman.h>

namespace tensor {

namespace detail {

int checked_count(int rank, const int* dims) {
    // Every extent is at least 1 in magnitude once zeros are ruled out, so the running
    // product never shrinks: the first time it leaves the int32 range is final, and
    // int64 holds any product of two values within that range.
    if (std::find(dims, dims + rank, 0) != dims + rank) return 0;
    std::int64_t count = 1;
    for (int a = 0; a < rank; ++a) {
        count *= dims[a];
        if (count > INT32_MAX || count < INT32_MIN) throw std::bad_array_new_length();
    }
    if (count < 0) throw std::bad_array_new_length();
    return static_cast<int>(count);
}

}  // namespace detail

namespace {

// Large arrays are backed by huge pages where the system offers them on request: a fresh
// image-sized array then costs a few page faults instead of thousands. Only the whole
// pages inside the array are advised; the advice changes no contents.
void prefer_huge_pages([[maybe_unused]] void* array, [[maybe_unused]] std::size_t bytes) {
#ifdef MADV_HUGEPAGE
    constexpr std::size_t large = std::size_t{4} << 20, page = 4096;
    if (bytes < large) return;
    const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(array) + page - 1) / page * page;
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(array) + bytes) / page * page;
    madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);  // only advice: failure is harmless
#endif
}

template <typename T>
std::unique_ptr<T[]> unset_array(int count) {
    std::unique_ptr<T[]> array(new T[static_cast<std::size_t>(count)]);
    prefer_huge_pages(array.get(), sizeof(T) * static_cast<std::size_t>(count));
    return array;
}

template <typename T>
std::unique_ptr<T[]> cleared_array(int count) {
    std::unique_ptr<T[]> array = unset_array<T>(count);
    std::fill_n(array.get(), count, T{});
    return array;
}

std::unique_ptr<int[]> copy_dims(int rank, const int* dims) {
    auto copy = unset_array<int>(rank);
    std::copy(dims, dims + rank, copy.get());
    return copy;
}

}  // namespace

template <typename T>
Tensor<T>::Tensor() : rank_(0), data_(cleared_array<T>(1)) {}

template <typename T>
Tensor<T>::Tensor(Uninitialized, int rank, const int* dims) : rank_(rank) {
    if (rank < 0) throw std::runtime_error("Error: Null tensor, rank is invalid!");
    if (rank == 0) {
        data_ = unset_array<T>(1);
        return;
    }
    if (dims == nullptr) throw std::runtime_error("Error: Null tensor, dims is invalid!");
    const int count = detail::checked_count(rank, dims);
    dims_ = copy_dims(rank, dims);
    data_ = unset_array<T>(count);
}

template <typename T>
Tensor<T>::Tensor(int rank, const int* dims) : Tensor(Uninitialized{}, rank, dims) {
    fill(T{});
}

template <typename T>
Tensor<T>::Tensor(int rows, int cols) : Tensor(uninitialized(rows, cols)) {
    fill(T{});
}

template <typename T>
Tensor<T> Tensor<T>::uninitialized(int rows, int cols) {
    const int dims[2] = {rows, cols};
    return Tensor(Uninitialized{}, 2, dims);
}

template <typename T>
Tensor<T>::Tensor(std::initializer_list<std::initializer_list<T>> rows)
    : Tensor(uninitialized(static_cast<int>(rows.size()), rows.size() == 0 ? 0 : static_cast<int>(rows.begin()->size()))) {
    T* out = data_.get();
    for (const auto& row : rows) {
        if (static_cast<int>(row.size()) != dims_[1]) throw std::runtime_error("Error: rows must have equal length");
        out = std::copy(row.begin(), row.end(), out);
    }
}

template <typename T>
Tensor<T>::Tensor(Uninitialized, const Tensor& shape_of) : rank_(-1) {
    if (shape_of.rank_ < 0) return;  // a null tensor stays null
    *this = Tensor(Uninitialized{}, shape_of.rank_, shape_of.dims_.get());
}

template <typename T>
Tensor<T>::Tensor(const Tensor& other) : Tensor(Uninitialized{}, other) {
    std::copy(other.data_.get(), other.data_.get() + other.stored(), data_.get());
}

template <typename T>
Tensor<T>::Tensor(Tensor&& other) noexcept
    : rank_(other.rank_), dims_(std::move(other.dims_)), data_(std::move(other.data_)) {
    other.rank_ = -1;
}

template <typename T>
Tensor<T>& Tensor<T>::operator=(Tensor&& other) noexcept {
    rank_ = other.rank_;
    dims_ = std::move(other.dims_);
    data_ = std::move(other.data_);
    other.rank_ = -1;
    return *this;
}

template <typename T>
int Tensor<T>::length() const {
    // The exact count was checked to fit when the arrays were made, but a partial product
    // may not (65536 x 65536 x 0): multiply modulo 2^32, which ends on the exact count.
    std::uint32_t count = 1;
    for (int a = 0; a < rank_; ++a) count *= static_cast<std::uint32_t>(dims_[a]);
    return static_cast<int>(count);
}

template <typename T>
Tensor<T> Tensor<T>::mul(T v) const {
    Tensor result(Uninitialized{}, *this);
    std::transform(data_.get(), data_.get() + stored(), result.data_.get(), [v](T x) { return x * v; });
    return result;
}

template <typename T>
Tensor<T> Tensor<T>::div(T v) const {
    Tensor result(Uninitialized{}, *this);
    std::transform(data_.get(), data_.get() + stored(), result.data_.get(), [v](T x) { return x / v; });
    return result;
}

template <typename T>
void Tensor<T>::fill(T v) {
    std::fill(data_.get(), data_.get() + stored(), v);
}

template <typename T>
T Tensor<T>::max() const {
    T largest = static_cast<T>(-2147483648.0);
    for (int i = 0, n = stored(); i < n; ++i)
        if (data_[i] > largest) largest = data_[i];
    return largest;
}

template class Tensor<float>;

}  // namespace tensor
