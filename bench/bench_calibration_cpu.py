"""Calibration forwards on the CPU: the statistics pass against a plain forward of the same tokens.

    python bench/bench_calibration_cpu.py [--model NAME] [--samples 32] [--seq-len 128] [--search]

Loads the model in its checkpoint dtype (HuggingFaceTB/SmolLM2-135M-Instruct: bfloat16; a tiny
random bfloat16 Llama when the hub cannot be reached) and, on the demo's calibration text,
times with the wall clock and the process CPU clock:
- a plain forward of every calibration batch, with the model's weights in the checkpoint dtype
  and in float32;
- the statistics pass as `quantize` runs it (CollectStatsStage inside OffloadStage), with the
  float32 calibration on and off;
- with --search, the AWQ-style scale search of a level-1 int8 run (on and off), per step.
The target is a statistics pass of at most 1.2x the plain forward with the same arithmetic.
"""

from __future__ import annotations

import argparse
import copy
import os
import sys
import tempfile
import time
from pathlib import Path

import torch
import transformers
from torch.utils.data import DataLoader

import qor_core

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "examples"))
sys.path.insert(0, str(ROOT / "tests"))
import quantize_smollm  # noqa: E402
import tiny_models  # noqa: E402

os.environ.setdefault("TQDM_DISABLE", "1")


def timed(fn, repeat=1):
    """Best wall time and its CPU time over `repeat` runs."""
    best = None
    for _ in range(repeat):
        w, c = time.perf_counter(), time.process_time()
        fn()
        run = (time.perf_counter() - w, time.process_time() - c)
        best = run if best is None or run[0] < best[0] else best
    return best


def switch(on):
    decide = qor_core.use_float32_calibration
    return decide if on else (lambda device, dtype: False)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--model", default=quantize_smollm.MODEL)
    parser.add_argument("--samples", type=int, default=32)
    parser.add_argument("--seq-len", type=int, default=128)
    parser.add_argument("--batch-size", type=int, default=8)
    parser.add_argument("--repeat", type=int, default=2)
    parser.add_argument("--search", action="store_true", help="also time the level-1 scale search")
    args = parser.parse_args()

    lines = quantize_smollm.read_lines(ROOT / "examples" / "data" / "calib.txt")
    name = args.model
    scratch = None
    if not Path(name).is_dir() and not quantize_smollm.hub_reachable(name):
        scratch = tempfile.TemporaryDirectory()
        name = str(tiny_models.make_checkpoint(Path(scratch.name), "llama", dtype=torch.bfloat16))
    tokenizer = transformers.AutoTokenizer.from_pretrained(name)
    samples = quantize_smollm.calibration_samples(tokenizer, lines, args.samples, args.seq_len)
    model = transformers.AutoModelForCausalLM.from_pretrained(name, dtype="auto")
    dtype = model.dtype
    loader = DataLoader(samples, batch_size=args.batch_size)
    hook = qor_core.get_model_hook_factory(model.config).get_model_hook()
    decide = qor_core.use_float32_calibration
    native = not decide("cpu", dtype)
    print(f"{name}: {dtype}, {len(samples)}x{args.seq_len} tokens, batch {args.batch_size}, "
          f"{torch.get_num_threads()} threads, CPU capability {torch.backends.cpu.get_cpu_capability()}, "
          f"float32 calibration {'off (native half precision)' if native else 'on'}, "
          f"load average {os.getloadavg()[0]:.1f}")

    def plain(m):
        with torch.inference_mode():
            for batch in loader:
                m(**batch, use_cache=False)

    def stats_pass(on, offload):
        def run():
            qor_core.use_float32_calibration = switch(on)
            try:
                ctx = qor_core.QuantContext(model=model)
                ctx.calib_dataloader = loader
                stage = qor_core.CollectStatsStage(hook.get_inspect_module_types, hook.get_ignore_module_names,
                                                   device="cpu")
                with torch.inference_mode():
                    qor_core.OffloadStage(stage, hook, "cpu", offload).run(ctx)
            finally:
                qor_core.use_float32_calibration = decide
        return run

    print(f"{'':42s} {'wall s':>8s} {'CPU s':>8s} {'x plain':>8s}", flush=True)
    base = {}

    def row(label, measured, same_as):
        wall, cpu = measured
        base.setdefault(label, wall)
        print(f"{label:42s} {wall:8.2f} {cpu:8.1f} {wall / base[same_as]:8.2f}", flush=True)

    half, wide_label = "plain forward, " + str(dtype).replace("torch.", ""), "plain forward, float32"
    row(half, timed(lambda: plain(model), args.repeat), half)
    wide = copy.deepcopy(model).float()
    row(wide_label, timed(lambda: plain(wide), args.repeat), wide_label)
    del wide
    for on in (False, True) if not native else (False,):
        for offload in (False, True):
            label = f"statistics, float32 {'on ' if on else 'off'}, offload={offload}"
            row(label, timed(stats_pass(on, offload), args.repeat), wide_label if on else half)
    print("(a statistics pass is compared with the plain forward of the same arithmetic)", flush=True)

    if args.search:
        builder_kwargs = dict(device="cpu", offload=False)
        for on in (False, True):
            qor_core.use_float32_calibration = switch(on)
            try:
                m = transformers.AutoModelForCausalLM.from_pretrained(name, dtype="auto")
                factory = qor_core.get_model_hook_factory(m.config)
                b = qor_core.QuantPipelineBuilder("int8", factory, samples, args.batch_size, **builder_kwargs)
                stages = b.build_smoothing_stages()
                ctx = qor_core.QuantContext(model=m)
                ctx.calib_dataloader = loader
                steps = len(loader) * len(factory.get_awq_hook().get_scale_search_groups)
                with torch.inference_mode():
                    for stage in stages[:2]:
                        stage.run(ctx)
                    wall, cpu = timed(lambda: stages[2].run(ctx))
            finally:
                qor_core.use_float32_calibration = decide
            print(f"scale search, float32 {'on ' if on else 'off'}: {wall:7.1f} s wall, {cpu:8.1f} s CPU, "
                  f"{steps} steps, {wall / steps:.3f} s per step")
    if scratch is not None:
        scratch.cleanup()
    return 0


if __name__ == "__main__":
    sys.exit(main())
