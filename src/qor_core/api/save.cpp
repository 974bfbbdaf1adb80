// The staged save of a quantized checkpoint. Everything is first written into a hidden staging
// folder on save_dir's file system and checked there; only a complete checkpoint is moved into
// save_dir, each file by rename, so a symlink or hard link found in save_dir is replaced and the
// file it points to is never written.
#include "api/save.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace qor {
namespace {

namespace fs = std::filesystem;

std::string str_of(py::handle h) { return py::str(h).cast<std::string>(); }

fs::path path_of(py::handle p) {
  return fs::path(py::module_::import("os").attr("fspath")(p).cast<std::string>());
}

// The file names an earlier save may have left with weights in them.
bool is_weight_file(std::string_view name) {
  return (name.starts_with("model") && name.ends_with(".safetensors")) || name.ends_with(".safetensors.index.json") ||
         (name.starts_with("pytorch_model") && (name.ends_with(".bin") || name.ends_with(".bin.index.json")));
}

bool same_device(const fs::path& a, const fs::path& b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

void discard(const fs::path& dir) {
  std::error_code ignored;
  if (!dir.empty()) fs::remove_all(dir, ignored);
}

// The Python error a C++ failure stands for, to chain it as the cause.
py::object python_error_of(const std::exception& e) {
  py::object builtins = py::module_::import("builtins");
  if (auto* fe = dynamic_cast<const fs::filesystem_error*>(&e))
    return builtins.attr("OSError")(fe->code().value(), fe->code().message(), fe->path1().string());
  return builtins.attr("RuntimeError")(e.what());
}

std::string text_of_error(py::handle err) {
  std::string text = str_of(err);
  return text.empty() ? str_of(py::type::handle_of(err).attr("__name__")) : text;
}

py::object read_json(const fs::path& file) {
  py::object text = py::module_::import("pathlib").attr("Path")(file.string()).attr("read_text")("utf-8");
  return py::module_::import("json").attr("loads")(text);
}

// ---------------------------------------------------------------- staging folder
// A fresh hidden folder beside save_dir (in its nearest existing ancestor while save_dir does
// not exist yet). Renames work within one file system only: when that folder cannot be made or
// lies on another file system than an existing save_dir (a mount point), the folder is made
// inside save_dir instead.
fs::path make_staging(const fs::path& target) {
  py::object mkdtemp = py::module_::import("tempfile").attr("mkdtemp");
  auto make_in = [&](const fs::path& dir) {
    return fs::path(mkdtemp(py::arg("prefix") = ".qor-save-", py::arg("dir") = dir.string()).cast<std::string>());
  };
  fs::path base = target.parent_path();
  while (!fs::exists(base) && base.has_relative_path()) base = base.parent_path();
  bool target_exists = fs::is_directory(target);
  try {
    fs::path staging = make_in(base);
    if (!target_exists || same_device(staging, target)) return staging;
    discard(staging);
  } catch (py::error_already_set& e) {
    if (!target_exists || !error_matches(e, PyExc_OSError)) throw;
  }
  return make_in(target);
}

// ---------------------------------------------------------------- remote code
// The file of a module of the checkpoint folder ("modeling_x" -> "modeling_x.py"), once.
void add_module(const std::string& module, std::vector<std::string>& files) {
  std::string file = module + ".py";
  // Only plain file names of the checkpoint folder.
  if (module.empty() || file.front() == '.' || file.find_first_of("/\\") != std::string::npos) return;
  if (std::find(files.begin(), files.end(), file) == files.end()) files.push_back(file);
}

// The module an `auto_map` entry names ("modeling_x.Class"); an entry may also be a list (a
// tokenizer's slow and fast classes). References into another repository
// ("org/repo--modeling_x.Class") load from there and need no file here.
void add_module_of(py::handle ref, std::vector<std::string>& files) {
  if (PyList_Check(ref.ptr()) || PyTuple_Check(ref.ptr())) {
    for (auto item : ref) add_module_of(item, files);
    return;
  }
  if (!PyUnicode_Check(ref.ptr())) return;
  std::string name = ref.cast<std::string>();
  auto dot = name.rfind('.');
  if (name.find("--") != std::string::npos || dot == std::string::npos) return;
  add_module(name.substr(0, dot), files);
}

// Copies the modelling files that the saved config.json's `auto_map` names, and the files they
// import relatively, from the source checkpoint (a folder, or the hub cache for a hub name), so
// that the saved checkpoint loads the way the source does, whichever class loaded the model.
void copy_remote_code(const fs::path& staging, py::handle source, py::handle cache_dir) {
  fs::path config_file = staging / "config.json";
  if (!fs::is_regular_file(config_file)) return;
  py::object auto_map = read_json(config_file).attr("get")("auto_map");
  if (!PyDict_Check(auto_map.ptr())) return;
  std::vector<std::string> files;
  for (auto item : py::reinterpret_borrow<py::dict>(auto_map)) add_module_of(item.second, files);
  if (files.empty()) return;

  py::object cached_file = py::module_::import("transformers.utils").attr("cached_file");
  py::object relative_imports = py::module_::import("transformers.dynamic_module_utils").attr("get_relative_imports");
  py::object copyfile = py::module_::import("shutil").attr("copyfile");
  for (size_t i = 0; i < files.size(); ++i) {  // grows by the relative imports found
    py::object found = cached_file(source, files[i], py::arg("cache_dir") = cache_dir,
                                   py::arg("_raise_exceptions_for_gated_repo") = false,
                                   py::arg("_raise_exceptions_for_missing_entries") = false,
                                   py::arg("_raise_exceptions_for_connection_errors") = false);
    if (found.is_none()) {
      if (!fs::exists(staging / files[i]))
        get("logger").attr("warning")(
            "config.json's `auto_map` names `%s`, which '%s' does not hold; the saved checkpoint cannot be loaded "
            "with `trust_remote_code=True`.",
            files[i], source);
      continue;
    }
    copyfile(found, (staging / files[i]).string());
    for (auto name : relative_imports(found)) add_module(str_of(name), files);
  }
}

// ---------------------------------------------------------------- checks
// Transformers reports some failed saves only in its log; make sure the checkpoint is whole.
void confirm_saved(const fs::path& dir, const std::string& shown, py::handle tokenizer_files) {
  auto fail = [&](const std::string& what) {
    raise_qor("QORException",
              py::str("The quantized model was not saved: " + what + " is missing in `save_dir` ('" + shown + "')."));
  };
  if (!fs::is_regular_file(dir / "config.json")) fail("config.json");
  if (!read_json(dir / "config.json").contains("quantization_config")) fail("`quantization_config` of config.json");

  bool indexed = false;
  for (const char* index_name : {"model.safetensors.index.json", "pytorch_model.bin.index.json"}) {
    fs::path index = dir / index_name;
    if (!fs::is_regular_file(index)) continue;
    py::object weight_map = read_json(index).attr("get")("weight_map", py::dict());
    for (auto item : py::reinterpret_borrow<py::dict>(weight_map)) {
      std::string shard = str_of(item.second);
      if (!fs::is_regular_file(dir / shard)) fail("the weight file " + shard);
    }
    indexed = true;
    break;
  }
  if (!indexed && !fs::is_regular_file(dir / "model.safetensors") && !fs::is_regular_file(dir / "pytorch_model.bin"))
    fail("the weight file model.safetensors");

  // The files the tokenizer reports as saved; added_tokens.json is reported even when there was
  // nothing to write into it.
  bool tokenizer_config = false;
  for (auto item : tokenizer_files) {
    fs::path file(str_of(item));
    if (file.filename() == "added_tokens.json") continue;
    if (!fs::is_regular_file(file)) fail("the tokenizer file " + file.lexically_relative(dir).string());
    tokenizer_config |= file.filename() == "tokenizer_config.json";
  }
  if (!tokenizer_config) fail("the tokenizer file tokenizer_config.json");
}

// The staged files, relative to the staging folder, config.json last: it is what tells a reader
// that the folder holds a quantized checkpoint.
std::vector<fs::path> staged_files(const fs::path& staging) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(staging))
    if (entry.is_regular_file()) files.push_back(entry.path().lexically_relative(staging));
  std::stable_partition(files.begin(), files.end(), [](const fs::path& f) { return f != "config.json"; });
  return files;
}

// Refuses, before anything is moved, a save_dir entry that a rename cannot replace.
void check_targets(const fs::path& target, const std::vector<fs::path>& files, const std::string& shown) {
  for (const auto& rel : files) {
    fs::path at = target;
    for (const auto& part : rel) {
      at /= part;
      auto st = fs::symlink_status(at);
      bool last = at == target / rel;
      if (!fs::exists(st) || fs::is_symlink(st)) break;
      if (last ? fs::is_directory(st) : !fs::is_directory(st))
        raise_qor("QORException", py::str("The quantized model was not saved: '" + at.string() + "' in `save_dir` ('" +
                                          shown + "') is in the way of the checkpoint file " + rel.string() + "."));
    }
  }
}

// ---------------------------------------------------------------- the move
// A folder of save_dir that is a symlink is replaced by a real one, never written through.
void make_real_dirs(const fs::path& target, const fs::path& rel_dir) {
  fs::path at = target;
  for (const auto& part : rel_dir) {
    at /= part;
    auto st = fs::symlink_status(at);
    if (fs::is_symlink(st)) fs::remove(at);
    if (!fs::is_directory(fs::symlink_status(at))) fs::create_directory(at);
  }
}

// Pure file-system calls, no Python code: an interrupt cannot stop it half-way.
void move_into(const fs::path& staging, const fs::path& target, const std::vector<fs::path>& files) {
  fs::create_directories(target);
  for (const auto& rel : files) {
    make_real_dirs(target, rel.parent_path());
    fs::rename(staging / rel, target / rel);
  }
  for (const auto& entry : fs::directory_iterator(target)) {
    std::string name = entry.path().filename().string();
    if (!is_weight_file(name) || fs::is_directory(entry.symlink_status())) continue;
    if (std::find(files.begin(), files.end(), fs::path(name)) == files.end()) fs::remove(entry.path());
  }
}

}  // namespace

void save_checkpoint(py::handle model, py::handle tokenizer, py::handle save_dir, py::handle max_shard_size,
                     py::handle source, py::handle cache_dir) {
  std::string shown = str_of(save_dir);
  fs::path target, staging;
  std::vector<fs::path> files;
  auto fail = [&](const std::string& what, py::handle cause) {
    discard(staging);
    raise_qor_from("QORException", py::str(what + text_of_error(cause)), cause);
  };
  const std::string unchanged =
      "The quantized model could not be saved; `save_dir` ('" + shown + "') was left as it was: ";
  try {
    target = fs::weakly_canonical(fs::absolute(path_of(save_dir)));
    if (fs::exists(target) && !fs::is_directory(target))
      raise_qor("QORException", py::str("The quantized model was not saved: `save_dir` ('" + shown +
                                        "') exists and is not a directory."));
    staging = make_staging(target);
    py::str staging_dir(staging.string());
    model.attr("save_pretrained")(py::arg("save_directory") = staging_dir, py::arg("max_shard_size") = max_shard_size);
    copy_remote_code(staging, source, cache_dir);
    py::object tokenizer_files = tokenizer.attr("save_pretrained")(py::arg("save_directory") = staging_dir);
    confirm_saved(staging, shown, tokenizer_files);
    files = staged_files(staging);
    check_targets(target, files, shown);
  } catch (py::error_already_set& e) {
    if (error_matches(e, PyExc_Exception) && !error_matches(e, get("QORException"))) fail(unchanged, e.value());
    discard(staging);
    throw;
  } catch (const std::exception& e) {
    fail(unchanged, python_error_of(e));
  }

  try {
    move_into(staging, target, files);
  } catch (const std::exception& e) {
    fail("Moving the saved checkpoint into `save_dir` ('" + shown +
             "') failed part-way; it may hold an incomplete checkpoint: ",
         python_error_of(e));
  }
  discard(staging);
}

}  // namespace qor
