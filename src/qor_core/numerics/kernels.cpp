// Row quantization, fake quantization and int4 packing kernels.
//
// Arithmetic (the same as the composed path, so that both give identical bits):
//   symmetric:  s = amax(|x|) / qmax
//   asymmetric: lo = min(min(x), 0), hi = max(max(x), 0), s = max(hi - lo, 1e-5) / qmax
//   the scale is stored in x's dtype and read back; a stored scale that is 0 (or whose
//   reciprocal overflows) becomes 1
//   asymmetric zero point z = clamp(round(-lo / s), qmin, qmax), an integer; symmetric z = 0
//   integer codes: clamp(round(x * (1 / s) + z), qmin, qmax)
//   float8 codes:  float8(clamp(x * (1 / s) + z, qmin, qmax))
//   dequantized:   (code - stored z) * s, rounded once to x's dtype
// All of it in float32 whatever x's dtype; rounding is to nearest, ties to even.
//
// Non-finite values follow the composed path's reductions and conversions:
//   a NaN anywhere in a row makes its extremes NaN, so its scale is 1 and, asymmetric, its
//   floating zero point is NaN (every code of the row is then a NaN code);
//   an inf makes the scale inf (1 / s is 0): finite values give code 0, the inf gives a NaN code;
//   a NaN code or zero point stored in an integer type is 0; a float8 NaN code is 0x7F.
#include "numerics/kernels.h"

#include <ATen/Parallel.h>
#include <c10/util/BFloat16.h>
#include <c10/util/Float8_e4m3fn.h>
#include <c10/util/Half.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#define QOR_HAVE_AVX2_PATH 1
// No FMA on purpose: the composed path multiplies and adds in two roundings.
#define QOR_AVX2 __attribute__((target("avx2,f16c")))
#else
#define QOR_HAVE_AVX2_PATH 0
#endif

namespace qor::numerics {
namespace {

bool cpu_has_avx2() {
#if QOR_HAVE_AVX2_PATH
  static const bool ok = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("f16c");
  return ok;
#else
  return false;
#endif
}

// ------------------------------------------------------------------ scalar pieces
template <typename In>
inline float to_float(In v) {
  return static_cast<float>(v);
}

template <typename In>
inline In from_float(float v) {
  return static_cast<In>(v);
}

// The scale, zero point and reciprocal of one row, from its reductions.
template <typename In>
struct RowParams {
  In stored;   // the scale in x's dtype
  float s;     // the stored scale, read back
  float inv;   // 1 / s
  float z;     // zero point the codes are computed with (an integer, or NaN)
  float zq;    // the zero point as stored (z, with NaN as 0)
  float zsub;  // what dequantization subtracts: zq, but -0 for an integer zero point 0, so that
               // a code -0 comes back as +0 like the integer code 0 does
  bool finite;  // the extremes were finite: no element, scale or zero point can make a NaN code
};

template <typename In>
inline RowParams<In> row_params(float mn, float mx, const CodeRange& r) {
  float s;
  float lo = 0.f;
  if (r.symmetric) {
    s = mx / r.qmax;  // mx is the absolute maximum here
  } else {
    lo = std::min(mn, 0.f);
    float hi = std::max(mx, 0.f);
    float range = hi - lo;
    if (range < 1e-5f) range = 1e-5f;
    s = range / r.qmax;
  }
  RowParams<In> p;
  p.stored = from_float<In>(s);
  p.s = to_float(p.stored);
  if (!std::isfinite(1.f / p.s)) {
    p.stored = from_float<In>(1.f);
    p.s = 1.f;
  }
  p.inv = 1.f / p.s;
  p.z = 0.f;
  if (!r.symmetric) {
    float z = std::nearbyint(-lo / p.s);
    p.z = std::min(std::max(z, r.qmin), r.qmax);  // keeps a NaN, as the composed clamp does
  }
  const bool fp8 = r.code_type == at::kFloat8_e4m3fn;
  p.zq = (!fp8 && p.z != p.z) ? 0.f : p.z;
  p.zsub = (!fp8 && p.zq == 0.f) ? -0.f : p.zq;
  p.finite = std::isfinite(mx) && (r.symmetric || std::isfinite(mn));
  return p;
}

// The clamped code value of one element, as a float (integral for the integer types).
template <bool Fp8>
inline float code_value(float x, float inv, float z, float qmin, float qmax) {
  float v = x * inv + z;
  if constexpr (!Fp8) v = std::nearbyint(v);
  v = std::max(v, qmin);
  v = std::min(v, qmax);
  if constexpr (!Fp8) {
    if (v != v) v = 0.f;  // never convert a NaN to an integer
  }
  return v;
}

template <typename Out>
inline Out store_code(float v) {
  if constexpr (std::is_same_v<Out, c10::Float8_e4m3fn>) {
    // One NaN code, 0x7F, whatever the sign and payload of the NaN that arrives.
    if (v != v) return c10::Float8_e4m3fn(0x7F, c10::Float8_e4m3fn::from_bits());
    return c10::Float8_e4m3fn(v);
  } else {
    return static_cast<Out>(static_cast<int32_t>(v));
  }
}

template <typename Out>
inline float code_back(float v) {
  if constexpr (std::is_same_v<Out, c10::Float8_e4m3fn>) {
    return static_cast<float>(c10::Float8_e4m3fn(v));
  } else {
    return v;
  }
}

// Extremes that keep a NaN once one is seen, as ATen's amin / amax do.
template <typename In>
inline void reduce_scalar(const In* x, int64_t n, bool symmetric, float& mn, float& mx) {
  for (int64_t i = 0; i < n; ++i) {
    float v = to_float(x[i]);
    if (symmetric) {
      float a = std::fabs(v);
      mx = (a > mx || a != a) ? a : mx;
    } else {
      mn = (v < mn || v != v) ? v : mn;
      mx = (v > mx || v != v) ? v : mx;
    }
  }
}

// Elements [i0, n) of one row: codes into `codes` (quantize) or values into `out` (fake).
template <typename In, typename Out, bool Fake>
inline void row_tail(const In* x, int64_t i0, int64_t n, const RowParams<In>& p, const CodeRange& r, Out* codes,
                     In* out) {
  constexpr bool fp8 = std::is_same_v<Out, c10::Float8_e4m3fn>;
  for (int64_t i = i0; i < n; ++i) {
    float v = code_value<fp8>(to_float(x[i]), p.inv, p.z, r.qmin, r.qmax);
    if constexpr (Fake) {
      out[i] = from_float<In>((code_back<Out>(v) - p.zsub) * p.s);
    } else {
      codes[i] = store_code<Out>(v);
    }
  }
}

template <typename In, typename Out, bool Fake>
void rows_scalar(const In* x, int64_t r0, int64_t r1, int64_t L, const CodeRange& r, Out* codes, In* out,
                 In* scales, Out* zeros) {
  for (int64_t row = r0; row < r1; ++row) {
    const In* xr = x + row * L;
    float mn = std::numeric_limits<float>::infinity();
    float mx = r.symmetric ? 0.f : -std::numeric_limits<float>::infinity();
    reduce_scalar(xr, L, r.symmetric, mn, mx);
    RowParams<In> p = row_params<In>(mn, mx, r);
    if constexpr (!Fake) {
      scales[row] = p.stored;
      zeros[row] = store_code<Out>(p.zq);
    }
    row_tail<In, Out, Fake>(xr, 0, L, p, r, Fake ? nullptr : codes + row * L, Fake ? out + row * L : nullptr);
  }
}

// ------------------------------------------------------------------ AVX2 pieces
#if QOR_HAVE_AVX2_PATH
template <typename In>
QOR_AVX2 inline __m256 load8(const In* p);

template <>
QOR_AVX2 inline __m256 load8<float>(const float* p) {
  return _mm256_loadu_ps(p);
}

template <>
QOR_AVX2 inline __m256 load8<c10::Half>(const c10::Half* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

template <>
QOR_AVX2 inline __m256 load8<c10::BFloat16>(const c10::BFloat16* p) {
  __m256i u = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  return _mm256_castsi256_ps(_mm256_slli_epi32(u, 16));
}

template <typename In>
QOR_AVX2 inline void store8(In* p, __m256 v);

template <>
QOR_AVX2 inline void store8<float>(float* p, __m256 v) {
  _mm256_storeu_ps(p, v);
}

template <>
QOR_AVX2 inline void store8<c10::Half>(c10::Half* p, __m256 v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}

template <>
QOR_AVX2 inline void store8<c10::BFloat16>(c10::BFloat16* p, __m256 v) {
  // Round to nearest even on the bits, as c10::BFloat16 does; NaN becomes 0x7FC0.
  __m256i u = _mm256_castps_si256(v);
  __m256i lsb = _mm256_and_si256(_mm256_srli_epi32(u, 16), _mm256_set1_epi32(1));
  __m256i r = _mm256_srli_epi32(_mm256_add_epi32(u, _mm256_add_epi32(lsb, _mm256_set1_epi32(0x7FFF))), 16);
  __m256 nan = _mm256_cmp_ps(v, v, _CMP_UNORD_Q);
  r = _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(r), _mm256_castsi256_ps(_mm256_set1_epi32(0x7FC0)), nan));
  __m128i h = _mm_packus_epi32(_mm256_castsi256_si128(r), _mm256_extracti128_si256(r, 1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), h);
}

template <typename Out>
QOR_AVX2 inline void store_codes8(Out* p, __m256 v);

template <>
QOR_AVX2 inline void store_codes8<int32_t>(int32_t* p, __m256 v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm256_cvtps_epi32(v));
}

template <>
QOR_AVX2 inline void store_codes8<int8_t>(int8_t* p, __m256 v) {
  __m256i i = _mm256_cvtps_epi32(v);
  __m128i w = _mm_packs_epi32(_mm256_castsi256_si128(i), _mm256_extracti128_si256(i, 1));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packs_epi16(w, w));
}

template <>
QOR_AVX2 inline void store_codes8<uint8_t>(uint8_t* p, __m256 v) {
  __m256i i = _mm256_cvtps_epi32(v);
  __m128i w = _mm_packs_epi32(_mm256_castsi256_si128(i), _mm256_extracti128_si256(i, 1));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(w, w));
}

// The largest of eight non-negative floats given as their bits (as int32, whose order is the
// float order there; a NaN's bits are above every other value's).
QOR_AVX2 inline float hmax_bits(__m256i v) {
  alignas(32) int32_t b[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(b), v);
  int32_t m = b[0];
  for (int i = 1; i < 8; ++i) m = std::max(m, b[i]);
  float f;
  std::memcpy(&f, &m, sizeof f);
  return f;
}

QOR_AVX2 inline float hmax(__m256 v) {
  alignas(32) float b[8];
  _mm256_store_ps(b, v);
  float m = b[0];
  for (int i = 1; i < 8; ++i) m = std::max(m, b[i]);
  return m;
}

QOR_AVX2 inline float hmin(__m256 v) {
  alignas(32) float b[8];
  _mm256_store_ps(b, v);
  float m = b[0];
  for (int i = 1; i < 8; ++i) m = std::min(m, b[i]);
  return m;
}

// Float8 e4m3 rounding of values already clamped to the format's range (not NaN, whose
// payload may carry into the exponent):
// to nearest, ties to even, three mantissa bits for normal values and steps of 2^-9 below
// 2^-6, as c10::Float8_e4m3fn converts.
QOR_AVX2 inline __m256 round_fp8(__m256 c) {
  const __m256 absmask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  __m256i u = _mm256_castps_si256(c);
  __m256i lsb = _mm256_and_si256(_mm256_srli_epi32(u, 20), _mm256_set1_epi32(1));
  __m256i normal = _mm256_and_si256(_mm256_add_epi32(u, _mm256_add_epi32(lsb, _mm256_set1_epi32(0x7FFFF))),
                                    _mm256_set1_epi32(static_cast<int>(0xFFF00000u)));
  __m256 sub = _mm256_mul_ps(
      _mm256_round_ps(_mm256_mul_ps(c, _mm256_set1_ps(512.f)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC),
      _mm256_set1_ps(1.f / 512.f));
  __m256 small = _mm256_cmp_ps(_mm256_and_ps(c, absmask), _mm256_set1_ps(1.f / 64.f), _CMP_LT_OQ);
  return _mm256_blendv_ps(_mm256_castsi256_ps(normal), sub, small);
}

// One row with its parameters: codes into `cr` (quantize) or values into `orow` (fake).
// `NanLanes`: whether a NaN can reach the clamp (which would turn it into qmin); rows with
// finite extremes make none, so only the others pay for it.
template <typename In, typename Out, bool Fake, bool NanLanes>
QOR_AVX2 void apply_row_avx2_as(const In* xr, int64_t L, const RowParams<In>& p, const CodeRange& r, Out* cr,
                                In* orow) {
  constexpr bool fp8 = std::is_same_v<Out, c10::Float8_e4m3fn>;
  const int64_t L8 = L - L % 8;
  const __m256 vqmin = _mm256_set1_ps(r.qmin);
  const __m256 vqmax = _mm256_set1_ps(r.qmax);
  const __m256 vinv = _mm256_set1_ps(p.inv);
  const __m256 vz = _mm256_set1_ps(p.z);
  const __m256 vzsub = _mm256_set1_ps(p.zsub);
  const __m256 vs = _mm256_set1_ps(p.s);
  int64_t done = 0;
  if constexpr (!fp8) {
    for (int64_t i = 0; i < L8; i += 8) {
      __m256 v = _mm256_mul_ps(load8(xr + i), vinv);
      v = _mm256_add_ps(v, vz);
      v = _mm256_round_ps(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
      if constexpr (NanLanes) {
        __m256 nan = _mm256_cmp_ps(v, v, _CMP_UNORD_Q);
        v = _mm256_andnot_ps(nan, _mm256_min_ps(_mm256_max_ps(v, vqmin), vqmax));  // a NaN code is 0
      } else {
        v = _mm256_min_ps(_mm256_max_ps(v, vqmin), vqmax);
      }
      if constexpr (Fake) {
        store8(orow + i, _mm256_mul_ps(_mm256_sub_ps(v, vzsub), vs));
      } else {
        store_codes8(cr + i, v);
      }
    }
    done = L8;
  } else if constexpr (Fake) {
    for (int64_t i = 0; i < L8; i += 8) {
      __m256 v = _mm256_add_ps(_mm256_mul_ps(load8(xr + i), vinv), vz);
      __m256 c = round_fp8(_mm256_min_ps(_mm256_max_ps(v, vqmin), vqmax));
      if constexpr (NanLanes) c = _mm256_blendv_ps(c, v, _mm256_cmp_ps(v, v, _CMP_UNORD_Q));  // NaN stays NaN
      store8(orow + i, _mm256_mul_ps(_mm256_sub_ps(c, vzsub), vs));
    }
    done = L8;
  }
  row_tail<In, Out, Fake>(xr, done, L, p, r, cr, orow);
}

template <typename In, typename Out, bool Fake>
QOR_AVX2 void apply_row_avx2(const In* xr, int64_t L, const RowParams<In>& p, const CodeRange& r, Out* cr,
                             In* orow) {
  if (p.finite) {
    apply_row_avx2_as<In, Out, Fake, false>(xr, L, p, r, cr, orow);
  } else {
    apply_row_avx2_as<In, Out, Fake, true>(xr, L, p, r, cr, orow);
  }
}

template <typename In, typename Out, bool Fake>
QOR_AVX2 void rows_avx2(const In* x, int64_t r0, int64_t r1, int64_t L, const CodeRange& r, Out* codes, In* out,
                        In* scales, Out* zeros) {
  const int64_t L8 = L - L % 8;
  const __m256 absmask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  for (int64_t row = r0; row < r1; ++row) {
    const In* xr = x + row * L;
    float mn = std::numeric_limits<float>::infinity();
    float mx = r.symmetric ? 0.f : -std::numeric_limits<float>::infinity();
    if (L8 > 0) {
      if (r.symmetric) {
        // On the bits of |x| as integers: the order of the values, with NaN above inf.
        __m256i vmx = _mm256_setzero_si256();
        for (int64_t i = 0; i < L8; i += 8)
          vmx = _mm256_max_epi32(vmx, _mm256_castps_si256(_mm256_and_ps(load8(xr + i), absmask)));
        mx = hmax_bits(vmx);
      } else {
        __m256 vmn = _mm256_set1_ps(mn);
        __m256 vmx = _mm256_set1_ps(mx);
        __m256 vnan = _mm256_setzero_ps();
        for (int64_t i = 0; i < L8; i += 8) {
          __m256 v = load8(xr + i);
          vmn = _mm256_min_ps(vmn, v);
          vmx = _mm256_max_ps(vmx, v);
          vnan = _mm256_or_ps(vnan, _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
        }
        if (_mm256_movemask_ps(vnan)) {
          mn = mx = std::numeric_limits<float>::quiet_NaN();
        } else {
          mn = hmin(vmn);
          mx = hmax(vmx);
        }
      }
    }
    reduce_scalar(xr + L8, L - L8, r.symmetric, mn, mx);
    RowParams<In> p = row_params<In>(mn, mx, r);
    if constexpr (!Fake) {
      scales[row] = p.stored;
      zeros[row] = store_code<Out>(p.zq);
    }
    apply_row_avx2<In, Out, Fake>(xr, L, p, r, Fake ? nullptr : codes + row * L, Fake ? out + row * L : nullptr);
  }
}
#endif

template <typename In, typename Out, bool Fake>
void run_rows(const at::Tensor& x, const CodeRange& r, at::Tensor* codes, at::Tensor* out, at::Tensor* scales,
              at::Tensor* zeros) {
  const int64_t L = x.size(1);
  const int64_t R = x.size(0);
  const In* xp = x.const_data_ptr<In>();
  Out* cp = Fake ? nullptr : codes->mutable_data_ptr<Out>();
  In* op = Fake ? out->mutable_data_ptr<In>() : nullptr;
  In* sp = Fake ? nullptr : scales->mutable_data_ptr<In>();
  Out* zp = Fake ? nullptr : zeros->mutable_data_ptr<Out>();
  const int64_t grain = std::max<int64_t>(1, 32768 / std::max<int64_t>(L, 1));
  const bool avx2 = cpu_has_avx2();
  at::parallel_for(0, R, grain, [&](int64_t r0, int64_t r1) {
#if QOR_HAVE_AVX2_PATH
    if (avx2) {
      rows_avx2<In, Out, Fake>(xp, r0, r1, L, r, cp, op, sp, zp);
      return;
    }
#endif
    rows_scalar<In, Out, Fake>(xp, r0, r1, L, r, cp, op, sp, zp);
  });
}

// Every row of x with the one set of parameters p (fake quantization of a whole tensor).
template <typename In, typename Out>
void fake_rows_with(const at::Tensor& x, const RowParams<In>& p, const CodeRange& r, at::Tensor& out) {
  const int64_t L = x.size(1);
  const In* xp = x.const_data_ptr<In>();
  In* op = out.mutable_data_ptr<In>();
  const int64_t grain = std::max<int64_t>(1, 32768 / std::max<int64_t>(L, 1));
  const bool avx2 = cpu_has_avx2();
  at::parallel_for(0, x.size(0), grain, [&](int64_t r0, int64_t r1) {
    for (int64_t row = r0; row < r1; ++row) {
#if QOR_HAVE_AVX2_PATH
      if (avx2) {
        apply_row_avx2<In, Out, true>(xp + row * L, L, p, r, nullptr, op + row * L);
        continue;
      }
#endif
      row_tail<In, Out, true>(xp + row * L, 0, L, p, r, nullptr, op + row * L);
    }
  });
}

template <typename In>
void fake_whole(const at::Tensor& x, const CodeRange& r, at::Tensor& out) {
  // The extremes of all elements; a NaN anywhere makes the scale undefined, as in the
  // composed path's reductions.
  auto [lo_t, hi_t] = at::aminmax(x);
  float lo = lo_t.item<float>();
  float hi = hi_t.item<float>();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  float mn = lo, mx = hi;
  if (r.symmetric) mx = (lo != lo || hi != hi) ? nan : std::max(std::fabs(lo), std::fabs(hi));
  RowParams<In> p = row_params<In>(mn, mx, r);
  switch (r.code_type) {
    case at::kChar: return fake_rows_with<In, int8_t>(x, p, r, out);
    case at::kByte: return fake_rows_with<In, uint8_t>(x, p, r, out);
    case at::kInt: return fake_rows_with<In, int32_t>(x, p, r, out);
    case at::kFloat8_e4m3fn: return fake_rows_with<In, c10::Float8_e4m3fn>(x, p, r, out);
    default: TORCH_CHECK(false, "unsupported code type ", r.code_type);
  }
}

template <bool Fake>
void dispatch(const at::Tensor& x, const CodeRange& r, at::Tensor* codes, at::Tensor* out, at::Tensor* scales,
              at::Tensor* zeros) {
  auto with_out = [&](auto in_tag) {
    using In = decltype(in_tag);
    switch (r.code_type) {
      case at::kChar: return run_rows<In, int8_t, Fake>(x, r, codes, out, scales, zeros);
      case at::kByte: return run_rows<In, uint8_t, Fake>(x, r, codes, out, scales, zeros);
      case at::kInt: return run_rows<In, int32_t, Fake>(x, r, codes, out, scales, zeros);
      case at::kFloat8_e4m3fn: return run_rows<In, c10::Float8_e4m3fn, Fake>(x, r, codes, out, scales, zeros);
      default: TORCH_CHECK(false, "unsupported code type ", r.code_type);
    }
  };
  switch (x.scalar_type()) {
    case at::kFloat: return with_out(float{});
    case at::kBFloat16: return with_out(c10::BFloat16{});
    case at::kHalf: return with_out(c10::Half{});
    default: TORCH_CHECK(false, "unsupported source type ", x.scalar_type());
  }
}

}  // namespace

bool kernel_source_type(at::ScalarType t) { return t == at::kFloat || t == at::kBFloat16 || t == at::kHalf; }

bool kernel_code_type(at::ScalarType t) {
  return t == at::kChar || t == at::kByte || t == at::kInt || t == at::kFloat8_e4m3fn;
}

std::tuple<at::Tensor, at::Tensor, at::Tensor> quantize_rows(const at::Tensor& x, const CodeRange& range) {
  TORCH_CHECK(x.dim() == 2 && x.is_contiguous() && x.device().is_cpu(), "quantize_rows expects a contiguous 2-D CPU tensor");
  at::Tensor codes = at::empty(x.sizes(), x.options().dtype(range.code_type));
  at::Tensor scales = at::empty({x.size(0), 1}, x.options());
  at::Tensor zeros = at::empty({x.size(0), 1}, x.options().dtype(range.code_type));
  dispatch<false>(x, range, &codes, nullptr, &scales, &zeros);
  return {codes, scales, zeros};
}

at::Tensor fake_quantize_rows(const at::Tensor& x, const CodeRange& range) {
  TORCH_CHECK(x.dim() == 2 && x.is_contiguous() && x.device().is_cpu(),
              "fake_quantize_rows expects a contiguous 2-D CPU tensor");
  at::Tensor out = at::empty(x.sizes(), x.options());
  dispatch<true>(x, range, nullptr, &out, nullptr, nullptr);
  return out;
}

at::Tensor fake_quantize_whole(const at::Tensor& x, const CodeRange& range) {
  TORCH_CHECK(x.dim() == 2 && x.is_contiguous() && x.device().is_cpu() && x.numel() > 0,
              "fake_quantize_whole expects a non-empty contiguous 2-D CPU tensor");
  at::Tensor out = at::empty(x.sizes(), x.options());
  switch (x.scalar_type()) {
    case at::kFloat: fake_whole<float>(x, range, out); break;
    case at::kBFloat16: fake_whole<c10::BFloat16>(x, range, out); break;
    case at::kHalf: fake_whole<c10::Half>(x, range, out); break;
    default: TORCH_CHECK(false, "unsupported source type ", x.scalar_type());
  }
  return out;
}

at::Tensor pack_int4_transposed(const at::Tensor& codes_in) {
  TORCH_CHECK(codes_in.dim() == 2 && codes_in.size(0) % 8 == 0, "pack_int4_transposed expects (N, X) with N % 8 == 0");
  at::Tensor codes = codes_in.to(at::kInt).contiguous();
  const int64_t N = codes.size(0);
  const int64_t X = codes.size(1);
  const int64_t W = N / 8;
  at::Tensor out = at::empty({X, W}, codes.options());
  if (codes.device().is_cpu()) {
    const uint32_t* src = reinterpret_cast<const uint32_t*>(codes.const_data_ptr<int32_t>());
    uint32_t* dst = reinterpret_cast<uint32_t*>(out.mutable_data_ptr<int32_t>());
    static constexpr int order[8] = {0, 2, 4, 6, 1, 3, 5, 7};
    constexpr int64_t block = 64;  // rows of the output written together
    at::parallel_for(0, (X + block - 1) / block, 1, [&](int64_t b0, int64_t b1) {
      for (int64_t b = b0; b < b1; ++b) {
        const int64_t x0 = b * block;
        const int64_t x1 = std::min(X, x0 + block);
        for (int64_t c = 0; c < W; ++c) {
          const uint32_t* rows[8];
          for (int i = 0; i < 8; ++i) rows[i] = src + (8 * c + order[i]) * X;
          for (int64_t x = x0; x < x1; ++x) {
            uint32_t w = 0;
            for (int i = 0; i < 8; ++i) w |= rows[i][x] << (4 * i);
            dst[x * W + c] = w;
          }
        }
      }
    });
    return out;
  }
  // Other devices: whole-column tensor operations, on the device of the codes.
  at::Tensor t = codes.t();
  out.zero_();
  static constexpr int order[8] = {0, 2, 4, 6, 1, 3, 5, 7};
  at::Tensor words = t.reshape({X, W, 8});
  for (int i = 0; i < 8; ++i) out.bitwise_or_(words.select(2, order[i]).bitwise_left_shift(4 * i));
  return out;
}

}  // namespace qor::numerics
