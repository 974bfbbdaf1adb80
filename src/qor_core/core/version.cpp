// Version reporting: the installed distribution and the latest release on the package index.
#include "blocks.h"
#include "py/context.h"
#include "py/object.h"

namespace qor {
namespace {
// Seconds to wait for the package index before giving up.
constexpr double kIndexTimeout = 10.0;
}  // namespace

// Binds the package constants and the version and dependency functions on the module. The function
// bodies find parse, urlopen, the constants and one another by name through get when they are
// called, so the strings used here must match the names bound or imported here.
void define_version(py::module_& m) {
  import_module("importlib");
  import_module("json");
  import_from("importlib.metadata", "version");
  import_from("typing", "List");
  import_from("urllib.request", "urlopen");
  import_from("packaging.version", "_BaseVersion");
  import_from("packaging.version", "parse");

  m.attr("PACKAGE_NAME") = "qor-core";
  m.attr("PACKAGE_INDEX_URL") = "https://pypi.org/pypi";

  m.attr("is_latest_version") = function("is_latest_version", {"ver"}, [](const Args& args) -> py::object {
    py::object ver = args["ver"];
    // Parsing comes before the request, so a ver that parse rejects raises without any network
    // traffic.
    py::object parsed = get("parse")(ver);
    py::object latest = get("get_latest_version")();
    // Parsed versions compare by number, not as text: 1.10.0 counts as newer than 1.9.0, and an
    // equal version gives true.
    return parsed.attr("__ge__")(latest);
  }, "Whether a version is at least the latest release on the package index.");
  // The functions without parameters of their own take whatever a caller passes and ignore it.
  m.attr("get_latest_version") = function("get_latest_version", {"*args", "**kwargs"}, [](const Args&) -> py::object {
    std::string url = text_of(py::str(get("PACKAGE_INDEX_URL"))) + "/" + text_of(py::str(get("PACKAGE_NAME"))) + "/json";
    // No exception is caught here: a timeout, a network failure or an HTTP error status reaches
    // the caller, also through is_latest_version.
    py::object response = get("urlopen")(url, py::arg("timeout") = kIndexTimeout);
    // Declared outside the callback because it is filled while the response is open and read after
    // the context has ended.
    py::object body;
    with_context(response, [&](py::handle entered) {
      body = py::module_::import("json").attr("loads")(entered.attr("read")());
    });
    return get("parse")(body["info"]["version"]);
  }, "The latest release of the package on the package index.");
  m.attr("get_installed_version") =
      function("get_installed_version", {"*args", "**kwargs"}, [](const Args&) -> py::object {
    // Reads the installed metadata, not the index, and raises PackageNotFoundError when the
    // distribution isn't installed.
    return py::module_::import("importlib.metadata").attr("version")(get("PACKAGE_NAME"));
  }, "The version of the installed distribution.");
  m.attr("check_dependencies") = function("check_dependencies", {"deps"}, [](const Args& args) -> py::object {
    py::object deps = args["deps"];
    py::object import_module = py::module_::import("importlib").attr("import_module");
    py::object ImportError = py::module_::import("builtins").attr("ImportError");
    // Stops at the first name that fails to import. An empty list gives true, and a bare string
    // would be walked character by character, so pass a list.
    for (auto name : deps) {
      try {
        // This really imports the module: its top-level code runs, and it stays loaded after the
        // check.
        import_module(name);
      } catch (py::error_already_set& e) {
        // An import failure becomes false; another kind of exception raised while the module loads
        // is passed on unchanged.
        if (error_matches(e, ImportError)) return py::bool_(false);
        throw;
      }
    }
    return py::bool_(true);
  }, "Whether every named module can be imported.");
  m.attr("check_required_dependencies") =
      function("check_required_dependencies", {"*args", "**kwargs"}, [](const Args&) -> py::object {
        py::list deps;
        deps.append("torch");
        deps.append("transformers");
        return get("check_dependencies")(deps);
      }, "Whether torch and transformers can be imported.");
}

}  // namespace qor
