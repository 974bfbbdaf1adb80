// Architecture hooks: the Gemma 2 family, with the two norm modules that let smoothing and
// the AWQ search fold their scales into Gemma 2's offset norms.
//
// A Gemma 2 norm multiplies by (1 + weight). Dividing that stored offset by a scale would
// not divide the factor, so around smoothing the norms in front of the attention and the MLP
// are swapped for a FoldableRMSNorm (which stores the factor itself, in float32), and back
// for a Gemma2OffsetRMSNorm (factor - 1, in the model's dtype) before quantization and save.
#include <string>
#include <vector>

#include "blocks.h"
#include "hooks/family.h"
#include "py/object.h"

namespace qor {
namespace {

// ---------------------------------------------------------------- names
using family::for_each_block;
using family::names;
using family::Suffixes;
using family::target_layers_property;

struct GroupTable {
  Suffixes pre;
  Suffixes post;
  const char* stat;
};

py::object smoothing_group(py::handle SmoothingGroup, const std::string& block, const GroupTable& g) {
  return SmoothingGroup(py::arg("pre_act_param_names") = names(block, g.pre),
                        py::arg("post_act_param_names") = names(block, g.post),
                        py::arg("inp_stat_target_layer_name") = py::str(block + g.stat));
}

[[noreturn]] void assertion_failed() {
  PyErr_SetNone(PyExc_AssertionError);
  throw py::error_already_set();
}

// The one module named by `target_names` in the context's model, which must be of `expected`.
py::object single_target(py::handle target_names, py::handle model, py::handle expected) {
  Py_ssize_t count = PyObject_Length(target_names.ptr());
  if (count < 0) throw py::error_already_set();
  if (count != 1) assertion_failed();
  py::object name = py::reinterpret_borrow<py::object>(target_names)[py::int_(0)];
  py::object module = model.attr("get_submodule")(name);
  int ok = PyObject_IsInstance(module.ptr(), expected.ptr());
  if (ok < 0) throw py::error_already_set();
  if (!ok) assertion_failed();
  return module;
}

// The dtype of the model's first floating-point parameter (none when it has no such parameter).
py::object floating_dtype(py::handle model) {
  for (py::handle p : model.attr("parameters")()) {
    at::Tensor t = tensor(p);
    if (t.is_floating_point()) return p.attr("dtype");
  }
  return py::none();
}

// ---------------------------------------------------------------- norm arithmetic
// x / rms(x), in float32, as Gemma 2's own norm computes it.
at::Tensor normalised(const at::Tensor& xf, double eps) { return xf * at::rsqrt(xf.pow(2).mean(-1, true) + eps); }

py::object new_parameter(const at::Tensor& data) { return get("torch").attr("nn").attr("Parameter")(wrap(data)); }

void init_module(py::handle self) { get("torch").attr("nn").attr("Module").attr("__init__")(self); }

// ---------------------------------------------------------------- tables

// The three groups of a block, keyed by the module whose output the AWQ search compares.
const std::vector<std::pair<const char*, GroupTable>> kBlockGroups = {
    {".self_attn",
     {{".input_layernorm.weight"},
      {".self_attn.q_proj.weight", ".self_attn.k_proj.weight", ".self_attn.v_proj.weight"},
      ".self_attn.q_proj"}},
    {".mlp", {{".pre_feedforward_layernorm.weight"}, {".mlp.up_proj.weight", ".mlp.gate_proj.weight"}, ".mlp.up_proj"}},
    {".mlp.down_proj", {{".mlp.up_proj.weight"}, {".mlp.down_proj.weight"}, ".mlp.down_proj"}},
};

// The norms swapped around smoothing, in map order within a block.
const Suffixes kReplacedNorms = {".pre_feedforward_layernorm", ".input_layernorm"};

py::object replace_map_property(const char* name, const char* module_class) {
  return property(name, {"self"}, [module_class](const Args& args) -> py::object {
    py::object cls = get(module_class);
    py::dict out;
    for_each_block(args["self"], [&](const std::string& block) {
      for (const char* s : kReplacedNorms) out[py::str(block + s)] = cls;
    });
    return out;
  });
}

// ---------------------------------------------------------------- classes
py::object foldable_norm_class() {
  py::object init = method("__init__", {"self", "org_norm"}, [](const Args& args) -> py::object {
    py::object self = args["self"];
    py::object org_norm = args["org_norm"];
    init_module(self);
    self.attr("eps") = org_norm.attr("eps");
    // The factor the norm multiplies by, stored in float32 so that scales divide it exactly.
    at::Tensor w = tensor(org_norm.attr("weight").attr("data"));
    self.attr("register_parameter")("weight", new_parameter(w.to(at::kFloat) + 1.0));
    return py::none();
  }, "Copy a norm's weight, epsilon and offset.");
  py::object forward = method("forward", {"self", "x"}, [](const Args& args) -> py::object {
    py::object self = args["self"];
    at::Tensor x = args.tensor("x");
    at::Tensor w = tensor(self.attr("weight"));
    double eps = self.attr("eps").cast<double>();
    return wrap((normalised(x.to(at::kFloat), eps) * w).type_as(x));
  }, "Normalise x and scale it by the folded weight.");
  py::object from_targets = staticmethod("from_targets", {"target_names", "ctx"}, [](const Args& args) -> py::object {
    py::object target_names = args["target_names"];
    py::object ctx = args["ctx"];
    py::object model = ctx.attr("model");
    py::object norm = single_target(target_names, model, get("Gemma2RMSNorm"));
    return get("FoldableRMSNorm")(norm);
  }, "Replace the named norms by foldable ones.");
  return make_class("FoldableRMSNorm", {get("QuantModule")},
                    {{"__init__", init}, {"forward", forward}, {"from_targets", from_targets}});
}

py::object offset_norm_class() {
  py::object init = method("__init__", {"self", "org_norm", "torch_dtype"}, [](const Args& args) -> py::object {
    py::object self = args["self"];
    py::object org_norm = args["org_norm"];
    py::object torch_dtype = args["torch_dtype"];
    init_module(self);
    self.attr("eps") = org_norm.attr("eps");
    // Back to Gemma 2's offset form: subtract at the source precision, round to the dtype once.
    at::Tensor w = tensor(org_norm.attr("weight").attr("data"));
    py::object offset = wrap(w - 1.0).attr("to")(torch_dtype);
    self.attr("register_parameter")("weight", new_parameter(tensor(offset)));
    return py::none();
  }, "Copy a foldable norm back into Gemma 2's offset form, in the given dtype.");
  py::object forward = method("forward", {"self", "x"}, [](const Args& args) -> py::object {
    py::object self = args["self"];
    at::Tensor x = args.tensor("x");
    at::Tensor w = tensor(self.attr("weight"));
    double eps = self.attr("eps").cast<double>();
    return wrap((normalised(x.to(at::kFloat), eps) * (w.to(at::kFloat) + 1.0)).type_as(x));
  }, "Normalise x and scale it by one plus the weight.");
  py::object from_targets = staticmethod("from_targets", {"target_names", "ctx"}, [](const Args& args) -> py::object {
    py::object target_names = args["target_names"];
    py::object ctx = args["ctx"];
    py::object model = ctx.attr("model");
    py::object norm = single_target(target_names, model, get("FoldableRMSNorm"));
    py::object dtype = model.attr("config").attr("torch_dtype");
    // A configuration without a dtype: keep the norm in the dtype the model's weights are in,
    // rather than leaving it in the folded norm's float32.
    if (dtype.is_none()) dtype = floating_dtype(model);
    return get("Gemma2OffsetRMSNorm")(norm, dtype);
  }, "Restore the named norms to Gemma 2's offset form.");
  return make_class("Gemma2OffsetRMSNorm", {get("QuantModule")},
                    {{"__init__", init}, {"forward", forward}, {"from_targets", from_targets}});
}

py::object model_hook_class() {
  py::object get_tf_blocks = family::tf_blocks_method("model", "layers");
  py::object inspect_types = family::linear_types_property();
  py::object ignore_names = family::lm_head_ignored_property();
  return make_class(
      "Gemma2ModelHook", {get("ModelHook")},
      {{"get_tf_blocks", get_tf_blocks},
       {"get_pre_smoothing_replace_module_map",
        replace_map_property("get_pre_smoothing_replace_module_map", "FoldableRMSNorm")},
       {"get_post_smoothing_replace_module_map",
        replace_map_property("get_post_smoothing_replace_module_map", "Gemma2OffsetRMSNorm")},
       {"get_inspect_module_types", inspect_types},
       {"get_ignore_module_names", ignore_names}});
}

py::object smoothing_hook_class() {
  py::object alpha = property("default_smoothing_alpha", {"self"}, [](const Args& args) -> py::object {
    args["self"];
    return py::none();
  });
  py::object groups = property("get_smoothing_groups", {"self"}, [](const Args& args) -> py::object {
    py::object SmoothingGroup = get("SmoothingGroup");
    py::list out;
    for_each_block(args["self"], [&](const std::string& block) {
      for (const auto& entry : kBlockGroups) out.append(smoothing_group(SmoothingGroup, block, entry.second));
    });
    return out;
  });
  return make_class("Gemma2SmoothingHook", {get("SmoothingHook")},
                    {{"default_smoothing_alpha", alpha}, {"get_smoothing_groups", groups}});
}

py::object awq_hook_class() {
  py::object search = property("get_scale_search_groups", {"self"}, [](const Args& args) -> py::object {
    py::object SmoothingGroup = get("SmoothingGroup");
    py::dict out;
    for_each_block(args["self"], [&](const std::string& block) {
      for (const auto& [key, group] : kBlockGroups) out[py::str(block + key)] = smoothing_group(SmoothingGroup, block, group);
    });
    return out;
  });
  py::object clip = family::clip_names_property(&family::kSplitClipLayers);
  return make_class("Gemma2AwqHook", {get("AwqHook")},
                    {{"get_scale_search_groups", search}, {"get_clip_layer_names", clip}});
}

}  // namespace

void define_gemma2_hooks(py::module_& m) {
  for (const char* name : {"Dict", "List", "Optional", "Tuple", "Type", "cast"}) import_from("typing", name);
  import_module("torch");
  for (const char* name : {"Gemma2Config", "PretrainedConfig", "PreTrainedModel"}) import_from("transformers", name);
  import_from("transformers.models.gemma2.modeling_gemma2", "Gemma2RMSNorm");

  m.attr("Gemma2ModelHookFactory") =
      family::factory_class("Gemma2", family::factory_init("model.layers.", "Gemma2Config", "num_hidden_layers"));
  m.attr("FoldableRMSNorm") = foldable_norm_class();
  m.attr("Gemma2OffsetRMSNorm") = offset_norm_class();
  m.attr("Gemma2ModelHook") = model_hook_class();
  m.attr("Gemma2PerTensorQuantHook") =
      make_class("Gemma2PerTensorQuantHook", {get("QuantHook")},
          {{"get_target_layers", target_layers_property(&family::kSplitPerTensorGroups)}});
  m.attr("Gemma2PerChannelQuantHook") = make_class("Gemma2PerChannelQuantHook", {get("QuantHook")},
                                                   {{"get_target_layers", target_layers_property(&family::kSplitPerChannelGroups)}});
  m.attr("Gemma2SmoothingHook") = smoothing_hook_class();
  m.attr("Gemma2AwqHook") = awq_hook_class();
}

}  // namespace qor
