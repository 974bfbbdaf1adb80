// Architecture hooks: the Mixtral family (sparse mixture of experts).
#include "blocks.h"
#include "hooks/arch/moe_names.h"
#include "py/object.h"

namespace qor {
namespace {

using moe::block;
using moe::factory_op;
using moe::hook_init;
using moe::count;
using moe::expert;
using moe::group;
using moe::names;

// The experts' input group: the post-attention norm feeds every expert's w1 and w3, and the
// router, which reads the same normalized input. The router's weight takes the scale too, so
// that dividing the norm leaves the router logits, and so the experts each token reaches,
// unchanged.
py::object experts_input_group(const std::string& b, long n) {
  // The list runs expert by expert with the router last: for n = 2 it holds w1 and w3 of expert 0,
  // w1 and w3 of expert 1, then the gate, five names in all. All of them read the norm's output,
  // so a reader left out would get an input divided by the scale with nothing to undo it.
  py::list post;
  for (long j = 0; j < n; ++j) {
    post.append(expert(b, j, "w1") + ".weight");
    post.append(expert(b, j, "w3") + ".weight");
  }
  post.append(b + ".block_sparse_moe.gate.weight");
  // The statistics come from the input of the whole sparse block because that module sees every
  // token, while a single expert sees just the tokens routed to it.
  return group(names({b + ".post_attention_layernorm.weight"}), post, b + ".block_sparse_moe");
}

// The q, k and v projections read the same normalized input, so one scale has to serve all three,
// and the input of q_proj stands for the other two in the statistics.
py::object attention_group(const std::string& b) {
  return group(names({b + ".input_layernorm.weight"}),
               names({b + ".self_attn.q_proj.weight", b + ".self_attn.k_proj.weight", b + ".self_attn.v_proj.weight"}),
               b + ".self_attn.q_proj");
}

// An expert computes w2(act(w1(x)) * w3(x)). A factor taken out of w3's output passes through the
// product unchanged and can be put back in w2; w1 sits behind the activation, so it can't play
// that part.
py::object expert_group(const std::string& b, long j) {
  return group(names({expert(b, j, "w3") + ".weight"}), names({expert(b, j, "w2") + ".weight"}), expert(b, j, "w2"));
}

// Scaling v_proj's outputs against o_proj's inputs needs the two to match one to one. With 32
// attention heads and 8 key/value heads, v_proj has a quarter of o_proj's input width, so callers
// add this group just when is_mha holds.
py::object value_output_group(const std::string& b) {
  return group(names({b + ".self_attn.v_proj.weight"}), names({b + ".self_attn.o_proj.weight"}), b + ".self_attn.o_proj");
}

}  // namespace

// Base classes are fetched with get() while each class is built, so they must exist before this
// runs. The hook classes that the factory names are looked up when an operation is called, so they
// may be defined after it.
void define_mixtral_hooks(py::module_& m) {
  for (const char* name : {"Dict", "List", "Optional", "Tuple", "Type", "cast"}) import_from("typing", name);
  py::object torch = import_module("torch");
  for (const char* name : {"MixtralConfig", "PretrainedConfig", "PreTrainedModel"}) import_from("transformers", name);
  import_from("transformers.models.mixtral.modeling_mixtral", "MixtralSparseMoeBlock");

  // These fields are passed by position, so their order must match the hook constructors: block
  // count, prefix, then the extras given to hook_init. Swapping num_experts and is_mha would raise
  // no error, since count() accepts a bool and reads True as one expert.
  const std::vector<const char*> two = {"num_tf_blocks", "tf_block_prefix"};
  const std::vector<const char*> three = {"num_tf_blocks", "tf_block_prefix", "num_experts"};
  const std::vector<const char*> four = {"num_tf_blocks", "tf_block_prefix", "num_experts", "is_mha"};

  m.attr("MixtralModelHookFactory") = make_class(
      "MixtralModelHookFactory", {get("ModelHookFactory")},
      {{"__init__", moe::factory_init()},
       {"get_model_hook", factory_op("get_model_hook", "MixtralModelHook", two)},
       {"get_per_tensor_quant_hook", factory_op("get_per_tensor_quant_hook", "MixtralPerTensorQuantHook", three)},
       {"get_smoothing_hook", factory_op("get_smoothing_hook", "MixtralSmoothingHook", four)},
       {"get_awq_hook", factory_op("get_awq_hook", "MixtralAwqHook", four)},
       {"get_per_channel_quant_hook",
        factory_op("get_per_channel_quant_hook", "MixtralPerChannelQuantHook", three)}});

  m.attr("MixtralModelHook") = make_class(
      "MixtralModelHook", {get("ModelHook")},
      {{"get_tf_blocks", method("get_tf_blocks",
                                {"self", "model"}, [](const Args& args) -> py::object {
                                  // Element i of this list has to be the block named
                                  // "model.layers." + i, the prefix that the factory constructor
                                  // stores.
                                  return args["model"].attr("model").attr("layers");
                                })},
       {"get_inspect_module_types", property("get_inspect_module_types",
                                             {"self"}, [](const Args&) -> py::object {
                                               // The sparse block is listed next to Linear because
                                               // experts_input_group names it, and not a linear
                                               // layer, as its statistics target.
                                               return py::make_tuple(get("torch").attr("nn").attr("Linear"),
                                                                     get("MixtralSparseMoeBlock"));
                                             })},
       {"get_ignore_module_names",
        property("get_ignore_module_names",
            {"self"},
            [](const Args& args) -> py::object { return names({"lm_head"}); })}});

  m.attr("MixtralPerTensorQuantHook") = make_class(
      "MixtralPerTensorQuantHook", {get("QuantHook")},
      {{"__init__", hook_init("QuantHook", {"num_experts"})},
       {"get_target_layers", property("get_target_layers", {"self"}, [](const Args& args) -> py::object {
          py::object self = args["self"];
          long blocks = count(self, "num_tf_blocks"), n = count(self, "num_experts");
          py::list out;
          // Each block adds five targets. With 8 experts they cover 3 + 1 + 1 + 16 + 8 = 29
          // layers.
          for (long i = 0; i < blocks; ++i) moe::per_tensor_groups(out, block(self.attr("tf_block_prefix"), i), n);
          return out;
        })}});

  m.attr("MixtralPerChannelQuantHook") = make_class(
      "MixtralPerChannelQuantHook", {get("QuantHook")},
      {{"__init__", hook_init("QuantHook", {"num_experts"})},
       {"get_target_layers", property("get_target_layers", {"self"}, [](const Args& args) -> py::object {
          py::object self = args["self"];
          long blocks = count(self, "num_tf_blocks"), n = count(self, "num_experts");
          // The per-tensor groups are built first and then split into one target per layer, so
          // both quant hooks cover the same layers in the same order; 8 experts give 29 targets a
          // block.
          py::list grouped, out;
          for (long i = 0; i < blocks; ++i) moe::per_tensor_groups(grouped, block(self.attr("tf_block_prefix"), i), n);
          for (auto g : grouped)
            for (auto name : g.attr("target_layer_names")) out.append(moe::target(names({text_of(name)})));
          return out;
        })}});

  m.attr("MixtralSmoothingHook") = make_class(
      "MixtralSmoothingHook", {get("SmoothingHook")},
      {{"__init__", hook_init("SmoothingHook", {"num_experts", "is_mha"})},
       {"default_smoothing_alpha",
        property("default_smoothing_alpha", {"self"}, [](const Args& args) -> py::object { return py::float_(0.8); })},
       {"get_smoothing_groups", property("get_smoothing_groups", {"self"}, [](const Args& args) -> py::object {
          py::object self = args["self"];
          long blocks = count(self, "num_tf_blocks"), n = count(self, "num_experts");
          py::list out;
          for (long i = 0; i < blocks; ++i) {
            std::string b = block(self.attr("tf_block_prefix"), i);
            out.append(attention_group(b));
            out.append(experts_input_group(b, n));
            // With 8 experts a block yields 1 + 1 + 8 = 10 groups, or 11 when is_mha adds the
            // value/output pair.
            for (long j = 0; j < n; ++j) out.append(expert_group(b, j));
            if (py::bool_(self.attr("is_mha"))) out.append(value_output_group(b));
          }
          return out;
        })}});

  m.attr("MixtralAwqHook") = make_class(
      "MixtralAwqHook", {get("AwqHook")},
      {{"__init__", hook_init("AwqHook", {"num_experts", "is_mha"})},
       {"get_scale_search_groups", property("get_scale_search_groups", {"self"}, [](const Args& args) -> py::object {
          py::object self = args["self"];
          long blocks = count(self, "num_tf_blocks"), n = count(self, "num_experts");
          py::dict out;
          for (long i = 0; i < blocks; ++i) {
            std::string b = block(self.attr("tf_block_prefix"), i);
            // The key names the module whose output the search compares, here the whole attention
            // module, because the scale touches q, k and v at once. The statistics still come from
            // q_proj.
            out[py::str(b + ".self_attn")] = attention_group(b);
            out[py::str(b + ".block_sparse_moe")] = experts_input_group(b, n);
            // Each expert gets its own key, so no group overwrites another in the dictionary.
            for (long j = 0; j < n; ++j) out[py::str(expert(b, j, "w2"))] = expert_group(b, j);
            if (py::bool_(self.attr("is_mha"))) out[py::str(b + ".self_attn.o_proj")] = value_output_group(b);
          }
          return out;
        })},
       {"get_clip_layer_names", property("get_clip_layer_names", {"self"}, [](const Args& args) -> py::object {
          py::object self = args["self"];
          long blocks = count(self, "num_tf_blocks"), n = count(self, "num_experts");
          py::list out;
          for (long i = 0; i < blocks; ++i) {
            std::string b = block(self.attr("tf_block_prefix"), i);
            // The q and k projections and the router are left out of clipping. With 8 experts a
            // block lists 2 + 24 = 26 names.
            out.append(b + ".self_attn.v_proj");
            out.append(b + ".self_attn.o_proj");
            for (long j = 0; j < n; ++j)
              for (const char* w : {"w1", "w2", "w3"}) out.append(expert(b, j, w));
          }
          return out;
        })}});
}

}  // namespace qor
