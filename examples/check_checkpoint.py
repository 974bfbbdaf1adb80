"""Check a checkpoint that qor_core saved: dequantize it and run it as a plain float model.

    .venv/bin/python examples/check_checkpoint.py examples/out/SmolLM2-135M-Instruct-int8
    .venv/bin/python examples/check_checkpoint.py examples/out/SmolLM2-135M-Instruct-int8 \\
        --original HuggingFaceTB/SmolLM2-135M-Instruct --prompt "The capital of France is"

Transformers has no reader for the saved int8 and fp8 layouts (see the README), so this script
reads the saved files itself, with the dequantizing reader the test suite checks every layout
with (tests/reader.py): each quantized layer becomes a float `weight` again (codes minus zero
point, times scale; AWQ's packed 4-bit words unpacked), everything else is taken as saved, and
the result is loaded with Transformers as a plain float model. The script prints a greedy
continuation of --prompt and the perplexity on --text (examples/data/eval.txt); with --original
also the original model's, and the mean next-token KL divergence of the checkpoint from it.
Activations are not quantized here (an engine running the checkpoint does that), so the figures
show what the weights alone lose. The rebuilt model is held in float32 next to the original:
meant for small models or a quick look.
"""

from __future__ import annotations

import argparse
import json
import sys
import tempfile
from pathlib import Path

import torch
import transformers

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))
import reader  # noqa: E402


def saved_layout(config: dict) -> str:
    """The reader's name for the layout a `quantization_config` describes."""
    q = config.get("quantization_config") or {}
    method = q.get("quant_method")
    if method == "fp8":
        return "fp8_static" if q.get("activation_scheme") == "static" else "fp8_dynamic"
    if method in ("int8", "awq"):
        return method
    raise SystemExit(f"config.json has no quantization_config of qor_core's (found {q or 'none'})")


def model_class(config: dict):
    names = config.get("architectures") or [None]
    return getattr(transformers, names[0] or "AutoModelForCausalLM", transformers.AutoModelForCausalLM)


def text_ids(tokenizer, text: str) -> torch.Tensor:
    return tokenizer(text, return_tensors="pt")["input_ids"]


def logits_in_windows(model, ids: torch.Tensor, window: int = 256) -> list[tuple[torch.Tensor, torch.Tensor]]:
    """(logits, targets) per window of `window` tokens; the last token of a window has no target."""
    out = []
    with torch.inference_mode():
        for start in range(0, ids.shape[1] - 1, window):
            chunk = ids[:, start : start + window]
            if chunk.shape[1] < 2:
                break
            out.append((model(input_ids=chunk).logits[0, :-1].float(), chunk[0, 1:]))
    return out


def perplexity(windows) -> float:
    nll = sum(torch.nn.functional.cross_entropy(lg, t, reduction="sum").item() for lg, t in windows)
    return float(torch.exp(torch.tensor(nll / sum(t.numel() for _, t in windows))))


def mean_kl(reference, checked) -> float:
    """Mean over tokens of KL(reference || checked), in nats."""
    total, count = 0.0, 0
    for (lr, _), (lc, _) in zip(reference, checked):
        p = torch.log_softmax(lr, -1)
        total += torch.nn.functional.kl_div(torch.log_softmax(lc, -1), p, log_target=True,
                                            reduction="sum").item()
        count += lr.shape[0]
    return total / count


def continuation(model, tokenizer, prompt: str, tokens: int) -> str:
    ids = tokenizer(prompt, return_tensors="pt", return_token_type_ids=False)
    with torch.inference_mode():
        out = model.generate(**ids, max_new_tokens=tokens, do_sample=False,
                             pad_token_id=tokenizer.pad_token_id or tokenizer.eos_token_id)
    return tokenizer.decode(out[0, ids["input_ids"].shape[1]:], skip_special_tokens=True)


def report(args, config, layout, layers, model, tokenizer, ids, cls) -> int:
    print(f"{args.checkpoint}: {layout}, {len(layers)} quantized layers dequantized, "
          f"quantization_config {json.dumps(config['quantization_config'])}")
    checked = logits_in_windows(model, ids)
    print(f"checkpoint: perplexity {perplexity(checked):.3f} on {args.text.name} ({ids.shape[1]} tokens)")
    print(f"checkpoint: {args.prompt!r} -> {continuation(model, tokenizer, args.prompt, args.new_tokens)!r}")
    if args.original:
        original = cls.from_pretrained(args.original, dtype=torch.float32).eval()
        reference = logits_in_windows(original, ids)
        print(f"original:   perplexity {perplexity(reference):.3f}; mean next-token KL of the checkpoint "
              f"from it {mean_kl(reference, checked):.4f} nats")
        print(f"original:   {args.prompt!r} -> {continuation(original, tokenizer, args.prompt, args.new_tokens)!r}")
    return 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("checkpoint", type=Path, help="a folder that qor_core.quantize wrote")
    parser.add_argument("--original", help="the checkpoint it was made from (folder or hub name), to compare")
    parser.add_argument("--prompt", default="The quick brown fox")
    parser.add_argument("--new-tokens", type=int, default=20)
    parser.add_argument("--text", type=Path, default=HERE / "data" / "eval.txt", help="text for the perplexity")
    args = parser.parse_args()

    config = json.loads((args.checkpoint / "config.json").read_text())
    layout = saved_layout(config)
    tokenizer = transformers.AutoTokenizer.from_pretrained(args.checkpoint)
    ids = text_ids(tokenizer, args.text.read_text(encoding="utf-8"))
    cls = model_class(config)

    layers = reader.quantized_layers(reader.load_tensors(args.checkpoint), layout)
    with tempfile.TemporaryDirectory(prefix="qor-check-") as scratch:  # the rebuilt float checkpoint
        model = reader.rebuild(args.checkpoint, layout, Path(scratch), cls, torch.float32).eval()
        return report(args, config, layout, layers, model, tokenizer, ids, cls)


if __name__ == "__main__":
    sys.exit(main())
