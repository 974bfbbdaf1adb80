// Calibration forwards in float32 on a CPU that only emulates half-precision matrix arithmetic.
//
// The decoder blocks are the only part that runs in float32: a block's half-precision
// parameters and buffers are swapped for float32 copies when it is entered (all at once and
// kept for the whole pass without offload, one block at a time with offload), its floating
// inputs are widened, and the originals are put back unchanged afterwards. The output of the
// last block is narrowed back, so everything after the blocks (the final norm, the output
// layer) runs as it does without the switch. The token embeddings are widened as they leave the
// embedding layer. Statistics come out in float32; what the calibration writes back into the
// model is computed in float32 and rounded once to the checkpoint dtype.
#include <torch/csrc/autograd/python_variable.h>

#include <memory>

#include "pipeline/common.h"

namespace qor::pipeline {

struct Float32PlanState {
  py::object model;
  std::vector<py::object> blocks;
  bool per_forward = false;  // offload: only the block in use is held in float32
  at::ScalarType source = at::kBFloat16;
};

namespace {

using Plan = Float32PlanState;
Plan* active_plan = nullptr;

bool is_tensor(py::handle h) { return THPVariable_Check(h.ptr()); }

// `value` with every floating tensor of dtype `from` converted to `to`, through tuples,
// lists and dicts; other values are returned as they are.
py::object convert_tree(py::handle value, at::ScalarType from, at::ScalarType to) {
  if (is_tensor(value)) {
    at::Tensor t = tensor(value);
    if (t.scalar_type() != from) return py::reinterpret_borrow<py::object>(value);
    return wrap(t.to(to));
  }
  if (PyTuple_CheckExact(value.ptr())) {
    py::tuple in = py::reinterpret_borrow<py::tuple>(value);
    py::tuple out(in.size());
    for (size_t i = 0; i < in.size(); ++i) out[i] = convert_tree(in[i], from, to);
    return std::move(out);
  }
  if (PyList_CheckExact(value.ptr())) {
    py::list out;
    for (py::handle item : value) out.append(convert_tree(item, from, to));
    return std::move(out);
  }
  if (PyDict_CheckExact(value.ptr())) {
    py::dict out;
    for (auto item : py::reinterpret_borrow<py::dict>(value)) out[item.first] = convert_tree(item.second, from, to);
    return std::move(out);
  }
  return py::reinterpret_borrow<py::object>(value);
}

// The half-precision tensors of one block, with their original data while they hold float32
// copies.
class BlockSwap {
 public:
  void widen(py::handle block, at::ScalarType source) {
    if (!saved_.empty()) return;
    c10::InferenceMode mode;
    for (const char* kind : {"parameters", "buffers"}) {
      for (py::handle h : block.attr(kind)()) {
        at::Tensor t = tensor(h);
        if (t.scalar_type() != source) continue;
        at::Tensor original = t.detach();  // its own handle on the original storage
        saved_.emplace_back(t, original);
        t.set_data(original.to(at::kFloat));
      }
    }
  }
  void restore() {
    for (auto& [t, original] : saved_) t.set_data(original);
    saved_.clear();
  }

 private:
  std::vector<std::pair<at::Tensor, at::Tensor>> saved_;
};

}  // namespace

bool float32_calibration_active(py::handle model) { return active_plan && active_plan->model.is(model); }

Float32Plan::Float32Plan(py::handle model, py::handle blocks, py::handle device, py::handle offload) {
  py::object dtype = py::getattr(model, "dtype", py::none());
  if (dtype.is_none() || !truthy(get("use_float32_calibration")(device, dtype))) return;
  auto plan = std::make_unique<Plan>();
  plan->model = py::reinterpret_borrow<py::object>(model);
  for (py::handle b : blocks) plan->blocks.push_back(py::reinterpret_borrow<py::object>(b));
  if (plan->blocks.empty()) return;
  plan->per_forward = truthy(offload);
  plan->source = dtype.equal(get("torch").attr("float16")) ? at::kHalf : at::kBFloat16;
  previous_ = active_plan;
  active_plan = plan.release();
  owned_ = true;
}

Float32Plan::~Float32Plan() {
  if (!owned_) return;
  delete active_plan;
  active_plan = previous_;
}

void float32_forwards(py::handle model, const std::function<void()>& body) {
  if (!float32_calibration_active(model)) {
    body();
    return;
  }
  Plan& plan = *active_plan;
  const at::ScalarType source = plan.source;
  const bool per_forward = plan.per_forward;
  auto swaps = std::make_shared<std::vector<BlockSwap>>(plan.blocks.size());
  py::list handles;
  auto restore_all = [swaps] {
    for (auto& s : *swaps) s.restore();
  };
  try {
    install_hooks(handles, [&] {
      for (size_t i = 0; i < plan.blocks.size(); ++i) {
        py::object block = plan.blocks[i];
        bool last = i + 1 == plan.blocks.size();
        py::object pre = callable("widen_block", Params{"module", "args", "kwargs"}, [swaps, i, source](const Args& a) -> py::object {
          (*swaps)[i].widen(a["module"], source);
          return py::make_tuple(convert_tree(a["args"], source, at::kFloat), convert_tree(a["kwargs"], source, at::kFloat));
        });
        py::object post = callable("leave_block", Params{"module", "args", "output"},
                                 [swaps, i, source, per_forward, last](const Args& a) -> py::object {
          if (per_forward) (*swaps)[i].restore();
          if (!last) return py::none();
          return convert_tree(a["output"], at::kFloat, source);
        });
        handles.append(block.attr("register_forward_pre_hook")(pre, py::arg("with_kwargs") = true));
        handles.append(block.attr("register_forward_hook")(post));
      }
      // The token embeddings are widened as they leave the embedding layer, so that what the
      // model derives from them before the first block (rotary tables, masks) is float32 too.
      py::object embeddings = py::getattr(plan.model, "get_input_embeddings", py::none());
      if (!embeddings.is_none()) embeddings = embeddings();
      if (!embeddings.is_none()) {
        py::object widen = callable("widen_embeddings", Params{"module", "args", "output"}, [source](const Args& a) -> py::object {
          return convert_tree(a["output"], source, at::kFloat);
        });
        handles.append(embeddings.attr("register_forward_hook")(widen));
      }
    });
    aten([&] { body(); });
  } catch (...) {
    remove_handles(handles);
    restore_all();
    throw;
  }
  remove_handles(handles);
  restore_all();
}

py::list widened(py::handle model, py::handle tensors) {
  py::list out;
  bool active = float32_calibration_active(model);
  for (py::handle h : tensors) {
    if (!active || h.is_none()) {
      out.append(h);
      continue;
    }
    at::Tensor t = tensor(h);
    out.append(t.scalar_type() == active_plan->source ? wrap(t.detach().to(at::kFloat)) : wrap(t.detach()));
  }
  return out;
}

void write_back(const py::list& targets, const py::list& values) {
  const py::list &t = targets, &v = values;
  c10::InferenceMode mode;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i].is_none() || t[i].is(v[i])) continue;
    at::Tensor target = tensor(t[i]);
    at::Tensor value = tensor(v[i]);
    if (!target.is_same(value)) target.detach().copy_(value);
  }
}

py::object make_float32_decision() {
  return function(
      "use_float32_calibration", Params{"device", "dtype"}, [](const Args& args) -> py::object {
    py::object torch = get("torch");
    py::object device = args["device"];
    py::object dtype = args["dtype"];
    if (torch.attr("device")(device).attr("type").cast<std::string>() != "cpu") return py::bool_(false);
    py::object cpu = torch.attr("cpu");
    if (dtype.equal(torch.attr("bfloat16")))
      return py::bool_(!truthy(cpu.attr("_is_avx512_bf16_supported")()) && !truthy(cpu.attr("_is_amx_tile_supported")()));
    if (dtype.equal(torch.attr("float16"))) return py::bool_(!truthy(cpu.attr("_is_amx_fp16_supported")()));
    return py::bool_(false);
      },
      "Whether calibration forwards on `device` run in float32 for a checkpoint of `dtype`.");
}

}  // namespace qor::pipeline
