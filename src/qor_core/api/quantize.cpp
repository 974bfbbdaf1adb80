// The quantize entry point: checks every option, loads the checkpoint, runs the stage pipeline
// on it and saves the quantized model, its quantization_config and the tokenizer.
#include "api/checks.h"

#include <cerrno>
#include <new>

#include <torch/csrc/Exceptions.h>

#include "api/lock.h"
#include "api/save.h"
#include "blocks.h"
#include "py/context.h"
#include "py/object.h"

namespace qor {
namespace {

const char* kOomDetail =
    "The process cannot run on the current device due to insufficient memory. Refer to the FAQ in README.md for "
    "handling out-of-memory errors.";

std::string str_of(py::handle h) { return py::str(h).cast<std::string>(); }
std::string repr_of(py::handle h) { return py::repr(h).cast<std::string>(); }

// The string values of the members of an enumeration, in definition order.
py::list enum_values(py::handle enum_cls) {
  py::list values;
  for (auto member : enum_cls) values.append(member.attr("value"));
  return values;
}

std::string printed_loader_values() { return str_of(enum_values(get("ModelLoadClsType"))); }

bool truth(py::handle h) {
  int r = PyObject_IsTrue(h.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// getattr(obj, name) that reports a missing attribute as a null object; other errors propagate.
py::object lookup(py::handle obj, py::handle name) {
  PyObject* r = PyObject_GetAttr(obj.ptr(), name.ptr());
  if (r) return py::reinterpret_steal<py::object>(r);
  if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    return py::object();
  }
  throw py::error_already_set();
}

// ---------------------------------------------------------------- option checks
// These run before anything is read from the checkpoint.

void check_trust_remote_code(py::handle value) {
  if (PyBool_Check(value.ptr())) return;
  raise_qor("NotSupportedError",
            py::str("`trust_remote_code` should be True or False, got " + repr_of(value) + "."));
}

// The loader class name a `model_load_cls_type` stands for (its string value), or none.
py::object check_loader(py::handle value) {
  if (value.is_none()) return py::none();
  if (PyUnicode_Check(value.ptr())) {
    for (auto v : enum_values(get("ModelLoadClsType"))) {
      int eq = PyObject_RichCompareBool(value.ptr(), v.ptr(), Py_EQ);
      if (eq < 0) throw py::error_already_set();
      if (eq) return py::str(v);
    }
  }
  raise_qor("NotSupportedError", py::str("`model_load_cls_type` " + repr_of(value) +
                                         " is not a `ModelLoadClsType`. Supported `model_load_cls_type`: " +
                                         printed_loader_values()));
}

void check_method(py::handle method) {
  py::object QuantMethod = get("QuantMethod");
  try {
    QuantMethod(method);
  } catch (py::error_already_set& e) {
    if (!error_matches(e, PyExc_Exception)) throw;
    raise_qor_from("NotSupportedError",
                   py::str("Unknown `method` " + repr_of(method) + ". Supported `method`: " +
                           str_of(enum_values(QuantMethod))),
                   e.value());
  }
}

void check_max_shard_size(py::handle value) {
  std::string detail = "`max_shard_size` should be a positive number of bytes or a size such as \"10GB\", got " +
                       repr_of(value) + ".";
  if (PyBool_Check(value.ptr())) raise_qor("NotSupportedError", py::str(detail));
  py::object bytes;
  if (PyLong_Check(value.ptr())) {
    bytes = py::reinterpret_borrow<py::object>(value);
  } else if (PyUnicode_Check(value.ptr())) {
    try {
      bytes = py::module_::import("transformers.utils.hub").attr("convert_file_size_to_int")(value);
    } catch (py::error_already_set& e) {
      if (!error_matches(e, PyExc_Exception)) throw;
      raise_qor_from("NotSupportedError", py::str(detail), e.value());
    }
  } else {
    raise_qor("NotSupportedError", py::str(detail));
  }
  if (!(bytes > py::int_(0))) raise_qor("NotSupportedError", py::str(detail));
}

// ---------------------------------------------------------------- model class
py::object resolve_model_class(py::handle arch, bool trust_remote_code, py::handle loader_name) {
  py::object transformers = get("transformers");
  if (trust_remote_code) {
    if (loader_name.is_none())
      raise_qor("NotSupportedError",
                py::str("If the `trust_remote_code` option is True, the `model_load_cls_type` option should be "
                        "specified. Supproted `model_load_cls_type`: " +
                        printed_loader_values()));
    if (lookup(transformers, arch))
      get("logger").attr("warning")(
          "`transformers(%s)` supports `%s`.But the `trust_remote_code` option is True, try to load model using "
          "`transformers.%s`.",
          transformers.attr("__version__"), arch, loader_name);
    return transformers.attr(loader_name);
  }
  try {
    return transformers.attr(arch);
  } catch (py::error_already_set& e) {
    if (!error_matches(e, PyExc_AttributeError)) throw;
    std::string detail = "`transformers(" + str_of(transformers.attr("__version__")) + ")` doesn't support `" +
                         str_of(arch) +
                         "`. If the model directory contains the customized modeling code, the "
                         "`trust_remote_code` options should be True and the `model_load_cls_type` option should be "
                         "specified.Supported `model_laod_cls_type: " +
                         printed_loader_values();
    raise_qor_from("NotSupportedError", py::str(detail), e.value());
  }
}

// ---------------------------------------------------------------- the run
// Whether an error is the process running out of memory: a device allocator's
// torch.OutOfMemoryError, Python's MemoryError, torch's CPU allocator failing (a RuntimeError),
// or a memory map of the weights failing with ENOMEM while they load.
bool is_memory_error(py::handle err) {
  if (py::isinstance(err, get("torch").attr("OutOfMemoryError")) || py::isinstance(err, PyExc_MemoryError)) return true;
  if (py::isinstance(err, PyExc_OSError)) {
    py::object code = err.attr("errno");
    if (PyLong_Check(code.ptr()) && code.cast<long>() == ENOMEM) return true;
  }
  std::string type = str_of(py::type::handle_of(err).attr("__name__"));
  if (!py::isinstance(err, PyExc_RuntimeError) && !py::isinstance(err, PyExc_OSError) && type != "SafetensorError")
    return false;
  std::string text = str_of(err);
  for (const char* words : {"DefaultCPUAllocator: can't allocate memory", "Cannot allocate memory"})
    if (text.find(words) != std::string::npos) return true;
  return false;
}

// The memory error an error stands for: the error itself or one in the chain of errors it was
// raised from or while handling (`__cause__`, else `__context__`).
py::object memory_error_of(py::handle err) {
  py::object cur = py::reinterpret_borrow<py::object>(err);
  for (int depth = 0; depth < 16 && !cur.is_none(); ++depth) {
    if (is_memory_error(cur)) return cur;
    py::object cause = cur.attr("__cause__");
    cur = cause.is_none() ? py::object(cur.attr("__context__")) : cause;
  }
  return py::object();
}

// Runs `body`; a tensor-library error or a failed allocation in C++ leaves it as the Python error
// torch's bindings (or pybind11) raise for it, so that one handler sees every failure.
template <class F>
void as_python_errors(F&& body) {
  try {
    body();
  } catch (py::error_already_set&) {
    throw;
  } catch (const c10::Error&) {
    torch::translate_exception_to_python(std::current_exception());
    throw py::error_already_set();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    throw py::error_already_set();
  }
}

// Out of memory anywhere from loading to the end of the save, however deep among the causes:
// DeviceOutOfMemoryError, with the memory error as its cause.
void raise_if_out_of_memory(py::error_already_set& e) {
  if (!error_matches(e, PyExc_Exception)) return;
  if (py::object oom = memory_error_of(e.value())) raise_qor_from("DeviceOutOfMemoryError", py::str(kOomDetail), oom);
}

void load_run_save(py::handle model_cls, py::handle model_name_or_path, py::handle config, py::handle cache_dir,
                   bool trust_remote_code, py::handle stage, py::handle export_config, const HeldSaveDir& save_dir,
                   py::handle max_shard_size, py::handle tokenizer) {
  py::object model;
  py::object loading_info = py::none();
  try {
    as_python_errors([&] {
      model = model_cls.attr("from_pretrained")(model_name_or_path, py::arg("config") = config,
                                                py::arg("dtype") = load_dtype(config),
                                                py::arg("cache_dir") = cache_dir,
                                                py::arg("trust_remote_code") = trust_remote_code,
                                                py::arg("output_loading_info") = true);
    });
    if (PyTuple_Check(model.ptr()) && py::len(model) == 2) {
      py::tuple pair = py::reinterpret_borrow<py::tuple>(model);
      loading_info = pair[1];
      model = pair[0];
    }
  } catch (py::error_already_set& e) {
    if (!error_matches(e, PyExc_Exception)) throw;
    raise_if_out_of_memory(e);
    if (error_matches(e, get("QORException"))) throw;
    std::string detail = "Error raised while loading model using " + str_of(model_cls.attr("__name__")) +
                         ".from_pretrained()`.\n\n" + str_of(e.value()) + ".";
    raise_qor_from("QORException", py::str(detail), e.value());
  }

  py::object ctx = get("QuantContext")(py::arg("model") = model);

  // One wrap for every error of the run: a memory error (even one a stage has already wrapped)
  // becomes DeviceOutOfMemoryError, an error of the QORException family (a stage's own wrap, or
  // a refusal of the checks or of a stage) passes as it is, and any other error becomes one
  // QORException caused by it.
  try {
    as_python_errors([&] {
      check_loaded_weights(model, loading_info);
      stage.attr("run")(py::arg("ctx") = ctx);
      check_run_result(model);
    });
  } catch (py::error_already_set& e) {
    if (!error_matches(e, PyExc_Exception)) throw;
    raise_if_out_of_memory(e);
    if (error_matches(e, get("QORException"))) throw;
    raise_qor_from("QORException", py::str(e.value()), e.value());
  }

  // The save wraps its own errors (keeping the original as the cause); only memory errors are
  // converted here.
  try {
    as_python_errors([&] {
      model.attr("config").attr("update")(export_config);
      save_checkpoint(model, tokenizer, save_dir, max_shard_size, model_name_or_path, cache_dir);
    });
  } catch (py::error_already_set& e) {
    raise_if_out_of_memory(e);
    throw;
  }
}

py::object quantize(const Args& args) {
  py::object model_name_or_path = args["model_name_or_path"];
  py::object method = args["method"];
  py::object save_dir = args["save_dir"];
  py::object calib_dataset = args["calib_dataset"];
  py::object batch_size = args["batch_size"];
  py::object trust_remote_code_arg = args["trust_remote_code"];
  py::object cache_dir = args["cache_dir"];
  py::object dry_run = args["dry_run"];
  py::object offload = args["offload"];
  py::object device = args["device"];
  py::object max_shard_size = args["max_shard_size"];
  py::object dynamic = args["dynamic"];
  py::object pedantic_level = args["pedantic_level"];
  py::object model_load_cls_type = args["model_load_cls_type"];

  // Options first: a wrong one costs nothing.
  check_trust_remote_code(trust_remote_code_arg);
  bool trust_remote_code = truth(trust_remote_code_arg);
  py::object loader_name = check_loader(model_load_cls_type);
  check_method(method);
  check_max_shard_size(max_shard_size);
  check_flag("dry_run", dry_run, false);
  check_flag("offload", offload, false);
  check_flag("dynamic", dynamic, true);
  check_pedantic_level(pedantic_level);
  check_batch_size(batch_size);
  check_device(device);
  check_save_dir_value(save_dir);

  py::object config = get("check_paths_and_load_config")(model_name_or_path, save_dir,
                                                         py::arg("cache_dir") = cache_dir,
                                                         py::arg("trust_remote_code") = trust_remote_code_arg);
  check_not_quantized(config, model_name_or_path);
  py::object factory = get("get_model_hook_factory")(config);
  check_block_count(factory);
  py::object builder = get("QuantPipelineBuilder")(method, factory, calib_dataset, batch_size, device, offload,
                                                   dynamic, pedantic_level);
  py::object stage = builder.attr("build")();
  stage.attr("validate")();
  if (truth(builder.attr("use_calibration"))) check_calib_data(calib_dataset, batch_size, config);
  if (get("QuantMethod")(method).equal(get("QuantMethod").attr("AWQ"))) check_awq_widths(config);
  check_save_dir_writable(save_dir);
  SaveDirClaim save_dir_claim(save_dir, truth(dry_run));

  py::object arch = get("get_architecture")(config);
  py::object model_cls = resolve_model_class(arch, trust_remote_code, loader_name);

  // The metadata (and with it the installed version) and the tokenizer come before any weight.
  py::object export_config = get("build_quantization_config")(method, dynamic, pedantic_level);
  py::object tokenizer = load_tokenizer(model_name_or_path, cache_dir, trust_remote_code_arg);

  if (truth(dry_run)) return py::none();

  with_context(get("torch").attr("inference_mode")(), [&] {
    load_run_save(model_cls, model_name_or_path, config, cache_dir, trust_remote_code, stage, export_config,
                  save_dir_claim.held(), max_shard_size, tokenizer);
  });
  return py::none();
}

}  // namespace

// What help(qor_core.quantize) shows below the signature: one line per argument, as the README's
// table of arguments gives them.
constexpr const char* kQuantizeDoc = R"(Quantize a causal language model checkpoint and save the result.

Loads the checkpoint, runs the calibration data through it, replaces the linear layers of every
decoder block with int8, fp8 or AWQ 4-bit modules and saves the quantized checkpoint, with the
checkpoint's tokenizer and a `quantization_config` in its config.json, into `save_dir`.
Returns None. Every argument may be given by position or by keyword.

Arguments:
  model_name_or_path (required): checkpoint directory or hub name.
  method (required): "int8", "fp8" or "awq" (or a QuantMethod member).
  save_dir (required): output directory; not the checkpoint's directory or a folder inside
      it, not a folder in a hub cache repository, not an existing file.
  calib_dataset (required): calibration data, already tokenized: a list or Dataset of dict
      samples of 1-D tensors of equal length ({"input_ids": ..., "attention_mask": ...}),
      or a DataLoader that yields such dicts (used as it is).
  batch_size=None: calibration batch size, a positive int; None searches from 32 (or the
      number of samples, when there are fewer) down for one that fits.
  trust_remote_code=False: run the checkpoint's own modelling code; True or False.
  cache_dir=None: download cache for the configuration, tokenizer and weights.
  dry_run=False: True checks everything (configuration, architecture, options, calibration
      data, save_dir, tokenizer) without loading weights, and writes nothing.
  offload=True: True or False; keep decoder blocks in CPU memory between uses.
  device='cuda': compute device, which must be present; "cpu" works everywhere.
  max_shard_size='10GB': largest weight shard written, in bytes or as a text such as "2GB".
  dynamic=None: True or False picks the dynamic or static variant of the method directly (the
      AWQ-style scale search then always runs); None leaves it to pedantic_level.
  pedantic_level=1: per-method level, an int; at level 0 with dynamic None the scale search
      is skipped.
  model_load_cls_type=None: with trust_remote_code=True, the loader class:
      "AutoModelForCausalLM" (or a ModelLoadClsType member).

Failures raise subclasses of qor_core.QORException; wrong arguments, unsupported models and
bad calibration data are refused before any weight is read, in the dry run too.)";

void define_entry(py::module_& m) {
  import_from("typing", "Optional");
  import_from("typing", "Union");
  import_module("torch");
  import_module("transformers");
  import_from("torch.utils.data", "DataLoader");
  import_from("torch.utils.data", "Dataset");
  import_from("transformers", "AutoTokenizer");
  m.attr("quantize") = function("quantize",
      {"model_name_or_path", "method", "save_dir", "calib_dataset", {"batch_size", py::none()},
       {"trust_remote_code", py::bool_(false)}, {"cache_dir", py::none()}, {"dry_run", py::bool_(false)},
       {"offload", py::bool_(true)}, {"device", py::str("cuda")}, {"max_shard_size", py::str("10GB")},
       {"dynamic", py::none()}, {"pedantic_level", py::int_(1)}, {"model_load_cls_type", py::none()}},
      quantize, kQuantizeDoc);
}

}  // namespace qor
