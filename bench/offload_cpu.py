"""Time of a forward pass of a tiny Llama with and without block offload on the CPU.

    .venv/bin/python bench/offload_cpu.py [passes]

Run from the repository's root after `make build`; `make bench` runs it with the other scripts here.
"""

import sys
import tempfile
import time
from pathlib import Path

import torch
import transformers

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
import tiny_models  # noqa: E402

import qor_core  # noqa: E402


def timed(fn, passes):
    fn()
    start = time.perf_counter()
    for _ in range(passes):
        fn()
    return (time.perf_counter() - start) / passes * 1e3


def main():
    torch.set_num_threads(1)  # steadier numbers on a shared machine
    passes = int(sys.argv[1]) if len(sys.argv) > 1 else 50
    with tempfile.TemporaryDirectory() as d:
        ckpt = tiny_models.make_checkpoint(Path(d), "llama", num_hidden_layers=8)
        model = transformers.LlamaForCausalLM.from_pretrained(ckpt).eval()
    ids = torch.randint(4, 100, (4, 64))
    with torch.inference_mode():
        plain = timed(lambda: model(ids), passes)
        with qor_core.offload_blocks(model, model.model.layers, "cpu", True):
            offloaded = timed(lambda: model(ids), passes)
    print(f"8 blocks, batch 4x64, {passes} passes: plain {plain:.2f} ms, offload {offloaded:.2f} ms "
          f"(+{offloaded - plain:.2f} ms per pass, {(offloaded - plain) / 8:.3f} ms per block)")


if __name__ == "__main__":
    main()
