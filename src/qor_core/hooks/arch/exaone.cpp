// Architecture hooks: exaone family.
#include "blocks.h"
#include "py/object.h"

namespace qor {

void define_exaone_hooks(py::module_& m) {}

}  // namespace qor
