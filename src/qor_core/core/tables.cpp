// The method tables and their readers.
#include "blocks.h"
#include "py/object.h"

namespace qor {

void define_method_tables(py::module_& m) {}

}  // namespace qor
