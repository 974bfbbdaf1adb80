// The hook classes of a family whose decoder block has two fused groups (attention and
// feed-forward network), each fed by one norm: every quantization group holds one layer, both
// quant hooks name the same groups, and the per-channel hook is an empty subclass of the
// per-tensor one. Phi-3 and MPT differ only in their names, given as a FusedPairFamily.
#pragma once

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
  const std::string n = f.name;
  const std::string per_tensor = n + "PerTensorQuantHook";

  m.attr((n + "ModelHookFactory").c_str()) = factory_class(n, factory_init(f.prefix, f.config_class, f.count_attr));

  m.attr((n + "ModelHook").c_str()) = make_class(n + "ModelHook", {get("ModelHook")},
                                                 {{"get_tf_blocks", tf_blocks_method(f.blocks_outer, f.blocks_inner)},
                                                  {"get_inspect_module_types", linear_types_property()},
                                                  {"get_ignore_module_names", lm_head_ignored_property()}});

  m.attr(per_tensor.c_str()) = make_class(
      per_tensor, {get("QuantHook")},
      {{"get_target_layers", property("get_target_layers", {"self"}, [fp](const Args& args) -> py::object {
          py::object self = args["self"];
          py::object prefix = self.attr("tf_block_prefix");
          py::list out;
          for (py::handle i : block_range(self))
            for (const char* s : fp->targets) out.append(target(names_of(prefix, i, {s})));
          return out;
        })}});

  m.attr((n + "PerChannelQuantHook").c_str()) = make_class(n + "PerChannelQuantHook", {get(per_tensor.c_str())}, {});

  m.attr((n + "SmoothingHook").c_str()) = make_class(
      n + "SmoothingHook", {get("SmoothingHook")},
      {{"default_smoothing_alpha",
        property("default_smoothing_alpha",
            {"self"},
            [fp](const Args& args) -> py::object { return py::float_(fp->alpha); })},
       {"get_smoothing_groups", property("get_smoothing_groups", {"self"}, [fp](const Args& args) -> py::object {
          py::object self = args["self"];
          py::object prefix = self.attr("tf_block_prefix");
          py::list out;
          for (py::handle i : block_range(self))
            for (const Group& g : fp->groups) out.append(smoothing_group(prefix, i, g));
          return out;
        })}});

  m.attr((n + "AwqHook").c_str()) = make_class(
      n + "AwqHook", {get("AwqHook")},
      {{"get_scale_search_groups", property("get_scale_search_groups",
                                            {"self"}, [fp](const Args& args) -> py::object {
                                              py::object self = args["self"];
                                              py::object prefix = self.attr("tf_block_prefix");
                                              py::dict out;
                                              for (py::handle i : block_range(self))
                                                for (const Group& g : fp->groups)
                                                  out[layer_name(prefix, i, g.key)] = smoothing_group(prefix, i, g);
                                              return out;
                                            })},
       {"get_clip_layer_names", property("get_clip_layer_names", {"self"}, [fp](const Args& args) -> py::object {
          py::object self = args["self"];
          py::object prefix = self.attr("tf_block_prefix");
          py::list out;
          for (py::handle i : block_range(self))
            for (const char* s : fp->clip) out.append(layer_name(prefix, i, s));
          return out;
        })}});
}

}  // namespace qor::family
