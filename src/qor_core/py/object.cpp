#include "py/object.h"

#include <pybind11/functional.h>
#include <pybind11/stl.h>
#include <pybind11/eval.h>

namespace qor {
namespace {

// The module object being initialised or ready. A strong reference: after a failed start-up
// the abandoned module stays reachable for what it registered (the exit handler) until a
// retry replaces it.
PyObject* g_module = nullptr;

// A C++ callable that behaves like a Python function in a class namespace: it binds the
// instance through __get__ and can carry attributes such as __isabstractmethod__.
struct CppCallable {
  Fn fn;
};

py::object callable_type() {
  auto* info = py::detail::get_type_info(typeid(CppCallable));
  if (info) return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(info->type));
  py::class_<CppCallable> cls(module(), "_CppCallable", py::dynamic_attr(), py::module_local());
  cls.def(py::init<>());
  cls.def("__call__", [](CppCallable& self, py::args a, py::kwargs k) { return self.fn(a, k); });
  cls.def("__get__", [](py::object self, py::object obj, py::object /*type*/) -> py::object {
    if (obj.is_none()) return self;
    static py::handle method_type = py::object(py::module_::import("types").attr("MethodType")).release();
    return method_type(self, obj);
  }, py::arg("obj"), py::arg("type") = py::none());
  cls.def("__repr__", [](py::object self) {
    return py::str("<qor_core function {}>").format(py::getattr(self, "__qualname__", py::str("?")));
  });
  return cls;
}

}  // namespace

py::module_ module() { return py::reinterpret_borrow<py::module_>(g_module); }

void set_module(py::handle m) {
  Py_XINCREF(m.ptr());
  Py_XSETREF(g_module, m.ptr());
  callable_type();
}

py::object get(const char* name) { return module().attr(name); }

void bind(const char* name, py::handle value) { module().attr(name) = value; }

namespace {

// What `from mod import name` binds. As the interpreter does it: the import with `name` in the
// from-list (which also imports a submodule of that name), then the attribute, then a submodule
// that is only in sys.modules; otherwise ImportError with the interpreter's wording.
py::object imported_name(const char* mod, const char* name) {
  py::str attr(name);
  py::tuple fromlist = py::make_tuple(attr);
  py::object m = py::reinterpret_steal<py::object>(
      PyImport_ImportModuleLevel(mod, nullptr, nullptr, fromlist.ptr(), 0));
  if (!m) throw py::error_already_set();
  PyObject* value = PyObject_GetAttr(m.ptr(), attr.ptr());
  if (value) return py::reinterpret_steal<py::object>(value);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();

  py::object pkgname = py::reinterpret_steal<py::object>(PyObject_GetAttrString(m.ptr(), "__name__"));
  if (pkgname && PyUnicode_Check(pkgname.ptr())) {
    py::object full = py::str("{}.{}").format(pkgname, attr);
    PyObject* sub = PyImport_GetModule(full.ptr());
    if (sub) return py::reinterpret_steal<py::object>(sub);
    if (PyErr_Occurred()) throw py::error_already_set();
  } else {
    PyErr_Clear();
    pkgname = py::str("<unknown module name>");
  }
  py::object path = py::reinterpret_steal<py::object>(PyModule_GetFilenameObject(m.ptr()));
  py::object message;
  if (!path || !PyUnicode_Check(path.ptr())) {
    PyErr_Clear();
    path = py::none();
    message = py::str("cannot import name {!r} from {!r} (unknown location)").format(attr, pkgname);
  } else {
    message = py::str("cannot import name {!r} from {!r} ({})").format(attr, pkgname, path);
  }
  PyErr_SetImportError(message.ptr(), pkgname.ptr(), path.ptr());
  throw py::error_already_set();
}

}  // namespace

py::object import_from(const char* mod, const char* name, const char* as) {
  py::object obj = imported_name(mod, name);
  bind(as ? as : name, obj);
  return obj;
}

py::object import_module(const char* mod, const char* as) {
  py::object obj = py::module_::import(mod);
  if (as) {
    bind(as, obj);
  } else {
    std::string top(mod);
    auto dot = top.find('.');
    if (dot != std::string::npos) top = top.substr(0, dot);
    bind(top.c_str(), py::module_::import(top.c_str()));
  }
  return obj;
}

// ---------------------------------------------------------------- arguments
Args::Args(const py::args& args, const py::kwargs& kwargs, std::initializer_list<const char*> names)
    : args_(args), kwargs_(kwargs), names_(names) {}

int Args::index(const char* name) const {
  for (size_t i = 0; i < names_.size(); ++i)
    if (std::string(names_[i]) == name) return static_cast<int>(i);
  throw std::logic_error(std::string("unknown argument name ") + name);
}

bool Args::has(const char* name) const {
  int i = index(name);
  return static_cast<size_t>(i) < args_.size() || kwargs_.contains(name);
}

py::object Args::operator[](const char* name) const {
  int i = index(name);
  if (static_cast<size_t>(i) < args_.size()) return args_[i];
  if (kwargs_.contains(name)) return kwargs_[name];
  missing_argument();
}

py::object Args::get(const char* name, py::object def) const {
  int i = index(name);
  if (static_cast<size_t>(i) < args_.size()) return args_[i];
  if (kwargs_.contains(name)) return kwargs_[name];
  return def;
}

void missing_argument() {
  PyErr_SetString(PyExc_TypeError, "Missing required positional argument");
  throw py::error_already_set();
}

// ---------------------------------------------------------------- callables
py::object function(const std::string& name, Fn fn, const char* doc) {
  py::cpp_function f([fn](py::args a, py::kwargs k) { return fn(a, k); }, py::name(name.c_str()),
                     py::scope(module()), py::doc(doc ? doc : ""));
  return f;
}

py::object callable(const std::string& name, Fn fn) {
  py::object obj = callable_type()();
  obj.cast<CppCallable&>().fn = std::move(fn);
  obj.attr("__name__") = name;
  obj.attr("__qualname__") = name;
  obj.attr("__module__") = "qor_core";
  obj.attr("__doc__") = py::none();
  return obj;
}

py::object method(const std::string& name, Fn fn) { return callable(name, std::move(fn)); }

py::object abstract_method(const std::string& name, Fn fn) {
  static py::handle abstractmethod = py::object(py::module_::import("abc").attr("abstractmethod")).release();
  return abstractmethod(callable(name, std::move(fn)));
}

py::object classmethod(const std::string& name, Fn fn) {
  return py::module_::import("builtins").attr("classmethod")(callable(name, std::move(fn)));
}

py::object staticmethod(const std::string& name, Fn fn) {
  return py::module_::import("builtins").attr("staticmethod")(callable(name, std::move(fn)));
}

py::object property(const std::string& name, Fn getter) {
  return py::module_::import("builtins").attr("property")(callable(name, std::move(getter)));
}

py::object abstract_property(const std::string& name, Fn getter) {
  return py::module_::import("builtins").attr("property")(abstract_method(name, std::move(getter)));
}

py::object python_function(const std::string& name, std::vector<std::string> params, py::object target) {
  std::string plist;
  for (size_t i = 0; i < params.size(); ++i) plist += (i ? ", " : "") + params[i];
  py::dict scope;
  scope["__builtins__"] = py::module_::import("builtins");
  scope["_target"] = target;
  std::string src = "def " + name + "(" + plist + "):\n    return _target(" + plist + ")\n";
  py::exec(py::str(src), scope);
  py::object f = scope[name.c_str()];
  f.attr("__module__") = "qor_core";
  return f;
}

// ---------------------------------------------------------------- classes
py::object make_class(const std::string& name, const std::vector<py::object>& bases, const Members& members,
                      py::dict kwds) {
  py::tuple base_tuple(bases.size());
  for (size_t i = 0; i < bases.size(); ++i) base_tuple[i] = bases[i];
  py::cpp_function body([name, members](py::dict ns) {
    ns["__module__"] = "qor_core";
    ns["__qualname__"] = name;
    for (const auto& [key, value] : members) ns[key.c_str()] = value;
  });
  static py::handle new_class = py::object(py::module_::import("types").attr("new_class")).release();
  return new_class(name, base_tuple, kwds, body);
}

py::object make_record(const std::string& name, const std::vector<Field>& fields) {
  py::dict annotations;
  Members members;
  for (const auto& f : fields) annotations[f.name.c_str()] = f.annotation;
  members.emplace_back("__annotations__", annotations);
  for (const auto& f : fields)
    if (f.default_value) members.emplace_back(f.name, f.default_value);
  py::object cls = make_class(name, {}, members);
  return py::module_::import("dataclasses").attr("dataclass")(cls);
}

py::object make_enum(const std::string& name, const std::vector<std::pair<std::string, std::string>>& members) {
  py::list items;
  for (const auto& [k, v] : members) items.append(py::make_tuple(k, v));
  py::object Enum = py::module_::import("enum").attr("Enum");
  py::object builtins = py::module_::import("builtins");
  return Enum(name, items, py::arg("module") = "qor_core", py::arg("qualname") = name,
              py::arg("type") = builtins.attr("str"));
}

// ---------------------------------------------------------------- errors
void raise(py::handle exc) {
  py::object inst = PyExceptionClass_Check(exc.ptr()) ? py::reinterpret_borrow<py::object>(exc)()
                                                       : py::reinterpret_borrow<py::object>(exc);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(inst.ptr())), inst.ptr());
  throw py::error_already_set();
}

void raise_from(py::handle exc, py::handle cause) {
  py::object inst = PyExceptionClass_Check(exc.ptr()) ? py::reinterpret_borrow<py::object>(exc)()
                                                       : py::reinterpret_borrow<py::object>(exc);
  if (cause && !cause.is_none()) {
    PyException_SetCause(inst.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
    PyException_SetContext(inst.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
  }
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(inst.ptr())), inst.ptr());
  throw py::error_already_set();
}

void raise_qor(const char* cls, py::object detail) { raise(get(cls)(detail)); }

void raise_qor_from(const char* cls, py::object detail, py::handle cause) { raise_from(get(cls)(detail), cause); }

py::object error_value(const py::error_already_set& e) { return e.value(); }

bool error_matches(const py::error_already_set& e, py::handle type) {
  return PyErr_GivenExceptionMatches(e.type().ptr(), type.ptr());
}

std::string text_of(py::handle value) {
  if (Py_IS_TYPE(value.ptr(), &PyUnicode_Type)) return value.cast<std::string>();
  py::object s = py::reinterpret_steal<py::object>(PyObject_Format(value.ptr(), nullptr));
  if (!s) throw py::error_already_set();
  return s.cast<std::string>();
}

}  // namespace qor
