// The architecture hook roles.
#include "blocks.h"
#include "py/object.h"

namespace qor {

void define_hook_roles(py::module_& m) {}

}  // namespace qor
