// The architecture hook roles: the abstract classes through which the pipeline asks an
// architecture where its decoder blocks, target layers and smoothing groups are.
#include "blocks.h"
#include "py/object.h"

namespace qor {
namespace {

// The constructor shared by the four block hook roles: keeps the block count and the
// dotted prefix of the block names, unchanged and unchecked.
py::object block_hook_init() {
  return method("__init__", {"self", "num_tf_blocks", "tf_block_prefix"}, [](const Args& args) -> py::object {
    py::object self = args["self"];
    py::object num_tf_blocks = args["num_tf_blocks"];
    py::object tf_block_prefix = args["tf_block_prefix"];
    self.attr("num_tf_blocks") = num_tf_blocks;
    self.attr("tf_block_prefix") = tf_block_prefix;
    return py::none();
  }, "Keep the number of decoder blocks and the dotted prefix of their names.");
}

// An abstract member without behaviour of its own: takes the instance and returns none.
py::object abstract_noop(const char* name, const char* doc) {
  return abstract_method(name, {"self"}, [](const Args& args) -> py::object {
    args["self"];
    return py::none();
  }, doc);
}

py::object abstract_getter(const char* name, const char* doc) {
  return abstract_property(name, {"self"}, [](const Args& args) -> py::object {
    args["self"];
    return py::none();
  }, doc);
}

// A read-only property that yields a new empty mapping at every read.
py::object empty_map_property(const char* name, const char* doc) {
  return property(name, {"self"}, [](const Args& args) -> py::object {
    args["self"];
    return py::dict();
  }, doc);
}

// `self.<op>()` for the factory's quant hook choice, so that the family's version runs.
py::object call_op(py::handle self, const char* op) { return self.attr(op)(); }

bool equals(py::handle a, py::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

}  // namespace

void define_hook_roles(py::module_& m) {
  py::object ABC = import_from("abc", "ABC");
  import_from("abc", "abstractmethod");
  import_from("typing", "Dict");
  import_from("typing", "List");
  import_from("typing", "Optional");
  import_from("typing", "Tuple");
  import_from("typing", "Type");
  import_module("torch");
  import_from("transformers", "PretrainedConfig");
  import_from("transformers", "PreTrainedModel");

  py::object get_tf_blocks = abstract_method("get_tf_blocks", {"self", "model"}, [](const Args& args) -> py::object {
    args["self"];
    args["model"];
    return py::none();
  }, "The list of the model's decoder blocks.");
  m.attr("ModelHook") = make_class(
      "ModelHook", {ABC},
      {{"__init__", block_hook_init()},
       {"get_tf_blocks", get_tf_blocks},
       {"get_pre_smoothing_replace_module_map",
        empty_map_property("get_pre_smoothing_replace_module_map",
                           "Module classes to swap in before smoothing, by class.")},
       {"get_post_smoothing_replace_module_map",
        empty_map_property("get_post_smoothing_replace_module_map",
                           "Module classes to swap in after smoothing, by class.")},
       {"get_inspect_module_types",
        abstract_getter("get_inspect_module_types", "Module types whose inputs are measured.")},
       {"get_ignore_module_names",
        abstract_getter("get_ignore_module_names", "Dotted names of modules left unmeasured.")}});

  m.attr("QuantHook") = make_class(
      "QuantHook", {ABC},
      {{"__init__", block_hook_init()},
       {"get_target_layers", abstract_getter("get_target_layers", "The groups of layers quantized together.")}});

  m.attr("SmoothingHook") = make_class(
      "SmoothingHook", {ABC},
      {{"__init__", block_hook_init()},
       {"default_smoothing_alpha",
        abstract_getter("default_smoothing_alpha", "The architecture's smoothing strength.")},
       {"get_smoothing_groups",
        abstract_getter("get_smoothing_groups", "The producer and consumer parameters smoothed together.")}});

  m.attr("AwqHook") = make_class(
      "AwqHook", {ABC},
      {{"__init__", block_hook_init()},
       {"get_scale_search_groups",
        abstract_getter("get_scale_search_groups", "The AWQ scale-search groups, by compared module name.")},
       {"get_clip_layer_names",
        abstract_getter("get_clip_layer_names", "Dotted names of the layers whose weights are clipped.")}});

  py::object factory_init = method("__init__", {"self", "model_config"}, [](const Args& args) -> py::object {
    py::object self = args["self"];
    self.attr("model_config") = args["model_config"];
    return py::none();
  }, "Keep the model configuration.");

  // Per-channel and per-group quantization share the hook with one layer per group; the
  // scheme is read again before the per-tensor test, as a class may compute it on read.
  py::object for_scheme = method("get_quant_hook_for_scheme",
      {"self", "quant_layer_type"},
      [](const Args& args) -> py::object {
    py::object self = args["self"];
    py::object cls = args["quant_layer_type"];
    py::object QuantScheme = get("QuantScheme");
    py::object scheme = cls.attr("quant_scheme");
    if (equals(scheme, QuantScheme.attr("PER_CHANNEL")) || equals(scheme, QuantScheme.attr("PER_GROUP")))
      return call_op(self, "get_per_channel_quant_hook");
    scheme = cls.attr("quant_scheme");
    if (equals(scheme, QuantScheme.attr("PER_TENSOR"))) return call_op(self, "get_per_tensor_quant_hook");
    raise(get("NotSupportedError")());
  }, "The quant hook matching the scheme of a quantized module class.");

  m.attr("ModelHookFactory") = make_class(
      "ModelHookFactory", {ABC},
      {{"__init__", factory_init},
       {"get_model_hook", abstract_noop("get_model_hook", "A new ModelHook for the architecture.")},
       {"get_per_tensor_quant_hook", abstract_noop("get_per_tensor_quant_hook", "A new per-tensor QuantHook.")},
       {"get_per_channel_quant_hook", abstract_noop("get_per_channel_quant_hook", "A new per-channel QuantHook.")},
       {"get_smoothing_hook", abstract_noop("get_smoothing_hook", "A new SmoothingHook.")},
       {"get_awq_hook", abstract_noop("get_awq_hook", "A new AwqHook.")},
       {"get_quant_hook_for_scheme", for_scheme}});
}

}  // namespace qor
