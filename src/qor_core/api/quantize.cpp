// The quantize entry point.
#include "blocks.h"
#include "py/object.h"

namespace qor {

void define_entry(py::module_& m) {}

}  // namespace qor
