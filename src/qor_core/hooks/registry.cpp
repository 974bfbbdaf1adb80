// The architecture registry and lookup.
#include "blocks.h"
#include "py/object.h"

namespace qor {

void define_registry(py::module_& m) {}

}  // namespace qor
