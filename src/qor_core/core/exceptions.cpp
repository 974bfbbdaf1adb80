// The exception family rooted at QORException.
#include "blocks.h"
#include "py/object.h"

namespace qor {
namespace {

// Creates the exception classes at run time and binds them to the module. The root turns its
// detail into text and keeps it as the message; the subclasses put their own wording together
// first and pass the finished text up to it. The root has to be bound before any subclass is
// built, since they find it by name.
const char* kCalibBatchParagraph =
    "Some samples in the calib dataset cannot be combined into a batch. To perform batched inference, ensure "
    "that all samples in your dataset are compatible for batching.Alternatively, set the dataset batch size to 1 "
    "for processing samples individually. \n";

// A subclass whose message is `prefix` followed by the detail as text, formed through the
// cooperative call to its superclass.
py::object prefixed(const char* name, std::string prefix) {
  py::object base = get("QORException");
  // The initialiser outlives this call, so it holds its own copy of `prefix`. It keeps `name` as a
  // bare pointer, which is sound only for strings that live as long as the class, such as the
  // literals passed below.
  py::object init = method("__init__",
      {"self", {"detail", py::none()}},
      [prefix, name](const Args& args) -> py::object {
    py::object self = args["self"];
    std::string message = prefix + text_of(args["detail"]);
    py::object super = py::module_::import("builtins").attr("super");
    // The class is looked up when an instance is made, because it does not exist yet while this
    // initialiser is being built. Naming the class instead of using the type of `self` keeps a
    // further subclass from calling this initialiser again without end.
    super(get(name), self).attr("__init__")(message);
    return py::none();
  }, "Form the message from the class's prefix and the detail.");
  return make_class(name, {base}, {{"__init__", init}});
}

}  // namespace

void define_exceptions(py::module_& m) {
  import_from("typing", "Optional");
  py::object Exception = py::module_::import("builtins").attr("Exception");

  py::object root_init = method("__init__",
      {"self", {"detail", py::none()}},
      [Exception](const Args& args) -> py::object {
    // Exception's initialiser replaces `args` with this one text, so NotFoundError("x") ends up
    // holding "Not Found: x" rather than the bare "x".
    Exception.attr("__init__")(args["self"], text_of(args["detail"]));
    return py::none();
  }, "Keep the detail as the message.");
  m.attr("QORException") = make_class("QORException", {Exception}, {{"__init__", root_init}});

  m.attr("ModelConfigError") = prefixed("ModelConfigError", "Invalid Model Configuration: ");
  m.attr("DatasetConfigError") = prefixed("DatasetConfigError", "Invalid Dataset Configuration: ");
  m.attr("NotSupportedError") = prefixed("NotSupportedError", "Not Supported: ");
  m.attr("NotFoundError") = prefixed("NotFoundError", "Not Found: ");
  m.attr("ValidateStageError") = prefixed("ValidateStageError", "Can't optimize the given model: ");
  m.attr("QuantizationError") = prefixed("QuantizationError", "Quantization Failed: ");

  py::object batch_init = method("__init__", {"self"}, [](const Args& args) -> py::object {
    py::object super = py::module_::import("builtins").attr("super");
    super(get("BatchSizeNotFoundError"), args["self"]).attr("__init__")("Could not find the optimal batch size.");
    return py::none();
  }, "Use the fixed message.");
  m.attr("BatchSizeNotFoundError") = make_class("BatchSizeNotFoundError", {get("QORException")},
                                                {{"__init__", batch_init}});

  m.attr("CalibBatchError") = prefixed("CalibBatchError", kCalibBatchParagraph);
  m.attr("DeviceOutOfMemoryError") = prefixed("DeviceOutOfMemoryError", "OOM: ");
}

}  // namespace qor
