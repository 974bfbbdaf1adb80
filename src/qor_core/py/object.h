// The Python object layer: the one place that knows how Python classes, functions,
// records, enums and exceptions are made from C++ (context managers: py/context.h).
#pragma once

#include <pybind11/pybind11.h>
#include <torch/extension.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace qor {
namespace py = pybind11;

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

// ---------------------------------------------------------------- parameters
// One entry of a parameter list, written as a `def` line writes it: "name" (required),
// {"name", default}, "*" (the entries after it are keyword-only), "*args" and "**kwargs".
struct Param {
  Param(const char* text) : text(text) {}  // NOLINT: a bare name is the common case
  template <class T>
  Param(const char* text, T&& default_value)
      : text(text), default_value(to_object(std::forward<T>(default_value))) {}
  const char* text;
  py::object default_value;  // null handle: required

 private:
  template <class T>
  static py::object to_object(T&& value) {
    if constexpr (std::is_convertible_v<T, py::object>)
      return py::object(std::forward<T>(value));
    else
      return py::cast(std::forward<T>(value));
  }
};

// The parameter list of a callable: the one declaration that both the argument reader and
// the callable's `__signature__` are made from.
class Params {
 public:
  enum class Kind { PositionalOrKeyword, KeywordOnly, VarPositional, VarKeyword };
  struct Entry {
    std::string name;
    Kind kind;
    py::object default_value;  // null handle: required (or a * / ** entry)
  };
  Params(std::initializer_list<Param> params) : Params(std::vector<Param>(params)) {}
  explicit Params(const std::vector<Param>& params);
  // Also the rest of Python's rules: a missing argument is named in the message.
  Params strict() const;

  const std::vector<Entry>& entries() const { return entries_; }
  bool is_strict() const { return strict_; }
  // Index of the named (not * / **) entry, or -1.
  int find(const std::string& name) const;
  size_t positional_count() const { return positional_; }
  bool has_var_positional() const { return var_positional_; }
  bool has_var_keyword() const { return var_keyword_; }
  // An inspect.Signature of the list.
  py::object signature() const;

 private:
  std::vector<Entry> entries_;
  size_t positional_ = 0;
  bool var_positional_ = false;
  bool var_keyword_ = false;
  bool strict_ = false;
};

// A parameter list with the name of the callable it belongs to (its __qualname__, which
// argument errors name).
struct Declaration {
  Params params;
  std::string qualname;
};

// ---------------------------------------------------------------- arguments
// Reads a call's arguments against a declaration, as a Python function binds them: each
// parameter by position or keyword, keyword-only ones by keyword, surplus positionals into
// *args, other keywords into **kwargs. Too many positionals, unknown keywords and a keyword
// for a parameter already given by position raise TypeError with Python's wording at once.
// Unless the list is strict, a missing required argument raises
// TypeError("Missing required positional argument") when it is read.
class Args {
 public:
  Args(std::shared_ptr<const Declaration> decl, const py::args& args, const py::kwargs& kwargs);
  // The argument given for `name`, else its declared default; a required one that was not
  // given raises.
  py::object operator[](const char* name) const;
  // Whether the caller gave `name`.
  bool has(const char* name) const;
  // The argument converted to T; a value of another type raises TypeError naming the
  // callable and the parameter.
  template <class T>
  T as(const char* name) const;
  at::Tensor tensor(const char* name) const;
  // The positional arguments beyond the named ones (*args) and the keywords no parameter
  // takes (**kwargs).
  const py::tuple& rest() const { return rest_; }
  const py::dict& extra() const { return extra_; }
  const std::string& qualname() const { return decl_->qualname; }

 private:
  int index(const char* name) const;
  std::shared_ptr<const Declaration> decl_;
  std::vector<py::object> values_;  // per entry; null handle: not given
  py::tuple rest_;
  py::dict extra_;
};

[[noreturn]] void missing_argument();

// Convert an argument, raising TypeError("<where>() argument '<param>' must be <type>, not
// <given type>") when it does not convert (instead of the binding library's RuntimeError).
[[noreturn]] void argument_type_error(const std::string& where, const char* param, const char* expected,
                                      py::handle value);
template <class T>
const char* type_label() {
  if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_integral_v<T>) return "int";
  else if constexpr (std::is_floating_point_v<T>) return "float";
  else if constexpr (std::is_same_v<T, std::string>) return "str";
  else if constexpr (std::is_same_v<T, at::Tensor>) return "Tensor";
  else return "a supported type";
}
template <class T>
T cast_arg(py::handle value, const std::string& where, const char* param) {
  try {
    return value.cast<T>();
  } catch (const py::cast_error&) {
    argument_type_error(where, param, type_label<T>(), value);
  }
}
template <class T>
T Args::as(const char* name) const {
  return cast_arg<T>((*this)[name], qualname(), name);
}
inline at::Tensor Args::tensor(const char* name) const { return as<at::Tensor>(name); }

// ---------------------------------------------------------------- callables
// The body of every callable the module makes: it receives the call's arguments bound to the
// callable's parameter list.
using Body = std::function<py::object(const Args&)>;

// Every callable carries __name__, __qualname__ (Class.member once its class is made),
// __module__ "qor_core", __doc__ and a __signature__ made from `params`.
// A module-level function.
py::object function(const std::string& name, Params params, Body body, const char* doc = nullptr);
// A function placed in a class namespace: binds the instance as the first positional.
py::object method(const std::string& name, Params params, Body body, const char* doc = nullptr);
py::object abstract_method(const std::string& name, Params params, Body body, const char* doc = nullptr);
py::object classmethod(const std::string& name, Params params, Body body, const char* doc = nullptr);
py::object staticmethod(const std::string& name, Params params, Body body, const char* doc = nullptr);
// A read-only property; the getter receives the instance as its first positional.
py::object property(const std::string& name, Params params, Body getter, const char* doc = nullptr);
py::object abstract_property(const std::string& name, Params params, Body getter, const char* doc = nullptr);
// A Python-level callable object (has __get__, can carry attributes), not bound to anything.
py::object callable(const std::string& name, Params params, Body body, const char* doc = nullptr);
// A real Python function with the given positional parameter names that forwards to `fn`
// (for libraries that inspect signatures).
py::object python_function(const std::string& name, std::vector<std::string> params, py::object target);

// ---------------------------------------------------------------- classes
// Members of a class namespace, in definition order.
using Members = std::vector<std::pair<std::string, py::object>>;

// Build a class as the `class` statement does: metaclass from the bases, namespace filled
// before the metaclass runs, __module__ "qor_core" and __qualname__ the name; a member made
// by the callables above (also inside a classmethod, staticmethod or property) gets the
// __qualname__ "Class.member", which its argument errors then name.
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
