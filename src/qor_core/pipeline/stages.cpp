// Pipeline stages and the pipeline builder.
#include "blocks.h"
#include "pipeline/common.h"

namespace qor {

void define_stages(py::module_& m) {
  for (const char* name : {"Dict", "List", "Optional", "Tuple", "Type", "Union"}) import_from("typing", name);
  import_module("torch");
  import_from("accelerate", "find_executable_batch_size");
  import_from("torch.utils.data", "DataLoader");
  import_from("torch.utils.data", "Dataset");
  // The progress-bar class is looked up in tqdm at call time; the module's `tqdm` stays the library.
  py::object progress_bar = py::module_::import("tqdm").attr("tqdm");
  (void)progress_bar;

  using namespace pipeline;
  m.attr("use_float32_calibration") = make_float32_decision();
  m.attr("OffloadStage") = make_offload_stage();
  m.attr("QuantPipelineBuilder") = make_pipeline_builder();
  m.attr("CalibDataLoaderStage") = make_calib_dataloader_stage();
  m.attr("SmoothingStage") = make_smoothing_stage();
  m.attr("AwqSearchStage") = make_awq_search_stage();
  m.attr("ClipSearchStage") = make_clip_search_stage();
  m.attr("CollectStatsStage") = make_collect_stats_stage();
  m.attr("QuantizeStage") = make_quantize_stage();
  m.attr("CalibratedQuantizeStage") = make_calibrated_quantize_stage();
  m.attr("UncalibratedQuantizeStage") = make_uncalibrated_quantize_stage();
  m.attr("ReplaceModuleStage") = make_replace_module_stage();
}

}  // namespace qor
