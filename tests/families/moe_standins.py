"""Tiny mixture-of-experts checkpoints for the tests: a native Mixtral, and an Arctic stand-in
with Arctic's module names, loaded as remote code from files written here."""

from __future__ import annotations

import json
import textwrap
from pathlib import Path

import torch
import transformers

import tiny_models

MIXTRAL = dict(
    vocab_size=tiny_models.VOCAB_SIZE,
    hidden_size=128,
    intermediate_size=256,
    num_hidden_layers=2,
    num_attention_heads=4,
    num_key_value_heads=2,
    num_local_experts=4,
    num_experts_per_tok=2,
    max_position_embeddings=128,
    bos_token_id=1,
    eos_token_id=2,
    pad_token_id=3,
    sliding_window=None,
    tie_word_embeddings=False,
)


def _spread_norms(model):
    with torch.no_grad():
        for name, p in model.named_parameters():
            if "norm" in name:
                p.uniform_(0.5, 1.5)


def make_mixtral(save_dir: Path, seed: int = 0, **overrides) -> Path:
    save_dir = Path(save_dir)
    torch.manual_seed(seed)
    model = transformers.MixtralForCausalLM(transformers.MixtralConfig(**{**MIXTRAL, **overrides}))
    _spread_norms(model)
    model.save_pretrained(save_dir)
    tiny_models.make_tokenizer(save_dir)
    return save_dir


ARCTIC_CONFIG_SRC = '''
from transformers.models.mixtral.configuration_mixtral import MixtralConfig


class ArcticConfig(MixtralConfig):
    model_type = "arctic"
'''

ARCTIC_MODEL_SRC = '''
import torch
from transformers.models.mixtral import modeling_mixtral as mm

from .configuration_arctic import ArcticConfig


class ArcticDecoderLayer(mm.MixtralDecoderLayer):
    """Mixtral's block with a dense residual MLP beside the experts."""

    def __init__(self, config, layer_idx):
        super().__init__(config, layer_idx)
        self.residual_mlp = mm.MixtralBlockSparseTop2MLP(config)

    def forward(self, hidden_states, position_embeddings, attention_mask=None, position_ids=None,
                past_key_values=None, cache_position=None, **kwargs):
        residual = hidden_states
        h = self.input_layernorm(hidden_states)
        h, _ = self.self_attn(hidden_states=h, position_embeddings=position_embeddings,
                              attention_mask=attention_mask, position_ids=position_ids,
                              past_key_values=past_key_values, cache_position=cache_position, **kwargs)
        h = residual + h
        normed = self.post_attention_layernorm(h)
        moe, _ = self.block_sparse_moe(normed)
        return h + moe + self.residual_mlp(normed)


class ArcticModel(mm.MixtralModel):
    config_class = ArcticConfig

    def __init__(self, config):
        super().__init__(config)
        self.layers = torch.nn.ModuleList(
            [ArcticDecoderLayer(config, i) for i in range(config.num_hidden_layers)])
        self.post_init()


class ArcticForCausalLM(mm.MixtralForCausalLM):
    config_class = ArcticConfig

    def __init__(self, config):
        super().__init__(config)
        self.model = ArcticModel(config)
        self.post_init()
'''


def make_arctic(save_dir: Path, seed: int = 0) -> Path:
    """An Arctic-layout checkpoint that loads only with trust_remote_code=True."""
    save_dir = Path(save_dir)
    save_dir.mkdir(parents=True, exist_ok=True)
    (save_dir / "configuration_arctic.py").write_text(textwrap.dedent(ARCTIC_CONFIG_SRC))
    (save_dir / "modeling_arctic.py").write_text(textwrap.dedent(ARCTIC_MODEL_SRC))
    namespace: dict = {}
    exec(compile(ARCTIC_CONFIG_SRC, "configuration_arctic", "exec"), namespace)
    config = namespace["ArcticConfig"](**MIXTRAL)
    config.auto_map = {
        "AutoConfig": "configuration_arctic.ArcticConfig",
        "AutoModelForCausalLM": "modeling_arctic.ArcticForCausalLM",
    }
    config.architectures = ["ArcticForCausalLM"]
    config.save_pretrained(save_dir)
    config = transformers.AutoConfig.from_pretrained(save_dir, trust_remote_code=True)
    model = transformers.AutoModelForCausalLM.from_config(config, trust_remote_code=True)
    torch.manual_seed(seed)
    with torch.no_grad():
        for p in model.parameters():
            p.normal_(0.0, 0.05)
    _spread_norms(model)
    model.save_pretrained(save_dir)
    cfg = json.loads((save_dir / "config.json").read_text())
    assert cfg["architectures"] == ["ArcticForCausalLM"], cfg
    tiny_models.make_tokenizer(save_dir)
    return save_dir


DEAD_EXPERT_SRC = '''
import torch
from transformers.models.mixtral import modeling_mixtral as mm


class Router(torch.nn.Linear):
    """A router that never sends a token to the last expert."""

    def forward(self, x):
        logits = super().forward(x).clone()
        logits[..., -1] = torch.finfo(logits.dtype).min
        return logits


class MixtralWithDeadExpert(mm.MixtralForCausalLM):
    def __init__(self, config):
        super().__init__(config)
        for layer in self.model.layers:
            old = layer.block_sparse_moe.gate
            layer.block_sparse_moe.gate = Router(old.in_features, old.out_features, bias=False)
        self.post_init()
'''


def make_mixtral_with_dead_expert(save_dir: Path, seed: int = 0) -> Path:
    """A Mixtral checkpoint (remote code) whose router never picks the last expert."""
    save_dir = make_mixtral(save_dir, seed)
    (save_dir / "modeling_dead_expert.py").write_text(textwrap.dedent(DEAD_EXPERT_SRC))
    cfg = json.loads((save_dir / "config.json").read_text())
    cfg["auto_map"] = {"AutoModelForCausalLM": "modeling_dead_expert.MixtralWithDeadExpert"}
    (save_dir / "config.json").write_text(json.dumps(cfg, indent=2))
    return save_dir
