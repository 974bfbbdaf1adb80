"""What the calibration loader's batch-size search costs, against what it sizes.

    python bench/bench_batch_search.py [--model NAME] [--samples 32] [--seq-len 128] [--threads 4]
                                       [--repeat 2] [--no-offload]

On HuggingFaceTB/SmolLM2-135M-Instruct (a tiny random bfloat16 Llama when the hub cannot be
reached), with 32 windows of 128 tokens spread evenly over examples/data/calib.txt (as the peer
benchmark cuts them; the text holds 30 such windows without overlap), level-0 int8
(`pedantic_level=0`) on the CPU, all in one process, it times with the wall clock and the
process CPU clock:

- (i) `quantize` with `batch_size=None` (the loader searches) against `quantize` with
  `batch_size=32` on the same samples; the two alternate and each keeps its best of --repeat;
- (ii) the search itself (`CalibDataLoaderStage.find_batch_size`, inside its OffloadStage as
  `quantize` runs it: one trial, at 32) against one statistics pass over the same 32 samples
  (`CollectStatsStage.run` inside its OffloadStage, one batch of 32).

Goals: the trial at most 1.1x one statistics pass, so that a searched run is at most about 1.8x
a given one.
"""

from __future__ import annotations

import argparse
import logging
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench" / "peer"))
import common  # noqa: E402  (the standard library only, until set_threads)


def cpu_model() -> str:
    try:
        out = subprocess.run(["lscpu"], capture_output=True, text=True, check=True).stdout
        for line in out.splitlines():
            if line.startswith("Model name:"):
                return line.split(":", 1)[1].strip()
    except (OSError, subprocess.CalledProcessError):
        pass
    return platform.processor() or "unknown CPU"


def clocks():
    return time.perf_counter(), time.process_time()


def since(start):
    wall, cpu = clocks()
    return wall - start[0], cpu - start[1]


def best(runs):
    return min(runs, key=lambda r: r[0])


def timed_stages(qor_core):
    """The loader and statistics stages, each recording the wall and CPU time of its own work."""

    class TimedLoaderStage(qor_core.CalibDataLoaderStage):
        def find_batch_size(self, model):
            start = clocks()
            self.found = super().find_batch_size(model)
            self.timing = since(start)
            return self.found

    class TimedStatsStage(qor_core.CollectStatsStage):
        def run(self, ctx):
            start = clocks()
            super().run(ctx)
            self.timing = since(start)

    return TimedLoaderStage, TimedStatsStage


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--model", default=common.SMALL)
    parser.add_argument("--samples", type=int, default=32)
    parser.add_argument("--seq-len", type=int, default=128)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--repeat", type=int, default=2)
    parser.add_argument("--no-offload", dest="offload", action="store_false",
                        help="offload=False (default: quantize's own default, offload=True)")
    args = parser.parse_args()

    os.environ.setdefault("TQDM_DISABLE", "1")  # read when tqdm is imported
    common.set_threads(args.threads)  # before torch is imported
    import torch
    import transformers
    from torch.utils.data import DataLoader

    import qor_core

    sys.path.insert(0, str(ROOT / "examples"))
    sys.path.insert(0, str(ROOT / "tests"))
    import prepare
    import quantize_smollm
    import tiny_models

    TimedLoaderStage, TimedStatsStage = timed_stages(qor_core)
    logging.getLogger("QOR").setLevel(logging.WARNING)
    lines = quantize_smollm.read_lines(ROOT / "examples" / "data" / "calib.txt")
    name = args.model
    scratch = tempfile.TemporaryDirectory(prefix="qor-bench-search-")
    if not Path(name).is_dir() and not quantize_smollm.hub_reachable(name):
        name = str(tiny_models.make_checkpoint(Path(scratch.name) / "tiny", "llama", dtype=torch.bfloat16))
    tokenizer = transformers.AutoTokenizer.from_pretrained(name)
    ids = tokenizer("\n".join(lines), add_special_tokens=False)["input_ids"]
    samples = [{"input_ids": torch.tensor(w), "attention_mask": torch.ones(len(w), dtype=torch.long)}
               for w in prepare.calibration_windows(ids, args.samples, args.seq_len)]
    n = len(samples)

    model = transformers.AutoModelForCausalLM.from_pretrained(name, dtype="auto")
    f32 = "on" if qor_core.use_float32_calibration("cpu", model.dtype) else "off"
    print(f"{name}: {str(model.dtype).replace('torch.', '')}, {n} samples of {args.seq_len} tokens, int8 level 0, "
          f"offload={args.offload}, {torch.get_num_threads()} threads on {cpu_model()} ({os.cpu_count()} logical "
          f"CPUs, capability {torch.backends.cpu.get_cpu_capability()}), float32 calibration {f32}, "
          f"qor_core from {Path(qor_core.__file__).parent}, load average {os.getloadavg()[0]:.1f}", flush=True)

    # (ii) the search's trial against one statistics pass over the same batch, as quantize runs them
    hook = qor_core.get_model_hook_factory(model.config).get_model_hook()
    trials, passes, found = [], [], None
    for _ in range(args.repeat):
        ctx = qor_core.QuantContext(model=model)
        loader_stage = TimedLoaderStage(calib_dataset=samples, device="cpu", offload=args.offload)
        qor_core.OffloadStage(loader_stage, hook, "cpu", args.offload).run(ctx)
        trials.append(loader_stage.timing)
        found = loader_stage.found
        ctx.calib_dataloader = DataLoader(samples, batch_size=n)
        stats = TimedStatsStage(hook.get_inspect_module_types, hook.get_ignore_module_names, device="cpu")
        qor_core.OffloadStage(stats, hook, "cpu", args.offload).run(ctx)
        passes.append(stats.timing)
    del model

    # (i) a searched quantize against a given one on the same samples
    given, searched = [], []
    out = Path(scratch.name) / "out"
    for _ in range(args.repeat):
        for batch_size, runs in ((n, given), (None, searched)):
            start = clocks()
            qor_core.quantize(name, "int8", str(out), samples, batch_size=batch_size, device="cpu",
                              offload=args.offload, pedantic_level=0)
            runs.append(since(start))
            shutil.rmtree(out)
    scratch.cleanup()

    print(f"{'':44s} {'wall s':>8s} {'CPU s':>8s} {'ratio':>7s} {'goal':>6s}")

    def row(label, run, over=None, goal=None):
        ratio = f"{run[0] / over[0]:7.2f}" if over else f"{'':7s}"
        aim = f"{'<= ' + str(goal):>6s}" if goal else ""
        print(f"{label:44s} {run[0]:8.2f} {run[1]:8.1f} {ratio} {aim}", flush=True)

    t, s, g, q = best(trials), best(passes), best(given), best(searched)
    row(f"one statistics pass ({n} samples, batch {n})", s)
    row(f"the search (found batch size {found})", t, s, 1.1)
    row(f"quantize, batch_size={n}", g)
    row("quantize, batch_size=None", q, g, 1.8)
    print(f"(best of {args.repeat}; ratios: the search over one statistics pass, the searched run over the given one)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
