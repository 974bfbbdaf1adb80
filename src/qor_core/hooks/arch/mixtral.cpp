// Architecture hooks: mixtral family.
#include "blocks.h"
#include "py/object.h"

namespace qor {

void define_mixtral_hooks(py::module_& m) {}

}  // namespace qor
