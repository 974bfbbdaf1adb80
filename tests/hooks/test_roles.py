"""The hook roles as abstract base classes, subclassed from Python."""

import abc
import types

import pytest

import qor_core

ROLES = {
    "ModelHook": ({"get_tf_blocks"}, {"get_inspect_module_types", "get_ignore_module_names"}),
    "QuantHook": (set(), {"get_target_layers"}),
    "SmoothingHook": (set(), {"default_smoothing_alpha", "get_smoothing_groups"}),
    "AwqHook": (set(), {"get_scale_search_groups", "get_clip_layer_names"}),
    "ModelHookFactory": (
        {"get_model_hook", "get_per_tensor_quant_hook", "get_per_channel_quant_hook", "get_smoothing_hook",
         "get_awq_hook"},
        set(),
    ),
}


def subclass(role, leave_out=None):
    """A Python subclass of `role` defining every abstract member except `leave_out`."""
    methods, props = ROLES[role]
    ns = {}
    for name in methods - {leave_out}:
        ns[name] = lambda self, *a, _n=name: (_n, a)
    for name in props - {leave_out}:
        ns[name] = property(lambda self, _n=name: _n)
    return type("My" + role, (getattr(qor_core, role),), ns)


@pytest.mark.parametrize("role", list(ROLES))
def test_role_is_an_abc(role):
    cls = getattr(qor_core, role)
    assert type(cls) is abc.ABCMeta and cls.__bases__ == (abc.ABC,)
    assert (cls.__module__, cls.__qualname__) == ("qor_core", role)
    methods, props = ROLES[role]
    assert cls.__abstractmethods__ == frozenset(methods | props)
    for name in props:
        assert isinstance(vars(cls)[name], property)
    for name in methods:
        assert not isinstance(vars(cls)[name], property)
    with pytest.raises(TypeError):
        cls(2, "p.") if role != "ModelHookFactory" else cls(object())


@pytest.mark.parametrize(
    "role, missing", [(r, m) for r, (ms, ps) in ROLES.items() for m in sorted(ms | ps)]
)
def test_incomplete_subclass_cannot_be_instantiated(role, missing):
    cls = subclass(role, leave_out=missing)
    with pytest.raises(TypeError, match=missing):
        cls(2, "p.") if role != "ModelHookFactory" else cls(object())


@pytest.mark.parametrize("role", [r for r in ROLES if r != "ModelHookFactory"])
def test_complete_block_hook(role):
    cls = subclass(role)
    for hook in (cls(2, "p."), cls(tf_block_prefix="p.", num_tf_blocks=2)):
        assert (hook.num_tf_blocks, hook.tf_block_prefix) == (2, "p.")
    with pytest.raises(TypeError, match=r"__init__\(\) got multiple values for argument 'num_tf_blocks'$"):
        cls(2, "p.", num_tf_blocks=3)
    with pytest.raises(TypeError, match="takes 3 positional arguments but 4 were given"):
        cls(2, "p.", "surplus")
    with pytest.raises(TypeError, match="^Missing required positional argument$"):
        cls(2)
    with pytest.raises(TypeError, match="^Missing required positional argument$"):
        cls(tf_block_prefix="p.")
    hook = cls(2, "p.")
    for name in ROLES[role][1]:
        assert getattr(hook, name) == name


def test_model_hook_replace_maps_are_fresh_empty_maps():
    hook = subclass("ModelHook")(1, "p.")
    for name in ("get_pre_smoothing_replace_module_map", "get_post_smoothing_replace_module_map"):
        first = getattr(hook, name)
        assert first == {}
        first["x"] = object
        assert getattr(hook, name) == {}
        with pytest.raises(AttributeError):
            setattr(hook, name, {})
    assert hook.get_tf_blocks("m") == ("get_tf_blocks", ("m",))


def test_base_getters_answer_none_through_super():
    class Hook(qor_core.SmoothingHook):
        @property
        def default_smoothing_alpha(self):
            return qor_core.SmoothingHook.default_smoothing_alpha.fget(self)

        @property
        def get_smoothing_groups(self):
            return []

    assert Hook(0, "p.").default_smoothing_alpha is None
    with pytest.raises(TypeError, match="^Missing required positional argument$"):
        qor_core.ModelHook.get_tf_blocks(subclass("ModelHook")(0, "p."))


class Scheme:
    """A stand-in quantized module class that counts reads of `quant_scheme`."""

    def __init__(self, *values):
        self.values = list(values)
        self.reads = 0

    def cls(self):
        holder = self

        class Meta(type):
            @property
            def quant_scheme(cls):
                holder.reads += 1
                return holder.values.pop(0)

        return Meta("Module", (), {})


class Factory(qor_core.ModelHookFactory):
    def __init__(self, model_config):
        super().__init__(model_config)
        self.calls = []

    def get_model_hook(self):
        return None

    def get_per_tensor_quant_hook(self):
        self.calls.append("per_tensor")
        return "per-tensor hook"

    def get_per_channel_quant_hook(self):
        self.calls.append("per_channel")
        return "per-channel hook"

    get_smoothing_hook = get_awq_hook = get_model_hook


def test_factory_base_constructor_keeps_only_the_configuration():
    cfg = object()

    class Bare(Factory):
        def __init__(self, *a, **k):
            qor_core.ModelHookFactory.__init__(self, *a, **k)

    for factory in (Bare(cfg), Bare(model_config=cfg)):
        assert vars(factory) == {"model_config": cfg}
    with pytest.raises(TypeError, match="^Missing required positional argument$"):
        Bare()


@pytest.mark.parametrize(
    "values, result, calls, reads",
    [
        (["per_channel"], "per-channel hook", ["per_channel"], 1),
        (["per_group"], "per-channel hook", ["per_channel"], 1),
        (["per_block", "per_tensor"], "per-tensor hook", ["per_tensor"], 2),
    ],
)
def test_quant_hook_for_scheme(values, result, calls, reads):
    factory = Factory(None)
    scheme = Scheme(*values)
    assert factory.get_quant_hook_for_scheme(scheme.cls()) == result
    assert factory.calls == calls and scheme.reads == reads


def test_quant_hook_for_scheme_with_the_system_classes():
    factory = Factory(None)
    assert factory.get_quant_hook_for_scheme(qor_core.Fp8StaticActLinear) == "per-tensor hook"
    assert factory.get_quant_hook_for_scheme(quant_layer_type=qor_core.AwqLinear) == "per-channel hook"
    assert factory.get_quant_hook_for_scheme(qor_core.Int8Linear) == "per-channel hook"
    assert factory.calls == ["per_tensor", "per_channel", "per_channel"]


def test_quant_hook_for_unknown_scheme():
    factory = Factory(None)
    with pytest.raises(qor_core.NotSupportedError) as err:
        factory.get_quant_hook_for_scheme(types.SimpleNamespace(quant_scheme="per_block"))
    assert str(err.value) == "Not Supported: None"
    assert err.value.__cause__ is None
    assert factory.calls == []
    with pytest.raises(AttributeError):
        factory.get_quant_hook_for_scheme(object())
    with pytest.raises(TypeError, match="^Missing required positional argument$"):
        factory.get_quant_hook_for_scheme()
