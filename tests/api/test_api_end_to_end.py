"""`quantize` end to end on tiny random checkpoints, checked from the saved files alone."""

import json
import re

import pytest
import torch
import transformers

import qor_core
import reader
import tiny_models

FAMILIES = ["llama", "mistral", "qwen2", "qwen2_vl"]

# method name, quantize kwargs, reader layout, quantization_config, use_fp8_e4m3, max relative logit error
METHODS = {
    "int8": ("int8", {}, "int8", {"quant_method": "int8"}, False, 0.05),
    "fp8_static": ("fp8", {}, "fp8_static", {"quant_method": "fp8", "activation_scheme": "static"}, True, 0.15),
    "fp8_dynamic": ("fp8", {"dynamic": True}, "fp8_dynamic",
                    {"quant_method": "fp8", "activation_scheme": "dynamic"}, False, 0.1),
    "awq": ("awq", {}, "awq", {"bits": 4, "group_size": 128, "modules_to_not_convert": None, "quant_method": "awq",
                               "version": "gemm", "zero_point": True}, False, 0.35),
}

BLOCK_LINEAR = re.compile(r"layers\.\d+\.(self_attn\.[qkvo]_proj|mlp\.(gate|up|down)_proj)$")
TOKENIZER_FILES = ("tokenizer.json", "tokenizer_config.json", "special_tokens_map.json")


@pytest.fixture(scope="module")
def checkpoints(tmp_path_factory):
    out = {f: tiny_models.make_checkpoint(tmp_path_factory.mktemp(f), f) for f in FAMILIES if f != "qwen2_vl"}
    out["qwen2_vl"] = tiny_models.make_qwen2_vl_checkpoint(tmp_path_factory.mktemp("qwen2_vl"))
    return out


MODEL_CLASSES = {**{f: cls for f, (_, cls) in tiny_models.CONFIGS.items()},
                 "qwen2_vl": transformers.Qwen2VLForConditionalGeneration}


def held_out_ids(tokenizer):
    text = "the output of one small block is the value of a large group of red channel"
    return tokenizer(text, return_tensors="pt")["input_ids"]


def expected_tensors(kind, name, w, bias):
    out_f, in_f = w.shape
    if kind == "int8":
        t = {"weight": (torch.int8, (out_f, in_f)), "weight_scale": (w.dtype, (out_f, 1)),
             "zeros": (torch.int8, (out_f, 1))}
    elif kind == "fp8_dynamic":
        t = {"weight": (torch.int8, (out_f, in_f)), "weight_scale": (w.dtype, (out_f, 1)),
             "zeros": (torch.float8_e4m3fn, (out_f, 1))}
    elif kind == "fp8_static":
        t = {"weight": (torch.int8, (out_f, in_f)), "weight_scale": (torch.float32, ()),
             "in_scale": (torch.float32, ())}
    else:
        t = {"qweight": (torch.int32, (in_f, out_f // 8)), "scales": (w.dtype, (in_f // 128, out_f)),
             "qzeros": (torch.int32, (in_f // 128, out_f // 8))}
    if bias is not None:
        t["bias"] = (bias.dtype, tuple(bias.shape))
    return {f"{name}.{k}": v for k, v in t.items()}


@pytest.mark.parametrize("method", list(METHODS))
@pytest.mark.parametrize("family", FAMILIES)
def test_quantize_end_to_end(checkpoints, tmp_path, family, method, installed_version):
    src = checkpoints[family]
    name, kwargs, kind, qc, static_fp8, tolerance = METHODS[method]
    model_cls = MODEL_CLASSES[family]
    tokenizer = transformers.AutoTokenizer.from_pretrained(src)
    calib = tiny_models.calib_batches(tokenizer, n=8, length=16)
    out = tmp_path / "out"

    assert qor_core.quantize(str(src), name, str(out), calib, device="cpu", batch_size=4, **kwargs) is None

    cfg = json.loads((out / "config.json").read_text())
    assert cfg["quantization_config"] == qc
    assert cfg["qor_version"] == installed_version
    assert cfg.get("use_fp8_e4m3", False) is static_fp8
    for f in TOKENIZER_FILES:
        assert (out / f).is_file(), f

    original = reader.load_tensors(src)
    saved = reader.load_tensors(out)
    expected = {}
    for key, w in original.items():
        layer = key[: -len(".weight")] if key.endswith(".weight") else None
        if layer and BLOCK_LINEAR.search(layer):
            expected.update(expected_tensors(kind, layer, w, original.get(layer + ".bias")))
        elif not (key.endswith(".bias") and BLOCK_LINEAR.search(key[: -len(".bias")])):
            expected[key] = (w.dtype, tuple(w.shape))  # embeddings, norms, lm_head, vision tower
    assert {k: (v.dtype, tuple(v.shape)) for k, v in saved.items()} == expected
    for key, t in saved.items():
        values = t.view(torch.float8_e4m3fn) if key.endswith(".weight") and kind.startswith("fp8") and \
            t.dtype == torch.int8 else t
        if values.is_floating_point():
            assert torch.isfinite(values.float()).all(), key

    rebuilt = reader.rebuild(out, kind, tmp_path / "rebuilt", model_cls)
    reference = model_cls.from_pretrained(src, dtype=torch.float32)
    ids = held_out_ids(tokenizer)
    with torch.no_grad():
        want = reference(input_ids=ids).logits
        got = rebuilt(input_ids=ids).logits
    err = ((got - want).norm() / want.norm()).item()
    assert err < tolerance, f"relative logit error {err:.4f}"


def test_reader_unpacks_the_gemm_nibble_order():
    order = [0, 2, 4, 6, 1, 3, 5, 7]
    word = sum(order[i] << (4 * i) for i in range(8))
    assert reader.unpack_int4(torch.tensor([[word]], dtype=torch.int32)).tolist() == [[0, 1, 2, 3, 4, 5, 6, 7]]
    fifteen = torch.tensor([[-1]], dtype=torch.int32)
    assert reader.unpack_int4(fifteen).tolist() == [[15] * 8]
