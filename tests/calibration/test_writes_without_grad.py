"""The calibration writers change a model's parameters as their data, whatever the caller's grad
mode: on a model as from_pretrained returns it (every parameter requires grad), called outside
inference mode, they write what they write under inference mode and record nothing."""

import copy

import pytest
import torch
import transformers
from torch.utils.data import DataLoader

import qor_core as q
import tiny_models

GROUP = 128


@pytest.fixture(scope="module")
def loaded(tiny_llama):
    model = transformers.LlamaForCausalLM.from_pretrained(tiny_llama)
    assert all(p.requires_grad for p in model.parameters())
    tokenizer = transformers.AutoTokenizer.from_pretrained(tiny_llama)
    loader = DataLoader(tiny_models.calib_batches(tokenizer, n=2, length=16), batch_size=2)
    hook = q.get_model_hook_factory(model.config).get_model_hook()
    ctx = q.QuantContext(model=copy.deepcopy(model), calib_dataloader=loader)
    with torch.inference_mode():
        q.CollectStatsStage(hook.get_inspect_module_types, hook.get_ignore_module_names, device="cpu",
                            collect_stat_type=q.CollectStatType.MEAN).run(ctx)
    return model, loader, ctx.inp_stats


def block(model):
    return model.model.layers[0]


def apply_clip(model, loader, stats):
    w = block(model).self_attn.q_proj.weight
    bound = w.detach().reshape(-1, GROUP).abs().amax(1, keepdim=True) * 0.5
    q.apply_clip(bound, w, GROUP)


def apply_awq_scales(model, loader, stats):
    attn = block(model).self_attn
    q.apply_awq_scales({None: 2.0, 0.25: 1.0, 0.5: 1.5}, inp_stat=stats["model.layers.0.self_attn.q_proj"],
                       pre_act_params=[block(model).input_layernorm.weight],
                       post_act_params=[attn.q_proj.weight, attn.k_proj.weight, attn.v_proj.weight],
                       quant_group_size=GROUP)


def clip_search_stage(model, loader, stats):
    hook = q.get_model_hook_factory(model.config).get_awq_hook()
    stage = q.ClipSearchStage(hook, q.QuantDtype.UINT4, GROUP, "cpu")
    stage.n_grid = 10
    stage.run(q.QuantContext(model=model, calib_dataloader=loader))


def awq_search_stage(model, loader, stats):
    hook = q.get_model_hook_factory(model.config).get_awq_hook()
    stage = q.AwqSearchStage(hook, q.AwqLinear, quant_group_size=GROUP, device="cpu")
    stage.n_grid = 4
    stage.run(q.QuantContext(model=model, calib_dataloader=loader, inp_stats=stats))


@pytest.mark.parametrize("call", [apply_clip, apply_awq_scales, clip_search_stage, awq_search_stage],
                         ids=lambda f: f.__name__)
def test_writes_record_nothing_for_gradients(loaded, call):
    model, loader, stats = loaded
    reference, subject = copy.deepcopy(model), copy.deepcopy(model)
    with torch.inference_mode():
        call(reference, loader, stats)
    with torch.enable_grad():
        call(subject, loader, stats)
    changed = False
    for (name, p), ref, org in zip(subject.named_parameters(), reference.parameters(), model.parameters()):
        assert p.requires_grad and p.is_leaf and p.grad_fn is None and p.grad is None, name
        assert torch.equal(p, ref), name
        changed |= not torch.equal(p, org)
    assert changed
