// Checks of the inputs of `quantize` (made before any weight is read, in the dry run too) and
// of the weights and results of a run (made before anything is written).
#include "api/checks.h"

#include "api/save.h"

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/finite.h"
#include "pipeline/common.h"

namespace qor {
namespace {

std::string str_of(py::handle h) { return py::str(h).cast<std::string>(); }
std::string repr_of(py::handle h) { return py::repr(h).cast<std::string>(); }

bool truth(py::handle h) {
  int r = PyObject_IsTrue(h.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool is_int(py::handle h) { return PyLong_Check(h.ptr()) && !PyBool_Check(h.ptr()); }

// getattr(obj, name), or a null object when the attribute is missing (or, with `tolerated`
// PyExc_Exception, cannot be read at all).
py::object attr_or_null(py::handle obj, const char* name, PyObject* tolerated = PyExc_AttributeError) {
  PyObject* r = PyObject_GetAttrString(obj.ptr(), name);
  if (r) return py::reinterpret_steal<py::object>(r);
  if (!PyErr_ExceptionMatches(tolerated)) throw py::error_already_set();
  PyErr_Clear();
  return py::object();
}

std::string type_name(py::handle obj) {
  py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()));
  std::string module = str_of(type.attr("__module__"));
  std::string name = str_of(type.attr("__qualname__"));
  return module == "builtins" ? name : module + "." + name;
}

std::string shape_of(py::handle t) {
  std::string out = "(";
  int n = 0;
  for (py::handle d : t.attr("shape")) out += (n++ ? ", " : "") + str_of(d);
  return out + (n == 1 ? ",)" : ")");
}

// An error's class and the start of its text on one line (its whole text stays in the cause).
std::string first_line(py::handle err) {
  std::string line;
  for (char c : str_of(err)) {
    bool blank = c == ' ' || c == '\n' || c == '\t';
    if (blank && (line.empty() || line.back() == ' ')) continue;
    line += blank ? ' ' : c;
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  if (line.empty()) return type_name(err);
  if (line.size() > 200) line = line.substr(0, 200) + "...";
  return type_name(err) + ": " + line;
}

[[noreturn]] void not_supported(const std::string& detail) { raise_qor("NotSupportedError", py::str(detail)); }

// ---------------------------------------------------------------- calibration data
const char* kCalibDataShape =
    "\nCalibration data must be a list (or torch `Dataset`, or Hugging Face `datasets.Dataset` in torch format) of "
    "samples, each a mapping from forward-argument names to one sequence's 1-D tensors, such as "
    "{\"input_ids\": ids, \"attention_mask\": mask}, or a `DataLoader` that yields batches of such mappings.";

[[noreturn]] void refuse_data(const std::string& why) {
  raise_qor("DatasetConfigError", py::str(why + kCalibDataShape));
}

std::string keys_of(py::handle mapping) {
  std::string out;
  int n = 0;
  for (py::handle key : mapping.attr("keys")()) {
    if (n == 6) return out + ", ...";
    out += (n++ ? ", " : "") + repr_of(key);
  }
  return out;
}

// ---------------------------------------------------------------- randomness the checks draw on
// getattr(obj, name), or a null object when the attribute is missing or cannot be read.
py::object attr_quiet(py::handle obj, const char* name) { return attr_or_null(obj, name, PyExc_Exception); }

// Reading a sample or starting a DataLoader's iteration can draw random numbers: the loader's base
// seed and a shuffle come from torch's generator or from the loader's and samplers' own ones, and a
// sampler or a dataset may draw from Python's `random`, from NumPy's, or from a generator object
// of its own. Their states are saved before the checks, put back before each of the two reads of
// a stream and again when the checks end, so that the run computes what it would without them.
class RandomStates {
 public:
  explicit RandomStates(py::handle data) {
    py::object torch = py::module_::import("torch");
    torch_state_ = torch.attr("random").attr("get_rng_state")();
    py::object random = py::module_::import("random");
    random_state_ = random.attr("getstate")();
    py::object modules = py::module_::import("sys").attr("modules");
    if (truth(modules.attr("__contains__")("numpy"))) {
      numpy_random_ = attr_or_null(modules["numpy"], "random");
      if (numpy_random_) numpy_state_ = numpy_random_.attr("get_state")();
    }
    // The objects that may hold generators of their own: the data, and a DataLoader's dataset,
    // sampler and batch sampler (with that one's sampler), under any attribute name.
    std::vector<py::object> holders{py::reinterpret_borrow<py::object>(data)};
    if (py::isinstance(data, py::module_::import("torch.utils.data").attr("DataLoader"))) {
      for (const char* name : {"dataset", "sampler", "batch_sampler"})
        if (py::object held = attr_quiet(data, name)) holders.push_back(held);
      if (py::object batches = attr_quiet(data, "batch_sampler"))
        if (py::object sampler = attr_quiet(batches, "sampler")) holders.push_back(sampler);
    }
    py::object Generator = torch.attr("Generator");
    py::object Random = random.attr("Random");
    py::object SystemRandom = random.attr("SystemRandom");  // draws from the system: no state
    auto add = [&](py::handle g) {
      bool is_torch = py::isinstance(g, Generator);
      if (!is_torch && (!py::isinstance(g, Random) || py::isinstance(g, SystemRandom))) return;
      for (const Held& held : generators_)
        if (held.generator.is(g)) return;
      generators_.push_back({py::reinterpret_borrow<py::object>(g), is_torch,
                             is_torch ? g.attr("get_state")() : g.attr("getstate")()});
    };
    for (const py::object& holder : holders) {
      if (holder.is_none()) continue;
      if (py::object g = attr_quiet(holder, "generator")) add(g);
      PyObject* dict = PyObject_GenericGetDict(holder.ptr(), nullptr);
      if (!dict) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();  // no instance dictionary (slots, builtins)
        continue;
      }
      py::object fields = py::reinterpret_steal<py::object>(dict);
      if (!PyDict_Check(fields.ptr())) continue;
      for (auto item : py::reinterpret_borrow<py::dict>(fields)) add(item.second);
    }
  }

  void restore() const {
    py::module_::import("torch").attr("random").attr("set_rng_state")(torch_state_);
    py::module_::import("random").attr("setstate")(random_state_);
    if (numpy_random_) numpy_random_.attr("set_state")(numpy_state_);
    for (const Held& held : generators_) held.generator.attr(held.is_torch ? "set_state" : "setstate")(held.state);
  }

 private:
  struct Held {
    py::object generator;
    bool is_torch;
    py::object state;
  };
  py::object torch_state_, random_state_, numpy_random_, numpy_state_;
  std::vector<Held> generators_;
};

// ---------------------------------------------------------------- data that can be read only once
// Calibration reads its data several times: the batch-size trial (or the check of a given batch
// size) reads the first batch, the statistics pass all of it, each search all of it again. From
// data whose next iteration continues where the last one stopped, each read would take samples
// away from the next. `instead` says how to get data that can be read again; `read` tells that
// the checks have read from the data.
[[noreturn]] void refuse_one_shot(const std::string& what, const std::string& how, bool read,
                                  const std::string& instead) {
  raise_qor("DatasetConfigError",
            py::str(what + " can be read only once: " + how +
                    ". Calibration reads its data several times (the batch-size trial, the statistics pass, the "
                    "scale and clip searches), so it must be readable more than once, each iteration starting over "
                    "from the first sample. " + instead + "." +
                    (read ? " Make the stream anew for that: the checks have read from this one." : "")));
}

const char* kListInstead = "Pass a list of its samples instead: `list(stream)`";
const char* kLoaderListInstead =
    "Build the DataLoader over a list of the samples instead: `DataLoader(list(stream), ...)`";

// An iterator (a generator, `iter(list)`, a file): iterating it again gives back the iterator itself.
bool is_iterator(py::handle obj) {
  if (!PyIter_Check(obj.ptr())) return false;
  py::object again = py::reinterpret_steal<py::object>(PyObject_GetIter(obj.ptr()));
  if (!again) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return false;
  }
  return again.is(obj);
}

// Whether two new iterations of `iterable` are distinct iterators. A stream whose `__iter__`
// hands back one shared iterator is found here without reading anything from it.
bool restarts(py::handle iterable) {
  py::object first = py::reinterpret_steal<py::object>(PyObject_GetIter(iterable.ptr()));
  if (!first) throw py::error_already_set();
  py::object second = py::reinterpret_steal<py::object>(PyObject_GetIter(iterable.ptr()));
  if (!second) throw py::error_already_set();
  return !first.is(second);
}

// Whether two reads of a first sample (or batch) gave the same value: mappings of the same keys,
// sequences of the same length, tensors of the same dtype, shape and values, other values equal.
bool same_value(py::handle a, py::handle b) {
  if (a.is(b)) return true;
  py::object torch = py::module_::import("torch");
  py::object Tensor = torch.attr("Tensor");
  bool a_tensor = py::isinstance(a, Tensor), b_tensor = py::isinstance(b, Tensor);
  if (a_tensor || b_tensor) {
    if (!a_tensor || !b_tensor) return false;
    if (!a.attr("dtype").equal(b.attr("dtype")) || !a.attr("shape").equal(b.attr("shape"))) return false;
    if (!a.attr("device").equal(b.attr("device"))) return false;
    return truth(torch.attr("equal")(a, b));
  }
  py::object Mapping = py::module_::import("collections.abc").attr("Mapping");
  bool a_map = py::isinstance(a, Mapping), b_map = py::isinstance(b, Mapping);
  if (a_map || b_map) {
    if (!a_map || !b_map || py::len(a) != py::len(b)) return false;
    for (py::handle key : a.attr("keys")()) {
      if (!truth(b.attr("__contains__")(key))) return false;
      if (!same_value(a[key], b[key])) return false;
    }
    return true;
  }
  auto listlike = [](py::handle x) { return PyList_Check(x.ptr()) || PyTuple_Check(x.ptr()); };
  if (listlike(a) && listlike(b)) {
    py::sequence x = py::reinterpret_borrow<py::sequence>(a), y = py::reinterpret_borrow<py::sequence>(b);
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i)
      if (!same_value(x[i], y[i])) return false;
    return true;
  }
  int equal = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (equal < 0) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();  // an elementwise comparison (an array) that gives no single answer
    return false;
  }
  return equal == 1;
}

// The first item of a new iteration of `iterable`; `empty` is set when it yields nothing.
py::object first_item(py::handle iterable, bool& empty) {
  py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(iterable.ptr()));
  if (!it) throw py::error_already_set();
  PyObject* item = PyIter_Next(it.ptr());
  if (item) return py::reinterpret_steal<py::object>(item);
  if (PyErr_Occurred()) throw py::error_already_set();
  empty = true;
  return py::object();
}

// The first item of the data (as `read` takes it from a new iteration), read twice; refuses data
// whose second iteration does not start with what the first started with. The randomness is put
// back before each read, so data shuffled by a seeded generator starts the same way both times.
// `empty` is set when the first read finds nothing.
py::object read_twice(const std::function<py::object(bool&)>& read, const RandomStates& rng, bool& empty,
                      const std::string& what, const std::string& instead) {
  rng.restore();
  py::object first = read(empty);
  if (empty) return first;
  rng.restore();
  bool none = false;
  py::object again = read(none);
  if (none)
    refuse_one_shot(what, "its second iteration yielded nothing after the first had yielded data", true, instead);
  if (!same_value(first, again)) {
    refuse_one_shot(what, "its second iteration did not start over, but began with another item than the first",
                    true, instead);
  }
  return first;
}

// The first sample of a dataset, or a null object when it cannot be read without guessing.
// `empty` is set when the dataset turns out to have no samples. A stream is read a second time,
// to see that it starts over.
py::object first_sample(py::handle data, bool& empty, const RandomStates& rng) {
  py::object torch_data = py::module_::import("torch.utils.data");
  if (py::isinstance(data, torch_data.attr("IterableDataset"))) {
    std::string what = "`calib_dataset` (a `" + type_name(data) + "`, an `IterableDataset`)";
    if (!restarts(data))
      refuse_one_shot(what, "every iteration continues the one iterator its `__iter__` returns", false, kListInstead);
    return read_twice([&](bool& none) { return first_item(data, none); }, rng, empty, what, kListInstead);
  }
  if (is_iterator(data)) {
    refuse_one_shot("`calib_dataset` (a `" + type_name(data) + "`) is an iterator, which",
                    "iterating it again continues it", false, kListInstead);
  }
  if (!py::hasattr(data, "__getitem__")) {
    refuse_data("`calib_dataset` is a `" + type_name(data) +
                "`, which a DataLoader cannot take samples from by index.");
  }
  try {
    return data[py::int_(0)];
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_IndexError)) {
      empty = true;
      return py::object();
    }
    if (!e.matches(PyExc_Exception)) throw;
    return py::object();  // an unusual dataset: the loader stage reports what it makes of it
  }
}

// `where` names the sample by its index, for a sample after the first.
[[noreturn]] void refuse_no_tokens(py::handle ids, const std::string& what, const std::string& where = "") {
  raise_qor("DatasetConfigError",
            py::str(what + " `input_ids` hold no tokens (shape " + shape_of(ids) + where +
                    "): a forward pass needs at least one token per sequence. Leave empty texts out of the "
                    "calibration data."));
}

// The token ids of the first sample (or batch) are at least one and index the model's vocabulary
// of `vocab` tokens (unknown when not positive): the embedding takes int64 or int32 ids from 0 to
// vocab - 1, and a sequence of no tokens fails the model's first reshape.
void check_token_ids(py::handle ids, const std::string& what, int64_t vocab) {
  py::object torch = py::module_::import("torch");
  std::string size = vocab > 0 ? "the model's vocabulary of " + std::to_string(vocab) + " tokens (`vocab_size`; ids 0 to " +
                                     std::to_string(vocab - 1) + ")"
                               : "the model's vocabulary";
  py::object dtype = ids.attr("dtype");
  if (!dtype.equal(torch.attr("int64")) && !dtype.equal(torch.attr("int32"))) {
    raise_qor("DatasetConfigError",
              py::str(what + " `input_ids` are of dtype " + str_of(dtype) +
                      ", not integers: token ids must be torch.long (or torch.int32) values that index " + size + "."));
  }
  if (ids.attr("numel")().cast<int64_t>() == 0) refuse_no_tokens(ids, what);
  int64_t low = ids.attr("min")().attr("item")().cast<int64_t>();
  int64_t high = ids.attr("max")().attr("item")().cast<int64_t>();
  int64_t bad = low < 0 ? low : high;
  if (low >= 0 && (vocab <= 0 || high < vocab)) return;
  raise_qor("DatasetConfigError",
            py::str(what + " `input_ids` hold the token id " + std::to_string(bad) + ", outside " + size +
                    ". Tokenize the calibration text with this checkpoint's own tokenizer."));
}

// `labels` would make every calibration forward compute a loss against the shortened logits.
void refuse_labels(py::handle mapping, const std::string& what) {
  if (!truth(mapping.attr("__contains__")("labels"))) return;
  raise_qor("DatasetConfigError",
            py::str(what + " carries `labels`: calibration runs the model's forward passes without a loss, and "
                           "the labels would make them fail. Leave `labels` out of the calibration data (for a "
                           "Hugging Face dataset, `dataset.remove_columns(\"labels\")`)."));
}

void check_sample(py::handle sample, int64_t vocab) {
  py::object torch = py::module_::import("torch");
  py::object Mapping = py::module_::import("collections.abc").attr("Mapping");
  if (py::isinstance(sample, torch.attr("Tensor"))) {
    refuse_data("The first sample is a plain tensor of shape " + shape_of(sample) +
                ", not a mapping from forward-argument names to tensors.");
  }
  if (!py::isinstance(sample, Mapping)) {
    refuse_data("The first sample is a `" + type_name(sample) +
                "`, not a mapping from forward-argument names to tensors.");
  }
  if (!truth(sample.attr("__contains__")("input_ids")) && !truth(sample.attr("__contains__")("inputs_embeds"))) {
    refuse_data("The first sample has no `input_ids` (its keys: " + keys_of(sample) + ").");
  }
  for (const char* key : {"input_ids", "attention_mask"}) {
    if (!truth(sample.attr("__contains__")(key))) continue;
    py::object value = sample[py::str(key)];
    if (!py::isinstance(value, torch.attr("Tensor"))) {
      refuse_data("The first sample's `" + std::string(key) + "` is a `" + type_name(value) +
                  "`, not a tensor (for a Hugging Face dataset, call `set_format(\"torch\", columns=[...])`).");
    }
    if (value.attr("dim")().cast<int64_t>() != 1) {
      refuse_data("The first sample's `" + std::string(key) + "` has shape " + shape_of(value) +
                  ": a sample is one sequence, a 1-D tensor; the loader adds the batch dimension "
                  "(split a batch into samples, or use `ids.squeeze(0)` for a batch of one).");
    }
  }
  refuse_labels(sample, "The first sample");
  if (truth(sample.attr("__contains__")("input_ids"))) check_token_ids(sample["input_ids"], "The first sample's", vocab);
}

// Every later sample of a sized, indexable dataset holds at least one token: an empty one fails
// the model's first reshape in the middle of the run (or, beside longer samples, the batch's
// stacking). Only the length of each sample's `input_ids` is looked at; a sample the loader
// cannot use for another reason is left to it.
void check_later_lengths(py::handle data, Py_ssize_t n) {
  py::object Tensor = py::module_::import("torch").attr("Tensor");
  py::object Mapping = py::module_::import("collections.abc").attr("Mapping");
  for (Py_ssize_t i = 1; i < n; ++i) {
    py::object sample;
    try {
      sample = data[py::int_(i)];
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      return;  // the loader reports what it makes of it
    }
    if (!py::isinstance(sample, Mapping) || !truth(sample.attr("__contains__")("input_ids"))) continue;
    py::object ids = sample["input_ids"];
    if (py::isinstance(ids, Tensor) && ids.attr("numel")().cast<int64_t>() == 0)
      refuse_no_tokens(ids, "Sample " + std::to_string(i) + "'s",
                       ", `calib_dataset[" + std::to_string(i) + "]`");
  }
}

// The first batch a caller's DataLoader yields: what the run hands the model as named arguments.
void check_loader_batch(py::handle batch, int64_t vocab) {
  py::object torch = py::module_::import("torch");
  py::object Mapping = py::module_::import("collections.abc").attr("Mapping");
  if (py::isinstance(batch, torch.attr("Tensor"))) {
    refuse_data("The DataLoader yields plain tensors (its first batch has shape " + shape_of(batch) +
                "), not mappings from forward-argument names to tensors.");
  }
  if (!py::isinstance(batch, Mapping)) {
    pipeline::check_batch(batch);  // tuples, lists and other objects that cannot be moved as a batch
    return;
  }
  if (!truth(batch.attr("__contains__")("input_ids")) && !truth(batch.attr("__contains__")("inputs_embeds"))) {
    refuse_data("The DataLoader's first batch has no `input_ids` (its keys: " + keys_of(batch) + ").");
  }
  refuse_labels(batch, "The DataLoader's first batch");
  if (!truth(batch.attr("__contains__")("input_ids"))) return;
  py::object ids = batch["input_ids"];
  if (!py::isinstance(ids, torch.attr("Tensor"))) {
    refuse_data("The DataLoader's first batch's `input_ids` is a `" + type_name(ids) + "`, not a tensor.");
  }
  check_token_ids(ids, "The DataLoader's first batch's", vocab);
}

// The first batch of `loader`; a failure to form it is the data's: samples of unequal lengths
// give the loader stage's own CalibBatchError, anything else a DatasetConfigError. `empty` is set
// when the loader yields nothing.
py::object first_batch_of(py::handle loader, const std::string& what, bool& empty) {
  try {
    return first_item(loader, empty);
  } catch (py::error_already_set& e) {
    if (!error_matches(e, PyExc_Exception) || error_matches(e, get("QORException"))) throw;
    std::string text = str_of(e.value());
    if (text.find("stack expects each tensor to be equal size") != std::string::npos)
      raise_qor_from("CalibBatchError", py::str(text), e.value());
    raise_qor_from("DatasetConfigError", py::str(what + " could not be formed (" + first_line(e.value()) + ")."),
                   e.value());
  }
}

// ---------------------------------------------------------------- file system
py::object os_path() { return py::module_::import("os").attr("path"); }

// Creates and removes a file in `dir`; the error when that fails.
void try_write(py::handle save_dir, const std::string& dir) {
  py::object os = py::module_::import("os");
  try {
    py::tuple made = py::module_::import("tempfile").attr("mkstemp")(py::arg("prefix") = ".qor-write-check-",
                                                                     py::arg("dir") = dir);
    // The file records its writer: one a killed check leaves is removed by the next run.
    try {
      os.attr("write")(made[0], py::bytes(writer_record(save_target(save_dir))));
    } catch (...) {
      os.attr("close")(made[0]);
      os.attr("unlink")(made[1]);
      throw;
    }
    os.attr("close")(made[0]);
    os.attr("unlink")(made[1]);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
    raise_qor_from("NotSupportedError",
                   py::str("'save_dir' (" + str_of(save_dir) + ") cannot be written: creating a file in '" + dir +
                           "' failed (" + first_line(e.value()) +
                           "). Choose a 'save_dir' on a writable file system, in a folder you can write to."),
                   e.value());
  }
}

// The path itself when it exists, else its nearest existing ancestor.
std::string nearest_existing(const std::string& path) {
  py::object p = os_path();
  std::string cur = path;
  while (!truth(p.attr("exists")(cur))) {
    std::string parent = str_of(p.attr("dirname")(cur));
    if (parent == cur) break;
    cur = parent;
  }
  return cur;
}

// Refuses a symbolic link on the way to save_dir that leads nowhere (a dangling link or a loop of
// links): the save would fail on it only after the whole run.
void refuse_dangling_link(py::handle save_dir, const std::string& path) {
  py::object p = os_path();
  std::string cur = path;
  while (!truth(p.attr("exists")(cur))) {
    if (truth(p.attr("islink")(cur))) {
      std::string to;
      try {
        to = " to '" + str_of(py::module_::import("os").attr("readlink")(cur)) + "'";
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
      }
      not_supported("'save_dir' (" + str_of(save_dir) + ") " +
                    (cur == path ? std::string("is a symbolic link") : "goes through the symbolic link '" + cur + "'") +
                    to + ", which leads to no existing file or folder. Create the folder it points to, or choose "
                    "another 'save_dir'.");
    }
    std::string parent = str_of(p.attr("dirname")(cur));
    if (parent == cur) break;
    cur = parent;
  }
}

// ---------------------------------------------------------------- configuration widths
// An integer attribute of the configuration, or -1.
int64_t int_field(py::handle config, const char* name) {
  py::object v = attr_or_null(config, name);
  if (!v || !is_int(v)) return -1;
  return v.cast<int64_t>();
}

struct Width {
  std::string what;  // the configuration fields it comes from
  std::string role;  // the layers it is a width of
  int64_t value;
  int64_t multiple;
};

}  // namespace

// ---------------------------------------------------------------- options
void check_flag(const char* name, py::handle value, bool none_allowed) {
  if (PyBool_Check(value.ptr()) || (none_allowed && value.is_none())) return;
  not_supported("`" + std::string(name) + "` should be True or False" + (none_allowed ? " (or None)" : "") +
                ", got " + repr_of(value) + ".");
}

void check_pedantic_level(py::handle value) {
  if (is_int(value)) return;
  not_supported("`pedantic_level` should be an int, such as 0, 1 or 2, got " + repr_of(value) + " (a `" +
                type_name(value) + "`).");
}

void check_batch_size(py::handle value) {
  if (value.is_none()) return;
  std::string detail = "`batch_size` should be a positive int, or None to search for one, got " + repr_of(value);
  if (!is_int(value) || !(py::reinterpret_borrow<py::object>(value) > py::int_(0))) not_supported(detail + ".");
  // A DataLoader takes batch sizes up to sys.maxsize.
  if (py::reinterpret_borrow<py::object>(value) > py::module_::import("sys").attr("maxsize"))
    not_supported(detail + ", larger than the largest batch size a DataLoader takes (2**63 - 1).");
}

void check_device(py::handle value) {
  py::object torch = py::module_::import("torch");
  py::object device;
  try {
    device = torch.attr("device")(value);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    raise_qor_from("NotSupportedError",
                   py::str("`device` " + repr_of(value) +
                           " is not a device torch knows; give one such as \"cpu\", \"cuda\" or \"cuda:0\"."),
                   e.value());
  }
  std::string type = str_of(device.attr("type"));
  if (type == "cpu") return;
  if (type == "meta") {
    not_supported("`device` " + repr_of(value) +
                  " holds no data, so nothing can be computed on it; give a device such as \"cpu\" or \"cuda\".");
  }
  py::object backend = attr_or_null(torch, type.c_str());
  py::object available = backend ? attr_or_null(backend, "is_available") : py::object();
  if (!available || !truth(available())) {
    not_supported("`device` " + repr_of(value) + " is not available here: torch." + type +
                  ".is_available() is False" +
                  (type == "cuda" ? " (no CUDA device, or a build of torch without CUDA)" : "") +
                  ". Pass device=\"cpu\" to run on the CPU.");
  }
  py::object index = device.attr("index");
  py::object count = attr_or_null(backend, "device_count");
  if (!index.is_none() && count) {
    int64_t n = count().cast<int64_t>();
    if (index.cast<int64_t>() >= n) {
      not_supported("`device` " + repr_of(value) + " is not available here: there " +
                    (n == 1 ? std::string("is 1 ") : "are " + std::to_string(n) + " ") + type + " device" +
                    (n == 1 ? "" : "s") + ", numbered from 0.");
    }
  }
}

void check_save_dir_value(py::handle save_dir) {
  py::object PathLike = py::module_::import("os").attr("PathLike");
  if (!PyUnicode_Check(save_dir.ptr()) && !py::isinstance(save_dir, PathLike)) {
    not_supported("`save_dir` should be the path of the output directory (a str or path), got " + repr_of(save_dir) +
                  ".");
  }
  py::object path = py::module_::import("os").attr("fspath")(save_dir);
  if (!PyUnicode_Check(path.ptr())) {
    not_supported("`save_dir` should be the path of the output directory (a str or path), got " + repr_of(save_dir) +
                  ".");
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(path.ptr(), &size);
  if (!utf8) {
    PyErr_Clear();
    not_supported("`save_dir` " + repr_of(path) +
                  " is not valid text (it holds characters that cannot be written as UTF-8); choose a name of "
                  "valid text.");
  }
  if (std::string_view(utf8, static_cast<size_t>(size)).find('\0') != std::string_view::npos) {
    not_supported("`save_dir` " + repr_of(path) +
                  " is not valid text (it holds a NUL character, which no path can hold); choose a name of valid "
                  "text.");
  }
  if (path.cast<std::string>().empty()) not_supported("`save_dir` is empty; give the path of the output directory.");
}

// ---------------------------------------------------------------- inputs
void check_save_dir_writable(py::handle save_dir) {
  py::object p = os_path();
  std::string given = str_of(p.attr("abspath")(py::module_::import("os").attr("fspath")(save_dir)));
  refuse_dangling_link(save_dir, given);
  // The save writes into the folder the links lead to, and stages beside that one.
  std::string path = str_of(p.attr("realpath")(given));
  std::string existing = nearest_existing(path);
  if (!truth(p.attr("isdir")(existing))) {
    if (existing == path) {
      not_supported("'save_dir' (" + str_of(save_dir) + ") exists and is not a directory.");
    }
    not_supported("'save_dir' (" + str_of(save_dir) + ") cannot be created: '" + existing +
                  "' is a file, not a directory.");
  }
  // The checkpoint is staged beside save_dir, then moved into it by rename. A save_dir that does
  // not exist yet is made there; an existing one that a file made there cannot be renamed into
  // (a mount point), or whose parent cannot be written, is staged in itself.
  std::string beside = nearest_existing(str_of(p.attr("dirname")(path)));
  if (existing != path) {
    try_write(save_dir, beside);
  } else if (!renames_into(beside, path, save_target(save_dir))) {
    try_write(save_dir, path);
  }
}

namespace {

void check_calib_data_in(py::handle data, py::handle batch_size, py::handle config, const RandomStates& rng) {
  py::object text = py::reinterpret_borrow<py::object>(config);
  if (py::object get_text = attr_or_null(config, "get_text_config")) text = get_text();
  int64_t vocab = int_field(text, "vocab_size");
  if (data.is_none()) refuse_data("No calibration data was given (`calib_dataset` is None).");
  if (PyUnicode_Check(data.ptr()) || PyBytes_Check(data.ptr())) {
    refuse_data("`calib_dataset` is a text; calibration data must be tokenized.");
  }
  py::object torch = py::module_::import("torch");
  py::object torch_data = py::module_::import("torch.utils.data");
  py::object DataLoader = torch_data.attr("DataLoader");
  if (py::isinstance(data, DataLoader)) {
    py::object dataset = data.attr("dataset");
    if (py::hasattr(dataset, "__len__") && py::len(dataset) == 0) refuse_data("The DataLoader's dataset is empty.");
    // A DataLoader over samples taken by index starts over at every iteration, as long as its
    // sampler does; over a stream, it starts over when the stream does.
    bool stream = py::isinstance(dataset, torch_data.attr("IterableDataset"));
    std::string what =
        "The DataLoader (over a `" + type_name(dataset) + "`" + (stream ? ", an `IterableDataset`)" : ")");
    if (stream) {
      // Without worker processes, each iteration of the loader is one of the stream.
      py::object workers = attr_quiet(data, "num_workers");
      if (workers && is_int(workers) && workers.cast<int64_t>() == 0 && !restarts(dataset)) {
        refuse_one_shot(what, "every iteration of its dataset continues the one iterator the dataset's `__iter__` "
                        "returns", false, kLoaderListInstead);
      }
    } else if (is_iterator(dataset)) {
      refuse_one_shot("The DataLoader's dataset (a `" + type_name(dataset) + "`) is an iterator, which",
                      "iterating it again continues it", false, kLoaderListInstead);
    } else {
      for (const char* name : {"batch_sampler", "sampler"}) {
        py::object sampler = attr_quiet(data, name);
        if (!sampler || sampler.is_none() || !is_iterator(sampler)) continue;
        refuse_one_shot("The DataLoader's `" + std::string(name) + "` (a `" + type_name(sampler) +
                            "`) is an iterator, which",
                        "iterating it again continues it", false,
                        "Give the DataLoader a `" + std::string(name) +
                            "` that starts over at every iteration (a `Sampler`, or a list)");
      }
    }
    // Its first batch, read once; from a stream, read twice, to see that it starts over.
    bool empty = false;
    auto read = [&](bool& none) { return first_batch_of(data, "The DataLoader's first batch", none); };
    py::object batch = stream ? read_twice(read, rng, empty, what, kLoaderListInstead) : read(empty);
    if (empty) refuse_data("The DataLoader yields no batches.");
    check_loader_batch(batch, vocab);
    return;
  }
  if (py::isinstance(data, py::module_::import("collections.abc").attr("Mapping"))) {
    refuse_data("`calib_dataset` is a mapping of " + keys_of(data) +
                ": that is one batch (such as a whole tokenizer output), not a dataset of samples. Split it: "
                "[{k: v[i] for k, v in batch.items()} for i in range(len(batch[\"input_ids\"]))].");
  }
  if (py::isinstance(data, torch.attr("Tensor"))) {
    refuse_data("`calib_dataset` is one tensor of shape " + shape_of(data) + ", not a dataset of samples.");
  }
  PyObject* dataset = data.ptr();
  Py_ssize_t n = PyObject_HasAttrString(dataset, "__len__") ? PyObject_Length(dataset) : -1;
  if (n < 0) PyErr_Clear();
  if (n == 0) refuse_data("`calib_dataset` is empty: it has no samples.");
  bool empty = false;
  py::object sample = first_sample(data, empty, rng);
  if (empty) refuse_data("`calib_dataset` is empty: it has no samples.");
  if (!sample) return;
  check_sample(sample, vocab);
  if (n > 1 && !py::isinstance(data, torch_data.attr("IterableDataset"))) check_later_lengths(data, n);
  // The loader stage's first batch (with batch_size None, the search's first trial size).
  py::object size = batch_size.is_none() ? py::object(pipeline::first_candidate(data))
                                         : py::reinterpret_borrow<py::object>(batch_size);
  if (!(size > py::int_(1))) return;
  bool no_batch = false;
  first_batch_of(DataLoader(data, py::arg("batch_size") = size),
                 "The first batch of " + str_of(size) + " samples (`batch_size`" +
                     (batch_size.is_none() ? " None: the search's first size" : "") + ")",
                 no_batch);
}

}  // namespace

void check_calib_data(py::handle data, py::handle batch_size, py::handle config) {
  // The checks leave the randomness they may draw on as they found it, so a run calibrates on the
  // order the caller set up and computes what it would without them.
  RandomStates rng(data);
  try {
    check_calib_data_in(data, batch_size, config, rng);
  } catch (...) {
    rng.restore();
    throw;
  }
  rng.restore();
}

void check_block_count(py::handle factory) {
  py::object count = attr_or_null(factory, "num_tf_blocks");
  if (!count) return;  // a factory that finds its blocks otherwise
  if (is_int(count) && count > py::int_(0)) return;
  if (is_int(count)) {
    raise_qor("ModelConfigError", py::str("The configuration gives the model " + repr_of(count) +
                                          " decoder blocks (`num_hidden_layers`): there is nothing to quantize."));
  }
  raise_qor("ModelConfigError", py::str("No decoder block found: the configuration gives no count of decoder blocks "
                                        "(`num_hidden_layers` is " + repr_of(count) + ")."));
}

void check_not_quantized(py::handle config, py::handle model_name_or_path) {
  py::object qc = attr_or_null(config, "quantization_config");
  if (!qc || qc.is_none()) return;
  // A mapping as config.json holds it, or a quantization config object made from one.
  py::object method =
      PyDict_Check(qc.ptr()) ? py::object(qc.attr("get")("quant_method")) : attr_or_null(qc, "quant_method");
  if (!method) return;
  for (py::handle member : get("QuantMethod")) {
    py::object value = member.attr("value");
    int eq = PyObject_RichCompareBool(method.ptr(), value.ptr(), Py_EQ);
    if (eq < 0) throw py::error_already_set();
    if (!eq) continue;
    raise_qor("ModelConfigError",
              py::str("The checkpoint '" + str_of(model_name_or_path) +
                      "' is already quantized: its config.json holds a `quantization_config` with `quant_method` " +
                      repr_of(value) +
                      ". quantize reads the original (unquantized) checkpoint, the one a quantized checkpoint is "
                      "made from; give that as `model_name_or_path`."));
  }
}

void check_awq_widths(py::handle config) {
  py::object text = py::reinterpret_borrow<py::object>(config);
  if (py::object get_text = attr_or_null(config, "get_text_config")) {
    try {
      text = get_text();
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
    }
  }
  int64_t hidden = int_field(text, "hidden_size");
  if (hidden < 0) hidden = int_field(text, "d_model");
  int64_t heads = int_field(text, "num_attention_heads");
  if (heads < 0) heads = int_field(text, "n_heads");
  int64_t kv_heads = int_field(text, "num_key_value_heads");
  if (kv_heads < 0) kv_heads = heads;
  int64_t head_dim = int_field(text, "head_dim");
  if (head_dim < 0 && hidden > 0 && heads > 0 && hidden % heads == 0) head_dim = hidden / heads;
  int64_t inter = int_field(text, "intermediate_size");
  if (inter < 0 && hidden > 0) {
    int64_t ratio = int_field(text, "expansion_ratio");
    if (ratio > 0) inter = ratio * hidden;
  }
  int64_t experts = int_field(text, "num_local_experts");

  std::vector<Width> widths;
  if (hidden > 0) widths.push_back({"`hidden_size`", "the input of the attention and MLP projections", hidden, 128});
  if (inter > 0) widths.push_back({"`intermediate_size`", "the input of the MLP down projections", inter, 128});
  if (heads > 0 && head_dim > 0)
    widths.push_back({"`num_attention_heads` x `head_dim`", "the input of the attention output projections",
                      heads * head_dim, 128});
  if (kv_heads > 0 && head_dim > 0)
    widths.push_back({"`num_key_value_heads` x `head_dim`", "the output of the key and value projections",
                      kv_heads * head_dim, 8});
  if (experts > 0) widths.push_back({"`num_local_experts`", "the output of the MoE routers", experts, 8});
  for (const Width& w : widths) {
    if (w.value % w.multiple == 0) continue;
    not_supported("`awq` cannot pack this model: it packs groups of 128 input channels and words of 8 output "
                  "channels, but the configuration's " +
                  w.what + " gives " + std::to_string(w.value) + " for " + w.role + ", not a multiple of " +
                  std::to_string(w.multiple) + ". Use `int8` or `fp8` for this model.");
  }
}

py::object load_dtype(py::handle config) {
  py::object dtype = config.attr("dtype");
  std::string name = str_of(dtype);
  if (name == "torch.float64" || name == "float64") {
    get("logger").attr("warning")(
        "The checkpoint is stored in float64; it is loaded and quantized in float32, and the weights that are not "
        "quantized are saved in float32.");
    return py::module_::import("torch").attr("float32");
  }
  return dtype;
}

py::object load_tokenizer(py::handle model_name_or_path, py::handle cache_dir, py::handle trust_remote_code) {
  try {
    return get("AutoTokenizer").attr("from_pretrained")(model_name_or_path, py::arg("cache_dir") = cache_dir,
                                                         py::arg("trust_remote_code") = trust_remote_code);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    bool missing = e.matches(PyExc_OSError) || e.matches(PyExc_ImportError);
    std::string detail = "The tokenizer of '" + str_of(model_name_or_path) + "' could not be loaded (" +
                         first_line(e.value()) +
                         "). The quantized checkpoint is saved with the checkpoint's tokenizer, so its tokenizer "
                         "files (such as tokenizer.json and tokenizer_config.json) must be there.";
    raise_qor_from(missing ? "NotFoundError" : "QORException", py::str(detail), e.value());
  }
}

// ---------------------------------------------------------------- weights and results
void check_loaded_weights(py::handle model, py::handle loading_info) {
  py::dict params;
  for (py::handle item : model.attr("named_parameters")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    params[pair[0]] = pair[1];
  }

  if (py::isinstance<py::dict>(loading_info) && loading_info.contains("missing_keys")) {
    // Tied weights are not reported missing by the loader, and buffers are rebuilt by the model.
    std::vector<std::string> missing;
    for (py::handle key : loading_info["missing_keys"])
      if (params.contains(key)) missing.push_back(str_of(key));
    if (!missing.empty()) {
      std::string names;
      for (size_t i = 0; i < missing.size() && i < 5; ++i) names += (i ? ", '" : "'") + missing[i] + "'";
      if (missing.size() > 5) names += " and " + std::to_string(missing.size() - 5) + " more";
      raise_qor("QORException",
                py::str("The checkpoint lacks " + std::to_string(missing.size()) + " weight" +
                        (missing.size() == 1 ? "" : "s") + " that the model needs: " + names +
                        ". Transformers fills missing weights with random values; nothing was quantized or written."));
    }
  }

  std::vector<std::string> bad;
  for (auto item : params) {
    at::Tensor t = tensor(item.second);
    int64_t count = non_finite_count(t);
    if (count) bad.push_back("'" + str_of(item.first) + "' holds " + non_finite_text(t, count));
  }
  if (bad.empty()) return;
  std::string list;
  for (size_t i = 0; i < bad.size() && i < 5; ++i) list += (i ? "; " : "") + bad[i];
  if (bad.size() > 5) list += "; and " + std::to_string(bad.size() - 5) + " more tensors";
  raise_qor("QORException", py::str("The checkpoint's weights are not all finite: " + list +
                                    ". Quantizing them would give a model that computes NaN; nothing was quantized "
                                    "or written."));
}

void check_run_result(py::handle model) {
  for (const char* kind : {"named_parameters", "named_buffers"}) {
    for (py::handle item : model.attr(kind)()) {
      py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
      at::Tensor t = tensor(pair[1]);
      int64_t count = non_finite_count(t);
      if (!count) continue;
      std::string name = str_of(pair[0]);
      size_t dot = name.rfind('.');
      std::string layer = dot == std::string::npos ? name : name.substr(0, dot);
      std::string field = dot == std::string::npos ? name : name.substr(dot + 1);
      raise_qor("QORException",
                py::str("Quantization produced non-finite values in layer '" + layer + "': its `" + field +
                        "` holds " + non_finite_text(t, count) +
                        ". The checkpoint's weights are finite, so NaN or infinite activations in the calibration "
                        "forward passes led here; nothing was saved."));
    }
  }
}

}  // namespace qor
