// Architecture hooks: gemma2 family.
#include "blocks.h"
#include "py/object.h"

namespace qor {

void define_gemma2_hooks(py::module_& m) {}

}  // namespace qor
