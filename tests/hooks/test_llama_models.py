"""The Llama-family hooks against real tiny models: every name resolves, lists follow block order."""

import pytest
import torch

import qor_core

Q, K, V, O = ".self_attn.q_proj", ".self_attn.k_proj", ".self_attn.v_proj", ".self_attn.o_proj"
UP, GATE, DOWN = ".mlp.up_proj", ".mlp.gate_proj", ".mlp.down_proj"
W = ".weight"


def expected_per_tensor(p, n):
    return [[p + str(i) + s for s in group] for i in range(n) for group in ([Q, K, V], [O], [UP, GATE], [DOWN])]


def expected_per_channel(p, n):
    return [[p + str(i) + s] for i in range(n) for s in (Q, K, V, O, UP, GATE, DOWN)]


def expected_smoothing(p, n):
    out = []
    for i in range(n):
        b = p + str(i)
        out.append(([b + ".input_layernorm.weight"], [b + Q + W, b + K + W, b + V + W], b + Q))
        out.append(([b + ".post_attention_layernorm.weight"], [b + UP + W, b + GATE + W], b + UP))
    return out


def expected_awq(p, n):
    out = []
    for i in range(n):
        b = p + str(i)
        out.append((b + ".self_attn", [b + ".input_layernorm.weight"], [b + Q + W, b + K + W, b + V + W], b + Q))
        out.append((b + ".mlp", [b + ".post_attention_layernorm.weight"], [b + UP + W, b + GATE + W], b + UP))
        out.append((b + DOWN, [b + UP + W], [b + DOWN + W], b + DOWN))
    return out


def expected_clip(p, n):
    return [p + str(i) + s for i in range(n) for s in (V, O, UP, GATE, DOWN)]


def fields(g):
    return (g.pre_act_param_names, g.post_act_param_names, g.inp_stat_target_layer_name)


@pytest.fixture
def factory(loaded):
    return qor_core.get_model_hook_factory(loaded.config)


def test_factory_reads_the_loaded_configuration(loaded, factory):
    assert type(factory) is qor_core.LlamaModelHookFactory
    assert factory.model_config is loaded.config
    assert factory.tf_block_prefix == loaded.prefix
    assert factory.num_tf_blocks == 2


def test_blocks_are_the_models_own_list(loaded, factory):
    blocks = factory.get_model_hook().get_tf_blocks(loaded.model)
    assert isinstance(blocks, torch.nn.ModuleList)
    assert blocks is loaded.model.get_submodule(loaded.prefix[:-1])
    assert len(blocks) == loaded.config.num_hidden_layers
    for i, block in enumerate(blocks):
        assert block is loaded.model.get_submodule(loaded.prefix + str(i))


def test_statistics_settings_cover_the_models_linears(loaded, factory):
    hook = factory.get_model_hook()
    assert hook.get_inspect_module_types == (torch.nn.Linear,)
    assert hook.get_ignore_module_names == ["lm_head"]
    assert isinstance(loaded.model.get_submodule("lm_head"), torch.nn.Linear)
    assert hook.get_pre_smoothing_replace_module_map == {}
    assert hook.get_post_smoothing_replace_module_map == {}


def test_quant_targets_match_and_resolve(loaded, factory):
    p = loaded.prefix
    per_tensor = [t.target_layer_names for t in factory.get_per_tensor_quant_hook().get_target_layers]
    per_channel = [t.target_layer_names for t in factory.get_per_channel_quant_hook().get_target_layers]
    assert per_tensor == expected_per_tensor(p, 2)
    assert per_channel == expected_per_channel(p, 2)
    # The per-channel targets are exactly the linear layers of the decoder blocks.
    block_linears = [n for n, m in loaded.model.named_modules() if n.startswith(p) and isinstance(m, torch.nn.Linear)]
    assert sorted(n for [n] in per_channel) == sorted(block_linears)
    # Layers of one per-tensor group read the same input.
    for names in per_tensor:
        widths = {loaded.model.get_submodule(n).in_features for n in names}
        assert len(widths) == 1


def check_group(model, pre, post, stat):
    params = dict(model.named_parameters())
    stat_layer = model.get_submodule(stat)
    width = stat_layer.in_features
    assert all(n in params for n in pre + post)
    assert not stat.endswith(W)
    for n in post:
        assert params[n].shape[1] == width
    for n in pre:
        assert params[n].shape[0] == width


def test_smoothing_groups_match_and_resolve(loaded, factory):
    hook = factory.get_smoothing_hook()
    assert hook.default_smoothing_alpha == 0.8
    groups = [fields(g) for g in hook.get_smoothing_groups]
    assert groups == expected_smoothing(loaded.prefix, 2)
    for pre, post, stat in groups:
        check_group(loaded.model, pre, post, stat)


def test_awq_groups_and_clip_layers_match_and_resolve(loaded, factory):
    hook = factory.get_awq_hook()
    entries = [(k, *fields(g)) for k, g in hook.get_scale_search_groups.items()]
    assert entries == expected_awq(loaded.prefix, 2)
    for key, pre, post, stat in entries:
        assert not key.endswith(W)
        loaded.model.get_submodule(key)
        check_group(loaded.model, pre, post, stat)
    clip = hook.get_clip_layer_names
    assert clip == expected_clip(loaded.prefix, 2)
    for name in clip:
        assert isinstance(loaded.model.get_submodule(name).weight, torch.nn.Parameter)
