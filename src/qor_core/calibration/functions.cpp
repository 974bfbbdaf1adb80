// Calibration algorithms: statistics hooks, fake-quantized loss, smoothing and AWQ search.
#include "blocks.h"
#include "py/object.h"

namespace qor {

void define_calibration_functions(py::module_& m) {}

}  // namespace qor
