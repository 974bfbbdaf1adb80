// Architecture hooks: the Cohere family.
//
// A Cohere block is parallel: its single norm, input_layernorm, feeds the attention
// projections and the MLP's up and gate projections alike, so smoothing and the AWQ search
// treat the norm and all five projections as one group per block.
#include <string>
#include <vector>

#include "blocks.h"
#include "hooks/family.h"
#include "py/object.h"

namespace qor {
namespace {

using family::for_each_block;
using family::names;
using family::Suffixes;
using family::target_layers_property;

// The one group of a block: the norm in front of all five projections it feeds.
py::object block_group(py::handle SmoothingGroup, const std::string& block) {
  // These are parameter names, hence the .weight ending; the statistics layer below is a module
  // name and has none. The five must stay together: scaling the norm changes the input of each of
  // them, so one left out would no longer be compensated.
  static const Suffixes post = {".self_attn.q_proj.weight", ".self_attn.k_proj.weight", ".self_attn.v_proj.weight",
                                ".mlp.up_proj.weight", ".mlp.gate_proj.weight"};
  // The input of q_proj can stand for the whole group because the five projections read the same
  // norm output. For block model.layers.0 the norm is model.layers.0.input_layernorm.weight and
  // the statistics layer is model.layers.0.self_attn.q_proj.
  return SmoothingGroup(py::arg("pre_act_param_names") = names(block, {".input_layernorm.weight"}),
                        py::arg("post_act_param_names") = names(block, post),
                        py::arg("inp_stat_target_layer_name") = py::str(block + ".self_attn.q_proj"));
}


// The path model, layers given here has to name the same block list as the "model.layers." prefix
// given to the factory.
py::object model_hook_class() {
  py::object get_tf_blocks = family::tf_blocks_method("model", "layers");
  py::object inspect_types = family::linear_types_property();
  py::object ignore_names = family::lm_head_ignored_property();
  return make_class("CohereModelHook", {get("ModelHook")},
                    {{"get_tf_blocks", get_tf_blocks},
                     {"get_inspect_module_types", inspect_types},
                     {"get_ignore_module_names", ignore_names}});
}

py::object smoothing_hook_class() {
  py::object alpha = property("default_smoothing_alpha", {"self"}, [](const Args& args) -> py::object {
    args["self"];
    // A fixed default, the same for any Cohere configuration.
    return py::float_(0.8);
  });
  py::object groups = property("get_smoothing_groups", {"self"}, [](const Args& args) -> py::object {
    // Looked up once and reused for the blocks; the callback borrows it and out by reference.
    py::object SmoothingGroup = get("SmoothingGroup");
    py::list out;
    // One group per block, in block order: a model of 40 blocks yields 40 groups.
    for_each_block(args["self"], [&](const std::string& block) { out.append(block_group(SmoothingGroup, block)); });
    return out;
  });
  return make_class("CohereSmoothingHook", {get("SmoothingHook")},
                    {{"default_smoothing_alpha", alpha}, {"get_smoothing_groups", groups}});
}

py::object awq_hook_class() {
  py::object search = property("get_scale_search_groups", {"self"}, [](const Args& args) -> py::object {
    py::object SmoothingGroup = get("SmoothingGroup");
    py::dict out;
    for_each_block(args["self"], [&](const std::string& block) {
      // The key names the attention module although the group also covers the MLP's up and gate
      // projections. There is no second entry under .mlp, since the same norm would then be scaled
      // by two groups.
      out[py::str(block + ".self_attn")] = block_group(SmoothingGroup, block);
    });
    return out;
  });
  // The clipped layers come from the shared table for split projections, not from a list kept
  // here.
  py::object clip = family::clip_names_property(&family::kSplitClipLayers);
  return make_class("CohereAwqHook", {get("AwqHook")},
                    {{"get_scale_search_groups", search}, {"get_clip_layer_names", clip}});
}

}  // namespace

void define_cohere_hooks(py::module_& m) {
  // Done before the classes are built, so that names such as CohereConfig can be resolved.
  for (const char* name : {"Dict", "List", "Optional", "Tuple", "Type", "cast"}) import_from("typing", name);
  import_module("torch");
  for (const char* name : {"CohereConfig", "PretrainedConfig", "PreTrainedModel"}) import_from("transformers", name);

  // The prefix ends in a dot so that a block index can follow it; the number of blocks is read
  // from num_hidden_layers.
  m.attr("CohereModelHookFactory") =
      family::factory_class("Cohere", family::factory_init("model.layers.", "CohereConfig", "num_hidden_layers"));
  m.attr("CohereModelHook") = model_hook_class();
  // Both quant hooks derive straight from QuantHook and differ in the table they pass: this one
  // takes the per-tensor groups, the next one the per-channel groups.
  m.attr("CoherePerTensorQuantHook") =
      make_class("CoherePerTensorQuantHook", {get("QuantHook")},
          {{"get_target_layers", target_layers_property(&family::kSplitPerTensorGroups)}});
  m.attr("CoherePerChannelQuantHook") = make_class("CoherePerChannelQuantHook", {get("QuantHook")},
                                                   {{"get_target_layers", target_layers_property(&family::kSplitPerChannelGroups)}});
  m.attr("CohereSmoothingHook") = smoothing_hook_class();
  m.attr("CohereAwqHook") = awq_hook_class();
}

}  // namespace qor
