// Execution support: offload, device moves, submodule replacement, hook suspension, memory
// release and the checks of the model and output paths.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <unordered_map>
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
// A module's hook map travels with the two flag maps beside it (the ids of the hooks called with
// keyword arguments, and of those called even when the forward fails): a removal handle deletes
// its id from the three maps of the module it was registered on, so the three move together and
// a hook always moves with its flags.
//
// A module put in place of another under the same name inside the scope takes over the maps
// saved under that name (so the handles of the saved hooks still reach them), with the hooks it
// holds itself added after the saved ones. A hook registered inside the scope stays with the
// module it was registered on: the module that was replaced gets new maps of its own holding
// those. A map that an enclosing scope saved too is that scope's to hand over: an inner scope
// leaves it on the module that holds it, so no two modules ever end with one map.
namespace {

constexpr const char* kHooks = "_forward_hooks";
constexpr const char* kWithKwargs = "_forward_hooks_with_kwargs";
constexpr const char* kAlwaysCalled = "_forward_hooks_always_called";

// A module's forward-hook map and its two flag maps.
struct HookMaps {
  py::object hooks, with_kwargs, always_called;
};

HookMaps maps_of(py::handle module, py::object hooks) {
  return {std::move(hooks), py::getattr(module, kWithKwargs, py::none()), py::getattr(module, kAlwaysCalled, py::none())};
}

HookMaps new_maps() {
  py::object OrderedDict = py::module_::import("collections").attr("OrderedDict");
  return {OrderedDict(), OrderedDict(), OrderedDict()};
}

void give_maps(py::handle module, const HookMaps& maps) {
  module.attr(kHooks) = maps.hooks;
  if (!maps.with_kwargs.is_none()) module.attr(kWithKwargs) = maps.with_kwargs;
  if (!maps.always_called.is_none()) module.attr(kAlwaysCalled) = maps.always_called;
}

// The module found under a name on entry, its hook map, and {hook id: hook} as it held them.
// While the scope is open that module keeps the map with its flag maps (no scope hands over a
// map that another open scope saved), so the flag maps are read from it when they are needed.
struct SavedHooks {
  py::object module;
  py::object map;
  py::dict hooks;

  HookMaps maps() const {
    if (py::getattr(module, kHooks, py::none()).is(map)) return maps_of(module, map);
    HookMaps fresh = new_maps();  // the map was moved by hand: its flags are not known
    fresh.hooks = map;
    return fresh;
  }
};

// The hook maps saved by the scopes now open, each with the number of scopes that saved it.
std::unordered_map<PyObject*, int>& open_maps() {
  static auto* maps = new std::unordered_map<PyObject*, int>();
  return *maps;
}

// One open scope: what it saved, by name. Its maps count as open until it is left, or until it
// is dropped (when the walk on entry fails).
struct Scope {
  std::vector<SavedHooks> saved;
  py::dict position;  // name -> index in `saved`
  bool counted = true;

  ~Scope() { close(); }

  void close() {
    if (!counted) return;
    counted = false;
    auto& open = open_maps();
    for (const SavedHooks& s : saved) {
      auto it = open.find(s.map.ptr());
      if (it != open.end() && --it->second == 0) open.erase(it);
    }
  }

  const SavedHooks& under(py::handle name) const {
    PyObject* at = PyDict_GetItemWithError(position.ptr(), name.ptr());
    if (!at) {
      if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, name.ptr());
      throw py::error_already_set();
    }
    return saved[PyLong_AsSize_t(at)];
  }
};

// Saves the hooks of `module` under the next position of `scope` and idles them in place.
void park_forward_hooks(Scope& scope, py::handle module, const py::object& own) {
  static py::handle idle = py::cpp_function([](const py::args&, const py::kwargs&) { return py::none(); },
                                            py::name("suspended_forward_hook"))
                               .release();
  py::dict hooks;
  bool map = PyDict_Check(own.ptr());
  if (map && PyDict_Update(hooks.ptr(), own.ptr()) != 0) throw py::error_already_set();
  // Saved before any hook is idled, so that a walk failing from here on restores this one too.
  scope.saved.push_back({py::reinterpret_borrow<py::object>(module), own, hooks});
  if (!map) return;
  ++open_maps()[own.ptr()];
  for (auto item : hooks)
    if (PyObject_SetItem(own.ptr(), item.first.ptr(), idle.ptr()) != 0) throw py::error_already_set();
}

void unpark_forward_hooks(const SavedHooks& saved) {
  for (auto item : saved.hooks) {
    // A hook removed through its handle inside the scope stays removed.
    int present = PyDict_Contains(saved.map.ptr(), item.first.ptr());
    if (present < 0) throw py::error_already_set();
    if (present && PyObject_SetItem(saved.map.ptr(), item.first.ptr(), item.second.ptr()) != 0)
      throw py::error_already_set();
  }
}

bool has(py::handle map, py::handle id) {
  if (!PyDict_Check(map.ptr())) return false;
  int present = PyDict_Contains(map.ptr(), id.ptr());
  if (present < 0) throw py::error_already_set();
  return present == 1;
}

// The ids of a hook map, as a list of their own.
py::list keys_of(py::handle map) {
  PyObject* keys = PyDict_Keys(map.ptr());
  if (!keys) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(keys);
}

// Adds hook `id` to `to` with the flags it has in `from`, after the hooks already there; with
// `take`, removes it and its flags from `from`.
void move_hook(const HookMaps& from, const HookMaps& to, py::handle id, bool take) {
  if (has(to.hooks, id)) return;
  if (PyObject_SetItem(to.hooks.ptr(), id.ptr(), py::object(from.hooks[id]).ptr()) != 0) throw py::error_already_set();
  for (auto [src, dst] : {std::pair{&from.with_kwargs, &to.with_kwargs}, std::pair{&from.always_called, &to.always_called}}) {
    if (!has(*src, id)) continue;
    if (PyDict_Check(dst->ptr()) && PyObject_SetItem(dst->ptr(), id.ptr(), py::object((*src)[id]).ptr()) != 0)
      throw py::error_already_set();
    if (take && PyObject_DelItem(src->ptr(), id.ptr()) != 0) throw py::error_already_set();
  }
  if (take && PyObject_DelItem(from.hooks.ptr(), id.ptr()) != 0) throw py::error_already_set();
}

// A module found on leaving under a name whose saved map it does not hold.
struct Found {
  size_t name;  // index of the name's entry in the scope
  py::object module;
  HookMaps current;
};

// Hands the saved maps to the modules now found under their names, for the names in `found`.
void settle(const Scope& scope, const std::vector<Found>& found) {
  const auto& open = open_maps();
  std::unordered_map<PyObject*, size_t> ours;  // saved hook map -> its entry
  for (size_t i = 0; i < scope.saved.size(); ++i)
    if (PyDict_Check(scope.saved[i].map.ptr())) ours.emplace(scope.saved[i].map.ptr(), i);
  auto saved_elsewhere = [&](py::handle map) {
    auto it = open.find(map.ptr());
    return it != open.end() && it->second > (ours.count(map.ptr()) ? 1 : 0);
  };

  // Each module concerned:
  struct Outcome {
    py::object module;
    HookMaps current, end;  // the maps it holds on leaving, and those it ends with
  };
  std::vector<Outcome> outcomes;
  std::unordered_map<PyObject*, size_t> outcome_of;  // module -> index in outcomes

  // The module found under a name takes the maps saved there, unless another open scope saved
  // either those or the ones it holds.
  std::vector<std::optional<size_t>> taker(scope.saved.size());
  for (size_t k = 0; k < found.size(); ++k) {
    const Found& f = found[k];
    outcome_of.emplace(f.module.ptr(), outcomes.size());
    outcomes.push_back({f.module, f.current, f.current});
    if (!saved_elsewhere(f.current.hooks) && !saved_elsewhere(scope.saved[f.name].map)) taker[f.name] = k;
  }
  for (size_t k = 0; k < found.size(); ++k) {
    const Found& f = found[k];
    if (taker[f.name] == k) {
      outcomes[k].end = scope.saved[f.name].maps();
    } else if (auto it = ours.find(f.current.hooks.ptr()); it != ours.end() && taker[it->second]) {
      outcomes[k].end = new_maps();  // the map it holds goes to the module now under its name
    }
  }
  // A module that held a map handed to another and is no longer in the tree gets new maps.
  for (size_t j = 0; j < scope.saved.size(); ++j) {
    const SavedHooks& s = scope.saved[j];
    if (!taker[j] || outcome_of.count(s.module.ptr())) continue;
    if (!py::getattr(s.module, kHooks, py::none()).is(s.map)) continue;
    outcome_of.emplace(s.module.ptr(), outcomes.size());
    outcomes.push_back({s.module, s.maps(), new_maps()});
  }

  // The hooks registered inside the scope on the holder of a saved map that changes module
  // leave that map and go with the holder to its new maps. All of them leave before any
  // arrives, so that none leaves twice.
  std::vector<std::pair<size_t, HookMaps>> leaving;  // (outcome, the hooks leaving with it)
  for (const SavedHooks& s : scope.saved) {
    auto at = outcome_of.find(s.module.ptr());
    if (at == outcome_of.end() || !ours.count(s.map.ptr())) continue;
    const Outcome& o = outcomes[at->second];
    if (!o.current.hooks.is(s.map) || o.end.hooks.is(s.map)) continue;
    HookMaps out = new_maps();
    for (py::handle id : keys_of(s.map))
      if (!has(s.hooks, id)) move_hook(o.current, out, id, true);
    leaving.emplace_back(at->second, std::move(out));
  }
  for (const auto& [o, out] : leaving)
    for (py::handle id : out.hooks) move_hook(out, outcomes[o].end, id, false);
  // The hooks a module brought in a map of its own join the saved ones it takes; their handles
  // point at that map, which no module holds any more.
  for (size_t k = 0; k < found.size(); ++k) {
    const Outcome& o = outcomes[k];
    if (o.end.hooks.is(o.current.hooks) || ours.count(o.current.hooks.ptr()) || !PyDict_Check(o.current.hooks.ptr()) ||
        !PyDict_Check(o.end.hooks.ptr()))
      continue;
    for (py::handle id : keys_of(o.current.hooks)) move_hook(o.current, o.end, id, false);
  }
  for (const Outcome& o : outcomes)
    if (!o.end.hooks.is(o.current.hooks)) give_maps(o.module, o.end);
}

}  // namespace

Leave suspend_forward_hooks(const Args& args) {
  py::object module = args["module"];
  auto scope = std::make_shared<Scope>();
  try {
    for (py::handle item : module.attr("named_modules")()) {
      py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
      py::object m = pair[1];
      py::object own = py::getattr(m, kHooks, py::none());
      if (own.is_none() && !py::hasattr(m, kHooks)) continue;
      park_forward_hooks(*scope, m, own);
      scope->position[pair[0]] = py::int_(scope->saved.size() - 1);
    }
  } catch (py::error_already_set&) {
    std::optional<py::error_already_set> cleanup;
    for (const auto& own : scope->saved)
      runtime::run_keeping_first_error(cleanup, "restoring forward hooks", [&] { unpark_forward_hooks(own); });
    if (cleanup) cleanup->discard_as_unraisable("restoring forward hooks");
    throw;
  }
  return [module, scope](py::handle, py::handle, py::handle) -> bool {
    std::optional<py::error_already_set> first;
    // The names whose module does not hold the map saved there.
    std::vector<Found> found;
    // Every module found by name gets its hooks back, even when a name has none saved.
    runtime::run_keeping_first_error(first, "restoring forward hooks", [&] {
      for (py::handle item : module.attr("named_modules")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        py::object m = pair[1];
        runtime::run_keeping_first_error(first, "restoring forward hooks", [&] {
          const SavedHooks& own = scope->under(pair[0]);
          unpark_forward_hooks(own);
          py::object current = py::getattr(m, kHooks, py::none());
          if (!current.is(own.map))
            found.push_back({static_cast<size_t>(&own - scope->saved.data()), m, maps_of(m, std::move(current))});
        });
      }
    });
    if (!found.empty())
      runtime::run_keeping_first_error(first, "restoring forward hooks", [&] { settle(*scope, found); });
    scope->close();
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

// Refuses a path argument that is no valid text: one that cannot be written as UTF-8
// (`fix_utf8` says what to do) or that holds a NUL character (`fix_nul`).
void refuse_invalid_text(const std::string& name, py::handle path, const std::string& fix_utf8,
                         const std::string& fix_nul) {
  if (!is_valid_text(path)) {
    raise_qor("NotSupportedError",
              py::str("`" + name + "` " + py::repr(path).cast<std::string>() +
                      " is not valid text (it holds characters that cannot be written as UTF-8); " + fix_utf8));
  }
  if (holds_nul(path)) {
    raise_qor("NotSupportedError",
              py::str("`" + name + "` " + py::repr(path).cast<std::string>() +
                      " is not valid text (it holds a NUL character, which no path can hold); " + fix_nul));
  }
}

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
  refuse_invalid_text("model_name_or_path", path, "rename the checkpoint directory.",
                      "give a checkpoint directory or a hub model name without it.");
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
  refuse_invalid_text("cache_dir", path, "choose a cache folder whose name is valid text.",
                      "give a cache folder without it.");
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
                      "Context manager that suspends the forward hooks of a module tree; every module keeps its own "
                      "hook map objects, so removal handles keep working. A module put in place of another under "
                      "the same name inside the scope takes over the maps saved under that name, so the handles of "
                      "the saved hooks still reach them; the module it replaced gets new maps of its own, and a "
                      "hook registered inside the scope stays with the module it was registered on. A handle reaches "
                      "only the map its hook was registered in: the hooks that change maps this way (those the new "
                      "module held itself, and those registered inside the scope on the replaced or the new module) "
                      "can no longer be removed through their handles; delete them by the handle's id from the "
                      "module's _forward_hooks.");
  m.attr("release_memory") = function("release_memory", {"*args", "**kwargs"}, release_memory,
                                                 "Collect garbage and empty the CUDA cache.");
  m.attr("check_paths_and_load_config") = function("check_paths_and_load_config",
      {"model_name_or_path", "model_output_path", {"cache_dir", py::none()}, {"trust_remote_code", py::bool_(false)}},
      check_paths_and_load_config, "Validate the model and output paths and load the model configuration.");
}

}  // namespace qor
