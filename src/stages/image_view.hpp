// A borrowed image: rows × cols elements in row-major order, each row right after the
// previous one (no padding). The caller keeps the memory alive and unchanged while a
// routine reads it. Lets the stages read memory that no Tensor owns, such as a NumPy
// array, without copying it.
#pragma once

namespace vision {

template <typename T>
struct Plane {
    const T* data;
    int rows;
    int cols;
};

using ImageView = Plane<float>;

}  // namespace vision
