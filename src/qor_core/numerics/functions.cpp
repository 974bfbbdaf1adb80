// Quantization numerics: dtype ranges, quantize and dequantize per tensor, row and group.
#include "blocks.h"
#include "py/object.h"

namespace qor {

void define_numerics_functions(py::module_& m) {}

}  // namespace qor
