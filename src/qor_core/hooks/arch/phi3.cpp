// Architecture hooks: the Phi-3 family.
//
// A Phi-3 decoder block has two fused projections (`qkv_proj`, `gate_up_proj`), so every
// quantization group holds one layer and both quant hooks name the same groups; the
// per-channel hook is an empty subclass of the per-tensor one.
#include <string>
#include <vector>

#include "blocks.h"
#include "py/object.h"

namespace qor {
namespace {

// tf_block_prefix + decimal block index + suffix, as one name.
py::str layer_name(py::handle prefix, py::handle index, const char* suffix) {
  return py::str(text_of(prefix) + text_of(index) + suffix);
}

// The block indices 0 .. num_tf_blocks - 1; a count that is not an integer fails here.
py::object block_range(py::handle self) {
  return py::module_::import("builtins").attr("range")(self.attr("num_tf_blocks"));
}

py::list names_of(py::handle prefix, py::handle index, const std::vector<const char*>& suffixes) {
  py::list out;
  for (const char* s : suffixes) out.append(layer_name(prefix, index, s));
  return out;
}

struct Group {
  std::vector<const char*> pre;
  std::vector<const char*> post;
  const char* stat;
  const char* key;  // the module whose output the AWQ search compares
};

const std::vector<Group>& groups() {
  static const std::vector<Group> g = {
      {{".input_layernorm.weight"}, {".self_attn.qkv_proj.weight"}, ".self_attn.qkv_proj", ".self_attn"},
      {{".post_attention_layernorm.weight"}, {".mlp.gate_up_proj.weight"}, ".mlp.gate_up_proj", ".mlp"},
  };
  return g;
}

py::object smoothing_group(py::handle prefix, py::handle index, const Group& g) {
  return get("SmoothingGroup")(names_of(prefix, index, g.pre), names_of(prefix, index, g.post),
                               layer_name(prefix, index, g.stat));
}

py::object factory_op(const char* name, const char* hook_cls) {
  return method(name, [hook_cls](py::args a, py::kwargs k) -> py::object {
    Args args(a, k, {"self"});
    py::object self = args["self"];
    return get(hook_cls)(self.attr("num_tf_blocks"), self.attr("tf_block_prefix"));
  });
}

}  // namespace

void define_phi3_hooks(py::module_& m) {
  import_from("typing", "Dict");
  import_from("typing", "List");
  import_from("typing", "Optional");
  import_from("typing", "Tuple");
  import_from("typing", "Type");
  import_from("typing", "cast");
  import_module("torch");
  import_from("transformers", "Phi3Config");
  import_from("transformers", "PretrainedConfig");
  import_from("transformers", "PreTrainedModel");

  m.attr("Phi3ModelHookFactory") = make_class(
      "Phi3ModelHookFactory", {get("ModelHookFactory")},
      {{"__init__", method("__init__",
                           [](py::args a, py::kwargs k) -> py::object {
                             Args args(a, k, {"self", "model_config"});
                             py::object self = args["self"];
                             py::object model_config = args["model_config"];
                             get("ModelHookFactory").attr("__init__")(self, model_config);
                             self.attr("tf_block_prefix") = "model.layers.";
                             py::object config = get("cast")(get("Phi3Config"), self.attr("model_config"));
                             self.attr("num_tf_blocks") = config.attr("num_hidden_layers");
                             return py::none();
                           })},
       {"get_model_hook", factory_op("get_model_hook", "Phi3ModelHook")},
       {"get_per_tensor_quant_hook", factory_op("get_per_tensor_quant_hook", "Phi3PerTensorQuantHook")},
       {"get_smoothing_hook", factory_op("get_smoothing_hook", "Phi3SmoothingHook")},
       {"get_awq_hook", factory_op("get_awq_hook", "Phi3AwqHook")},
       {"get_per_channel_quant_hook", factory_op("get_per_channel_quant_hook", "Phi3PerChannelQuantHook")}});

  m.attr("Phi3ModelHook") = make_class(
      "Phi3ModelHook", {get("ModelHook")},
      {{"get_tf_blocks", method("get_tf_blocks",
                                [](py::args a, py::kwargs k) -> py::object {
                                  Args args(a, k, {"self", "model"});
                                  return args["model"].attr("model").attr("layers");
                                })},
       {"get_inspect_module_types", property("get_inspect_module_types",
                                             [](py::args, py::kwargs) -> py::object {
                                               return py::make_tuple(get("torch").attr("nn").attr("Linear"));
                                             })},
       {"get_ignore_module_names", property("get_ignore_module_names", [](py::args, py::kwargs) -> py::object {
          py::list names;
          names.append("lm_head");
          return names;
        })}});

  m.attr("Phi3PerTensorQuantHook") = make_class(
      "Phi3PerTensorQuantHook", {get("QuantHook")},
      {{"get_target_layers", property("get_target_layers", [](py::args a, py::kwargs) -> py::object {
          py::object self = a[0];
          py::object prefix = self.attr("tf_block_prefix");
          py::object QuantTargetLayers = get("QuantTargetLayers");
          py::list out;
          for (py::handle i : block_range(self))
            for (const char* s : {".self_attn.qkv_proj", ".self_attn.o_proj", ".mlp.gate_up_proj", ".mlp.down_proj"})
              out.append(QuantTargetLayers(names_of(prefix, i, {s})));
          return out;
        })}});

  m.attr("Phi3PerChannelQuantHook") = make_class("Phi3PerChannelQuantHook", {get("Phi3PerTensorQuantHook")}, {});

  m.attr("Phi3SmoothingHook") = make_class(
      "Phi3SmoothingHook", {get("SmoothingHook")},
      {{"default_smoothing_alpha",
        property("default_smoothing_alpha", [](py::args, py::kwargs) -> py::object { return py::float_(0.8); })},
       {"get_smoothing_groups", property("get_smoothing_groups", [](py::args a, py::kwargs) -> py::object {
          py::object self = a[0];
          py::object prefix = self.attr("tf_block_prefix");
          py::list out;
          for (py::handle i : block_range(self))
            for (const Group& g : groups()) out.append(smoothing_group(prefix, i, g));
          return out;
        })}});

  m.attr("Phi3AwqHook") = make_class(
      "Phi3AwqHook", {get("AwqHook")},
      {{"get_scale_search_groups", property("get_scale_search_groups",
                                            [](py::args a, py::kwargs) -> py::object {
                                              py::object self = a[0];
                                              py::object prefix = self.attr("tf_block_prefix");
                                              py::dict out;
                                              for (py::handle i : block_range(self))
                                                for (const Group& g : groups())
                                                  out[layer_name(prefix, i, g.key)] = smoothing_group(prefix, i, g);
                                              return out;
                                            })},
       {"get_clip_layer_names", property("get_clip_layer_names", [](py::args a, py::kwargs) -> py::object {
          py::object self = a[0];
          py::object prefix = self.attr("tf_block_prefix");
          py::list out;
          for (py::handle i : block_range(self))
            for (const char* s : {".self_attn.o_proj", ".mlp.gate_up_proj", ".mlp.down_proj"})
              out.append(layer_name(prefix, i, s));
          return out;
        })}});
}

}  // namespace qor
