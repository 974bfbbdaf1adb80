// The architecture registry and lookup: from the first name in a model configuration's
// `architectures` to a new hook factory of that architecture's family.
#include "blocks.h"
#include "py/object.h"

namespace qor {
namespace {

// Every supported architecture and the factory class of its family, in registry order.
// A family whose factory class is not bound in the module is left out, so its
// architectures are refused like any unknown name until the family exists.
const std::pair<const char*, const char*> kArchitectures[] = {
    {"LlamaForCausalLM", "LlamaModelHookFactory"},
    {"MistralForCausalLM", "LlamaModelHookFactory"},
    {"Qwen2ForCausalLM", "LlamaModelHookFactory"},
    {"SolarForCausalLM", "LlamaModelHookFactory"},
    {"CohereForCausalLM", "CohereModelHookFactory"},
    {"ExaoneForCausalLM", "ExaoneModelHookFactory"},
    {"Gemma2ForCausalLM", "Gemma2ModelHookFactory"},
    {"MixtralForCausalLM", "MixtralModelHookFactory"},
    {"MPTForCausalLM", "MptModelHookFactory"},
    {"MptForCausalLM", "MptModelHookFactory"},
    {"Phi3ForCausalLM", "Phi3ModelHookFactory"},
    {"ArcticForCausalLM", "ArcticModelHookFactory"},
    {"Qwen2VLForConditionalGeneration", "LlamaModelHookFactory"},
};

const char* kInvalidArchitectures =
    "Invalid `architecures` field in 'config.json' in your checkpoint directory.This field should be exists, and "
    "contain one(or more) valid architecture(s).";

}  // namespace

void define_registry(py::module_& m) {
  import_from("typing", "Dict");
  import_from("typing", "Type");
  import_from("transformers", "PretrainedConfig");

  py::dict registry;
  for (const auto& [architecture, factory] : kArchitectures)
    if (py::hasattr(m, factory)) registry[architecture] = m.attr(factory);
  m.attr("MODEL_HOOK_FACTORY_REGISTRY") = registry;

  m.attr("get_architecture") = function("get_architecture", {"model_config"}, [](const Args& args) -> py::object {
    py::object model_config = args["model_config"];
    py::object architectures;
    py::object first;
    try {
      architectures = model_config.attr("architectures");
      first = architectures[py::int_(0)];
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      py::object cause = e.value();
      raise_qor_from("ModelConfigError", py::str(kInvalidArchitectures), cause);
    }
    // A bare name (or anything but a list of names) would otherwise be read letter by letter.
    if (!(PyList_Check(architectures.ptr()) || PyTuple_Check(architectures.ptr())) ||
        !PyUnicode_Check(first.ptr()))
      raise_qor("ModelConfigError", py::str(std::string(kInvalidArchitectures) + " It is " +
                                            py::repr(architectures).cast<std::string>() +
                                            ", but it must be a list of class names, such as [\"LlamaForCausalLM\"]."));
    return first;
  }, "The first architecture named by a model configuration.");

  m.attr("get_model_hook_factory") = function("get_model_hook_factory",
      {"model_config"},
      [](const Args& args) -> py::object {
    py::object model_config = args["model_config"];
    py::object architecture = get("get_architecture")(model_config);
    py::object registry = get("MODEL_HOOK_FACTORY_REGISTRY");
    py::object factory;
    try {
      factory = registry[architecture];
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_KeyError)) throw;
      py::object cause = e.value();
      std::string detail = text_of(architecture) + " is not supported. " + py::str(cause).cast<std::string>();
      raise_qor_from("NotSupportedError", py::str(detail), cause);
    }
    return factory(model_config);
  }, "A new ModelHookFactory for a model configuration's architecture.");
}

}  // namespace qor
