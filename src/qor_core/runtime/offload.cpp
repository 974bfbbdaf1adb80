// Block offload: the streamed CPU offload hook and the two scopes that chain it over the
// decoder blocks of a model.
//
// Every CUDA call goes through torch's Python API, so this file builds against a CPU-only
// libtorch. Where the execution device is not a CUDA device, a hook gets a null stream and a
// null event that do nothing, and the same code path runs; a CUDA execution device on a
// machine without CUDA is refused by torch when the hook is made.
#include "py/context.h"
#include "runtime/runtime.h"

namespace qor::runtime {

using namespace pybind11::literals;

namespace {

bool truthy(py::handle h) {
  int r = PyObject_IsTrue(h.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool is_instance(py::handle obj, py::handle cls) {
  int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool is_cuda_stream(py::handle torch, py::handle stream) {
  return is_instance(stream, torch.attr("cuda").attr("Stream"));
}

// Whether a hook on `device` orders its copies with CUDA streams: always on a CUDA device (a
// device index counts as one, as in accelerate), where making the stream fails with torch's
// own error when there is no CUDA; and for no device when torch has CUDA.
bool uses_cuda(py::handle torch, py::handle device) {
  if (device.is_none()) return truthy(torch.attr("cuda").attr("is_available")());
  if (PyLong_Check(device.ptr()) && !PyBool_Check(device.ptr())) return true;
  return torch.attr("device")(device).attr("type").cast<std::string>() == "cuda";
}

// Stand-ins for torch.cuda.Stream and torch.cuda.Event where there is nothing to order.
struct NullTypes {
  py::object stream;
  py::object event;
};

NullTypes make_null_types() {
  auto none = [](const Args&) -> py::object { return py::none(); };
  auto yes = [](const Args&) -> py::object { return py::bool_(true); };
  // The CUDA types' operations take streams and flags this stand-in does not look at.
  const Params any{"self", "*args", "**kwargs"};
  py::object event = make_class("NullEvent", {},
                                {{"record", method("record", any, none)},
                                 {"wait", method("wait", any, none)},
                                 {"query", method("query", any, yes)},
                                 {"synchronize", method("synchronize", any, none)}});
  py::object record_event = method("record_event",
      {"self", {"event", py::none()}},
      [event](const Args& args) -> py::object {
    py::object given = args["event"];
    return given.is_none() ? event() : given;
  });
  py::object stream = make_class("NullStream", {},
                                 {{"wait_stream", method("wait_stream", any, none)},
                                  {"wait_event", method("wait_event", any, none)},
                                  {"record_event", record_event},
                                  {"query", method("query", any, yes)},
                                  {"synchronize", method("synchronize", any, none)}});
  return {stream, event};
}

// The CUDA tensors of the block behind an offload handle that live on `device`.
py::list device_tensors(py::handle torch, py::handle handle, py::handle device) {
  py::list out;
  py::object block = py::getattr(handle, "model", py::none());
  if (block.is_none() || !is_instance(block, torch.attr("nn").attr("Module"))) return out;
  for (const char* kind : {"parameters", "buffers"}) {
    for (py::handle t : block.attr(kind)()) {
      if (!tensor(t).is_cuda()) continue;
      py::object where = t.attr("device");
      if (where.equal(device)) out.append(t);
    }
  }
  return out;
}

// Sends the previous block to host memory on this hook's copy stream and records the
// hook's event behind the copy.
void offload_previous(py::handle self, py::handle prev) {
  py::object torch = get("torch");
  py::object stream = self.attr("prev_d2h_stream");
  py::object event = self.attr("prev_d2h_event");
  if (!is_cuda_stream(torch, stream)) {
    prev.attr("offload")();
    event.attr("record")();
    return;
  }
  py::object cuda = torch.attr("cuda");
  py::object device = stream.attr("device");
  // The previous block was uploaded and ran on the current stream: the copy must not read
  // its weights before that work is done.
  stream.attr("wait_stream")(cuda.attr("current_stream")(device));
  // Its device memory goes back to the allocator as soon as the copy is issued; recording
  // the tensors on the copy stream keeps that memory from being handed out again (to the
  // upload of this block, say) before the copy has read it.
  py::list sources = device_tensors(torch, prev, device);
  with_context(cuda.attr("stream")(stream), [&] {
    for (py::handle t : sources) t.attr("record_stream")(stream);
    prev.attr("offload")();
    event.attr("record")();
  });
}

// Waits on the host until the copies of the blocks behind `handles` have completed, so host
// code may read the offloaded weights.
void synchronize_host(const py::list& handles) {
  py::object torch = get("torch");
  for (py::handle handle : handles) {
    py::object hook = py::getattr(handle, "hook", py::none());
    if (hook.is_none()) continue;
    py::object stream = py::getattr(hook, "prev_d2h_stream", py::none());
    if (!stream.is_none() && is_cuda_stream(torch, stream)) {
      torch.attr("cuda").attr("synchronize")(stream.attr("device"));
      return;
    }
  }
}

// Sends every block behind `handles` to host memory, then takes every hook off, then waits
// for the copies. Every step runs even when an earlier one fails; the first error is kept.
void release_chain(const py::list& handles, std::optional<py::error_already_set>& first) {
  for (py::handle h : handles)
    run_keeping_first_error(first, "offloading a block", [&] { h.attr("offload")(); });
  for (py::handle h : handles)
    run_keeping_first_error(first, "removing an offload hook", [&] { h.attr("remove")(); });
  run_keeping_first_error(first, "waiting for offload copies", [&] { synchronize_host(handles); });
}

// Marks the hook whose block runs last: after that block's forward the host waits for the
// copies of the pass, since no later hook orders them.
constexpr const char* kHostSync = "_sync_host_after_forward";

}  // namespace

py::object make_streamed_cpu_offload() {
  NullTypes nulls = make_null_types();

  py::object init = method("__init__",
      {"self", {"execution_device", py::none()}, {"prev_module_hook", py::none()}},
      [nulls](const Args& args) -> py::object {
    py::object self = args["self"];
    py::object device = args["execution_device"];
    py::object prev = args["prev_module_hook"];
    get("CpuOffload").attr("__init__")(self, device, prev);
    py::object torch = get("torch");
    if (uses_cuda(torch, self.attr("execution_device"))) {
      self.attr("prev_d2h_stream") = torch.attr("cuda").attr("Stream")(device);
      self.attr("prev_d2h_event") = torch.attr("cuda").attr("Event")();
    } else {
      self.attr("prev_d2h_stream") = nulls.stream();
      self.attr("prev_d2h_event") = nulls.event();
    }
    return py::none();
  }, "Set up the offload to the execution device, chained after the previous block's hook.");

  py::object init_hook = method("init_hook", {"self", "module"}, [](const Args& args) -> py::object {
    args["self"];
    return args["module"].attr("to")("cpu", "non_blocking"_a = true);
  }, "Move the block to the CPU when the hook is attached.");

  // The forward call's own arguments pass through; a keyword `module` beside a positional
  // block is one of them.
  py::object pre_forward = method("pre_forward",
      {"self", "module", "*args", "**kwargs"},
      [](const Args& args) -> py::object {
    py::object self = args["self"];
    py::object module = args["module"];
    py::tuple rest = args.rest();
    py::dict kwargs = args.extra();
    py::object device = self.attr("execution_device");
    py::object prev = self.attr("prev_module_hook");
    if (!prev.is_none()) offload_previous(self, prev);
    module.attr("to")(device, "non_blocking"_a = true);
    py::object send = get("send_to_device");
    return py::make_tuple(send(rest, device, "non_blocking"_a = true), send(kwargs, device, "non_blocking"_a = true));
  }, "Offload the previous block, then bring this block and its inputs to the device.");

  py::object post_forward = method("post_forward", {"self", "module", "output"}, [](const Args& args) -> py::object {
    py::object self = args["self"];
    args["module"];
    py::object output = args["output"];
    py::object event = self.attr("prev_d2h_event");
    event.attr("wait")();
    if (truthy(py::getattr(self, kHostSync, py::bool_(false)))) event.attr("synchronize")();
    get("clear_device_cache")();
    return output;
  }, "Order the copies after the block's forward and clear the device cache.");

  return make_class("StreamedCpuOffload", {get("CpuOffload")},
                    {{"__init__", init},
                     {"init_hook", init_hook},
                     {"pre_forward", pre_forward},
                     {"post_forward", post_forward}});
}

py::object make_chain_offload_hooks() {
  return context_manager("chain_offload_hooks", {"blocks", "device"}, [](const Args& args) -> Leave {
    py::object blocks = args["blocks"];
    py::object device = args["device"];
    py::list handles;
    if (truthy(blocks)) {
      py::object prev = py::none();
      py::object last;
      py::object block, hook;
      try {
        for (py::handle b : blocks) {
          block = py::reinterpret_borrow<py::object>(b);
          hook = py::object();
          hook = get("StreamedCpuOffload")("execution_device"_a = device, "prev_module_hook"_a = prev);
          get("add_hook_to_module")(block, hook, "append"_a = true);
          py::object handle = get("UserCpuOffloadHook")(block, hook);
          prev = handle;
          handles.append(handle);
          last = hook;
          block = hook = py::object();
        }
        if (last) last.attr(kHostSync) = true;
        synchronize_host(handles);
      } catch (py::error_already_set&) {
        // Leave no hook behind: also the one of a block whose attaching failed halfway.
        std::optional<py::error_already_set> cleanup;
        if (block && hook && py::getattr(block, "_hf_hook", py::none()).is(hook)) {
          run_keeping_first_error(cleanup, "removing an offload hook",
                                  [&] { get("UserCpuOffloadHook")(block, hook).attr("remove")(); });
        }
        release_chain(handles, cleanup);
        if (cleanup) cleanup->discard_as_unraisable("undoing a failed offload chain");
        throw;
      }
    }
    return [handles](py::handle, py::handle, py::handle) -> bool {
      std::optional<py::error_already_set> first;
      release_chain(handles, first);
      if (first) throw *first;
      return false;
    };
  }, "Context manager that attaches chained CPU-offload hooks to blocks.");
}

py::object make_offload_blocks() {
  return context_manager("offload_blocks", {"model", "offload_modules", "device", "offload"},
                         [](const Args& args) -> Leave {
    py::object model = args["model"];
    py::object blocks = args["offload_modules"];
    py::object device = args["device"];
    py::object offload = args["offload"];
    if (!truthy(offload)) {
      model.attr("to")(device);
      return [](py::handle, py::handle, py::handle) { return false; };
    }
    get("move_to_device")(model, device, "exclude"_a = blocks);
    // The body runs inside the hook chain's own scope, which sees the body's error.
    py::object chain_exit = enter_context(get("chain_offload_hooks")(blocks, device));
    return [chain_exit](py::handle t, py::handle v, py::handle tb) -> bool {
      return truthy(chain_exit(t, v, tb));
    };
  }, "Context manager that places a model on a device, offloading its blocks if asked.");
}

}  // namespace qor::runtime
