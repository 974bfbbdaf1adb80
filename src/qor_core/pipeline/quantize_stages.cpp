// The offload wrapper, the quantize stages and the module replacement stage.
#include "pipeline/common.h"

namespace qor::pipeline {
// Builds Python stage classes whose `run` takes a shared `ctx` and changes `ctx.model` in place.
// One wrapper runs another stage inside the offload context, with the float32 plan and the model
// hook in force for that run; the others build replacement modules with a class's `from_targets`
// and swap them in by name. Base classes are looked up while each class is created, so `Stage`,
// `SequentialStage` and `QuantizeStage` must already be bound by then.
py::object make_offload_stage() {
  py::object init = method("__init__",
      {"self", "wrapped_stage", "model_hook", {"device", py::str("cuda")}, {"offload", py::bool_(false)}},
      [](const Args& args) -> py::object {
    py::object self = args["self"];
    self.attr("wrapped_stage") = args["wrapped_stage"];
    self.attr("model_hook") = args["model_hook"];
    self.attr("device") = args["device"];
    self.attr("offload") = args["offload"];
    return py::none();
  }, "Wrap a stage to run with the model on the device, offloading blocks if asked.");
  py::object run = method("run", {"self", "ctx"}, [](const Args& args) -> py::object {
    py::object self = args["self"];
    py::object ctx = args["ctx"];
    py::object model = ctx.attr("model");
    py::object blocks = self.attr("model_hook").attr("get_tf_blocks")(model);
    py::object scope = get("offload_blocks")(model, blocks, self.attr("device"), self.attr("offload"));
    py::object stage = self.attr("wrapped_stage");
    // Takes effect only when `use_float32_calibration` agrees, the model has a dtype and there are
    // blocks. With the default device "cuda" that decision is false and the plan does nothing; on
    // "cpu" a bfloat16 model gets a plan when the CPU has neither AVX512-BF16 nor AMX tiles.
    Float32Plan float32_plan(model, blocks, self.attr("device"), self.attr("offload"));
    // Lets passes inside the wrapped stage find this hook's inspected types through
    // `stats_selection_for`. Both guards are locals, so they are undone in reverse order even when
    // the stage throws, after `with_context` has returned or unwound.
    ModelHookScope hook_scope(model, self.attr("model_hook"));
    with_context(scope, [&] { stage.attr("run")(ctx); });
    return py::none();
  });
  return make_class("OffloadStage", {get("Stage")}, {{"__init__", init}, {"validate", noop_validate()}, {"run", run}});
}

py::object make_quantize_stage() {
  py::object init = method("__init__",
      {"self", "quant_hook", "quant_module_type", {"quant_group_size", py::none()}, {"tqdm_desc", "Quantize Model"}},
      [](const Args& args) -> py::object {
    py::object self = args["self"];
    self.attr("quant_hook") = args["quant_hook"];
    self.attr("quant_module_type") = args["quant_module_type"];
    self.attr("quant_group_size") = args["quant_group_size"];
    self.attr("tqdm_desc") = args["tqdm_desc"];
    return py::none();
  }, "Keep the quant hook, the quantized module class and the group size.");
  py::object run = method("run", {"self", "ctx"}, [](const Args& args) -> py::object {
    py::object self = args["self"];
    py::object ctx = args["ctx"];
    py::object model = ctx.attr("model");
    // Set before any `from_targets` call, since those receive `ctx`. The assignment is
    // unconditional: a group size of None replaces whatever an earlier stage left there, and the
    // value stays after this stage ends.
    ctx.attr("quant_group_size") = self.attr("quant_group_size");
    // Read as an attribute, not called, so the hook has to expose the groups as a property or a
    // plain value.
    py::object groups = self.attr("quant_hook").attr("get_target_layers");
    py::object cls = self.attr("quant_module_type");
    py::object zip = py::module_::import("builtins").attr("zip");
    for (py::handle group : tqdm()(groups, py::arg("desc") = self.attr("tqdm_desc"))) {
      py::object names = group.attr("target_layer_names");
      // One call receives all names of the group. The results are paired with the names by
      // position, so three names need three modules in the same order; `zip` stops at the shorter
      // side. Later groups are built from a model that already holds the earlier replacements, and
      // an error midway leaves those in place.
      py::object modules = cls.attr("from_targets")(names, ctx);
      // The whole group is built before its first layer is replaced, so fused layers share scales.
      for (py::handle pair : zip(names, modules)) {
        py::tuple p = py::reinterpret_borrow<py::tuple>(pair);
        get("replace_submodule")(model, p[0], p[1]);
      }
    }
    get("release_memory")();
    return py::none();
  });
  return make_class("QuantizeStage", {get("Stage")}, {{"__init__", init}, {"validate", noop_validate()}, {"run", run}});
}

py::object make_calibrated_quantize_stage() {
  py::object init = method("__init__",
      {"self", "quant_hook", "inspect_module_types", "ignore_module_names", "quant_layer_type",
       {"quant_group_size", py::none()}, {"device", "cuda"}, {"collect_stat_type", get("CollectStatType").attr("MAX")}},
      [](const Args& args) -> py::object {
    py::object self = args["self"];
    py::object quant_hook = args["quant_hook"];
    py::object inspect_types = args["inspect_module_types"];
    py::object ignore_names = args["ignore_module_names"];
    py::object layer_type = args["quant_layer_type"];
    py::object group_size = args["quant_group_size"];
    py::object device = args["device"];
    py::object stat_type = args["collect_stat_type"];
    // Looked up when an instance is constructed, not when the class is created, so a rebound
    // `CollectStatsStage` is picked up by later instances. `device` goes to this stage alone; the
    // quantize stage takes none.
    py::object stats = get("CollectStatsStage")(py::arg("inspect_module_types") = inspect_types,
                                                py::arg("ignore_module_names") = ignore_names,
                                                py::arg("device") = device,
                                                py::arg("collect_stat_type") = stat_type);
    py::object quant = get("QuantizeStage")(quant_hook, layer_type, group_size);
    py::list stages;
    // The order matters: statistics come first, so that they are collected while the original
    // layers are still in the model.
    stages.append(stats);
    stages.append(quant);
    // Python's zero-argument `super()` needs a class cell that a native function lacks, so the
    // class and `self` are passed explicitly. Naming the class, rather than using the type of
    // `self`, keeps subclasses from calling this `__init__` again without end.
    py::object super = py::module_::import("builtins").attr("super");
    super(get("CalibratedQuantizeStage"), self).attr("__init__")(stages);
    return py::none();
  }, "Collect statistics, then quantize, in one sequence.");
  return make_class("CalibratedQuantizeStage", {get("SequentialStage")}, {{"__init__", init}});
}

py::object make_uncalibrated_quantize_stage() {
  // Adds no members: construction, `validate` and `run` are inherited, and only the type differs,
  // which `isinstance` can tell apart.
  return make_class("UncalibratedQuantizeStage", {get("QuantizeStage")}, {});
}

py::object make_replace_module_stage() {
  py::object init = method("__init__", {"self", "replace_module_map"}, [](const Args& args) -> py::object {
    py::object self = args["self"];
    self.attr("replace_module_map") = args["replace_module_map"];
    return py::none();
  }, "Keep the map from module classes to their replacements.");
  py::object run = method("run", {"self", "ctx"}, [](const Args& args) -> py::object {
    py::object self = args["self"];
    py::object ctx = args["ctx"];
    py::object model = ctx.attr("model");
    // The map is kept by reference and read here, so entries changed between construction and
    // `run` count. An empty map leaves the model untouched.
    py::object entries = self.attr("replace_module_map").attr("items")();
    for (py::handle entry : entries) {
      py::tuple item = py::reinterpret_borrow<py::tuple>(entry);
      py::list names;
      names.append(item[0]);
      // The key serves as a submodule name, handed over in a one-element list. The result goes to
      // `replace_submodule` as it is, whereas `QuantizeStage` iterates over it. Each entry is
      // applied before the next is built, so later entries see earlier replacements.
      py::object replacement = item[1].attr("from_targets")(names, ctx);
      get("replace_submodule")(model, item[0], replacement);
    }
    return py::none();
  });
  return make_class("ReplaceModuleStage", {get("Stage")},
                    {{"__init__", init}, {"validate", noop_validate()}, {"run", run}});
}

}  // namespace qor::pipeline
