// Architecture hooks: cohere family.
#include "blocks.h"
#include "py/object.h"

namespace qor {

void define_cohere_hooks(py::module_& m) {}

}  // namespace qor
