// The stage interface.
#include "blocks.h"
#include "py/object.h"

namespace qor {

void define_stage_interface(py::module_& m) {}

}  // namespace qor
