// Architecture hooks: arctic family.
#include "blocks.h"
#include "py/object.h"

namespace qor {

void define_arctic_hooks(py::module_& m) {}

}  // namespace qor
