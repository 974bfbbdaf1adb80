// Helpers shared by the pipeline stages.
#include "pipeline/common.h"

#include <pybind11/eval.h>

namespace qor::pipeline {
namespace {

// Small Python functions for the calls whose argument rules must be exactly Python's own
// (`**batch` refuses a non-mapping and a duplicate `use_cache` with its usual TypeError).
py::handle forward_helpers() {
  // Compiled on the first call and kept for the life of the process. Releasing the dict means no
  // reference is dropped during static destruction, when the interpreter may already be gone.
  static py::handle scope = [] {
    py::dict ns;
    ns["__builtins__"] = py::module_::import("builtins");
    // Both forwards discard the model's output, as calibration only wants what the hooks see. The
    // signature check reads the class's `forward`, so a wrapper set on the instance does not hide
    // the parameter, and a signature that cannot be read counts as not having it.
    py::exec(R"(
def forward_no_cache(model, batch):
    model(**batch, use_cache=False)

def calibration_forward(model, batch):
    model(**batch, use_cache=False, logits_to_keep=1)

def takes_logits_to_keep(model):
    import inspect
    try:
        return "logits_to_keep" in inspect.signature(type(model).forward).parameters
    except (TypeError, ValueError):
        return False
)",
             ns);
    return ns.release();
  }();
  return scope;
}

std::string type_name(py::handle obj) {
  py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()));
  std::string module = py::str(type.attr("__module__"));
  std::string name = py::str(type.attr("__qualname__"));
  // A dict is shown as `dict`, while a tensor is shown as `torch.Tensor`.
  return module == "builtins" ? name : module + "." + name;
}

bool is_mapping(py::handle obj) {
  static py::handle Mapping = py::object(py::module_::import("collections.abc").attr("Mapping")).release();
  return py::isinstance(obj, Mapping);
}

[[noreturn]] void refuse_batch(py::handle batch) {
  std::string given = "`" + type_name(batch) + "`";
  // Only the first item is looked at, so a list of dicts reads "`list` of `dict` items"; the
  // length test keeps an empty list from raising an IndexError in place of this message.
  if ((py::isinstance<py::list>(batch) || py::isinstance<py::tuple>(batch)) && py::len(batch) > 0) {
    py::object first = batch[py::int_(0)];
    given += " of `" + type_name(first) + "` items";
  }
  std::string detail =
      "A calibration batch must be a mapping from the model's forward-argument names to tensors, or an "
      "object with a `to(device)` method that gives one (such as a transformers `BatchEncoding`), but the "
      "calibration data gave a batch of type " +
      given +
      ". Pass a dataset whose samples are such mappings of equally long 1-D tensors (a list or torch "
      "`Dataset` of dicts, or a Hugging Face `datasets.Dataset` in torch format), or a `DataLoader` that "
      "yields such batches.";
  raise_qor("DatasetConfigError", py::str(detail));
}

}  // namespace

// The flag is 0 in a normal run and 1 or 2 under -O or -OO, so check() follows the same switch as
// Python's assert statement.
bool assertions_enabled() {
  return py::module_::import("sys").attr("flags").attr("optimize").cast<int>() == 0;
}

// With assertions off, a false condition passes silently and the caller carries on.
void check(bool cond) {
  if (!cond && assertions_enabled()) raise(py::handle(PyExc_AssertionError));
}

void check(bool cond, py::handle message) {
  if (!cond && assertions_enabled()) raise(py::reinterpret_borrow<py::object>(PyExc_AssertionError)(message));
}

// This only looks for a `to` attribute or a mapping and moves nothing, so a given batch size can
// be checked without touching the device.
void check_batch(py::handle batch) {
  if (py::hasattr(batch, "to") || is_mapping(batch)) return;
  refuse_batch(batch);
}

py::object move_batch(py::handle batch, py::handle device) {
  // `to` is tried first, so a BatchEncoding, which is also a mapping, moves itself. A bare tensor
  // gets through here as well and fails later, when the forward unpacks it as keywords.
  if (py::hasattr(batch, "to")) return batch.attr("to")(device);
  if (is_mapping(batch)) return py::module_::import("accelerate.utils").attr("send_to_device")(batch, device);
  refuse_batch(batch);
}

void forward_no_cache(py::handle model, py::handle batch) {
  forward_helpers()["forward_no_cache"](model, batch);
}

namespace {

// Whether a statistics pass with `selection` hooks `layer`, a module of `model`.
bool selects(py::handle model, py::handle layer, const StatsSelection& selection) {
  // None for the types means no statistics pass is expected, so no layer is selected.
  if (selection.types.is_none()) return false;
  py::object types = selection.types;
  if (py::isinstance<py::list>(types)) types = py::tuple(types);
  if (!py::isinstance(layer, types)) return false;
  // Applies the same type and name filter as CollectStatsStage when it installs hooks, so the two
  // must change together. The layer's name is found by identity.
  for (py::handle item : model.attr("named_modules")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    if (py::object(pair[1]).is(layer)) return !contains(selection.ignore, pair[0]);
  }
  return false;
}

// Top of a stack of scopes linked through `previous_`; null when no scope is open.
ModelHookScope* active_hook_scope = nullptr;

}  // namespace

// The decision to trim is made once, here, and only when every test passes. Without a reachable
// output layer it cannot be shown that nobody needs the full logits, so trimming is not turned on.
CalibrationForward::CalibrationForward(py::handle model, const StatsSelection& selection)
    : model_(py::reinterpret_borrow<py::object>(model)) {
  if (!truthy(forward_helpers()["takes_logits_to_keep"](model))) return;
  py::object out = py::getattr(model, "get_output_embeddings", py::none());
  if (!out.is_none()) out = out();
  if (out.is_none() || !py::hasattr(out, "_forward_hooks")) return;
  // Something that watches the output layer needs its input at every position.
  if (truthy(out.attr("_forward_hooks")) || truthy(out.attr("_forward_pre_hooks"))) return;
  // Hooks about to be installed do not show in the dicts tested above: CollectStatsStage builds
  // this object before registering its own, and a batch-size trial registers none. The selection
  // stands in for them.
  if (selects(model, out, selection)) return;
  trim_ = true;
}

ModelHookScope::ModelHookScope(py::handle model, py::handle hook)
    : model_(py::reinterpret_borrow<py::object>(model)),
      hook_(py::reinterpret_borrow<py::object>(hook)),
      previous_(active_hook_scope) {
  active_hook_scope = this;
}

// Restores the scope that was active before, so scopes must end in the reverse order of their
// creation.
ModelHookScope::~ModelHookScope() { active_hook_scope = previous_; }

// Searches from the innermost scope outwards for this very model object, skipping scopes of other
// models. The first match settles it: if its hook lacks either attribute, the result is an empty
// selection and outer scopes are not tried.
StatsSelection stats_selection_for(py::handle model) {
  for (ModelHookScope* scope = active_hook_scope; scope; scope = scope->previous_) {
    if (!scope->model_.is(model)) continue;
    py::object types = py::getattr(scope->hook_, "get_inspect_module_types", py::none());
    py::object ignore = py::getattr(scope->hook_, "get_ignore_module_names", py::none());
    if (types.is_none() || ignore.is_none()) return {};
    return {types, ignore};
  }
  return {};
}

void CalibrationForward::operator()(py::handle batch) const {
  // Anything but a mapping goes the plain way, to fail with Python's own error.
  if (trim_ && is_mapping(batch) && !contains(batch, py::str("logits_to_keep")))
    forward_helpers()["calibration_forward"](model_, batch);
  else
    forward_no_cache(model_, batch);
}

// Cleanup runs once on each path, and before the error is translated, so hooks are gone by the
// time a caller sees it. Only a Python RuntimeError becomes a QORException; a KeyboardInterrupt,
// for instance, passes through unchanged.
void calibration_pass(const std::function<void()>& body, const std::function<void()>& cleanup) {
  try {
    body();
  } catch (py::error_already_set& e) {
    cleanup();
    if (e.matches(PyExc_RuntimeError)) raise_qor_from("QORException", py::str(e.value()), e.value());
    throw;
  } catch (...) {
    cleanup();
    throw;
  }
  cleanup();
}

// `handles` refers to the same Python list that `install` appends to, so a failure halfway removes
// the hooks registered so far. On success they stay, and removing them is left to the caller.
void install_hooks(py::list handles, const std::function<void()>& install) {
  try {
    install();
  } catch (...) {
    remove_handles(handles);
    throw;
  }
}

bool truthy(py::handle obj) {
  int value = PyObject_IsTrue(obj.ptr());
  // Truth testing can itself raise, as for a tensor with several elements; that error is passed
  // on, not read as false.
  if (value < 0) throw py::error_already_set();
  return value == 1;
}

// Follows Python's `in`, so for a mapping it looks at the keys.
bool contains(py::handle container, py::handle item) {
  int found = PySequence_Contains(container.ptr(), item.ptr());
  if (found < 0) throw py::error_already_set();
  return found == 1;
}

void remove_handles(py::list handles) {
  for (py::handle h : handles) h.attr("remove")();
}

py::object tqdm() { return py::module_::import("tqdm").attr("tqdm"); }

// Gives a progress total of length times factor: 10 batches with a factor of 3 make 30. Errors
// other than a TypeError from the length call propagate.
py::object total_of(py::handle sized, py::ssize_t factor) {
  Py_ssize_t n = PyObject_Length(sized.ptr());
  if (n < 0) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();  // an iterable without a length: the total is unknown
    return py::none();
  }
  return py::int_(n * factor);
}

py::object noop_validate() {
  return method("validate", {"self"}, [](const Args& args) -> py::object {
    args["self"];
    return py::none();
  });
}

// The argument is handed over apart from the format, leaving the % conversion to the logger.
void log_info(const char* fmt, py::handle arg) { get("logger").attr("info")(fmt, arg); }

void log_warning(const char* fmt, py::handle a, py::handle b) { get("logger").attr("warning")(fmt, a, b); }

}  // namespace qor::pipeline
