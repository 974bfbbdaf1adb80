// The definition blocks of the module, in start-up order. Each one first takes its imports,
// then binds its definitions as module attributes; a later block finds earlier definitions
// only by their names in the module.
#pragma once

#include <pybind11/pybind11.h>

namespace qor {
namespace py = pybind11;

// Shared definitions.
void define_kernels(py::module_& m);      // the TorchScript quantization kernels and their file
void define_enums(py::module_& m);        // text enumerations
void define_records(py::module_& m);      // dataclass records
void define_loader_enum(py::module_& m);  // ModelLoadClsType
void define_exceptions(py::module_& m);   // the QORException family

// Numerics, calibration and execution support, then the quantized modules.
void import_shared_libraries(py::module_& m);  // the imports these definitions use
void define_numerics_functions(py::module_& m);
void define_calibration_functions(py::module_& m);
void define_runtime_functions(py::module_& m);
void define_quant_modules(py::module_& m);

// Architecture hook interface, method tables, stage interface, logging and versions.
void define_hook_roles(py::module_& m);
void define_method_tables(py::module_& m);    // the two method tables and their readers
void define_stage_interface(py::module_& m);
void define_logging(py::module_& m);          // the coloured formatter and the "QOR" logger
void define_version(py::module_& m);          // installed and latest version reporting

// The architecture hook families.
void define_phi3_hooks(py::module_& m);
void define_mpt_hooks(py::module_& m);
void define_mixtral_hooks(py::module_& m);
void define_llama_hooks(py::module_& m);
void define_gemma2_hooks(py::module_& m);
void define_exaone_hooks(py::module_& m);
void define_cohere_hooks(py::module_& m);
void define_arctic_hooks(py::module_& m);

// The pipeline and the entry point.
void define_stages(py::module_& m);    // pipeline stages and builder
void define_export(py::module_& m);    // quantization_config export
void define_registry(py::module_& m);  // architecture registry and lookup
void define_entry(py::module_& m);     // quantize

}  // namespace qor
