"""qor_core's side of the benchmark; runs in our .venv, one call per process.

    python qor_side.py quantize METHOD MODEL_DIR OUT_DIR --level L [--dynamic] --threads N [--batch-size B]
    python qor_side.py eval MODEL_DIR --threads N [--saved OUT_DIR --kind KIND]

`quantize` runs one `qor_core.quantize` call (it loads, calibrates and saves) on the benchmark's
calibration tokens. `eval` prints the perplexity of MODEL_DIR, or of OUT_DIR rebuilt into a float
model by tests/reader.py and its next-token KL from MODEL_DIR, then the perplexity "as loaded":
with each quantized layer's input quantized as an engine does.
"""

from __future__ import annotations

import argparse
import json
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import common  # noqa: E402

sys.path.insert(0, str(common.ROOT / "tests"))


def quantize(args) -> dict:
    import torch

    import qor_core

    calib = [torch.tensor(s) for s in common.load_tokens(args.model)["calib"]]
    samples = [{"input_ids": s, "attention_mask": torch.ones_like(s)} for s in calib]
    return common.measured(lambda: qor_core.quantize(
        args.model, args.method, args.out, samples, batch_size=args.batch_size, device="cpu", offload=False,
        dynamic=True if args.dynamic else None, pedantic_level=args.level))


def quantize_activations(model, saved: Path, kind: str) -> None:
    """Fake-quantize the input of every quantized layer as an engine running the checkpoint
    does: per token for int8 and dynamic fp8, with the saved `in_scale` for static fp8."""
    import torch

    import qor_core
    import reader

    tensors = reader.load_tensors(saved)
    for layer in reader.quantized_layers(tensors, kind):
        if kind == "fp8_static":
            scale = tensors[f"{layer}.in_scale"].float()

            def hook(module, inputs, scale=scale):
                x = inputs[0]
                codes = (x.float() * scale.reciprocal()).clamp(-448.0, 448.0).to(torch.float8_e4m3fn)
                return (codes.float() * scale).to(x.dtype),
        else:
            q_dtype = qor_core.QuantDtype.INT8 if kind == "int8" else qor_core.QuantDtype.FP8

            def hook(module, inputs, q_dtype=q_dtype):
                x = inputs[0]
                rows = x.reshape(-1, x.shape[-1])
                return qor_core.fake_quantize(rows, q_dtype, qor_core.QuantScheme.PER_CHANNEL, True).reshape(x.shape),
        model.get_submodule(layer).register_forward_pre_hook(hook)


def evaluate(args) -> dict:
    import torch
    import transformers

    import reader

    eval_ids = common.load_tokens(args.model)["eval"]
    arch = json.loads((Path(args.model) / "config.json").read_text())["architectures"][0]
    model_cls = getattr(transformers, arch)
    if args.saved is None:
        return {"ppl": common.perplexity(model_cls.from_pretrained(args.model, dtype=torch.float32).eval(), eval_ids)}
    with tempfile.TemporaryDirectory() as tmp:
        rebuilt = reader.rebuild(Path(args.saved), args.kind, Path(tmp), model_cls, torch.float32).eval()
        original = model_cls.from_pretrained(args.model, dtype=torch.float32).eval()
        result = {"ppl": common.perplexity(rebuilt, eval_ids), "kl": common.next_token_kl(rebuilt, original, eval_ids)}
        if args.kind != "awq":  # AWQ keeps activations in float
            quantize_activations(rebuilt, Path(args.saved), args.kind)
        result["ppl_loaded"] = common.perplexity(rebuilt, eval_ids)
        return result


def main() -> int:
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="cmd", required=True)
    q = sub.add_parser("quantize")
    q.add_argument("method", choices=["int8", "fp8", "awq"])
    q.add_argument("model")
    q.add_argument("out")
    q.add_argument("--level", type=int, default=1)
    q.add_argument("--dynamic", action="store_true")
    q.add_argument("--batch-size", type=int, default=8)
    e = sub.add_parser("eval")
    e.add_argument("model")
    e.add_argument("--saved")
    e.add_argument("--kind", choices=["int8", "fp8_static", "fp8_dynamic", "awq"])
    for p in (q, e):
        p.add_argument("--threads", type=int, required=True)
    args = parser.parse_args()
    common.set_threads(args.threads)
    common.report(quantize(args) if args.cmd == "quantize" else evaluate(args))
    return 0


if __name__ == "__main__":
    sys.exit(main())
