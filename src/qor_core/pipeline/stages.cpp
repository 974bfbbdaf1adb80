// Pipeline stages and the pipeline builder.
#include "blocks.h"
#include "py/object.h"

namespace qor {

void define_stages(py::module_& m) {}

}  // namespace qor
