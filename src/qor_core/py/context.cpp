#include "py/context.h"

#include <c10/util/Exception.h>
#include <torch/csrc/Exceptions.h>

#include <exception>

namespace qor {
namespace {

// `obj`'s special method `name`, bound: looked up on the type, as the interpreter does for
// the methods of a protocol. Null when the type has none.
py::object special_method(py::handle obj, const char* name) {
  py::str key(name);
  PyTypeObject* type = Py_TYPE(obj.ptr());
  PyObject* descr = _PyType_Lookup(type, key.ptr());
  if (!descr) return py::object();
  descrgetfunc bind = Py_TYPE(descr)->tp_descr_get;
  if (!bind) return py::reinterpret_borrow<py::object>(descr);
  PyObject* bound = bind(descr, obj.ptr(), reinterpret_cast<PyObject*>(type));
  if (!bound) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(bound);
}

[[noreturn]] void not_a_context_manager(py::handle cm, const char* missing) {
  PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol%s",
               Py_TYPE(cm.ptr())->tp_name, missing);
  throw py::error_already_set();
}

// Makes `exc` the handled exception (what sys.exc_info() reports) for the lifetime of the
// guard, as the interpreter does on entering an `except` block and undoes on leaving it: the
// current entry of the thread's exception stack holds it, and gets its own value back.
class Handling {
 public:
  explicit Handling(py::handle exc) : item_(PyThreadState_Get()->exc_info), previous_(item_->exc_value) {
    item_->exc_value = py::reinterpret_borrow<py::object>(exc).release().ptr();
  }
  ~Handling() {
    PyObject* mine = item_->exc_value;
    item_->exc_value = previous_;
    Py_XDECREF(mine);
  }
  Handling(const Handling&) = delete;
  Handling& operator=(const Handling&) = delete;

 private:
  _PyErr_StackItem* item_;
  PyObject* previous_;  // owned while the guard lives
};

// __exit__ called with the error `e`; whether it swallowed it.
bool exit_with(py::handle exit, const py::error_already_set& e) {
  py::object value = e.value();
  py::object tb = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::object(py::none());
  // The error as an `except` clause holds it: its __traceback__ is the traceback so far.
  if (PyExceptionInstance_Check(value.ptr()) && PyException_SetTraceback(value.ptr(), tb.ptr()) < 0)
    throw py::error_already_set();
  Handling handling(value);
  py::object swallow = exit(e.type(), value, tb);
  int r = PyObject_IsTrue(swallow.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// The Python error that the C++ exception `e` becomes when it leaves a function of the module:
// tensor-library errors as torch's own bindings raise them, everything else by the binding
// library's translators.
py::error_already_set python_error_of(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const c10::Error&) {
    torch::translate_exception_to_python(e);
  } catch (...) {
    py::detail::try_translate_exceptions();
  }
  return py::error_already_set();
}

}  // namespace

py::object enter_context(py::handle cm, py::object* value) {
  py::object enter = special_method(cm, "__enter__");
  if (!enter) not_a_context_manager(cm, "");
  py::object exit = special_method(cm, "__exit__");
  if (!exit) not_a_context_manager(cm, " (missed __exit__ method)");
  py::object entered = enter();
  if (value) *value = entered;
  return exit;
}

bool with_context(py::handle cm, const std::function<void(py::handle value)>& body) {
  py::object value;
  py::object exit = enter_context(cm, &value);
  try {
    body(value);
  } catch (py::error_already_set& e) {
    if (exit_with(exit, e)) return false;
    throw;
  } catch (...) {
    std::exception_ptr cpp = std::current_exception();
    if (exit_with(exit, python_error_of(cpp))) return false;
    std::rethrow_exception(cpp);
  }
  exit(py::none(), py::none(), py::none());
  return true;
}

bool with_context(py::handle cm, const std::function<void()>& body) {
  return with_context(cm, [&](py::handle) { body(); });
}

py::object context_manager(const std::string& name, Params params, std::function<Leave(const Args&)> enter,
                           const char* doc) {
  // The generator function: set-up before its one `yield`, clean-up after it, as a
  // contextmanager generator written with try/except would do.
  static py::handle make = [] {
    py::dict ns;
    ns["__builtins__"] = py::module_::import("builtins");
    py::object code = py::module_::import("builtins").attr("compile")(R"(
import sys
from contextlib import contextmanager


def make(name, enter):
    def scope(*args, **kwargs):
        leave = enter(args, kwargs)
        try:
            yield
        except BaseException:
            if not leave(*sys.exc_info()):
                raise
        else:
            leave(None, None, None)

    scope.__code__ = scope.__code__.replace(co_name=name, co_qualname=name)
    scope.__name__ = scope.__qualname__ = name
    scope.__module__ = "qor_core"
    return contextmanager(scope)
)", "<qor_core>", "exec");
    py::object done = py::reinterpret_steal<py::object>(PyEval_EvalCode(code.ptr(), ns.ptr(), ns.ptr()));
    if (!done) throw py::error_already_set();
    return py::object(ns["make"]).release();
  }();
  py::object signature = params.signature();
  auto decl = std::make_shared<const Declaration>(Declaration{std::move(params), name});
  py::cpp_function setup([decl, enter = std::move(enter)](py::tuple args, py::dict kwargs) -> py::object {
    Leave leave =
        enter(Args(decl, py::reinterpret_borrow<py::args>(args), py::reinterpret_borrow<py::kwargs>(kwargs)));
    return py::cpp_function([leave = std::move(leave)](py::object type, py::object value, py::object tb) {
      return leave(type, value, tb);
    });
  });
  py::object scope = make(name, setup);
  scope.attr("__signature__") = signature;
  scope.attr("__doc__") = doc ? py::object(py::str(doc)) : py::object(py::none());
  return scope;
}

}  // namespace qor
