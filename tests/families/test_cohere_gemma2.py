"""Cohere and Gemma 2 hook families and the Gemma 2 norm replacements."""

from __future__ import annotations

import inspect
import types
from dataclasses import dataclass

import pytest
import torch
import transformers
from transformers.models.gemma2.modeling_gemma2 import Gemma2RMSNorm

import tiny_models
from tiny_models import cohere_config, gemma2_config


# ---------------------------------------------------------------- expected tables
Q, K, V, O = (".self_attn.q_proj", ".self_attn.k_proj", ".self_attn.v_proj", ".self_attn.o_proj")
UP, GATE, DOWN = ".mlp.up_proj", ".mlp.gate_proj", ".mlp.down_proj"
W = ".weight"

PER_TENSOR = [[Q, K, V], [O], [UP, GATE], [DOWN]]
PER_CHANNEL = [[Q], [K], [V], [O], [UP], [GATE], [DOWN]]
CLIP = [V, O, UP, GATE, DOWN]

# (AWQ key, pre-activation params, post-activation params, statistic layer) per block.
GEMMA2_GROUPS = [
    (".self_attn", [".input_layernorm" + W], [Q + W, K + W, V + W], Q),
    (".mlp", [".pre_feedforward_layernorm" + W], [UP + W, GATE + W], UP),
    (DOWN, [UP + W], [DOWN + W], DOWN),
]
COHERE_GROUPS = [(".self_attn", [".input_layernorm" + W], [Q + W, K + W, V + W, UP + W, GATE + W], Q)]


@dataclass
class Family:
    name: str
    config: object
    model_cls: type
    prefix: str  # class-name prefix
    groups: list
    alpha: float | None
    replaced: list  # norms swapped around smoothing, in map order


FAMILIES = {
    "gemma2": Family(
        "gemma2", gemma2_config, transformers.Gemma2ForCausalLM, "Gemma2", GEMMA2_GROUPS, None,
        [".pre_feedforward_layernorm", ".input_layernorm"],
    ),
    "cohere": Family("cohere", cohere_config, transformers.CohereForCausalLM, "Cohere", COHERE_GROUPS, 0.8, []),
}


@pytest.fixture(params=list(FAMILIES))
def family(request):
    return FAMILIES[request.param]


def expand(prefix, n, suffixes):
    return [prefix + str(i) + s for i in range(n) for s in suffixes]


def expand_groups(prefix, n, table):
    return [[prefix + str(i) + s for s in group] for i in range(n) for group in table]


def group_fields(g):
    return (g.pre_act_param_names, g.post_act_param_names, g.inp_stat_target_layer_name)


def expected_groups(prefix, n, table):
    out = []
    for i in range(n):
        b = prefix + str(i)
        for key, pre, post, stat in table:
            out.append((b + key, ([b + s for s in pre], [b + s for s in post], b + stat)))
    return out


def hooks_of(qor, fam, n, prefix):
    c = lambda role: getattr(qor, fam.prefix + role)(n, prefix)  # noqa: E731
    return dict(
        model=c("ModelHook"),
        per_tensor=c("PerTensorQuantHook"),
        per_channel=c("PerChannelQuantHook"),
        smoothing=c("SmoothingHook"),
        awq=c("AwqHook"),
    )


# ---------------------------------------------------------------- factory
def test_factory_reads_block_count_and_prefix(qor, family):
    cls = getattr(qor, family.prefix + "ModelHookFactory")
    config = family.config(num_hidden_layers=3)
    for factory in (cls(config), cls(model_config=config)):
        assert factory.model_config is config
        assert factory.tf_block_prefix == "model.layers."
        assert factory.num_tf_blocks == 3
    # Any object with the field is read; one without fails with its own attribute error.
    assert cls(types.SimpleNamespace(num_hidden_layers=5)).num_tf_blocks == 5
    with pytest.raises(AttributeError, match="num_hidden_layers"):
        cls(types.SimpleNamespace())
    with pytest.raises(TypeError, match="Missing required positional argument"):
        cls()


def test_factory_operations_build_fresh_hooks(qor, family):
    factory = getattr(qor, family.prefix + "ModelHookFactory")(family.config(num_hidden_layers=3))
    ops = {
        "get_model_hook": "ModelHook",
        "get_per_tensor_quant_hook": "PerTensorQuantHook",
        "get_per_channel_quant_hook": "PerChannelQuantHook",
        "get_smoothing_hook": "SmoothingHook",
        "get_awq_hook": "AwqHook",
    }
    for op, role in ops.items():
        first, second = getattr(factory, op)(), getattr(factory, op)()
        assert type(first) is getattr(qor, family.prefix + role)
        assert first is not second
        assert (first.num_tf_blocks, first.tf_block_prefix) == (3, "model.layers.")
    by_scheme = {
        qor.Fp8StaticActLinear: "PerTensorQuantHook",
        qor.Fp8DynamicActLinear: "PerChannelQuantHook",
        qor.Int8Linear: "PerChannelQuantHook",
        qor.AwqLinear: "PerChannelQuantHook",
    }
    for linear, role in by_scheme.items():
        assert type(factory.get_quant_hook_for_scheme(linear)) is getattr(qor, family.prefix + role)


def test_registry_names_the_factories(qor):
    registry = getattr(qor, "MODEL_HOOK_FACTORY_REGISTRY", None)
    if registry is None:
        pytest.skip("the architecture registry is not built in this tree")
    assert registry["Gemma2ForCausalLM"] is qor.Gemma2ModelHookFactory
    assert registry["CohereForCausalLM"] is qor.CohereModelHookFactory
    factory = qor.get_model_hook_factory(gemma2_config(architectures=["Gemma2ForCausalLM"]))
    assert type(factory) is qor.Gemma2ModelHookFactory


ROLES = {
    "ModelHookFactory": "ModelHookFactory",
    "ModelHook": "ModelHook",
    "PerTensorQuantHook": "QuantHook",
    "PerChannelQuantHook": "QuantHook",
    "SmoothingHook": "SmoothingHook",
    "AwqHook": "AwqHook",
}
PROPERTIES = {
    "ModelHook": ["get_inspect_module_types", "get_ignore_module_names"],
    "PerTensorQuantHook": ["get_target_layers"],
    "PerChannelQuantHook": ["get_target_layers"],
    "SmoothingHook": ["default_smoothing_alpha", "get_smoothing_groups"],
    "AwqHook": ["get_scale_search_groups", "get_clip_layer_names"],
}


def test_classes_derive_from_their_role_alone(qor, family):
    for suffix, role in ROLES.items():
        cls = getattr(qor, family.prefix + suffix)
        assert cls.__bases__ == (getattr(qor, role),)
        assert (cls.__module__, cls.__qualname__) == ("qor_core", family.prefix + suffix)
        for name in PROPERTIES.get(suffix, []):
            assert isinstance(inspect.getattr_static(cls, name), property), name
    model_hook = getattr(qor, family.prefix + "ModelHook")
    overrides_maps = "get_pre_smoothing_replace_module_map" in vars(model_hook)
    assert overrides_maps == (family.name == "gemma2")


# ---------------------------------------------------------------- hook lists
@pytest.mark.parametrize("n,prefix", [(0, "model.layers."), (2, "model.layers."), (12, "model.layers."), (2, "t.h.")])
def test_hook_lists_follow_the_tables(qor, family, n, prefix):
    hooks = hooks_of(qor, family, n, prefix)

    tensor_groups = hooks["per_tensor"].get_target_layers
    assert all(type(g) is qor.QuantTargetLayers for g in tensor_groups)
    assert [g.target_layer_names for g in tensor_groups] == expand_groups(prefix, n, PER_TENSOR)
    channel_groups = [g.target_layer_names for g in hooks["per_channel"].get_target_layers]
    assert channel_groups == expand_groups(prefix, n, PER_CHANNEL)
    # The per-channel names are the per-tensor names, one per group, in the same order.
    assert [name for g in tensor_groups for name in g.target_layer_names] == [g[0] for g in channel_groups]

    want = expected_groups(prefix, n, family.groups)
    smoothing = hooks["smoothing"].get_smoothing_groups
    assert all(type(g) is qor.SmoothingGroup for g in smoothing)
    assert [group_fields(g) for g in smoothing] == [fields for _, fields in want]
    search = hooks["awq"].get_scale_search_groups
    assert isinstance(search, dict)
    assert [(k, group_fields(g)) for k, g in search.items()] == want
    assert hooks["awq"].get_clip_layer_names == expand(prefix, n, CLIP)

    alpha = hooks["smoothing"].default_smoothing_alpha
    assert alpha == family.alpha and type(alpha) is type(family.alpha)

    model_hook = hooks["model"]
    assert model_hook.get_inspect_module_types == (torch.nn.Linear,)
    assert model_hook.get_ignore_module_names == ["lm_head"]
    keys = expand(prefix, n, family.replaced)
    pre = model_hook.get_pre_smoothing_replace_module_map
    post = model_hook.get_post_smoothing_replace_module_map
    assert list(pre) == keys and list(post) == keys
    assert all(v is qor.FoldableRMSNorm for v in pre.values())
    assert all(v is qor.Gemma2OffsetRMSNorm for v in post.values())


def test_multi_digit_blocks_in_numeric_order(qor):
    hooks = hooks_of(qor, FAMILIES["gemma2"], 12, "model.layers.")
    first_of_block_10 = hooks["per_tensor"].get_target_layers[40].target_layer_names
    assert first_of_block_10 == ["model.layers.10.self_attn.q_proj", "model.layers.10.self_attn.k_proj",
                                 "model.layers.10.self_attn.v_proj"]
    assert list(hooks["awq"].get_scale_search_groups)[-1] == "model.layers.11.mlp.down_proj"
    cohere = hooks_of(qor, FAMILIES["cohere"], 12, "model.layers.")
    assert list(cohere["awq"].get_scale_search_groups)[10] == "model.layers.10.self_attn"


def test_every_read_builds_new_results(qor, family):
    hooks = hooks_of(qor, family, 2, "model.layers.")
    reads = [
        (hooks["per_tensor"], "get_target_layers", lambda r: r[0].target_layer_names.append("x")),
        (hooks["per_channel"], "get_target_layers", lambda r: r.clear()),
        (hooks["smoothing"], "get_smoothing_groups", lambda r: r[0].post_act_param_names.clear()),
        (hooks["awq"], "get_scale_search_groups", lambda r: next(iter(r.values())).pre_act_param_names.clear()),
        (hooks["awq"], "get_clip_layer_names", lambda r: r.clear()),
        (hooks["model"], "get_ignore_module_names", lambda r: r.clear()),
        (hooks["model"], "get_pre_smoothing_replace_module_map", lambda r: r.update(x=1)),
    ]
    for hook, name, change in reads:
        first = getattr(hook, name)
        second = getattr(hook, name)
        assert first == second and first is not second
        change(first)
        assert getattr(hook, name) == second, name


def test_every_name_resolves_in_a_tiny_model(qor, family):
    model = family.model_cls(family.config())
    factory = getattr(qor, family.prefix + "ModelHookFactory")(model.config)
    model_hook = factory.get_model_hook()
    assert model_hook.get_tf_blocks(model) is model.model.layers
    assert model_hook.get_tf_blocks(model=model) is model.model.layers
    with pytest.raises(TypeError, match="Missing required positional argument"):
        model_hook.get_tf_blocks()

    linear_names = set()
    for hook in (factory.get_per_tensor_quant_hook(), factory.get_per_channel_quant_hook()):
        for group in hook.get_target_layers:
            linear_names.update(group.target_layer_names)
    linear_names.update(factory.get_awq_hook().get_clip_layer_names)
    groups = list(factory.get_smoothing_hook().get_smoothing_groups)
    search = factory.get_awq_hook().get_scale_search_groups
    groups += list(search.values())
    linear_names.update(g.inp_stat_target_layer_name for g in groups)

    for name in linear_names:
        assert isinstance(model.get_submodule(name), torch.nn.Linear), name
    for key in search:
        model.get_submodule(key)
    for g in groups:
        for name in g.pre_act_param_names + g.post_act_param_names:
            model.get_parameter(name)
    # All seven projections of every block are quantization targets, and nothing else is.
    all_linear = {n for n, m in model.named_modules() if isinstance(m, torch.nn.Linear) and n != "lm_head"}
    assert linear_names == all_linear
    for name in model_hook.get_pre_smoothing_replace_module_map:
        assert isinstance(model.get_submodule(name), Gemma2RMSNorm), name


# ---------------------------------------------------------------- norm modules
def gemma_norm(dtype, dim=128, seed=0):
    torch.manual_seed(seed)
    norm = Gemma2RMSNorm(dim, eps=1e-6).to(dtype)
    with torch.no_grad():
        norm.weight.normal_(0.0, 0.5)
    return norm


@pytest.mark.parametrize("dtype", [torch.float32, torch.bfloat16])
def test_norm_modules_compute_what_gemma2_norm_computes(qor, dtype):
    norm = gemma_norm(dtype)
    x = (torch.randn(2, 5, 128) * 3).to(dtype)
    ref = norm(x)
    folded = qor.FoldableRMSNorm(norm)
    assert folded.weight.dtype == torch.float32 and folded.eps == norm.eps
    out = folded(x)
    assert out.dtype == dtype
    torch.testing.assert_close(out, ref, rtol=0, atol=0)  # the same float32 arithmetic
    offset = qor.Gemma2OffsetRMSNorm(folded, dtype)
    assert offset.weight.dtype == dtype
    torch.testing.assert_close(offset.weight, norm.weight, rtol=1e-6, atol=1e-6)
    torch.testing.assert_close(offset(x), ref)
    assert offset(x).dtype == dtype


def test_bfloat16_round_trip_is_exact(qor):
    norm = Gemma2RMSNorm(2).to(torch.bfloat16)
    with torch.no_grad():
        norm.weight.copy_(torch.tensor([0.5, -0.25]))
    folded = qor.FoldableRMSNorm(norm)
    assert folded.weight.dtype == torch.float32
    assert folded.weight.tolist() == [1.5, 0.75]
    offset = qor.Gemma2OffsetRMSNorm(folded, torch.bfloat16)
    assert offset.weight.dtype == torch.bfloat16
    assert offset.weight.tolist() == [0.5, -0.25]


def test_worked_example_and_folded_scale(qor):
    norm = Gemma2RMSNorm(2, eps=0.0)
    with torch.no_grad():
        norm.weight.copy_(torch.tensor([0.0, 1.0]))
    x = torch.tensor([3.0, 4.0])
    folded = qor.FoldableRMSNorm(norm)
    assert folded.weight.tolist() == [1.0, 2.0]
    torch.testing.assert_close(folded(x), torch.tensor([0.848528, 2.262742]))
    offset = qor.Gemma2OffsetRMSNorm(folded, torch.float32)
    assert offset.weight.tolist() == [0.0, 1.0]
    torch.testing.assert_close(offset(x), folded(x))
    # A scale divided into the folded weight divides the factor, not the stored offset.
    with torch.no_grad():
        folded.weight.div_(torch.tensor([1.0, 2.0]))
    offset = qor.Gemma2OffsetRMSNorm(folded, torch.float32)
    assert offset.weight.tolist() == [0.0, 0.0]
    torch.testing.assert_close(offset(x), torch.tensor([0.848528, 1.131371]))


def test_folded_scales_preserve_the_following_layer(qor):
    """Dividing the folded norm by s and multiplying the next layer's columns by s changes nothing."""
    norm = gemma_norm(torch.float32)
    linear = torch.nn.Linear(128, 64, bias=False)
    x = torch.randn(4, 128)
    ref = linear(norm(x))
    folded = qor.FoldableRMSNorm(norm)
    s = torch.rand(128) + 0.5
    with torch.no_grad():
        folded.weight.div_(s)
        linear.weight.mul_(s)
    # The forward reads the weight as it is now.
    torch.testing.assert_close(linear(folded(x)), ref, rtol=1e-5, atol=1e-5)
    offset = qor.Gemma2OffsetRMSNorm(folded, torch.float32)
    torch.testing.assert_close(linear(offset(x)), ref, rtol=1e-5, atol=1e-5)


def test_offset_norm_construction(qor):
    source = types.SimpleNamespace(eps=1e-5, weight=torch.nn.Parameter(torch.tensor([2.0, 0.5, 1.0])))
    offset = qor.Gemma2OffsetRMSNorm(org_norm=source, torch_dtype=torch.bfloat16)
    assert offset.weight.dtype == torch.bfloat16 and offset.weight.tolist() == [1.0, -0.5, 0.0]
    assert isinstance(offset.weight, torch.nn.Parameter) and offset.eps == 1e-5
    assert list(offset.state_dict()) == ["weight"]
    assert [n for n, _ in offset.named_parameters()] == ["weight"]
    same = qor.Gemma2OffsetRMSNorm(source, torch.float32)
    with torch.no_grad():
        source.weight.fill_(7.0)
    assert same.weight.tolist() == [1.0, -0.5, 0.0]
    assert isinstance(offset, qor.QuantModule) and isinstance(offset, torch.nn.Module)
    folded = qor.FoldableRMSNorm(gemma_norm(torch.bfloat16, dim=4))
    assert list(folded.state_dict()) == ["weight"] and isinstance(folded.weight, torch.nn.Parameter)


@pytest.mark.parametrize(
    "make",
    [
        lambda q: q.FoldableRMSNorm(),
        lambda q: q.Gemma2OffsetRMSNorm(),
        lambda q: q.Gemma2OffsetRMSNorm(torch_dtype=torch.float32),
        lambda q: q.Gemma2OffsetRMSNorm(q.FoldableRMSNorm(Gemma2RMSNorm(2))),
        lambda q: q.Gemma2OffsetRMSNorm.from_targets(["a"]),
        lambda q: q.FoldableRMSNorm.from_targets(ctx=None),
    ],
)
def test_missing_arguments(qor, make):
    with pytest.raises(TypeError, match="^Missing required positional argument$"):
        make(qor)


def test_from_targets_are_static_operations(qor):
    for cls in (qor.FoldableRMSNorm, qor.Gemma2OffsetRMSNorm):
        assert isinstance(inspect.getattr_static(cls, "from_targets"), staticmethod)
        assert cls.__bases__ == (qor.QuantModule,)


@pytest.fixture
def gemma_model():
    torch.manual_seed(0)
    model = transformers.Gemma2ForCausalLM(gemma2_config())
    with torch.no_grad():
        for name, p in model.named_parameters():
            if "norm" in name:
                p.normal_(0.0, 0.5)
    return model


NAME = "model.layers.1.pre_feedforward_layernorm"


def test_from_targets_round_trip_in_a_model(qor, gemma_model):
    ctx = qor.QuantContext(model=gemma_model)
    original = gemma_model.get_submodule(NAME)
    folded = qor.FoldableRMSNorm.from_targets([NAME], ctx)
    assert type(folded) is qor.FoldableRMSNorm
    assert gemma_model.get_submodule(NAME) is original  # the caller swaps it in
    gemma_model.model.layers[1].pre_feedforward_layernorm = folded
    offset = qor.Gemma2OffsetRMSNorm.from_targets(target_names=[NAME], ctx=ctx)
    assert type(offset) is qor.Gemma2OffsetRMSNorm
    assert offset.weight.dtype == torch.float32
    torch.testing.assert_close(offset.weight, original.weight, rtol=0, atol=1e-6)


@pytest.mark.parametrize(
    "cls,names,replace_first",
    [
        ("FoldableRMSNorm", [NAME], True),  # already replaced
        ("Gemma2OffsetRMSNorm", [NAME], False),  # never replaced
        ("FoldableRMSNorm", [NAME, "model.layers.0.input_layernorm"], False),
        ("FoldableRMSNorm", [], False),
        ("Gemma2OffsetRMSNorm", [], True),
        ("FoldableRMSNorm", ["model.layers.1.self_attn.q_proj"], False),
    ],
)
def test_from_targets_refuses_with_a_bare_assertion(qor, gemma_model, cls, names, replace_first):
    ctx = qor.QuantContext(model=gemma_model)
    if replace_first:
        gemma_model.model.layers[1].pre_feedforward_layernorm = qor.FoldableRMSNorm.from_targets([NAME], ctx)
    with pytest.raises(AssertionError) as info:
        getattr(qor, cls).from_targets(names, ctx)
    assert info.value.args == ()


def test_from_targets_unknown_name_fails_in_lookup(qor, gemma_model):
    with pytest.raises(AttributeError, match="nothing"):
        qor.FoldableRMSNorm.from_targets(["model.layers.0.nothing"], qor.QuantContext(model=gemma_model))


@pytest.mark.parametrize(
    "model_dtype,config_dtype,want",
    [
        (torch.bfloat16, torch.bfloat16, torch.bfloat16),
        (torch.bfloat16, torch.float16, torch.float16),  # the configuration's dtype wins
        (torch.bfloat16, None, torch.bfloat16),  # unset: the model's floating dtype
        (torch.float16, None, torch.float16),
        (torch.float32, None, torch.float32),
    ],
)
def test_offset_norm_dtype_from_the_model(qor, gemma_model, model_dtype, config_dtype, want):
    model = gemma_model.to(model_dtype)
    model.config.torch_dtype = config_dtype
    ctx = qor.QuantContext(model=model)
    original = model.get_submodule(NAME)
    model.model.layers[1].pre_feedforward_layernorm = qor.FoldableRMSNorm.from_targets([NAME], ctx)
    offset = qor.Gemma2OffsetRMSNorm.from_targets([NAME], ctx)
    assert offset.weight.dtype == want
    if want == model_dtype:
        torch.testing.assert_close(offset.weight, original.weight, rtol=0, atol=1e-6)


# ---------------------------------------------------------------- the families on a model
@pytest.mark.parametrize("name", list(FAMILIES))
def test_scales_fold_through_the_named_groups(qor, name):
    """Replace the norms, fold random scales into every AWQ group, restore the norms: the model
    computes what it computed before, and its state dict keeps every name and dtype."""
    fam = FAMILIES[name]
    torch.manual_seed(0)
    model = fam.model_cls(fam.config()).eval()
    with torch.no_grad():
        for pname, p in model.named_parameters():
            if "norm" in pname:
                p.normal_(0.0, 0.5)
    before = {k: (v.dtype, v.clone()) for k, v in model.state_dict().items()}
    ids = torch.randint(4, tiny_models.VOCAB_SIZE, (2, 12))
    with torch.no_grad():
        ref = model(input_ids=ids).logits

    ctx = qor.QuantContext(model=model)
    hook = getattr(qor, fam.prefix + "ModelHookFactory")(model.config).get_model_hook()
    for target, cls in hook.get_pre_smoothing_replace_module_map.items():
        qor.replace_submodule(model, target, cls.from_targets([target], ctx))
    with torch.no_grad():
        torch.testing.assert_close(model(input_ids=ids).logits, ref, rtol=0, atol=0)

    groups = getattr(qor, fam.prefix + "ModelHookFactory")(model.config).get_awq_hook().get_scale_search_groups
    with torch.no_grad():
        for group in groups.values():
            post = [model.get_parameter(n) for n in group.post_act_param_names]
            s = torch.rand(post[0].shape[1]) + 0.5
            for n in group.pre_act_param_names:
                p = model.get_parameter(n)
                p.div_(s if p.dim() == 1 else s.view(-1, 1))
            for p in post:
                p.mul_(s)
    for target, cls in hook.get_post_smoothing_replace_module_map.items():
        qor.replace_submodule(model, target, cls.from_targets([target], ctx))
    with torch.no_grad():
        torch.testing.assert_close(model(input_ids=ids).logits, ref, rtol=1e-4, atol=1e-4)
    after = model.state_dict()
    assert list(after) == list(before)
    assert all(after[k].dtype == dtype for k, (dtype, _) in before.items())
    if name == "gemma2":
        assert type(model.get_submodule("model.layers.1.input_layernorm")) is qor.Gemma2OffsetRMSNorm
        changed = [k for k, (_, v) in before.items() if not torch.equal(after[k], v)]
        assert "model.layers.0.pre_feedforward_layernorm.weight" in changed
        assert "model.layers.0.post_attention_layernorm.weight" not in changed
