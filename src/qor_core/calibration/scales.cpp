// Whole-tensor arithmetic of the calibration algorithms.
#include "calibration/scales.h"

#include <ATen/ExpandUtils.h>
#include <ATen/MemoryOverlap.h>

#include <limits>

namespace qor::calib {

at::Tensor abs_rows(const at::Tensor& x) {
  at::Tensor d = x.detach();
  return d.abs().reshape({-1, d.size(-1)});
}

at::Tensor weight_stat(const std::vector<at::Tensor>& weights, std::optional<int64_t> group_size) {
  std::vector<at::Tensor> data;
  data.reserve(weights.size());
  for (const auto& w : weights) data.push_back(w.detach());
  at::Tensor W = at::cat(data, 0);
  int64_t G = group_size ? *group_size : W.size(-1);
  at::Tensor a = W.view({-1, G}).abs();
  at::Tensor peak = a.amax({1}, /*keepdim=*/true);
  // An all-zero group has nothing to normalise: it contributes zeros, not 0/0.
  at::Tensor n = a.div_(peak.masked_fill_(peak == 0, 1));
  return n.view(W.sizes()).mean(0);
}

at::Tensor finite_scale(const at::Tensor& s) {
  at::Tensor ok = at::isfinite(s).logical_and_(s != 0);
  return at::where(ok, s, at::ones({}, s.options()));
}

at::Tensor awq_scales(double alpha, const at::Tensor& inp_stat, const at::Tensor& w_stat) {
  auto out_dtype = at::result_type(inp_stat, w_stat);
  // The centring multiplies the largest by the smallest scale, which overflows easily in
  // half precision; the vector arithmetic is cheap, so it runs in float32.
  at::Tensor inp = inp_stat.detach().to(at::kFloat);
  at::Tensor w = w_stat.detach().to(at::kFloat);
  double beta = 1.0 - alpha;
  at::Tensor s = inp.pow(alpha).div_(w.pow(beta)).clamp_min_(1e-4).view({-1});
  at::Tensor ok = at::isfinite(s);
  constexpr double inf = std::numeric_limits<double>::infinity();
  at::Tensor hi = at::where(ok, s, at::full({}, -inf, s.options())).max();
  at::Tensor lo = at::where(ok, s, at::full({}, inf, s.options())).min();
  at::Tensor centred = at::where(ok, s / (hi * lo).sqrt(), at::ones({}, s.options()));
  return finite_scale(centred.to(out_dtype));
}

at::Tensor shape_only(const at::Tensor& t) {
  return at::empty_strided(t.sizes(), t.strides(), t.options().device(at::kMeta));
}

namespace {

// Fails, with the tensor library's own words, as writing `target` combined with `factor` back
// into `target` would fail: a broadcast that does not give `target`'s shape, a layout in which
// elements share memory, and for an in-place product (`in_place`) a result type that `target`
// cannot hold. Reads no value and writes nothing.
void check_target(const at::Tensor& target, const at::Tensor& factor, bool in_place) {
  std::vector<int64_t> shape = at::infer_size(target.sizes(), factor.sizes());
  TORCH_CHECK(target.sizes().equals(shape), "output with shape ", target.sizes(),
              " doesn't match the broadcast shape ", at::IntArrayRef(shape));
  if (in_place) {
    at::ScalarType common = at::result_type(target, factor);
    TORCH_CHECK(at::canCast(common, target.scalar_type()), "result type ", common,
                " can't be cast to the desired output type ", target.scalar_type());
  }
  TORCH_CHECK(at::has_internal_overlap(target) != at::MemOverlap::Yes,
              "unsupported operation: more than one element of the written-to tensor refers to a single memory "
              "location. Please clone() the tensor before performing the operation.");
}

at::Tensor column_of(const at::Tensor& p, const at::Tensor& s) { return p.dim() == 2 ? s.view({-1, 1}) : s; }

}  // namespace

void check_fold(const std::vector<at::Tensor>& producers, const std::vector<at::Tensor>& consumers,
                const at::Tensor& s) {
  for (const auto& p : producers) check_target(p, column_of(p, s), false);
  at::Tensor row = s.view({1, -1});
  for (const auto& w : consumers) check_target(w, row, false);
}

void scale_input_and_weights(at::Tensor activation, const std::vector<at::Tensor>& weights, const at::Tensor& s) {
  c10::InferenceMode mode;
  at::Tensor r = at::reciprocal(s).view({1, -1});
  at::Tensor row = s.view({1, -1});
  check_target(activation, r, true);
  for (const auto& w : weights) check_target(w, row, true);
  // The activation goes first: one on another device than the scale fails there, before
  // anything is written.
  activation.mul_(r);
  for (auto w : weights) w.mul_(row.to(w.device()));
}

void fold_scales(const std::vector<at::Tensor>& producers, const std::vector<at::Tensor>& consumers,
                 const at::Tensor& s) {
  c10::InferenceMode mode;
  check_fold(producers, consumers, s);
  for (auto p : producers) p.copy_(p / column_of(p, s).to(p.device()));
  at::Tensor row = s.view({1, -1});
  for (auto w : consumers) w.copy_(w * row.to(w.device()));
}

void check_fold_into(const at::Tensor& inp_stat, const std::vector<at::Tensor>& producers,
                     const std::vector<at::Tensor>& consumers) {
  check_fold(producers, consumers, shape_only(inp_stat).reshape({-1}));
}

}  // namespace qor::calib
