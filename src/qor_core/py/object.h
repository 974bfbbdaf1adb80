// The Python object layer: the one place that knows how Python classes, functions,
// records, enums and exceptions are made from C++ (context managers: py/context.h).
#pragma once

#include <pybind11/pybind11.h>
#include <torch/extension.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace qor {
namespace py = pybind11;

// Every callable the module makes has this shape: all positionals, all keywords.
using Fn = std::function<py::object(py::args, py::kwargs)>;

// ---------------------------------------------------------------- the module
// The module object being initialised (during start-up) or the ready module.
py::module_ module();
void set_module(py::handle m);
// Module attribute looked up at the time of the call.
py::object get(const char* name);
// Bind a module attribute.
void bind(const char* name, py::handle value);
// `from mod import name`, with the interpreter's errors (ModuleNotFoundError for a missing
// module, ImportError "cannot import name ..." for a missing name); the name is also bound in
// the module under `as` (or `name`).
py::object import_from(const char* mod, const char* name, const char* as = nullptr);
// `import mod`; bound under `as` (or the top-level name when `as` is null).
py::object import_module(const char* mod, const char* as = nullptr);

// ---------------------------------------------------------------- arguments
// Reads arguments by position or keyword. Surplus arguments are ignored, the positional
// one wins over a keyword of the same name, and a missing required one raises
// TypeError("Missing required positional argument").
class Args {
 public:
  Args(const py::args& args, const py::kwargs& kwargs, std::initializer_list<const char*> names);
  // Required argument.
  py::object operator[](const char* name) const;
  // Optional argument, `def` when absent.
  py::object get(const char* name, py::object def = py::none()) const;
  bool has(const char* name) const;

 private:
  int index(const char* name) const;
  py::args args_;
  py::kwargs kwargs_;
  std::vector<const char*> names_;
};

[[noreturn]] void missing_argument();

// ---------------------------------------------------------------- callables
// A module-level function.
py::object function(const std::string& name, Fn fn, const char* doc = nullptr);
// A function placed in a class namespace: binds the instance as the first positional.
py::object method(const std::string& name, Fn fn);
py::object abstract_method(const std::string& name, Fn fn);
py::object classmethod(const std::string& name, Fn fn);
py::object staticmethod(const std::string& name, Fn fn);
// A read-only property; the getter receives the instance as its first positional.
py::object property(const std::string& name, Fn getter);
py::object abstract_property(const std::string& name, Fn getter);
// A Python-level callable object (has __get__, can carry attributes), not bound to anything.
py::object callable(const std::string& name, Fn fn);
// A real Python function with the given positional parameter names that forwards to `fn`
// (for libraries that inspect signatures).
py::object python_function(const std::string& name, std::vector<std::string> params, py::object target);

// ---------------------------------------------------------------- classes
// Members of a class namespace, in definition order.
using Members = std::vector<std::pair<std::string, py::object>>;

// Build a class as the `class` statement does: metaclass from the bases, namespace filled
// before the metaclass runs, __module__ "qor_core" and __qualname__ the name.
py::object make_class(const std::string& name, const std::vector<py::object>& bases, const Members& members,
                      py::dict kwds = py::dict());
// A dataclass record: fields are (name, annotation, default or null for required).
struct Field {
  std::string name;
  py::object annotation;
  py::object default_value;  // null handle: required
};
py::object make_record(const std::string& name, const std::vector<Field>& fields);
// A str-based Enum.
py::object make_enum(const std::string& name, const std::vector<std::pair<std::string, std::string>>& members);

// ---------------------------------------------------------------- errors
// Raise `exc` (a class, called with `args`, or an instance) with an explicit cause, as
// `raise exc from cause` does. Throws py::error_already_set.
[[noreturn]] void raise_from(py::handle exc, py::handle cause);
[[noreturn]] void raise(py::handle exc);
// Raise a module exception class by name with a detail.
[[noreturn]] void raise_qor(const char* cls, py::object detail);
[[noreturn]] void raise_qor_from(const char* cls, py::object detail, py::handle cause);
// The pending Python error as an object (for `except ... as e`).
py::object error_value(const py::error_already_set& e);
bool error_matches(const py::error_already_set& e, py::handle type);

// Format a value as `format(value, "")` does, strings unchanged.
std::string text_of(py::handle value);

// ---------------------------------------------------------------- tensors
inline at::Tensor tensor(py::handle h) { return h.cast<at::Tensor>(); }
inline py::object wrap(const at::Tensor& t) { return py::cast(t); }

}  // namespace qor
