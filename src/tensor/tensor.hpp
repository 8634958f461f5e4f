// tensor::Tensor<T> — a dense, row-major block of elements with any number of axes.
//
// Contract (the library only instantiates Tensor<float>):
//   * A tensor is three fields: rank, dims (rank extents, outermost axis first) and data
//     (length() elements, last axis varying fastest). Each tensor owns both arrays alone;
//     copying duplicates them, moving hands them over.
//   * rank 0 is a scalar (no dims, one element); rank -1 is the null tensor that a
//     moved-from tensor becomes (no arrays). Its length() is 1 and it prints "tensor(null)".
//   * The element count is the exact product of the extents and must lie in
//     0 .. 2^31-1; any construction or copy that would need another count throws
//     std::bad_array_new_length, so every access that respects the extents stays
//     inside the element array. Zero and negative extents are otherwise stored as given.
//   * Constructors clear new elements to 0. Tensor::uninitialized() skips the clearing
//     for results that are fully written before anyone reads them.
//   * Failures are exceptions: std::runtime_error with a message beginning "Error: ",
//     std::bad_array_new_length for an unusable count, std::bad_alloc for memory.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <stdexcept>

namespace tensor {

namespace detail {
// Exact element count of the extents, refused with std::bad_array_new_length when it
// lies outside 0 .. INT32_MAX.
int checked_count(int rank, const int* dims);
}  // namespace detail

template <typename T>
class Tensor {
public:
    // Scalar tensor holding 0.
    Tensor();
    // Tensor of the given rank; the extents are copied. rank 0 ignores dims.
    Tensor(int rank, const int* dims);
    // Rank-2 tensor of rows × cols.
    Tensor(int rows, int cols);
    // Rank-2 tensor from equally long rows, row after row.
    Tensor(std::initializer_list<std::initializer_list<T>> rows);

    // Rank-2 tensor whose elements are left unset; the caller writes every one of them.
    static Tensor uninitialized(int rows, int cols);

    Tensor(const Tensor& other);
    Tensor(Tensor&& other) noexcept;
    Tensor& operator=(Tensor&& other) noexcept;
    Tensor& operator=(const Tensor&) = delete;
    ~Tensor() = default;

    int rank() const { return rank_; }
    const int* dims() const { return dims_.get(); }
    T* data() { return data_.get(); }
    const T* data() const { return data_.get(); }

    // Element count: 1 for rank 0 or below, otherwise the product of the extents.
    int length() const;

    // The element at row-major position (i0, ..., i(rank-1)). Throws
    // "Error: incorrect number of indexes" when the number of indexes is not the rank;
    // the indexes themselves are the caller's to keep in range.
    template <typename... Index>
    T& element(Index... indexes) {
        return data_[offset_of(sizeof...(Index), {static_cast<int>(indexes)...})];
    }
    template <typename... Index>
    const T& element(Index... indexes) const {
        return data_[offset_of(sizeof...(Index), {static_cast<int>(indexes)...})];
    }

    // Row-major offset ((i0 * d1 + i1) * d2 + i2) ... of one index per axis, without
    // any check. Unsigned, so that indexes out of range wrap instead of overflowing.
    std::size_t offset(const int* indexes) const {
        std::uint32_t flat = 0;
        for (int a = 0; a < rank_; ++a)
            flat = flat * static_cast<std::uint32_t>(dims_[a]) + static_cast<std::uint32_t>(indexes[a]);
        return flat;
    }

    // New tensors of the same shape with every element multiplied / divided by v.
    Tensor mul(T v) const;
    Tensor div(T v) const;
    // Sets every element to v.
    void fill(T v);
    // Largest element; starts from -2147483648 and ignores NaN, so an empty tensor
    // yields -2147483648.
    T max() const;

private:
    struct Uninitialized {};
    Tensor(Uninitialized, int rank, const int* dims);
    Tensor(Uninitialized, const Tensor& shape_of);

    // Number of elements actually held: length(), or 0 for a null tensor.
    int stored() const { return data_ ? length() : 0; }

    std::size_t offset_of(std::size_t count, std::initializer_list<int> indexes) const {
        if (rank_ < 0 || count != static_cast<std::size_t>(rank_))
            throw std::runtime_error("Error: incorrect number of indexes");
        return offset(indexes.begin());
    }

    int rank_;
    std::unique_ptr<int[]> dims_;
    std::unique_ptr<T[]> data_;
};

extern template class Tensor<float>;

}  // namespace tensor
