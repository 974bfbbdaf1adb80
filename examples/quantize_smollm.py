"""Quantize a small instruction model on the CPU with the calibration text shipped here.

    python examples/quantize_smollm.py                 # int8, written to examples/out/
    python examples/quantize_smollm.py --method fp8    # fp8 with static activation scales
    python examples/quantize_smollm.py --method fp8 --dynamic

The model is HuggingFaceTB/SmolLM2-135M-Instruct from the Hugging Face hub. When the hub
cannot be reached at all (no connection, or offline mode with the model not in the local
cache), the script says so and quantizes a tiny random Llama checkpoint that it builds locally
instead, so that the whole path still runs; that output goes to examples/out/tiny-llama-<method>,
and with --out given the script refuses instead of writing a random model where the real one was
asked for. A name the hub does not have (or any other answer from the hub) stops the script with
the loader's message and exit status 1. SmolLM2's hidden size (576) is not a multiple of AWQ's
group size (128), so this example offers int8 and fp8 only.
"""

from __future__ import annotations

import argparse
import json
import sys
import tempfile
import time
from pathlib import Path

import torch
import transformers

import qor_core

HERE = Path(__file__).resolve().parent
MODEL = "HuggingFaceTB/SmolLM2-135M-Instruct"


def read_lines(path: Path) -> list[str]:
    return [line.strip() for line in path.read_text(encoding="utf-8").splitlines() if line.strip()]


def calibration_samples(tokenizer, lines: list[str], num_samples: int, seq_len: int) -> list[dict]:
    """Concatenate the text and cut it into `num_samples` windows of `seq_len` tokens."""
    ids = tokenizer("\n".join(lines), return_tensors="pt", add_special_tokens=False)["input_ids"][0]
    samples = []
    for start in range(0, ids.numel() - seq_len + 1, seq_len):
        window = ids[start : start + seq_len]
        samples.append({"input_ids": window, "attention_mask": torch.ones_like(window)})
        if len(samples) == num_samples:
            break
    if not samples:
        raise SystemExit(f"the calibration text is shorter than {seq_len} tokens")
    return samples


def _no_answer_errors() -> tuple[type[BaseException], ...]:
    """The errors that mean no answer came from the hub: no connection, a timeout, offline mode."""
    from huggingface_hub.errors import LocalEntryNotFoundError, OfflineModeIsEnabled

    # LocalEntryNotFoundError: the hub gave no usable answer (no connection, a timeout, offline
    # mode, or an HTTP error that is not "no such repository") and the local cache lacks the file.
    kinds: list[type[BaseException]] = [LocalEntryNotFoundError, OfflineModeIsEnabled, ConnectionError, TimeoutError]
    try:
        import requests

        kinds += [requests.exceptions.ConnectionError, requests.exceptions.Timeout]
    except ImportError:
        pass
    try:
        import httpx

        kinds.append(httpx.TransportError)
    except ImportError:
        pass
    return tuple(kinds)


def _chain(err: BaseException | None):
    seen = set()
    while err is not None and id(err) not in seen:
        seen.add(id(err))
        yield err
        err = err.__cause__ or err.__context__


def hub_answer(err: BaseException) -> BaseException | None:
    """The HTTP error behind a loader error, when the hub (or a proxy in front of it) answered."""
    for e in _chain(err):
        if getattr(getattr(e, "response", None), "status_code", None) is not None:
            return e
    return None


def hub_unreachable(err: BaseException) -> bool:
    """Whether a loader error means that the hub could not be reached, rather than that it answered.

    Transformers wraps the hub's errors in an OSError, with the original as its cause, and
    huggingface_hub reports some HTTP answers (403, for one) as if the connection had failed. So
    an HTTP status below 500 anywhere in the chain counts as an answer (an unknown, private or
    gated repository, a refused token); a 5xx status (the hub is down), a connection error, a
    timeout or offline mode without the files in the local cache count as unreachable.
    """
    answer = hub_answer(err)
    if answer is not None:
        return answer.response.status_code >= 500
    return any(isinstance(e, _no_answer_errors()) for e in _chain(err))


def hub_reachable(name: str) -> bool:
    """True when the configuration of hub model `name` loads (from the hub or the local cache),
    False when the hub cannot be reached; any other error of the loader is raised."""
    try:
        transformers.AutoConfig.from_pretrained(name)
        return True
    except Exception as err:
        if not hub_unreachable(err):
            raise
        print(f"The Hugging Face hub cannot be reached for {name} ({type(err).__name__}: {err}).")
        return False


def tiny_local_checkpoint(directory: Path, lines: list[str]) -> Path:
    """A 2-layer random Llama with a word-level tokenizer made from the calibration text."""
    from tokenizers import Tokenizer, models, pre_tokenizers

    vocab = {"<unk>": 0, "<s>": 1, "</s>": 2, "<pad>": 3}
    for line in lines:
        for word in pre_tokenizers.Whitespace().pre_tokenize_str(line):
            vocab.setdefault(word[0], len(vocab))
    tok = Tokenizer(models.WordLevel(vocab=vocab, unk_token="<unk>"))
    tok.pre_tokenizer = pre_tokenizers.Whitespace()
    fast = transformers.PreTrainedTokenizerFast(
        tokenizer_object=tok, unk_token="<unk>", bos_token="<s>", eos_token="</s>", pad_token="<pad>"
    )
    config = transformers.LlamaConfig(
        vocab_size=len(vocab), hidden_size=128, intermediate_size=256, num_hidden_layers=2,
        num_attention_heads=4, num_key_value_heads=2, max_position_embeddings=256,
        bos_token_id=1, eos_token_id=2, pad_token_id=3,
    )
    torch.manual_seed(0)
    transformers.LlamaForCausalLM(config).save_pretrained(directory)
    fast.save_pretrained(directory)
    return directory


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--model", default=MODEL, help="checkpoint directory or hub name")
    parser.add_argument("--method", default="int8", choices=["int8", "fp8"])
    parser.add_argument("--dynamic", action="store_true", help="fp8 with dynamic activation scales")
    parser.add_argument("--out", type=Path, default=None, help="output directory (default examples/out/<name>)")
    parser.add_argument("--samples", type=int, default=32, help="number of calibration samples")
    parser.add_argument("--seq-len", type=int, default=128, help="tokens per calibration sample")
    parser.add_argument("--calib", type=Path, default=HERE / "data" / "calib.txt")
    args = parser.parse_args()

    lines = read_lines(args.calib)
    model = args.model
    scratch = None
    if not Path(model).is_dir():
        try:
            reachable = hub_reachable(model)
        except Exception as err:  # the hub answered: an unknown name, a gated repository, ...
            print(f"Cannot load {model}: {type(err).__name__}: {err}", file=sys.stderr)
            answer = hub_answer(err)
            if answer is not None and answer is not err:
                print(f"The hub answered: {answer}", file=sys.stderr)
            return 1
        if not reachable:
            if args.out is not None:
                # A random stand-in in the folder named for the real model's checkpoint would be
                # taken for it by whatever reads that folder next.
                print(f"Not writing a tiny random stand-in for {model} into {args.out}: run again when the hub "
                      "can be reached, or without --out to quantize the stand-in into examples/out/.",
                      file=sys.stderr)
                return 1
            scratch = tempfile.TemporaryDirectory(prefix="qor-demo-")
            model = str(tiny_local_checkpoint(Path(scratch.name) / "tiny-llama", lines))
            print(f"Quantizing a tiny random local checkpoint instead of {args.model}, only to show the path "
                  f"running: {model}")

    tokenizer = transformers.AutoTokenizer.from_pretrained(model)
    samples = calibration_samples(tokenizer, lines, args.samples, args.seq_len)
    label = f"{args.method}-dynamic" if args.dynamic else args.method
    out = args.out or HERE / "out" / f"{Path(model).name}-{label}"
    out.parent.mkdir(parents=True, exist_ok=True)

    print(f"Quantizing {model} with {label} on the CPU ({len(samples)} samples of {args.seq_len} tokens) ...")
    start = time.perf_counter()
    qor_core.quantize(
        model,
        args.method,
        str(out),
        samples,
        batch_size=8,
        device="cpu",
        offload=False,
        dynamic=True if args.dynamic else None,
    )
    seconds = time.perf_counter() - start

    print(f"Done in {seconds:.1f} s. Wrote {out}:")
    for path in sorted(out.iterdir()):
        print(f"  {path.name:40s} {path.stat().st_size / 1e6:10.2f} MB")
    config = json.loads((out / "config.json").read_text())
    print("quantization_config:", json.dumps(config["quantization_config"]))
    print("qor_version:", config["qor_version"])
    if scratch is not None:
        scratch.cleanup()
    return 0


if __name__ == "__main__":
    sys.exit(main())
