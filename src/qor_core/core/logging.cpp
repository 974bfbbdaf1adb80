// The coloured "QOR" logger.
#include "blocks.h"
#include "py/object.h"

namespace qor {

// Defines a formatter class that colours log lines by level and a factory for loggers that use it,
// then creates the "QOR" logger at once. A record goes from the logger to its stream handler,
// whose formatter hands it to one of several ready-made formatters chosen by level number. The
// class is bound before the factory runs, because the factory fetches it by name.
void define_logging(py::module_& m) {
  py::object logging = import_module("logging");
  import_module("os");
  py::object Formatter = logging.attr("Formatter");

  const std::string grey = "\033[38;20m", yellow = "\033[33;20m", red = "\033[31;20m", bold_red = "\033[31;1m",
                    reset = "\033[0m";
  const std::string fmt = "%(asctime)s.%(msecs)05d: %(name)s %(levelname)s: %(message)s";
  py::dict formats;
  // Keys are logging's numeric levels, the same numbers a record carries in `levelno`, so a record
  // can be matched without translation. The reset code ends each line's colour, so that it does
  // not run on into later terminal output.
  formats[logging.attr("DEBUG")] = grey + fmt + reset;
  formats[logging.attr("INFO")] = grey + fmt + reset;
  formats[logging.attr("WARNING")] = yellow + fmt + reset;
  formats[logging.attr("ERROR")] = red + fmt + reset;
  formats[logging.attr("CRITICAL")] = bold_red + fmt + reset;

  py::object init = method("__init__", {"self", "*args", "**kwargs"}, [Formatter](const Args& args) -> py::object {
    py::object self = args["self"];
    // Both formats are read through `self`, so a subclass can override the class attributes.
    Formatter.attr("__init__")(self, py::arg("fmt") = self.attr("default_fmt"),
                               py::arg("datefmt") = self.attr("default_datefmt"));
    py::dict formatters;
    // One formatter per level is built here, so formatting a record needs only a lookup. Changing
    // FORMATS afterwards does not affect an instance that already exists.
    for (auto item : py::dict(self.attr("FORMATS"))) formatters[item.first] = Formatter(item.second);
    self.attr("formatters") = formatters;
    return py::none();
  }, "Set the class's format and date format; arguments are ignored.");
  py::object format = method("format", {"self", "record"}, [](const Args& args) -> py::object {
    py::object self = args["self"];
    py::object record = args["record"];
    py::dict formatters = self.attr("formatters");
    // The fallback is fetched before the level is examined, so a FORMATS table without an INFO
    // entry fails for every record, whatever its level.
    py::object fallback = formatters[py::module_::import("logging").attr("INFO")];
    py::object level = record.attr("levelno");
    // Only an exact level number matches: a custom level 25 lies between INFO (20) and WARNING
    // (30) and gets the INFO formatter, not the nearest one above.
    py::object chosen = formatters.contains(level) ? py::object(formatters[level]) : fallback;
    return chosen.attr("format")(record);
  }, "Format the record in the colour of its level.");
  m.attr("ColorFormatter") = make_class("ColorFormatter", {Formatter},
                                        {{"grey", py::str(grey)},
                                         {"yellow", py::str(yellow)},
                                         {"red", py::str(red)},
                                         {"bold_red", py::str(bold_red)},
                                         {"reset", py::str(reset)},
                                         {"default_fmt", py::str(fmt)},
                                         {"default_datefmt", py::str("%Y-%m-%d %H:%M:%S")},
                                         {"FORMATS", formats},
                                         {"__init__", init},
                                         {"format", format}});

  m.attr("get_logger") = function("get_logger", {"name"}, [](const Args& args) -> py::object {
    py::object name = args["name"];
    py::object logging = py::module_::import("logging");
    py::object logger = logging.attr("getLogger")(name);
    py::object handler = logging.attr("StreamHandler")();
    handler.attr("setFormatter")(get("ColorFormatter")());
    logger.attr("addHandler")(handler);
    // The variable is read on each call. setLevel accepts registered level names in their exact
    // case, so "DEBUG" works, while "debug" or "10" raises ValueError; for the logger created
    // below, that error surfaces while the module is being set up.
    logger.attr("setLevel")(py::module_::import("os").attr("environ").attr("get")("QOR_LOG_LEVEL", "INFO"));
    return logger;
  }, "A logger with the module's colour formatter at the QOR_LOG_LEVEL level.");
  m.attr("logger") = get("get_logger")("QOR");
}

}  // namespace qor
