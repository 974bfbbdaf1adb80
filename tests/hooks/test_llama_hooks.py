"""The Llama-family hook classes on their own: construction, naming rules, fresh results."""

import types

import pytest
import torch
import transformers

import qor_core

HOOKS = ["LlamaPerTensorQuantHook", "LlamaPerChannelQuantHook", "LlamaSmoothingHook", "LlamaAwqHook"]

# hook class -> (attribute, number of entries per block)
LISTS = [
    ("LlamaPerTensorQuantHook", "get_target_layers", 4),
    ("LlamaPerChannelQuantHook", "get_target_layers", 7),
    ("LlamaSmoothingHook", "get_smoothing_groups", 2),
    ("LlamaAwqHook", "get_scale_search_groups", 3),
    ("LlamaAwqHook", "get_clip_layer_names", 5),
]


def all_names(value):
    """Every name in a hook answer, in order."""
    if isinstance(value, dict):
        return [n for k, g in value.items() for n in [k, *all_names([g])]]
    out = []
    for item in value:
        if isinstance(item, str):
            out.append(item)
        elif isinstance(item, qor_core.QuantTargetLayers):
            out += item.target_layer_names
        else:
            out += item.pre_act_param_names + item.post_act_param_names + [item.inp_stat_target_layer_name]
    return out


@pytest.mark.parametrize(
    "config",
    [
        transformers.LlamaConfig(num_hidden_layers=3),
        transformers.MistralConfig(num_hidden_layers=3),
        transformers.Qwen2Config(num_hidden_layers=3),
        types.SimpleNamespace(num_hidden_layers=3),
    ],
    ids=["llama", "mistral", "qwen2", "any-object"],
)
def test_factory_fields_and_hooks(config):
    for factory in (qor_core.LlamaModelHookFactory(config), qor_core.LlamaModelHookFactory(model_config=config)):
        assert (factory.model_config, factory.tf_block_prefix, factory.num_tf_blocks) == (config, "model.layers.", 3)
        ops = [
            ("get_model_hook", qor_core.LlamaModelHook),
            ("get_per_tensor_quant_hook", qor_core.LlamaPerTensorQuantHook),
            ("get_per_channel_quant_hook", qor_core.LlamaPerChannelQuantHook),
            ("get_smoothing_hook", qor_core.LlamaSmoothingHook),
            ("get_awq_hook", qor_core.LlamaAwqHook),
        ]
        for op, cls in ops:
            first, second = getattr(factory, op)(), getattr(factory, op)()
            assert type(first) is cls and first is not second
            assert (first.num_tf_blocks, first.tf_block_prefix) == (3, "model.layers.")


def test_qwen2_vl_configuration_places_blocks_in_the_language_model():
    config = transformers.Qwen2VLConfig(text_config={"num_hidden_layers": 3})
    factory = qor_core.LlamaModelHookFactory(config)
    assert (factory.tf_block_prefix, factory.num_tf_blocks) == ("model.language_model.layers.", 3)


def test_factory_errors():
    with pytest.raises(TypeError, match="^Missing required positional argument$"):
        qor_core.LlamaModelHookFactory()
    with pytest.raises(AttributeError, match="num_hidden_layers"):
        qor_core.LlamaModelHookFactory(types.SimpleNamespace())


def test_quant_hook_choice_follows_the_module_class():
    factory = qor_core.LlamaModelHookFactory(types.SimpleNamespace(num_hidden_layers=1))
    choice = {
        qor_core.Fp8StaticActLinear: qor_core.LlamaPerTensorQuantHook,
        qor_core.Fp8DynamicActLinear: qor_core.LlamaPerChannelQuantHook,
        qor_core.Int8Linear: qor_core.LlamaPerChannelQuantHook,
        qor_core.AwqLinear: qor_core.LlamaPerChannelQuantHook,
    }
    for module_cls, hook_cls in choice.items():
        assert type(factory.get_quant_hook_for_scheme(module_cls)) is hook_cls


def test_model_hook_get_tf_blocks():
    inner = types.SimpleNamespace(layers=torch.nn.ModuleList([torch.nn.Linear(2, 2)]))
    model = types.SimpleNamespace(model=inner)
    hook = qor_core.LlamaModelHook(1, "model.layers.")
    assert hook.get_tf_blocks(model) is inner.layers
    assert hook.get_tf_blocks(model=model) is inner.layers
    with pytest.raises(TypeError, match="^Missing required positional argument$"):
        hook.get_tf_blocks()
    with pytest.raises(AttributeError):
        hook.get_tf_blocks(types.SimpleNamespace(model=types.SimpleNamespace()))


def test_model_hook_answers_are_new_at_every_read():
    hook = qor_core.LlamaModelHook(2, "model.layers.")
    first = hook.get_ignore_module_names
    first.append("x")
    assert hook.get_ignore_module_names == ["lm_head"]
    assert hook.get_inspect_module_types == (torch.nn.Linear,)


@pytest.mark.parametrize("cls, attr, per_block", LISTS)
def test_lists_grow_by_block_and_follow_block_order(cls, attr, per_block):
    hook = getattr(qor_core, cls)(11, "model.layers.")
    value = getattr(hook, attr)
    assert len(value) == 11 * per_block
    firsts = list(value) if isinstance(value, dict) else [all_names([item])[0] for item in value]
    blocks = [int(n[len("model.layers.") :].split(".")[0]) for n in firsts]
    assert blocks == sorted(blocks) and blocks[-1] == 10
    assert len(getattr(getattr(qor_core, cls)(0, "model.layers."), attr)) == 0


@pytest.mark.parametrize("cls, attr, per_block", LISTS)
def test_reads_are_fresh_and_equal(cls, attr, per_block):
    hook = getattr(qor_core, cls)(2, "model.layers.")
    first, second = getattr(hook, attr), getattr(hook, attr)
    assert first == second and first is not second
    if isinstance(first, dict):
        key = next(iter(first))
        first[key].pre_act_param_names.append("x")
        first.clear()
    elif not isinstance(first[0], str):
        for item in first:
            for v in vars(item).values():
                if isinstance(v, list):
                    v.append("x")
    else:
        first.append("x")
    assert getattr(hook, attr) == second


@pytest.mark.parametrize("cls, attr, per_block", LISTS)
def test_prefix_is_used_as_text_without_a_separator(cls, attr, per_block):
    hook = getattr(qor_core, cls)(1, 7)  # a non-string prefix is turned into text
    names = all_names(getattr(hook, attr))
    assert names and all(n.startswith("70.") for n in names)
    hook = getattr(qor_core, cls)(1, "blk")
    assert all(n.startswith("blk0.") for n in all_names(getattr(hook, attr)))


@pytest.mark.parametrize("cls", HOOKS)
def test_non_integer_block_count_fails_as_range_does(cls):
    hook = getattr(qor_core, cls)(2.0, "model.layers.")
    attr = {"LlamaSmoothingHook": "get_smoothing_groups", "LlamaAwqHook": "get_scale_search_groups"}.get(
        cls, "get_target_layers"
    )
    with pytest.raises(TypeError) as err:
        getattr(hook, attr)
    with pytest.raises(TypeError) as ref:
        range(2.0)
    assert str(err.value) == str(ref.value)


def test_never_named():
    p = "model.layers."
    awq = qor_core.LlamaAwqHook(3, p)
    smoothing = qor_core.LlamaSmoothingHook(3, p)
    awq_names = all_names(awq.get_scale_search_groups)
    assert not any(n.endswith(".self_attn.o_proj.weight") for n in awq_names)
    assert not any(n.endswith((".q_proj", ".k_proj")) for n in awq.get_clip_layer_names)
    for name in all_names(smoothing.get_smoothing_groups):
        assert ".o_proj" not in name and ".down_proj" not in name
    assert smoothing.default_smoothing_alpha == 0.8 and type(smoothing.default_smoothing_alpha) is float


def test_properties_cannot_be_assigned():
    hook = qor_core.LlamaPerTensorQuantHook(1, "model.layers.")
    with pytest.raises(AttributeError):
        hook.get_target_layers = []


def test_class_layout():
    assert not issubclass(qor_core.LlamaPerChannelQuantHook, qor_core.LlamaPerTensorQuantHook)
    assert issubclass(qor_core.LlamaPerChannelQuantHook, qor_core.QuantHook)
    factory_members = [k for k in vars(qor_core.LlamaModelHookFactory) if not k.startswith("_") or k == "__init__"]
    assert factory_members == [
        "__init__",
        "get_model_hook",
        "get_per_tensor_quant_hook",
        "get_smoothing_hook",
        "get_awq_hook",
        "get_per_channel_quant_hook",
    ]
    for name in ["LlamaModelHookFactory", "LlamaModelHook", *HOOKS]:
        cls = getattr(qor_core, name)
        assert (cls.__module__, cls.__qualname__) == ("qor_core", name)
        assert "get_quant_hook_for_scheme" not in vars(cls)
        assert "get_pre_smoothing_replace_module_map" not in vars(cls)
