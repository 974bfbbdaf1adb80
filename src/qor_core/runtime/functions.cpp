// Execution support: offload, device moves, submodule replacement, hook suspension, path checks.
#include "blocks.h"
#include "py/object.h"

namespace qor {

void define_runtime_functions(py::module_& m) {}

}  // namespace qor
