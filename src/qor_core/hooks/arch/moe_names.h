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
inline py::object hook_init(const char* role, std::vector<const char*> extras) {
  std::vector<Param> params = {"self", "num_tf_blocks", "tf_block_prefix"};
  for (const char* extra : extras) params.emplace_back(extra);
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

}  // namespace qor::moe
