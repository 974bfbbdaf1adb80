// Helpers shared by the pipeline stages: assertions, calibration batches, forward passes,
// progress bars, logging and ATen error translation.
#pragma once

#include "py/context.h"
#include "py/object.h"

#include <torch/csrc/Exceptions.h>

namespace qor::pipeline {

// `assert cond` (a bare AssertionError), skipped when the interpreter runs with -O.
bool assertions_enabled();
void check(bool cond);
// `assert cond, message`.
void check(bool cond, py::handle message);

// Moves one calibration batch to `device`. A batch with `to` (such as a BatchEncoding) is moved
// with `batch.to(device)`; a plain mapping is rebuilt with the same type and its tensors moved, as
// accelerate's send_to_device does; anything else is refused with DatasetConfigError.
py::object move_batch(py::handle batch, py::handle device);
// Refuses a batch that move_batch cannot move, without moving it.
void check_batch(py::handle batch);

// The largest batch size the calibration loader's search tries first.
inline constexpr Py_ssize_t kLargestFirstBatch = 32;
// The first batch size the search tries over `dataset`: kLargestFirstBatch, or the number of
// samples when the dataset has a length and holds fewer (1 when it is empty).
py::int_ first_candidate(py::handle dataset);

// `model(**batch, use_cache=False)`, with Python's own argument rules.
void forward_no_cache(py::handle model, py::handle batch);

// What a statistics pass hooks: the modules of `types` (a type, or a tuple or list of types)
// whose names are not in `ignore`. Unset `types`: nothing.
struct StatsSelection {
  py::object types = py::none();
  py::object ignore = py::none();
};

// The forward of a calibration pass: `model(**batch, use_cache=False)`, where the logits are
// computed for the last position only (`logits_to_keep=1`) when the model takes that argument
// and nothing observes its output layer: no hook on it, and no statistics hook that `selection`
// puts there. Calibration reads what the blocks see, not the logits; a hook on the output layer
// reads its input at every position. A statistics pass decides with its own selection, and the
// batch-size trial with that of the passes it sizes (see stats_selection_for), so that the two
// decide alike.
class CalibrationForward {
 public:
  explicit CalibrationForward(py::handle model, const StatsSelection& selection = {});
  void operator()(py::handle batch) const;

 private:
  py::object model_;
  bool trim_ = false;
};

// While alive, the stages run over `model` run under the ModelHook `hook` (set by OffloadStage).
class ModelHookScope {
 public:
  ModelHookScope(py::handle model, py::handle hook);
  ~ModelHookScope();
  ModelHookScope(const ModelHookScope&) = delete;
  ModelHookScope& operator=(const ModelHookScope&) = delete;

 private:
  friend StatsSelection stats_selection_for(py::handle model);
  py::object model_, hook_;
  ModelHookScope* previous_;
};

// The selection of the statistics passes of a pipeline over `model`: the inspected types and
// ignored names of the ModelHook of the OffloadStage that runs the current stage, from which the
// builder makes every statistics stage. Outside an OffloadStage, or with a hook that has no
// such properties, none.
StatsSelection stats_selection_for(py::handle model);

// Runs the calibration pass `body`, then `cleanup` however it ended. A RuntimeError of the pass
// comes out as QORException carrying its text, with the error as its cause.
void calibration_pass(const std::function<void()>& body, const std::function<void()>& cleanup);

// Runs `install`, which appends hook handles to `handles`; when it fails, the hooks installed so
// far are removed before its error passes on unchanged.
void install_hooks(py::list handles, const std::function<void()>& install);

// The truth value of `obj`, as `if obj:` takes it.
bool truthy(py::handle obj);

// `item in container`.
bool contains(py::handle container, py::handle item);

// Removes every handle of a list of hook handles, in order.
void remove_handles(py::list handles);

// The progress-bar class, looked up at call time.
py::object tqdm();
// len(obj) times `factor`, or None when obj has no length.
py::object total_of(py::handle sized, py::ssize_t factor);

// The "QOR" logger.
void log_info(const char* fmt, py::handle arg);
void log_warning(const char* fmt, py::handle a, py::handle b);

// Runs ATen code, turning c10 errors into the Python exceptions torch itself raises.
template <class F>
auto aten(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const c10::Error&) {
    torch::translate_exception_to_python(std::current_exception());
    throw py::error_already_set();
  }
}

// ---------------------------------------------------------------- float32 calibration
// On a CPU that emulates half-precision matrix arithmetic, the calibration forwards over a
// half-precision model run its decoder blocks in float32. `use_float32_calibration(device,
// dtype)` (a module function, looked up at call time) decides.
struct Float32PlanState;

// While alive, calibration forwards over `model` run in float32 when the decision says so
// (with `offload`, one block is held in float32 at a time). Set by OffloadStage.
class Float32Plan {
 public:
  Float32Plan(py::handle model, py::handle blocks, py::handle device, py::handle offload);
  ~Float32Plan();
  Float32Plan(const Float32Plan&) = delete;
  Float32Plan& operator=(const Float32Plan&) = delete;

 private:
  Float32PlanState* previous_ = nullptr;
  bool owned_ = false;
};

bool float32_calibration_active(py::handle model);
// Runs the calibration forwards of `body`, in float32 when a plan is active for `model`; every
// block holds its original tensors again afterwards, however `body` ended.
void float32_forwards(py::handle model, const std::function<void()>& body);
// Float32 copies of the checkpoint-dtype tensors in `tensors` when a plan is active (others,
// and None, as they are); `write_back` copies them into the originals, rounding once.
py::list widened(py::handle model, py::handle tensors);
void write_back(const py::list& targets, const py::list& values);
py::object make_float32_decision();

// A `validate` that checks nothing.
py::object noop_validate();

// The stage classes, created in binding order by define_stages.
py::object make_offload_stage();
py::object make_pipeline_builder();
py::object make_calib_dataloader_stage();
py::object make_smoothing_stage();
py::object make_awq_search_stage();
py::object make_clip_search_stage();
py::object make_collect_stats_stage();
py::object make_quantize_stage();
py::object make_calibrated_quantize_stage();
py::object make_uncalibrated_quantize_stage();
py::object make_replace_module_stage();

}  // namespace qor::pipeline
