"""Architecture lookup: the registry, get_architecture and get_model_hook_factory."""

import types

import pytest

import qor_core

ORDER = [
    ("LlamaForCausalLM", "LlamaModelHookFactory"),
    ("MistralForCausalLM", "LlamaModelHookFactory"),
    ("Qwen2ForCausalLM", "LlamaModelHookFactory"),
    ("SolarForCausalLM", "LlamaModelHookFactory"),
    ("CohereForCausalLM", "CohereModelHookFactory"),
    ("ExaoneForCausalLM", "ExaoneModelHookFactory"),
    ("Gemma2ForCausalLM", "Gemma2ModelHookFactory"),
    ("MixtralForCausalLM", "MixtralModelHookFactory"),
    ("MPTForCausalLM", "MptModelHookFactory"),
    ("MptForCausalLM", "MptModelHookFactory"),
    ("Phi3ForCausalLM", "Phi3ModelHookFactory"),
    ("ArcticForCausalLM", "ArcticModelHookFactory"),
    ("Qwen2VLForConditionalGeneration", "LlamaModelHookFactory"),
]

INVALID = (
    "Invalid Model Configuration: Invalid `architecures` field in 'config.json' in your checkpoint directory."
    "This field should be exists, and contain one(or more) valid architecture(s)."
)


def config(architectures, **kw):
    return types.SimpleNamespace(architectures=architectures, num_hidden_layers=2, **kw)


def test_registry_holds_the_bound_families_in_order():
    registry = qor_core.MODEL_HOOK_FACTORY_REGISTRY
    expected = [(a, getattr(qor_core, f)) for a, f in ORDER if hasattr(qor_core, f)]
    assert list(registry.items()) == expected
    for name in ["LlamaForCausalLM", "MistralForCausalLM", "Qwen2ForCausalLM", "SolarForCausalLM",
                 "Qwen2VLForConditionalGeneration"]:
        assert registry[name] is qor_core.LlamaModelHookFactory
    for cls in registry.values():
        assert issubclass(cls, qor_core.ModelHookFactory)


@pytest.mark.parametrize(
    "architectures",
    [["Qwen2ForCausalLM", "Foo"], ["MistralForCausalLM", "LlamaForCausalLM"], ("SolarForCausalLM",),
     ["Qwen2VLForConditionalGeneration"]],
)
def test_first_architecture_picks_the_factory(architectures):
    cfg = config(architectures)
    assert qor_core.get_architecture(cfg) == architectures[0]
    assert qor_core.get_architecture(model_config=cfg) == architectures[0]
    first, second = qor_core.get_model_hook_factory(cfg), qor_core.get_model_hook_factory(model_config=cfg)
    assert type(first) is qor_core.LlamaModelHookFactory and first is not second
    assert first.model_config is cfg and first.num_tf_blocks == 2


@pytest.mark.parametrize(
    "cfg, cause",
    [
        (types.SimpleNamespace(), AttributeError),
        (config(None), TypeError),
        (config([]), IndexError),
        (config(7), TypeError),
    ],
    ids=["no-field", "unset", "empty", "not-indexable"],
)
def test_unreadable_architectures(cfg, cause):
    for call in (qor_core.get_architecture, qor_core.get_model_hook_factory):
        with pytest.raises(qor_core.ModelConfigError) as err:
            call(cfg)
        assert str(err.value) == INVALID
        assert type(err.value.__cause__) is cause


def test_only_ordinary_errors_become_model_config_errors():
    class Stop(BaseException):
        pass

    class Config:
        @property
        def architectures(self):
            raise Stop()

    with pytest.raises(Stop):
        qor_core.get_architecture(Config())


@pytest.mark.parametrize(
    "architectures, name",
    [(["Foo"], "Foo"), (["Foo", "LlamaForCausalLM"], "Foo"), (["llamaforcausallm"], "llamaforcausallm"),
     (["MPTforCausalLM"], "MPTforCausalLM")],
    ids=["unknown", "first-only", "case", "mpt-case"],
)
def test_unregistered_architecture(architectures, name):
    with pytest.raises(qor_core.NotSupportedError) as err:
        qor_core.get_model_hook_factory(config(architectures))
    assert str(err.value) == f"Not Supported: {name} is not supported. '{name}'"
    assert type(err.value.__cause__) is KeyError
    assert err.value.__cause__.args == (name,)


@pytest.mark.parametrize(
    "architectures, shown",
    [("LlamaForCausalLM", "'LlamaForCausalLM'"), ([["LlamaForCausalLM"]], "[['LlamaForCausalLM']]"),
     ([3], "[3]")],
    ids=["plain-string", "nested-list", "not-a-name"],
)
def test_architectures_that_are_not_a_list_of_names(architectures, shown):
    # a bare string would otherwise be read as its first letter
    for call in (qor_core.get_architecture, qor_core.get_model_hook_factory):
        with pytest.raises(qor_core.ModelConfigError) as err:
            call(config(architectures))
        assert str(err.value) == (
            f"{INVALID} It is {shown}, but it must be a list of class names, such as [\"LlamaForCausalLM\"].")
        assert err.value.__cause__ is None


def test_factory_constructor_errors_pass_unchanged():
    with pytest.raises(AttributeError, match="num_hidden_layers"):
        qor_core.get_model_hook_factory(types.SimpleNamespace(architectures=["LlamaForCausalLM"]))


def test_missing_argument():
    for call in (qor_core.get_architecture, qor_core.get_model_hook_factory):
        with pytest.raises(TypeError, match="^Missing required positional argument$"):
            call()


def test_lookup_uses_the_current_registry(monkeypatch):
    class Factory(qor_core.ModelHookFactory):
        def get_model_hook(self):
            return "model hook"

        get_per_tensor_quant_hook = get_per_channel_quant_hook = get_smoothing_hook = get_awq_hook = get_model_hook

    monkeypatch.setitem(qor_core.MODEL_HOOK_FACTORY_REGISTRY, "MyForCausalLM", Factory)
    factory = qor_core.get_model_hook_factory(config(["MyForCausalLM"]))
    assert type(factory) is Factory and factory.get_model_hook() == "model hook"


def test_solar_checkpoint_resolves_to_the_llama_family(tmp_path):
    import transformers
    import tiny_models

    path = tiny_models.make_checkpoint(tmp_path, "llama", architectures=["SolarForCausalLM"])
    cfg = transformers.AutoConfig.from_pretrained(path)
    factory = qor_core.get_model_hook_factory(cfg)
    assert type(factory) is qor_core.LlamaModelHookFactory
    assert (factory.tf_block_prefix, factory.num_tf_blocks) == ("model.layers.", 2)
