// Quantized linear modules: the replacements of torch.nn.Linear layers whose registered
// parameters are the layers' entries in the saved checkpoint.
#include <sstream>

#include "blocks.h"
#include "numerics/common.h"
#include "numerics/kernels.h"
#include "py/object.h"

namespace qor {
namespace {

using numerics::attr_or_none;
using numerics::check;
using numerics::raise_assertion;

// Every call goes through Python's import, which returns the module already loaded after the first
// time, so no static Python reference is kept here.
py::object torch_mod() { return py::module_::import("torch"); }

// torch lets only floating point and complex tensors require gradients, and Parameter asks for
// them by default, so integer codes must come in with `frozen` true. Scales passed with false stay
// trainable.
py::object parameter(py::object t, bool frozen) {
  py::object Parameter = torch_mod().attr("nn").attr("Parameter");
  if (frozen) return Parameter(t, py::arg("requires_grad") = false);
  return Parameter(t);
}

// Calls nn.Module's own initializer unbound. It creates the parameter tables, and assigning a
// Parameter to a module before that raises, so each constructor here runs it before setting its
// first parameter.
void module_init(py::handle self) { torch_mod().attr("nn").attr("Module").attr("__init__")(self); }

// The submodules named by `target_names`, looked up in order.
py::list lookup_targets(py::handle model, py::handle target_names) {
  py::list modules;
  // get_submodule raises for a name the model lacks, so a bad name ends the build here. Order and
  // duplicates are kept, which lets callers pair modules with names by position.
  for (py::handle name : py::iter(target_names)) modules.append(model.attr("get_submodule")(name));
  return modules;
}

// The detached weights of `modules` concatenated along dimension 0 (a new tensor).
py::object concat_weights(const py::list& modules) {
  py::list weights;
  // Reading `.data` leaves autograd out, so the concatenated weight carries no graph. The layers
  // must agree in every dimension but the first.
  for (py::handle m : modules) weights.append(m.attr("weight").attr("data"));
  return torch_mod().attr("concat")(weights);
}

// The per-channel and per-group classes quantize exactly one layer; this holds under -O too.
void require_one(const py::list& modules) {
  if (py::len(modules) != 1) raise_assertion();
}

// Scheme and dtype come from the class constants, so those alone decide how a class quantizes.
// `group_size` is None for the classes that do not work in groups.
py::object quantize_weight(py::handle cls, py::object weight, py::object group_size) {
  return get("quantize_by_scheme")(weight, py::arg("q_dtype") = cls.attr("quant_dtype"),
                                   py::arg("quant_scheme") = cls.attr("quant_scheme"), py::arg("is_act") = false,
                                   py::arg("quant_group_size") = group_size);
}

// The class operation every quantized module has: the class, the layer names, the context.
Params from_targets_params() { return {"cls", "target_names", "ctx"}; }

// The constructor of the modules that may carry zero points.
Params zeros_init_params() {
  // The braced entries are optional and default to None. The from_targets functions pass these
  // arguments by keyword, so a rename here must be made there and in the constructors too.
  return {"self", "q_weight", "weight_scale", {"q_zeros", py::none()}, {"bias", py::none()}};
}

// A concrete quantized linear class: its four class constants, then __init__ and from_targets.
py::object linear_class(const char* name, const char* scheme, const char* dtype, bool calibration, bool act,
                        Params init_params, Body init, Body from_targets) {
  return make_class(name, {get("QuantLinearBase")},
                    {{"quant_scheme", get("QuantScheme").attr(scheme)},
                     {"quant_dtype", get("QuantDtype").attr(dtype)},
                     {"use_calibration", py::bool_(calibration)},
                     {"use_act_quantization", py::bool_(act)},
                     {"__init__", method("__init__", std::move(init_params), std::move(init),
                                         "Keep the quantized weight, its scales, the optional zero points and the bias.")},
                     {"from_targets",
                      classmethod("from_targets", from_targets_params(), std::move(from_targets),
                                  "Build the quantized replacements of the named layers from the context.")}});
}

// ------------------------------------------------------------------ Fp8StaticActLinear
py::object fp8_static_init(const Args& args) {
  py::object self = args["self"];
  py::object q_weight = args["q_weight"];
  py::object weight_scale = args["weight_scale"];
  py::object in_scale = args["in_scale"];
  py::object bias = args["bias"];
  module_init(self);
  self.attr("weight") = parameter(q_weight, true);
  self.attr("weight_scale") = parameter(weight_scale, false);
  self.attr("in_scale") = parameter(in_scale, false);
  // The bias is registered as it arrives, without a copy or a wrapper, so it must be a Parameter
  // or None; torch rejects a plain tensor. None keeps the attribute readable but adds no
  // checkpoint entry.
  self.attr("register_parameter")("bias", bias);
  return py::none();
}

// Quantizes the named layers jointly: their weights are concatenated and share one scale, and so
// do their input statistics. The codes are then cut back into one module per layer, in the order
// of concatenation.
py::object fp8_static_from_targets(const Args& args) {
  py::object cls = args["cls"];
  py::object target_names = args["target_names"];
  py::object ctx = args["ctx"];
  py::object model = ctx.attr("model");
  py::object inp_stats = ctx.attr("inp_stats");
  // The input scale is fixed when the module is built, so this path cannot run without collected
  // statistics.
  check(!inp_stats.is_none());
  py::list modules = lookup_targets(model, target_names);
  py::list stats;
  // The names are walked a second time here, after the module lookup, so `target_names` must be a
  // list or another iterable that can be restarted.
  for (py::handle name : py::iter(target_names)) {
    py::object stat = inp_stats.attr("get")(name);
    // A layer without statistics is skipped, not refused; it still gets the input scale computed
    // from the others. Only when no layer has any does the check below fail.
    if (!stat.is_none()) stats.append(stat);
  }
  check(py::len(stats) > 0);
  py::object torch = torch_mod();
  py::object in_res = get("quantize_by_scheme")(torch.attr("concat")(stats), py::arg("q_dtype") = cls.attr("quant_dtype"),
                                                py::arg("quant_scheme") = cls.attr("quant_scheme"),
                                                py::arg("is_act") = true, py::arg("quant_group_size") = py::none());
  py::object w_res = quantize_weight(cls, concat_weights(modules), py::none());
  py::object codes = w_res.attr("q_tensor");
  py::object float32 = torch.attr("float32");
  py::object int8 = torch.attr("int8");
  py::list out;
  py::object offset = py::int_(0);
  for (py::handle m : modules) {
    py::object rows = m.attr("weight").attr("shape")[py::int_(0)];
    // `offset` and `end` are row bounds in the joint codes. Layers with 4 and 6 output rows take
    // rows 0 to 4 and 4 to 10, the end being exclusive.
    py::object end = offset + rows;
    py::object part =
        codes[py::make_tuple(py::slice(offset, end, py::none()), py::slice(py::none(), py::none(), py::none()))];
    // A slice is a view that would keep the joint codes alive, so clone gives the module storage
    // of its own. The view to int8 then rereads the bytes without converting values, and keeps the
    // shape because float8 is also one byte wide.
    py::object q_weight = part.attr("clone")().attr("detach")().attr("view")(int8);
    // `to` returns the same tensor when the dtype already matches, so it is the clone that keeps
    // the modules from sharing one scale tensor.
    py::object weight_scale = w_res.attr("scales").attr("clone")().attr("detach")().attr("to")(float32);
    py::object in_scale = in_res.attr("scales").attr("clone")().attr("detach")().attr("to")(float32);
    out.append(cls(py::arg("q_weight") = q_weight, py::arg("weight_scale") = weight_scale,
                   py::arg("in_scale") = in_scale, py::arg("bias") = attr_or_none(m, "bias")));
    offset = end;
  }
  // The slices must use up the joint codes exactly; leftover rows would mean that codes and layers
  // no longer line up.
  check(offset.equal(codes.attr("shape")[py::int_(0)]));
  return out;
}

// ------------------------------------------------------------------ per-channel classes
py::object per_channel_init(const Args& args) {
  py::object self = args["self"];
  py::object q_weight = args["q_weight"];
  py::object weight_scale = args["weight_scale"];
  py::object q_zeros = args["q_zeros"];
  py::object bias = args["bias"];
  module_init(self);
  self.attr("weight") = parameter(q_weight, true);
  self.attr("weight_scale") = parameter(weight_scale, false);
  // Registering None keeps `zeros` as an attribute that reads None and leaves it out of the state
  // dict. Real zero points are frozen like the codes.
  self.attr("register_parameter")("zeros", q_zeros.is_none() ? py::none() : parameter(q_zeros, true));
  self.attr("register_parameter")("bias", bias);
  return py::none();
}

// `as_fp8`: the codes are float8 and are stored as their bytes read as int8.
py::object per_channel_from_targets(const Args& args, bool as_fp8) {
  py::object cls = args["cls"];
  py::object target_names = args["target_names"];
  py::object ctx = args["ctx"];
  py::object model = ctx.attr("model");
  py::list modules = lookup_targets(model, target_names);
  require_one(modules);
  py::object res = quantize_weight(cls, concat_weights(modules), py::none());
  py::object torch = torch_mod();
  py::list out;
  // require_one has passed, so this runs exactly once and the whole result belongs to this layer;
  // no slicing is needed.
  for (py::handle m : modules) {
    py::object q_weight = res.attr("q_tensor");
    // The two casts differ: `to` converts values, `view` only rereads bits. Code 1.0 is the float8
    // byte 0x38 and is stored as int8 56; converting with `to(int8)` instead would store 1.
    if (as_fp8) q_weight = q_weight.attr("to")(torch.attr("float8_e4m3fn")).attr("view")(torch.attr("int8"));
    out.append(cls(py::arg("q_weight") = q_weight, py::arg("weight_scale") = res.attr("scales"),
                   py::arg("q_zeros") = res.attr("q_zeros"), py::arg("bias") = attr_or_none(m, "bias")));
  }
  return out;
}

// ------------------------------------------------------------------ AwqLinear
py::object awq_init(const Args& args) {
  py::object self = args["self"];
  py::object q_weight = args["q_weight"];
  py::object weight_scale = args["weight_scale"];
  py::object q_zeros = args["q_zeros"];
  py::object bias = args["bias"];
  module_init(self);
  // These attribute names become the checkpoint keys, and differ from the `weight` and
  // `weight_scale` of the other classes. The codes arrive packed in int32 words, so they must be
  // frozen.
  self.attr("qweight") = parameter(q_weight, true);
  self.attr("scales") = parameter(weight_scale, false);
  py::object zeros = q_zeros.is_none() ? py::none() : parameter(q_zeros, true);
  self.attr("register_parameter")("bias", bias);
  self.attr("register_parameter")("qzeros", zeros);
  return py::none();
}

// The packed layout needs whole words of eight output channels and whole groups of input
// channels; anything else is refused before a tensor is made.
void check_awq_shape(py::handle name, py::handle module, py::handle group_size) {
  py::object shape = module.attr("weight").attr("shape");
  // A weight that is not 2-D, or a group size that is not a Python int, passes through unjudged,
  // since the tests below need both.
  if (py::len(shape) != 2 || !PyLong_Check(group_size.ptr())) return;
  int64_t n = shape[py::int_(0)].cast<int64_t>();
  int64_t kk = shape[py::int_(1)].cast<int64_t>();
  int64_t g = group_size.cast<int64_t>();
  // `g > 0` is tested first so that the modulo never divides by zero. With g = 128, a (4096, 4096)
  // weight passes, while (4100, 4096) is refused because 4100 % 8 is 4.
  if (n % 8 == 0 && g > 0 && kk % g == 0) return;
  std::ostringstream msg;
  msg << "AwqLinear cannot quantize layer '" << text_of(name) << "' with weight shape (" << n << ", " << kk
      << "): the number of output channels must be a multiple of 8 and the number of input channels a multiple of"
      << " the group size " << g << ".";
  raise_qor("NotSupportedError", py::str(msg.str()));
}

// Codes or zero points in the grouped layout of an (n, k) weight, as the words of their
// (k, n) transpose: (k, n / 8).
py::object pack_transposed(py::handle grouped, int64_t n) {
  // The -1 gives k columns for codes and k / g for one zero point per group. With n = 16, k = 256,
  // g = 128, codes pack to (256, 2) and zero points to (2, 2). Values must lie in 0 to 15: the
  // packer ORs shifted codes without masking, so a larger one would spill into the next nibble.
  at::Tensor t = tensor(grouped).reshape({n, -1});
  return wrap(numerics::pack_int4_transposed(t));
}

py::object awq_from_targets(const Args& args) {
  py::object cls = args["cls"];
  py::object target_names = args["target_names"];
  py::object ctx = args["ctx"];
  py::object model = ctx.attr("model");
  py::object group_size = ctx.attr("quant_group_size");
  check(!group_size.is_none());
  py::list names;
  // Copying the names into a list allows both the lookup and the `names[0]` below, even if
  // `target_names` can be walked only once.
  for (py::handle name : py::iter(target_names)) names.append(name);
  py::list modules = lookup_targets(model, names);
  require_one(modules);
  // Must follow require_one, which guarantees that element 0 exists, and precede the
  // concatenation, so that a refused layer costs no weight copy.
  check_awq_shape(names[0], modules[0], group_size);
  py::object weight = concat_weights(modules);
  int64_t n = weight.attr("shape")[py::int_(0)].cast<int64_t>();
  py::object res = quantize_weight(cls, weight, group_size);
  py::list out;
  for (py::handle m : modules) {
    py::object q_weight = pack_transposed(res.attr("q_tensor"), n);
    // Scales go from one per group to (n, k / g), then to (k / g, n), the same orientation as the
    // packed zero points but with n unpacked columns. `t` only swaps strides, so contiguous lays
    // the values out in that order.
    py::object weight_scale = res.attr("scales").attr("reshape")(n, -1).attr("t")().attr("contiguous")();
    py::object q_zeros = res.attr("q_zeros");
    if (!q_zeros.is_none()) q_zeros = pack_transposed(q_zeros, n);
    out.append(cls(py::arg("q_weight") = q_weight, py::arg("weight_scale") = weight_scale,
                   py::arg("q_zeros") = q_zeros, py::arg("bias") = attr_or_none(m, "bias")));
  }
  return out;
}

}  // namespace

// The order of the definitions matters: each class looks up its base by name while it is being
// made, so QuantModule comes first, then QuantLinearBase, then the concrete classes.
void define_quant_modules(py::module_& m) {
  py::object ABC = import_from("abc", "ABC");
  py::object ClassVar = import_from("typing", "ClassVar");
  import_from("typing", "List");
  import_from("typing", "Optional");
  py::object torch = import_module("torch");

  py::object base_from_targets = classmethod("from_targets", from_targets_params(), [](const Args& args) -> py::object {
    args["target_names"];
    args["ctx"];
    // error_already_set picks up the pending Python error, so the error has to be set before the
    // throw.
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
  }, "Build the replacements of the named layers; each concrete class overrides it.");
  m.attr("QuantModule") =
      make_class("QuantModule", {ABC, torch.attr("nn").attr("Module")}, {{"from_targets", base_from_targets}});

  py::object boolean = py::module_::import("builtins").attr("bool");
  py::dict annotations;
  // These are annotations only. The base class holds no values for the four constants;
  // linear_class supplies them on each concrete class.
  annotations["quant_scheme"] = ClassVar[get("QuantScheme")];
  annotations["quant_dtype"] = ClassVar[get("QuantDtype")];
  annotations["use_calibration"] = ClassVar[boolean];
  annotations["use_act_quantization"] = ClassVar[boolean];
  m.attr("QuantLinearBase") = make_class("QuantLinearBase", {get("QuantModule")}, {{"__annotations__", annotations}});

  // The only class here with an `in_scale`, a required argument, hence its own parameter list. Its
  // calibration flag agrees with the builder's demand for input statistics.
  m.attr("Fp8StaticActLinear") = linear_class("Fp8StaticActLinear", "PER_TENSOR", "FP8", true, true,
                                              {"self", "q_weight", "weight_scale", "in_scale", {"bias", py::none()}},
                                              fp8_static_init,
                                              fp8_static_from_targets);
  // Shares constructor and builder with Int8Linear; the `true` makes the builder store float8
  // codes as int8 bytes.
  m.attr("Fp8DynamicActLinear") =
      linear_class("Fp8DynamicActLinear", "PER_CHANNEL", "FP8", false, true, zeros_init_params(), per_channel_init,
                   [](const Args& args) { return per_channel_from_targets(args, true); });
  m.attr("Int8Linear") = linear_class("Int8Linear", "PER_CHANNEL", "INT8", false, true, zeros_init_params(),
                                      per_channel_init,
                                      [](const Args& args) { return per_channel_from_targets(args, false); });
  // The only class that reads a group size from the context, and the only one here with activation
  // quantization off.
  m.attr("AwqLinear") =
      linear_class("AwqLinear", "PER_GROUP", "UINT4", false, false, zeros_init_params(), awq_init, awq_from_targets);
}

}  // namespace qor
