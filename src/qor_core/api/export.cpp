// The quantization_config export.
#include "blocks.h"
#include "py/object.h"

namespace qor {

void define_export(py::module_& m) {}

}  // namespace qor
