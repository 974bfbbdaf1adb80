"""Hook families of Phi-3, MPT and EXAONE: the name lists, how they meet real checkpoints, and
that smoothing / AWQ scaling through them keep each block's function."""

from __future__ import annotations

from types import SimpleNamespace

import pytest
import torch

import dense_checkpoints as dc

# ----------------------------------------------------------------------------- expected tables
# Per family: class name stem, block prefix, the configuration field holding the block count,
# and for one block the suffixes of every list, in order.
FAMILIES = {
    "phi3": dict(
        stem="Phi3",
        prefix="model.layers.",
        count="num_hidden_layers",
        alpha=0.8,
        per_tensor=[[".self_attn.qkv_proj"], [".self_attn.o_proj"], [".mlp.gate_up_proj"], [".mlp.down_proj"]],
        per_channel=[[".self_attn.qkv_proj"], [".self_attn.o_proj"], [".mlp.gate_up_proj"], [".mlp.down_proj"]],
        smoothing=[
            ([".input_layernorm.weight"], [".self_attn.qkv_proj.weight"], ".self_attn.qkv_proj"),
            ([".post_attention_layernorm.weight"], [".mlp.gate_up_proj.weight"], ".mlp.gate_up_proj"),
        ],
        awq_keys=[".self_attn", ".mlp"],
        clip=[".self_attn.o_proj", ".mlp.gate_up_proj", ".mlp.down_proj"],
        channel_subclasses_tensor=True,
    ),
    "mpt": dict(
        stem="Mpt",
        prefix="transformer.blocks.",
        count="n_layers",
        alpha=0.5,
        per_tensor=[[".attn.Wqkv"], [".attn.out_proj"], [".ffn.up_proj"], [".ffn.down_proj"]],
        per_channel=[[".attn.Wqkv"], [".attn.out_proj"], [".ffn.up_proj"], [".ffn.down_proj"]],
        smoothing=[
            ([".norm_1.weight"], [".attn.Wqkv.weight"], ".attn.Wqkv"),
            ([".norm_2.weight"], [".ffn.up_proj.weight"], ".ffn.up_proj"),
        ],
        awq_keys=[".attn", ".ffn"],
        clip=[".attn.out_proj", ".ffn.up_proj", ".ffn.down_proj"],
        channel_subclasses_tensor=True,
    ),
    "exaone": dict(
        stem="Exaone",
        prefix="transformer.h.",
        count="num_hidden_layers",
        alpha=0.8,
        per_tensor=[
            [".attn.attention.q_proj", ".attn.attention.k_proj", ".attn.attention.v_proj"],
            [".attn.attention.out_proj"],
            [".mlp.c_fc_0", ".mlp.c_fc_1"],
            [".mlp.c_proj"],
        ],
        per_channel=[
            [".attn.attention.q_proj"],
            [".attn.attention.k_proj"],
            [".attn.attention.v_proj"],
            [".attn.attention.out_proj"],
            [".mlp.c_fc_0"],
            [".mlp.c_fc_1"],
            [".mlp.c_proj"],
        ],
        smoothing=[
            (
                [".ln_1.weight"],
                [".attn.attention.q_proj.weight", ".attn.attention.k_proj.weight", ".attn.attention.v_proj.weight"],
                ".attn.attention.q_proj",
            ),
            ([".ln_2.weight"], [".mlp.c_fc_0.weight", ".mlp.c_fc_1.weight"], ".mlp.c_fc_0"),
        ],
        awq_keys=[".attn.attention", ".mlp"],
        clip=[".attn.attention.v_proj", ".attn.attention.out_proj", ".mlp.c_fc_0", ".mlp.c_fc_1", ".mlp.c_proj"],
        channel_subclasses_tensor=False,
    ),
}

# Checkpoint kind -> family
KIND_FAMILY = {"phi3": "phi3", "mpt": "mpt", "mpt_upper": "mpt", "mpt_bias": "mpt", "exaone": "exaone"}


def expand(prefix, n, table):
    """The block-major expansion of a per-block table."""
    out = []
    for i in range(n):
        for row in table:
            if isinstance(row, str):
                out.append(f"{prefix}{i}{row}")
            elif isinstance(row, tuple):
                pre, post, stat = row
                out.append(
                    ([f"{prefix}{i}{s}" for s in pre], [f"{prefix}{i}{s}" for s in post], f"{prefix}{i}{stat}")
                )
            else:
                out.append([f"{prefix}{i}{s}" for s in row])
    return out


def as_tuple(group):
    return (group.pre_act_param_names, group.post_act_param_names, group.inp_stat_target_layer_name)


def needs(qor, *names):
    """Skip when a part of the system that another area builds is not in this build yet."""
    absent = [n for n in names if not hasattr(qor, n)]
    if absent:
        pytest.skip(f"not in this build yet: {', '.join(absent)}")


def family_factory(qor, kind, config):
    return getattr(qor, FAMILIES[KIND_FAMILY[kind]]["stem"] + "ModelHookFactory")(config)


def make_factory(qor, family, n):
    fam = FAMILIES[family]
    return getattr(qor, fam["stem"] + "ModelHookFactory")(SimpleNamespace(**{fam["count"]: n}))


def all_lists(factory):
    """Every list the five hooks of a factory produce, as plain Python values."""
    smooth = factory.get_smoothing_hook()
    awq = factory.get_awq_hook()
    return dict(
        per_tensor=[t.target_layer_names for t in factory.get_per_tensor_quant_hook().get_target_layers],
        per_channel=[t.target_layer_names for t in factory.get_per_channel_quant_hook().get_target_layers],
        smoothing=[as_tuple(g) for g in smooth.get_smoothing_groups],
        awq=[(k, as_tuple(g)) for k, g in awq.get_scale_search_groups.items()],
        clip=list(awq.get_clip_layer_names),
        alpha=smooth.default_smoothing_alpha,
    )


# ----------------------------------------------------------------------------- the lists alone
@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("n", [0, 2, 12])
def test_lists_follow_the_tables_block_major(qor, family, n):
    fam = FAMILIES[family]
    factory = make_factory(qor, family, n)
    assert factory.tf_block_prefix == fam["prefix"]
    assert factory.num_tf_blocks == n
    got = all_lists(factory)
    p = fam["prefix"]
    assert got["per_tensor"] == expand(p, n, fam["per_tensor"])
    assert got["per_channel"] == expand(p, n, fam["per_channel"])
    assert got["smoothing"] == expand(p, n, fam["smoothing"])
    assert got["awq"] == list(zip(expand(p, n, fam["awq_keys"]), expand(p, n, fam["smoothing"])))
    assert got["clip"] == expand(p, n, fam["clip"])
    assert got["alpha"] == fam["alpha"] and isinstance(got["alpha"], float)
    if n == 12:
        # numeric block order: block 10 follows block 9, with no leading zeros
        names = [g[0] for g in got["per_channel"]]
        assert names.index(f"{p}10{fam['per_channel'][0][0]}") == len(fam["per_channel"]) * 10
        assert not any(f"{p}0" in x and f"{p}0." not in x for x in names)


@pytest.mark.parametrize("family", FAMILIES)
def test_hooks_use_their_two_fields_verbatim(qor, family):
    fam = FAMILIES[family]
    stem = fam["stem"]
    # a prefix without a trailing dot is used unchanged
    qh = getattr(qor, stem + "PerChannelQuantHook")(2, "blk")
    first = fam["per_channel"][0][0]
    assert qh.get_target_layers[0].target_layer_names == [f"blk0{first}"]
    sh = getattr(qor, stem + "SmoothingHook")(num_tf_blocks=1, tf_block_prefix="x.")
    assert [as_tuple(g) for g in sh.get_smoothing_groups] == expand("x.", 1, fam["smoothing"])
    # a count that is not an integer fails when the names are built
    with pytest.raises(TypeError):
        getattr(qor, stem + "PerTensorQuantHook")("2", "x.").get_target_layers


@pytest.mark.parametrize("family", FAMILIES)
def test_factory_hands_out_new_hooks_with_its_fields(qor, family):
    fam = FAMILIES[family]
    stem = fam["stem"]
    factory = make_factory(qor, family, 3)
    ops = {
        "get_model_hook": "ModelHook",
        "get_per_tensor_quant_hook": "PerTensorQuantHook",
        "get_per_channel_quant_hook": "PerChannelQuantHook",
        "get_smoothing_hook": "SmoothingHook",
        "get_awq_hook": "AwqHook",
    }
    for op, cls in ops.items():
        a, b = getattr(factory, op)(), getattr(factory, op)()
        assert type(a) is getattr(qor, stem + cls) and a is not b
        assert (a.num_tf_blocks, a.tf_block_prefix) == (3, fam["prefix"])
    # the namespace binds the five operations in the start-up order
    own = [k for k in vars(type(factory)) if not k.startswith("_") or k == "__init__"]
    assert own == ["__init__", "get_model_hook", "get_per_tensor_quant_hook", "get_smoothing_hook",
                   "get_awq_hook", "get_per_channel_quant_hook"]

    model_hook = factory.get_model_hook()
    assert model_hook.get_inspect_module_types == (torch.nn.Linear,)
    ignore = model_hook.get_ignore_module_names
    assert ignore == ["lm_head"]
    ignore.append("x")
    assert model_hook.get_ignore_module_names == ["lm_head"]
    assert model_hook.get_pre_smoothing_replace_module_map == {}
    assert model_hook.get_post_smoothing_replace_module_map == {}
    # every read builds new containers
    awq = factory.get_awq_hook()
    groups = awq.get_scale_search_groups
    groups.clear()
    assert len(awq.get_scale_search_groups) == 6
    # properties cannot be set on an instance
    with pytest.raises(AttributeError):
        awq.get_clip_layer_names = []


@pytest.mark.parametrize("family", FAMILIES)
def test_quant_hook_chosen_by_scheme(qor, family):
    stem = FAMILIES[family]["stem"]
    factory = make_factory(qor, family, 1)
    tensor_cls = getattr(qor, stem + "PerTensorQuantHook")
    channel_cls = getattr(qor, stem + "PerChannelQuantHook")
    assert type(factory.get_quant_hook_for_scheme(qor.Fp8StaticActLinear)) is tensor_cls
    for cls in (qor.Fp8DynamicActLinear, qor.Int8Linear, qor.AwqLinear):
        assert type(factory.get_quant_hook_for_scheme(quant_layer_type=cls)) is channel_cls
    assert issubclass(channel_cls, tensor_cls) == FAMILIES[family]["channel_subclasses_tensor"]
    assert issubclass(channel_cls, qor.QuantHook)
    for cls in (tensor_cls, channel_cls, type(factory)):
        assert cls.__module__ == "qor_core"
    if FAMILIES[family]["channel_subclasses_tensor"]:
        assert "get_target_layers" not in vars(channel_cls)


def test_factories_read_their_own_count_field(qor):
    # MPT counts blocks by n_layers; the others by num_hidden_layers, from any config object
    cfg = SimpleNamespace(n_layers=3, num_hidden_layers=7)
    assert qor.MptModelHookFactory(cfg).num_tf_blocks == 3
    assert qor.Phi3ModelHookFactory(model_config=cfg).num_tf_blocks == 7
    assert qor.ExaoneModelHookFactory(cfg).num_tf_blocks == 7
    factory = qor.ExaoneModelHookFactory(cfg)
    assert factory.model_config is cfg
    with pytest.raises(AttributeError):
        qor.MptModelHookFactory(SimpleNamespace(num_hidden_layers=2))
    for name in ("Phi3ModelHookFactory", "ExaoneModelHookFactory"):
        with pytest.raises(AttributeError):
            getattr(qor, name)(SimpleNamespace(n_layers=2))
        with pytest.raises(TypeError, match="Missing required positional argument"):
            getattr(qor, name)()
    with pytest.raises(TypeError, match="Missing required positional argument"):
        qor.MptSmoothingHook(2)


# ----------------------------------------------------------------------------- real checkpoints
@pytest.fixture(scope="session")
def checkpoints(tmp_path_factory):
    """One saved tiny checkpoint per kind (read-only)."""
    root = tmp_path_factory.mktemp("dense_ckpt")
    return {kind: dc.make_checkpoint(root / kind, kind) for kind in dc.KINDS}


def block_linear_names(model, prefix):
    return {n for n, m in model.named_modules() if isinstance(m, torch.nn.Linear) and n.startswith(prefix)}


@pytest.mark.parametrize("kind", list(dc.KINDS))
def test_every_hook_name_resolves_in_the_loaded_model(qor, checkpoints, kind):
    needs(qor, "get_model_hook_factory")
    family = KIND_FAMILY[kind]
    fam = FAMILIES[family]
    config = dc.load_config(checkpoints[kind], kind)
    factory = qor.get_model_hook_factory(config)
    assert type(factory) is getattr(qor, fam["stem"] + "ModelHookFactory")
    assert factory.num_tf_blocks == dc.N_LAYERS
    model = dc.load(checkpoints[kind], kind)
    modules = dict(model.named_modules())
    params = dict(model.named_parameters())

    blocks = factory.get_model_hook().get_tf_blocks(model=model)
    assert len(blocks) == dc.N_LAYERS
    for i, blk in enumerate(blocks):
        assert blk is model.get_submodule(f"{fam['prefix']}{i}")
    assert "lm_head" in modules

    got = all_lists(factory)
    p = fam["prefix"]
    linears = block_linear_names(model, p)
    for key in ("per_tensor", "per_channel"):
        assert got[key] == expand(p, dc.N_LAYERS, fam[key])
        flat = [n for grp in got[key] for n in grp]
        # every linear layer of every block is quantized, exactly once
        assert sorted(flat) == sorted(linears)
        for grp in got[key]:
            assert len({modules[n].in_features for n in grp}) == 1  # a group reads one input
    for pre, post, stat in got["smoothing"]:
        width = params[pre[0]].shape[0]
        assert all(params[n].dim() == 1 and params[n].shape[0] == width for n in pre)
        assert all(params[n].dim() == 2 and params[n].shape[1] == width for n in post)
        assert isinstance(modules[stat], torch.nn.Linear)
        assert modules[stat].weight is params[post[0]]
    for key, (pre, post, stat) in got["awq"]:
        assert stat.startswith(key + ".") and post[0].startswith(key + ".")
    assert set(got["clip"]) <= linears


# ----------------------------------------------------------------------------- smoothing keeps the function
# The stages hand a norm's bias to the scale application together with its weight.
MPT_BIAS = "mpt_bias"

def _block_outputs(model, blocks, batch):
    outs = []

    def grab(_m, _a, out):
        outs.append((out[0] if isinstance(out, tuple) else out).detach().clone())

    handles = [b.register_forward_hook(grab) for b in blocks]
    try:
        logits = model(**batch, use_cache=False).logits.detach().clone()
    finally:
        for h in handles:
            h.remove()
    return outs, logits


def _input_stats(model, model_hook, batch, reduce):
    """Per-channel statistic of every inspected layer's input, keyed by layer name."""
    stats = {}
    handles = []
    ignore = model_hook.get_ignore_module_names
    for name, mod in model.named_modules():
        if isinstance(mod, model_hook.get_inspect_module_types) and name not in ignore:

            def grab(_m, args, _out, name=name):
                x = args[0].detach().flatten(0, -2).float()
                stats[name] = reduce(x)

            handles.append(mod.register_forward_hook(grab))
    try:
        model(**batch, use_cache=False)
    finally:
        for h in handles:
            h.remove()
    return stats


def _batch(seed=0):
    gen = torch.Generator().manual_seed(seed)
    ids = torch.randint(4, dc.VOCAB, (2, 16), generator=gen)
    mask = torch.ones_like(ids)
    mask[1, 12:] = 0
    return dict(input_ids=ids, attention_mask=mask)


def _pre_params(model, groups):
    named = dict(model.named_parameters())
    names = []
    for g in groups:
        for n in g.pre_act_param_names:
            names.append(n)
            bias = n[: -len("weight")] + "bias"
            if bias in named:
                names.append(bias)
    return {n: named[n].detach().clone() for n in names}


def _assert_same_blocks(before, after, rtol=1e-4):
    for i, (a, b) in enumerate(zip(before, after)):
        err = ((a - b).norm() / a.norm()).item()
        assert err < rtol, f"block {i}: relative change {err:.2e}"


@pytest.mark.parametrize("kind", ["phi3", "mpt", MPT_BIAS, "exaone"])
def test_static_smoothing_keeps_each_block_output(qor, kind):
    needs(qor, "SmoothingStage")
    model = dc.build_model(kind)
    factory = family_factory(qor, kind, model.config)
    hook = factory.get_smoothing_hook()
    model_hook = factory.get_model_hook()
    blocks = model_hook.get_tf_blocks(model)
    batch = _batch()
    with torch.inference_mode():
        before, logits_before = _block_outputs(model, blocks, batch)
        stats = _input_stats(model, model_hook, batch, lambda x: x.abs().amax(0))
        pre_before = _pre_params(model, hook.get_smoothing_groups)
        qor.SmoothingStage(hook).run(qor.QuantContext(model=model, inp_stats=stats))
        after, logits_after = _block_outputs(model, blocks, batch)
    # the smoothing moved every producer (norm weights and, with biases, norm biases)
    named = dict(model.named_parameters())
    for n, old in pre_before.items():
        assert not torch.allclose(named[n], old), n
    if kind == "mpt_bias":
        assert any(n.endswith("norm_1.bias") for n in pre_before)
    _assert_same_blocks(before, after)
    _assert_same_blocks([logits_before], [logits_after])


@pytest.mark.parametrize("kind", ["phi3", MPT_BIAS, "exaone"])
def test_awq_scale_search_keeps_each_block_output(qor, kind):
    from torch.utils.data import DataLoader

    needs(qor, "AwqSearchStage")
    model = dc.build_model(kind)
    factory = family_factory(qor, kind, model.config)
    hook = factory.get_awq_hook()
    model_hook = factory.get_model_hook()
    blocks = model_hook.get_tf_blocks(model)
    batches = [_batch(s) for s in range(2)]
    loader = DataLoader(
        [{k: v[j] for k, v in b.items()} for b in batches for j in range(2)], batch_size=2, shuffle=False
    )
    with torch.inference_mode():
        before, _ = _block_outputs(model, blocks, batches[0])
        stats = _input_stats(model, model_hook, batches[0], lambda x: x.abs().mean(0))
        pre_before = _pre_params(model, hook.get_scale_search_groups.values())
        stage = qor.AwqSearchStage(hook, qor.AwqLinear, quant_group_size=128, device="cpu")
        stage.run(qor.QuantContext(model=model, calib_dataloader=loader, inp_stats=stats))
        after, _ = _block_outputs(model, blocks, batches[0])
    named = dict(model.named_parameters())
    changed = [n for n, old in pre_before.items() if not torch.equal(named[n], old)]
    assert changed, "the search chose no scale at all; the test proves nothing"
    if kind == "mpt_bias":
        # a scaled norm has its bias scaled with it
        for n in changed:
            if n.endswith(".weight"):
                assert n[: -len("weight")] + "bias" in changed
    _assert_same_blocks(before, after)
