// Execution support: offload, device moves, submodule replacement, hook suspension, memory
// release and the checks of the model and output paths.
#include <functional>

#include "blocks.h"
#include "py/context.h"
#include "runtime/runtime.h"

namespace qor {

using namespace pybind11::literals;

namespace {

bool truthy(py::handle h) {
  int r = PyObject_IsTrue(h.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool assertions_enabled() {
  return py::module_::import("sys").attr("flags").attr("optimize").cast<int>() == 0;
}

// Gives `raised` the context `handled`, as raising inside an `except` block does.
void chain_context(const py::error_already_set& raised, const py::error_already_set& handled) {
  PyObject* value = raised.value().ptr();
  if (!value || value == handled.value().ptr()) return;
  PyObject* context = PyException_GetContext(value);
  if (context) {
    Py_DECREF(context);
    return;
  }
  PyException_SetContext(value, py::object(handled.value()).release().ptr());
}

// ---------------------------------------------------------------- move_to_device
// Places the parameters and buffers of a module tree on one device, module by module, and
// leaves the excluded subtrees where they are. What the saved checkpoint depends on stays:
// parameters keep `requires_grad`, a tensor shared by several modules (tied embeddings) stays
// one shared object, and non-persistent buffers stay non-persistent.
struct Mover {
  py::object device;
  py::set excluded;
  py::object Parameter;
  py::dict params;   // old parameter -> its replacement (and the replacement -> itself)
  py::dict buffers;  // likewise for buffers

  void visit(py::handle m) {
    at::NoGradGuard no_grad;
    if (excluded.contains(m)) return;
    py::list own_params(m.attr("named_parameters")("recurse"_a = false));
    for (py::handle item : own_params) {
      py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
      py::object p = pair[1];
      py::object moved;
      if (params.contains(p)) {
        moved = params[p];
      } else {
        moved = Parameter(p.attr("to")(device), "requires_grad"_a = py::object(p.attr("requires_grad")));
        params[p] = moved;
        params[moved] = moved;
      }
      m.attr("register_parameter")(py::object(pair[0]), moved);
    }
    py::list own_buffers(m.attr("named_buffers")("recurse"_a = false));
    py::object non_persistent = py::getattr(m, "_non_persistent_buffers_set", py::set());
    for (py::handle item : own_buffers) {
      py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
      py::object b = pair[1];
      py::object moved;
      if (buffers.contains(b)) {
        moved = buffers[b];
      } else {
        moved = b.attr("to")(device);
        buffers[b] = moved;
        buffers[moved] = moved;
      }
      py::object name = pair[0];
      bool persistent = !non_persistent.contains(name);
      m.attr("register_buffer")(name, moved, "persistent"_a = persistent);
    }
    for (py::handle child : m.attr("children")()) visit(child);
  }
};

py::object move_to_device(const Args& args) {
  py::object model = args["model"];
  py::object device = args["device"];
  py::object exclude = args["exclude"];
  Mover mover{device, py::set(exclude), get("torch").attr("nn").attr("Parameter"), py::dict(), py::dict()};
  mover.visit(model);
  return py::none();
}

// ---------------------------------------------------------------- replace_submodule
py::object replace_submodule(const Args& args) {
  py::object model = args["model"];
  py::object name = args["name"];
  py::object new_module = args["new_module"];

  py::object parent = model;
  py::object attr = name;
  if (truthy(name.attr("__contains__")("."))) {
    py::list parts = name.attr("rsplit")(".", 1);
    py::object parent_path = parts[0];
    attr = parts[1];
    try {
      parent = model.attr("get_submodule")(parent_path);
    } catch (py::error_already_set& first) {
      if (!first.matches(PyExc_AttributeError)) throw;
      // The path may end in a list index that get_submodule does not take (a negative one).
      try {
        py::list split = parent_path.attr("rsplit")(".", 1);
        if (split.size() != 2) {
          // Unpacking into two names fails the same way.
          PyErr_SetString(PyExc_ValueError,
                          ("not enough values to unpack (expected 2, got " + std::to_string(split.size()) + ")").c_str());
          throw py::error_already_set();
        }
        py::object container = model.attr("get_submodule")(split[0]);
        if (assertions_enabled() && !py::isinstance(container, get("torch").attr("nn").attr("ModuleList"))) {
          PyErr_SetNone(PyExc_AssertionError);
          throw py::error_already_set();
        }
        py::object index = py::reinterpret_steal<py::object>(PyNumber_Long(py::object(split[1]).ptr()));
        if (!index) throw py::error_already_set();
        parent = container[index];
      } catch (py::error_already_set& fallback) {
        chain_context(fallback, first);
        throw;
      }
    }
  }
  if (PyObject_SetAttr(parent.ptr(), attr.ptr(), new_module.ptr()) < 0) throw py::error_already_set();
  return py::none();
}

// ---------------------------------------------------------------- suspend_forward_hooks
// While the scope is open every module of the tree keeps its own forward-hook map object, with
// each hook in it swapped for a stand-in that does nothing; leaving it, by any way, puts every
// saved hook back under its id. Since the map objects never change, every removal handle keeps
// working: a hook removed inside the scope stays removed, and one registered inside it stays
// registered after it.
namespace {

// (the module's own map, {hook id: hook} as it held them on entry)
using SavedHooks = std::pair<py::object, py::dict>;

SavedHooks park_forward_hooks(py::handle own) {
  static py::handle idle = py::cpp_function([](const py::args&, const py::kwargs&) { return py::none(); },
                                            py::name("suspended_forward_hook"))
                               .release();
  py::dict hooks;
  if (PyDict_Check(own.ptr())) {
    if (PyDict_Update(hooks.ptr(), own.ptr()) != 0) throw py::error_already_set();
    for (auto item : hooks)
      if (PyObject_SetItem(own.ptr(), item.first.ptr(), idle.ptr()) != 0) throw py::error_already_set();
  }
  return {py::reinterpret_borrow<py::object>(own), hooks};
}

void unpark_forward_hooks(const SavedHooks& saved) {
  const auto& [own, hooks] = saved;
  for (auto item : hooks) {
    // A hook removed through its handle inside the scope stays removed.
    int present = PyDict_Contains(own.ptr(), item.first.ptr());
    if (present < 0) throw py::error_already_set();
    if (present && PyObject_SetItem(own.ptr(), item.first.ptr(), item.second.ptr()) != 0)
      throw py::error_already_set();
  }
}

}  // namespace

Leave suspend_forward_hooks(const Args& args) {
  py::object module = args["module"];
  py::dict saved;
  // Every map parked so far, to undo a walk that fails.
  std::vector<SavedHooks> parked;
  try {
    for (py::handle item : module.attr("named_modules")()) {
      py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
      py::object m = pair[1];
      if (!py::hasattr(m, "_forward_hooks")) continue;
      SavedHooks own = park_forward_hooks(m.attr("_forward_hooks"));
      parked.push_back(own);
      saved[pair[0]] = py::make_tuple(own.first, own.second);
    }
  } catch (py::error_already_set&) {
    std::optional<py::error_already_set> cleanup;
    for (const auto& own : parked)
      runtime::run_keeping_first_error(cleanup, "restoring forward hooks", [&] { unpark_forward_hooks(own); });
    if (cleanup) cleanup->discard_as_unraisable("restoring forward hooks");
    throw;
  }
  return [module, saved](py::handle, py::handle, py::handle) -> bool {
    std::optional<py::error_already_set> first;
    // Every module found by name gets its hooks back, even when a name has none saved. A module
    // put in place of another under the same name inside the scope takes the saved map.
    runtime::run_keeping_first_error(first, "restoring forward hooks", [&] {
      for (py::handle item : module.attr("named_modules")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        py::object name = pair[0];
        py::object m = pair[1];
        runtime::run_keeping_first_error(first, "restoring forward hooks", [&] {
          py::tuple entry = saved[name];
          SavedHooks own{entry[0], py::reinterpret_borrow<py::dict>(entry[1])};
          unpark_forward_hooks(own);
          if (!py::getattr(m, "_forward_hooks", py::none()).is(own.first)) m.attr("_forward_hooks") = own.first;
        });
      }
    });
    if (first) throw *first;
    return false;
  };
}

// ---------------------------------------------------------------- release_memory
py::object release_memory(const Args&) {
  get("gc").attr("collect")();
  get("torch").attr("cuda").attr("empty_cache")();
  return py::none();
}

// ---------------------------------------------------------------- check_paths_and_load_config
// Refuses an output location that would overwrite the checkpoint being read, or that cannot
// be a directory. Nothing has been loaded yet when this runs.
void refuse_unsafe_output(py::handle model, py::handle output) {
  py::object Path = get("Path");
  py::object out = Path(output);
  if (truthy(out.attr("exists")()) && !truthy(out.attr("is_dir")())) {
    raise_qor("NotSupportedError",
              py::str("'save_dir' (" + py::str(output).cast<std::string>() +
                      ") exists and is not a directory. The quantized checkpoint is written into a directory; "
                      "choose a directory path for 'save_dir'."));
  }
  py::object src = Path(model);
  if (truthy(src.attr("is_dir")()) && out.attr("resolve")().equal(src.attr("resolve")())) {
    raise_qor("NotSupportedError",
              py::str("'save_dir' (" + py::str(output).cast<std::string>() + ") is the directory of 'model_name_or_path' (" +
                      py::str(model).cast<std::string>() +
                      "). Saving there would overwrite the source checkpoint; choose another 'save_dir'."));
  }
}

// A local checkpoint directory whose configuration failed to load because config.json is not
// JSON, or (with `missing_too`) because it has none: say so, instead of the loader's guesses.
void explain_local_config(py::handle model, py::handle error, bool missing_too) {
  py::object Path = get("Path");
  py::object dir = Path(model);
  if (!truthy(dir.attr("is_dir")())) return;
  py::object file = dir / py::str("config.json");
  std::string where = py::str(model).cast<std::string>();
  if (!truthy(file.attr("is_file")())) {
    if (!missing_too) return;
    raise_qor_from("NotFoundError",
                   py::str("The checkpoint directory '" + where +
                           "' has no config.json; a checkpoint needs its model configuration next to its weights."),
                   error);
  }
  try {
    py::module_::import("json").attr("loads")(file.attr("read_text")(py::arg("encoding") = "utf-8"));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    raise_qor_from("ModelConfigError",
                   py::str("config.json in '" + where + "' is not valid JSON (" +
                           py::str(e.value()).cast<std::string>() + ")."),
                   e.value());
  }
}

py::object check_paths_and_load_config(const Args& args) {
  py::object model = args["model_name_or_path"];
  py::object output = args["model_output_path"];
  py::object cache_dir = args["cache_dir"];
  py::object trust_remote_code = args["trust_remote_code"];
  refuse_unsafe_output(model, output);
  try {
    return get("AutoConfig").attr("from_pretrained")(model, "cache_dir"_a = cache_dir,
                                                     "trust_remote_code"_a = trust_remote_code);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_ValueError)) {
      // Without a config.json the loader guesses at the model type and hints at remote code.
      explain_local_config(model, e.value(), true);
      py::list values;
      for (py::handle member : get("ModelLoadClsType")) values.append(member.attr("value"));
      std::string detail = py::str(e.value()).cast<std::string>() +
                           " With `trust_remote_code=True`, the `model_load_cls_type` should be specified. "
                           "Supported `model_load_cls_type`: " +
                           py::repr(values).cast<std::string>();
      raise_qor_from("NotSupportedError", py::str(detail), e.value());
    }
    if (e.matches(PyExc_OSError)) {
      py::object Path = get("Path");
      py::object model_path = Path(model);
      py::object output_dir = Path(output).attr("parent");
      if (truthy(model_path.attr("exists")()) &&
          output_dir.attr("absolute")().equal(model_path.attr("absolute")())) {
        std::string detail = "'output_dir' (" + output_dir.attr("as_posix")().cast<std::string>() +
                             ") and 'model_name_or_path' (" + py::str(model).cast<std::string>() +
                             ") are the same. In such a case, checkpoints should be prepared in 'output_dir'.";
        raise_qor_from("NotFoundError", py::str(detail), e.value());
      }
      explain_local_config(model, e.value(), false);
      raise_qor_from("NotFoundError", py::str(e.value()), e.value());
    }
    throw;
  }
}

}  // namespace

void define_runtime_functions(py::module_& m) {
  m.attr("StreamedCpuOffload") = runtime::make_streamed_cpu_offload();
  m.attr("offload_blocks") = runtime::make_offload_blocks();
  m.attr("chain_offload_hooks") = runtime::make_chain_offload_hooks();
  m.attr("move_to_device") = function("move_to_device",
      {"model", "device", "*", {"exclude", py::tuple()}},
      move_to_device, "Move a model to a device, leaving the excluded submodules in place.");
  m.attr("replace_submodule") = function("replace_submodule",
      {"model", "name", "new_module"},
      replace_submodule, "Replace the submodule at a dotted name with a new module.");
  m.attr("suspend_forward_hooks") =
      context_manager("suspend_forward_hooks", {"module"}, suspend_forward_hooks,
                      "Context manager that suspends the forward hooks of a module tree.");
  m.attr("release_memory") = function("release_memory", {"*args", "**kwargs"}, release_memory,
                                                 "Collect garbage and empty the CUDA cache.");
  m.attr("check_paths_and_load_config") = function("check_paths_and_load_config",
      {"model_name_or_path", "model_output_path", {"cache_dir", py::none()}, {"trust_remote_code", py::bool_(false)}},
      check_paths_and_load_config, "Validate the model and output paths and load the model configuration.");
}

}  // namespace qor
