// Quantized linear modules.
#include "blocks.h"
#include "py/object.h"

namespace qor {

void define_quant_modules(py::module_& m) {}

}  // namespace qor
