// The quantization_config export: the metadata that tells a reader of a saved checkpoint how
// its weights were quantized.
#include "blocks.h"
#include "py/object.h"

namespace qor {
namespace {

bool equals(py::handle a, py::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

py::object build_quantization_config(const Args& args) {
  py::object method = args["method"];
  py::object dynamic = args["dynamic"];
  py::object pedantic_level = args["pedantic_level"];

  // The module class the pipeline writes for the same arguments; its failures (static int8 or
  // AWQ, an unknown level) are the caller's.
  py::object module_type = get("get_quant_module_type")(method, dynamic, pedantic_level);

  py::object QuantMethod = get("QuantMethod");
  py::dict out;
  py::dict qc;
  if (equals(method, QuantMethod.attr("FP8"))) {
    if (equals(module_type, get("Fp8DynamicActLinear"))) {
      qc["quant_method"] = "fp8";
      qc["activation_scheme"] = "dynamic";
    } else {
      out["use_fp8_e4m3"] = true;
      qc["quant_method"] = "fp8";
      qc["activation_scheme"] = "static";
    }
  } else if (equals(method, QuantMethod.attr("INT8"))) {
    qc["quant_method"] = "int8";
  } else if (equals(method, QuantMethod.attr("AWQ"))) {
    qc["bits"] = 4;
    qc["group_size"] = 128;
    qc["modules_to_not_convert"] = py::none();
    qc["quant_method"] = "awq";
    qc["version"] = "gemm";
    qc["zero_point"] = true;
  }
  out["quantization_config"] = qc;
  out["qor_version"] = get("get_installed_version")();
  return out;
}

}  // namespace

void define_export(py::module_& m) {
  import_from("typing", "Any");
  import_from("typing", "Dict");
  import_from("typing", "Optional");
  m.attr("build_quantization_config") = function("build_quantization_config",
      {"method", {"dynamic", py::none()}, {"pedantic_level", py::int_(1)}},
      build_quantization_config, "The quantization_config entry written into the saved config.json.");
}

}  // namespace qor
