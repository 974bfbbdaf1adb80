"""`quantize` end to end on tiny Cohere and Gemma 2 checkpoints.

Each run saves a checkpoint; the test reads it back with its own dequantizing reader, loads
the float weights into a fresh model of the same architecture and compares its logits with
the original model's.
"""

from __future__ import annotations

import importlib.metadata
import json
from pathlib import Path

import pytest
import torch
import transformers
from safetensors.torch import load_file

import tiny_models

# (method, pedantic_level, dynamic), every combination the method tables accept.
RUNS = [
    ("fp8", 0, None),
    ("fp8", 1, None),
    ("fp8", 2, None),
    ("fp8", None, True),
    ("int8", 0, None),
    ("int8", 1, None),
    ("awq", 0, None),
    ("awq", 1, None),
]

# Relative logit error allowed per method (weights only are rounded, activations stay float;
# 4-bit rounding of a tiny random model moves its logits by about a quarter).
TOLERANCE = {"fp8": 0.08, "int8": 0.05, "awq": 0.4}

ARCH = {"gemma2": "Gemma2ForCausalLM", "cohere": "CohereForCausalLM"}


# `quantize` and the calibration functions its stages run.
NEEDED = ["quantize", "make_max_input_stats_hook", "make_mean_input_stats_hook", "make_awq_search_hook", "apply_awq_scales"]


def missing_pieces():
    import qor_core

    return [name for name in NEEDED if not hasattr(qor_core, name)]


pytestmark = pytest.mark.skipif(
    bool(missing_pieces()), reason=f"not built in this tree yet: {', '.join(missing_pieces())}"
)


# ---------------------------------------------------------------- the reader
NIBBLE_OF_COLUMN = [0, 4, 1, 5, 2, 6, 3, 7]


def unpack_int4(packed: torch.Tensor) -> torch.Tensor:
    """(R, C/8) int32 words -> (R, C) codes, column 8c+j in nibble NIBBLE_OF_COLUMN[j] of word c."""
    shifts = torch.tensor(NIBBLE_OF_COLUMN, dtype=torch.int32) * 4
    return ((packed.unsqueeze(-1) >> shifts) & 0xF).reshape(packed.shape[0], -1)


def dequantize_checkpoint(save_dir: Path) -> tuple[dict, dict]:
    """The saved state dict with every quantized layer turned back into a float `weight`."""
    config = json.loads((save_dir / "config.json").read_text())
    method = config["quantization_config"]["quant_method"]
    state = {}
    for f in sorted(save_dir.glob("*.safetensors")):
        state.update(load_file(f))
    out = {}
    awq_layers = {k[: -len(".qweight")] for k in state if k.endswith(".qweight")}
    scaled_layers = {k[: -len(".weight_scale")] for k in state if k.endswith(".weight_scale")}
    for name in awq_layers:
        codes = unpack_int4(state.pop(name + ".qweight")).float()  # (K, N)
        zeros = unpack_int4(state.pop(name + ".qzeros")).float()  # (K/G, N)
        scales = state.pop(name + ".scales").float()  # (K/G, N)
        group = codes.shape[0] // scales.shape[0]
        w_t = (codes - zeros.repeat_interleave(group, 0)) * scales.repeat_interleave(group, 0)
        out[name + ".weight"] = w_t.t().contiguous()
    for name in scaled_layers:
        q = state.pop(name + ".weight")
        assert q.dtype == torch.int8, name
        values = q.view(torch.float8_e4m3fn).float() if method == "fp8" else q.float()
        out[name + ".weight"] = values * state.pop(name + ".weight_scale").float()
        state.pop(name + ".in_scale", None)
        state.pop(name + ".zeros", None)
    for k, v in state.items():
        out[k] = v
    return out, config


def rebuild(source_dir: Path, state: dict, model_cls):
    config = transformers.AutoConfig.from_pretrained(source_dir)
    model = model_cls(config)
    missing, unexpected = model.load_state_dict({k: v.to(torch.float32) for k, v in state.items()}, strict=False)
    assert unexpected == []
    assert set(missing) <= {"lm_head.weight"} and (not missing or config.tie_word_embeddings)
    return model.eval()


def logits_of(model, batches):
    ids = torch.stack([b["input_ids"] for b in batches])
    mask = torch.stack([b["attention_mask"] for b in batches])
    with torch.inference_mode():
        return model(input_ids=ids, attention_mask=mask).logits.float()


# ---------------------------------------------------------------- fixtures
@pytest.fixture(autouse=True)
def installed_version(monkeypatch):
    """A stand-in version when the distribution is not installed (built in place)."""
    import qor_core

    try:
        importlib.metadata.version("qor-core")
    except importlib.metadata.PackageNotFoundError:
        monkeypatch.setattr(qor_core, "get_installed_version", lambda: "0.0.test")


@pytest.fixture(scope="module")
def checkpoints(tmp_path_factory):
    made = {}

    def get(family, dtype):
        key = (family, dtype)
        if key not in made:
            d = tmp_path_factory.mktemp(f"{family}_{str(dtype).split('.')[-1]}")
            made[key] = tiny_models.make_checkpoint(d, family, dtype=dtype)
        return made[key]

    return get


def run_quantize(qor, source, save_dir, method, pedantic_level, dynamic):
    tokenizer = transformers.AutoTokenizer.from_pretrained(source)
    kwargs = dict(batch_size=2, device="cpu", offload=False)
    if pedantic_level is not None:
        kwargs["pedantic_level"] = pedantic_level
    if dynamic is not None:
        kwargs["dynamic"] = dynamic
    qor.quantize(
        model_name_or_path=str(source),
        method=method,
        save_dir=str(save_dir),
        calib_dataset=tiny_models.calib_batches(tokenizer, n=4),
        **kwargs,
    )
    return tokenizer


def smoothing_scheme(qor, method, pedantic_level, dynamic):
    if dynamic is not None:
        return qor.SmoothingScheme.DYNAMIC
    return qor.SMOOTHING_SCHEME_TABLE[qor.QuantMethod(method)][pedantic_level]


CASES = [(f, dt, *run) for f in ARCH for dt in (torch.float32,) for run in RUNS] + [
    ("gemma2", torch.bfloat16, "int8", 0, None),  # the norm round trip alone, in bfloat16
    ("gemma2", torch.bfloat16, "fp8", 1, None),  # with AWQ scales folded into the norms
]


@pytest.mark.parametrize("family,dtype,method,pedantic_level,dynamic", CASES)
def test_quantized_checkpoint_reproduces_the_model(qor, checkpoints, tmp_path, family, dtype, method, pedantic_level, dynamic):
    source = checkpoints(family, dtype)
    save_dir = tmp_path / "out"
    tokenizer = run_quantize(qor, source, save_dir, method, pedantic_level, dynamic)
    model_cls = getattr(transformers, ARCH[family])

    state, config = dequantize_checkpoint(save_dir)
    assert config["quantization_config"]["quant_method"] == method
    original = model_cls.from_pretrained(source, torch_dtype=torch.float32).eval()
    rebuilt = rebuild(source, state, model_cls)

    batches = tiny_models.calib_batches(tokenizer, n=4)
    ref = logits_of(original, batches)
    got = logits_of(rebuilt, batches)
    rel = ((got - ref).norm() / ref.norm()).item()
    tol = TOLERANCE[method] * (2 if dtype == torch.bfloat16 else 1)
    assert rel < tol, f"relative logit error {rel:.4f}"

    # Every projection of every block was replaced, nothing else was.
    linear = {n for n, m in original.named_modules() if isinstance(m, torch.nn.Linear) and n != "lm_head"}
    quantized = {k.rsplit(".", 1)[0] for k in load_state_keys(save_dir) if k.endswith((".weight_scale", ".qweight"))}
    assert quantized == linear

    if family == "gemma2":
        check_saved_gemma2_norms(qor, source, save_dir, dtype, smoothing_scheme(qor, method, pedantic_level, dynamic))


def load_state_keys(save_dir):
    keys = set()
    for f in save_dir.glob("*.safetensors"):
        keys.update(load_file(f))
    return keys


def check_saved_gemma2_norms(qor, source, save_dir, dtype, scheme):
    before = {}
    for f in source.glob("*.safetensors"):
        before.update(load_file(f))
    after = {}
    for f in save_dir.glob("*.safetensors"):
        after.update(load_file(f))
    norms = [k for k in before if "norm" in k]
    assert norms, "the tiny checkpoint has norms"
    folded = (".input_layernorm.weight", ".pre_feedforward_layernorm.weight")
    for name in norms:
        assert name in after, name
        assert after[name].dtype == dtype == before[name].dtype, name
        assert after[name].shape == before[name].shape, name
        scaled = scheme == qor.SmoothingScheme.DYNAMIC and name.endswith(folded)
        if not scaled:
            # Untouched norms and the plain round trip keep their values, beyond float rounding.
            torch.testing.assert_close(after[name], before[name], rtol=0, atol=1e-6)
