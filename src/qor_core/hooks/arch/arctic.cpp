// Architecture hooks: the Arctic family (mixture of experts with a residual MLP), and the
// Arctic model configuration.
#include <pybind11/eval.h>

#include "blocks.h"
#include "hooks/arch/moe_names.h"
#include "py/object.h"

namespace qor {
namespace {

using moe::block;
using moe::count;
using moe::factory_op;
using moe::names;
using moe::target;

// The configuration's parameters in positional order, with their defaults as Python source.
struct Param {
  // Used as the Python parameter name and as the key in the values dict, so it must be a valid
  // identifier and match the spelling arctic_config_init looks up.
  const char* name;
  // Pasted unchanged into the generated signature, so a string default carries its own Python
  // quotes, as 'silu' does.
  const char* default_src;
};
// The row order is the positional order of the constructor, so a row put in the middle shifts the
// meaning of positional arguments after it. A new row also has to be handled in
// arctic_config_init, or its value is accepted and then dropped.
const Param kArcticParams[] = {
    {"vocab_size", "32000"}, {"hidden_size", "4096"}, {"intermediate_size", "14336"},
    {"num_hidden_layers", "32"}, {"num_attention_heads", "32"}, {"num_key_value_heads", "None"},
    {"hidden_act", "'silu'"}, {"max_position_embeddings", "4096"}, {"initializer_range", "0.02"},
    {"rms_norm_eps", "1e-05"}, {"use_cache", "True"}, {"pad_token_id", "None"},
    {"bos_token_id", "1"}, {"eos_token_id", "2"}, {"tie_word_embeddings", "False"},
    {"rope_theta", "1000000.0"}, {"sliding_window", "None"}, {"attention_dropout", "0.0"},
    {"num_experts_per_tok", "1"}, {"num_local_experts", "8"}, {"router_aux_loss_coef", "0.001"},
    {"moe_layer_frequency", "2"}, {"parallel_attn_mlp_res", "False"}, {"moe_train_capacity_factor", "1"},
    {"moe_eval_capacity_factor", "1"}, {"enable_expert_tensor_parallelism", "False"}, {"moe_min_capacity", "0"},
    {"moe_token_dropping", "True"},
};

// Stores the attributes in their fixed order, then runs the base constructor with the four
// token and embedding values and the further keywords.
py::object arctic_config_init(py::object self, py::dict values, py::dict kwargs) {
  // Each name must be a key of values, that is, a row of kArcticParams; a missing one raises
  // KeyError and leaves self partly filled.
  for (const char* name : {"vocab_size", "max_position_embeddings", "hidden_size", "intermediate_size",
                           "num_hidden_layers", "num_attention_heads", "sliding_window"})
    self.attr(name) = values[name];
  // None means one key/value head per attention head: with the defaults, None and 32 attention
  // heads store 32. An explicit number is kept as given.
  py::object kv_heads = values["num_key_value_heads"];
  if (kv_heads.is_none()) kv_heads = values["num_attention_heads"];
  self.attr("num_key_value_heads") = kv_heads;
  for (const char* name : {"hidden_act", "initializer_range", "rms_norm_eps", "use_cache", "rope_theta",
                           "attention_dropout", "num_experts_per_tok", "num_local_experts", "router_aux_loss_coef",
                           "moe_layer_frequency", "moe_train_capacity_factor", "moe_eval_capacity_factor",
                           "enable_expert_tensor_parallelism", "moe_min_capacity", "moe_token_dropping",
                           "parallel_attn_mlp_res"})
    self.attr(name) = values[name];
  // These four values aren't set on self here; they travel to the PretrainedConfig constructor as
  // keywords, together with whatever the caller passed beyond the named parameters.
  py::dict base;
  for (const char* name : {"pad_token_id", "bos_token_id", "eos_token_id", "tie_word_embeddings"})
    base[name] = values[name];
  // Can't overwrite the four entries above: Python binds those names to the named parameters, so
  // they never show up in kwargs.
  for (auto item : kwargs) base[item.first] = item.second;
  get("PretrainedConfig").attr("__init__")(self, **base);
  return py::none();
}

// Transformers builds configurations with cls(), cls(**dict) and by signature, so the
// constructor is a real Python function with named parameters and defaults that hands its
// values to the C++ body.
py::object arctic_init_function() {
  // Two fragments built from the same rows: params for the signature and values for the dict
  // literal, so both hold the same names in the same order.
  std::string params, values;
  for (const Param& p : kArcticParams) {
    // Each piece starts with a comma because it follows self: the first row adds ",
    // vocab_size=32000" here and "'vocab_size': vocab_size, " to values. The comma left at the end
    // of values is legal in a dict literal.
    params += std::string(", ") + p.name + "=" + p.default_src;
    values += std::string("'") + p.name + "': " + p.name + ", ";
  }
  // The text begins "def __init__(self, vocab_size=32000, hidden_size=4096" and ends its signature
  // with **kwargs; its single statement calls _body with self, the dict of named values and
  // kwargs.
  std::string src = "def __init__(self" + params + ", **kwargs):\n    _body(self, {" + values + "}, kwargs)\n";
  // The dict serves as the globals of the generated function, which keeps it alive after this C++
  // variable is gone. That is how _body can still be found on later calls.
  py::dict scope;
  scope["__builtins__"] = py::module_::import("builtins");
  scope["_body"] = py::cpp_function(
      [](py::object self, py::dict values, py::dict kwargs) { return arctic_config_init(self, values, kwargs); });
  py::exec(py::str(src), scope);
  py::object init = scope["__init__"];
  // The scope holds no __name__ for Python to take the module from, and the qualified name would
  // be a bare __init__, so both are set by hand.
  init.attr("__module__") = "qor_core";
  init.attr("__qualname__") = "ArcticConfig.__init__";
  return init;
}

// Builds a method that raises NotSupportedError when called. Building it raises nothing, so the
// factory class can be defined and used for its other operations.
py::object refuse(const char* name) {
  return method(name, {"self"}, [](const Args&) -> py::object {
    raise_qor("NotSupportedError", py::str("For ArcticCausalLM, QOR doesn't support the quantization scheme."));
  });
}

}  // namespace

void define_arctic_hooks(py::module_& m) {
  // The imports and lookups of base classes come first because the make_class calls below fetch
  // those bases by name.
  for (const char* name : {"List", "Tuple", "Type", "cast"}) import_from("typing", name);
  py::object torch = import_module("torch");
  for (const char* name : {"PretrainedConfig", "PreTrainedModel"}) import_from("transformers", name);

  // Becomes a class attribute, so the one list is shared by the configuration class and its
  // instances.
  py::list ignore_keys;
  ignore_keys.append("past_key_values");
  m.attr("ArcticConfig") = make_class("ArcticConfig", {get("PretrainedConfig")},
                                      {{"model_type", py::str("arctic")},
                                       {"keys_to_ignore_at_inference", ignore_keys},
                                       {"__init__", arctic_init_function()}});

  // Two operations lead to hook classes, named here by string and defined further down; smoothing,
  // AWQ and per-channel quantization are refused.
  m.attr("ArcticModelHookFactory") = make_class(
      "ArcticModelHookFactory", {get("ModelHookFactory")},
      {{"__init__", moe::factory_init()},
       {"get_model_hook", factory_op("get_model_hook", "ArcticModelHook", {"num_tf_blocks", "tf_block_prefix"})},
       {"get_per_tensor_quant_hook", factory_op("get_per_tensor_quant_hook", "ArcticPerTensorQuantHook",
                                                {"num_tf_blocks", "tf_block_prefix", "num_experts", "is_mha"})},
       {"get_smoothing_hook", refuse("get_smoothing_hook")},
       {"get_awq_hook", refuse("get_awq_hook")},
       {"get_per_channel_quant_hook", refuse("get_per_channel_quant_hook")}});

  // The block list is model.layers, and the inspected types and ignored names come from the shared
  // family helpers.
  m.attr("ArcticModelHook") = make_class("ArcticModelHook", {get("ModelHook")},
                                         {{"get_tf_blocks", family::tf_blocks_method("model", "layers")},
                                          {"get_inspect_module_types", family::linear_types_property()},
                                          {"get_ignore_module_names", family::lm_head_ignored_property()}});

  // The constructor takes num_experts because get_target_layers needs it to list the targets of a
  // block.
  m.attr("ArcticPerTensorQuantHook") = make_class(
      "ArcticPerTensorQuantHook", {get("QuantHook")},
      // The factory passes is_mha too: per tensor, q, k and v form one group whatever the layout.
      {{"__init__", moe::hook_init("QuantHook", {"num_experts"}, /*unread_rest=*/true)},
       {"get_target_layers", property("get_target_layers", {"self"}, [](const Args& args) -> py::object {
          py::object self = args["self"];
          // Both are read again on each evaluation of the property body; zero blocks give an empty
          // list.
          long blocks = count(self, "num_tf_blocks"), n = count(self, "num_experts");
          py::list out;
          // Blocks come in index order, and within a block the targets shared with other
          // mixture-of-experts families come before the residual MLP's.
          for (long i = 0; i < blocks; ++i) {
            std::string b = block(self.attr("tf_block_prefix"), i);
            moe::per_tensor_groups(out, b, n);
            // w1 and w3 share one target and w2 gets its own. With b equal to model.layers.0, the
            // two targets are model.layers.0.residual_mlp.w1 with model.layers.0.residual_mlp.w3,
            // then model.layers.0.residual_mlp.w2 alone.
            out.append(target(names({b + ".residual_mlp.w1", b + ".residual_mlp.w3"})));
            out.append(target(names({b + ".residual_mlp.w2"})));
          }
          return out;
        })}});
}

}  // namespace qor
