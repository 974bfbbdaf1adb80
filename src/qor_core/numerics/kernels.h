// Arithmetic kernels of the quantization numerics (pure ATen and C++, no Python).
//
// Every kernel here reproduces, bit for bit, what the composed path of the Python-facing
// functions computes (scales and zero points per row, the quantize kernel, the dequantize
// kernel); it just does so in one pass over each row instead of one pass per operation.
#pragma once

#include <ATen/ATen.h>

#include <tuple>

namespace qor::numerics {

// The range of a storage type as the kernels use it.
struct CodeRange {
  float qmin = 0.f;
  float qmax = 0.f;
  bool symmetric = true;
  at::ScalarType code_type = at::kInt;  // kChar, kByte, kInt or kFloat8_e4m3fn
};

// Whether the kernels below handle this element type of the source tensor / of the codes.
bool kernel_source_type(at::ScalarType t);
bool kernel_code_type(at::ScalarType t);

// One scale and zero point per row of `x` (R, L), codes in `range.code_type`.
// Returns (codes (R, L), scales (R, 1) in x's dtype, zero points (R, 1) in the code type).
std::tuple<at::Tensor, at::Tensor, at::Tensor> quantize_rows(const at::Tensor& x, const CodeRange& range);

// Quantizes every row of `x` (R, L) and turns the codes straight back into values of x's
// dtype, without materialising the codes.
at::Tensor fake_quantize_rows(const at::Tensor& x, const CodeRange& range);

// Fake quantization of all of `x` (R, L) with one scale and zero point, from the extremes
// of every element: the values of quantize per tensor followed by dequantize.
at::Tensor fake_quantize_whole(const at::Tensor& x, const CodeRange& range);

// Packs the transpose of `codes` (N, X) int32 into int32 words, eight 4-bit codes a word:
// returns (X, N / 8) where word c of row k holds codes[8c + order[i], k] in nibble i,
// order = [0, 2, 4, 6, 1, 3, 5, 7]. N must be a multiple of 8.
at::Tensor pack_int4_transposed(const at::Tensor& codes);

}  // namespace qor::numerics
