// Architecture hooks: phi3 family.
#include "blocks.h"
#include "py/object.h"

namespace qor {

void define_phi3_hooks(py::module_& m) {}

}  // namespace qor
