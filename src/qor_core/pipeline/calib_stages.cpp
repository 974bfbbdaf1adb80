// The calibration data loader stage with its batch-size search, and the statistics stage.
#include "pipeline/common.h"

#include "core/finite.h"

#include <algorithm>

namespace qor::pipeline {
namespace {

bool has_text(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

const char* kUnequalSamples = "stack expects each tensor to be equal size";

// Pinned host memory only speeds up copies to a CUDA device; elsewhere torch warns about it.
bool pins_memory(py::handle device) {
  return get("torch").attr("device")(device).attr("type").cast<std::string>() == "cuda";
}

py::object new_loader(py::handle dataset, py::handle batch_size, bool pinned) {
  if (pinned) return get("DataLoader")(dataset, py::arg("batch_size") = batch_size, py::arg("pin_memory") = true);
  return get("DataLoader")(dataset, py::arg("batch_size") = batch_size);
}

// Statistics of non-finite activations would smooth or scale the layers into NaN.
void refuse_non_finite_stats(py::dict stats) {
  for (auto item : stats) {
    if (!THPVariable_Check(item.second.ptr())) continue;
    at::Tensor t = tensor(item.second);
    int64_t count = non_finite_count(t);
    if (!count) continue;
    raise_qor("QORException", py::str("The input statistics of layer '" + text_of(item.first) + "' hold " +
                                      non_finite_text(t, count) +
                                      ": the calibration forward passes fed NaN or infinite activations into this "
                                      "layer. Nothing was quantized or written."));
  }
}

// A RuntimeError while a batch is built or run: unequal samples become CalibBatchError,
// anything else QORException; both carry the error's text and have it as their cause.
[[noreturn]] void translate_batch_error(py::error_already_set& e) {
  std::string text = py::str(e.value());
  if (has_text(text, kUnequalSamples)) raise_qor_from("CalibBatchError", py::str(text), e.value());
  raise_qor_from("QORException", py::str(text), e.value());
}

}  // namespace

// A larger candidate than the number of samples would build the same first batch (every sample)
// and run the same trial, and the size found could exceed the number of samples. A dataset
// without a usable length (an iterable dataset, or a len() that fails) starts at 32 and the loader
// reports any fault as before; an empty one starts at 1, so that building its first batch still
// fails with the loader's end-of-iteration error. The data checks size their first batch with it.
py::int_ first_candidate(py::handle dataset) {
  Py_ssize_t n = PyObject_Length(dataset.ptr());
  if (n < 0) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return py::int_(kLargestFirstBatch);
  }
  return py::int_(std::clamp<Py_ssize_t>(n, 1, kLargestFirstBatch));
}

py::object make_calib_dataloader_stage() {
  py::object init = method("__init__",
      {"self", "calib_dataset", "device", "offload", {"batch_size", py::none()}},
      [](const Args& args) -> py::object {
    py::object self = args["self"];
    py::object dataset = args["calib_dataset"];
    py::object device = args["device"];
    py::object offload = args["offload"];
    self.attr("calib_dataset") = dataset;
    self.attr("batch_size") = args["batch_size"];
    self.attr("device") = device;
    self.attr("offload") = offload;
    return py::none();
  }, "Keep the calibration dataset, the device, the offload flag and the batch size.");

  py::object first_batch = method("first_batch", {"self", "batch_size"}, [](const Args& args) -> py::object {
    py::object self = args["self"];
    py::object loader = new_loader(self.attr("calib_dataset"), args["batch_size"], false);
    py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(loader.ptr()));
    if (!it) throw py::error_already_set();
    PyObject* batch = PyIter_Next(it.ptr());
    if (!batch) {
      if (!PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
      throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(batch);
  }, "The first batch of a loader over the dataset with the given batch size.");

  py::object find_batch_size = method("find_batch_size", {"self", "model"}, [](const Args& args) -> py::object {
    py::object self = args["self"];
    py::object model = args["model"];
    // One trial: the forward a calibration pass runs, over the first batch of the candidate
    // size, so that a size is kept only when such a pass fits, at the cost of one batch of it.
    py::object trial = py::cpp_function([self, model](py::object batch_size) -> py::object {
      log_info("Test Batch Size: %s", batch_size);
      c10::InferenceMode guard;
      py::object batch = self.attr("first_batch")(batch_size);
      float32_forwards(model, [&] {
        // Sized for the statistics passes of the pipeline: the output layer keeps every position
        // where their hooks will watch it.
        CalibrationForward run(model, stats_selection_for(model));
        run(move_batch(batch, self.attr("device")));
      });
      return batch_size;
    });
    // The batch-size facility inspects its function's signature: hand it a real Python function.
    py::object probe = python_function("probe_batch_size", {"batch_size"}, trial);
    py::object start = first_candidate(self.attr("calib_dataset"));
    py::object search = get("find_executable_batch_size")(probe, py::arg("starting_batch_size") = start);
    try {
      return search();
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_RuntimeError)) throw;
      std::string text = py::str(e.value());
      if (has_text(text, "No executable batch size found")) return py::int_(1);
      translate_batch_error(e);
    }
  }, "The largest batch size whose first batch runs through the model.");

  py::object run = method("run", {"self", "ctx"}, [](const Args& args) -> py::object {
    py::object self = args["self"];
    py::object ctx = args["ctx"];
    py::object model = ctx.attr("model");
    py::object dataset = self.attr("calib_dataset");
    py::object batch_size = self.attr("batch_size");

    if (py::isinstance(dataset, get("DataLoader"))) {
      // An unset batch size is shown as such instead of breaking the %d conversion.
      bool integral = PyLong_Check(batch_size.ptr());
      log_info(integral ? "The given calibration dataset is of type `torch.utils.data.DataLoader`.Ignoring the "
                          "specified `batch_size=%d`."
                        : "The given calibration dataset is of type `torch.utils.data.DataLoader`.Ignoring the "
                          "specified `batch_size=%s`.",
               batch_size);
      ctx.attr("calib_dataloader") = dataset;
      return py::none();
    }

    if (batch_size.is_none()) {
      log_info("Finding the optimal batch size with offloading set to %s", self.attr("offload"));
      py::object found = self.attr("find_batch_size")(model);
      ctx.attr("calib_dataloader") = new_loader(dataset, found, pins_memory(self.attr("device")));
      log_info("Finished finding the optimal batch size: batch size: %s", found);
    } else {
      check(PyLong_Check(batch_size.ptr()));
      log_info("Given batch size: %s", batch_size);
      py::object batch;
      try {
        batch = self.attr("first_batch")(batch_size);
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_RuntimeError)) throw;
        translate_batch_error(e);
      }
      check_batch(batch);
      ctx.attr("calib_dataloader") = new_loader(dataset, batch_size, pins_memory(self.attr("device")));
    }
    get("release_memory")();
    return py::none();
  });

  return make_class("CalibDataLoaderStage", {get("Stage")},
                    {{"__init__", init},
                     {"first_batch", first_batch},
                     {"find_batch_size", find_batch_size},
                     {"validate", noop_validate()},
                     {"run", run}});
}

py::object make_collect_stats_stage() {
  py::object init = method("__init__",
      {"self", "inspect_module_types", "ignore_module_names", {"device", "cuda"}, {"dim", 0},
       {"collect_stat_type", get("CollectStatType").attr("MAX")}, {"tqdm_desc", "Collect Activation Statistics"}},
      [](const Args& args) -> py::object {
    py::object self = args["self"];
    py::object types = args["inspect_module_types"];
    py::object ignore = args["ignore_module_names"];
    self.attr("dim") = args["dim"];
    self.attr("device") = args["device"];
    self.attr("tqdm_desc") = args["tqdm_desc"];
    self.attr("inspect_model_types") = types;
    self.attr("ignore_layer_names") = ignore;
    self.attr("collect_stat_type") = args["collect_stat_type"];
    return py::none();
  }, "Keep the module types to measure, the names to skip and the statistic to collect.");

  py::object hook_factory = method("get_stat_hook_factory",
      {"self", "inp_stats", "dim", "collect_stat_type"},
      [](const Args& args) -> py::object {
    py::object stats = args["inp_stats"];
    py::object dim = args["dim"];
    py::object type = args["collect_stat_type"];
    py::object kinds = get("CollectStatType");
    if (type.equal(kinds.attr("MAX"))) return get("make_max_input_stats_hook")(stats, dim);
    if (type.equal(kinds.attr("MEAN"))) return get("make_mean_input_stats_hook")(stats, dim);
    raise_qor("NotSupportedError", py::str("The statistic type, `" + text_of(type) +
                                           "` is not supported.Currently, we support `mean`, and `max`."));
  }, "The hook maker for the statistic, writing into inp_stats.");

  py::object run = method("run", {"self", "ctx"}, [](const Args& args) -> py::object {
    py::object self = args["self"];
    py::object ctx = args["ctx"];
    py::object model = ctx.attr("model");
    py::object loader = ctx.attr("calib_dataloader");
    check(!loader.is_none());

    py::dict stats;
    py::object make_hook = self.attr("get_stat_hook_factory")(stats, self.attr("dim"), self.attr("collect_stat_type"));
    py::object types = self.attr("inspect_model_types");
    // A list of types is taken as the tuple isinstance wants.
    if (py::isinstance<py::list>(types)) types = py::tuple(types);
    py::object ignore = self.attr("ignore_layer_names");
    py::object device = self.attr("device");

    CalibrationForward forward(model, StatsSelection{types, ignore});
    py::list handles;
    install_hooks(handles, [&] {
      for (py::handle item : model.attr("named_modules")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        py::object name = pair[0];
        py::object module = pair[1];
        if (!py::isinstance(module, types) || contains(ignore, name)) continue;
        handles.append(module.attr("register_forward_hook")(make_hook(name)));
      }
    });
    calibration_pass(
        [&] {
          c10::InferenceMode guard;
          float32_forwards(model, [&] {
            for (py::handle batch : tqdm()(loader, py::arg("desc") = self.attr("tqdm_desc")))
              forward(move_batch(batch, device));
          });
        },
        [&] { remove_handles(handles); });
    refuse_non_finite_stats(stats);

    ctx.attr("inp_stats") = stats;
    get("release_memory")();
    return py::none();
  });

  return make_class("CollectStatsStage", {get("Stage")},
                    {{"__init__", init},
                     {"validate", noop_validate()},
                     {"get_stat_hook_factory", hook_factory},
                     {"run", run}});
}

}  // namespace qor::pipeline
