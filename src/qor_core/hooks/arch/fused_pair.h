// The hook classes of a family whose decoder block has two fused groups (attention and
// feed-forward network), each fed by one norm: every quantization group holds one layer, both
// quant hooks name the same groups, and the per-channel hook is an empty subclass of the
// per-tensor one. Phi-3 and MPT differ only in their names, given as a FusedPairFamily.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "hooks/family.h"
#include "py/object.h"

namespace qor::family {

struct FusedPairFamily {
  const char* name;          // class name stem, e.g. "Phi3"
  const char* config_class;  // the configuration class the factory casts to
  const char* prefix;        // tf_block_prefix
  const char* count_attr;    // the configuration's block count
  const char* blocks_outer;  // model.<outer>.<inner> is the block list
  const char* blocks_inner;
  double alpha;              // default smoothing alpha
  Suffixes targets;          // one quantization group per layer, in block order
  std::vector<Group> groups; // the two smoothing groups
  Suffixes clip;             // the layers whose weights the AWQ search clips
};

// Binds <name>ModelHookFactory, <name>ModelHook, <name>PerTensorQuantHook,
// <name>PerChannelQuantHook, <name>SmoothingHook and <name>AwqHook, in that order. `f` must
// outlive the module.
inline void define_fused_pair_family(py::module_& m, const FusedPairFamily& f) {
  const FusedPairFamily* fp = &f;
  std::string n = f.name;
  // The class names, kept for the lifetime of the process (plain strings, safe at exit; a
  // deque never moves what it holds).
  static std::deque<std::string> class_names;
  auto name_of = [&](const char* role) -> const char* {
    class_names.push_back(n + role);
    return class_names.back().c_str();
  };
  const char* factory_name = name_of("ModelHookFactory");
  const char* model_hook = name_of("ModelHook");
  const char* per_tensor = name_of("PerTensorQuantHook");
  const char* per_channel = name_of("PerChannelQuantHook");
  const char* smoothing = name_of("SmoothingHook");
  const char* awq = name_of("AwqHook");

  m.attr(factory_name) = make_class(
      factory_name, {get("ModelHookFactory")},
      {{"__init__", method("__init__",
                           [fp](py::args a, py::kwargs k) -> py::object {
                             Args args(a, k, {"self", "model_config"});
                             py::object self = args["self"];
                             py::object model_config = args["model_config"];
                             get("ModelHookFactory").attr("__init__")(self, model_config);
                             self.attr("tf_block_prefix") = fp->prefix;
                             py::object config = get("cast")(get(fp->config_class), self.attr("model_config"));
                             self.attr("num_tf_blocks") = config.attr(fp->count_attr);
                             return py::none();
                           })},
       {"get_model_hook", factory_op("get_model_hook", model_hook)},
       {"get_per_tensor_quant_hook", factory_op("get_per_tensor_quant_hook", per_tensor)},
       {"get_smoothing_hook", factory_op("get_smoothing_hook", smoothing)},
       {"get_awq_hook", factory_op("get_awq_hook", awq)},
       {"get_per_channel_quant_hook", factory_op("get_per_channel_quant_hook", per_channel)}});

  m.attr(model_hook) = make_class(
      model_hook, {get("ModelHook")},
      {{"get_tf_blocks", method("get_tf_blocks",
                                [fp](py::args a, py::kwargs k) -> py::object {
                                  Args args(a, k, {"self", "model"});
                                  return args["model"].attr(fp->blocks_outer).attr(fp->blocks_inner);
                                })},
       {"get_inspect_module_types", property("get_inspect_module_types",
                                             [](py::args, py::kwargs) -> py::object {
                                               return py::make_tuple(get("torch").attr("nn").attr("Linear"));
                                             })},
       {"get_ignore_module_names", property("get_ignore_module_names", [](py::args, py::kwargs) -> py::object {
          py::list out;
          out.append("lm_head");
          return out;
        })}});

  m.attr(per_tensor) = make_class(
      per_tensor, {get("QuantHook")},
      {{"get_target_layers", property("get_target_layers", [fp](py::args a, py::kwargs) -> py::object {
          py::object self = a[0];
          py::object prefix = self.attr("tf_block_prefix");
          py::list out;
          for (py::handle i : block_range(self))
            for (const char* s : fp->targets) out.append(target(names_of(prefix, i, {s})));
          return out;
        })}});

  m.attr(per_channel) = make_class(per_channel, {get(per_tensor)}, {});

  m.attr(smoothing) = make_class(
      smoothing, {get("SmoothingHook")},
      {{"default_smoothing_alpha",
        property("default_smoothing_alpha", [fp](py::args, py::kwargs) -> py::object { return py::float_(fp->alpha); })},
       {"get_smoothing_groups", property("get_smoothing_groups", [fp](py::args a, py::kwargs) -> py::object {
          py::object self = a[0];
          py::object prefix = self.attr("tf_block_prefix");
          py::list out;
          for (py::handle i : block_range(self))
            for (const Group& g : fp->groups) out.append(smoothing_group(prefix, i, g));
          return out;
        })}});

  m.attr(awq) = make_class(
      awq, {get("AwqHook")},
      {{"get_scale_search_groups", property("get_scale_search_groups",
                                            [fp](py::args a, py::kwargs) -> py::object {
                                              py::object self = a[0];
                                              py::object prefix = self.attr("tf_block_prefix");
                                              py::dict out;
                                              for (py::handle i : block_range(self))
                                                for (const Group& g : fp->groups)
                                                  out[layer_name(prefix, i, g.key)] = smoothing_group(prefix, i, g);
                                              return out;
                                            })},
       {"get_clip_layer_names", property("get_clip_layer_names", [fp](py::args a, py::kwargs) -> py::object {
          py::object self = a[0];
          py::object prefix = self.attr("tf_block_prefix");
          py::list out;
          for (py::handle i : block_range(self))
            for (const char* s : fp->clip) out.append(layer_name(prefix, i, s));
          return out;
        })}});
}

}  // namespace qor::family
