// Layer and parameter names of a mixture-of-experts decoder block (Mixtral layout), on top
// of the helpers every family shares.
#pragma once

#include <string>
#include <vector>

#include "hooks/family.h"
#include "py/object.h"

namespace qor::moe {

using family::block;
using family::count;
using family::factory_op;
using family::names;
using family::target;

inline py::object group(py::list pre, py::list post, const std::string& stat) {
  return family::smoothing_group(pre, post, py::str(stat));
}

// E(i, j, w): one linear layer of expert j of block i.
inline std::string expert(const std::string& b, long j, const char* w) {
  return b + ".block_sparse_moe.experts." + std::to_string(j) + "." + w;
}

// The five quantization groups of a block: q/k/v, o, the router, all experts' w1/w3, all
// experts' w2.
inline void per_tensor_groups(py::list& out, const std::string& b, long n) {
  out.append(target(names({b + ".self_attn.q_proj", b + ".self_attn.k_proj", b + ".self_attn.v_proj"})));
  out.append(target(names({b + ".self_attn.o_proj"})));
  out.append(target(names({b + ".block_sparse_moe.gate"})));
  py::list up, down;
  for (long j = 0; j < n; ++j) {
    up.append(expert(b, j, "w1"));
    up.append(expert(b, j, "w3"));
  }
  for (long j = 0; j < n; ++j) down.append(expert(b, j, "w2"));
  out.append(target(up));
  out.append(target(down));
}

// Runs the role's constructor with the first two values, then stores the extras in order.
// With `unread_rest`, further positional arguments are taken and left unread (a hook that a
// factory builds from more values than its groups depend on).
inline py::object hook_init(const char* role, std::vector<const char*> extras, bool unread_rest = false) {
  std::vector<Param> params = {"self", "num_tf_blocks", "tf_block_prefix"};
  for (const char* extra : extras) params.emplace_back(extra);
  if (unread_rest) params.emplace_back("*args");
  return method("__init__", Params(params), [role, extras](const Args& args) -> py::object {
    py::object self = args["self"];
    py::object blocks = args["num_tf_blocks"];
    py::object prefix = args["tf_block_prefix"];
    std::vector<py::object> values;
    for (const char* extra : extras) values.push_back(args[extra]);
    get(role).attr("__init__")(self, blocks, prefix);
    for (size_t i = 0; i < extras.size(); ++i) self.attr(extras[i]) = values[i];
    return py::none();
  }, "Keep the block count, the block name prefix and the family's further settings.");
}

// The factory constructor of the mixture-of-experts families: the base constructor, then the
// block prefix, the block count, the expert count and whether every attention head has its
// own key and value heads, all read from the configuration as given.
inline py::object factory_init() {
  return method("__init__", {"self", "model_config"}, [](const Args& args) -> py::object {
    py::object self = args["self"];
    py::object config = args["model_config"];
    get("ModelHookFactory").attr("__init__")(self, config);
    self.attr("tf_block_prefix") = "model.layers.";
    self.attr("num_tf_blocks") = config.attr("num_hidden_layers");
    self.attr("num_experts") = config.attr("num_local_experts");
    py::object heads = config.attr("num_attention_heads");
    py::object kv_heads = config.attr("num_key_value_heads");
    py::object is_mha = py::reinterpret_steal<py::object>(PyObject_RichCompare(heads.ptr(), kv_heads.ptr(), Py_EQ));
    if (!is_mha) throw py::error_already_set();
    self.attr("is_mha") = is_mha;
    return py::none();
  }, "Keep the configuration, the block name prefix, the block and expert counts and the attention layout.");
}

}  // namespace qor::moe
