// Whole-tensor arithmetic of the calibration algorithms.
#include "calibration/scales.h"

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

void scale_input_and_weights(at::Tensor activation, const std::vector<at::Tensor>& weights, const at::Tensor& s) {
  at::NoGradGuard no_grad;
  at::Tensor r = at::reciprocal(s);
  activation.mul_(r.view({1, -1}));
  at::Tensor row = s.view({1, -1});
  for (auto w : weights) w.mul_(row.to(w.device()));
}

void fold_scales(const std::vector<at::Tensor>& producers, const std::vector<at::Tensor>& consumers,
                 const at::Tensor& s) {
  at::NoGradGuard no_grad;
  for (auto p : producers) {
    at::Tensor q = p.dim() == 2 ? p.detach() / s.view({-1, 1}).to(p.device()) : p.detach() / s.to(p.device());
    p.copy_(q);
  }
  at::Tensor row = s.view({1, -1});
  for (auto w : consumers) w.copy_(w.detach() * row.to(w.device()));
}

}  // namespace qor::calib
