"""Plain-Python stand-ins for definitions that other areas of qor_core provide.

`fill_missing(qor, monkeypatch)` installs a stand-in only where the module does not yet provide
the real definition, so the pipeline tests exercise the stages' own wiring on a real model while
those areas are still being built, and run against the real definitions once they are there.
"""

from __future__ import annotations

import contextlib
import gc

import torch


# ------------------------------------------------------------------ execution support
@contextlib.contextmanager
def offload_blocks(model, offload_modules, device, offload):
    model.to(device)
    yield


def release_memory(*args, **kwargs):
    gc.collect()


def replace_submodule(model, name, new_module):
    parent = model if "." not in name else model.get_submodule(name.rsplit(".", 1)[0])
    setattr(parent, name.rsplit(".", 1)[-1], new_module)


# ------------------------------------------------------------------ calibration algorithms
def make_max_input_stats_hook(max_input_stats, dim=-1):
    def maker(name):
        def hook(module, args, output):
            x = args[0].detach().abs()
            x = x.reshape(-1, x.shape[-1]).max(dim=dim).values
            old = max_input_stats.get(name)
            max_input_stats[name] = x if old is None else torch.maximum(old, x)

        return hook

    return maker


def make_mean_input_stats_hook(mean_input_stats, dim=-1):
    def maker(name):
        def hook(module, args, output):
            x = args[0].detach().abs()
            x = x.reshape(-1, x.shape[-1]).mean(dim=dim)
            old = mean_input_stats.get(name)
            mean_input_stats[name] = x if old is None else torch.stack([old, x]).mean(dim=0)

        return hook

    return maker


def make_awq_search_hook(module_name, inp_stat, target_weights, loss_dict, quant_dtype, pbar, quant_scheme,
                         n_grid=20, quant_group_size=None, quantize_input=False):
    def hook(module, args, kwargs, output):
        losses = loss_dict.get(module_name, {})
        for key in [None] + [i * 1.0 / n_grid for i in range(n_grid)]:
            losses[key] = losses.get(key, 0.0) + (0.0 if key is None else 1.0)
        pbar.update(1)
        loss_dict[module_name] = losses

    return hook


def apply_awq_scales(loss_dict_per_module, inp_stat, pre_act_params, post_act_params, quant_group_size=None):
    best = min(loss_dict_per_module, key=loss_dict_per_module.get)
    if best is None:
        return
    s = inp_stat.float().pow(best).clamp(min=1e-4).view(-1)
    s = s / (s.max() * s.min()).sqrt()
    for p in pre_act_params:
        p.data.div_(s.view(-1, 1) if p.dim() == 2 else s)
    for p in post_act_params:
        p.data.mul_(s.view(1, -1))


def make_clip_search_hook(module_name, loss_dict, pbar, quant_dtype, quant_scheme, quant_group_size=None,
                          n_grid=20, max_shrink=0.5):
    def hook(module, args, kwargs, output):
        losses = loss_dict.get(module_name, {})
        for i in range(int(max_shrink * n_grid)):
            r = 1 - i / n_grid
            losses[r] = losses.get(r, 0.0) + float(i)
        pbar.update(1)
        loss_dict[module_name] = losses

    return hook


def apply_clip(clip_val, target_param, quant_group_size):
    w = target_param.data
    rows = w.reshape(-1, quant_group_size or w.shape[-1])
    w.copy_(torch.clamp(rows, -clip_val, clip_val).reshape(w.shape))


# ------------------------------------------------------------------ method tables
def _tables(qor):
    M, S = qor.QuantMethod, qor.SmoothingScheme
    modules = {M.FP8: {0: qor.Fp8StaticActLinear, 1: qor.Fp8StaticActLinear, 2: qor.Fp8DynamicActLinear},
               M.INT8: {0: qor.Int8Linear, 1: qor.Int8Linear},
               M.AWQ: {0: qor.AwqLinear, 1: qor.AwqLinear}}
    schemes = {M.FP8: {0: S.NO_SMOOTHING, 1: S.DYNAMIC, 2: S.DYNAMIC},
               M.INT8: {0: S.STATIC, 1: S.DYNAMIC},
               M.AWQ: {0: S.STATIC, 1: S.DYNAMIC}}
    return modules, schemes


def _refusal(qor, method, levels):
    return qor.NotSupportedError(
        f"`{qor.QuantMethod(method).value}` quantization only supports following pedantic_levels: {list(levels)}")


def table_readers(qor):
    def get_quant_module_type(method, dynamic, pedantic_level):
        if dynamic is not None:
            if method == qor.QuantMethod.FP8:
                return qor.Fp8DynamicActLinear if dynamic else qor.Fp8StaticActLinear
            if method == qor.QuantMethod.INT8:
                if dynamic:
                    return qor.Int8Linear
                raise qor.NotSupportedError("Currently, QOR does not support static int8 quantization.")
            if method == qor.QuantMethod.AWQ:
                if dynamic:
                    return qor.AwqLinear
                raise qor.NotSupportedError("AWQ only supports dynamic quantization.")
        levels = _tables(qor)[0][method]
        try:
            return levels[pedantic_level]
        except KeyError as e:
            raise _refusal(qor, method, levels) from e

    def get_smoothing_scheme(method, dynamic_quant, pedantic_level):
        if dynamic_quant is not None:
            return qor.SmoothingScheme.DYNAMIC
        levels = _tables(qor)[1][method]
        try:
            return levels[pedantic_level]
        except KeyError as e:
            raise _refusal(qor, method, levels) from e

    return get_quant_module_type, get_smoothing_scheme


# ------------------------------------------------------------------ Llama hooks
def llama_hooks(qor):
    SmoothingGroup, QuantTargetLayers = qor.SmoothingGroup, qor.QuantTargetLayers

    class _Hook:
        def __init__(self, num_tf_blocks, tf_block_prefix):
            self.num_tf_blocks, self.tf_block_prefix = num_tf_blocks, tf_block_prefix

        def prefixes(self):
            return [f"{self.tf_block_prefix}{i}" for i in range(self.num_tf_blocks)]

    class ModelHook(_Hook):
        def get_tf_blocks(self, model):
            return model.model.layers

        get_inspect_module_types = property(lambda self: (torch.nn.Linear,))
        get_ignore_module_names = property(lambda self: ["lm_head"])
        get_pre_smoothing_replace_module_map = property(lambda self: {})
        get_post_smoothing_replace_module_map = property(lambda self: {})

    class PerTensorQuantHook(_Hook):
        @property
        def get_target_layers(self):
            out = []
            for p in self.prefixes():
                for group in (["self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj"], ["self_attn.o_proj"],
                              ["mlp.up_proj", "mlp.gate_proj"], ["mlp.down_proj"]):
                    out.append(QuantTargetLayers(target_layer_names=[f"{p}.{s}" for s in group]))
            return out

    class PerChannelQuantHook(PerTensorQuantHook):
        @property
        def get_target_layers(self):
            return [QuantTargetLayers(target_layer_names=[n]) for g in super().get_target_layers
                    for n in g.target_layer_names]

    class SmoothingHook(_Hook):
        default_smoothing_alpha = property(lambda self: 0.8)

        @property
        def get_smoothing_groups(self):
            out = []
            for p in self.prefixes():
                out.append(SmoothingGroup([f"{p}.input_layernorm.weight"],
                                          [f"{p}.self_attn.{x}_proj.weight" for x in "qkv"], f"{p}.self_attn.q_proj"))
                out.append(SmoothingGroup([f"{p}.post_attention_layernorm.weight"],
                                          [f"{p}.mlp.up_proj.weight", f"{p}.mlp.gate_proj.weight"], f"{p}.mlp.up_proj"))
            return out

    class AwqHook(_Hook):
        @property
        def get_scale_search_groups(self):
            out = {}
            for p in self.prefixes():
                out[f"{p}.self_attn"] = SmoothingGroup([f"{p}.input_layernorm.weight"],
                                                       [f"{p}.self_attn.{x}_proj.weight" for x in "qkv"],
                                                       f"{p}.self_attn.q_proj")
                out[f"{p}.mlp"] = SmoothingGroup([f"{p}.post_attention_layernorm.weight"],
                                                 [f"{p}.mlp.up_proj.weight", f"{p}.mlp.gate_proj.weight"],
                                                 f"{p}.mlp.up_proj")
                out[f"{p}.mlp.down_proj"] = SmoothingGroup([f"{p}.mlp.up_proj.weight"], [f"{p}.mlp.down_proj.weight"],
                                                           f"{p}.mlp.down_proj")
            return out

        @property
        def get_clip_layer_names(self):
            return [f"{p}.{s}" for p in self.prefixes()
                    for s in ("self_attn.v_proj", "self_attn.o_proj", "mlp.up_proj", "mlp.gate_proj", "mlp.down_proj")]

    class LlamaModelHookFactory:
        def __init__(self, model_config):
            self.model_config = model_config
            self.tf_block_prefix = "model.layers."
            self.num_tf_blocks = model_config.num_hidden_layers

        def _args(self):
            return self.num_tf_blocks, self.tf_block_prefix

        def get_model_hook(self):
            return ModelHook(*self._args())

        def get_per_tensor_quant_hook(self):
            return PerTensorQuantHook(*self._args())

        def get_per_channel_quant_hook(self):
            return PerChannelQuantHook(*self._args())

        def get_smoothing_hook(self):
            return SmoothingHook(*self._args())

        def get_awq_hook(self):
            return AwqHook(*self._args())

        def get_quant_hook_for_scheme(self, quant_layer_type):
            scheme = quant_layer_type.quant_scheme
            if scheme in (qor.QuantScheme.PER_CHANNEL, qor.QuantScheme.PER_GROUP):
                return self.get_per_channel_quant_hook()
            if scheme == qor.QuantScheme.PER_TENSOR:
                return self.get_per_tensor_quant_hook()
            raise qor.NotSupportedError()

    return LlamaModelHookFactory


# ------------------------------------------------------------------ quantized modules
def _from_targets_standin(cls, target_names, ctx):
    if cls.__name__ == "Fp8StaticActLinear":
        assert ctx.inp_stats is not None and any(n in ctx.inp_stats for n in target_names)
    else:
        assert len(target_names) == 1
    if cls.__name__ == "AwqLinear":
        assert ctx.quant_group_size is not None
    out = []
    for name in target_names:
        layer = ctx.model.get_submodule(name)
        module = cls.__new__(cls)
        torch.nn.Module.__init__(module)
        module.inner = layer
        module.forward = layer.forward
        out.append(module)
    return out


def _from_targets_built(cls, qor):
    try:
        cls.from_targets([], qor.QuantContext(model=torch.nn.Module()))
    except TypeError as e:
        return "not built yet" not in str(e)
    except Exception:
        pass
    return True


def fill_missing(qor, monkeypatch):
    """Install the stand-ins for whatever the module does not provide yet; returns their names."""
    filled = []

    def fill(name, value):
        if not hasattr(qor, name):
            monkeypatch.setattr(qor, name, value, raising=False)
            filled.append(name)

    for fn in (offload_blocks, release_memory, replace_submodule, make_max_input_stats_hook,
               make_mean_input_stats_hook, make_awq_search_hook, apply_awq_scales, make_clip_search_hook, apply_clip):
        fill(fn.__name__, fn)
    get_type, get_scheme = table_readers(qor)
    fill("get_quant_module_type", get_type)
    fill("get_smoothing_scheme", get_scheme)
    fill("LlamaModelHookFactory", llama_hooks(qor))
    for name in ("Fp8StaticActLinear", "Fp8DynamicActLinear", "Int8Linear", "AwqLinear"):
        cls = getattr(qor, name)
        if not _from_targets_built(cls, qor):
            monkeypatch.setattr(cls, "from_targets", classmethod(_from_targets_standin))
            filled.append(f"{name}.from_targets")
    return filled
