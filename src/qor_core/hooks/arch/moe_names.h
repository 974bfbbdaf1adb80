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
using family::self_of;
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
  return method("__init__", [role, extras](py::args a, py::kwargs k) -> py::object {
    auto read = [&](size_t pos, const char* name) -> py::object {
      if (pos < a.size()) return a[pos];
      if (k.contains(name)) return k[name];
      missing_argument();
    };
    py::object self = read(0, "self");
    py::object blocks = read(1, "num_tf_blocks");
    py::object prefix = read(2, "tf_block_prefix");
    std::vector<py::object> values;
    for (size_t i = 0; i < extras.size(); ++i) values.push_back(read(3 + i, extras[i]));
    get(role).attr("__init__")(self, blocks, prefix);
    for (size_t i = 0; i < extras.size(); ++i) self.attr(extras[i]) = values[i];
    return py::none();
  });
}

}  // namespace qor::moe
