// Non-finite values in tensors: the weights read from a checkpoint, the statistics and
// scales a run produces. One reduction per tensor; the count is taken only when it fails.
#pragma once

#include <torch/extension.h>

#include <cstdint>
#include <string>

namespace qor {

// Whether `t` holds values that can be NaN or infinite (fp8 codes and integers cannot be
// checked this way and are left out).
inline bool checkable_for_finite(const at::Tensor& t) {
  if (!t.defined() || t.numel() == 0 || t.is_meta() || !t.is_floating_point()) return false;
  auto type = t.scalar_type();
  return type == at::kFloat || type == at::kHalf || type == at::kBFloat16 || type == at::kDouble;
}

// The number of NaN or infinite elements of `t` (0 when all are finite or `t` is not
// checkable). Large tensors are walked in slices so the check needs little extra memory.
inline int64_t non_finite_count(const at::Tensor& t) {
  if (!checkable_for_finite(t)) return 0;
  c10::InferenceMode mode;
  constexpr int64_t kSlice = int64_t(1) << 24;
  at::Tensor flat = t.detach().reshape({-1});
  int64_t bad = 0;
  for (int64_t start = 0; start < flat.numel(); start += kSlice) {
    at::Tensor part = flat.narrow(0, start, std::min(kSlice, flat.numel() - start));
    at::Tensor finite = at::isfinite(part);
    if (finite.all().item<bool>()) continue;
    bad += part.numel() - finite.sum().item<int64_t>();
  }
  return bad;
}

// "3 NaN and 1 infinite values" style text for a tensor known to hold non-finite values.
inline std::string non_finite_text(const at::Tensor& t, int64_t count) {
  c10::InferenceMode mode;
  int64_t nan = at::isnan(t.detach()).sum().item<int64_t>();
  int64_t inf = count - nan;
  std::string text = std::to_string(count) + " non-finite value" + (count == 1 ? "" : "s") + " (";
  text += std::to_string(nan) + " NaN, " + std::to_string(inf) + " infinite) of " + std::to_string(t.numel());
  return text;
}

}  // namespace qor
