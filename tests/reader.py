"""An independent reader of the saved quantized layouts: dequantizes every quantized layer of a
saved checkpoint back to a float `weight` and rebuilds the model from the files alone."""

from __future__ import annotations

import json
import shutil
from pathlib import Path

import torch
import transformers
from safetensors import safe_open
from safetensors.torch import save_file

# Per method: the tensor names a quantized layer is saved with (bias optional).
LAYOUT = {
    "fp8_static": {"weight", "weight_scale", "in_scale"},
    "fp8_dynamic": {"weight", "weight_scale", "zeros"},
    "int8": {"weight", "weight_scale", "zeros"},
    "awq": {"qweight", "scales", "qzeros"},
}

# Column 8c + j of a packed row sits in nibble NIBBLE_OF[j] of word c.
NIBBLE_OF = [0, 4, 1, 5, 2, 6, 3, 7]


def load_tensors(directory: Path) -> dict[str, torch.Tensor]:
    out = {}
    for path in sorted(Path(directory).glob("*.safetensors")):
        with safe_open(str(path), "pt") as f:
            for key in f.keys():
                out[key] = f.get_tensor(key)
    return out


def unpack_int4(packed: torch.Tensor) -> torch.Tensor:
    """(R, C/8) int32 words -> (R, C) codes 0..15."""
    words = packed.to(torch.int64) & 0xFFFFFFFF
    cols = [(words >> (4 * NIBBLE_OF[j])) & 0xF for j in range(8)]
    return torch.stack(cols, dim=-1).reshape(packed.shape[0], -1)


def dequantize(kind: str, t: dict[str, torch.Tensor], dtype: torch.dtype) -> torch.Tensor:
    if kind == "awq":
        q = unpack_int4(t["qweight"]).float()  # (K, N)
        z = unpack_int4(t["qzeros"]).float()  # (K/G, N)
        s = t["scales"].float()  # (K/G, N)
        group = q.shape[0] // s.shape[0]
        w = (q - z.repeat_interleave(group, 0)) * s.repeat_interleave(group, 0)
        return w.t().contiguous().to(dtype)
    codes = t["weight"]
    if kind.startswith("fp8"):
        codes = codes.view(torch.float8_e4m3fn)
    w = codes.float()
    if "zeros" in t:
        zeros = t["zeros"]
        if zeros.dtype == torch.int8 and kind.startswith("fp8"):
            zeros = zeros.view(torch.float8_e4m3fn)
        w = w - zeros.float()
    return (w * t["weight_scale"].float()).to(dtype)


def quantized_layers(tensors: dict[str, torch.Tensor], kind: str) -> list[str]:
    marker = "qweight" if kind == "awq" else "weight_scale"
    return sorted(k[: -len(marker) - 1] for k in tensors if k.endswith("." + marker))


def rebuild(saved: Path, kind: str, workdir: Path, model_cls, dtype=torch.float32):
    """The model as a plain float checkpoint built from the saved files alone."""
    tensors = load_tensors(saved)
    plain = dict(tensors)
    for layer in quantized_layers(tensors, kind):
        parts = {name: plain.pop(f"{layer}.{name}") for name in LAYOUT[kind] if f"{layer}.{name}" in tensors}
        plain[f"{layer}.weight"] = dequantize(kind, parts, dtype)
    workdir.mkdir(parents=True, exist_ok=True)
    save_file({k: v.contiguous() for k, v in plain.items()}, str(workdir / "model.safetensors"),
              metadata={"format": "pt"})
    cfg = json.loads((saved / "config.json").read_text())
    for key in ("quantization_config", "qor_version", "use_fp8_e4m3"):
        cfg.pop(key, None)
    (workdir / "config.json").write_text(json.dumps(cfg))
    for p in saved.iterdir():
        if p.name.startswith(("tokenizer", "special_tokens", "vocab", "merges")):
            shutil.copy(p, workdir / p.name)
    return model_cls.from_pretrained(workdir, dtype=dtype)
