// The stage interface: one step of the quantization pipeline, and the composite that runs
// a list of steps in order.
#include "blocks.h"
#include "py/object.h"

namespace qor {

void define_stage_interface(py::module_& m) {
  py::object ABC = import_from("abc", "ABC");
  import_from("abc", "abstractmethod");
  import_from("typing", "List");

  py::object validate = abstract_method("validate", {"self"}, [](const Args& args) -> py::object {
    args["self"];
    return py::none();
  }, "Check the stage's settings before the pipeline runs.");
  py::object run = abstract_method("run", {"self", "ctx"}, [](const Args& args) -> py::object {
    args["self"];
    args["ctx"];
    return py::none();
  }, "Run the stage on the QuantContext.");
  m.attr("Stage") = make_class("Stage", {ABC}, {{"validate", validate}, {"run", run}});

  py::object seq_init = method("__init__", {"self", "stages"}, [](const Args& args) -> py::object {
    py::object self = args["self"];
    self.attr("stages") = args["stages"];
    return py::none();
  }, "Keep the stages to run in order.");
  // An error of one stage ends the walk at once; nothing done before it is undone.
  py::object seq_validate = method("validate", {"self"}, [](const Args& args) -> py::object {
    py::object stages = args["self"].attr("stages");
    for (py::handle stage : stages) stage.attr("validate")();
    return py::none();
  });
  py::object seq_run = method("run", {"self", "ctx"}, [](const Args& args) -> py::object {
    py::object self = args["self"];
    py::object ctx = args["ctx"];
    py::object stages = self.attr("stages");
    for (py::handle stage : stages) stage.attr("run")(ctx);
    return py::none();
  });
  m.attr("SequentialStage") = make_class("SequentialStage", {get("Stage")},
                                         {{"__init__", seq_init}, {"validate", seq_validate}, {"run", seq_run}});
}

}  // namespace qor
