"""Mixtral and Arctic end to end: smoothing keeps the router's choices, quantize saves what a
reader of the saved layouts rebuilds into a model close to the original."""

import json

import pytest
import torch
import transformers

import moe_standins
import qor_core as q
import reader
import tiny_models

METHODS = {
    # quantize kwargs, reader layout, max relative logit error
    "int8": (dict(method="int8"), "int8", 0.08),
    "int8_static": (dict(method="int8", pedantic_level=0), "int8", 0.08),
    "fp8_static": (dict(method="fp8"), "fp8_static", 0.2),
    "fp8_static_plain": (dict(method="fp8", pedantic_level=0), "fp8_static", 0.2),
    "fp8_dynamic": (dict(method="fp8", dynamic=True), "fp8_dynamic", 0.12),
    "awq": (dict(method="awq"), "awq", 0.4),
}


@pytest.fixture(scope="module")
def mixtral(tmp_path_factory):
    return moe_standins.make_mixtral(tmp_path_factory.mktemp("mixtral"))


@pytest.fixture(scope="module")
def mixtral8(tmp_path_factory):
    """Eight experts, as published Mixtral checkpoints have: the router's output width packs into 4-bit words."""
    return moe_standins.make_mixtral(tmp_path_factory.mktemp("mixtral8"), num_local_experts=8)


@pytest.fixture(scope="module")
def arctic(tmp_path_factory):
    return moe_standins.make_arctic(tmp_path_factory.mktemp("arctic"))


def calib_for(path, n=8):
    tok = transformers.AutoTokenizer.from_pretrained(path)
    return tok, tiny_models.calib_batches(tok, n=n, length=16)


def relative_logit_error(reference, rebuilt, tok):
    ids = tok("the output of one small block is the value of a large group", return_tensors="pt")["input_ids"]
    with torch.no_grad():
        want = reference(input_ids=ids).logits
        got = rebuilt(input_ids=ids).logits
    return ((got - want).norm() / want.norm()).item()


def test_smoothing_keeps_router_logits_and_block_output(mixtral):
    model = transformers.AutoModelForCausalLM.from_pretrained(mixtral, dtype=torch.float32)
    block = model.model.layers[0]
    moe = block.block_sparse_moe
    torch.manual_seed(1)
    x = torch.randn(2, 6, 128)
    normed = block.post_attention_layernorm(x)
    with torch.no_grad():
        want_router = moe.gate(normed)
        want_out = moe(normed)[0]
    group = q.MixtralSmoothingHook(1, "model.layers.", 4, False).get_smoothing_groups[1]
    assert group.post_act_param_names[-1] == "model.layers.0.block_sparse_moe.gate.weight"
    stat = normed.abs().reshape(-1, 128).amax(0)
    params = dict(model.named_parameters())
    stage = q.SmoothingStage(q.MixtralSmoothingHook(1, "model.layers.", 4, False))
    with torch.no_grad():
        stage.smooth([params[n].data for n in group.pre_act_param_names],
                     [params[n].data for n in group.post_act_param_names], stat, default_smoothing_alpha=0.8)
        assert not torch.allclose(block.post_attention_layernorm.weight, torch.ones(128))
        normed2 = block.post_attention_layernorm(x)
        got_router = moe.gate(normed2)
        got_out = moe(normed2)[0]
    torch.testing.assert_close(got_router, want_router, rtol=1e-4, atol=1e-5)
    assert torch.equal(got_router.topk(2, -1).indices, want_router.topk(2, -1).indices)
    torch.testing.assert_close(got_out, want_out, rtol=1e-4, atol=1e-5)


@pytest.mark.parametrize("method", list(METHODS))
def test_mixtral_quantize_end_to_end(mixtral, mixtral8, tmp_path, method):
    kwargs, kind, tolerance = METHODS[method]
    experts = 8 if kind == "awq" else 4
    mixtral = mixtral8 if kind == "awq" else mixtral
    tok, calib = calib_for(mixtral)
    out = tmp_path / "out"
    q.quantize(str(mixtral), save_dir=str(out), calib_dataset=calib, device="cpu", batch_size=4, **kwargs)
    saved = reader.load_tensors(out)
    layers = reader.quantized_layers(saved, kind)
    n_linear = 2 * (4 + 1 + 3 * experts)
    assert len(layers) == n_linear
    assert any(name.endswith("block_sparse_moe.gate") for name in layers)
    for key, t in saved.items():
        if t.is_floating_point():
            assert torch.isfinite(t.float()).all(), key
    reference = transformers.MixtralForCausalLM.from_pretrained(mixtral, dtype=torch.float32)
    rebuilt = reader.rebuild(out, kind, tmp_path / "rebuilt", transformers.MixtralForCausalLM)
    err = relative_logit_error(reference, rebuilt, tok)
    assert err < tolerance, f"relative logit error {err:.4f}"


def test_mixtral_awq_refuses_a_router_too_narrow_to_pack(mixtral, tmp_path):
    tok, calib = calib_for(mixtral)
    # the configuration's expert count is enough to refuse it before the weights are loaded
    with pytest.raises(q.NotSupportedError, match="`num_local_experts` gives 4 for the output of the MoE routers"):
        q.quantize(str(mixtral), "awq", str(tmp_path / "out"), calib, device="cpu", batch_size=4)
    assert not (tmp_path / "out").exists()
    # and the layer itself is refused when it is reached
    with torch.inference_mode():
        model = transformers.MixtralForCausalLM.from_pretrained(mixtral)
        ctx = q.QuantContext(model=model, quant_group_size=128)
        with pytest.raises(q.NotSupportedError, match="block_sparse_moe.gate' with weight shape \\(4, 128\\)"):
            q.AwqLinear.from_targets(["model.layers.0.block_sparse_moe.gate"], ctx)


def test_mixtral_expert_without_tokens_is_skipped_with_a_warning(tmp_path, caplog):
    path = moe_standins.make_mixtral_with_dead_expert(tmp_path / "mixtral")
    tok, calib = calib_for(path)
    out = tmp_path / "out"
    with caplog.at_level("WARNING", logger="QOR"):
        q.quantize(str(path), "int8", str(out), calib, device="cpu", batch_size=4, pedantic_level=0,
                   trust_remote_code=True, model_load_cls_type="AutoModelForCausalLM")
    warnings = [r.getMessage() for r in caplog.records if r.levelname == "WARNING"]
    assert any("experts.3" in w for w in warnings), warnings
    saved = reader.load_tensors(out)
    assert "model.layers.0.block_sparse_moe.experts.3.w2.weight_scale" in saved
    for key, t in saved.items():
        if t.is_floating_point():
            assert torch.isfinite(t.float()).all(), key


def test_arctic_quantizes_with_fp8_at_level_0(arctic, tmp_path):
    tok, calib = calib_for(arctic)
    out = tmp_path / "out"
    q.quantize(str(arctic), "fp8", str(out), calib, device="cpu", batch_size=4, pedantic_level=0,
               trust_remote_code=True, model_load_cls_type="AutoModelForCausalLM")
    cfg = json.loads((out / "config.json").read_text())
    assert cfg["quantization_config"]["activation_scheme"] == "static"
    saved = reader.load_tensors(out)
    layers = reader.quantized_layers(saved, "fp8_static")
    assert len(layers) == 2 * (4 + 1 + 3 * 4 + 3)
    assert "model.layers.0.residual_mlp.w2" in layers
    model_cls = type(transformers.AutoModelForCausalLM.from_pretrained(arctic, trust_remote_code=True))
    reference = model_cls.from_pretrained(arctic, dtype=torch.float32)
    rebuilt = reader.rebuild(out, "fp8_static", tmp_path / "rebuilt", model_cls)
    assert relative_logit_error(reference, rebuilt, tok) < 0.2


@pytest.mark.parametrize("kwargs", [
    dict(method="fp8"), dict(method="fp8", pedantic_level=2), dict(method="fp8", dynamic=True),
    dict(method="int8"), dict(method="int8", pedantic_level=0), dict(method="awq"),
])
def test_arctic_refuses_every_other_combination_in_the_dry_run(arctic, tmp_path, kwargs):
    with pytest.raises(q.NotSupportedError) as info:
        q.quantize(str(arctic), save_dir=str(tmp_path / "out"), calib_dataset=[], device="cpu", dry_run=True,
                   trust_remote_code=True, model_load_cls_type="AutoModelForCausalLM", **kwargs)
    assert "For ArcticCausalLM, QOR doesn't support the quantization scheme." in str(info.value) or \
        "Not Supported" in str(info.value)
    assert not (tmp_path / "out").exists()
