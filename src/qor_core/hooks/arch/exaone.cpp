// Architecture hooks: the EXAONE family.
//
// EXAONE blocks live under `transformer.h`; attention projections sit under
// `.attn.attention.` and the gated MLP is `c_fc_0`/`c_fc_1` into `c_proj`. The per-tensor hook
// groups the layers that read one input, the per-channel hook (a sibling under QuantHook)
// lists every layer on its own. EXAONE has no configuration class of its own here: the
// factory reads `num_hidden_layers` from whatever configuration it is given.
#include <string>
#include <vector>

#include "blocks.h"
#include "hooks/family.h"
#include "py/object.h"

namespace qor {
namespace {

using family::block_range;
using family::Group;
using family::layer_name;
using family::names_of;
using family::smoothing_group;
using family::target;

// The two smoothing groups of a block: each lists the norm, the weights it feeds, the layer whose
// input gives the statistics, and the module suffix used as key in the AWQ search. The smoothing
// and AWQ hooks share this table, so a change here affects both. out_proj and c_proj are in
// neither group.
const std::vector<Group>& groups() {
  static const std::vector<Group> g = {
      {{".ln_1.weight"},
       {".attn.attention.q_proj.weight", ".attn.attention.k_proj.weight", ".attn.attention.v_proj.weight"},
       ".attn.attention.q_proj",
       ".attn.attention"},
      {{".ln_2.weight"}, {".mlp.c_fc_0.weight", ".mlp.c_fc_1.weight"}, ".mlp.c_fc_0", ".mlp"},
  };
  // The table is a function-local static, built on first use, so the returned reference stays
  // valid for the life of the program.
  return g;
}

// The layers of one block that share quantization parameters, in block order; the
// per-channel hook lists the same layers one by one in the same order.
const std::vector<std::vector<const char*>>& per_tensor_groups() {
  // Four groups holding seven layers: 3 + 1 + 2 + 1. The suffixes name modules, without the
  // .weight ending used in groups(). Both quant hooks walk this table, so a layer added here shows
  // up in both.
  static const std::vector<std::vector<const char*>> g = {
      {".attn.attention.q_proj", ".attn.attention.k_proj", ".attn.attention.v_proj"},
      {".attn.attention.out_proj"},
      {".mlp.c_fc_0", ".mlp.c_fc_1"},
      {".mlp.c_proj"},
  };
  return g;
}

}  // namespace

void define_exaone_hooks(py::module_& m) {
  // The imports precede the class definitions, as in the other families.
  import_from("typing", "Dict");
  import_from("typing", "List");
  import_from("typing", "Optional");
  import_from("typing", "Tuple");
  import_from("typing", "Type");
  import_module("torch");
  import_from("transformers", "PretrainedConfig");
  import_from("transformers", "PreTrainedModel");

  // The null pointer stands where other families name their configuration class. The prefix
  // "transformer.h." and the path given to get_tf_blocks below must point at the same block list.
  m.attr("ExaoneModelHookFactory") =
      family::factory_class("Exaone", family::factory_init("transformer.h.", nullptr, "num_hidden_layers"));

  m.attr("ExaoneModelHook") = make_class("ExaoneModelHook", {get("ModelHook")},
                                         {{"get_tf_blocks", family::tf_blocks_method("transformer", "h")},
                                          {"get_inspect_module_types", family::linear_types_property()},
                                          {"get_ignore_module_names", family::lm_head_ignored_property()}});

  // Makes one target per group, so q, k and v land in a single target. Two blocks give 2 x 4 = 8
  // targets.
  m.attr("ExaonePerTensorQuantHook") = make_class(
      "ExaonePerTensorQuantHook", {get("QuantHook")},
      {{"get_target_layers", property("get_target_layers", {"self"}, [](const Args& args) -> py::object {
          py::object self = args["self"];
          // Read once per evaluation and reused for the blocks; joined with a block index and a
          // suffix it forms the full layer name.
          py::object prefix = self.attr("tf_block_prefix");
          py::list out;
          for (py::handle i : block_range(self))
            for (const auto& group : per_tensor_groups()) out.append(target(names_of(prefix, i, group)));
          return out;
        })}});

  // Flattens the same table: the innermost loop wraps each suffix in a list of its own, so a
  // target holds one layer. Two blocks give 2 x 7 = 14 targets, in the order of the per-tensor
  // hook.
  m.attr("ExaonePerChannelQuantHook") = make_class(
      "ExaonePerChannelQuantHook", {get("QuantHook")},
      {{"get_target_layers", property("get_target_layers", {"self"}, [](const Args& args) -> py::object {
          py::object self = args["self"];
          py::object prefix = self.attr("tf_block_prefix");
          py::list out;
          for (py::handle i : block_range(self))
            for (const auto& group : per_tensor_groups())
              for (const char* s : group) out.append(target(names_of(prefix, i, {s})));
          return out;
        })}});

  // Yields two groups per block, attention before MLP, so a model of 3 blocks has 6. The default
  // alpha is the constant 0.8.
  m.attr("ExaoneSmoothingHook") = make_class(
      "ExaoneSmoothingHook", {get("SmoothingHook")},
      {{"default_smoothing_alpha",
        property("default_smoothing_alpha", {"self"}, [](const Args& args) -> py::object { return py::float_(0.8); })},
       {"get_smoothing_groups", property("get_smoothing_groups", {"self"}, [](const Args& args) -> py::object {
          py::object self = args["self"];
          py::object prefix = self.attr("tf_block_prefix");
          py::list out;
          for (py::handle i : block_range(self))
            for (const Group& g : groups()) out.append(smoothing_group(prefix, i, g));
          return out;
        })}});

  // Searches the same groups as the smoothing hook, but files them in a dict by module name
  // instead of a list.
  m.attr("ExaoneAwqHook") = make_class(
      "ExaoneAwqHook", {get("AwqHook")},
      {{"get_scale_search_groups", property("get_scale_search_groups",
                                            {"self"}, [](const Args& args) -> py::object {
                                              py::object self = args["self"];
                                              py::object prefix = self.attr("tf_block_prefix");
                                              // The keys must differ within a block, or a later
                                              // group would replace an earlier one. With the
                                              // factory's prefix, block 0 gives
                                              // transformer.h.0.attn.attention and
                                              // transformer.h.0.mlp.
                                              py::dict out;
                                              for (py::handle i : block_range(self))
                                                for (const Group& g : groups())
                                                  out[layer_name(prefix, i, g.key)] = smoothing_group(prefix, i, g);
                                              return out;
                                            })},
       {"get_clip_layer_names", property("get_clip_layer_names", {"self"}, [](const Args& args) -> py::object {
          py::object self = args["self"];
          py::object prefix = self.attr("tf_block_prefix");
          // Holds plain layer names, not targets, five per block. q_proj and k_proj are left out
          // of clipping, while v_proj, the attention output and the three MLP layers are in.
          py::list out;
          for (py::handle i : block_range(self))
            for (const char* s : {".attn.attention.v_proj", ".attn.attention.out_proj", ".mlp.c_fc_0", ".mlp.c_fc_1", ".mlp.c_proj"})
              out.append(layer_name(prefix, i, s));
          return out;
        })}});
}

}  // namespace qor
