import copy

import pytest
import torch

import qor_core
import tiny_models
from test_scales import block_groups, collect_mean_stats

UINT4 = qor_core.QuantDtype.UINT4
PER_GROUP = qor_core.QuantScheme.PER_GROUP


def install_search(model, stats, loss_dict, pbar, n_grid, blocks=(0, 1), **kw):
    handles = []
    for i in blocks:
        for name, _, post, stat in block_groups(f"model.layers.{i}"):
            hook = qor_core.make_awq_search_hook(
                module_name=name, inp_stat=stats[stat], target_weights=[model.get_parameter(p) for p in post],
                loss_dict=loss_dict, quant_dtype=UINT4, pbar=pbar, quant_scheme=PER_GROUP, n_grid=n_grid,
                quant_group_size=128, **kw)
            handles.append(model.get_submodule(name).register_forward_hook(hook, with_kwargs=True))
    return handles


def run_search(model, batches, n_grid=20, blocks=(0, 1), pbar=None):
    stats = collect_mean_stats(model, batches)
    loss_dict = {}
    handles = install_search(model, stats, loss_dict, pbar or type("P", (), {"update": lambda self: None})(),
                             n_grid, blocks)
    try:
        with torch.inference_mode():
            logits = [model(**b, use_cache=False).logits for b in batches]
    finally:
        for h in handles:
            h.remove()
    return loss_dict, stats, logits


def reference_losses(model, batches, stats, name, post, n_grid):
    """The search of one group written out: every candidate, every batch, summed in float64."""
    module = model.get_submodule(name)
    calls = []
    h = module.register_forward_hook(
        lambda m, a, k, y: calls.append((a, dict(k), y[0] if isinstance(y, tuple) else y)), with_kwargs=True)
    with torch.inference_mode():
        for b in batches:
            model(**b, use_cache=False)
    h.remove()
    weights = [model.get_parameter(p) for p in post]
    stat = stats[[s for n, _, _, s in block_groups(name.split(".self_attn")[0].split(".mlp")[0]) if n == name][0]]
    losses = {}
    with torch.inference_mode():
        w_stat = qor_core.compute_weight_stat(weights, 128)
        for key in [None] + [i / n_grid for i in range(n_grid)]:
            total = 0.0
            for a, k, org in calls:
                saved = [w.clone() for w in weights]
                a, k = copy.deepcopy(a), copy.deepcopy(k)
                if key is not None:
                    s = qor_core.compute_awq_scales(key, stat, w_stat)
                    x = a[0] if a else next(iter(k.values()))
                    x.div_(s)
                    for w in weights:
                        w.mul_(s)
                q = qor_core.fake_quantize(torch.cat(weights), UINT4, PER_GROUP, False, 128)
                for w, part in zip(weights, q.split([w.shape[0] for w in weights])):
                    w.copy_(part)
                out = module(*a, **k)
                out = out[0] if isinstance(out, tuple) else out
                total += (out.double() - org.double()).pow(2).sum().item()
                for w, s_ in zip(weights, saved):
                    w.copy_(s_)
            losses[key] = total
    return losses


def test_search_losses_and_choice_on_tiny_llama(pbar):
    model = tiny_models.make_model("llama")
    batches = tiny_models.random_token_batches(n=2)
    before = {n: p.detach().clone() for n, p in model.state_dict().items()}
    with torch.inference_mode():
        plain = [model(**b, use_cache=False).logits for b in batches]
    loss_dict, stats, logits = run_search(model, batches, n_grid=8, pbar=pbar)

    # The model is left as it was found and its output is untouched.
    assert all(torch.equal(before[n], p) for n, p in model.state_dict().items())
    assert all(torch.equal(a, b) for a, b in zip(plain, logits))
    assert pbar.n == 6 * len(batches)
    names = [n for i in (0, 1) for n, *_ in block_groups(f"model.layers.{i}")]
    assert set(loss_dict) == set(names)
    for name in names:
        assert list(loss_dict[name]) == [None] + [i * 1.0 / 8 for i in range(8)]

    for name, _, post, _ in block_groups("model.layers.0"):
        ref = reference_losses(model, batches, stats, name, post, 8)
        got = loss_dict[name]
        for key in ref:
            assert got[key] == pytest.approx(ref[key], rel=1e-4, abs=1e-9)
        assert min(got, key=got.get) == min(ref, key=ref.get)


def test_search_on_float16_matches_float32():
    model = tiny_models.make_model("llama")
    batches = tiny_models.random_token_batches(n=2)
    loss32, _, _ = run_search(model, batches, n_grid=10)
    loss16, _, _ = run_search(copy.deepcopy(model).half(), batches, n_grid=10)
    for name, table in loss32.items():
        half = loss16[name]
        # No overflow: every float16 loss is finite and close to its float32 value.
        for key, value in table.items():
            assert half[key] == pytest.approx(value, rel=0.05), (name, key)
        c32, c16 = min(table, key=table.get), min(half, key=half.get)
        one_step = c32 is not None and c16 is not None and abs(c32 - c16) <= 1 / 10 + 1e-9
        # Farther apart only on a near-tie: float16's pick is as good as float32's own.
        assert c32 == c16 or one_step or table[c16] <= table[c32] * 1.01, name


def test_search_restores_weights_when_a_trial_fails(monkeypatch):
    model = tiny_models.make_model("llama")
    batches = tiny_models.random_token_batches(n=1)
    stats = collect_mean_stats(model, batches)
    before = {n: p.detach().clone() for n, p in model.state_dict().items()}
    calls = []
    real = qor_core.fake_quant_loss

    def failing(**kw):
        calls.append(1)
        if len(calls) == 4:
            raise RuntimeError("trial failed")
        return real(**kw)

    monkeypatch.setattr(qor_core, "fake_quant_loss", failing)
    loss_dict = {}
    handles = install_search(model, stats, loss_dict, type("P", (), {"update": lambda self: None})(), 8, blocks=(0,))
    with pytest.raises(RuntimeError, match="trial failed"), torch.inference_mode():
        model(**batches[0], use_cache=False)
    for h in handles:
        h.remove()
    assert all(torch.equal(before[n], p) for n, p in model.state_dict().items())
    assert "model.layers.0.self_attn" not in loss_dict


class Recorder(torch.nn.Module):
    def __init__(self, out_features=4, in_features=8):
        super().__init__()
        self.proj = torch.nn.Linear(in_features, out_features, bias=False)
        self.seen = []

    def forward(self, hidden_states=None, mask=None):
        self.seen.append(hidden_states.clone())
        return self.proj(hidden_states), "extra"


def test_fake_quant_forward_keeps_callers_inputs():
    torch.manual_seed(0)
    mod = Recorder()
    h = torch.randn(3, 8) * 4
    kwargs = {"hidden_states": h, "mask": None}
    counter = []
    mod.proj.register_forward_hook(lambda *a: counter.append(1))
    with torch.inference_mode():
        for _ in range(2):
            out = qor_core.fake_quant_forward(mod, (), kwargs, [mod.proj.weight], qor_core.QuantDtype.INT8, None,
                                              True, qor_core.QuantScheme.PER_CHANNEL)
    assert kwargs["hidden_states"] is h
    expected = qor_core.fake_quantize(h, qor_core.QuantDtype.INT8, qor_core.QuantScheme.PER_CHANNEL, True)
    # Both calls saw the input quantized once, not a second time.
    assert torch.equal(mod.seen[0], expected) and torch.equal(mod.seen[1], expected)
    assert out.shape == (3, 4) and counter == []
    mod.proj(h)
    assert counter == [1]


def test_fake_quant_forward_quantizes_the_group_together():
    torch.manual_seed(0)
    a, b = torch.nn.Linear(8, 3, bias=False), torch.nn.Linear(8, 5, bias=False)
    mod = torch.nn.Sequential(a)
    wa, wb = a.weight.detach().clone(), b.weight.detach().clone()
    x = torch.randn(2, 8)
    with torch.inference_mode():
        qor_core.fake_quant_forward(module=mod, module_args=(x,), module_kwargs={}, target_weights=[a.weight, b.weight],
                                    quant_dtype=qor_core.QuantDtype.INT8, quant_group_size=None,
                                    quantize_input=False, quant_scheme=qor_core.QuantScheme.PER_TENSOR)
    q = qor_core.fake_quantize(torch.cat([wa, wb]), qor_core.QuantDtype.INT8, qor_core.QuantScheme.PER_TENSOR, False)
    assert torch.equal(a.weight, q[:3]) and torch.equal(b.weight, q[3:])


def test_fake_quant_loss_sums_in_float32():
    lin = torch.nn.Linear(128, 256, bias=False).half()
    with torch.no_grad():
        lin.weight.fill_(1.0)
    x = torch.full((4, 128), 2.0, dtype=torch.float16)
    org = torch.zeros(4, 256, dtype=torch.float16)  # every output is 256 away: the sum is 6.7e7
    with torch.inference_mode():
        loss = qor_core.fake_quant_loss(lin, (x,), {}, org, [lin.weight], False, qor_core.QuantDtype.INT8, None,
                                        qor_core.QuantScheme.PER_CHANNEL)
    assert loss == pytest.approx(4 * 256 * 256.0**2, rel=1e-3)
