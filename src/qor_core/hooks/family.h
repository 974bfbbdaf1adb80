// Helpers shared by the architecture hook families: layer names of a decoder block, the
// block count, smoothing groups, quantization targets and the factory operations.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "py/object.h"

namespace qor::family {

using Suffixes = std::vector<const char*>;

// tf_block_prefix + decimal block index + suffix, as one name.
inline py::str layer_name(py::handle prefix, py::handle index, const char* suffix) {
  return py::str(text_of(prefix) + text_of(index) + suffix);
}

// The same names for every suffix, in order.
inline py::list names_of(py::handle prefix, py::handle index, const Suffixes& suffixes) {
  py::list out;
  for (const char* s : suffixes) out.append(layer_name(prefix, index, s));
  return out;
}

// The block indices 0 .. num_tf_blocks - 1 as Python's range(); a count that is not an
// integer fails here.
inline py::object block_range(py::handle self) {
  return py::module_::import("builtins").attr("range")(self.attr("num_tf_blocks"));
}

// A stored count read as range() reads it: integers (and bools) only, a float is a TypeError.
inline long long count(py::handle obj, const char* attr = "num_tf_blocks") {
  py::object value = obj.attr(attr);
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!index) throw py::error_already_set();
  long long v = PyLong_AsLongLong(index.ptr());
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

// B(i): the block prefix followed by the block index.
inline std::string block(py::handle prefix, long long i) { return text_of(prefix) + std::to_string(i); }

// B(i) for every block, block 0 first, handed to `emit` one block at a time.
template <typename Emit>
void for_each_block(py::handle hook, Emit emit) {
  long long n = count(hook);
  std::string prefix = text_of(hook.attr("tf_block_prefix"));
  for (long long i = 0; i < n; ++i) emit(prefix + std::to_string(i));
}

// block + suffix for every suffix.
inline py::list names(const std::string& b, const Suffixes& suffixes) {
  py::list out;
  for (const char* s : suffixes) out.append(py::str(b + s));
  return out;
}

inline py::list names(std::initializer_list<std::string> items) {
  py::list out;
  for (const auto& s : items) out.append(s);
  return out;
}

inline py::object target(py::list layer_names) { return get("QuantTargetLayers")(layer_names); }

inline py::object smoothing_group(py::list pre, py::list post, py::str stat) {
  return get("SmoothingGroup")(py::arg("pre_act_param_names") = pre, py::arg("post_act_param_names") = post,
                               py::arg("inp_stat_target_layer_name") = stat);
}

// One smoothing group of a block, by suffix: the norms in front, the weights they feed, the
// layer whose input statistics count, and the module whose output the AWQ search compares.
struct Group {
  Suffixes pre;
  Suffixes post;
  const char* stat;
  const char* key;
};

inline py::object smoothing_group(py::handle prefix, py::handle index, const Group& g) {
  return smoothing_group(names_of(prefix, index, g.pre), names_of(prefix, index, g.post),
                         layer_name(prefix, index, g.stat));
}

inline py::object smoothing_group(const std::string& b, const Group& g) {
  return smoothing_group(names(b, g.pre), names(b, g.post), py::str(b + g.stat));
}

// A factory operation that builds `cls` from the factory's fields, by position.
inline py::object factory_op(const char* name, std::string cls,
                             std::vector<const char*> fields = {"num_tf_blocks", "tf_block_prefix"}) {
  return method(name, {"self"}, [cls, fields](const Args& args) -> py::object {
    py::object self = args["self"];
    py::tuple values(fields.size());
    for (size_t i = 0; i < fields.size(); ++i) values[i] = self.attr(fields[i]);
    return get(cls.c_str())(*values);
  });
}

// A read-only property that lists, for every block, one QuantTargetLayers per group of `table`.
inline py::object target_layers_property(const std::vector<Suffixes>* table) {
  return property("get_target_layers", {"self"}, [table](const Args& args) -> py::object {
    py::list out;
    for_each_block(args["self"], [&](const std::string& b) {
      for (const Suffixes& group : *table) out.append(target(names(b, group)));
    });
    return out;
  });
}

// A read-only property that lists block + suffix for every suffix of `table`, block 0 first.
inline py::object clip_names_property(const Suffixes* table) {
  return property("get_clip_layer_names", {"self"}, [table](const Args& args) -> py::object {
    py::list out;
    for_each_block(args["self"], [&](const std::string& b) {
      for (const char* s : *table) out.append(py::str(b + s));
    });
    return out;
  });
}

// The factory constructor most families share: the base constructor, then the block prefix,
// then the block count read from the configuration (cast to `config_class`, or as given when
// `config_class` is null).
inline py::object factory_init(const char* prefix, const char* config_class, const char* count_attr) {
  return method("__init__",
      {"self", "model_config"},
      [prefix, config_class, count_attr](const Args& args) -> py::object {
    py::object self = args["self"];
    py::object model_config = args["model_config"];
    get("ModelHookFactory").attr("__init__")(self, model_config);
    self.attr("tf_block_prefix") = py::str(prefix);
    py::object config = self.attr("model_config");
    if (config_class) config = get("cast")(get(config_class), config);
    self.attr("num_tf_blocks") = config.attr(count_attr);
    return py::none();
  }, "Keep the configuration, the block name prefix and the block count.");
}

// <stem>ModelHookFactory with `init` and the five operations that build <stem>'s hooks from
// the factory's block count and prefix.
inline py::object factory_class(const std::string& stem, py::object init) {
  auto op = [&](const char* name, const char* role) { return factory_op(name, stem + role); };
  return make_class(stem + "ModelHookFactory", {get("ModelHookFactory")},
                    {{"__init__", init},
                     {"get_model_hook", op("get_model_hook", "ModelHook")},
                     {"get_per_tensor_quant_hook", op("get_per_tensor_quant_hook", "PerTensorQuantHook")},
                     {"get_smoothing_hook", op("get_smoothing_hook", "SmoothingHook")},
                     {"get_awq_hook", op("get_awq_hook", "AwqHook")},
                     {"get_per_channel_quant_hook", op("get_per_channel_quant_hook", "PerChannelQuantHook")}});
}

// ModelHook members: the block list at model.<outer>.<inner>, the torch.nn.Linear layers as
// the inspected types, and lm_head left alone.
inline py::object tf_blocks_method(const char* outer, const char* inner) {
  return method("get_tf_blocks", {"self", "model"}, [outer, inner](const Args& args) -> py::object {
    return args["model"].attr(outer).attr(inner);
  });
}

inline py::object linear_types_property() {
  return property("get_inspect_module_types", {"self"}, [](const Args&) -> py::object {
    return py::make_tuple(get("torch").attr("nn").attr("Linear"));
  });
}

inline py::object lm_head_ignored_property() {
  return property("get_ignore_module_names", {"self"}, [](const Args&) -> py::object {
    py::list out;
    out.append("lm_head");
    return out;
  });
}

// The layers of a block with separate q/k/v and gate/up/down projections (Cohere, Gemma 2):
// quantized together per tensor, one by one per channel, and clipped.
inline const std::vector<Suffixes> kSplitPerTensorGroups = {
    {".self_attn.q_proj", ".self_attn.k_proj", ".self_attn.v_proj"},
    {".self_attn.o_proj"},
    {".mlp.up_proj", ".mlp.gate_proj"},
    {".mlp.down_proj"},
};

inline const std::vector<Suffixes> kSplitPerChannelGroups = {
    {".self_attn.q_proj"}, {".self_attn.k_proj"}, {".self_attn.v_proj"}, {".self_attn.o_proj"},
    {".mlp.up_proj"},      {".mlp.gate_proj"},    {".mlp.down_proj"},
};

inline const Suffixes kSplitClipLayers = {".self_attn.v_proj", ".self_attn.o_proj", ".mlp.up_proj",
                                          ".mlp.gate_proj", ".mlp.down_proj"};

}  // namespace qor::family
