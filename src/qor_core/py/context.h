// `with` statements run from C++, and context-manager functions whose set-up and clean-up
// are C++ code.
#pragma once

#include <functional>
#include <string>

#include "py/object.h"

namespace qor {

// Enters `cm` as a `with` statement does (__enter__ and __exit__ looked up on its type, a
// TypeError when it has neither) and returns the bound __exit__, for a scope that is left
// later, elsewhere. `value`, when given, receives what __enter__ returned.
py::object enter_context(py::handle cm, py::object* value = nullptr);

// Runs `body` inside `cm` as `with cm as value: body(value)` does. __exit__ runs on every way
// out of the body:
// - normal end: __exit__(None, None, None);
// - a Python error: __exit__ gets its type, value and traceback while it is the handled
//   exception (an error that __exit__ raises carries it as its context), and the error passes
//   on unless __exit__ returns true;
// - a C++ exception: __exit__ gets the Python error that the exception becomes at the
//   interpreter boundary, and the C++ exception itself passes on unless __exit__ returns true.
// Returns false when __exit__ swallowed an error of the body, true otherwise.
bool with_context(py::handle cm, const std::function<void(py::handle value)>& body);
bool with_context(py::handle cm, const std::function<void()>& body);

// The clean-up of a scope: receives the error that ended the body (exc_type, exc, tb; None
// three times after a normal end) and returns whether to swallow it.
using Leave = std::function<bool(py::handle, py::handle, py::handle)>;

// A context-manager function made by contextlib.contextmanager from a generator function named
// `name`: a call only creates the context manager (single use; also usable as a decorator, with
// a fresh one for every call of the decorated function). Entering it reads the call's arguments
// against `params` (its signature, also shown by inspect.signature) and calls `enter` with
// them, which does the set-up and returns the clean-up; the `with` target is None.
// Leaving calls the clean-up as the generator's code after its `yield` would: the body's error
// passes on unless the clean-up returns true, and an error of the clean-up replaces it (with it
// as context).
py::object context_manager(const std::string& name, Params params, std::function<Leave(const Args&)> enter,
                           const char* doc = nullptr);

}  // namespace qor
