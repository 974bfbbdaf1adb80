// The pipeline builder: options in, one validated-later SequentialStage out.
#include "pipeline/common.h"

namespace qor::pipeline {

// Builds a Python class that turns the run's options into an ordered list of stages. Its
// constructor resolves the model hook, the layer type and the smoothing scheme once, and the other
// methods read them back from self. build() puts the calibration loader first, then any smoothing
// stages, then the quantize stage. The methods call one another through Python attributes, so an
// override in a subclass takes effect.
py::object make_pipeline_builder() {
  py::object init = method("__init__",
      {"self", "method", "model_hook_factory", "calib_dataset", {"batch_size", py::none()}, {"device", "cuda"},
       {"offload", true}, {"dynamic", py::none()}, {"pedantic_level", 1}},
      [](const Args& args) -> py::object {
    py::object self = args["self"];
    py::object method = args["method"];
    py::object factory = args["model_hook_factory"];
    py::object dataset = args["calib_dataset"];
    py::object dynamic = args["dynamic"];
    py::object level = args["pedantic_level"];
    self.attr("method") = method;
    self.attr("model_hook_factory") = factory;
    self.attr("device") = args["device"];
    self.attr("calib_dataset") = dataset;
    self.attr("batch_size") = args["batch_size"];
    self.attr("offload") = args["offload"];
    self.attr("dynamic") = dynamic;
    self.attr("pedantic_level") = level;
    py::object group_size = py::none();
    // Group size is 128 for AWQ and stays None for any other method; the later stages receive that
    // value as it is.
    if (method.equal(get("QuantMethod").attr("AWQ"))) group_size = py::int_(128);
    self.attr("quant_group_size") = group_size;
    // One hook object is created here and shared by the smoothing stages, the quantize stage and
    // wrap_stage.
    self.attr("model_hook") = factory.attr("get_model_hook")();
    // The layer type and the scheme are worked out at construction only; assigning `method`,
    // `dynamic` or `pedantic_level` afterwards does not recompute them.
    self.attr("quant_layer_type") = get("get_quant_module_type")(method, dynamic, level);
    self.attr("smoothing_scheme") = get("get_smoothing_scheme")(method, dynamic, level);
    return py::none();
  }, "Keep the run's settings and choose the quantized module class and smoothing scheme.");

  py::object use_calibration = property("use_calibration", {"self"}, [](const Args& args) -> py::object {
    py::object self = args["self"];
    py::object scheme = self.attr("smoothing_scheme");
    py::object schemes = get("SmoothingScheme");
    // Both smoothing schemes collect activation statistics, so they need data even when the layer
    // type does not: STATIC with a layer type whose flag is false still gives True. Otherwise the
    // layer type's own flag decides.
    if (scheme.equal(schemes.attr("STATIC")) || scheme.equal(schemes.attr("DYNAMIC"))) return py::bool_(true);
    return self.attr("quant_layer_type").attr("use_calibration");
  }, "Whether the run needs calibration data.");

  py::object wrap_stage = method("wrap_stage", {"self", "stage"}, [](const Args& args) -> py::object {
    py::object self = args["self"];
    py::object stage = args["stage"];
    return get("OffloadStage")(stage, self.attr("model_hook"), self.attr("device"), self.attr("offload"));
  }, "Wrap a stage so that it runs with the model placed on the device.");

  py::object smoothing_stages = method("build_smoothing_stages", {"self"}, [](const Args& args) -> py::object {
    py::object self = args["self"];
    py::object scheme = self.attr("smoothing_scheme");
    py::object schemes = get("SmoothingScheme");
    py::list stages;
    // An empty list lets build() append nothing without a special case.
    if (scheme.equal(schemes.attr("NO_SMOOTHING"))) return stages;
    bool is_static = scheme.equal(schemes.attr("STATIC"));
    // An unknown scheme is refused here, before any stage has been constructed.
    if (!is_static && !scheme.equal(schemes.attr("DYNAMIC"))) raise_qor("NotSupportedError", py::none());

    py::object wrap = self.attr("wrap_stage");
    py::object model_hook = self.attr("model_hook");
    py::object factory = self.attr("model_hook_factory");
    py::object device = self.attr("device");

    // Replacement has to come before the statistics, because CollectStatsStage walks the model's
    // modules when it runs and records them under the names it finds then. The two replacement
    // stages are appended without wrap_stage, unlike the others.
    stages.append(get("ReplaceModuleStage")(model_hook.attr("get_pre_smoothing_replace_module_map")));
    py::object types = model_hook.attr("get_inspect_module_types");
    py::object ignore = model_hook.attr("get_ignore_module_names");
    // The static scheme relies on the stage's default statistic, MAX; the dynamic one asks for
    // MEAN.
    py::object stats = is_static ? get("CollectStatsStage")(types, ignore, py::arg("device") = device)
                                 : get("CollectStatsStage")(types, ignore, py::arg("device") = device,
                                                            py::arg("collect_stat_type") =
                                                                get("CollectStatType").attr("MEAN"));
    stages.append(wrap(stats));
    // The static rewrite needs only its hook, while the scale search also takes the layer type and
    // group size it searches for, such as 128 under AWQ.
    py::object rewrite =
        is_static ? get("SmoothingStage")(factory.attr("get_smoothing_hook")())
                  : get("AwqSearchStage")(factory.attr("get_awq_hook")(), self.attr("quant_layer_type"),
                                          py::arg("quant_group_size") = self.attr("quant_group_size"),
                                          py::arg("device") = device);
    stages.append(wrap(rewrite));
    stages.append(get("ReplaceModuleStage")(model_hook.attr("get_post_smoothing_replace_module_map")));
    return stages;
  }, "The smoothing or scale-search stages the scheme asks for.");

  py::object quant_stage = method("build_quant_stage", {"self"}, [](const Args& args) -> py::object {
    py::object self = args["self"];
    py::object layer_type = self.attr("quant_layer_type");
    py::object quant_hook = self.attr("model_hook_factory").attr("get_quant_hook_for_scheme")(layer_type);
    py::object stage;
    // This tests the layer type's flag, not the builder's own property. With STATIC smoothing and
    // a layer type that needs no calibration, the loader still runs for the statistics, yet the
    // uncalibrated stage is chosen here.
    if (truthy(layer_type.attr("use_calibration"))) {
      py::object model_hook = self.attr("model_hook");
      stage = get("CalibratedQuantizeStage")(
          quant_hook, py::arg("inspect_module_types") = model_hook.attr("get_inspect_module_types"),
          py::arg("ignore_module_names") = model_hook.attr("get_ignore_module_names"),
          py::arg("quant_layer_type") = layer_type, py::arg("quant_group_size") = self.attr("quant_group_size"),
          py::arg("device") = self.attr("device"));
    } else {
      // The layer type goes in as `quant_module_type` here but as `quant_layer_type` above; the
      // keywords are not interchangeable between the calls.
      stage = get("UncalibratedQuantizeStage")(quant_hook, py::arg("quant_module_type") = layer_type,
                                               py::arg("quant_group_size") = self.attr("quant_group_size"));
    }
    return self.attr("wrap_stage")(stage);
  }, "The stage that swaps in the quantized modules.");

  py::object build = method("build", {"self"}, [](const Args& args) -> py::object {
    py::object self = args["self"];
    py::list stages;
    // The loader stage must lead, since it sets `calib_dataloader` on the context and
    // CollectStatsStage checks that it is not None.
    if (truthy(self.attr("use_calibration"))) {
      py::object loader = get("CalibDataLoaderStage")(
          py::arg("calib_dataset") = self.attr("calib_dataset"), py::arg("batch_size") = self.attr("batch_size"),
          py::arg("offload") = self.attr("offload"), py::arg("device") = self.attr("device"));
      // The loader is wrapped too, because with no batch size given it runs trial forwards through
      // the model.
      stages.append(self.attr("wrap_stage")(loader));
    }
    // Order is kept as built. Static smoothing with a calibrated layer type gives 1 + 4 + 1 = 6
    // stages; no smoothing with an uncalibrated type leaves just the quantize stage.
    for (py::handle stage : self.attr("build_smoothing_stages")()) stages.append(stage);
    stages.append(self.attr("build_quant_stage")());
    return get("SequentialStage")(stages);
  }, "The whole pipeline, as one SequentialStage.");

  return make_class("QuantPipelineBuilder", {},
                    {{"__init__", init},
                     {"use_calibration", use_calibration},
                     {"wrap_stage", wrap_stage},
                     {"build_smoothing_stages", smoothing_stages},
                     {"build_quant_stage", quant_stage},
                     {"build", build}});
}

}  // namespace qor::pipeline
