// The libraries and names that the numerics, calibration and execution-support definitions
// use, imported before any of them is defined.
#include "blocks.h"
#include "py/object.h"

namespace qor {

void import_shared_libraries(py::module_& m) {
  import_module("gc");
  import_from("contextlib", "contextmanager");
  import_from("copy", "deepcopy");
  import_from("pathlib", "Path");
  for (const char* name : {"Any", "Callable", "Dict", "Iterable", "List", "Optional", "Sequence", "Tuple", "Union"})
    import_from("typing", name);
  import_module("torch");
  import_module("tqdm");
  for (const char* name : {"CpuOffload", "UserCpuOffloadHook", "add_hook_to_module"}) import_from("accelerate.hooks", name);
  import_from("accelerate.utils", "send_to_device");
  import_from("accelerate.utils.memory", "clear_device_cache");
  for (const char* name : {"AutoConfig", "PretrainedConfig", "PreTrainedModel"}) import_from("transformers", name);
}

}  // namespace qor
