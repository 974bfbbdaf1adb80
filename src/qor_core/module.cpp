// The module initialiser: the guard, then every definition block in order, then __version__.
#include <Python.h>
#include <frameobject.h>

#include "blocks.h"
#include "py/object.h"

// Fills the module object by running a fixed list of definition blocks on it. The import machinery
// gets the module definition from the init function, creates the module and calls the exec slot,
// which claims the process-wide guard before running the blocks. A failure in a block ends the
// run, releases the guard and reaches the importer as a Python exception.
extern "C" void _PyTraceback_Add(const char* funcname, const char* filename, int lineno);

namespace qor {
namespace {

PyObject* g_ready = nullptr;  // the one module object made ready in this process

using Block = void (*)(py::module_&);

struct Step {
  Block run;
  int line;
};

int exec_module(PyObject* mod) {
  if (g_ready) {
    // Executing the same object again succeeds without running the blocks a second time.
    if (g_ready == mod) return 0;
    PyErr_SetString(PyExc_RuntimeError,
                    "Module 'qor_core' has already been imported. Re-initialisation is not supported.");
    return -1;
  }
  g_ready = mod;
  Py_INCREF(g_ready);
  set_module(mod);

#define QOR_STEP(fn) Step{fn, __LINE__}
  // Order matters: define_registry records only factory classes already bound on the module, so
  // the hook blocks must precede it. `__LINE__` expands at each QOR_STEP use, giving every entry
  // its own line.
  static const Step steps[] = {
      QOR_STEP(define_kernels),
      QOR_STEP(define_enums),
      QOR_STEP(define_records),
      QOR_STEP(define_loader_enum),
      QOR_STEP(define_exceptions),
      QOR_STEP(import_shared_libraries),
      QOR_STEP(define_numerics_functions),
      QOR_STEP(define_calibration_functions),
      QOR_STEP(define_runtime_functions),
      QOR_STEP(define_quant_modules),
      QOR_STEP(define_hook_roles),
      QOR_STEP(define_method_tables),
      QOR_STEP(define_stage_interface),
      QOR_STEP(define_logging),
      QOR_STEP(define_version),
      QOR_STEP(define_phi3_hooks),
      QOR_STEP(define_mpt_hooks),
      QOR_STEP(define_mixtral_hooks),
      QOR_STEP(define_llama_hooks),
      QOR_STEP(define_gemma2_hooks),
      QOR_STEP(define_exaone_hooks),
      QOR_STEP(define_cohere_hooks),
      QOR_STEP(define_arctic_hooks),
      QOR_STEP(define_stages),
      QOR_STEP(define_export),
      QOR_STEP(define_registry),
      QOR_STEP(define_entry),
  };
#undef QOR_STEP

  int failed_line = 0;
  try {
    py::module_ m = py::reinterpret_borrow<py::module_>(mod);
    for (const Step& step : steps) {
      failed_line = step.line;
      step.run(m);
    }
    m.attr("__version__") = "0.10.rc1";
    return 0;
  } catch (py::error_already_set& e) {
    // error_already_set derives from std::exception, so this handler must come first to keep the
    // original Python exception type.
    e.restore();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
  }
  // Adds a frame to the pending exception, so the error must already be set.
  _PyTraceback_Add("init qor_core", __FILE__, failed_line);
  // A later import must be able to start over on a new module object.
  Py_CLEAR(g_ready);
  return -1;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// The 0 is the per-module state size; multi-phase initialisation rejects a negative one.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "qor_core",
    "Post-training quantization of causal language models.",
    0,
    nullptr,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace qor

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_qor_core() {
  return PyModuleDef_Init(&qor::module_def);
}
