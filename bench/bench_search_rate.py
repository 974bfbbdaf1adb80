"""The rate of the level-1 scale search on SmolLM2-135M-Instruct next to torch's float32 linear rate.

    python bench/bench_search_rate.py [--threads 8] [--samples 8] [--seq-len 256] [--batch-size 8]

Runs one level-1 int8 `quantize` on the CPU with the shipped calibration text and times every
pipeline stage. While the AWQ-style search stage runs, a global forward hook adds up the FLOPs of
every linear forward (2 x tokens x in x out; attention products and element-wise work are not
counted, so the rate is a lower bound). The reference is F.linear in float32 at the same shapes
(tokens x in x out, weighted as they occur in the search) on the same thread count, timed in the
same process after the run. Target (a figure, not a test): search rate >= half the reference.
"""

from __future__ import annotations

import argparse
import collections
import os
import sys
import tempfile
import time
from pathlib import Path

MODEL = "HuggingFaceTB/SmolLM2-135M-Instruct"
ROOT = Path(__file__).resolve().parents[1]


def parse():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--samples", type=int, default=8)
    ap.add_argument("--seq-len", type=int, default=256)
    ap.add_argument("--batch-size", type=int, default=8)
    ap.add_argument("--model", default=MODEL)
    return ap.parse_args()


def calibration(tok, samples: int, seq_len: int):
    import torch

    lines = [ln.strip() for ln in (ROOT / "examples/data/calib.txt").read_text().splitlines() if ln.strip()]
    ids = tok("\n".join(lines), return_tensors="pt", add_special_tokens=False)["input_ids"][0]
    starts = range(0, ids.numel() - seq_len + 1, seq_len)
    out = [{"input_ids": ids[s : s + seq_len], "attention_mask": torch.ones(seq_len, dtype=torch.long)}
           for s in list(starts)[:samples]]
    if len(out) < samples:
        sys.exit(f"the calibration text holds {len(out)} windows of {seq_len} tokens, fewer than {samples}")
    return out


class StageClock:
    """Wall time of each pipeline stage's run(), and linear FLOPs by shape while the search runs."""

    def __init__(self, qor_core, torch):
        self.seconds = collections.defaultdict(float)
        self.shapes = collections.Counter()  # (tokens, in, out) -> calls during the search
        self.in_search = False
        self.torch = torch
        for name in dir(qor_core):
            cls = getattr(qor_core, name)
            # OffloadStage and SequentialStage only wrap the others.
            wrapper = name in ("SequentialStage", "OffloadStage")
            if name.endswith("Stage") and not wrapper and isinstance(cls, type) and "run" in vars(cls):
                cls.run = self._timed(name, cls.run)
        torch.nn.modules.module.register_module_forward_hook(self._count)

    def _timed(self, name, run):
        def wrapper(stage, ctx):
            self.in_search = name == "AwqSearchStage"
            t0 = time.perf_counter()
            try:
                return run(stage, ctx)
            finally:
                self.seconds[name] += time.perf_counter() - t0
                self.in_search = False

        return wrapper

    def _count(self, module, args, output):
        if self.in_search and isinstance(module, self.torch.nn.Linear) and args:
            x = args[0]
            self.shapes[(x.numel() // module.in_features, module.in_features, module.out_features)] += 1

    def flops(self) -> float:
        return sum(2.0 * t * i * o * n for (t, i, o), n in self.shapes.items())


def linear_rate(torch, shapes: collections.Counter, dtype) -> float:
    """FLOP/s of F.linear over `shapes`, each weighted by how often the search ran it."""
    flops, seconds = 0.0, 0.0
    for (t, i, o), n in shapes.items():
        x, w = torch.randn(t, i, dtype=dtype), torch.randn(o, i, dtype=dtype)
        for _ in range(2):
            torch.nn.functional.linear(x, w)
        reps = max(3, min(50, int(2e9 / (2 * t * i * o))))
        t0 = time.perf_counter()
        for _ in range(reps):
            torch.nn.functional.linear(x, w)
        per_call = (time.perf_counter() - t0) / reps
        flops += 2.0 * t * i * o * n
        seconds += per_call * n
    return flops / seconds


def mm_rate(torch, n: int = 2048, reps: int = 10) -> float:
    """FLOP/s of one large float32 torch.mm, for scale."""
    a, b = torch.randn(n, n), torch.randn(n, n)
    torch.mm(a, b)
    t0 = time.perf_counter()
    for _ in range(reps):
        torch.mm(a, b)
    return 2.0 * n**3 * reps / (time.perf_counter() - t0)


def main() -> int:
    opts = parse()
    for var in ("OMP_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ[var] = str(opts.threads)
    import torch
    import transformers

    import qor_core

    torch.set_num_threads(opts.threads)
    clock = StageClock(qor_core, torch)
    load0 = os.getloadavg()
    tok = transformers.AutoTokenizer.from_pretrained(opts.model)
    calib = calibration(tok, opts.samples, opts.seq_len)
    with tempfile.TemporaryDirectory() as tmp:
        t0 = time.perf_counter()
        qor_core.quantize(opts.model, "int8", str(Path(tmp) / "out"), calib, batch_size=opts.batch_size,
                          device="cpu", offload=False, pedantic_level=1)
        total = time.perf_counter() - t0
    search_s = clock.seconds["AwqSearchStage"]
    if not search_s or not clock.shapes:
        sys.exit("the run had no AWQ search stage or no linear forward in it")
    rate = clock.flops() / search_s
    ref32 = linear_rate(torch, clock.shapes, torch.float32)
    ref16 = linear_rate(torch, clock.shapes, torch.bfloat16)
    big = mm_rate(torch)
    load1 = os.getloadavg()

    print(f"{opts.model}, int8 level 1, {opts.samples} x {opts.seq_len} tokens, batch {opts.batch_size}, "
          f"{opts.threads} threads; load average {load0[0]:.1f} at start, {load1[0]:.1f} at end")
    print(f"quantize {total:.1f} s; by stage: " + ", ".join(f"{k} {v:.1f} s" for k, v in
                                                          sorted(clock.seconds.items(), key=lambda kv: -kv[1])))
    calls = sum(clock.shapes.values())
    print(f"search: {calls} linear forwards, {clock.flops() / 1e12:.2f} TFLOP in {search_s:.1f} s "
          f"= {rate / 1e9:.1f} GFLOP/s")
    print(f"F.linear at the same shapes: float32 {ref32 / 1e9:.1f} GFLOP/s, bfloat16 {ref16 / 1e9:.1f} GFLOP/s; "
          f"torch.mm 2048^3 float32 {big / 1e9:.1f} GFLOP/s")
    share = rate / ref32
    print(f"search rate / float32 rate = {share:.2f} (target >= 0.50: {'met' if share >= 0.5 else 'not met'})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
