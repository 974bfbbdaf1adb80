"""Prepare the peer benchmark's models and tokens in bench/peer/work (git-ignored).

    python bench/peer/prepare.py

- SmolLM2-135M-Instruct is downloaded by name; SmolLM2-1.7B-Instruct is downloaded and cut to
  its first decoder blocks (its real weights for those blocks, num_hidden_layers lowered), so
  that the AWQ pair runs in minutes on widths that are multiples of 128.
- Each model's calibration and evaluation text is tokenized here, once, and both sides read the
  same ids: SAMPLES windows of SEQ_LEN tokens spread evenly over the shipped calibration text
  (it holds fewer than SAMPLES x SEQ_LEN tokens, so neighbouring windows overlap), and the
  whole evaluation text.
"""

from __future__ import annotations

import json
import re
import shutil
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import common  # noqa: E402

TOKENIZER_FILES = re.compile(r"(tokenizer.*|special_tokens_map\.json|vocab\.json|merges\.txt|generation_config\.json)")


def cut_model(source: Path, dest: Path, layers: int) -> None:
    """The first `layers` decoder blocks of `source` with its embeddings, final norm and head."""
    from safetensors import safe_open
    from safetensors.torch import save_file

    config = json.loads((source / "config.json").read_text())
    keep = re.compile(r"model\.layers\.(\d+)\.")
    tensors = {}
    for shard in sorted(source.glob("*.safetensors")):
        with safe_open(str(shard), "pt") as f:
            for key in f.keys():
                m = keep.match(key)
                if m is None or int(m.group(1)) < layers:
                    tensors[key] = f.get_tensor(key)
    dest.mkdir(parents=True, exist_ok=True)
    save_file(tensors, str(dest / "model.safetensors"), metadata={"format": "pt"})
    config["num_hidden_layers"] = layers
    if isinstance(config.get("layer_types"), list):
        config["layer_types"] = config["layer_types"][:layers]
    (dest / "config.json").write_text(json.dumps(config, indent=2))
    for p in source.iterdir():
        if TOKENIZER_FILES.fullmatch(p.name):
            shutil.copy(p, dest / p.name)


def calibration_windows(ids: list[int], samples: int, seq_len: int) -> list[list[int]]:
    if len(ids) < seq_len:
        raise SystemExit(f"the calibration text holds {len(ids)} tokens, fewer than {seq_len}")
    last = len(ids) - seq_len
    starts = [round(i * last / (samples - 1)) for i in range(samples)] if samples > 1 else [0]
    return [ids[s : s + seq_len] for s in starts]


def write_tokens(model_dir: Path) -> None:
    import transformers

    out = common.token_file(model_dir)
    tok = transformers.AutoTokenizer.from_pretrained(model_dir)
    lines = [ln.strip() for ln in (common.ROOT / "examples/data/calib.txt").read_text().splitlines() if ln.strip()]
    calib = tok("\n".join(lines), add_special_tokens=False)["input_ids"]
    eval_ids = tok((common.ROOT / "examples/data/eval.txt").read_text())["input_ids"]
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(json.dumps({"calib": calibration_windows(calib, common.SAMPLES, common.SEQ_LEN),
                               "eval": eval_ids, "calib_text_tokens": len(calib)}))


def main() -> int:
    from huggingface_hub import snapshot_download

    small = Path(snapshot_download(common.SMALL, allow_patterns=["*.json", "*.safetensors", "*.txt"]))
    if not (common.LARGE_CUT / "model.safetensors").exists():
        large = Path(snapshot_download(common.LARGE, allow_patterns=["*.json", "*.safetensors", "*.txt"]))
        cut_model(large, common.LARGE_CUT, common.CUT_LAYERS)
    paths = {"small": str(small), "large_cut": str(common.LARGE_CUT)}
    for p in paths.values():
        write_tokens(Path(p))
    (common.WORK / "models.json").write_text(json.dumps(paths, indent=2))
    print(f"models: {paths}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
