"""Tiny random Phi-3, MPT and EXAONE-layout checkpoints for the family tests.

- Phi-3 and MPT ("MptForCausalLM") are native Transformers classes.
- "MPTForCausalLM" (capital) has no Transformers class: one variant is the native MPT checkpoint
  with that name in config.json (Transformers maps its model type "mpt" to the native class when
  loaded through AutoModelForCausalLM), the other ships its own modelling file through auto_map,
  an MPT whose LayerNorms (and linear layers) carry biases, as MPT checkpoints with
  `no_bias: false` do.
- "ExaoneForCausalLM" has no Transformers class either: the checkpoint ships a small modelling
  file of its own with EXAONE's module names (transformer.h.N.attn.attention.q_proj, ln_1, ln_2,
  mlp.c_fc_0, ...), registered through auto_map.

Nothing here reaches the hub.
"""

from __future__ import annotations

import json
from pathlib import Path

import torch
import transformers

import tiny_models

VOCAB = tiny_models.VOCAB_SIZE
HIDDEN = 128
N_LAYERS = 2
TOKEN_IDS = dict(pad_token_id=3, bos_token_id=1, eos_token_id=2)


def phi3_config(**kw):
    return transformers.Phi3Config(
        **{
            "vocab_size": VOCAB,
            "hidden_size": HIDDEN,
            "intermediate_size": 256,
            "num_hidden_layers": N_LAYERS,
            "num_attention_heads": 4,
            "num_key_value_heads": 2,
            "max_position_embeddings": 128,
            "original_max_position_embeddings": 128,
            "tie_word_embeddings": False,
            **TOKEN_IDS,
            **kw,
        }
    )


def mpt_config(**kw):
    return transformers.MptConfig(
        **{
            "d_model": HIDDEN,
            "n_heads": 4,
            "n_layers": N_LAYERS,
            "expansion_ratio": 4,
            "max_seq_len": 128,
            "vocab_size": VOCAB,
            **TOKEN_IDS,
            **kw,
        }
    )


# An MPT whose norms and linear layers have biases when `no_bias` is false; shipped as remote code.
MPT_BIAS_MODELING = '''
import torch
from torch import nn
from transformers import MptConfig, MptForCausalLM as _NativeMpt


def _biased(linear):
    out = nn.Linear(linear.in_features, linear.out_features, bias=True)
    out.weight = linear.weight
    return out


class MPTForCausalLM(_NativeMpt):
    config_class = MptConfig

    def __init__(self, config):
        super().__init__(config)
        if not config.no_bias:
            h = config.d_model
            for blk in self.transformer.blocks:
                blk.norm_1.bias = nn.Parameter(torch.zeros(h))
                blk.norm_2.bias = nn.Parameter(torch.zeros(h))
                blk.attn.Wqkv = _biased(blk.attn.Wqkv)
                blk.attn.out_proj = _biased(blk.attn.out_proj)
                blk.ffn.up_proj = _biased(blk.ffn.up_proj)
                blk.ffn.down_proj = _biased(blk.ffn.down_proj)
            self.transformer.norm_f.bias = nn.Parameter(torch.zeros(h))
'''


# A small model with EXAONE's layout: pre-norm decoder blocks with RMS norms, grouped-query
# attention with rotary embeddings under attn.attention, a gated SiLU MLP c_fc_0/c_fc_1 -> c_proj.
EXAONE_MODELING = '''
import math

import torch
import torch.nn.functional as F
from torch import nn
from transformers import GenerationMixin, PretrainedConfig, PreTrainedModel
from transformers.modeling_outputs import CausalLMOutputWithPast


class ExaoneConfig(PretrainedConfig):
    model_type = "exaone"
    keys_to_ignore_at_inference = ["past_key_values"]
    attribute_map = {"num_hidden_layers": "num_layers"}

    def __init__(self, vocab_size=128, max_position_embeddings=128, hidden_size=128, num_layers=2,
                 num_attention_heads=4, num_key_value_heads=2, intermediate_size=256,
                 rope_theta=10000.0, layer_norm_epsilon=1e-5, use_cache=True,
                 tie_word_embeddings=False, **kwargs):
        self.vocab_size = vocab_size
        self.max_position_embeddings = max_position_embeddings
        self.hidden_size = hidden_size
        self.num_layers = num_layers
        self.num_attention_heads = num_attention_heads
        self.num_key_value_heads = num_key_value_heads
        self.intermediate_size = intermediate_size
        self.rope_theta = rope_theta
        self.layer_norm_epsilon = layer_norm_epsilon
        self.use_cache = use_cache
        super().__init__(tie_word_embeddings=tie_word_embeddings, **kwargs)


class ExaoneRMSNorm(nn.Module):
    def __init__(self, hidden_size, eps):
        super().__init__()
        self.weight = nn.Parameter(torch.ones(hidden_size))
        self.eps = eps

    def forward(self, x):
        xf = x.float()
        xf = xf * torch.rsqrt(xf.pow(2).mean(-1, keepdim=True) + self.eps)
        return self.weight * xf.to(x.dtype)


def _rotate_half(x):
    x1, x2 = x.chunk(2, dim=-1)
    return torch.cat((-x2, x1), dim=-1)


class ExaoneSelfAttention(nn.Module):
    def __init__(self, config):
        super().__init__()
        self.num_heads = config.num_attention_heads
        self.num_kv = config.num_key_value_heads
        self.head_dim = config.hidden_size // self.num_heads
        self.rope_theta = config.rope_theta
        h = config.hidden_size
        self.q_proj = nn.Linear(h, self.num_heads * self.head_dim, bias=False)
        self.k_proj = nn.Linear(h, self.num_kv * self.head_dim, bias=False)
        self.v_proj = nn.Linear(h, self.num_kv * self.head_dim, bias=False)
        self.out_proj = nn.Linear(self.num_heads * self.head_dim, h, bias=False)

    def forward(self, hidden_states, attention_mask=None, position_ids=None):
        b, t, _ = hidden_states.shape
        q = self.q_proj(hidden_states).view(b, t, self.num_heads, self.head_dim).transpose(1, 2)
        k = self.k_proj(hidden_states).view(b, t, self.num_kv, self.head_dim).transpose(1, 2)
        v = self.v_proj(hidden_states).view(b, t, self.num_kv, self.head_dim).transpose(1, 2)
        inv = 1.0 / (self.rope_theta ** (torch.arange(0, self.head_dim, 2, device=q.device).float() / self.head_dim))
        freqs = position_ids[:, :, None].float() * inv[None, None, :]
        emb = torch.cat((freqs, freqs), dim=-1)[:, None]
        cos, sin = emb.cos().to(q.dtype), emb.sin().to(q.dtype)
        q = q * cos + _rotate_half(q) * sin
        k = k * cos + _rotate_half(k) * sin
        rep = self.num_heads // self.num_kv
        k = k.repeat_interleave(rep, dim=1)
        v = v.repeat_interleave(rep, dim=1)
        out = F.scaled_dot_product_attention(q, k, v, attn_mask=attention_mask)
        out = out.transpose(1, 2).reshape(b, t, -1)
        return self.out_proj(out), None


class ExaoneAttention(nn.Module):
    def __init__(self, config):
        super().__init__()
        self.attention = ExaoneSelfAttention(config)

    def forward(self, hidden_states, attention_mask=None, position_ids=None):
        return self.attention(hidden_states, attention_mask=attention_mask, position_ids=position_ids)


class ExaoneGatedMLP(nn.Module):
    def __init__(self, config):
        super().__init__()
        h, i = config.hidden_size, config.intermediate_size
        self.c_fc_0 = nn.Linear(h, i, bias=False)
        self.c_fc_1 = nn.Linear(h, i, bias=False)
        self.c_proj = nn.Linear(i, h, bias=False)

    def forward(self, x):
        return self.c_proj(F.silu(self.c_fc_0(x)) * self.c_fc_1(x))


class ExaoneBlock(nn.Module):
    def __init__(self, config):
        super().__init__()
        self.ln_1 = ExaoneRMSNorm(config.hidden_size, config.layer_norm_epsilon)
        self.attn = ExaoneAttention(config)
        self.ln_2 = ExaoneRMSNorm(config.hidden_size, config.layer_norm_epsilon)
        self.mlp = ExaoneGatedMLP(config)

    def forward(self, hidden_states, attention_mask=None, position_ids=None):
        residual = hidden_states
        attn_out = self.attn(self.ln_1(hidden_states), attention_mask=attention_mask, position_ids=position_ids)[0]
        hidden_states = residual + attn_out
        hidden_states = hidden_states + self.mlp(self.ln_2(hidden_states))
        return (hidden_states,)


class ExaonePreTrainedModel(PreTrainedModel):
    config_class = ExaoneConfig
    base_model_prefix = "transformer"
    _no_split_modules = ["ExaoneBlock"]

    def _init_weights(self, module):
        if isinstance(module, (nn.Linear, nn.Embedding)):
            module.weight.data.normal_(0.0, 0.02)
        elif isinstance(module, ExaoneRMSNorm):
            module.weight.data.fill_(1.0)


class ExaoneModel(ExaonePreTrainedModel):
    def __init__(self, config):
        super().__init__(config)
        self.wte = nn.Embedding(config.vocab_size, config.hidden_size)
        self.h = nn.ModuleList([ExaoneBlock(config) for _ in range(config.num_layers)])
        self.ln_f = ExaoneRMSNorm(config.hidden_size, config.layer_norm_epsilon)
        self.post_init()

    def forward(self, input_ids, attention_mask=None):
        b, t = input_ids.shape
        hidden_states = self.wte(input_ids)
        position_ids = torch.arange(t, device=input_ids.device)[None].expand(b, t)
        causal = torch.ones(t, t, dtype=torch.bool, device=input_ids.device).tril()
        mask = causal[None, None].expand(b, 1, t, t)
        if attention_mask is not None:
            keep = attention_mask[:, None, None, :].bool()
            eye = torch.eye(t, dtype=torch.bool, device=input_ids.device)[None, None]
            mask = mask & (keep | eye)
        for block in self.h:
            hidden_states = block(hidden_states, attention_mask=mask, position_ids=position_ids)[0]
        return self.ln_f(hidden_states)


class ExaoneForCausalLM(ExaonePreTrainedModel, GenerationMixin):
    def __init__(self, config):
        super().__init__(config)
        self.transformer = ExaoneModel(config)
        self.lm_head = nn.Linear(config.hidden_size, config.vocab_size, bias=False)
        self.post_init()

    def forward(self, input_ids=None, attention_mask=None, use_cache=None, **kwargs):
        logits = self.lm_head(self.transformer(input_ids, attention_mask=attention_mask))
        return CausalLMOutputWithPast(logits=logits)
'''

EXAONE_CONFIG = dict(
    vocab_size=VOCAB,
    max_position_embeddings=128,
    hidden_size=HIDDEN,
    num_layers=N_LAYERS,
    num_attention_heads=4,
    num_key_value_heads=2,
    intermediate_size=256,
    **TOKEN_IDS,
)

# Checkpoint kinds: name -> (architecture in config.json, needs trust_remote_code)
KINDS = {
    "phi3": ("Phi3ForCausalLM", False),
    "mpt": ("MptForCausalLM", False),
    "mpt_upper": ("MPTForCausalLM", True),
    "mpt_bias": ("MPTForCausalLM", True),
    "exaone": ("ExaoneForCausalLM", True),
}


def _spread_norms(model, seed):
    """Give norm weights (and biases) some spread so that smoothing has something to move."""
    gen = torch.Generator().manual_seed(seed + 1)
    with torch.no_grad():
        for name, p in model.named_parameters():
            if "norm" in name or ".ln_" in name:
                if name.endswith("bias"):
                    p.copy_(torch.rand(p.shape, generator=gen) - 0.5)
                else:
                    p.copy_(torch.rand(p.shape, generator=gen) + 0.5)


def _write_remote_code(save_dir: Path, filename: str, source: str, auto_map: dict, **cfg_updates):
    (save_dir / filename).write_text(source)
    cfg_path = save_dir / "config.json"
    cfg = json.loads(cfg_path.read_text())
    cfg["auto_map"] = auto_map
    cfg.update(cfg_updates)
    cfg_path.write_text(json.dumps(cfg, indent=2))


def _load_module(source: str, name: str):
    import types

    mod = types.ModuleType(name)
    exec(compile(source, name, "exec"), mod.__dict__)
    return mod


def build_model(kind: str, seed: int = 0):
    """An in-memory tiny random model of `kind` (float32), norms spread, biases random."""
    torch.manual_seed(seed)
    if kind == "phi3":
        model = transformers.Phi3ForCausalLM(phi3_config())
    elif kind in ("mpt", "mpt_upper"):
        model = transformers.MptForCausalLM(mpt_config())
    elif kind == "mpt_bias":
        mod = _load_module(MPT_BIAS_MODELING, "tiny_mpt_bias")
        model = mod.MPTForCausalLM(mpt_config(no_bias=False))
        gen = torch.Generator().manual_seed(seed + 2)
        with torch.no_grad():
            for name, p in model.named_parameters():
                if name.endswith(".bias") and "norm" not in name:
                    p.copy_((torch.rand(p.shape, generator=gen) - 0.5) * 0.2)
    elif kind == "exaone":
        mod = _load_module(EXAONE_MODELING, "tiny_exaone")
        model = mod.ExaoneForCausalLM(mod.ExaoneConfig(**EXAONE_CONFIG))
    else:
        raise KeyError(kind)
    _spread_norms(model, seed)
    return model.eval()


def make_checkpoint(save_dir: Path, kind: str, seed: int = 0) -> Path:
    """Save a tiny random checkpoint of `kind` (with a tokenizer) into `save_dir`."""
    save_dir = Path(save_dir)
    save_dir.mkdir(parents=True, exist_ok=True)
    arch, _ = KINDS[kind]
    model = build_model(kind, seed)
    model.config.torch_dtype = torch.float32
    model.save_pretrained(save_dir)
    tiny_models.make_tokenizer(save_dir)
    cfg_path = save_dir / "config.json"
    cfg = json.loads(cfg_path.read_text())
    cfg["architectures"] = [arch]
    cfg.pop("auto_map", None)
    cfg_path.write_text(json.dumps(cfg, indent=2))
    if kind == "mpt_bias":
        _write_remote_code(save_dir, "modeling_mpt_bias.py", MPT_BIAS_MODELING,
                           {"AutoModelForCausalLM": "modeling_mpt_bias.MPTForCausalLM"})
    elif kind == "exaone":
        _write_remote_code(save_dir, "modeling_exaone.py", EXAONE_MODELING,
                           {"AutoConfig": "modeling_exaone.ExaoneConfig",
                            "AutoModelForCausalLM": "modeling_exaone.ExaoneForCausalLM"},
                           model_type="exaone")
    return save_dir


def load(path: Path, kind: str):
    """Load a checkpoint made by make_checkpoint the way `quantize` does for its kind."""
    _, remote = KINDS[kind]
    if remote:
        return transformers.AutoModelForCausalLM.from_pretrained(path, trust_remote_code=True).eval()
    cls = getattr(transformers, KINDS[kind][0])
    return cls.from_pretrained(path).eval()


def load_config(path: Path, kind: str):
    _, remote = KINDS[kind]
    return transformers.AutoConfig.from_pretrained(path, trust_remote_code=remote)
