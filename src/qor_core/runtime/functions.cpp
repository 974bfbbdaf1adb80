// Execution support: offload, device moves, submodule replacement, hook suspension, memory
// release and the checks of the model and output paths.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <utility>
#include <string>
#include <vector>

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
//
// A module put in place of another under the same name inside the scope takes over the saved
// map object (so the handles of the hooks saved under that name still reach them), with the
// hooks it holds itself added after the saved ones; the module it replaced is left with an
// empty map of its own.
namespace {

// The module found under a name on entry, its own map, and {hook id: hook} as it held them.
struct SavedHooks {
  py::object module;
  py::object own;
  py::dict hooks;
};

SavedHooks park_forward_hooks(py::handle module, py::handle own) {
  static py::handle idle = py::cpp_function([](const py::args&, const py::kwargs&) { return py::none(); },
                                            py::name("suspended_forward_hook"))
                               .release();
  py::dict hooks;
  if (PyDict_Check(own.ptr())) {
    if (PyDict_Update(hooks.ptr(), own.ptr()) != 0) throw py::error_already_set();
    for (auto item : hooks)
      if (PyObject_SetItem(own.ptr(), item.first.ptr(), idle.ptr()) != 0) throw py::error_already_set();
  }
  return {py::reinterpret_borrow<py::object>(module), py::reinterpret_borrow<py::object>(own), hooks};
}

void unpark_forward_hooks(const SavedHooks& saved) {
  for (auto item : saved.hooks) {
    // A hook removed through its handle inside the scope stays removed.
    int present = PyDict_Contains(saved.own.ptr(), item.first.ptr());
    if (present < 0) throw py::error_already_set();
    if (present && PyObject_SetItem(saved.own.ptr(), item.first.ptr(), item.second.ptr()) != 0)
      throw py::error_already_set();
  }
}

// Gives `module`, found under the name of `saved` on leaving, the saved map object. Hooks the
// module holds in a map of its own move into the saved map after the saved ones; a map that is
// itself saved under another name (two modules swapped) belongs to that name and is not merged.
// When the saved map changes module, the per-hook flags (with keyword arguments, always called)
// of its hooks go with it.
void adopt_saved_map(py::handle module, const SavedHooks& saved, const std::set<PyObject*>& saved_maps) {
  py::object current = py::getattr(module, "_forward_hooks", py::none());
  if (current.is(saved.own)) return;
  if (PyDict_Check(current.ptr()) && !saved_maps.count(current.ptr())) {
    for (auto item : py::reinterpret_borrow<py::dict>(current)) {
      int present = PyDict_Contains(saved.own.ptr(), item.first.ptr());
      if (present < 0) throw py::error_already_set();
      if (!present && PyObject_SetItem(saved.own.ptr(), item.first.ptr(), item.second.ptr()) != 0)
        throw py::error_already_set();
    }
  }
  if (!saved.module.is(module)) {
    for (const char* flags : {"_forward_hooks_with_kwargs", "_forward_hooks_always_called"}) {
      py::object from = py::getattr(saved.module, flags, py::none());
      py::object to = py::getattr(module, flags, py::none());
      if (!PyDict_Check(from.ptr()) || !PyDict_Check(to.ptr())) continue;
      for (auto id : saved.own)
        if (PyDict_Contains(from.ptr(), id.ptr()) == 1 && PyObject_SetItem(to.ptr(), id.ptr(), from[id].ptr()) != 0)
          throw py::error_already_set();
    }
  }
  module.attr("_forward_hooks") = saved.own;
}

SavedHooks saved_under(const py::dict& saved, py::handle name) {
  py::tuple entry = saved[name];
  return {entry[0], entry[1], py::reinterpret_borrow<py::dict>(entry[2])};
}

}  // namespace

Leave suspend_forward_hooks(const Args& args) {
  py::object module = args["module"];
  // name -> (module, own map, hooks), and the saved map objects themselves (which the saved
  // entries keep alive).
  py::dict saved;
  std::set<PyObject*> saved_maps;
  // Every map parked so far, to undo a walk that fails.
  std::vector<SavedHooks> parked;
  try {
    for (py::handle item : module.attr("named_modules")()) {
      py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
      py::object m = pair[1];
      if (!py::hasattr(m, "_forward_hooks")) continue;
      SavedHooks own = park_forward_hooks(m, m.attr("_forward_hooks"));
      parked.push_back(own);
      saved[pair[0]] = py::make_tuple(own.module, own.own, own.hooks);
      saved_maps.insert(own.own.ptr());
    }
  } catch (py::error_already_set&) {
    std::optional<py::error_already_set> cleanup;
    for (const auto& own : parked)
      runtime::run_keeping_first_error(cleanup, "restoring forward hooks", [&] { unpark_forward_hooks(own); });
    if (cleanup) cleanup->discard_as_unraisable("restoring forward hooks");
    throw;
  }
  return [module, saved, saved_maps](py::handle, py::handle, py::handle) -> bool {
    std::optional<py::error_already_set> first;
    // The entries whose module was replaced under their name.
    std::vector<SavedHooks> replaced;
    // Every module found by name gets its hooks back, even when a name has none saved.
    runtime::run_keeping_first_error(first, "restoring forward hooks", [&] {
      for (py::handle item : module.attr("named_modules")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        py::object m = pair[1];
        runtime::run_keeping_first_error(first, "restoring forward hooks", [&] {
          SavedHooks own = saved_under(saved, pair[0]);
          unpark_forward_hooks(own);
          adopt_saved_map(m, own, saved_maps);
          if (!own.module.is(m)) replaced.push_back(own);
        });
      }
    });
    // A replaced module ends with an empty map of its own, unless the walk gave it another one.
    for (const SavedHooks& own : replaced) {
      runtime::run_keeping_first_error(first, "restoring forward hooks", [&] {
        if (py::getattr(own.module, "_forward_hooks", py::none()).is(own.own))
          own.module.attr("_forward_hooks") = py::module_::import("collections").attr("OrderedDict")();
      });
    }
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
std::string text(py::handle h) { return py::str(h).cast<std::string>(); }

// Whether a str can be written as UTF-8 (a name decoded with surrogate escapes cannot).
bool is_valid_text(py::handle s) {
  if (PyUnicode_AsUTF8AndSize(s.ptr(), nullptr)) return true;
  PyErr_Clear();
  return false;
}

// Whether a str of valid text holds a NUL character, which no path can hold.
bool holds_nul(py::handle s) { return text(s).find('\0') != std::string::npos; }

// `model_name_or_path` names a checkpoint directory or a hub model: a non-empty text (or path)
// that is not a file.
void check_model_value(py::handle model) {
  py::object os = py::module_::import("os");
  py::object path;
  if (PyUnicode_Check(model.ptr()) || py::isinstance(model, os.attr("PathLike"))) path = os.attr("fspath")(model);
  if (!path || !PyUnicode_Check(path.ptr())) {
    raise_qor("NotSupportedError",
              py::str("`model_name_or_path` should be a checkpoint directory or a hub model name (a str or path), "
                      "got " + py::repr(model).cast<std::string>() + "."));
  }
  if (!is_valid_text(path)) {
    raise_qor("NotSupportedError",
              py::str("`model_name_or_path` " + py::repr(path).cast<std::string>() +
                      " is not valid text (it holds characters that cannot be written as UTF-8); rename the "
                      "checkpoint directory."));
  }
  if (holds_nul(path)) {
    raise_qor("NotSupportedError",
              py::str("`model_name_or_path` " + py::repr(path).cast<std::string>() +
                      " is not valid text (it holds a NUL character, which no path can hold); give a checkpoint "
                      "directory or a hub model name without it."));
  }
  std::string where = path.cast<std::string>();
  if (where.empty()) {
    raise_qor("NotSupportedError", py::str("`model_name_or_path` is empty; give a checkpoint directory or a hub "
                                           "model name."));
  }
  if (truthy(os.attr("path").attr("isfile")(path))) {
    raise_qor("NotSupportedError",
              py::str("`model_name_or_path` ('" + where +
                      "') is a file; give the checkpoint's directory (the folder that holds config.json, the "
                      "weights and the tokenizer) or a hub model name."));
  }
}

// `cache_dir`, when it is a path, is one of valid text: writable as UTF-8, without a NUL
// character (which would reach the file functions of the checks and loaders as a ValueError).
void check_cache_dir_value(py::handle cache_dir) {
  if (!PyUnicode_Check(cache_dir.ptr()) && !py::isinstance(cache_dir, py::module_::import("os").attr("PathLike")))
    return;
  py::object path = py::module_::import("os").attr("fspath")(cache_dir);
  if (!PyUnicode_Check(path.ptr())) return;
  if (!is_valid_text(path)) {
    raise_qor("NotSupportedError",
              py::str("`cache_dir` " + py::repr(path).cast<std::string>() +
                      " is not valid text (it holds characters that cannot be written as UTF-8); choose a cache "
                      "folder whose name is valid text."));
  }
  if (holds_nul(path)) {
    raise_qor("NotSupportedError",
              py::str("`cache_dir` " + py::repr(path).cast<std::string>() +
                      " is not valid text (it holds a NUL character, which no path can hold); give a cache folder "
                      "without it."));
  }
}

bool stat_of(const std::string& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0; }

// The identities (device, inode) of a directory and of every directory below it, symlinks not
// followed: whichever path reaches one of them (a bind mount, a link) reaches the same folder.
std::set<std::pair<dev_t, ino_t>> directories_of(const std::string& root) {
  namespace fs = std::filesystem;
  std::set<std::pair<dev_t, ino_t>> ids;
  struct stat st;
  if (!stat_of(root, st)) return ids;
  ids.insert({st.st_dev, st.st_ino});
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (!fs::is_directory(it->symlink_status(ec))) continue;
    if (stat_of(it->path().string(), st)) ids.insert({st.st_dev, st.st_ino});
  }
  return ids;
}

// Where save_dir (`save_dir`: its links resolved as far as it exists) meets the folder `root`:
// not at all, at `root` itself, or inside it, at the folder `at` on save_dir's way (save_dir,
// then each of its ancestors). An existing `root` is compared by identity with itself and every
// folder below it, so a bind mount or another path to one of them is that folder. A `root` that
// does not exist yet holds nothing: save_dir meets it when both have the same nearest existing
// folder (by identity) and the names below that start with root's.
struct Meeting {
  bool itself;
  std::string at;
};

std::optional<Meeting> meeting(const std::string& root, const std::string& save_dir) {
  py::object os_path = py::module_::import("os").attr("path");
  struct stat top, st;
  if (stat_of(root, top)) {
    std::set<std::pair<dev_t, ino_t>> inside = directories_of(root);
    std::string at = save_dir;
    for (bool itself = true;; itself = false) {
      if (stat_of(at, st) && inside.count({st.st_dev, st.st_ino}))
        return Meeting{itself && st.st_dev == top.st_dev && st.st_ino == top.st_ino, at};
      std::string parent = text(os_path.attr("dirname")(at));
      if (parent == at) return std::nullopt;
      at = parent;
    }
  }
  // The nearest existing folder of a path and the names below it, outermost first.
  auto existing_part = [&](std::string path) {
    std::vector<std::string> rest;
    while (!stat_of(path, st)) {
      std::string parent = text(os_path.attr("dirname")(path));
      if (parent == path) break;
      rest.insert(rest.begin(), text(os_path.attr("basename")(path)));
      path = parent;
    }
    return std::make_pair(path, rest);
  };
  auto [base, names] = existing_part(root);
  auto [out_base, out_names] = existing_part(save_dir);
  if (!stat_of(base, top) || !stat_of(out_base, st) || st.st_dev != top.st_dev || st.st_ino != top.st_ino)
    return std::nullopt;
  if (out_names.size() < names.size() || !std::equal(names.begin(), names.end(), out_names.begin()))
    return std::nullopt;
  return Meeting{out_names.size() == names.size(), save_dir};
}

// The folder of the model's repository in the hub cache ("<cache>/models--org--name", which
// holds blobs/, refs/ and snapshots/), with its links resolved as far as it exists; empty when
// there is none. For a hub name it is the folder the loaders read, downloaded yet or not: in
// `cache_dir`, or else in the cache Transformers reads by default (which the hub's cache
// variables set). A local directory has none: the folders it may lie in are found by what they
// hold (hub_repository_around).
std::string hub_repo_folder(py::handle model, py::handle cache_dir) {
  py::object os = py::module_::import("os");
  py::object os_path = os.attr("path");
  py::object name = os.attr("fspath")(model);
  if (truthy(os_path.attr("isdir")(name))) return "";
  py::object cache;
  try {
    py::module_::import("huggingface_hub.utils").attr("validate_repo_id")(name);
    cache = cache_dir.is_none()
                ? py::getattr(py::module_::import("transformers.utils.hub"), "TRANSFORMERS_CACHE",
                              py::module_::import("huggingface_hub.constants").attr("HF_HUB_CACHE"))
                : os.attr("fspath")(cache_dir);
    if (!PyUnicode_Check(cache.ptr())) return "";
  } catch (py::error_already_set& e) {
    // Not a name the hub serves, or no cache folder a loader could use: nothing is read there.
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    return "";
  }
  py::object folder = py::module_::import("huggingface_hub.file_download")
                          .attr("repo_folder_name")("repo_id"_a = name, "repo_type"_a = "model");
  return text(os_path.attr("realpath")(os_path.attr("join")(cache, folder)));
}

bool is_dir(const std::string& path) {
  struct stat st;
  return stat_of(path, st) && S_ISDIR(st.st_mode);
}

// Whether a folder is a repository folder of a hub cache, told by what it holds: snapshots/
// beside blobs/ or refs/ (whatever its name, and whether these are folders or links to them).
bool is_hub_repository(const std::string& folder) {
  std::string base = folder == "/" ? "" : folder;
  return is_dir(base + "/snapshots") && (is_dir(base + "/blobs") || is_dir(base + "/refs"));
}

std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> parts;
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Every folder that resolving the absolute `path` stands in, in the order it reaches them: the
// root, each existing folder of the path, and each folder a link on the way passes through
// before the link is followed further. It stops at the first name that does not exist (a
// save_dir not made yet), so the nearest existing folder is the last one then. `complete` tells
// whether the whole path resolved to a folder, which is then the last one.
std::vector<std::string> folders_on_the_way(const std::string& path, bool& complete) {
  std::vector<std::string> seen = {"/"};
  std::vector<std::string> todo = components(path);  // the names still to resolve, the next one last
  std::reverse(todo.begin(), todo.end());
  std::string at = "/";
  complete = false;
  for (int links = 0; !todo.empty();) {
    std::string name = todo.back();
    todo.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      // `at` is resolved, so its lexical parent is its real parent.
      at = at.substr(0, std::max<size_t>(at.rfind('/'), 1));
      seen.push_back(at);
      continue;
    }
    std::string next = (at == "/" ? "" : at) + "/" + name;
    struct stat st;
    if (::lstat(next.c_str(), &st) != 0) return seen;
    if (S_ISLNK(st.st_mode)) {
      std::error_code ec;
      std::string target = std::filesystem::read_symlink(next, ec).string();
      if (ec || ++links > 40) return seen;
      if (target.starts_with("/")) at = "/";
      std::vector<std::string> parts = components(target);
      todo.insert(todo.end(), parts.rbegin(), parts.rend());
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return seen;
    at = next;
    seen.push_back(at);
  }
  complete = true;
  return seen;
}

// The hub cache repository folder that save_dir is or lies inside, if any. Every folder that
// save_dir (`given`, made absolute) names as written, and every folder its resolution passes
// through (its links followed, up to the nearest existing folder of a path not made yet), is
// looked at for what it holds, so that neither a folder's name nor a link on the way hides a
// repository folder.
struct Repository {
  bool itself;
  std::string folder;
};

std::optional<Repository> hub_repository_around(const std::string& given) {
  py::object os_path = py::module_::import("os").attr("path");
  bool complete = false;
  std::vector<std::string> resolved = folders_on_the_way(given, complete);
  for (size_t i = resolved.size(); i-- > 0;) {
    if (is_hub_repository(resolved[i])) return Repository{complete && i + 1 == resolved.size(), resolved[i]};
  }
  for (std::string at = given;;) {
    if (is_hub_repository(at)) return Repository{at == given, at};
    std::string parent = text(os_path.attr("dirname")(at));
    if (parent == at) return std::nullopt;
    at = parent;
  }
}

// Refuses an output location that would overwrite the checkpoint being read, or that cannot
// be a directory. Nothing has been loaded yet when this runs. Directories are compared by
// identity (device and inode), so a bind mount or another path to the model directory, or to a
// folder inside it, is that same directory. No hub cache repository folder (a snapshot, the
// blob store, or beside them) is ever a save_dir, whichever model is given: the save would turn
// a snapshot's links into the quantized files, which every later load of that model reads.
void refuse_unsafe_output(py::handle model, py::handle output, py::handle cache_dir) {
  py::object Path = get("Path");
  py::object out = Path(output);
  if (truthy(out.attr("exists")()) && !truthy(out.attr("is_dir")())) {
    raise_qor("NotSupportedError",
              py::str("'save_dir' (" + text(output) +
                      ") exists and is not a directory. The quantized checkpoint is written into a directory; "
                      "choose a directory path for 'save_dir'."));
  }
  py::object os_path = py::module_::import("os").attr("path");
  py::object fspath = py::module_::import("os").attr("fspath");
  // save_dir with its links resolved as far as it exists.
  std::string save_dir = text(os_path.attr("realpath")(fspath(output)));
  if (truthy(Path(model).attr("is_dir")())) {
    if (auto met = meeting(text(os_path.attr("abspath")(model)), save_dir)) {
      if (met->itself) {
        raise_qor("NotSupportedError",
                  py::str("'save_dir' (" + text(output) + ") is the directory of 'model_name_or_path' (" +
                          text(model) +
                          "). Saving there would overwrite the source checkpoint; choose another 'save_dir'."));
      }
      raise_qor("NotSupportedError",
                py::str("'save_dir' (" + text(output) + ") lies inside the directory of 'model_name_or_path' (" +
                        text(model) + ", reached there as '" + met->at +
                        "'). Saving there would write into the source checkpoint; choose a 'save_dir' outside it."));
    }
  }
  // The refusal names the model when the folder is the model's own.
  auto refuse = [&](bool itself, bool models_own, const std::string& repo) {
    std::string whose = models_own ? "the hub cache folder of 'model_name_or_path' (" + text(model) + ")"
                                   : "a hub cache repository folder";
    raise_qor("NotSupportedError",
              py::str("'save_dir' (" + text(output) + ") " + (itself ? "is" : "lies inside") + " " + whose + ", '" +
                      repo + "'. Saving there would change the cached files that every later load of " +
                      (models_own ? "the" : "that") + " model reads; choose " +
                      (itself ? "another 'save_dir'." : "a 'save_dir' outside it.")));
  };
  // For a hub name, the model's own repository folder in the cache the loader reads is known by
  // its name before it exists, and compared by identity (so a bind mount of one of its folders
  // is caught too).
  std::string own = hub_repo_folder(model, cache_dir);
  if (!own.empty()) {
    if (auto met = meeting(own, save_dir)) refuse(met->itself, true, own);
  }
  if (auto repo = hub_repository_around(text(os_path.attr("abspath")(fspath(output))))) {
    // A local model that lies in that repository folder (in one of its snapshots) is its model.
    std::string real_repo = text(os_path.attr("realpath")(repo->folder));
    std::string real_model = text(os_path.attr("realpath")(fspath(model)));
    refuse(repo->itself, truthy(Path(model).attr("is_dir")()) && real_model.starts_with(real_repo + "/"),
           repo->folder);
  }
}

py::object read_json_file(py::handle file) {
  return py::module_::import("json").attr("loads")(file.attr("read_text")(py::arg("encoding") = "utf-8"));
}

std::string json_kind(py::handle value) {
  if (PyList_Check(value.ptr())) return "an array";
  if (PyUnicode_Check(value.ptr())) return "a string";
  if (value.is_none()) return "null";
  if (PyBool_Check(value.ptr())) return "a boolean";
  return "a number";
}

// A shard index of a local checkpoint: every file its `weight_map` names is a file that lies in
// the checkpoint directory (or, for a hub cache snapshot, in the cache's blob store its files
// link into).
void check_shard_index(py::handle dir, py::handle index, const std::vector<std::string>& roots) {
  py::object os_path = py::module_::import("os").attr("path");
  std::string where = "The shard index '" + text(index.attr("name")) + "' in '" + text(dir) + "'";
  py::object parsed;
  try {
    parsed = read_json_file(index);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    raise_qor_from("ModelConfigError", py::str(where + " is not valid JSON (" + text(e.value()) + ")."), e.value());
  }
  py::object weight_map = PyDict_Check(parsed.ptr()) ? parsed.attr("get")("weight_map") : py::object(py::none());
  if (!PyDict_Check(weight_map.ptr())) {
    raise_qor("ModelConfigError", py::str(where + " has no `weight_map` mapping of tensor names to shard files."));
  }
  py::set seen;
  for (auto item : py::reinterpret_borrow<py::dict>(weight_map)) {
    py::handle file = item.second;
    std::string entry = "its `weight_map` entry " + py::repr(item.first).cast<std::string>() + ": " +
                        py::repr(file).cast<std::string>();
    if (!PyUnicode_Check(file.ptr()) || !is_valid_text(file) || holds_nul(file)) {
      raise_qor("ModelConfigError", py::str(where + " holds " + entry + ", which is not a shard file name."));
    }
    if (seen.contains(file)) continue;
    seen.add(file);
    std::string name = file.cast<std::string>();
    bool parent_part = false;
    for (size_t start = 0; start <= name.size();) {
      size_t end = name.find_first_of("/\\", start);
      if (end == std::string::npos) end = name.size();
      parent_part |= name.compare(start, end - start, "..") == 0 && end - start == 2;
      start = end + 1;
    }
    if (truthy(os_path.attr("isabs")(file)) || name.starts_with("\\") || parent_part) {
      raise_qor("ModelConfigError",
                py::str(where + " holds " + entry +
                        ", a path outside the checkpoint directory; shard files must lie in the checkpoint "
                        "directory, named relative to it."));
    }
    py::object path = os_path.attr("join")(dir, file);
    std::string real = text(os_path.attr("realpath")(path));
    bool inside = false;
    for (const std::string& root : roots) inside |= real == root || real.starts_with(root + "/");
    if (!inside) {
      raise_qor("ModelConfigError",
                py::str(where + " holds " + entry + ", whose real path '" + real +
                        "' lies outside the checkpoint directory; shard files must lie in the checkpoint "
                        "directory. A checkpoint copied as links to its files (as `cp -rs` copies) is refused for "
                        "this reason: copy the checkpoint with `cp -rL`, which copies the files the links lead to."));
    }
    // The loader opens every file the index names: each must be a file of the directory.
    if (name.empty() || !truthy(os_path.attr("isfile")(path))) {
      std::string what = name.empty()                           ? "which names no file"
                         : truthy(os_path.attr("isdir")(path)) ? "which is a folder, not a shard file"
                         : truthy(os_path.attr("lexists")(path))
                             ? "which is not a regular file (a link that leads nowhere, or a special file)"
                             : "a file the checkpoint directory does not hold";
      raise_qor("ModelConfigError",
                py::str(where + " holds " + entry + ", " + what +
                        "; every shard file the index names must be in the checkpoint directory."));
    }
  }
}

// What a local checkpoint directory must hold before anything is loaded from it: a config.json
// that is a JSON object (else the loader guesses a model type, from the folder's name among
// others), and shard indexes that name files inside the directory.
void check_local_checkpoint(py::handle model) {
  py::object Path = get("Path");
  py::object dir = Path(model);
  if (!truthy(dir.attr("is_dir")())) return;
  std::string where = text(model);
  py::object file = dir / py::str("config.json");
  if (!truthy(file.attr("is_file")())) {
    raise_qor("NotFoundError",
              py::str("The checkpoint directory '" + where +
                      "' has no config.json; a checkpoint needs its model configuration next to its weights."));
  }
  py::object config;
  try {
    config = read_json_file(file);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    raise_qor_from("ModelConfigError",
                   py::str("config.json in '" + where + "' is not valid JSON (" + text(e.value()) + ")."),
                   e.value());
  }
  if (!PyDict_Check(config.ptr())) {
    raise_qor("ModelConfigError", py::str("config.json in '" + where + "' holds " + json_kind(config) +
                                          ", not an object of configuration fields."));
  }

  py::object os_path = py::module_::import("os").attr("path");
  std::string real = text(os_path.attr("realpath")(dir));
  std::vector<std::string> roots = {real};
  // A snapshot folder of the hub cache (<repo>/snapshots/<revision>) holds links into <repo>/blobs.
  std::string parent = text(os_path.attr("dirname")(real));
  if (text(os_path.attr("basename")(parent)) == "snapshots")
    roots.push_back(text(os_path.attr("join")(os_path.attr("dirname")(parent), "blobs")));
  py::list indexes = py::module_::import("builtins").attr("sorted")(dir.attr("iterdir")());
  for (py::handle entry : indexes) {
    std::string name = text(entry.attr("name"));
    if (!name.ends_with(".safetensors.index.json") && !name.ends_with(".bin.index.json")) continue;
    if (!truthy(entry.attr("is_file")())) continue;
    check_shard_index(dir, entry, roots);
  }
}

py::object check_paths_and_load_config(const Args& args) {
  py::object model = args["model_name_or_path"];
  py::object output = args["model_output_path"];
  py::object cache_dir = args["cache_dir"];
  py::object trust_remote_code = args["trust_remote_code"];
  check_model_value(model);
  check_cache_dir_value(cache_dir);
  refuse_unsafe_output(model, output, cache_dir);
  check_local_checkpoint(model);
  try {
    return get("AutoConfig").attr("from_pretrained")(model, "cache_dir"_a = cache_dir,
                                                     "trust_remote_code"_a = trust_remote_code);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_ValueError)) {
      py::list values;
      for (py::handle member : get("ModelLoadClsType")) values.append(member.attr("value"));
      std::string detail = py::str(e.value()).cast<std::string>() +
                           " With `trust_remote_code=True`, the `model_load_cls_type` should be specified. "
                           "Supported `model_load_cls_type`: " +
                           py::repr(values).cast<std::string>();
      raise_qor_from("NotSupportedError", py::str(detail), e.value());
    }
    if (e.matches(PyExc_OSError)) raise_qor_from("NotFoundError", py::str(e.value()), e.value());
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
