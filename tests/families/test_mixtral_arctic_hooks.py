"""Mixtral and Arctic hook families: names, groups, factories, and the Arctic configuration."""

import pytest
import torch
import transformers

import moe_standins
import qor_core as q


def mixtral_config(**kw):
    return transformers.MixtralConfig(**{**moe_standins.MIXTRAL, **kw})


def flat(groups):
    return [name for g in groups for name in g.target_layer_names]


B0 = "model.layers.0"


def expert(j, w, b=B0):
    return f"{b}.block_sparse_moe.experts.{j}.{w}"


def test_factory_fields_and_hooks():
    f = q.MixtralModelHookFactory(mixtral_config(num_hidden_layers=32, num_local_experts=8,
                                                 num_attention_heads=32, num_key_value_heads=8))
    assert (f.tf_block_prefix, f.num_tf_blocks, f.num_experts, f.is_mha) == ("model.layers.", 32, 8, False)
    assert q.MixtralModelHookFactory(model_config=mixtral_config(num_attention_heads=4, num_key_value_heads=4)).is_mha
    for op, cls, fields in [
        ("get_model_hook", q.MixtralModelHook, ("num_tf_blocks", "tf_block_prefix")),
        ("get_per_tensor_quant_hook", q.MixtralPerTensorQuantHook, ("num_tf_blocks", "tf_block_prefix", "num_experts")),
        ("get_per_channel_quant_hook", q.MixtralPerChannelQuantHook,
         ("num_tf_blocks", "tf_block_prefix", "num_experts")),
        ("get_smoothing_hook", q.MixtralSmoothingHook, ("num_tf_blocks", "tf_block_prefix", "num_experts", "is_mha")),
        ("get_awq_hook", q.MixtralAwqHook, ("num_tf_blocks", "tf_block_prefix", "num_experts", "is_mha")),
    ]:
        a, b = getattr(f, op)(), getattr(f, op)()
        assert type(a) is cls and a is not b
        assert all(getattr(a, x) == getattr(f, x) for x in fields)
    assert not hasattr(f.get_per_tensor_quant_hook(), "is_mha")
    assert q.MixtralModelHookFactory.__bases__ == (q.ModelHookFactory,)
    assert q.MixtralPerChannelQuantHook.__bases__ == (q.QuantHook,)
    assert q.MixtralPerTensorQuantHook.__bases__ == (q.QuantHook,)


def test_quant_targets_two_blocks_two_experts():
    t = q.MixtralPerTensorQuantHook(2, "model.layers.", 2).get_target_layers
    assert len(t) == 10
    assert [g.target_layer_names for g in t[:5]] == [
        [f"{B0}.self_attn.q_proj", f"{B0}.self_attn.k_proj", f"{B0}.self_attn.v_proj"],
        [f"{B0}.self_attn.o_proj"],
        [f"{B0}.block_sparse_moe.gate"],
        [expert(0, "w1"), expert(0, "w3"), expert(1, "w1"), expert(1, "w3")],
        [expert(0, "w2"), expert(1, "w2")],
    ]
    assert flat(t[5:]) == [n.replace("layers.0", "layers.1") for n in flat(t[:5])]
    c = q.MixtralPerChannelQuantHook(num_tf_blocks=2, tf_block_prefix="model.layers.", num_experts=2).get_target_layers
    assert len(c) == 22 and all(len(g.target_layer_names) == 1 for g in c)
    assert flat(c) == flat(t)
    assert q.MixtralPerTensorQuantHook(0, "model.layers.", 2).get_target_layers == []
    assert "model.layers.10.block_sparse_moe.experts.7.w3" in flat(q.MixtralPerTensorQuantHook(11, "model.layers.", 8)
                                                                   .get_target_layers)


def expected_groups(is_mha):
    groups = [
        q.SmoothingGroup([f"{B0}.input_layernorm.weight"],
                         [f"{B0}.self_attn.q_proj.weight", f"{B0}.self_attn.k_proj.weight",
                          f"{B0}.self_attn.v_proj.weight"], f"{B0}.self_attn.q_proj"),
        # The router reads the same normalized input as the experts: it takes the scale last.
        q.SmoothingGroup([f"{B0}.post_attention_layernorm.weight"],
                         [expert(0, "w1.weight"), expert(0, "w3.weight"), expert(1, "w1.weight"),
                          expert(1, "w3.weight"), f"{B0}.block_sparse_moe.gate.weight"], f"{B0}.block_sparse_moe"),
        q.SmoothingGroup([expert(0, "w3.weight")], [expert(0, "w2.weight")], expert(0, "w2")),
        q.SmoothingGroup([expert(1, "w3.weight")], [expert(1, "w2.weight")], expert(1, "w2")),
    ]
    if is_mha:
        groups.append(q.SmoothingGroup([f"{B0}.self_attn.v_proj.weight"], [f"{B0}.self_attn.o_proj.weight"],
                                       f"{B0}.self_attn.o_proj"))
    return groups


@pytest.mark.parametrize("is_mha", [False, True])
def test_smoothing_and_awq_groups(is_mha):
    s = q.MixtralSmoothingHook(1, "model.layers.", 2, is_mha)
    assert s.default_smoothing_alpha == 0.8
    assert s.get_smoothing_groups == expected_groups(is_mha)
    assert s.get_smoothing_groups is not s.get_smoothing_groups
    a = q.MixtralAwqHook(1, "model.layers.", 2, is_mha)
    groups = a.get_scale_search_groups
    keys = [f"{B0}.self_attn", f"{B0}.block_sparse_moe", expert(0, "w2"), expert(1, "w2")]
    if is_mha:
        keys.append(f"{B0}.self_attn.o_proj")
    assert list(groups) == keys
    assert list(groups.values()) == expected_groups(is_mha)
    assert a.get_clip_layer_names == [f"{B0}.self_attn.v_proj", f"{B0}.self_attn.o_proj",
                                      expert(0, "w1"), expert(0, "w2"), expert(0, "w3"),
                                      expert(1, "w1"), expert(1, "w2"), expert(1, "w3")]


def test_read_only_properties():
    h = q.MixtralModelHook(2, "model.layers.")
    with pytest.raises(AttributeError):
        h.get_ignore_module_names = []
    names = h.get_ignore_module_names
    names.append("x")
    assert h.get_ignore_module_names == ["lm_head"]
    assert h.get_pre_smoothing_replace_module_map == {} == h.get_post_smoothing_replace_module_map


def test_every_name_resolves_in_a_tiny_mixtral(tmp_path):
    path = moe_standins.make_mixtral(tmp_path / "mixtral")
    model = transformers.AutoModelForCausalLM.from_pretrained(path)
    f = q.get_model_hook_factory(model.config)
    assert type(f) is q.MixtralModelHookFactory
    mh = f.get_model_hook()
    assert mh.get_tf_blocks(model) is model.model.layers
    assert mh.get_inspect_module_types == (torch.nn.Linear,
                                           transformers.models.mixtral.modeling_mixtral.MixtralSparseMoeBlock)
    for hook in (f.get_per_tensor_quant_hook(), f.get_per_channel_quant_hook()):
        for name in flat(hook.get_target_layers):
            assert isinstance(model.get_submodule(name), torch.nn.Linear), name
    for groups in (f.get_smoothing_hook().get_smoothing_groups, list(f.get_awq_hook().get_scale_search_groups.values())):
        for g in groups:
            for p in g.pre_act_param_names + g.post_act_param_names:
                model.get_parameter(p)
            model.get_submodule(g.inp_stat_target_layer_name)
    for key in f.get_awq_hook().get_scale_search_groups:
        model.get_submodule(key)
    for name in f.get_awq_hook().get_clip_layer_names:
        assert isinstance(model.get_submodule(name), torch.nn.Linear)
    n_linear = sum(isinstance(m, torch.nn.Linear) for n, m in model.named_modules() if n != "lm_head")
    assert len(flat(f.get_per_channel_quant_hook().get_target_layers)) == n_linear


# ---------------------------------------------------------------- Arctic

def test_arctic_config_defaults_and_order():
    c = q.ArcticConfig()
    assert q.ArcticConfig.model_type == "arctic"
    assert q.ArcticConfig.keys_to_ignore_at_inference == ["past_key_values"]
    assert isinstance(c, transformers.PretrainedConfig)
    assert (c.num_key_value_heads, c.num_attention_heads, c.hidden_act) == (32, 32, "silu")
    assert type(c.moe_train_capacity_factor) is int and type(c.rope_theta) is float
    assert (c.pad_token_id, c.bos_token_id, c.eos_token_id, c.tie_word_embeddings) == (None, 1, 2, False)
    assert q.ArcticConfig(num_attention_heads=8).num_key_value_heads == 8
    assert q.ArcticConfig(num_key_value_heads=0).num_key_value_heads == 0
    pos = q.ArcticConfig(*range(100, 123))
    assert (pos.intermediate_size, pos.pad_token_id, pos.parallel_attn_mlp_res) == (102, 111, 122)
    extra = q.ArcticConfig(my_field=7)
    assert extra.my_field == 7
    # Transformers rebuilds configurations from their dict and with no arguments.
    assert q.ArcticConfig.from_dict(c.to_dict()).num_local_experts == 8
    assert "ArcticConfig" in repr(c)


@pytest.mark.parametrize("factory", [q.MixtralModelHookFactory, q.ArcticModelHookFactory])
@pytest.mark.parametrize("heads, kv_heads", [(4, 4), (4, 2)])
def test_moe_factories_read_the_same_configuration_fields(factory, heads, kv_heads):
    cfg = q.ArcticConfig(num_hidden_layers=3, num_local_experts=2, num_attention_heads=heads,
                         num_key_value_heads=kv_heads)
    f = factory(model_config=cfg)
    assert f.model_config is cfg
    assert (f.tf_block_prefix, f.num_tf_blocks, f.num_experts, f.is_mha) == ("model.layers.", 3, 2, heads == kv_heads)
    del cfg.num_key_value_heads
    with pytest.raises(AttributeError, match="num_key_value_heads"):
        factory(cfg)


def test_arctic_per_tensor_hook_takes_the_attention_layout_unread(monkeypatch):
    f = q.ArcticModelHookFactory(q.ArcticConfig(num_hidden_layers=1, num_local_experts=2, num_attention_heads=4,
                                                num_key_value_heads=4))
    hook = f.get_per_tensor_quant_hook()
    # The factory passes its four values by position, the attention layout last.
    passed = []
    monkeypatch.setattr(q, "ArcticPerTensorQuantHook", lambda *a, **k: passed.append((a, k)))
    f.get_per_tensor_quant_hook()
    assert passed == [((1, "model.layers.", 2, True), {})]
    monkeypatch.undo()
    assert not hasattr(hook, "is_mha")
    names = [g.target_layer_names for g in hook.get_target_layers]
    for is_mha in (True, False, "anything"):
        hook = q.ArcticPerTensorQuantHook(1, "model.layers.", 2, is_mha)
        assert not hasattr(hook, "is_mha")
        assert [g.target_layer_names for g in hook.get_target_layers] == names
    with pytest.raises(TypeError, match="is_mha"):
        q.ArcticPerTensorQuantHook(1, "model.layers.", 2, is_mha=True)


def test_arctic_hooks():
    cfg = q.ArcticConfig(num_hidden_layers=2, num_local_experts=1)
    f = q.ArcticModelHookFactory(cfg)
    assert (f.tf_block_prefix, f.num_tf_blocks, f.num_experts, f.is_mha) == ("model.layers.", 2, 1, True)
    t = f.get_per_tensor_quant_hook().get_target_layers
    assert len(t) == 14
    assert [g.target_layer_names for g in t[3:7]] == [
        [expert(0, "w1"), expert(0, "w3")], [expert(0, "w2")],
        [f"{B0}.residual_mlp.w1", f"{B0}.residual_mlp.w3"], [f"{B0}.residual_mlp.w2"]]
    assert [g.target_layer_names for g in q.ArcticPerTensorQuantHook(1, "model.layers.", 0).get_target_layers][3:5] \
        == [[], []]
    assert type(f.get_quant_hook_for_scheme(q.Fp8StaticActLinear)) is q.ArcticPerTensorQuantHook
    for op in ("get_per_channel_quant_hook", "get_smoothing_hook", "get_awq_hook"):
        for _ in range(2):
            with pytest.raises(q.NotSupportedError) as info:
                getattr(f, op)()
            assert str(info.value) == "Not Supported: For ArcticCausalLM, QOR doesn't support the quantization scheme."
    with pytest.raises(q.NotSupportedError):
        f.get_quant_hook_for_scheme(q.Int8Linear)
    mh = f.get_model_hook()
    assert mh.get_inspect_module_types == (torch.nn.Linear,)
    assert mh.get_ignore_module_names == ["lm_head"]


def test_arctic_names_resolve_in_the_stand_in(tmp_path):
    path = moe_standins.make_arctic(tmp_path / "arctic")
    model = transformers.AutoModelForCausalLM.from_pretrained(path, trust_remote_code=True)
    f = q.get_model_hook_factory(model.config)
    assert type(f) is q.ArcticModelHookFactory
    assert f.get_model_hook().get_tf_blocks(model) is model.model.layers
    for name in flat(f.get_per_tensor_quant_hook().get_target_layers):
        assert isinstance(model.get_submodule(name), torch.nn.Linear), name
