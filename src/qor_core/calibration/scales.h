// Whole-tensor arithmetic of the calibration algorithms: input statistics, the AWQ weight
// statistic and scales, and the in-place application of per-channel scales.
#pragma once

#include <torch/extension.h>

#include <optional>
#include <vector>

namespace qor::calib {

// Absolute values of `x` as rows of its last dimension: (-1, x.size(-1)).
at::Tensor abs_rows(const at::Tensor& x);

// Per-input-channel magnitude of a group of weights that read the same input: every group of
// `group_size` consecutive values (a whole row when unset) is normalised by its largest
// magnitude, then the result is averaged over all rows. An all-zero group counts as zeros.
at::Tensor weight_stat(const std::vector<at::Tensor>& weights, std::optional<int64_t> group_size);

// AWQ scales for one exponent: inp^alpha / w^(1-alpha), clamped below at 1e-4 and centred so
// that the largest and the smallest scale multiply to 1. Channels whose value comes out
// infinite or undefined get the scale 1 and take no part in the centring.
at::Tensor awq_scales(double alpha, const at::Tensor& inp_stat, const at::Tensor& w_stat);

// `s` with every channel that is infinite, undefined or zero replaced by 1.
at::Tensor finite_scale(const at::Tensor& s);

// The writers below change tensors in place inside inference mode, whatever mode the caller
// runs in: a tensor made in inference mode can be written as well as any other, a parameter
// that requires grad stays the same leaf with its flag, and nothing is recorded for gradients.
// Each checks every operand against its factor first (its shape, its dtype, a layout that
// cannot be written), so that a call that fails leaves every tensor as it was.

// Divides `activation` by `s` and multiplies every weight's input columns by `s`, in place.
void scale_input_and_weights(at::Tensor activation, const std::vector<at::Tensor>& weights, const at::Tensor& s);

// Divides producers by `s` (1-D: element-wise; 2-D: row-wise) and multiplies the consumers'
// input columns by `s`, each written back in place.
void fold_scales(const std::vector<at::Tensor>& producers, const std::vector<at::Tensor>& consumers,
                 const at::Tensor& s);

// Fails as writing each producer divided by `s` (2-D: row-wise) and each consumer multiplied
// by `s` along its columns back into itself would fail; reads no value and writes nothing.
void check_fold(const std::vector<at::Tensor>& producers, const std::vector<at::Tensor>& consumers,
                const at::Tensor& s);

// Fails as folding scales of one value per channel of `inp_stat` (a group's input statistic)
// into the producers and consumers would fail; reads no value and writes nothing. Lets a caller
// that rewrites several groups refuse them all before the first one changes.
void check_fold_into(const at::Tensor& inp_stat, const std::vector<at::Tensor>& producers,
                     const std::vector<at::Tensor>& consumers);

// A tensor with the sizes, strides and dtype of `t` on the meta device: no data.
at::Tensor shape_only(const at::Tensor& t);

}  // namespace qor::calib
