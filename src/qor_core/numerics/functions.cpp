// Quantization numerics: dtype ranges, quantize and dequantize per tensor, row and group.
//
// Each function reaches its collaborators through their module attributes at the time of the
// call (`quantize_per_group` calls `quantize_per_channel`, `quantize_tensor` calls
// `jit_quantize_tensor`, ...), so a replaced attribute is always honoured. When the
// collaborators are the module's own functions, the row arithmetic runs in the fused kernels
// of numerics/kernels.cpp instead of operation by operation; both ways give the same bits.
#include <array>
#include <limits>

#include "blocks.h"
#include "numerics/common.h"
#include "numerics/kernels.h"
#include "py/object.h"

#include <ATen/Dispatch.h>
#include <torch/csrc/autograd/python_variable.h>

namespace qor {
namespace {

using numerics::check;
using numerics::CodeRange;
using numerics::truthy;

// ------------------------------------------------------------------ own functions
// The functions this block binds (and the kernels it was started with), kept to tell whether
// a module attribute still holds them. Plain references that live as long as the process.
enum Own : int {
  kIsFloatDtype,
  kGetDtypeInfo,
  kQuantizeTensor,
  kDequantizeResult,
  kPerRow,
  kPerChannel,
  kPerToken,
  kPerGroup,
  kByScheme,
  kJitQuantize,
  kJitDequantize,
  kPerTensor,
  kOwnCount
};
constexpr std::array<const char*, kOwnCount> kOwnNames = {
    "is_float_dtype", "get_dtype_info", "quantize_tensor",       "dequantize_result",    "quantize_per_row",
    "quantize_per_channel", "quantize_per_token", "quantize_per_group", "quantize_by_scheme",
    "jit_quantize_tensor", "jit_dequantize_tensor", "quantize_per_tensor"};
std::array<PyObject*, kOwnCount> g_own{};

void remember(Own which) {
  py::object value = get(kOwnNames[which]);
  Py_XDECREF(g_own[which]);
  g_own[which] = value.release().ptr();
}

bool unchanged(std::initializer_list<Own> which) {
  py::module_ m = module();
  for (Own w : which) {
    PyObject* current = PyObject_GetAttrString(m.ptr(), kOwnNames[w]);
    if (!current) {
      PyErr_Clear();
      return false;
    }
    bool same = current == g_own[w];
    Py_DECREF(current);
    if (!same) return false;
  }
  return true;
}

// ------------------------------------------------------------------ small helpers
py::object torch_mod() { return py::module_::import("torch"); }

bool is_tensor(py::handle h) { return THPVariable_Check(h.ptr()); }

py::object member(const char* enum_name, const char* name) { return get(enum_name).attr(name); }

at::ScalarType scalar_type_of(py::handle dtype) { return dtype.cast<at::ScalarType>(); }

// The range of a DtypeInfo as the kernels take it; false when the kernels cannot handle it.
bool code_range(py::handle info, CodeRange& r) {
  py::object dtype = info.attr("torch_dtype");
  if (!py::isinstance(dtype, torch_mod().attr("dtype"))) return false;
  r.code_type = scalar_type_of(dtype);
  if (!numerics::kernel_code_type(r.code_type)) return false;
  r.qmax = py::float_(info.attr("max")).cast<float>();
  r.qmin = py::float_(info.attr("min")).cast<float>();
  r.symmetric = truthy(info.attr("use_symmetric"));
  return r.qmin <= r.qmax;
}

bool kernel_input(const at::Tensor& t) {
  return t.device().is_cpu() && numerics::kernel_source_type(t.scalar_type()) && t.dim() >= 1 && t.numel() > 0 &&
         t.size(-1) > 0 && !t.is_neg() && !t.is_conj();
}

py::object quant_result(py::object q_tensor, py::object scales, py::object q_zeros, py::object group_size = py::none()) {
  return get("QuantResult")(py::arg("q_tensor") = q_tensor, py::arg("scales") = scales, py::arg("q_zeros") = q_zeros,
                            py::arg("group_size") = group_size);
}

void assert_float(py::handle t) {
  if (numerics::assertions_enabled()) check(truthy(get("is_float_dtype")(t)));
}

// Scale (stored in t's dtype) and zero point of t, over the last dimension when `per_row`,
// over all elements otherwise. Arithmetic in float32.
std::pair<at::Tensor, at::Tensor> scale_and_zero(const at::Tensor& t, const CodeRange& r, bool per_row) {
  at::Tensor t32 = t.to(at::kFloat);
  auto amax = [&](const at::Tensor& x) { return per_row ? x.amax({-1}, true) : x.amax(); };
  auto amin = [&](const at::Tensor& x) { return per_row ? x.amin({-1}, true) : x.amin(); };
  at::Tensor s32;
  at::Tensor lo;
  at::Tensor qmax = at::scalar_tensor(r.qmax, t32.options());
  if (r.symmetric) {
    s32 = amax(t32.abs()) / qmax;
  } else {
    lo = amin(t32).clamp_max(0);
    at::Tensor hi = amax(t32).clamp_min(0);
    s32 = (hi - lo).clamp_min(1e-5) / qmax;
  }
  at::Tensor stored = s32.to(t.scalar_type());
  s32 = stored.to(at::kFloat);
  at::Tensor bad = s32.reciprocal().isfinite().logical_not();
  stored = stored.masked_fill(bad, 1.0);
  s32 = s32.masked_fill(bad, 1.0);
  at::Tensor z32 = r.symmetric ? at::zeros_like(s32) : (lo.neg() / s32).round().clamp(r.qmin, r.qmax);
  return {stored, z32.to(t.scalar_type())};
}

// Codes as stored. Integer codes: a value that converted outside [qmin, qmax] can only have
// been a NaN (everything else was clamped first), and a NaN has no integer code, so it is
// stored as 0, as the conversion to the 8-bit types already gives (storage types whose own
// range is [qmin, qmax] or narrower are left as they are). Float8 codes: every NaN is stored
// as the one code 0x7F; the sign that a NaN carries here depends on how ATen happened to widen
// it, not on the value.
at::Tensor stored_codes(const at::Tensor& codes, double qmin, double qmax) {
  at::ScalarType t = codes.scalar_type();
  if (t == at::kFloat8_e4m3fn) {
    at::Tensor bits = codes.view(at::kByte);
    return bits.masked_fill(bits.bitwise_and(0x7F).eq(0x7F), 0x7F).view(t);
  }
  if (!at::isIntegralType(t, /*includeBool=*/false)) return codes;
  bool wider = false;
  AT_DISPATCH_INTEGRAL_TYPES(t, "stored_codes", [&] {
    wider = static_cast<double>(std::numeric_limits<scalar_t>::min()) < qmin ||
            static_cast<double>(std::numeric_limits<scalar_t>::max()) > qmax;
  });
  if (!wider) return codes;
  return codes.masked_fill(codes.lt(qmin).logical_or_(codes.gt(qmax)), 0);
}

// Per tensor or per row, by the composed path: scales and zero points here, codes from
// `quantize_tensor`.
py::object quantize_composed(py::handle t_obj, py::handle info, bool per_row) {
  at::Tensor t = tensor(t_obj);
  CodeRange r;
  r.qmax = py::float_(info.attr("max")).cast<float>();
  r.qmin = py::float_(info.attr("min")).cast<float>();
  r.symmetric = truthy(info.attr("use_symmetric"));
  auto [scale, zero] = scale_and_zero(t, r, per_row);
  py::object codes = get("quantize_tensor")(t_obj, wrap(scale), wrap(zero), info);
  // A NaN zero point (a NaN in the row) is stored in an integer type as 0, as its codes are.
  py::object dtype = info.attr("torch_dtype");
  at::Tensor stored = zero;
  if (py::isinstance(dtype, torch_mod().attr("dtype")) && at::isIntegralType(scalar_type_of(dtype), false))
    stored = zero.masked_fill(zero.isnan(), 0);
  py::object stored_zero = wrap(stored).attr("to")(dtype);
  return quant_result(codes, wrap(scale), stored_zero);
}

// ------------------------------------------------------------------ the functions
py::object get_dtype_info(const Args& args) {
  py::object dtype = args["dtype"];
  py::object torch = torch_mod();
  py::object DtypeInfo = get("DtypeInfo");
  auto make = [&](py::object mx, py::object mn, bool sym, py::object td) {
    return DtypeInfo(py::arg("max") = mx, py::arg("min") = mn, py::arg("use_symmetric") = py::bool_(sym),
                     py::arg("torch_dtype") = td);
  };
  if (dtype.equal(member("QuantDtype", "FP8"))) {
    py::object fp8 = torch.attr("float8_e4m3fn");
    py::object mx = torch.attr("finfo")(fp8).attr("max");
    return make(mx, -mx, true, fp8);
  }
  if (dtype.equal(member("QuantDtype", "INT8"))) {
    py::object i8 = torch.attr("int8");
    py::object info = torch.attr("iinfo")(i8);
    return make(info.attr("max"), info.attr("min"), true, i8);
  }
  if (dtype.equal(member("QuantDtype", "UINT8"))) {
    py::object u8 = torch.attr("uint8");
    py::object info = torch.attr("iinfo")(u8);
    return make(info.attr("max"), info.attr("min"), false, u8);
  }
  if (dtype.equal(member("QuantDtype", "INT4"))) return make(py::int_(7), py::int_(-8), true, torch.attr("int32"));
  if (dtype.equal(member("QuantDtype", "UINT4"))) return make(py::int_(15), py::int_(0), false, torch.attr("int32"));
  raise_qor("NotSupportedError", py::str("Given quant dtype(" + text_of(dtype) + ") is not supported."));
}

py::object is_float_dtype(const Args& args) {
  py::object dtype = args["t"].attr("dtype");
  py::object torch = torch_mod();
  for (const char* name : {"float32", "bfloat16", "float16"})
    if (dtype.equal(torch.attr(name))) return py::bool_(true);
  return py::bool_(false);
}

py::object quantize_tensor(const Args& args) {
  py::object t = args["t"];
  py::object scales = args["scales"];
  py::object zeros = args["float_q_zeros"];
  py::object info = args["dtype_info"];
  // Half-precision operands are widened first: the reciprocal of a small float16 scale
  // overflows, and the codes must come from the stored scale, not from a rounded product.
  auto widen = [](py::object x) -> py::object {
    if (!is_tensor(x)) return x;
    at::Tensor v = tensor(x);
    if (v.scalar_type() == at::kHalf || v.scalar_type() == at::kBFloat16) return wrap(v.to(at::kFloat));
    return x;
  };
  py::float_ qmax(info.attr("max"));
  py::float_ qmin(info.attr("min"));
  py::object codes = get("jit_quantize_tensor")(widen(t), widen(scales), widen(zeros), qmax, qmin,
                                                info.attr("torch_dtype"));
  if (!is_tensor(codes)) return codes;
  at::Tensor c = tensor(codes);
  at::Tensor kept = stored_codes(c, qmin.cast<double>(), qmax.cast<double>());
  return kept.is_same(c) ? codes : wrap(kept);
}

py::object dequantize_result(const Args& args) {
  py::object res = args["quant_res"];
  py::object org = args["torch_org_dtype"];
  py::object q_tensor = res.attr("q_tensor");
  py::object scales = res.attr("scales");
  py::object q_zeros = res.attr("q_zeros");
  py::object group_size = res.attr("group_size");
  py::object zeros = q_zeros.attr("to")(org);
  py::object codes = q_tensor.attr("to")(org);
  py::object kernel = get("jit_dequantize_tensor");
  if (group_size.is_none()) return kernel(codes, scales, zeros).attr("to")(org);
  py::object shape = codes.attr("shape");
  py::object grouped = codes.attr("reshape")(-1, group_size);
  return kernel(grouped, scales, zeros).attr("reshape")(shape).attr("to")(org);
}

py::object quantize_per_tensor(const Args& args) {
  py::object t = args["t"];
  py::object q_type = args["q_type"];
  assert_float(t);
  py::object info = get("get_dtype_info")(q_type);
  return quantize_composed(t, info, false);
}

py::object quantize_per_row(const Args& args) {
  py::object t_obj = args["t"];
  py::object q_type = args["q_type"];
  assert_float(t_obj);
  py::object info = get("get_dtype_info")(q_type);
  CodeRange r;
  if (is_tensor(t_obj) && unchanged({kQuantizeTensor, kJitQuantize}) && code_range(info, r)) {
    at::Tensor t = tensor(t_obj);
    if (kernel_input(t)) {
      const int64_t L = t.size(-1);
      at::Tensor x = t.contiguous().view({-1, L});
      auto [codes, scales, zeros] = numerics::quantize_rows(x, r);
      std::vector<int64_t> col(t.sizes().begin(), t.sizes().end());
      col.back() = 1;
      return quant_result(wrap(codes.view(t.sizes())), wrap(scales.view(col)), wrap(zeros.view(col)));
    }
  }
  return quantize_composed(t_obj, info, true);
}

py::object quantize_per_channel(const Args& args) {
  return get("quantize_per_row")(args["t"], args["q_type"]);
}

py::object quantize_per_token(const Args& args) {
  return get("quantize_per_row")(args["t"], args["q_type"]);
}

py::object quantize_per_group(const Args& args) {
  py::object t = args["t"];
  py::object q_type = args["q_type"];
  py::object group_size = args["group_size"];
  assert_float(t);
  py::object grouped = t.attr("reshape")(-1, group_size);
  py::object r = get("quantize_per_channel")(grouped, q_type);
  return quant_result(r.attr("q_tensor"), r.attr("scales"), r.attr("q_zeros"), group_size);
}

py::object quantize_by_scheme(const Args& args) {
  py::object t = args["t"];
  py::object q_dtype = args["q_dtype"];
  py::object scheme = args["quant_scheme"];
  py::object is_act = args["is_act"];
  py::object group_size = args["quant_group_size"];
  if (scheme.equal(member("QuantScheme", "PER_CHANNEL"))) {
    if (truthy(is_act)) return get("quantize_per_token")(t, q_dtype);
    return get("quantize_per_channel")(t, q_dtype);
  }
  if (scheme.equal(member("QuantScheme", "PER_TENSOR"))) return get("quantize_per_tensor")(t, q_dtype);
  if (scheme.equal(member("QuantScheme", "PER_GROUP"))) {
    check(!group_size.is_none());
    return get("quantize_per_group")(t, q_dtype, group_size);
  }
  raise_qor("NotSupportedError", scheme);
}

// fake_quantize per tensor, channel or group when every collaborator is the module's own:
// the checks in the order the composed path makes them, then one fused pass. Returns a null
// object when the fused path does not apply.
py::object fake_quantize_fused(py::handle view_obj, py::handle q_dtype, py::handle scheme, py::handle group_size) {
  bool per_channel = scheme.equal(member("QuantScheme", "PER_CHANNEL"));
  bool per_tensor = !per_channel && scheme.equal(member("QuantScheme", "PER_TENSOR"));
  bool per_group = !per_channel && !per_tensor && scheme.equal(member("QuantScheme", "PER_GROUP"));
  if (!per_channel && !per_group && !per_tensor) return py::object();
  if (!unchanged({kByScheme, kDequantizeResult, kPerChannel, kPerToken, kPerGroup, kPerRow, kQuantizeTensor,
                  kIsFloatDtype, kGetDtypeInfo, kJitQuantize, kJitDequantize, kPerTensor}))
    return py::object();
  if (!is_tensor(view_obj)) return py::object();
  at::Tensor view = tensor(view_obj);
  if (!kernel_input(view)) return py::object();
  py::object rows = py::reinterpret_borrow<py::object>(view_obj);
  if (per_group) {
    check(!group_size.is_none());
    assert_float(rows);
    rows = rows.attr("reshape")(-1, group_size);
  }
  assert_float(rows);
  py::object info = get("get_dtype_info")(q_dtype);
  CodeRange r;
  if (!code_range(info, r)) return py::object();
  at::Tensor x = tensor(rows).contiguous();
  if (!kernel_input(x)) return py::object();
  if (per_tensor) return wrap(numerics::fake_quantize_whole(x, r));
  return wrap(numerics::fake_quantize_rows(x, r));
}

py::object fake_quantize(const Args& args) {
  py::object t = args["t"];
  py::object q_dtype = args["q_dtype"];
  py::object scheme = args["quant_scheme"];
  py::object is_act = args["is_act"];
  py::object group_size = args["quant_group_size"];
  py::object shape = t.attr("shape");
  if (numerics::assertions_enabled()) {
    int dim = t.attr("dim")().cast<int>();
    check(dim == 2 || dim == 3);
  }
  py::object last = shape[py::int_(-1)];
  py::object view = t.attr("reshape")(-1, last);
  py::object fused = fake_quantize_fused(view, q_dtype, scheme, group_size);
  if (fused) return fused.attr("reshape")(shape);
  py::object r = get("quantize_by_scheme")(py::arg("t") = view, py::arg("q_dtype") = q_dtype,
                                          py::arg("quant_scheme") = scheme, py::arg("is_act") = is_act,
                                          py::arg("quant_group_size") = group_size);
  py::object values = get("dequantize_result")(r, view.attr("dtype"));
  return values.attr("reshape")(shape);
}

}  // namespace

void define_numerics_functions(py::module_& m) {
  m.attr("get_dtype_info") = function("get_dtype_info",
      {"dtype"},
      get_dtype_info, "Range, symmetry and storage dtype of a QuantDtype.");
  m.attr("is_float_dtype") = function("is_float_dtype",
      {"t"},
      is_float_dtype, "Whether a tensor is float32, bfloat16 or float16.");
  m.attr("quantize_tensor") = function("quantize_tensor",
      {"t", "scales", "float_q_zeros", "dtype_info"},
      quantize_tensor, "Codes of a tensor for the given scales, zero points and dtype range.");
  m.attr("dequantize_result") = function("dequantize_result",
      {"quant_res", "torch_org_dtype"},
      dequantize_result, "The values a QuantResult stands for, in the given dtype.");
  m.attr("quantize_per_tensor") = function("quantize_per_tensor",
      {"t", "q_type"},
      quantize_per_tensor, "Quantize a floating tensor with one scale and zero point.");
  m.attr("quantize_per_row") = function("quantize_per_row",
      {"t", "q_type"},
      quantize_per_row, "Quantize a floating tensor with one scale and zero point per last-axis row.");
  m.attr("quantize_per_channel") = function("quantize_per_channel",
      {"t", "q_type"},
      quantize_per_channel, "Quantize a weight per output channel.");
  m.attr("quantize_per_token") = function("quantize_per_token",
      {"t", "q_type"},
      quantize_per_token, "Quantize an activation per token.");
  m.attr("quantize_per_group") = function("quantize_per_group",
      {"t", "q_type", "group_size"},
      quantize_per_group, "Quantize a floating tensor per group of group_size values.");
  m.attr("quantize_by_scheme") = function("quantize_by_scheme",
      {"t", "q_dtype", "quant_scheme", "is_act", {"quant_group_size", py::none()}},
      quantize_by_scheme, "Quantize a tensor by QuantScheme and QuantDtype.");
  m.attr("fake_quantize") = function("fake_quantize",
      {"t", "q_dtype", "quant_scheme", "is_act", {"quant_group_size", py::none()}},
      fake_quantize, "Quantize and dequantize a 2-D or 3-D tensor by scheme.");
  for (int i = 0; i < kOwnCount; ++i) remember(static_cast<Own>(i));
}

}  // namespace qor
