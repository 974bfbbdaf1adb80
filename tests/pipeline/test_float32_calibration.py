"""Calibration in float32 on a CPU that emulates half precision: same saved layout, closer logits."""

import pytest
import torch
import transformers

import qor_core
import reader
import tiny_models

# method, quantize kwargs, reader layout
RUNS = {
    "int8 level 0": ("int8", {"pedantic_level": 0}, "int8"),
    "int8 level 1": ("int8", {}, "int8"),
    "fp8 static": ("fp8", {}, "fp8_static"),
    "fp8 dynamic": ("fp8", {"dynamic": True}, "fp8_dynamic"),
    "awq": ("awq", {}, "awq"),
}


@pytest.fixture(scope="module")
def bf16_llama(tmp_path_factory):
    # hidden 128 and intermediate 256 are multiples of the AWQ group size.
    return tiny_models.make_checkpoint(tmp_path_factory.mktemp("bf16_llama"), "llama", dtype=torch.bfloat16)


@pytest.fixture(scope="module")
def float32_copy(bf16_llama, tmp_path_factory):
    """The same weights saved in float32: what a float32 calibration of them gives is the reference."""
    out = tmp_path_factory.mktemp("float32_copy")
    model = transformers.LlamaForCausalLM.from_pretrained(bf16_llama, dtype=torch.float32)
    model.save_pretrained(out)
    transformers.AutoTokenizer.from_pretrained(bf16_llama).save_pretrained(out)
    return out


def run(src, out, method, kwargs, offload):
    tokenizer = transformers.AutoTokenizer.from_pretrained(src)
    calib = tiny_models.calib_batches(tokenizer, n=8, length=16)
    qor_core.quantize(str(src), method, str(out), calib, device="cpu", batch_size=4, offload=offload, **kwargs)
    return reader.load_tensors(out)


def logit_error(src, out, kind, workdir):
    tokenizer = transformers.AutoTokenizer.from_pretrained(src)
    ids = tokenizer("the output of one small block is the value of a large group of red channel",
                    return_tensors="pt")["input_ids"]
    reference = transformers.LlamaForCausalLM.from_pretrained(src, dtype=torch.float32)
    rebuilt = reader.rebuild(out, kind, workdir, transformers.LlamaForCausalLM)
    with torch.no_grad():
        want = reference(input_ids=ids).logits
        got = rebuilt(input_ids=ids).logits
    return ((got - want).norm() / want.norm()).item()


def layout(tensors):
    return {k: (v.dtype, tuple(v.shape)) for k, v in tensors.items()}


@pytest.mark.parametrize("offload", [True, False], ids=["offload", "no offload"])
@pytest.mark.parametrize("run_name", list(RUNS))
def test_float32_calibration_keeps_the_layout_and_computes_what_float32_weights_give(
        bf16_llama, float32_copy, tmp_path, monkeypatch, run_name, offload):
    method, kwargs, kind = RUNS[run_name]
    calls = []

    def forced(value):
        def choose(device, dtype):
            calls.append((device, dtype))
            return value
        return choose

    monkeypatch.setattr(qor_core, "use_float32_calibration", forced(False))
    half = run(bf16_llama, tmp_path / "half", method, kwargs, offload)
    monkeypatch.setattr(qor_core, "use_float32_calibration", forced(True))
    wide = run(bf16_llama, tmp_path / "wide", method, kwargs, offload)
    reference = run(float32_copy, tmp_path / "float32", method, kwargs, offload)
    assert calls and all(c == ("cpu", torch.bfloat16) for c in calls[:2])

    assert layout(wide) == layout(half)
    original = reader.load_tensors(bf16_llama)
    for key in ("model.embed_tokens.weight", "lm_head.weight"):
        assert torch.equal(wide[key], original[key]), key
    # The norms carry the smoothing / AWQ scales: exactly the float32 run's, rounded once.
    norms = [k for k in wide if "norm" in k]
    for key in norms:
        assert torch.equal(wide[key], reference[key].to(torch.bfloat16)), key
    assert any(not torch.equal(wide[k], half[k]) for k in norms), "the switch changed nothing"

    err_half = logit_error(bf16_llama, tmp_path / "half", kind, tmp_path / "rebuilt_half")
    err_wide = logit_error(bf16_llama, tmp_path / "wide", kind, tmp_path / "rebuilt_wide")
    # On random weights the errors of half-precision and float32 calibration differ by noise of a
    # few percent either way (which grid point wins, the CPU's matrix kernels): float32 calibration
    # must not be clearly worse, and it must match what float32 weights give.
    if kind != "awq":
        assert err_wide <= err_half * 1.10 + 1e-4, (err_wide, err_half)
    err_reference = logit_error(float32_copy, tmp_path / "float32", kind, tmp_path / "rebuilt_float32")
    assert err_wide <= err_reference * 1.02 + 1e-3, (err_wide, err_reference)


def test_the_blocks_hold_their_checkpoint_tensors_after_a_float32_pass(bf16_llama, monkeypatch):
    monkeypatch.setattr(qor_core, "use_float32_calibration", lambda device, dtype: True)
    model = transformers.LlamaForCausalLM.from_pretrained(bf16_llama, dtype=torch.bfloat16)
    tokenizer = transformers.AutoTokenizer.from_pretrained(bf16_llama)
    calib = tiny_models.calib_batches(tokenizer, n=4, length=16)
    hook = qor_core.get_model_hook_factory(model.config).get_model_hook()
    before = {k: (v.dtype, v.data_ptr(), v.clone()) for k, v in model.state_dict().items()}
    ctx = qor_core.QuantContext(model=model)
    ctx.calib_dataloader = torch.utils.data.DataLoader(calib, batch_size=2)
    stats = qor_core.CollectStatsStage(hook.get_inspect_module_types, hook.get_ignore_module_names, device="cpu")
    with torch.inference_mode():
        qor_core.OffloadStage(stats, hook, "cpu", True).run(ctx)
    for k, v in model.state_dict().items():
        dtype, ptr, values = before[k]
        assert (v.dtype, v.data_ptr()) == (dtype, ptr) and torch.equal(v, values), k
    assert ctx.inp_stats and all(s.dtype == torch.float32 for s in ctx.inp_stats.values())
    for name, module in model.named_modules():
        assert not module._forward_hooks and not module._forward_pre_hooks, name


@pytest.mark.parametrize(
    "device, dtype, native, expected",
    [
        ("cpu", torch.bfloat16, False, True),
        ("cpu", torch.float16, False, True),
        (torch.device("cpu"), torch.bfloat16, False, True),
        ("cpu", torch.bfloat16, True, False),
        ("cpu", torch.float16, True, False),
        ("cpu", torch.float32, False, False),
        ("cuda", torch.bfloat16, False, False),
        ("cuda:0", torch.float16, False, False),
    ],
)
def test_the_switch_is_on_only_for_emulated_half_precision_on_the_cpu(monkeypatch, device, dtype, native, expected):
    for probe in ("_is_avx512_bf16_supported", "_is_amx_tile_supported", "_is_amx_fp16_supported"):
        monkeypatch.setattr(torch.cpu, probe, lambda native=native: native)
    assert qor_core.use_float32_calibration(device, dtype) is expected


def max_input_stats(model, batches, ignore):
    stats = {}

    def record(name):
        def hook(module, args, out):
            x = args[0].abs().reshape(-1, args[0].shape[-1]).amax(0)
            stats[name] = torch.maximum(stats[name], x) if name in stats else x
        return hook

    handles = [m.register_forward_hook(record(n)) for n, m in model.named_modules()
               if isinstance(m, torch.nn.Linear) and n not in ignore]
    with torch.inference_mode():
        for b in batches:
            model(**b, use_cache=False)
    for h in handles:
        h.remove()
    return stats


@pytest.mark.parametrize("watch_output_layer", [False, True], ids=["lm_head ignored", "lm_head watched"])
def test_the_output_layer_runs_on_every_position_only_when_something_watches_it(monkeypatch, watch_output_layer):
    model = tiny_models.make_model("llama")
    model.config.architectures = ["LlamaForCausalLM"]
    batches = tiny_models.random_token_batches(n=2, batch=2, length=16)
    hook = qor_core.get_model_hook_factory(model.config).get_model_hook()
    ignore = [n for n in hook.get_ignore_module_names if not (watch_output_layer and n == "lm_head")]
    expected = max_input_stats(model, batches, ignore)

    positions = []
    real_forward = torch.nn.Linear.forward
    monkeypatch.setattr(torch.nn.Linear, "forward",
                        lambda self, x: (positions.append(x.shape[1]) if self is model.lm_head else None)
                        or real_forward(self, x))
    ctx = qor_core.QuantContext(model=model)
    ctx.calib_dataloader = batches
    stage = qor_core.CollectStatsStage(hook.get_inspect_module_types, ignore, device="cpu")
    with torch.inference_mode():
        qor_core.OffloadStage(stage, hook, "cpu", True).run(ctx)

    assert positions == ([16, 16] if watch_output_layer else [1, 1])
    assert ctx.inp_stats.keys() == expected.keys()
    assert all(torch.equal(ctx.inp_stats[k], expected[k]) for k in expected)
