// Kernel prologue: the two TorchScript quantization kernels are written to a temporary
// ".py" file and compiled by running it; the file is removed at interpreter exit.
#include "blocks.h"
#include "py/context.h"
#include "py/object.h"

namespace qor {
namespace {

// Integer codes are rounded to nearest (ties to even) after the zero point is added, so a
// fractional zero point counts: round(t / s + z). Float8 codes are converted directly. The
// fusion-asserting region is only emitted where TorchScript can fuse on the CPU: builds
// without a CPU fuser reject it ("Found unfused operators") once the profiling run is over.
std::string kernel_source(bool strict_fusion) {
  const char* region = strict_fusion ? "    with torch.jit.strict_fusion():\n" : "";
  const char* ind = strict_fusion ? "        " : "    ";
  std::string s;
  s += "\n";
  s += "import torch\n";
  s += "\n";
  s += "@torch.jit.script\n";
  s += "def jit_quantize_tensor(t, scales, float_q_zeros, dtype_max: float, dtype_min: float, "
       "torch_q_dtype: torch.dtype):\n";
  s += "    \"\"\"Jit compiled quantization.\"\"\"\n";
  s += "    inv_scales = torch.reciprocal(scales)\n";
  s += "    if torch.empty(0, dtype=torch_q_dtype).is_floating_point():\n";
  s += "        scaled_t = t * inv_scales + float_q_zeros\n";
  s += "    else:\n";
  s += "        scaled_t = torch.round(t * inv_scales + float_q_zeros)\n";
  s += region;
  s += std::string(ind) + "t = torch.clamp(scaled_t, dtype_min, dtype_max)\n";
  s += "    return t.to(torch_q_dtype)\n";
  s += "\n";
  s += "@torch.jit.script\n";
  s += "def jit_dequantize_tensor(quantized_t, scales, float_q_zeros):\n";
  s += "    \"\"\"Jit compiled de-quantization.\"\"\"\n";
  s += region;
  s += std::string(ind) + "t = (quantized_t - float_q_zeros) * scales\n";
  s += "    return t\n";
  return s;
}

}  // namespace

void define_kernels(py::module_& m) {
  py::object atexit = import_module("atexit");
  py::object os = import_module("os");
  py::object runpy = import_module("runpy");
  py::object NamedTemporaryFile = import_from("tempfile", "NamedTemporaryFile");

  bool can_fuse = py::module_::import("torch").attr("_C").attr("_jit_can_fuse_on_cpu")().cast<bool>();
  m.attr("KERNEL_SOURCE") = kernel_source(can_fuse);

  with_context(NamedTemporaryFile("w", py::arg("suffix") = ".py", py::arg("delete") = false), [&](py::handle file) {
    m.attr("kernel_file") = file;
    file.attr("write")(m.attr("KERNEL_SOURCE"));
    m.attr("kernel_file_path") = file.attr("name");
  });

  // torch.jit.script announces its own deprecation on every compile; users of the module
  // have no say in it, so it is not shown.
  py::object warnings = py::module_::import("warnings");
  with_context(warnings.attr("catch_warnings")(), [&] {
    warnings.attr("filterwarnings")("ignore", py::arg("category") = py::module_::import("builtins").attr("DeprecationWarning"),
                                    py::arg("message") = ".*torch.jit.script.*");
    m.attr("kernel_namespace") = runpy.attr("run_path")(m.attr("kernel_file_path"));
  });

  // The handler belongs to this module object, also when a failed start-up abandons it.
  py::object self_module = m;
  py::object remove = function("remove_kernel_file", {}, [self_module](const Args&) -> py::object {
    py::object path = self_module.attr("kernel_file_path");
    py::object os = py::module_::import("os");
    if (os.attr("path").attr("exists")(path).cast<bool>()) os.attr("remove")(path);
    return py::none();
  }, "Remove the kernel file written at import.");
  m.attr("remove_kernel_file") = atexit.attr("register")(remove);

  py::object ns = m.attr("kernel_namespace");
  m.attr("jit_quantize_tensor") = ns["jit_quantize_tensor"];
  m.attr("jit_dequantize_tensor") = ns["jit_dequantize_tensor"];
}

}  // namespace qor
