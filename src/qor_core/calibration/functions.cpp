// Calibration algorithms: statistics and capture hooks, the fake-quantized forward and its
// loss, smoothing and AWQ scales, the AWQ scale search and the weight-clip search.
#include <torch/csrc/Exceptions.h>
#include <torch/csrc/autograd/python_variable.h>
#include <pybind11/eval.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "blocks.h"
#include "calibration/scales.h"
#include "py/context.h"
#include "py/object.h"

namespace qor {
namespace {

// ---------------------------------------------------------------- small helpers

// Runs `f`, turning tensor-library errors into their Python exceptions (RuntimeError,
// IndexError, torch.OutOfMemoryError, ...), as torch's own bindings do.
template <class F>
py::object guarded(F&& f) {
  // The two macros form one try block. Errors that are already Python exceptions pass through
  // unchanged, while C++ ones are set as the pending Python error and leave as
  // py::error_already_set.
  HANDLE_TH_ERRORS
  return f();
  END_HANDLE_TH_ERRORS_PYBIND
}

// The body is moved into the returned callable. Hook makers wrap their inner hooks as well as
// being wrapped themselves, because a hook runs long after its maker has returned and the maker's
// guard no longer covers it.
Body guarded_fn(Body fn) {
  return [fn = std::move(fn)](const Args& args) { return guarded([&] { return fn(args); }); };
}

// Assertions are skipped when the interpreter runs optimised, as Python's own `assert`.
bool assertions_enabled() {
  // Read afresh at each check. Running Python with -O sets the flag to 1 and turns the checks off,
  // so no step may rely on an assertion for its effect.
  return py::module_::import("sys").attr("flags").attr("optimize").cast<int>() == 0;
}

// An empty handle gives a bare AssertionError, as `assert cond` does. A given one becomes the
// exception's argument, as in `assert cond, message`.
[[noreturn]] void assertion_error(py::handle message = py::handle()) {
  if (message)
    PyErr_SetObject(PyExc_AssertionError, message.ptr());
  else
    PyErr_SetNone(PyExc_AssertionError);
  // The constructor of error_already_set takes over the pending Python error, so the error has to
  // be set before this line.
  throw py::error_already_set();
}

// mapping[key], or a null object when the lookup fails with KeyError (other errors pass).
py::object lookup(py::handle mapping, py::handle key) {
  // Subscripting goes through the mapping's own `__getitem__`, so a mapping that supplies defaults
  // returns its default here instead of counting as a miss.
  PyObject* v = PyObject_GetItem(mapping.ptr(), key.ptr());
  if (v) return py::reinterpret_steal<py::object>(v);
  if (PyErr_ExceptionMatches(PyExc_KeyError)) {
    // The error must be cleared before returning normally, or it would stay pending and surface at
    // some unrelated later Python call.
    PyErr_Clear();
    return py::object();
  }
  throw py::error_already_set();
}

void set_item(py::handle mapping, py::handle key, py::handle value) {
  if (PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

// table[key] += loss, starting the entry when the key is missing.
void add_loss(py::handle table, py::handle key, py::handle loss) {
  // This is how losses build up over calibration batches: losses of 2.0, 1.5 and 0.5 under one key
  // leave 4.0. The first loss is stored as it is, not added to a zero.
  py::object old = lookup(table, key);
  if (!old) {
    set_item(table, key, loss);
    return;
  }
  PyObject* sum = PyNumber_Add(old.ptr(), loss.ptr());
  if (!sum) throw py::error_already_set();
  // PyNumber_Add returns a new reference, which is stolen here so that the sum is not leaked.
  set_item(table, key, py::reinterpret_steal<py::object>(sum));
}

// An optional integer argument `param` of `where` (none: unset).
std::optional<int64_t> opt_int(py::handle h, const std::string& where, const char* param) {
  if (h.is_none()) return std::nullopt;
  return cast_arg<int64_t>(h, where, param);
}

// The tensors of the sequence argument `param` of `where`.
std::vector<at::Tensor> tensor_list(py::handle seq, const std::string& where, const char* param) {
  // An at::Tensor is a handle to shared data, so in-place writes to the tensors in this list reach
  // the parameters the caller passed. The searches and the fake-quantized forward depend on that.
  std::vector<at::Tensor> out;
  for (auto h : py::reinterpret_borrow<py::iterable>(seq)) out.push_back(cast_arg<at::Tensor>(h, where, param));
  return out;
}

py::object first_of_tuple(py::object y) {
  // Only tuples and their subclasses, such as named tuples, are unpacked; a list or another output
  // object is returned whole.
  if (PyTuple_Check(y.ptr())) return py::reinterpret_borrow<py::tuple>(y)[0];
  return y;
}

py::dict copy_mapping(py::handle mapping) {
  py::dict d;
  // The copy is shallow: values are shared, but adding or replacing a key leaves the caller's
  // mapping alone. Insertion order is kept, which matters because the first keyword counts as the
  // activation when there are no positional inputs.
  if (PyDict_Merge(d.ptr(), mapping.ptr(), 1) != 0) throw py::error_already_set();
  return d;
}

// `module(*args, **kwargs)`, with the interpreter's own unpacking rules and messages
// ("argument after ** must be a mapping, ..."); the keyword inputs reach the module as a copy.
py::object call_unpacked(py::handle module, py::handle args, py::handle kwargs) {
  // Compiled once, on the first call. `release()` gives up the reference on purpose: the function
  // then lives as long as the process, and no static destructor touches a Python object after the
  // interpreter has shut down.
  static py::handle call = [] {
    py::dict ns;
    ns["__builtins__"] = py::module_::import("builtins");
    py::exec("def call(module, args, kwargs):\n    return module(*args, **kwargs)\n", ns);
    return py::object(ns["call"]).release();
  }();
  return call(module, args, kwargs);
}

// The module called again on the given inputs, in inference mode and with its forward hooks
// (and those of its submodules) suspended; the first element of a tuple result.
py::object rerun(py::handle module, py::handle args, py::handle kwargs) {
  // Without the suspended hooks, a search hook that reruns its own module would trigger itself
  // again without end. Inference mode keeps the trial forwards from building a gradient graph.
  c10::InferenceMode mode;
  py::object out = py::none();
  with_context(get("suspend_forward_hooks")(module), [&] { out = call_unpacked(module, args, kwargs); });
  return first_of_tuple(out);
}

// Copies of weights taken on entry to a search call and written back after every trial and
// on every way out.
class WeightSnapshot {
 public:
  // The clones cost as much memory again as the weights themselves, for as long as the snapshot
  // lives. It has to be built before the first write, since whatever the weights hold now is what
  // comes back.
  explicit WeightSnapshot(std::vector<at::Tensor> weights) : weights_(std::move(weights)) {
    c10::InferenceMode mode;
    saved_.reserve(weights_.size());
    for (const auto& w : weights_) saved_.push_back(w.detach().clone());
  }
  void restore() {
    c10::InferenceMode mode;
    // Copying in place keeps the parameter objects and their storage, so the module and anything
    // that shares the storage see the old values again.
    for (size_t i = 0; i < weights_.size(); ++i) weights_[i].copy_(saved_[i]);
  }
  // Restore while another error is on its way out: that error is the one the caller sees.
  void restore_quietly() noexcept {
    try {
      // Sets a pending Python error aside while the restore runs and puts it back at the end of
      // the scope. The function is noexcept, so anything thrown by the restore has to be swallowed
      // here or the process would terminate.
      py::error_scope keep;
      restore();
    } catch (...) {
    }
  }
  // The reference is valid only while the snapshot lives. Callers must not write to it, as it is
  // the only copy of the original values.
  const at::Tensor& saved(size_t i) const { return saved_[i]; }

 private:
  std::vector<at::Tensor> weights_;
  std::vector<at::Tensor> saved_;
};

// The inputs of a search call with the activation a trial scales (the first positional
// argument, else the first keyword argument) replaced by a new tensor divided by the scales.
class ScaledInput {
 public:
  ScaledInput(py::handle args, py::handle kwargs) {
    // Any iterable is accepted and turned into a tuple. For something that is not iterable,
    // Python's own TypeError is passed on.
    args_ = py::reinterpret_steal<py::tuple>(PySequence_Tuple(args.ptr()));
    if (!args_) throw py::error_already_set();
    kwargs_ = copy_mapping(kwargs);
    if (args_.size() > 0) {
      activation_ = args_[0];
    } else if (kwargs_.size() > 0) {
      // `key_` is set only when the activation came in by keyword; scaled_by uses it to tell the
      // two cases apart.
      key_ = py::reinterpret_borrow<py::object>(kwargs_.begin()->first);
      activation_ = kwargs_[key_];
    }
    // Covers both a call without any inputs and one whose first input is None, with the message
    // Python gives for calling a method on None.
    if (!activation_ || activation_.is_none()) throw py::attribute_error("'NoneType' object has no attribute 'mul_'");
  }

  std::pair<py::object, py::object> scaled_by(const at::Tensor& s) const {
    c10::InferenceMode mode;
    at::Tensor x = tensor(activation_);
    at::Tensor out = at::empty_like(x);
    // The 1 x C shape broadcasts over the last dimension, so each channel is divided by its own
    // scale: a row [6, 8] with scales [2, 4] becomes [3, 2]. Because `out` is made like the
    // activation, the result keeps the activation's dtype.
    at::mul_out(out, x, at::reciprocal(s).view({1, -1}));
    if (!key_) {
      // The replaced tensor goes into a new tuple, or below into a new dict, so the stored
      // originals are unchanged and the next trial starts from the unscaled activation again.
      py::list items(args_);
      items[0] = wrap(out);
      return {py::tuple(items), kwargs_};
    }
    py::dict kw = copy_mapping(kwargs_);
    kw[key_] = wrap(out);
    return {args_, kw};
  }

 private:
  py::tuple args_;
  py::dict kwargs_;
  py::object key_;
  py::object activation_;
};

// ---------------------------------------------------------------- input statistics

enum class Stat { Max, Mean };

// The parameter list of both statistics hook makers: the mapping, then the axis.
Params stats_params(const char* mapping_name) { return {mapping_name, {"dim", -1}}; }

// Works in three layers: the maker binds the mapping, `make_hook(name)` binds the layer name, and
// the hook itself runs at each forward. The layers hold references to one mapping object, so the
// hooks of different layers fill the same table under their own names.
py::object stats_hook_factory(Stat kind, const char* mapping_name, const Args& args) {
  py::object stats = args[mapping_name];
  py::object dim = args["dim"];
  // Kept so that a bad `dim`, which is converted only when the hook runs, is still reported
  // against the maker that received it.
  std::string maker = args.qualname();
  return callable("make_hook", Params{"name"}.strict(), [kind, stats, dim, maker](const Args& args) -> py::object {
    py::object name = args["name"];
    return callable("hook", Params{"_", "in_t_tup", "out_t"}.strict(),
                    guarded_fn([kind, stats, dim, maker, name](const Args& args) -> py::object {
      PyObject* first = PySequence_GetItem(args["in_t_tup"].ptr(), 0);
      if (!first) throw py::error_already_set();
      at::Tensor x = tensor(py::reinterpret_steal<py::object>(first));
      // A call without rows (an expert that received no token) has nothing to measure.
      if (x.numel() == 0) return py::none();
      int64_t d = cast_arg<int64_t>(dim, maker, "dim");
      at::Tensor rows = calib::abs_rows(x);
      at::Tensor fresh = kind == Stat::Max ? rows.amax({d}) : rows.mean({d});
      // The first batch for a name stores its statistic directly. For the maximum, later batches
      // merge element by element: [1, 5] followed by [3, 2] leaves [3, 5].
      py::object old = lookup(stats, name);
      at::Tensor merged;
      if (!old)
        merged = fresh;
      else if (kind == Stat::Max)
        merged = at::maximum(tensor(old), fresh);
      else
        merged = at::stack({tensor(old), fresh}).mean({d});
      set_item(stats, name, wrap(merged));
      // Returning None from a forward hook leaves the module's output as it is.
      return py::none();
    }));
  });
}

// ---------------------------------------------------------------- input capture

py::object make_input_capture_hook(const Args& args) {
  // The two dicts are filled in step: one forward of a block adds its positional inputs to the
  // first and its keyword inputs to the second, under the same name.
  py::object args_dict = args["args_dict"];
  py::object kwargs_dict = args["kwargs_dict"];
  return callable("make_hook", Params{"name"}.strict(), [args_dict, kwargs_dict](const Args& args) -> py::object {
    py::object name = args["name"];
    return callable("hook", Params{"m", "args", "kwargs", "y"}.strict(),
                    guarded_fn([args_dict, kwargs_dict, name](const Args& hook_args) -> py::object {
      std::vector<py::object> v = {hook_args["m"], hook_args["args"], hook_args["kwargs"], hook_args["y"]};
      // A name may be captured only once. A second forward under it raises AssertionError carrying
      // the name; with assertions off, the later inputs replace the earlier ones.
      if (assertions_enabled() && (args_dict.contains(name) || kwargs_dict.contains(name))) assertion_error(name);
      py::object Tensor = get("torch").attr("Tensor");
      // Positional inputs must be tensors, since `detach` is called on each one. Keyword inputs
      // may hold other values, such as flags or None, which are stored unchanged.
      py::list positional;
      for (auto item : py::reinterpret_borrow<py::iterable>(v[1]))
        positional.append(item.attr("detach")().attr("to")("cpu"));
      set_item(args_dict, name, positional);
      py::dict keywords;
      for (auto item : py::reinterpret_borrow<py::dict>(copy_mapping(v[2]))) {
        py::handle value = item.second;
        keywords[item.first] = py::isinstance(value, Tensor) ? value.attr("detach")().attr("to")("cpu")
                                                             : py::reinterpret_borrow<py::object>(value);
      }
      set_item(kwargs_dict, name, keywords);
      return py::none();
    }));
  });
}

// ---------------------------------------------------------------- fake-quantized forward and loss

py::object fake_quant_forward(const Args& args) {
  // The target weights are left fake-quantized when this returns. A caller that still needs the
  // originals must save them first and put them back, as the AWQ search does with a
  // WeightSnapshot.
  py::object module = args["module"];
  py::object module_args = args["module_args"];
  py::object module_kwargs = args["module_kwargs"];
  py::object target_weights = args["target_weights"];
  py::object quant_dtype = args["quant_dtype"];
  py::object group = args["quant_group_size"];
  bool quantize_input = py::bool_(args["quantize_input"]);
  py::object quant_scheme = args["quant_scheme"];

  py::object fake_quantize = get("fake_quantize");
  auto fq = [&](py::handle t, bool is_act) {
    return fake_quantize(py::arg("t") = t, py::arg("q_dtype") = quant_dtype, py::arg("quant_scheme") = quant_scheme,
                         py::arg("is_act") = is_act, py::arg("quant_group_size") = group);
  };

  // The caller's inputs are never changed: a quantized first input goes into new containers.
  py::object call_args = module_args;
  py::object call_kwargs = module_kwargs;
  if (quantize_input) {
    // The first positional input is the one quantized; the first keyword input is used only when
    // there are no positional ones. Other inputs are passed on as they came.
    py::tuple pos = py::reinterpret_steal<py::tuple>(PySequence_Tuple(module_args.ptr()));
    if (!pos) throw py::error_already_set();
    if (pos.size() > 0) {
      py::list items(pos);
      items[0] = fq(pos[0], true);
      call_args = py::tuple(items);
    } else {
      py::dict kw = copy_mapping(module_kwargs);
      // Asking to quantize the input of a call that has none is an error, not a silent no-op.
      if (kw.size() == 0) throw py::type_error("fake_quant_forward: the module has no input to quantize");
      py::handle key = kw.begin()->first;
      kw[key] = fq(kw[key], true);
      call_kwargs = kw;
    }
  }

  std::vector<at::Tensor> weights = tensor_list(target_weights, args.qualname(), "target_weights");
  std::vector<at::Tensor> data;
  for (const auto& w : weights) data.push_back(w.detach());
  // The weights are stacked by rows and quantized in one call, so they must agree in their number
  // of columns. Weights of 4x8 and 6x8 make one 10x8 tensor; the loop below gives rows 0 to 3 back
  // to the first and rows 4 to 9 to the second.
  at::Tensor quantized = tensor(fq(wrap(at::cat(data, 0)), false));
  {
    // Outside a mode without gradients, an in-place write to a parameter that requires them would
    // raise an error.
    c10::InferenceMode mode;
    int64_t offset = 0;
    for (auto& w : weights) {
      if (w.dim() != 2 && assertions_enabled()) assertion_error();
      int64_t r = w.size(0);
      // `narrow` only makes a view, and `copy_` converts to the dtype and device of the weight, so
      // the parameter keeps both.
      w.copy_(quantized.narrow(0, offset, r));
      offset += r;
    }
  }
  return rerun(module, call_args, call_kwargs);
}

py::object fake_quant_loss(const Args& args) {
  py::object module = args["module"], module_args = args["module_args"], module_kwargs = args["module_kwargs"];
  py::object org_out = args["org_out"], target_weights = args["target_weights"];
  py::object quantize_input = args["quantize_input"], quant_dtype = args["quant_dtype"];
  py::object group = args["quant_group_size"], quant_scheme = args["quant_scheme"];
  // Quantizes the target weights in place as a side effect, so measuring a loss changes the module
  // until its weights are written again.
  py::object out = get("fake_quant_forward")(
      py::arg("module") = module, py::arg("module_args") = module_args, py::arg("module_kwargs") = module_kwargs,
      py::arg("target_weights") = target_weights, py::arg("quant_dtype") = quant_dtype,
      py::arg("quant_group_size") = group, py::arg("quantize_input") = quantize_input,
      py::arg("quant_scheme") = quant_scheme);
  // The original output may come from a forward that recorded gradients; the loss is only a number
  // and needs no graph.
  at::NoGradGuard no_grad;
  // Summed in float32 whatever the model's dtype: a half-precision sum overflows.
  at::Tensor reference = cast_arg<at::Tensor>(org_out, args.qualname(), "org_out");
  // Squared differences are summed, not averaged: outputs [1, 2] against [1.5, 4] give 0.25 + 4 =
  // 4.25. Adding the losses of several batches therefore weighs each output element equally,
  // whatever the batch sizes.
  at::Tensor loss = at::mse_loss(tensor(out).to(at::kFloat), reference.to(at::kFloat), at::Reduction::Sum);
  // Becomes a plain Python float, so the loss tables hold no tensors and can be compared directly.
  return py::float_(loss.item<double>());
}

// ---------------------------------------------------------------- scales

py::object apply_smoothing_scale(const Args& args) {
  py::object module_args = args["module_args"], module_kwargs = args["module_kwargs"];
  py::object target_weights = args["target_weights"], smoothing_scale = args["smoothing_scale"];
  py::object activation = py::none();
  // Picks the activation by the same rule as ScaledInput, but the tensor itself is handed on for
  // scaling, not a scaled copy.
  if (py::len(module_args) > 0) {
    activation = module_args[py::int_(0)];
  } else {
    // Iterating a mapping yields its keys. The sentinel check covers an empty one, which leaves
    // the activation None and leads to the error below.
    py::iterator it = py::iter(module_kwargs);
    if (it != py::iterator::sentinel()) activation = module_kwargs[*it];
  }
  if (activation.is_none()) throw py::attribute_error("'NoneType' object has no attribute 'mul_'");
  at::Tensor s = calib::finite_scale(tensor(smoothing_scale));
  calib::scale_input_and_weights(tensor(activation), tensor_list(target_weights, args.qualname(), "target_weights"),
                                 s);
  return py::none();
}

py::object compute_weight_stat(const Args& args) {
  py::object weights = args["target_weights"];
  py::object group = args["quant_group_size"];
  return wrap(calib::weight_stat(tensor_list(weights, args.qualname(), "target_weights"),
                                 opt_int(group, args.qualname(), "quant_group_size")));
}

py::object compute_awq_scales(const Args& args) {
  // `alpha` is converted to a double here, so a key from the loss table that is None must be dealt
  // with before this call.
  double alpha = args.as<double>("alpha");
  return wrap(calib::awq_scales(alpha, args.tensor("inp_stat"), args.tensor("w_stat")));
}

py::object apply_awq_scales(const Args& args) {
  py::object losses = args["loss_dict_per_module"];
  py::object inp_stat = args["inp_stat"];
  py::object pre = args["pre_act_params"];
  py::object post = args["post_act_params"];
  py::object group = args["quant_group_size"];
  py::object biases = args["pre_act_biases"];

  // The least loss in the mapping's order: a later candidate wins only when strictly smaller,
  // so ties keep the earlier one and an undefined loss never wins.
  py::object choice, best;
  for (auto key : py::reinterpret_borrow<py::iterable>(losses)) {
    py::object value = losses[key];
    // Tests for a handle not yet set, not for None: None is a valid key here, the one under which
    // the search files the loss without scaling. With {None: 5.0, 0.0: 5.0, 0.05: 4.2, 0.1: 4.2}
    // the choice is 0.05.
    if (!choice) {
      choice = py::reinterpret_borrow<py::object>(key);
      best = value;
      continue;
    }
    int lt = PyObject_RichCompareBool(value.ptr(), best.ptr(), Py_LT);
    // The comparison returns -1 when it raises, for example for values that cannot be ordered, so
    // the error is passed on before the result is used as a truth value.
    if (lt < 0) throw py::error_already_set();
    if (lt) {
      choice = py::reinterpret_borrow<py::object>(key);
      best = value;
    }
  }
  if (!choice) throw py::value_error("min() iterable argument is empty");
  // No scaling was at least as good as every ratio tried, so the parameters stay untouched.
  if (choice.is_none()) return py::none();

  at::Tensor inp = cast_arg<at::Tensor>(inp_stat, args.qualname(), "inp_stat");
  // The statistic is computed again from the present weights, so it has to come before the scales
  // are folded in. The scales match those the search measured only if the weights and the group
  // size are the same as then.
  at::Tensor w_stat =
      tensor(get("compute_weight_stat")(py::arg("target_weights") = post, py::arg("quant_group_size") = group))
          .to(inp.device());
  at::Tensor scales = tensor(get("compute_awq_scales")(py::arg("alpha") = choice, py::arg("inp_stat") = inp_stat,
                                                       py::arg("w_stat") = wrap(w_stat)));
  std::vector<at::Tensor> producers = tensor_list(pre, args.qualname(), "pre_act_params");
  // A producer with a bias (a LayerNorm with bias, a linear layer with bias) has its bias
  // divided too, or its output would no longer be the scaled one.
  if (!biases.is_none())
    for (auto b : py::reinterpret_borrow<py::iterable>(biases))
      if (!b.is_none()) producers.push_back(tensor(b));
  // The scales pass through `finite_scale` just as in the search, so what is applied is what was
  // measured.
  calib::fold_scales(producers, tensor_list(post, args.qualname(), "post_act_params"), calib::finite_scale(scales));
  return py::none();
}

// ---------------------------------------------------------------- AWQ scale search

py::object make_awq_search_hook(const Args& args) {
  // The hook keeps references to these objects and converts them when it runs, so a bad `n_grid`
  // shows up at the first forward, not here.
  py::object module_name = args["module_name"], inp_stat = args["inp_stat"];
  py::object target_weights = args["target_weights"], loss_dict = args["loss_dict"];
  py::object quant_dtype = args["quant_dtype"], pbar = args["pbar"], quant_scheme = args["quant_scheme"];
  py::object n_grid = args["n_grid"];
  py::object group = args["quant_group_size"];
  py::object quantize_input = args["quantize_input"];

  return callable("hook", Params{"m", "args", "kwargs", "output"}.strict(),
                  guarded_fn([=](const Args& hook_args) -> py::object {
    std::vector<py::object> v = {hook_args["m"], hook_args["args"], hook_args["kwargs"], hook_args["output"]};
    py::object m = v[0], margs = v[1], mkwargs = v[2];
    // An existing table means an earlier batch already ran, and its losses are added to. A new one
    // is put into `loss_dict` only after all trials have succeeded, so a failing first batch
    // leaves no entry.
    py::object table = lookup(loss_dict, module_name);
    if (!table) table = py::dict();
    py::object org_out = first_of_tuple(v[3]);

    py::object loss_fn = get("fake_quant_loss");
    auto measure = [&](py::handle trial_args, py::handle trial_kwargs) {
      return loss_fn(py::arg("module") = m, py::arg("module_args") = trial_args,
                     py::arg("module_kwargs") = trial_kwargs, py::arg("org_out") = org_out,
                     py::arg("target_weights") = target_weights, py::arg("quantize_input") = quantize_input,
                     py::arg("quant_dtype") = quant_dtype, py::arg("quant_group_size") = group,
                     py::arg("quant_scheme") = quant_scheme);
    };

    // Trials write only into the target weights (the inputs they scale are new tensors), so
    // those are what is saved and put back.
    std::vector<at::Tensor> weights = tensor_list(target_weights, "make_awq_search_hook", "target_weights");
    // Must come before the first `measure`, because each measurement overwrites the target weights
    // with quantized values.
    WeightSnapshot snapshot(weights);
    try {
      // Computed once, from the unquantized weights. After the baseline measurement below, the
      // weights would already hold quantized values and give a different statistic.
      py::object w_stat =
          get("compute_weight_stat")(py::arg("target_weights") = target_weights, py::arg("quant_group_size") = group);
      // The baseline: quantized weights without any scaling, filed under None. apply_awq_scales
      // changes nothing when this entry has the least loss.
      add_loss(table, py::none(), measure(margs, mkwargs));
      int64_t steps = cast_arg<int64_t>(n_grid, "make_awq_search_hook", "n_grid");
      py::object compute_scales = get("compute_awq_scales");
      ScaledInput input(margs, mkwargs);
      for (int64_t i = 0; i < steps; ++i) {
        // With 20 steps the ratios are 0, 0.05, ... 0.95; 1.0 itself is not tried. The ratio is
        // also the table key, and the same division gives the same double in each batch, so losses
        // of one ratio meet in one entry.
        py::float_ ratio(static_cast<double>(i) * 1.0 / static_cast<double>(steps));
        py::object scales =
            compute_scales(py::arg("alpha") = ratio, py::arg("inp_stat") = inp_stat, py::arg("w_stat") = w_stat);
        at::Tensor s = calib::finite_scale(tensor(scales));
        // Each trial's weights are the saved ones times the scales, written in one pass; the
        // arguments other than the scaled input are shared with the original call.
        {
          c10::InferenceMode mode;
          at::Tensor row = s.view({1, -1});
          // Starting from the saved values makes a restore between trials unnecessary: the
          // previous trial's quantized weights are fully overwritten. Columns are multiplied by
          // what the input channels are divided by, so the exact product stays the same: with
          // scale 2, weight 3 and input 10 become 6 and 5, still giving 30. Only the quantization
          // error differs.
          for (size_t j = 0; j < weights.size(); ++j) at::mul_out(weights[j], snapshot.saved(j), row.to(weights[j].device()));
        }
        auto [trial_args, trial_kwargs] = input.scaled_by(s);
        add_loss(table, ratio, measure(trial_args, trial_kwargs));
      }
      // The weights are back before the table is stored and before the next module runs, so the
      // rest of the forward sees the original model.
      snapshot.restore();
    } catch (...) {
      snapshot.restore_quietly();
      // Rethrows the original exception after the restore, so a failed trial does not leave scaled
      // weights behind.
      throw;
    }
    pbar.attr("update")();
    set_item(loss_dict, module_name, table);
    return py::none();
  }));
}

// ---------------------------------------------------------------- clip search

py::object make_clip_search_hook(const Args& args) {
  // Same frame as the AWQ search, but only the module's own `weight` is varied and the input is
  // passed on unscaled and unquantized.
  py::object module_name = args["module_name"], loss_dict = args["loss_dict"], pbar = args["pbar"];
  py::object quant_dtype = args["quant_dtype"], quant_scheme = args["quant_scheme"];
  py::object group = args["quant_group_size"];
  py::object n_grid = args["n_grid"];
  py::object max_shrink = args["max_shrink"];

  return callable("hook", Params{"m", "args", "kwargs", "org_out"}.strict(),
                  guarded_fn([=](const Args& hook_args) -> py::object {
    std::vector<py::object> v = {hook_args["m"], hook_args["args"], hook_args["kwargs"], hook_args["org_out"]};
    py::object m = v[0], margs = v[1], mkwargs = v[2], org_out = v[3];
    py::object table = lookup(loss_dict, module_name);
    if (!table) table = py::dict();
    py::object weight = m.attr("weight");
    if (assertions_enabled() && !py::isinstance(weight, get("torch").attr("nn").attr("Parameter")))
      assertion_error();
    at::Tensor w = tensor(weight);
    std::vector<int64_t> shape = w.sizes().vec();
    std::optional<int64_t> g = opt_int(group, "make_clip_search_hook", "quant_group_size");
    // Without a group size, a whole row of the weight forms one group.
    int64_t width = g ? *g : shape.back();
    double grid = cast_arg<double>(n_grid, "make_clip_search_hook", "n_grid");
    // The number of trials is cut to a whole number: a `max_shrink` of 0.5 with 20 grid steps
    // gives 10 trials, with ratios 1.0, 0.95, ... 0.55. The limit 0.5 itself is not reached.
    int64_t count =
        static_cast<int64_t>(std::trunc(cast_arg<double>(max_shrink, "make_clip_search_hook", "max_shrink") * grid));

    WeightSnapshot snapshot({w});
    // Built from the saved copy, not from the live weight, so writing trials into the weight does
    // not disturb it. A 4x8 weight with groups of 4 becomes 8 rows of 4; the element count must be
    // divisible by the group width.
    at::Tensor grouped = snapshot.saved(0).reshape({-1, width});
    // Keeping the reduced dimension gives one bound per row, shaped to broadcast against the
    // groups in the clamp below.
    at::Tensor peak = grouped.abs().amax({-1}, /*keepdim=*/true);
    // A module that returns a tuple is compared on its first element, as its reruns are.
    at::Tensor reference = cast_arg<at::Tensor>(first_of_tuple(org_out), hook_args.qualname(), "org_out");
    py::object fake_quantize = get("fake_quantize");
    try {
      for (int64_t i = 0; i < count; ++i) {
        double ratio = 1.0 - static_cast<double>(i) / grid;
        // The first trial has ratio 1.0 and clips nothing, so it serves as the baseline. For a
        // group with peak 2.0, i = 5 of 20 gives ratio 0.75 and bound 1.5, and a value of -1.8
        // becomes -1.5.
        at::Tensor bound = peak * ratio;
        at::Tensor clipped = at::clamp(grouped, -bound, bound).reshape(shape);
        at::Tensor candidate = tensor(fake_quantize(py::arg("t") = wrap(clipped), py::arg("q_dtype") = quant_dtype,
                                                    py::arg("quant_scheme") = quant_scheme,
                                                    py::arg("is_act") = false, py::arg("quant_group_size") = group));
        {
          c10::InferenceMode mode;
          w.copy_(candidate);
        }
        at::Tensor out = tensor(rerun(m, margs, mkwargs));
        // Restored as soon as the output is there, so an error in the loss below finds the
        // original weight already in place.
        snapshot.restore();
        // Averaged over the elements, unlike the sum in fake_quant_loss, so each batch counts
        // equally in the table whatever its size. The conversion to float32 comes before squaring,
        // where half precision could overflow.
        double loss = (out - reference).to(at::kFloat).pow(2).mean().item<double>();
        add_loss(table, py::float_(1.0 - static_cast<double>(i) / grid), py::float_(loss));
      }
    } catch (...) {
      snapshot.restore_quietly();
      throw;
    }
    pbar.attr("update")();
    set_item(loss_dict, module_name, table);
    return py::none();
  }));
}

py::object apply_clip(const Args& args) {
  py::object clip_val = args["clip_val"];
  py::object target_param = args["target_param"];
  py::object group = args["quant_group_size"];
  at::Tensor target = cast_arg<at::Tensor>(target_param, args.qualname(), "target_param");
  // Written inside inference mode, whatever mode the caller runs in: a weight made in inference
  // mode can be written too, and nothing is recorded for gradients. Everything that can fail
  // (the grouping, the bounds) fails before the one write at the end.
  c10::InferenceMode mode;
  std::vector<int64_t> shape = target.sizes().vec();
  std::optional<int64_t> g = opt_int(group, args.qualname(), "quant_group_size");
  // `reshape` may return a view or a copy depending on the memory layout, so the result is always
  // written back explicitly at the end instead of clamping this in place.
  at::Tensor view = target.reshape({-1, g ? *g : shape.back()});
  at::Tensor clamped;
  if (THPVariable_Check(clip_val.ptr())) {
    // A tensor of bounds must broadcast against the grouped view, for instance one value per group
    // in the shape groups x 1, and the group size must be the one the bounds were made for.
    at::Tensor c = tensor(clip_val);
    clamped = at::clamp(view, -c, c);
  } else if (PyLong_Check(clip_val.ptr())) {
    // Integers are kept as integers for the clamp; other non-tensor values must convert to a
    // double. A single number bounds all groups alike.
    int64_t c = clip_val.cast<int64_t>();
    clamped = at::clamp(view, -c, c);
  } else {
    double c = cast_arg<double>(clip_val, args.qualname(), "clip_val");
    clamped = at::clamp(view, -c, c);
  }
  target.copy_(clamped.reshape(shape));
  return py::none();
}

// The mapping name given here must equal the one given to `stats_params` in the table below, since
// the factory looks its argument up by that name.
py::object stats_max(const Args& args) { return stats_hook_factory(Stat::Max, "max_input_stats", args); }
py::object stats_mean(const Args& args) { return stats_hook_factory(Stat::Mean, "mean_input_stats", args); }

}  // namespace

// Each row ties a Python name to its parameters and body. The parameter names are the keys the
// bodies read from `args`, and some function names are also looked up by `get` inside other
// bodies, such as "fake_quant_forward" and "compute_weight_stat", so renaming one means changing
// both places.
void define_calibration_functions(py::module_& m) {
  struct Def {
    const char* name;
    Params params;
    Body body;
    const char* doc;
  };
  const std::vector<Def> defs = {
      {"make_max_input_stats_hook",
       stats_params("max_input_stats"),
       stats_max, "Hook maker recording each layer's largest absolute input per channel."},
      {"make_mean_input_stats_hook",
       stats_params("mean_input_stats"),
       stats_mean, "Hook maker recording each layer's mean absolute input per channel."},
      {"make_input_capture_hook",
       {"args_dict", "kwargs_dict"},
       make_input_capture_hook, "Hook maker recording each block's positional and keyword inputs on the CPU."},
      {"fake_quant_forward",
       {"module", "module_args", "module_kwargs", "target_weights", "quant_dtype", "quant_group_size",
        "quantize_input", "quant_scheme"},
       fake_quant_forward, "Run a module with its target weights (and optionally its input) fake-quantized."},
      {"fake_quant_loss",
       {"module", "module_args", "module_kwargs", "org_out", "target_weights", "quantize_input", "quant_dtype",
        "quant_group_size", "quant_scheme"},
       fake_quant_loss, "Summed squared error of the fake-quantized forward against the original output."},
      {"apply_smoothing_scale",
       {"module_args", "module_kwargs", "target_weights", "smoothing_scale"},
       apply_smoothing_scale, "Divide the activation by the smoothing scale and multiply the target weights by it."},
      {"compute_weight_stat",
       {"target_weights", "quant_group_size"},
       compute_weight_stat, "Mean relative magnitude of the target weights per input channel."},
      {"compute_awq_scales",
       {"alpha", "inp_stat", "w_stat"},
       compute_awq_scales, "AWQ scales from the input statistic, the weight statistic and the ratio alpha."},
      {"make_awq_search_hook",
       {"module_name", "inp_stat", "target_weights", "loss_dict", "quant_dtype", "pbar", "quant_scheme",
        {"n_grid", py::int_(20)}, {"quant_group_size", py::none()}, {"quantize_input", py::bool_(false)}},
       make_awq_search_hook, "Forward hook accumulating the fake-quantized loss of each AWQ scale ratio."},
      {"make_clip_search_hook",
       {"module_name", "loss_dict", "pbar", "quant_dtype", "quant_scheme", {"quant_group_size", py::none()},
        {"n_grid", py::int_(20)}, {"max_shrink", py::float_(0.5)}},
       make_clip_search_hook, "Forward hook accumulating the fake-quantized loss of each weight-clip ratio."},
      {"apply_awq_scales",
       {"loss_dict_per_module", "inp_stat", "pre_act_params", "post_act_params",
        {"quant_group_size", py::none()}, "*", {"pre_act_biases", py::none()}},
       apply_awq_scales, "Apply the least-loss AWQ scales of each module group to its parameters."},
      {"apply_clip",
       {"clip_val", "target_param", "quant_group_size"},
       apply_clip, "Clamp a weight, per group, to the chosen clip values."},
  };
  // Every body is guarded here in one place, so a new row needs no error translation of its own,
  // except for hooks it returns.
  for (const auto& def : defs) m.attr(def.name) = function(def.name, def.params, guarded_fn(def.body), def.doc);
}

}  // namespace qor
