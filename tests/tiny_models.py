"""Tiny random checkpoints built offline for the tests.

Every checkpoint has 2 decoder layers and hidden sizes that are multiples of 128, so that
per-group quantization with groups of 128 fits, and a small word-level tokenizer made
locally with the `tokenizers` library.
"""

from __future__ import annotations

import json
from pathlib import Path

import torch
import transformers
from tokenizers import Tokenizer, models, pre_tokenizers

WORDS = (
    "the a an of to in and is was for on with as by at from that this it be are were has have "
    "model weight scale group channel token layer block norm input output value quantize "
    "small large fast slow red green blue one two three four five six seven eight nine ten"
).split()

CALIB_TEXT = [
    "the model has one layer and the layer has a norm",
    "a small scale for each group of the weight",
    "red green blue one two three four five six seven",
    "quantize the input value of the block to eight",
    "the token is in the block and the block is fast",
    "each channel has a scale and a value for the output",
    "two large groups of weight were in one layer",
    "the output of the norm is the input of the block",
]


def make_tokenizer(save_dir: Path) -> transformers.PreTrainedTokenizerFast:
    vocab = {"<unk>": 0, "<s>": 1, "</s>": 2, "<pad>": 3}
    for w in WORDS:
        vocab.setdefault(w, len(vocab))
    tok = Tokenizer(models.WordLevel(vocab=vocab, unk_token="<unk>"))
    tok.pre_tokenizer = pre_tokenizers.Whitespace()
    fast = transformers.PreTrainedTokenizerFast(
        tokenizer_object=tok, unk_token="<unk>", bos_token="<s>", eos_token="</s>", pad_token="<pad>"
    )
    fast.save_pretrained(save_dir)
    return fast


VOCAB_SIZE = 128

COMMON = dict(
    vocab_size=VOCAB_SIZE,
    hidden_size=128,
    intermediate_size=256,
    num_hidden_layers=2,
    num_attention_heads=4,
    num_key_value_heads=2,
    max_position_embeddings=128,
    bos_token_id=1,
    eos_token_id=2,
    pad_token_id=3,
)


def llama_config(**kw):
    return transformers.LlamaConfig(**{**COMMON, "tie_word_embeddings": False, **kw})


def mistral_config(**kw):
    return transformers.MistralConfig(**{**COMMON, "sliding_window": None, **kw})


def qwen2_config(**kw):
    return transformers.Qwen2Config(**{**COMMON, "use_sliding_window": False, **kw})


CONFIGS = {
    "llama": (llama_config, transformers.LlamaForCausalLM),
    "mistral": (mistral_config, transformers.MistralForCausalLM),
    "qwen2": (qwen2_config, transformers.Qwen2ForCausalLM),
}


def make_checkpoint(
    save_dir: Path,
    family: str = "llama",
    dtype: torch.dtype = torch.float32,
    architectures: list[str] | None = None,
    seed: int = 0,
    **config_overrides,
) -> Path:
    """Build and save a tiny random checkpoint of `family` into `save_dir`."""
    save_dir = Path(save_dir)
    save_dir.mkdir(parents=True, exist_ok=True)
    make_config, model_cls = CONFIGS[family]
    config = make_config(**config_overrides)
    torch.manual_seed(seed)
    model = model_cls(config).to(dtype)
    # Random init leaves norms at 1; give them some spread so smoothing has something to move.
    with torch.no_grad():
        for name, p in model.named_parameters():
            if "norm" in name:
                p.uniform_(0.5, 1.5)
    model.config.torch_dtype = dtype
    model.save_pretrained(save_dir)
    make_tokenizer(save_dir)
    if architectures is not None:
        cfg_path = save_dir / "config.json"
        cfg = json.loads(cfg_path.read_text())
        cfg["architectures"] = architectures
        cfg_path.write_text(json.dumps(cfg, indent=2))
    return save_dir


def calib_batches(tokenizer, n: int = 4, length: int = 16):
    """Equal-length tokenized samples (a list of dicts of 1-D tensors)."""
    out = []
    for text in (CALIB_TEXT * ((n // len(CALIB_TEXT)) + 1))[:n]:
        enc = tokenizer(text, padding="max_length", max_length=length, truncation=True, return_tensors="pt")
        out.append({k: v[0] for k, v in enc.items() if k in ("input_ids", "attention_mask")})
    return out


# ---------------------------------------------------------------- Qwen2-VL
# Text fields at the top level of config.json, the vision tower nested, as the published
# Qwen2-VL checkpoints have them. (A config.json written by this Transformers release nests
# the text fields under "text_config", and its configuration class then reads
# `architectures` from the text part, where it is unset.)
QWEN2_VL_TEXT = dict(
    COMMON,
    # head_dim 32: the three rotary sections cover its 16 frequencies.
    rope_scaling={"type": "mrope", "mrope_section": [4, 6, 6]},
    tie_word_embeddings=False,
    use_sliding_window=False,
)
QWEN2_VL_VISION = dict(depth=1, embed_dim=32, hidden_size=COMMON["hidden_size"], num_heads=2, mlp_ratio=2)


def qwen2_vl_config(**kw):
    cfg = {**QWEN2_VL_TEXT, **kw}
    return transformers.Qwen2VLConfig(
        text_config=cfg, vision_config=dict(QWEN2_VL_VISION), architectures=["Qwen2VLForConditionalGeneration"]
    )


def make_qwen2_vl_checkpoint(
    save_dir: Path, dtype: torch.dtype = torch.float32, seed: int = 0, **text_overrides
) -> Path:
    """Build and save a tiny random Qwen2-VL checkpoint (2 decoder layers) into `save_dir`."""
    save_dir = Path(save_dir)
    save_dir.mkdir(parents=True, exist_ok=True)
    config = qwen2_vl_config(**text_overrides)
    torch.manual_seed(seed)
    model = transformers.Qwen2VLForConditionalGeneration(config).to(dtype)
    with torch.no_grad():
        for name, p in model.named_parameters():
            if "norm" in name:
                p.uniform_(0.5, 1.5)
    model.save_pretrained(save_dir)
    make_tokenizer(save_dir)
    cfg_path = save_dir / "config.json"
    saved = json.loads(cfg_path.read_text())
    flat = {k: v for k, v in saved.items() if k != "text_config"}
    flat.update({k: v for k, v in saved["text_config"].items() if k != "model_type"})
    flat["architectures"] = ["Qwen2VLForConditionalGeneration"]
    flat["model_type"] = "qwen2_vl"
    flat["torch_dtype"] = str(dtype).removeprefix("torch.")
    cfg_path.write_text(json.dumps(flat, indent=2))
    return save_dir


def make_model(family: str = "llama", dtype: torch.dtype = torch.float32, seed: int = 0, **config_overrides):
    """The tiny random model of `family` in memory, built as `make_checkpoint` builds it, in eval mode."""
    make_config, model_cls = CONFIGS[family]
    config = make_config(**config_overrides)
    torch.manual_seed(seed)
    model = model_cls(config).to(dtype)
    with torch.no_grad():
        for name, p in model.named_parameters():
            if "norm" in name:
                p.uniform_(0.5, 1.5)
    return model.eval()


def random_token_batches(n: int = 3, batch: int = 2, length: int = 16, seed: int = 0):
    """`n` batches of random token ids (dicts with `input_ids`), without a tokenizer."""
    g = torch.Generator().manual_seed(seed)
    return [{"input_ids": torch.randint(4, VOCAB_SIZE, (batch, length), generator=g)} for _ in range(n)]
