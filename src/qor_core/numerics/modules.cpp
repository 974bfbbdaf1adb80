// Quantized linear modules.
#include "blocks.h"
#include "py/object.h"

namespace qor {
namespace {

// A concrete quantized linear class with its four class constants.
py::object linear_class(const char* name, const char* scheme, const char* dtype, bool calibration, bool act) {
  py::object from_targets = classmethod("from_targets", [name](py::args, py::kwargs) -> py::object {
    throw py::type_error(std::string(name) + ".from_targets is not built yet");
  });
  return make_class(name, {get("QuantLinearBase")},
                    {{"quant_scheme", get("QuantScheme").attr(scheme)},
                     {"quant_dtype", get("QuantDtype").attr(dtype)},
                     {"use_calibration", py::bool_(calibration)},
                     {"use_act_quantization", py::bool_(act)},
                     {"from_targets", from_targets}});
}

}  // namespace

void define_quant_modules(py::module_& m) {
  py::object ABC = import_from("abc", "ABC");
  py::object ClassVar = import_from("typing", "ClassVar");
  import_from("typing", "List");
  import_from("typing", "Optional");
  py::object torch = import_module("torch");

  py::object base_from_targets = classmethod("from_targets", [](py::args a, py::kwargs k) -> py::object {
    Args args(a, k, {"cls", "target_names", "ctx"});
    args["target_names"];
    args["ctx"];
    return py::none();
  });
  m.attr("QuantModule") =
      make_class("QuantModule", {ABC, torch.attr("nn").attr("Module")}, {{"from_targets", base_from_targets}});

  py::dict annotations;
  annotations["quant_scheme"] = ClassVar[get("QuantScheme")];
  annotations["quant_dtype"] = ClassVar[get("QuantDtype")];
  annotations["use_calibration"] = ClassVar[py::module_::import("builtins").attr("bool")];
  annotations["use_act_quantization"] = ClassVar[py::module_::import("builtins").attr("bool")];
  m.attr("QuantLinearBase") = make_class("QuantLinearBase", {get("QuantModule")}, {{"__annotations__", annotations}});

  m.attr("Fp8StaticActLinear") = linear_class("Fp8StaticActLinear", "PER_TENSOR", "FP8", true, true);
  m.attr("Fp8DynamicActLinear") = linear_class("Fp8DynamicActLinear", "PER_CHANNEL", "FP8", false, true);
  m.attr("Int8Linear") = linear_class("Int8Linear", "PER_CHANNEL", "INT8", false, true);
  m.attr("AwqLinear") = linear_class("AwqLinear", "PER_GROUP", "UINT4", false, false);
}

}  // namespace qor
