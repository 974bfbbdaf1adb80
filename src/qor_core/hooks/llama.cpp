// Architecture hooks: the Llama family.
#include "blocks.h"
#include "py/object.h"

namespace qor {

void define_llama_hooks(py::module_& m) {}

}  // namespace qor
