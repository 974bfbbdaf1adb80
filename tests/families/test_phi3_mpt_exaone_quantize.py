"""`quantize` end to end on tiny Phi-3, MPT (both architecture names, with and without biases)
and EXAONE-layout checkpoints: the saved checkpoint, read back by a reader of our own that
dequantizes the quantized layers, must give logits close to the original model's."""

from __future__ import annotations

import json
from pathlib import Path

import pytest
import torch
import transformers

import dense_checkpoints as dc
import tiny_models

_missing = [n for n in ("quantize", "QuantPipelineBuilder", "build_quantization_config")]


def _quantize_or_skip(qor):
    absent = [n for n in _missing if not hasattr(qor, n)]
    if absent:
        pytest.skip(f"the quantize entry point is not in this build yet (missing: {', '.join(absent)})")
    return qor.quantize


@pytest.fixture(scope="module")
def sources(tmp_path_factory):
    root = tmp_path_factory.mktemp("dense_src")
    return {kind: dc.make_checkpoint(root / kind, kind) for kind in dc.KINDS}


# ----------------------------------------------------------------------------- the reader
AWQ_ORDER = [0, 2, 4, 6, 1, 3, 5, 7]


def unpack_int4(packed: torch.Tensor) -> torch.Tensor:
    """(R, C/8) int32 words -> (R, C) codes; nibble i of word c holds column 8c + AWQ_ORDER[i]."""
    r, words = packed.shape
    nibbles = torch.stack([(packed >> (4 * i)) & 0xF for i in range(8)], dim=-1)  # (R, C/8, 8)
    out = torch.empty_like(nibbles)
    out[..., AWQ_ORDER] = nibbles
    return out.reshape(r, words * 8)


def read_dequantized(save_dir: Path, method: str):
    """The saved state with every quantized layer turned back into a float weight.

    Returns the state dict and the names of the layers that were stored quantized."""
    from safetensors.torch import load_file

    raw = {}
    for f in sorted(Path(save_dir).glob("*.safetensors")):
        raw.update(load_file(str(f)))
    state, quantized = {}, {}
    consumed = set()
    for key, t in raw.items():
        if key.endswith(".qweight"):
            layer = key[: -len(".qweight")]
            scales = raw[layer + ".scales"].float()  # (K/G, N)
            codes = unpack_int4(raw[key]).float()  # (K, N)
            zeros = unpack_int4(raw[layer + ".qzeros"]).float()  # (K/G, N)
            k = codes.shape[0]
            g = k // scales.shape[0]
            w_t = (codes - zeros.repeat_interleave(g, 0)) * scales.repeat_interleave(g, 0)
            state[layer + ".weight"] = w_t.t().contiguous()
            quantized[layer] = "awq"
            consumed |= {key, layer + ".scales", layer + ".qzeros"}
        elif key.endswith(".weight_scale"):
            layer = key[: -len(".weight_scale")]
            q = raw[layer + ".weight"]
            assert q.dtype == torch.int8
            # fp8 codes are stored as their bytes in an int8 tensor
            values = q.view(torch.float8_e4m3fn).float() if method == "fp8" else q.float()
            zeros = raw.get(layer + ".zeros")
            if zeros is not None:
                assert torch.count_nonzero(zeros.float()) == 0
            state[layer + ".weight"] = values * t.float()
            quantized[layer] = method
            consumed |= {key, layer + ".weight", layer + ".zeros", layer + ".in_scale"}
    for key, t in raw.items():
        if key not in consumed:
            state[key] = t
    return state, quantized, raw


def rebuilt_model(source: Path, kind: str, save_dir: Path, method: str):
    model = dc.load(source, kind)
    state, quantized, raw = read_dequantized(save_dir, method)
    missing, unexpected = model.load_state_dict(state, strict=False)
    assert not unexpected, unexpected
    tied = set(getattr(model, "_tied_weights_keys", None) or [])
    assert set(missing) <= tied, missing
    return model.eval(), quantized, raw


def logits_of(model, batches):
    with torch.inference_mode():
        return torch.cat([model(**b, use_cache=False).logits for b in batches])


# ----------------------------------------------------------------------------- the runs
# method, dynamic, pedantic level, bound on the relative logit error (the tiny models land at
# about 0.015 for int8, 0.05 for fp8 and 0.2 for 4-bit AWQ; a scale folded into a norm weight
# but not into its bias moves them well past these bounds)
VARIANTS = {
    "int8": ("int8", None, 1, 0.03),
    "int8-static-smoothing": ("int8", None, 0, 0.03),
    "fp8-static": ("fp8", False, 1, 0.08),
    "fp8-dynamic": ("fp8", True, 1, 0.08),
    "awq": ("awq", None, 1, 0.3),
}


@pytest.mark.parametrize("variant", list(VARIANTS))
@pytest.mark.parametrize("kind", list(dc.KINDS))
def test_quantize_saves_a_checkpoint_close_to_the_original(qor, sources, tmp_path, monkeypatch, kind, variant):
    quantize = _quantize_or_skip(qor)
    # the build under test is not pip-installed; the version it records is not what is tested here
    monkeypatch.setattr(qor, "get_installed_version", lambda *a, **k: "0.0.test")
    method, dynamic, level, bound = VARIANTS[variant]
    src = sources[kind]
    _, remote = dc.KINDS[kind]
    tok = transformers.AutoTokenizer.from_pretrained(src)
    calib = tiny_models.calib_batches(tok, n=4, length=16)
    out = tmp_path / "out"
    extra = dict(trust_remote_code=True, model_load_cls_type="AutoModelForCausalLM") if remote else {}
    quantize(src, method, out, calib, batch_size=2, device="cpu", dynamic=dynamic, pedantic_level=level, **extra)

    cfg = json.loads((out / "config.json").read_text())
    assert cfg["quantization_config"]["quant_method"] == method
    assert (out / "tokenizer.json").exists()

    model, quantized, raw = rebuilt_model(src, kind, out, method)
    # exactly the linear layers of the decoder blocks were replaced
    fam_prefix = {"phi3": "model.layers.", "exaone": "transformer.h."}.get(kind, "transformer.blocks.")
    blocks_linears = {
        n for n, m in model.named_modules() if isinstance(m, torch.nn.Linear) and n.startswith(fam_prefix)
    }
    assert set(quantized) == blocks_linears
    if variant == "fp8-static":
        assert all(torch.isfinite(raw[n + ".in_scale"]) and raw[n + ".in_scale"] > 0 for n in quantized)
    if kind == "mpt_bias":
        assert all(n + ".bias" in raw for n in quantized)  # linear biases saved beside the codes

    original = dc.load(src, kind)
    batches = [{k: torch.stack([s[k] for s in calib[i : i + 2]]) for k in calib[0]} for i in (0, 2)]
    ref = logits_of(original, batches)
    got = logits_of(model, batches)
    err = ((got - ref).norm() / ref.norm()).item()
    assert err < bound, f"relative logit error {err:.3f}"
