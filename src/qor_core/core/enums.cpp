// String enumerations shared by every subsystem.
#include "blocks.h"
#include "py/object.h"

namespace qor {

// Builds string enumerations with make_enum and binds each to the module under its own name.
// QuantMethod and SmoothingScheme must be bound before the method tables are built, because those
// fetch both by name.
void define_enums(py::module_& m) {
  import_from("enum", "Enum");
  m.attr("QuantMethod") = make_enum("QuantMethod", {{"INT8", "int8"}, {"FP8", "fp8"}, {"AWQ", "awq"}});
  m.attr("QuantScheme") = make_enum(
      "QuantScheme", {{"PER_TENSOR", "per_tensor"}, {"PER_CHANNEL", "per_channel"}, {"PER_GROUP", "per_group"}});
  m.attr("QuantDtype") = make_enum(
      "QuantDtype", {{"INT8", "int8"}, {"INT4", "int4"}, {"UINT8", "uint8"}, {"UINT4", "uint4"}, {"FP8", "fp8"}});
  m.attr("CollectStatType") = make_enum("CollectStatType", {{"MEAN", "mean"}, {"MAX", "max"}});
  // The member NO_SMOOTHING has the value "no", so lookup by value needs that text, while the
  // scheme table uses the member name.
  m.attr("SmoothingScheme") =
      make_enum("SmoothingScheme", {{"NO_SMOOTHING", "no"}, {"STATIC", "static"}, {"DYNAMIC", "dynamic"}});
}

void define_loader_enum(py::module_& m) {
  import_from("enum", "Enum");
  m.attr("ModelLoadClsType") = make_enum("ModelLoadClsType", {{"AUTO_MODEL_FOR_CAUSAL_LM", "AutoModelForCausalLM"}});
}

}  // namespace qor
