/*
 * Builds Python functions, classes, dataclasses and enums around C++ bodies, and binds them and
 * imported names into the one module object held in a global. A Params list declares a signature,
 * Args matches the arguments of a call against it, and call() hands the result to the body.
 * Callables made from a C++ body all come out of make_callable; make_class later renames them
 * through the Declaration they share with their error messages. set_module has to run first,
 * because lookups, bindings and the callable type itself need the module.
 */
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
  // Not const, unlike the body: make_class rewrites the qualname after the callable exists, and
  // later calls report the new name because they read this same object.
  std::shared_ptr<Declaration> decl;
  std::shared_ptr<const Body> body;
};

py::object call(const CppCallable& self, const py::args& a, const py::kwargs& k) {
  // Own references: the body may drop the last other reference to the callable.
  std::shared_ptr<const Declaration> decl = self.decl;
  std::shared_ptr<const Body> body = self.body;
  Args args(decl, a, k);
  // Only conversions inside the body get the function's name put in front here. Mismatched
  // arguments have already raised from the Args constructor, which puts the qualname in its own
  // messages.
  try {
    return (*body)(args);
  } catch (const py::cast_error& e) {
    // A conversion the body made of a value it was given, outside the typed reads.
    throw py::type_error(decl->qualname + "(): " + e.what());
  }
}

// Registers the type on first use and afterwards finds it in pybind11's type registry.
// module_local keeps the registration private to this extension, and dynamic_attr gives each
// instance a __dict__, without which setting __name__, __signature__ or __isabstractmethod__ on it
// would fail.
py::object callable_type() {
  auto* info = py::detail::get_type_info(typeid(CppCallable));
  if (info) return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(info->type));
  py::class_<CppCallable> cls(module(), "_CppCallable", py::dynamic_attr(), py::module_local());
  // make_callable creates the object through this constructor and fills in decl and body
  // afterwards.
  cls.def(py::init<>());
  cls.def("__call__", [](const CppCallable& self, py::args a, py::kwargs k) { return call(self, a, k); });
  // Access through the class passes None as obj and yields the callable itself; access through an
  // instance yields a bound method, so the instance arrives as the first positional argument.
  cls.def("__get__", [](py::object self, py::object obj, py::object /*type*/) -> py::object {
    if (obj.is_none()) return self;
    // The reference is released into a plain handle and never dropped, so no destructor touches
    // the interpreter at process exit. The other static handles in these functions work the same
    // way.
    static py::handle method_type = py::object(py::module_::import("types").attr("MethodType")).release();
    return method_type(self, obj);
  }, py::arg("obj"), py::arg("type") = py::none());
  // Reads the attribute at call time, so a method shows its place in the class once make_class has
  // run, as in <qor_core function Stage.run>.
  cls.def("__repr__", [](py::object self) {
    return py::str("<qor_core function {}>").format(py::getattr(self, "__qualname__", py::str("?")));
  });
  return cls;
}

}  // namespace

py::module_ module() { return py::reinterpret_borrow<py::module_>(g_module); }

void set_module(py::handle m) {
  // The new reference is taken before the old one is dropped, so setting the same module again
  // cannot free it. The global must be in place before callable_type(), which registers the type
  // on module().
  Py_XINCREF(m.ptr());
  Py_XSETREF(g_module, m.ptr());
  callable_type();
}

// Reads the module on each call, so a name rebound from Python is what the C++ code gets next.
py::object get(const char* name) { return module().attr(name); }

void bind(const char* name, py::handle value) { module().attr(name) = value; }

namespace {

// What `from mod import name` binds. As the interpreter does it: the import with `name` in the
// from-list (which also imports a submodule of that name), then the attribute, then a submodule
// that is only in sys.modules; otherwise ImportError with the interpreter's wording.
py::object imported_name(const char* mod, const char* name) {
  py::str attr(name);
  py::tuple fromlist = py::make_tuple(attr);
  // The non-empty from-list makes the import return the module named by mod itself: for
  // torch.utils.data that submodule, where an empty list would give the top package torch. Level 0
  // means an absolute import.
  py::object m = py::reinterpret_steal<py::object>(
      PyImport_ImportModuleLevel(mod, nullptr, nullptr, fromlist.ptr(), 0));
  if (!m) throw py::error_already_set();
  PyObject* value = PyObject_GetAttr(m.ptr(), attr.ptr());
  if (value) return py::reinterpret_steal<py::object>(value);
  // Only a missing attribute leads on to the submodule lookup; another error, such as one raised
  // by the module's own __getattr__, passes through unchanged.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();

  py::object pkgname = py::reinterpret_steal<py::object>(PyObject_GetAttrString(m.ptr(), "__name__"));
  if (pkgname && PyUnicode_Check(pkgname.ptr())) {
    py::object full = py::str("{}.{}").format(pkgname, attr);
    // Looks in sys.modules without importing. A null result can mean either absent or failed,
    // hence the separate check for a pending error.
    PyObject* sub = PyImport_GetModule(full.ptr());
    if (sub) return py::reinterpret_steal<py::object>(sub);
    if (PyErr_Occurred()) throw py::error_already_set();
  } else {
    // The module has no usable __name__. The pending error is cleared so that the ImportError
    // below can still be built, with a placeholder name.
    PyErr_Clear();
    pkgname = py::str("<unknown module name>");
  }
  py::object path = py::reinterpret_steal<py::object>(PyModule_GetFilenameObject(m.ptr()));
  py::object message;
  // A module without a file, such as a built-in one, makes the filename call set an error; it is
  // cleared and the message says unknown location instead.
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

// Besides returning the object, this makes it an attribute of the module, under `as` when given,
// so get() finds it later.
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
    // Like `import a.b`, this binds only the top package: "torch.utils.data" binds torch, while
    // the function still returns the submodule. With `as`, the submodule itself is bound.
    std::string top(mod);
    auto dot = top.find('.');
    if (dot != std::string::npos) top = top.substr(0, dot);
    bind(top.c_str(), py::module_::import(top.c_str()));
  }
  return obj;
}

// ---------------------------------------------------------------- parameters
Params::Params(const std::vector<Param>& params) {
  // Reads the list as a Python signature: plain names after a bare * or a *name entry are
  // keyword-only. The bare * leaves no entry, so {"self", "*", "mode"} gives two entries and a
  // positional count of 1.
  bool keyword_only = false;
  for (const Param& p : params) {
    std::string text = p.text;
    if (text == "*") {
      keyword_only = true;
      continue;
    }
    // Has to be tested before the single star, which would also match and record "**kw" as a
    // positional collector named "*kw".
    if (text.rfind("**", 0) == 0) {
      entries_.push_back({text.substr(2), Kind::VarKeyword, py::object()});
      var_keyword_ = true;
    } else if (text.rfind("*", 0) == 0) {
      entries_.push_back({text.substr(1), Kind::VarPositional, py::object()});
      var_positional_ = true;
      keyword_only = true;
    } else if (keyword_only) {
      entries_.push_back({text, Kind::KeywordOnly, p.default_value});
    } else {
      entries_.push_back({text, Kind::PositionalOrKeyword, p.default_value});
      // Args puts positional argument i into entry i, so these entries must come before the
      // others. That holds as long as a ** entry is last in the list.
      ++positional_;
    }
  }
}

// Returns a copy whose calls report missing arguments before the body starts; without the flag, a
// missing argument raises only when the body reads it.
Params Params::strict() const {
  Params out = *this;
  out.strict_ = true;
  return out;
}

// Skips the * and ** entries, so a keyword that happens to share their name is treated as unknown
// instead of filling their slot. Returns -1 when nothing matches.
int Params::find(const std::string& name) const {
  for (size_t i = 0; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    if ((e.kind == Kind::PositionalOrKeyword || e.kind == Kind::KeywordOnly) && e.name == name)
      return static_cast<int>(i);
  }
  return -1;
}

// inspect.Signature rejects a wrong parameter order or a duplicate name with ValueError, so a
// malformed list fails when the callable is made, not when it is called.
py::object Params::signature() const {
  static py::handle inspect = py::module_::import("inspect").release();
  py::object Parameter = inspect.attr("Parameter");
  py::list params;
  for (const Entry& e : entries_) {
    const char* kind = e.kind == Kind::PositionalOrKeyword ? "POSITIONAL_OR_KEYWORD"
                       : e.kind == Kind::KeywordOnly       ? "KEYWORD_ONLY"
                       : e.kind == Kind::VarPositional     ? "VAR_POSITIONAL"
                                                           : "VAR_KEYWORD";
    // An empty py::object means the parameter is required; a default of None is a real object and
    // counts as a default.
    if (e.default_value)
      params.append(Parameter(e.name, Parameter.attr(kind), py::arg("default") = e.default_value));
    else
      params.append(Parameter(e.name, Parameter.attr(kind)));
  }
  return inspect.attr("Signature")(params);
}

// ---------------------------------------------------------------- arguments
namespace {

std::string plural(size_t n, const char* word) { return std::to_string(n) + " " + word + (n == 1 ? "" : "s"); }

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'", as the interpreter lists missing arguments.
std::string name_list(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += "'" + names[i] + "'";
  }
  return out;
}

// With two positional parameters, one of them defaulted, and three arguments given, the text is
// "takes from 1 to 2 positional arguments but 3 were given". Keyword-only arguments that were
// passed are mentioned as well, as the interpreter does.
[[noreturn]] void too_many_positionals(const Declaration& d, size_t given, size_t keyword_only_given) {
  const Params& p = d.params;
  size_t count = p.positional_count(), defaults = 0;
  for (const auto& e : p.entries())
    if (e.kind == Params::Kind::PositionalOrKeyword && e.default_value) ++defaults;
  std::string takes = defaults ? "from " + std::to_string(count - defaults) + " to " + std::to_string(count)
                               : std::to_string(count);
  std::string msg = d.qualname + "() takes " + takes + " positional argument" +
                    (defaults || count != 1 ? "s" : "") + " but " + std::to_string(given);
  if (keyword_only_given)
    msg += std::string(" positional argument") + (given != 1 ? "s" : "") + " (and " +
           plural(keyword_only_given, "keyword-only argument") + ")";
  msg += given == 1 && !keyword_only_given ? " was given" : " were given";
  throw py::type_error(msg);
}

}  // namespace

// Fills one slot per declared entry, positionals first and then keywords. A slot left null falls
// back to its default when read; the slots of * and ** entries stay null, since their arguments go
// to rest_ and extra_.
Args::Args(std::shared_ptr<const Declaration> decl, const py::args& args, const py::kwargs& kwargs)
    : decl_(std::move(decl)) {
  const Params& p = decl_->params;
  const auto& entries = p.entries();
  values_.resize(entries.size());
  const size_t given = args.size(), named = p.positional_count();
  for (size_t i = 0; i < given && i < named; ++i) values_[i] = args[i];
  // With two named parameters and five arguments, rest_ receives arguments 2 to 4 counted from
  // zero.
  if (given > named && p.has_var_positional()) {
    rest_ = py::reinterpret_steal<py::tuple>(
        PyTuple_GetSlice(args.ptr(), static_cast<Py_ssize_t>(named), static_cast<Py_ssize_t>(given)));
    if (!rest_) throw py::error_already_set();
  } else {
    rest_ = py::tuple();
  }
  size_t keyword_only_given = 0;
  for (auto item : kwargs) {
    std::string key = py::str(item.first);
    int i = p.find(key);
    if (i < 0) {
      if (!p.has_var_keyword())
        throw py::type_error(decl_->qualname + "() got an unexpected keyword argument '" + key + "'");
      extra_[item.first] = item.second;
      continue;
    }
    if (entries[i].kind == Params::Kind::KeywordOnly) ++keyword_only_given;
    // Given by position too: refused as Python refuses it, so a keyword the caller meant is
    // never dropped in favour of the positional value.
    if (values_[i]) throw py::type_error(decl_->qualname + "() got multiple values for argument '" + key + "'");
    values_[i] = py::reinterpret_borrow<py::object>(item.second);
  }
  // Checked only after the keywords because the message needs their count. An unexpected or
  // doubled keyword is therefore reported ahead of too many positionals.
  if (given > named && !p.has_var_positional()) too_many_positionals(*decl_, given, keyword_only_given);
  if (p.is_strict()) {
    std::vector<std::string> positional, keyword_only;
    for (size_t i = 0; i < entries.size(); ++i) {
      const auto& e = entries[i];
      // Entries for * and ** also get past this line, having neither value nor default, but match
      // neither kind below and so are never reported as missing.
      if (values_[i] || e.default_value) continue;
      if (e.kind == Params::Kind::PositionalOrKeyword) positional.push_back(e.name);
      if (e.kind == Params::Kind::KeywordOnly) keyword_only.push_back(e.name);
    }
    // Missing keyword-only names are reported only when no positional is missing. Two missing
    // positionals a and b give "missing 2 required positional arguments: 'a' and 'b'".
    const auto& names = positional.empty() ? keyword_only : positional;
    if (!names.empty())
      throw py::type_error(decl_->qualname + "() missing " +
                           plural(names.size(), positional.empty() ? "required keyword-only argument"
                                                                   : "required positional argument") +
                           ": " + name_list(names));
  }
}

// An undeclared name is a mistake in the C++ body, not in the caller's arguments, so it is a
// logic_error, which pybind11 turns into RuntimeError instead of TypeError.
int Args::index(const char* name) const {
  int i = decl_->params.find(name);
  if (i < 0) throw std::logic_error(decl_->qualname + " reads an undeclared argument " + name);
  return i;
}

// True only for an argument the caller passed, including an explicit None; a default does not
// count.
bool Args::has(const char* name) const { return static_cast<bool>(values_[index(name)]); }

// The default is the same object on every call, so a body that changes a mutable default changes
// it for later calls too. Reading a required argument without using it still raises when it was
// not given.
py::object Args::operator[](const char* name) const {
  int i = index(name);
  if (values_[i]) return values_[i];
  const py::object& def = decl_->params.entries()[i].default_value;
  if (def) return def;
  missing_argument();
}

void missing_argument() {
  PyErr_SetString(PyExc_TypeError, "Missing required positional argument");
  throw py::error_already_set();
}

void argument_type_error(const std::string& where, const char* param, const char* expected, py::handle value) {
  std::string given = py::str(py::type::handle_of(value).attr("__name__"));
  throw py::type_error(where + "() argument '" + param + "' must be " + expected + ", not " + given);
}

// ---------------------------------------------------------------- callables
namespace {

py::object make_callable(const std::string& name, Params params, Body body, const char* doc) {
  py::object obj = callable_type()();
  // A reference into the Python-owned instance, so the assignments below change obj itself.
  auto& c = obj.cast<CppCallable&>();
  // Must be built before params is moved into the Declaration. inspect.signature later reads it
  // from __signature__.
  py::object sig = params.signature();
  c.decl = std::make_shared<Declaration>(Declaration{std::move(params), name});
  c.body = std::make_shared<const Body>(std::move(body));
  obj.attr("__name__") = name;
  obj.attr("__qualname__") = name;
  obj.attr("__module__") = "qor_core";
  obj.attr("__doc__") = doc ? py::object(py::str(doc)) : py::object(py::none());
  obj.attr("__signature__") = sig;
  return obj;
}

// The C++ callable a class member holds: itself, or what a classmethod, staticmethod or
// property wraps. Null when the member is something else.
CppCallable* member_callable(py::handle value, py::object& holder) {
  static py::handle builtins = py::module_::import("builtins").release();
  // The returned pointer points into the object that holder refers to, so the caller must keep
  // holder for as long as it uses the pointer.
  holder = py::reinterpret_borrow<py::object>(value);
  if (py::isinstance(value, builtins.attr("classmethod")) || py::isinstance(value, builtins.attr("staticmethod")))
    holder = value.attr("__func__");
  else if (py::isinstance(value, builtins.attr("property")))
    holder = value.attr("fget");
  if (!py::isinstance(holder, callable_type())) return nullptr;
  return &holder.cast<CppCallable&>();
}

// The doc of the first member `key` of the bases that this layer made, or none.
py::object inherited_doc(const std::vector<py::object>& bases, const std::string& key) {
  // getattr follows each base's own ancestors too, so a grandparent's doc is found. Members of
  // other origin are passed over; otherwise an undocumented __init__ would pick up the generic doc
  // of object.__init__.
  for (const auto& base : bases) {
    py::object found = py::getattr(base, key.c_str(), py::none());
    if (found.is_none()) continue;
    // A classmethod read through its class comes back as a bound method, with the C++ callable in
    // __func__; a plain method comes back as the callable itself.
    py::object inner = py::getattr(found, "__func__", found);
    py::object holder;
    if (py::isinstance(found, py::module_::import("builtins").attr("property")) || member_callable(inner, holder))
      return found.attr("__doc__");
  }
  return py::none();
}

}  // namespace

// This factory, callable and method build the same kind of object. Whether an instance gets bound
// depends on where the result is stored, since __get__ runs only for class attributes.
py::object function(const std::string& name, Params params, Body body, const char* doc) {
  return make_callable(name, std::move(params), std::move(body), doc);
}

py::object callable(const std::string& name, Params params, Body body, const char* doc) {
  return make_callable(name, std::move(params), std::move(body), doc);
}

py::object method(const std::string& name, Params params, Body body, const char* doc) {
  return make_callable(name, std::move(params), std::move(body), doc);
}

py::object abstract_method(const std::string& name, Params params, Body body, const char* doc) {
  static py::handle abstractmethod = py::object(py::module_::import("abc").attr("abstractmethod")).release();
  // abstractmethod marks the callable and returns that same object, so make_class still recognises
  // it as one of its own.
  return abstractmethod(make_callable(name, std::move(params), std::move(body), doc));
}

// `builtins.<wrapper>(fn)`: classmethod, staticmethod or property.
static py::object wrapped(const char* wrapper, py::object fn) {
  return py::module_::import("builtins").attr(wrapper)(fn);
}

py::object classmethod(const std::string& name, Params params, Body body, const char* doc) {
  return wrapped("classmethod", make_callable(name, std::move(params), std::move(body), doc));
}

py::object staticmethod(const std::string& name, Params params, Body body, const char* doc) {
  return wrapped("staticmethod", make_callable(name, std::move(params), std::move(body), doc));
}

py::object property(const std::string& name, Params params, Body getter, const char* doc) {
  return wrapped("property", make_callable(name, std::move(params), std::move(getter), doc));
}

// Only the getter is marked abstract; a Python property reports itself abstract when its getter
// is.
py::object abstract_property(const std::string& name, Params params, Body getter, const char* doc) {
  return wrapped("property", abstract_method(name, std::move(params), std::move(getter), doc));
}

py::object python_function(const std::string& name, std::vector<std::string> params, py::object target) {
  // Generates real Python source: name f with {"a", "b"} becomes a def f(a, b) that returns
  // _target(a, b). Each entry is pasted into both the def and the call, so it must mean the same
  // in both places, as a plain name does.
  std::string plist;
  for (size_t i = 0; i < params.size(); ++i) plist += (i ? ", " : "") + params[i];
  py::dict scope;
  // The new function keeps this dict as its globals, so the builtins and _target must be in it for
  // as long as the function can be called.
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
  // types.new_class calls this with the namespace of the class being created, so names and docs
  // are settled before the class exists.
  py::cpp_function body([name, members, bases](py::dict ns) {
    ns["__module__"] = "qor_core";
    ns["__qualname__"] = name;
    for (const auto& [key, value] : members) {
      // A member made here is named for its place in the class, as a `def` in a class body,
      // and without a doc of its own it takes the doc of the member it overrides.
      py::object holder;
      if (CppCallable* c = member_callable(value, holder)) {
        std::string qualname = name + "." + key;
        // Changes the Declaration in place, so argument errors name the class, as in Stage.run().
        // A callable placed in two classes ends up with the name from the later one.
        c->decl->qualname = qualname;
        holder.attr("__qualname__") = qualname;
        // Wrappers with __wrapped__ carry their own copy of __qualname__, taken when they were
        // made, so renaming the inner callable alone would leave the old name visible.
        if (!holder.is(value) && py::hasattr(value, "__wrapped__")) value.attr("__qualname__") = qualname;
        if (holder.attr("__doc__").is_none()) {
          py::object doc = inherited_doc(bases, key);
          if (!doc.is_none()) {
            holder.attr("__doc__") = doc;
            // A property or other wrapper took its doc at creation, when the callable had none,
            // and would not notice the change made to the callable.
            if (!holder.is(value)) value.attr("__doc__") = doc;
          }
        }
      }
      ns[key.c_str()] = value;
    }
  });
  // new_class derives the metaclass from the bases and kwds, so a class with an ABC base gets
  // ABCMeta and cannot be instantiated while abstract methods remain.
  static py::handle new_class = py::object(py::module_::import("types").attr("new_class")).release();
  return new_class(name, base_tuple, kwds, body);
}

py::object make_record(const std::string& name, const std::vector<Field>& fields) {
  py::dict annotations;
  Members members;
  // The order of the annotations is the order of the dataclass fields and so of its __init__
  // parameters. Defaults are added as class attributes, where dataclass looks for them; it rejects
  // a field without a default after one that has one.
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
  // The str type makes each member compare equal to its text. Module and qualname are passed
  // explicitly because Enum would otherwise guess the module from the calling frame, and pickling
  // depends on both.
  return Enum(name, items, py::arg("module") = "qor_core", py::arg("qualname") = name,
              py::arg("type") = builtins.attr("str"));
}

// ---------------------------------------------------------------- errors
void raise(py::handle exc) {
  // Accepts a class or an instance, like the Python statement; a class is called without
  // arguments.
  py::object inst = PyExceptionClass_Check(exc.ptr()) ? py::reinterpret_borrow<py::object>(exc)()
                                                       : py::reinterpret_borrow<py::object>(exc);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(inst.ptr())), inst.ptr());
  throw py::error_already_set();
}

void raise_from(py::handle exc, py::handle cause) {
  py::object inst = PyExceptionClass_Check(exc.ptr()) ? py::reinterpret_borrow<py::object>(exc)()
                                                       : py::reinterpret_borrow<py::object>(exc);
  if (cause && !cause.is_none()) {
    // The cause and context setters each steal a reference, so each gets one of its own. Setting
    // the cause also marks the context as suppressed, so a traceback shows the cause only.
    PyException_SetCause(inst.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
    PyException_SetContext(inst.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
  }
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(inst.ptr())), inst.ptr());
  throw py::error_already_set();
}

// Looks the exception class up in the module by name, so it must have been bound there before the
// first such error is raised.
void raise_qor(const char* cls, py::object detail) { raise(get(cls)(detail)); }

void raise_qor_from(const char* cls, py::object detail, py::handle cause) { raise_from(get(cls)(detail), cause); }

py::object error_value(const py::error_already_set& e) { return e.value(); }

// Subclasses match too, and type may be a tuple of classes, as in an except clause.
bool error_matches(const py::error_already_set& e, py::handle type) {
  return PyErr_GivenExceptionMatches(e.type().ptr(), type.ptr());
}

std::string text_of(py::handle value) {
  // Only an exact str takes the short way. A subclass may define its own __format__, so it goes
  // through PyObject_Format, which with a null spec gives what an f-string would insert.
  if (Py_IS_TYPE(value.ptr(), &PyUnicode_Type)) return value.cast<std::string>();
  py::object s = py::reinterpret_steal<py::object>(PyObject_Format(value.ptr(), nullptr));
  if (!s) throw py::error_already_set();
  return s.cast<std::string>();
}

}  // namespace qor
