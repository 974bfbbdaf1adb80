// The method tables and their readers: for each quantization method and pedantic level,
// the quantized module class and the smoothing scheme of a run.
#include "blocks.h"
#include "py/object.h"

namespace qor {
namespace {

struct Row {
  const char* method;
  int level;
  const char* module_class;
  const char* scheme;
};

// Method by method, levels ascending: the order in which a refusal lists the levels.
const Row kRows[] = {
    {"FP8", 0, "Fp8StaticActLinear", "NO_SMOOTHING"}, {"FP8", 1, "Fp8StaticActLinear", "DYNAMIC"},
    {"FP8", 2, "Fp8DynamicActLinear", "DYNAMIC"},     {"INT8", 0, "Int8Linear", "STATIC"},
    {"INT8", 1, "Int8Linear", "DYNAMIC"},             {"AWQ", 0, "AwqLinear", "STATIC"},
    {"AWQ", 1, "AwqLinear", "DYNAMIC"},
};

// Builds one two-level table; `value(row)` gives the entry of a row.
template <typename F>
py::dict build_table(F value) {
  py::object QuantMethod = get("QuantMethod");
  py::dict outer;
  const char* methods[] = {"FP8", "INT8", "AWQ"};
  for (const char* name : methods) {
    py::object member = QuantMethod.attr(name);
    py::dict inner;
    for (const Row& row : kRows)
      if (std::string(row.method) == name) inner[py::int_(row.level)] = value(row);
    outer[member] = inner;
  }
  return outer;
}

bool equals(py::handle a, py::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// The method as the refusal names it: its value text ("awq"), whether it was given as the text
// or as the QuantMethod member.
std::string method_text(py::handle method) {
  try {
    return text_of(get("QuantMethod")(method).attr("value"));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    return text_of(method);
  }
}

// table[method][pedantic_level]; a level the method lacks is refused with the valid levels.
py::object lookup(const char* table_name, py::handle method, py::handle pedantic_level) {
  py::object inner = get(table_name)[method];  // a method outside the table: KeyError, unchanged
  try {
    return inner[pedantic_level];
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_KeyError)) throw;
    py::object cause = e.value();
    std::string levels;
    for (py::handle key : inner) levels += (levels.empty() ? "" : ", ") + text_of(key);
    std::string detail = "`" + method_text(method) + "` quantization only supports following pedantic_levels: [" +
                         levels + "]";
    raise_qor_from("NotSupportedError", py::str(detail), cause);
  }
}

}  // namespace

void define_method_tables(py::module_& m) {
  import_from("typing", "Dict");
  import_from("typing", "Optional");
  import_from("typing", "Type");

  m.attr("QUANT_MODULE_TABLE") = build_table([](const Row& row) { return get(row.module_class); });
  m.attr("SMOOTHING_SCHEME_TABLE") =
      build_table([](const Row& row) { return py::object(get("SmoothingScheme").attr(row.scheme)); });

  m.attr("get_quant_module_type") = function("get_quant_module_type",
      {"method", "dynamic", "pedantic_level"},
      [](const Args& args) -> py::object {
    py::object method = args["method"];
    py::object dynamic = args["dynamic"];
    py::object pedantic_level = args["pedantic_level"];
    if (!dynamic.is_none()) {
      py::object QuantMethod = get("QuantMethod");
      bool on = py::bool_(dynamic);
      if (equals(method, QuantMethod.attr("FP8"))) return get(on ? "Fp8DynamicActLinear" : "Fp8StaticActLinear");
      if (equals(method, QuantMethod.attr("INT8"))) {
        if (on) return get("Int8Linear");
        raise_qor("NotSupportedError", py::str("Currently, QOR does not support static int8 quantization."));
      }
      if (equals(method, QuantMethod.attr("AWQ"))) {
        if (on) return get("AwqLinear");
        raise_qor("NotSupportedError", py::str("AWQ only supports dynamic quantization."));
      }
    }
    return lookup("QUANT_MODULE_TABLE", method, pedantic_level);
  }, "The quantized module class for a method, dynamic flag and pedantic level.");

  m.attr("get_smoothing_scheme") = function("get_smoothing_scheme",
      {"method", "dynamic_quant", "pedantic_level"},
      [](const Args& args) -> py::object {
    py::object method = args["method"];
    py::object dynamic_quant = args["dynamic_quant"];
    py::object pedantic_level = args["pedantic_level"];
    if (!dynamic_quant.is_none()) return get("SmoothingScheme").attr("DYNAMIC");
    return lookup("SMOOTHING_SCHEME_TABLE", method, pedantic_level);
  }, "The SmoothingScheme for a method, dynamic flag and pedantic level.");
}

}  // namespace qor
