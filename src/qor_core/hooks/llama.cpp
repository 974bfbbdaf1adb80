// Architecture hooks: the Llama family (Llama, Mistral, Qwen2, Solar and Qwen2-VL), whose
// decoder blocks name their projections self_attn.{q,k,v,o}_proj and mlp.{up,gate,down}_proj.
#include "blocks.h"
#include "hooks/family.h"
#include "py/object.h"

#include <initializer_list>
#include <string>
#include <vector>

namespace qor {
namespace {

using family::count;
using family::target;

// Where the decoder blocks sit in the loaded model. Text-only checkpoints keep them in the
// inner base model; Qwen2-VL (whose configuration carries a `text_config`) keeps them in
// the language model inside the inner model.
const char* kTextPrefix = "model.layers.";
// The closing dot matters in both prefixes: block_name appends the index straight after it, and
// get_tf_blocks strips it before walking the path.
const char* kMultimodalPrefix = "model.language_model.layers.";

// getattr(obj, name, None), but only a missing attribute gives None.
py::object attr_or_none(py::handle obj, const char* name) {
  // The call returns a new reference or null with a Python error set, so the result is stolen, not
  // borrowed; borrowing would leak one reference per lookup.
  PyObject* r = PyObject_GetAttrString(obj.ptr(), name);
  if (r) return py::reinterpret_steal<py::object>(r);
  // An error of another type, such as one raised inside a property, goes on to the caller instead
  // of passing for a missing attribute.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  // The handled AttributeError has to be cleared, or it would still be pending when the next
  // Python call runs.
  PyErr_Clear();
  return py::none();
}

// prefix + index + suffix, the prefix read afresh and turned into text as format() does.
py::str block_name(py::handle self, long long i, const char* suffix) {
  // Suffixes bring their own leading dot: prefix "model.layers.", index 3 and ".mlp.up_proj" give
  // "model.layers.3.mlp.up_proj".
  return family::layer_name(self.attr("tf_block_prefix"), py::int_(i), suffix);
}

// Names come out in the order of the suffixes, all for the same block i.
py::list names(py::handle self, long long i, std::initializer_list<const char*> suffixes) {
  py::list out;
  for (const char* s : suffixes) out.append(block_name(self, i, s));
  return out;
}

// Shared by the smoothing and AWQ hooks, so a change here reaches both. The three projections read
// the output of one norm and must take the same scale; q_proj's input is also the input of k_proj
// and v_proj.
py::object attention_group(py::handle self, long long i) {
  return family::smoothing_group(
      names(self, i, {".input_layernorm.weight"}),
      names(self, i, {".self_attn.q_proj.weight", ".self_attn.k_proj.weight", ".self_attn.v_proj.weight"}),
      block_name(self, i, ".self_attn.q_proj"));
}

// The up and gate projections both read this norm's output, so both weights must be listed to
// balance a scaled norm. The down projection reads their product instead and is handled apart, in
// the AWQ hook.
py::object mlp_group(py::handle self, long long i) {
  return family::smoothing_group(names(self, i, {".post_attention_layernorm.weight"}),
                                 names(self, i, {".mlp.up_proj.weight", ".mlp.gate_proj.weight"}),
                                 block_name(self, i, ".mlp.up_proj"));
}

// A read-only property computed from the hook alone.
template <typename F>
py::object getter(const char* name, F body) {
  // The body is captured by value because the property outlives the call that creates it.
  return property(name, {"self"}, [body](const Args& args) -> py::object {
    return body(args["self"]);
  });
}

}  // namespace

// The get() calls for base classes run while the classes are being built, so those bases must be
// defined beforehand. The factory can come first all the same, since its operations look up their
// hook classes when called.
void define_llama_hooks(py::module_& m) {
  import_from("typing", "Dict");
  import_from("typing", "List");
  import_from("typing", "Optional");
  import_from("typing", "Tuple");
  import_from("typing", "Type");
  import_from("typing", "cast");
  import_module("torch");
  import_from("transformers", "LlamaConfig");
  import_from("transformers", "PretrainedConfig");
  import_from("transformers", "PreTrainedModel");

  // ---------------------------------------------------------------- factory
  py::object factory_init = method("__init__", {"self", "model_config"}, [](const Args& args) -> py::object {
    py::object self = args["self"];
    py::object model_config = args["model_config"];
    get("ModelHookFactory").attr("__init__")(self, model_config);
    // The configuration is read back from the object, so the base constructor has to run first and
    // store it.
    py::object config = self.attr("model_config");
    py::object text_config = attr_or_none(config, "text_config");
    // A text_config that exists but is None counts as absent and takes the text-only branch.
    // Prefix and block count are set in the same branch so that they describe the same stack of
    // blocks.
    if (text_config.is_none()) {
      self.attr("tf_block_prefix") = kTextPrefix;
      self.attr("num_tf_blocks") = config.attr("num_hidden_layers");
    } else {
      self.attr("tf_block_prefix") = kMultimodalPrefix;
      // Here the count belongs to the language model, so it is read from the nested configuration
      // and not from the outer one.
      self.attr("num_tf_blocks") = text_config.attr("num_hidden_layers");
    }
    return py::none();
  }, "Keep the configuration, the block name prefix and the block count.");
  // Each operation passes the block count and the prefix by position. The hook classes below
  // define no constructor of their own, so their base classes receive these two values.
  m.attr("LlamaModelHookFactory") =
      make_class("LlamaModelHookFactory", {get("ModelHookFactory")},
                 {{"__init__", factory_init},
                  {"get_model_hook", family::factory_op("get_model_hook", "LlamaModelHook")},
                  {"get_per_tensor_quant_hook", family::factory_op("get_per_tensor_quant_hook", "LlamaPerTensorQuantHook")},
                  {"get_smoothing_hook", family::factory_op("get_smoothing_hook", "LlamaSmoothingHook")},
                  {"get_awq_hook", family::factory_op("get_awq_hook", "LlamaAwqHook")},
                  {"get_per_channel_quant_hook", family::factory_op("get_per_channel_quant_hook", "LlamaPerChannelQuantHook")}});

  // ---------------------------------------------------------------- model hook
  // The block list is reached by following the dotted block prefix from the model, so it is
  // always the container whose element i is the block named prefix + i.
  py::object get_tf_blocks = method("get_tf_blocks", {"self", "model"}, [](const Args& args) -> py::object {
    py::object self = args["self"];
    py::object node = args["model"];
    std::string path = text_of(self.attr("tf_block_prefix"));
    // Without this the text after the last dot would be an empty part, and the walk would end by
    // asking for an attribute with no name.
    if (!path.empty() && path.back() == '.') path.pop_back();
    size_t start = 0;
    // An empty path skips the loop and returns the model itself. For "model.language_model.layers"
    // the dots are at 5 and 20, so the parts start at 0, 6 and 21, and the walk reaches
    // model.model.language_model.layers.
    while (start <= path.size() && !path.empty()) {
      size_t dot = path.find('.', start);
      std::string part = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      // Each step replaces node with its child; a part that the model lacks raises the attribute
      // error to the caller.
      node = node.attr(part.c_str());
      // The last part has no dot after it. Leaving here keeps start from being computed from npos.
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    return node;
  });
  m.attr("LlamaModelHook") = make_class(
      "LlamaModelHook", {get("ModelHook")},
      {{"get_tf_blocks", get_tf_blocks},
       {"get_inspect_module_types", getter("get_inspect_module_types",
                                           [](py::handle) -> py::object {
                                             // Linear is enough here, since the statistics targets
                                             // of this family's groups are all projections:
                                             // q_proj, up_proj and down_proj.
                                             return py::make_tuple(get("torch").attr("nn").attr("Linear"));
                                           })},
       {"get_ignore_module_names", getter("get_ignore_module_names", [](py::handle) -> py::object {
          py::list out;
          out.append("lm_head");
          return out;
        })}});

  // ---------------------------------------------------------------- quant hooks
  m.attr("LlamaPerTensorQuantHook") = make_class(
      "LlamaPerTensorQuantHook", {get("QuantHook")},
      {{"get_target_layers", getter("get_target_layers", [](py::handle self) -> py::object {
          py::list out;
          // The count is read again on each access and must be an integer; a float raises
          // TypeError, and zero gives an empty list.
          long long n = count(self);
          for (long long i = 0; i < n; ++i) {
            // Layers in one target are quantized together, so projections that share an input are
            // grouped: q/k/v here, up/gate below. Two blocks give 8 targets.
            out.append(target(names(self, i, {".self_attn.q_proj", ".self_attn.k_proj", ".self_attn.v_proj"})));
            out.append(target(names(self, i, {".self_attn.o_proj"})));
            out.append(target(names(self, i, {".mlp.up_proj", ".mlp.gate_proj"})));
            out.append(target(names(self, i, {".mlp.down_proj"})));
          }
          return out;
        })}});

  m.attr("LlamaPerChannelQuantHook") = make_class(
      "LlamaPerChannelQuantHook", {get("QuantHook")},
      {{"get_target_layers", getter("get_target_layers", [](py::handle self) -> py::object {
          py::list out;
          long long n = count(self);
          // Every layer stands alone here, with seven targets a block against four in the
          // per-tensor hook, though both cover the same layers.
          for (long long i = 0; i < n; ++i)
            for (const char* s : {".self_attn.q_proj", ".self_attn.k_proj", ".self_attn.v_proj", ".self_attn.o_proj",
                                  ".mlp.up_proj", ".mlp.gate_proj", ".mlp.down_proj"})
              out.append(target(names(self, i, {s})));
          return out;
        })}});

  // ---------------------------------------------------------------- smoothing hook
  m.attr("LlamaSmoothingHook") = make_class(
      "LlamaSmoothingHook", {get("SmoothingHook")},
      {{"default_smoothing_alpha",
        getter("default_smoothing_alpha", [](py::handle) -> py::object { return py::float_(0.8); })},
       {"get_smoothing_groups", getter("get_smoothing_groups", [](py::handle self) -> py::object {
          py::list out;
          long long n = count(self);
          for (long long i = 0; i < n; ++i) {
            // Two groups a block, attention first. The inputs of o_proj and down_proj are not
            // smoothed.
            out.append(attention_group(self, i));
            out.append(mlp_group(self, i));
          }
          return out;
        })}});

  // ---------------------------------------------------------------- AWQ hook
  // The attention output projection is never scaled; the down projection is compared on its
  // own, with the up projection's rows as the parameter that its scales divide.
  m.attr("LlamaAwqHook") = make_class(
      "LlamaAwqHook", {get("AwqHook")},
      {{"get_scale_search_groups", getter("get_scale_search_groups", [](py::handle self) -> py::object {
          py::dict out;
          long long n = count(self);
          for (long long i = 0; i < n; ++i) {
            // The key is the module whose output is compared, while the group inside names q_proj
            // for its statistics. The three keys of a block differ, so each keeps its own entry.
            out[block_name(self, i, ".self_attn")] = attention_group(self, i);
            out[block_name(self, i, ".mlp")] = mlp_group(self, i);
            // The up projection's output is multiplied by the activated gate before it reaches
            // down_proj, so a factor divided out of up_proj's rows carries through to down_proj's
            // matching columns. The gate's activation would not pass such a factor through.
            out[block_name(self, i, ".mlp.down_proj")] =
                family::smoothing_group(names(self, i, {".mlp.up_proj.weight"}), names(self, i, {".mlp.down_proj.weight"}),
                      block_name(self, i, ".mlp.down_proj"));
          }
          return out;
        })},
       {"get_clip_layer_names", getter("get_clip_layer_names", [](py::handle self) -> py::object {
          py::list out;
          long long n = count(self);
          // Five names a block, block 0 first; q_proj and k_proj are not clipped.
          for (long long i = 0; i < n; ++i)
            for (const char* s :
                 {".self_attn.v_proj", ".self_attn.o_proj", ".mlp.up_proj", ".mlp.gate_proj", ".mlp.down_proj"})
              out.append(block_name(self, i, s));
          return out;
        })}});
}

}  // namespace qor
