"""Benchmark `quantize` on the CPU, one method per child process.

    python bench/bench_quantize.py [--samples 16] [--seq-len 128]

For HuggingFaceTB/SmolLM2-135M-Instruct and int8, fp8 (static) and fp8 (dynamic), and for AWQ
on Qwen/Qwen2.5-0.5B-Instruct when the hub serves it, prints one table with: wall time of
`quantize`, peak resident memory of the process, the relative error of the dequantized block
weights (after removing the per-input-channel scales that smoothing moves into the previous
layer), and the perplexity on examples/data/eval.txt of the original model and of the model
rebuilt from the saved files with dequantized weights.
"""

from __future__ import annotations

import argparse
import json
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))

SMOLLM = "HuggingFaceTB/SmolLM2-135M-Instruct"
QWEN = "Qwen/Qwen2.5-0.5B-Instruct"
RUNS = [
    (SMOLLM, "int8", None, "int8"),
    (SMOLLM, "fp8", None, "fp8_static"),
    (SMOLLM, "fp8", True, "fp8_dynamic"),
    (QWEN, "awq", None, "awq"),
]


def perplexity(model, ids, window: int = 256) -> float:
    import torch

    nll, count = 0.0, 0
    with torch.no_grad():
        for start in range(0, ids.shape[1] - 1, window):
            chunk = ids[:, start : start + window]
            if chunk.shape[1] < 2:
                break
            loss = model(input_ids=chunk, labels=chunk).loss
            nll += loss.item() * (chunk.shape[1] - 1)
            count += chunk.shape[1] - 1
    return float(torch.exp(torch.tensor(nll / count)))


def weight_error(original: dict, saved_dir: Path, kind: str) -> float:
    """sum ||W_deq * c - W|| / sum ||W|| over quantized layers, c the best per-column scale."""
    import torch

    import reader

    saved = reader.load_tensors(saved_dir)
    num, den = 0.0, 0.0
    for layer in reader.quantized_layers(saved, kind):
        parts = {n: saved[f"{layer}.{n}"] for n in reader.LAYOUT[kind] if f"{layer}.{n}" in saved}
        w_deq = reader.dequantize(kind, parts, torch.float32)
        w = original[f"{layer}.weight"].float()
        c = (w_deq * w).sum(0) / (w_deq * w_deq).sum(0).clamp_min(1e-30)
        num += (w_deq * c - w).norm().item() ** 2
        den += w.norm().item() ** 2
    return (num / den) ** 0.5


def one(model_name: str, method: str, dynamic, kind: str, samples: int, seq_len: int) -> dict:
    import torch
    import transformers
    from huggingface_hub import snapshot_download

    import qor_core
    import reader

    path = Path(snapshot_download(model_name))
    tok = transformers.AutoTokenizer.from_pretrained(path)
    calib_ids = tok((ROOT / "examples/data/calib.txt").read_text(), return_tensors="pt")["input_ids"][0]
    calib = [{"input_ids": calib_ids[i : i + seq_len], "attention_mask": torch.ones(seq_len, dtype=torch.long)}
             for i in range(0, samples * seq_len, seq_len) if i + seq_len <= calib_ids.numel()]
    eval_ids = tok((ROOT / "examples/data/eval.txt").read_text(), return_tensors="pt")["input_ids"]

    with tempfile.TemporaryDirectory() as tmp:
        out = Path(tmp) / "out"
        start = time.perf_counter()
        qor_core.quantize(str(path), method, str(out), calib, batch_size=8, device="cpu", offload=False,
                          dynamic=dynamic)
        seconds = time.perf_counter() - start
        peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024

        model_cls = getattr(transformers, json.loads((path / "config.json").read_text())["architectures"][0])
        original = reader.load_tensors(path)
        err = weight_error(original, out, kind)
        ref = model_cls.from_pretrained(path, dtype=torch.float32)
        ppl_ref = perplexity(ref, eval_ids)
        del ref
        rebuilt = reader.rebuild(out, kind, Path(tmp) / "rebuilt", model_cls, torch.float32)
        ppl_q = perplexity(rebuilt, eval_ids)
    return {"model": model_name.split("/")[-1], "method": kind, "seconds": seconds, "peak_mb": peak_mb,
            "weight_err": err, "ppl_ref": ppl_ref, "ppl_q": ppl_q}


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--samples", type=int, default=16)
    parser.add_argument("--seq-len", type=int, default=128)
    parser.add_argument("--one", nargs=4, metavar=("MODEL", "METHOD", "DYNAMIC", "KIND"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.one:
        model, method, dynamic, kind = args.one
        dyn = {"None": None, "True": True, "False": False}[dynamic]
        print("RESULT " + json.dumps(one(model, method, dyn, kind, args.samples, args.seq_len)))
        return 0

    rows = []
    for model, method, dynamic, kind in RUNS:
        cmd = [sys.executable, __file__, "--samples", str(args.samples), "--seq-len", str(args.seq_len),
               "--one", model, method, str(dynamic), kind]
        proc = subprocess.run(cmd, capture_output=True, text=True)
        result = [line for line in proc.stdout.splitlines() if line.startswith("RESULT ")]
        if result:
            rows.append(json.loads(result[-1][len("RESULT "):]))
        else:
            last = (proc.stderr.strip().splitlines() or ["no output"])[-1]
            rows.append({"model": model.split("/")[-1], "method": kind, "skipped": last[:90]})

    print(f"{'model':28s} {'method':12s} {'time s':>8s} {'peak MB':>9s} {'w rel err':>10s} "
          f"{'ppl orig':>9s} {'ppl quant':>9s}")
    for r in rows:
        if "skipped" in r:
            print(f"{r['model']:28s} {r['method']:12s} skipped: {r['skipped']}")
        else:
            print(f"{r['model']:28s} {r['method']:12s} {r['seconds']:8.1f} {r['peak_mb']:9.0f} "
                  f"{r['weight_err']:10.4f} {r['ppl_ref']:9.2f} {r['ppl_q']:9.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
