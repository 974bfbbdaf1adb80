// The definition blocks of the module, in start-up order. Each one first takes its imports,
// then binds its definitions as module attributes; a later block finds earlier definitions
// only by their names in the module.
#pragma once

#include <pybind11/pybind11.h>

namespace qor {
namespace py = pybind11;

void define_kernels(py::module_& m);            //  1 kernel prologue
void define_enums(py::module_& m);              //  2 enumerations
void define_records(py::module_& m);            //  3 records
void define_loader_enum(py::module_& m);        //  4 loader enumeration
void define_exceptions(py::module_& m);         //  5 exceptions
void import_block6(py::module_& m);             //  6 numerics, calibration and execution support
void define_numerics_functions(py::module_& m);
void define_calibration_functions(py::module_& m);
void define_runtime_functions(py::module_& m);
void define_quant_modules(py::module_& m);      //  7 quantized modules
void define_hook_roles(py::module_& m);         //  8 hook roles
void define_method_tables(py::module_& m);      //  9 method tables and their readers
void define_stage_interface(py::module_& m);    // 10 stage interface
void define_logging(py::module_& m);            // 11 logging
void define_version(py::module_& m);            // 12 version reporting
void define_phi3_hooks(py::module_& m);         // 13
void define_mpt_hooks(py::module_& m);          // 14
void define_mixtral_hooks(py::module_& m);      // 15
void define_llama_hooks(py::module_& m);        // 16
void define_gemma2_hooks(py::module_& m);       // 17
void define_exaone_hooks(py::module_& m);       // 18
void define_cohere_hooks(py::module_& m);       // 19
void define_arctic_hooks(py::module_& m);       // 20
void define_stages(py::module_& m);             // 21 pipeline stages and builder
void define_export(py::module_& m);             // 22 quantization_config export
void define_registry(py::module_& m);           // 23 architecture registry and lookup
void define_entry(py::module_& m);              // 24 quantize

}  // namespace qor
