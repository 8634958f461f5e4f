// to_text — the printable form of a tensor.
//
// "tensor(<rank>D)<f>:\n" followed by every element as " %f", in storage order, with a
// line break after each row of the last axis and an empty line between the matrices
// of the last two axes. A null tensor prints as "tensor(null)". Only reads the tensor.
#pragma once

#include <string>

#include "tensor/tensor.hpp"

namespace tensor {

std::string to_text(const Tensor<float>& t);

}  // namespace tensor
