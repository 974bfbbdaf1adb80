"""What both sides of the peer benchmark share: thread set-up, the token files, perplexity, next-token KL and
the measurement of one quantize call. Imported from our .venv and from bench/peer/.venv, so it
needs nothing but the standard library and torch."""

from __future__ import annotations

import json
import os
import resource
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
WORK = HERE / "work"

SMALL = "HuggingFaceTB/SmolLM2-135M-Instruct"
LARGE = "HuggingFaceTB/SmolLM2-1.7B-Instruct"
LARGE_CUT = WORK / "models" / "SmolLM2-1.7B-Instruct-4L"
CUT_LAYERS = 4

SAMPLES, SEQ_LEN, EVAL_WINDOW = 32, 256, 256


def set_threads(n: int) -> None:
    """Call before torch is imported: the OpenMP pool reads these at start-up."""
    for var in ("OMP_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ[var] = str(n)
    import torch

    torch.set_num_threads(n)
    torch.set_num_interop_threads(1)


def token_file(model_dir: Path) -> Path:
    return WORK / "tokens" / f"{Path(model_dir).name}.json"


def load_tokens(model_dir: Path) -> dict:
    """{"calib": SAMPLES lists of SEQ_LEN ids, "eval": ids of the evaluation text}."""
    return json.loads(token_file(model_dir).read_text())


def windows(eval_ids: list[int], window: int = EVAL_WINDOW):
    """Consecutive windows of the evaluation text, each (1, <= window) ids and at least 2 long."""
    import torch

    ids = torch.tensor([eval_ids])
    for start in range(0, ids.shape[1] - 1, window):
        chunk = ids[:, start : start + window]
        if chunk.shape[1] < 2:
            break
        yield chunk


def perplexity(model, eval_ids: list[int], window: int = EVAL_WINDOW) -> float:
    """exp of the mean next-token loss over consecutive windows of the evaluation text."""
    import torch

    nll, count = 0.0, 0
    with torch.no_grad():
        for chunk in windows(eval_ids, window):
            logits = model(input_ids=chunk, use_cache=False).logits.float()
            loss = torch.nn.functional.cross_entropy(logits[0, :-1], chunk[0, 1:], reduction="sum")
            nll += loss.item()
            count += chunk.shape[1] - 1
    return float(torch.exp(torch.tensor(nll / count)))


def next_token_kl(model, reference, eval_ids: list[int], window: int = EVAL_WINDOW) -> float:
    """Mean KL divergence (nats per token) of model's next-token distributions from reference's,
    over the same windows as perplexity. It measures how far quantization moved the model even
    where the model itself predicts badly (a model cut to a few blocks has no useful perplexity)."""
    import torch

    total, count = 0.0, 0
    with torch.no_grad():
        for chunk in windows(eval_ids, window):
            ref = torch.log_softmax(reference(input_ids=chunk, use_cache=False).logits.float()[0, :-1], -1)
            got = torch.log_softmax(model(input_ids=chunk, use_cache=False).logits.float()[0, :-1], -1)
            total += torch.nn.functional.kl_div(got, ref, log_target=True, reduction="sum").item()
            count += chunk.shape[1] - 1
    return total / count


def cpu_seconds() -> float:
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def measured(fn) -> dict:
    """Wall and CPU seconds (user+sys of every thread of this process) of fn()."""
    cpu0, t0 = cpu_seconds(), time.perf_counter()
    fn()
    return {"wall_s": time.perf_counter() - t0, "cpu_s": cpu_seconds() - cpu0}


def report(result: dict) -> None:
    """Hand the child's figures to the parent on stdout."""
    result["peak_rss_mb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    sys.stdout.flush()
    print("RESULT " + json.dumps(result), flush=True)
