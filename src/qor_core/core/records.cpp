// Dataclass records that carry data between the subsystems.
#include "blocks.h"
#include "py/object.h"

namespace qor {

// Declares the record classes by giving make_record a list of fields, each with a name, a Python
// type and a slot for its default. The typing and library objects are fetched first, because the
// annotations are real Python objects built here and not text resolved later. Fields without a
// default come before those defaulting to None, an order that dataclasses insist on.
void define_records(py::module_& m) {
  import_from("dataclasses", "dataclass");
  py::object Any = import_from("typing", "Any");
  py::object Dict = import_from("typing", "Dict");
  py::object List = import_from("typing", "List");
  py::object Optional = import_from("typing", "Optional");
  py::object torch = import_module("torch");
  py::object DataLoader = import_from("torch.utils.data", "DataLoader");
  // Needed here only as a field's annotation, yet a failed import of transformers stops the
  // definition of all the records.
  py::object PreTrainedModel = import_from("transformers", "PreTrainedModel");

  py::object str = py::module_::import("builtins").attr("str");
  py::object integer = py::module_::import("builtins").attr("int");
  py::object boolean = py::module_::import("builtins").attr("bool");
  py::object flt = py::module_::import("builtins").attr("float");
  py::object Tensor = torch.attr("Tensor");
  py::object none = py::none();
  py::object list_of_str = List[str];
  // Python passes the two parameters of Dict[str, Any] as one tuple key, so the tuple has to be
  // made explicitly here.
  py::object str_any = Dict[py::make_tuple(str, Any)];
  py::object str_tensor = Dict[py::make_tuple(str, Tensor)];

  m.attr("QuantTargetLayers") = make_record("QuantTargetLayers", {{"target_layer_names", list_of_str, {}}});
  // Two lists of parameter names share a single layer name. check_fold_into takes its operands in
  // the same form: one input statistic for any number of producers and consumers.
  m.attr("SmoothingGroup") = make_record("SmoothingGroup", {{"pre_act_param_names", list_of_str, {}},
                                                            {"post_act_param_names", list_of_str, {}},
                                                            {"inp_stat_target_layer_name", str, {}}});
  // The limits are floats even for integer types, which agrees with the float `dtype_max` and
  // `dtype_min` parameters of jit_quantize_tensor.
  m.attr("DtypeInfo") = make_record("DtypeInfo", {{"max", flt, {}},
                                                  {"min", flt, {}},
                                                  {"use_symmetric", boolean, {}},
                                                  {"torch_dtype", torch.attr("dtype"), {}}});
  m.attr("QuantResult") = make_record("QuantResult", {{"q_tensor", Tensor, {}},
                                                      {"scales", Tensor, {}},
                                                      {"q_zeros", Tensor, {}},
                                                      {"group_size", Optional[integer], none}});
  // Only the model is required, so code that reads any other field must allow for None. A new
  // field without a default would have to go before `calib_dataloader`, which shifts the position
  // of the later arguments; an optional one can be added at the end.
  m.attr("QuantContext") = make_record("QuantContext", {{"model", PreTrainedModel, {}},
                                                        {"calib_dataloader", Optional[DataLoader], none},
                                                        {"args_dict", Optional[str_any], none},
                                                        {"kwargs_dict", Optional[str_any], none},
                                                        {"inp_stats", Optional[str_tensor], none},
                                                        {"out_stats", Optional[str_tensor], none},
                                                        {"quant_group_size", Optional[integer], none}});
}

}  // namespace qor
