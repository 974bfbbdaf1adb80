// Architecture hooks: mpt family.
#include "blocks.h"
#include "py/object.h"

namespace qor {

void define_mpt_hooks(py::module_& m) {}

}  // namespace qor
