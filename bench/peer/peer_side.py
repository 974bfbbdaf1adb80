"""The peer's side of the benchmark; runs in bench/peer/.venv (llm-compressor), one call per process.

    python peer_side.py quantize RECIPE MODEL_DIR OUT_DIR --threads N [--batch-size B]
    python peer_side.py eval MODEL_DIR --threads N [--saved OUT_DIR]

`quantize` loads the checkpoint in its own dtype, runs llm-compressor's oneshot with RECIPE on
the benchmark's calibration tokens and saves the compressed checkpoint; the figures cover
loading, calibration and saving. `eval` prints the perplexity of MODEL_DIR, or of OUT_DIR loaded
through compressed-tensors' own decompression, and its next-token KL from MODEL_DIR.
"""

from __future__ import annotations

import argparse
import sys
import warnings
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import common  # noqa: E402


def recipe(name: str):
    from llmcompressor.modifiers.awq import AWQModifier
    from llmcompressor.modifiers.quantization import QuantizationModifier
    from llmcompressor.modifiers.transform import SmoothQuantModifier

    ignore = ["lm_head"]
    return {
        "w8a8": lambda: [SmoothQuantModifier(smoothing_strength=0.8),
                         QuantizationModifier(targets="Linear", scheme="W8A8", ignore=ignore)],
        "fp8": lambda: [QuantizationModifier(targets="Linear", scheme="FP8", ignore=ignore)],
        "fp8_dynamic": lambda: [QuantizationModifier(targets="Linear", scheme="FP8_DYNAMIC", ignore=ignore)],
        "awq": lambda: [AWQModifier(targets=["Linear"], scheme="W4A16_ASYM", ignore=ignore)],
    }[name]()


def quantize(args) -> dict:
    import torch
    import transformers
    from datasets import Dataset
    from llmcompressor import oneshot

    if not torch.cuda.is_available():
        # llm-compressor 0.15's AWQ pins its cached activations, which torch refuses on a machine
        # without an accelerator; pinning means nothing on the CPU, so it becomes a no-op here.
        torch.Tensor.pin_memory = lambda self, *a, **k: self
    calib = common.load_tokens(args.model)["calib"]
    data = Dataset.from_dict({"input_ids": calib, "attention_mask": [[1] * len(s) for s in calib]})

    def run():
        model = transformers.AutoModelForCausalLM.from_pretrained(args.model, dtype="auto")
        tok = transformers.AutoTokenizer.from_pretrained(args.model)
        oneshot(model=model, dataset=data, recipe=recipe(args.recipe), max_seq_length=common.SEQ_LEN,
                num_calibration_samples=len(calib), shuffle_calibration_samples=False,
                batch_size=args.batch_size)
        model.save_pretrained(args.out, save_compressed=True)
        tok.save_pretrained(args.out)

    with torch.no_grad():
        return common.measured(run)


def evaluate(args) -> dict:
    import torch
    import transformers

    eval_ids = common.load_tokens(args.model)["eval"]
    if args.saved is None:
        model = transformers.AutoModelForCausalLM.from_pretrained(args.model, dtype=torch.float32)
        return {"ppl": common.perplexity(model.eval(), eval_ids)}
    # compressed-tensors decompresses the saved weights on load.
    qcfg = transformers.CompressedTensorsConfig(run_compressed=False)
    loaded = transformers.AutoModelForCausalLM.from_pretrained(args.saved, dtype=torch.float32,
                                                               quantization_config=qcfg).eval()
    result = {"ppl_loaded": common.perplexity(loaded, eval_ids)}
    # The same decompressed weights in a plain float model: weights only, as tests/reader.py rebuilds ours.
    plain = transformers.AutoModelForCausalLM.from_pretrained(args.model, dtype=torch.float32).eval()
    state = {k: v for k, v in loaded.state_dict().items() if k in plain.state_dict()}
    missing = [k for k in plain.state_dict() if k not in state]
    if missing:
        raise SystemExit(f"decompressed checkpoint lacks {missing[:4]}")
    plain.load_state_dict({k: v.float() for k, v in state.items()})
    result["ppl"] = common.perplexity(plain, eval_ids)
    original = transformers.AutoModelForCausalLM.from_pretrained(args.model, dtype=torch.float32).eval()
    result["kl"] = common.next_token_kl(plain, original, eval_ids)
    return result


def main() -> int:
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="cmd", required=True)
    q = sub.add_parser("quantize")
    q.add_argument("recipe", choices=["w8a8", "fp8", "fp8_dynamic", "awq"])
    q.add_argument("model")
    q.add_argument("out")
    q.add_argument("--batch-size", type=int, default=8)
    e = sub.add_parser("eval")
    e.add_argument("model")
    e.add_argument("--saved")
    for p in (q, e):
        p.add_argument("--threads", type=int, required=True)
    args = parser.parse_args()
    common.set_threads(args.threads)
    warnings.filterwarnings("ignore")
    common.report(quantize(args) if args.cmd == "quantize" else evaluate(args))
    return 0


if __name__ == "__main__":
    sys.exit(main())
