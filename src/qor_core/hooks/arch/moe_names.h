// Layer and parameter names of a mixture-of-experts decoder block (Mixtral layout).
#pragma once

#include <string>
#include <vector>

#include "py/object.h"

namespace qor::moe {

// B(i): the block prefix followed by the block index.
inline std::string block(py::handle prefix, long i) { return text_of(prefix) + std::to_string(i); }

// E(i, j, w): one linear layer of expert j of block i.
inline std::string expert(const std::string& b, long j, const char* w) {
  return b + ".block_sparse_moe.experts." + std::to_string(j) + "." + w;
}

inline py::list names(std::initializer_list<std::string> items) {
  py::list out;
  for (const auto& s : items) out.append(s);
  return out;
}

// A stored count read as range() reads it: integers (and bools) only, a float is a TypeError.
inline long count(py::handle obj, const char* attr) {
  py::object value = obj.attr(attr);
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!index) throw py::error_already_set();
  return index.cast<long>();
}

inline py::object target(py::list names) { return get("QuantTargetLayers")(names); }

inline py::object group(py::list pre, py::list post, const std::string& stat) {
  return get("SmoothingGroup")(py::arg("pre_act_param_names") = pre, py::arg("post_act_param_names") = post,
                               py::arg("inp_stat_target_layer_name") = stat);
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

inline py::object self_of(const py::args& a, const py::kwargs& k) { return Args(a, k, {"self"})["self"]; }

// A factory operation that builds `cls` from the factory's fields, by position.
inline py::object factory_op(const char* name, const char* cls, std::vector<const char*> fields) {
  return method(name, [cls, fields](py::args a, py::kwargs k) -> py::object {
    py::object self = self_of(a, k);
    py::tuple values(fields.size());
    for (size_t i = 0; i < fields.size(); ++i) values[i] = self.attr(fields[i]);
    return get(cls)(*values);
  });
}

}  // namespace qor::moe
