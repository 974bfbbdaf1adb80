"""The calibration writers change a model's parameters as their data, whatever the caller's grad
mode, on a model as from_pretrained returns it (every parameter requires grad) and on one loaded
under torch.inference_mode() (every parameter an inference tensor): they write what they write
inside inference mode, record nothing, and every parameter stays the leaf it was. A call that
fails leaves every tensor as it was."""

import contextlib
import copy

import pytest
import torch
import transformers
from torch.utils.data import DataLoader

import qor_core as q
import tiny_models

GROUP = 128
STAT = "model.layers.0.self_attn.q_proj"

# How the model (and any other tensor a call writes) was made.
LOADS = {"loaded": contextlib.nullcontext, "loaded in inference mode": torch.inference_mode}
MODES = {"no_grad": torch.no_grad, "enable_grad": torch.enable_grad, "inference_mode": torch.inference_mode}


@pytest.fixture(scope="module")
def calibration(tiny_llama):
    model = transformers.LlamaForCausalLM.from_pretrained(tiny_llama)
    tokenizer = transformers.AutoTokenizer.from_pretrained(tiny_llama)
    loader = DataLoader(tiny_models.calib_batches(tokenizer, n=2, length=16), batch_size=2)
    hook = q.get_model_hook_factory(model.config).get_model_hook()
    ctx = q.QuantContext(model=model, calib_dataloader=loader)
    with torch.inference_mode():
        q.CollectStatsStage(hook.get_inspect_module_types, hook.get_ignore_module_names, device="cpu",
                            collect_stat_type=q.CollectStatType.MEAN).run(ctx)
    return tiny_llama, loader, ctx.inp_stats


def load(path, how):
    with LOADS[how]():
        model = transformers.LlamaForCausalLM.from_pretrained(path)
    assert all(p.requires_grad and p.is_inference() == (how != "loaded") for p in model.parameters())
    return model


def block(model):
    return model.model.layers[0]


# Each call writes into `model` and returns the other tensor it wrote, if any; `made` is the
# context in which the model was loaded, for tensors that the call makes itself.
def apply_clip(model, loader, stats, made):
    w = block(model).self_attn.q_proj.weight
    bound = w.detach().reshape(-1, GROUP).abs().amax(1, keepdim=True) * 0.5
    q.apply_clip(bound, w, GROUP)


def apply_awq_scales(model, loader, stats, made):
    attn = block(model).self_attn
    q.apply_awq_scales({None: 2.0, 0.25: 1.0, 0.5: 1.5}, inp_stat=stats[STAT],
                       pre_act_params=[block(model).input_layernorm.weight],
                       post_act_params=[attn.q_proj.weight, attn.k_proj.weight, attn.v_proj.weight],
                       quant_group_size=GROUP)


def activation(made):
    with made():
        return torch.randn(2, 16, 128, generator=torch.Generator().manual_seed(0))


def apply_smoothing_scale(model, loader, stats, made):
    attn = block(model).self_attn
    x = activation(made)
    q.apply_smoothing_scale((x,), {}, [attn.q_proj.weight, attn.k_proj.weight, attn.v_proj.weight],
                            stats[STAT].clamp_min(1e-2).sqrt())
    return x


def smoothing_stage(model, loader, stats, made):
    max_stats = {name: t.clamp_min(1e-2) * 3 for name, t in stats.items()}
    q.SmoothingStage(q.get_model_hook_factory(model.config).get_smoothing_hook()).run(
        q.QuantContext(model=model, inp_stats=max_stats))


def clip_search_stage(model, loader, stats, made, hook=None):
    stage = q.ClipSearchStage(hook or q.get_model_hook_factory(model.config).get_awq_hook(), q.QuantDtype.UINT4,
                              GROUP, "cpu")
    stage.n_grid = 10
    stage.run(q.QuantContext(model=model, calib_dataloader=loader))


def awq_search_stage(model, loader, stats, made, hook=None):
    stage = q.AwqSearchStage(hook or q.get_model_hook_factory(model.config).get_awq_hook(), q.AwqLinear,
                             quant_group_size=GROUP, device="cpu")
    stage.n_grid = 4
    stage.run(q.QuantContext(model=model, calib_dataloader=loader, inp_stats=stats))


@pytest.mark.parametrize("how", LOADS)
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("call", [apply_clip, apply_awq_scales, apply_smoothing_scale, smoothing_stage,
                                  clip_search_stage, awq_search_stage], ids=lambda f: f.__name__)
def test_writes_match_a_run_in_inference_mode(calibration, call, mode, how):
    path, loader, stats = calibration
    reference, subject = load(path, how), load(path, how)
    with torch.inference_mode():
        reference_out = call(reference, loader, stats, LOADS[how])
    original = {name: p.detach().clone() for name, p in subject.named_parameters()}
    params = dict(subject.named_parameters())
    with MODES[mode]():
        out = call(subject, loader, stats, LOADS[how])
    changed = False
    for (name, p), ref in zip(subject.named_parameters(), reference.parameters()):
        assert p is params[name] and isinstance(p, torch.nn.Parameter), name
        assert p.requires_grad and p.is_leaf and p.grad_fn is None and p.grad is None, name
        assert p.is_inference() == (how != "loaded"), name
        assert torch.equal(p, ref), name
        changed |= not torch.equal(p, original[name])
    assert changed
    if out is not None:
        assert torch.equal(out, reference_out)


# ------------------------------------------------------------------ failures leave everything as it was
class WithExtra:
    """The tiny Llama's AWQ hook with one more scale-search group or clip layer at the end."""

    def __init__(self, model, group=None, clip_layer=None):
        self.hook = q.get_model_hook_factory(model.config).get_awq_hook()
        self.group, self.clip_layer = group, clip_layer

    @property
    def get_scale_search_groups(self):
        return {**self.hook.get_scale_search_groups, **self.group}

    @property
    def get_clip_layer_names(self):
        return self.hook.get_clip_layer_names + [self.clip_layer]


def awq_producer_of_another_size(model, loader, stats, made, kept):
    # the key projection's 64 rows cannot take the 128 scales: the norm before it stays as it is
    attn = block(model).self_attn
    q.apply_awq_scales({None: 2.0, 0.25: 1.0}, inp_stat=stats[STAT],
                       pre_act_params=[block(model).input_layernorm.weight, attn.k_proj.weight],
                       post_act_params=[attn.q_proj.weight, attn.v_proj.weight], quant_group_size=GROUP)


def smoothing_weight_of_another_width(model, loader, stats, made, kept):
    layer = block(model)
    kept.append(activation(made))
    q.apply_smoothing_scale((kept[0],), {}, [layer.self_attn.q_proj.weight, layer.mlp.down_proj.weight],
                            stats[STAT].clamp_min(1e-2).sqrt())


def smoothing_weight_of_an_integer_dtype(model, loader, stats, made, kept):
    kept.append(activation(made))
    q.apply_smoothing_scale((kept[0],), {}, [block(model).self_attn.q_proj.weight, torch.ones(4, 128, dtype=torch.long)],
                            stats[STAT].clamp_min(1e-2).sqrt())


def awq_search_with_a_missing_parameter(model, loader, stats, made, kept):
    # the last group names a producer the model does not hold; the groups before it are searched
    group = q.SmoothingGroup(["model.layers.1.self_attn.missing.weight"], ["model.layers.1.self_attn.o_proj.weight"],
                             "model.layers.1.self_attn.o_proj")
    awq_search_stage(model, loader, stats, made, WithExtra(model, group={"model.layers.1.self_attn.o_proj": group}))


def clip_search_with_a_layer_that_never_ran(model, loader, stats, made, kept):
    with made():
        model.model.layers[1].unused = torch.nn.Linear(128, 128)
    clip_search_stage(model, loader, stats, made, WithExtra(model, clip_layer="model.layers.1.unused"))


@pytest.mark.parametrize("how", LOADS)
@pytest.mark.parametrize("call, error, match", [pytest.param(*row, id=row[0].__name__) for row in [
    (awq_producer_of_another_size, RuntimeError, r"size of tensor a \(64\) must match the size of tensor b \(128\)"),
    (smoothing_weight_of_another_width, RuntimeError, r"size of tensor a \(256\) must match the size of tensor b \(128\)"),
    (smoothing_weight_of_an_integer_dtype, RuntimeError, "result type Float can't be cast to the desired output type Long"),
    (awq_search_with_a_missing_parameter, AttributeError, "has no attribute `missing`"),
    (clip_search_with_a_layer_that_never_ran, KeyError, "model.layers.1.unused"),
]])
def test_a_failing_write_changes_nothing(calibration, call, error, match, how):
    path, loader, stats = calibration
    model = load(path, how)
    before = {name: t.clone() for name, t in model.state_dict().items()}
    kept = []
    with pytest.raises(error, match=match):
        call(model, loader, stats, LOADS[how], kept)
    for name, t in model.state_dict().items():
        if name in before:
            assert torch.equal(t, before[name]), name
    for t in kept:  # the activation handed to the writer
        assert torch.equal(t, activation(LOADS[how]))
