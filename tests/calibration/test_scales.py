import copy
import math

import pytest
import torch

import qor_core
import tiny_models

T = torch.tensor


@pytest.mark.parametrize(
    "weights, group, expected",
    [
        ([[[1.0, 2.0], [3.0, 4.0]]], None, [0.625, 1.0]),
        ([[[1.0, 2.0, 3.0, 4.0]]], 2, [0.5, 1.0, 0.75, 1.0]),
        ([[[1.0, 2.0]], [[3.0, 4.0]]], None, [0.625, 1.0]),  # rows of all weights, in order
        ([[[0.0, 0.0], [3.0, 4.0]]], None, [0.375, 0.5]),  # an all-zero group counts as zeros
    ],
)
def test_weight_stat(weights, group, expected):
    ws = [torch.nn.Parameter(T(w)) for w in weights]
    before = [w.detach().clone() for w in ws]
    stat = qor_core.compute_weight_stat(target_weights=ws, quant_group_size=group)
    assert stat.tolist() == pytest.approx(expected)
    assert all(torch.equal(w, b) for w, b in zip(ws, before))


@pytest.mark.parametrize(
    "alpha, inp, w, expected",
    [
        (0.5, [1.0, 4.0], [1.0, 1.0], [1 / math.sqrt(2), math.sqrt(2)]),
        (0.0, [7.0, 3.0], [1.0, 4.0], [2.0, 0.5]),
        (0.3, [2.0, 2.0, 2.0], [0.5, 0.5, 0.5], [1.0, 1.0, 1.0]),
        # A zero weight statistic gives an infinite scale: that channel gets 1, and the other
        # channels are centred among themselves.
        (0.5, [1.0, 4.0, 1.0], [1.0, 1.0, 0.0], [1 / math.sqrt(2), math.sqrt(2), 1.0]),
        (0.5, [1.0, 4.0, float("nan")], [1.0, 1.0, 1.0], [1 / math.sqrt(2), math.sqrt(2), 1.0]),
        (0.5, [0.0, 0.0], [0.0, 0.0], [1.0, 1.0]),
    ],
)
def test_awq_scales(alpha, inp, w, expected):
    s = qor_core.compute_awq_scales(alpha, T(inp), w_stat=T(w))
    assert s.tolist() == pytest.approx(expected)
    assert torch.isfinite(s).all()


def test_awq_scales_clamp_and_dtype():
    # 1e-6 is raised to 1e-4 before the centring: scales 1e-4 and 1 give 1e-2 and 1e2.
    s = qor_core.compute_awq_scales(alpha=0.5, inp_stat=T([1e-12, 1.0]), w_stat=T([1.0, 1.0]))
    assert s.tolist() == pytest.approx([1e-2, 1e2])
    half = qor_core.compute_awq_scales(0.25, T([0.5, 2.0]).half(), T([1.0, 0.5]).half())
    assert half.dtype == torch.float16
    with pytest.raises(TypeError, match="^Missing required positional argument$"):
        qor_core.compute_awq_scales(0.5, T([1.0]))


def test_smoothing_scale_application():
    x, W = T([[1.0, 1.0]]), T([[1.0, 1.0], [1.0, 1.0]])
    before = x @ W.T
    qor_core.apply_smoothing_scale((x,), {"mask": T([5.0])}, [W], T([2.0, 4.0]))
    assert x.tolist() == [[0.5, 0.25]] and W.tolist() == [[2.0, 4.0], [2.0, 4.0]]
    assert torch.equal(x @ W.T, before)

    h, m = torch.ones(1, 3, 2), T([1.0, 1.0])
    qor_core.apply_smoothing_scale((), {"hidden_states": h, "attention_mask": m}, [], T([2.0, 4.0]))
    assert h[0, 0].tolist() == [0.5, 0.25] and m.tolist() == [1.0, 1.0]

    # A non-finite or zero scale leaves its channel alone.
    x, W = T([[3.0, 3.0, 3.0]]), torch.ones(2, 3)
    qor_core.apply_smoothing_scale([x], {}, [W], T([float("inf"), 0.0, 2.0]))
    assert x.tolist() == [[3.0, 3.0, 1.5]] and W[0].tolist() == [1.0, 1.0, 2.0]

    with pytest.raises(AttributeError):
        qor_core.apply_smoothing_scale((), {}, [W], T([1.0, 1.0, 1.0]))


def test_smoothing_trial_keeps_layernorm_with_bias_output():
    torch.manual_seed(0)
    norm = torch.nn.LayerNorm(8)
    with torch.no_grad():
        norm.weight.uniform_(0.5, 1.5)
        norm.bias.uniform_(-1, 1)
    lin = torch.nn.Linear(8, 4)
    x = torch.randn(3, 8)
    with torch.no_grad():
        h = norm(x)
        expected = lin(h)
        s = torch.rand(8) + 0.5
        qor_core.apply_smoothing_scale((h,), {}, [lin.weight], s)
        torch.testing.assert_close(lin(h), expected)


def choose(losses):
    """Which candidate apply_awq_scales folds in, read from the change of a probe weight."""
    inp = T([1.0, 4.0])
    post = torch.nn.Parameter(T([[1.0, 2.0], [3.0, 1.0]]))
    norm = torch.nn.Parameter(T([1.0, 1.0]))
    original = post.detach().clone()
    with torch.inference_mode():
        qor_core.apply_awq_scales(losses, inp, [norm], [post])
    if torch.equal(post, original) and torch.equal(norm, T([1.0, 1.0])):
        return None
    for alpha in losses:
        if alpha is not None:
            s = qor_core.compute_awq_scales(alpha, inp, qor_core.compute_weight_stat([original], None))
            if torch.allclose(post, original * s) and torch.allclose(norm, 1 / s):
                return alpha
    raise AssertionError("the weights changed to no candidate's scales")


nan = float("nan")


@pytest.mark.parametrize(
    "losses, expected",
    [
        ({None: 1.0, 0.0: 2.0, 0.05: 0.5}, 0.05),
        ({None: 1.0, 0.0: 1.0}, None),  # a tie keeps the unscaled weights
        ({None: 3.0, 0.0: 2.0, 0.05: 2.0}, 0.0),  # a tie between ratios keeps the smaller
        ({None: 1.0}, None),
        ({None: 1.0, 0.0: nan, 0.5: 0.25}, 0.5),  # an undefined loss never wins
        ({None: 1.0, 0.0: 0.5, 0.5: nan, 0.75: 0.75}, 0.0),
    ],
)
def test_awq_choice(losses, expected):
    assert choose(losses) == expected


def test_awq_choice_empty():
    with pytest.raises(ValueError):
        qor_core.apply_awq_scales({}, T([1.0]), [], [])


def block_groups(prefix="model.layers.0"):
    return [
        (f"{prefix}.self_attn", [f"{prefix}.input_layernorm.weight"],
         [f"{prefix}.self_attn.{p}_proj.weight" for p in "qkv"], f"{prefix}.self_attn.q_proj"),
        (f"{prefix}.mlp", [f"{prefix}.post_attention_layernorm.weight"],
         [f"{prefix}.mlp.up_proj.weight", f"{prefix}.mlp.gate_proj.weight"], f"{prefix}.mlp.up_proj"),
        (f"{prefix}.mlp.down_proj", [f"{prefix}.mlp.up_proj.weight"],
         [f"{prefix}.mlp.down_proj.weight"], f"{prefix}.mlp.down_proj"),
    ]


def collect_mean_stats(model, batches):
    stats = {}
    maker = qor_core.make_mean_input_stats_hook(stats, 0)
    handles = [m.register_forward_hook(maker(n)) for n, m in model.named_modules() if isinstance(m, torch.nn.Linear)]
    with torch.inference_mode():
        for b in batches:
            model(**b)
    for h in handles:
        h.remove()
    return stats


@pytest.mark.parametrize("group_size", [None, 128])
@pytest.mark.parametrize("alpha", [0.0, 0.5, 0.95])
def test_awq_scale_application_keeps_block_output(group_size, alpha):
    model = tiny_models.make_model("llama")
    batches = tiny_models.random_token_batches(n=2)
    stats = collect_mean_stats(model, batches)
    with torch.inference_mode():
        before = [model(**b).logits for b in batches]
        params = {id(p): p for p in model.parameters()}
        for _, pre, post, stat in block_groups("model.layers.0") + block_groups("model.layers.1"):
            losses = {None: 1.0, alpha: 0.0}
            pre_p = [model.get_parameter(n) for n in pre]
            post_p = [model.get_parameter(n) for n in post]
            old = [p.clone() for p in post_p]
            qor_core.apply_awq_scales(losses, stats[stat], pre_act_params=pre_p, post_act_params=post_p,
                                      quant_group_size=group_size)
            assert not all(torch.equal(p, o) for p, o in zip(post_p, old))
        after = [model(**b).logits for b in batches]
    assert {id(p) for p in model.parameters()} == set(params)
    for b, a in zip(before, after):
        torch.testing.assert_close(a, b, rtol=1e-4, atol=1e-4)


def test_awq_scale_application_layernorm_with_bias():
    torch.manual_seed(1)
    norm, lin = torch.nn.LayerNorm(8), torch.nn.Linear(8, 4)
    with torch.no_grad():
        norm.weight.uniform_(0.5, 1.5)
        norm.bias.uniform_(-1, 1)
    x = torch.randn(5, 8)
    inp_stat = torch.rand(8) + 0.1
    losses = {None: 1.0, 0.5: 0.0}
    with torch.inference_mode():
        expected = lin(norm(x))
        without_bias = copy.deepcopy((norm, lin))
        qor_core.apply_awq_scales(losses, inp_stat, [without_bias[0].weight], [without_bias[1].weight])
        # Dividing only the weight of a norm with a bias changes the output ...
        assert not torch.allclose(without_bias[1](without_bias[0](x)), expected, atol=1e-3)
        bias_id = id(norm.bias)
        qor_core.apply_awq_scales(losses, inp_stat, [norm.weight], [lin.weight], None, pre_act_biases=[norm.bias])
        torch.testing.assert_close(lin(norm(x)), expected)
        assert id(norm.bias) == bias_id
        # ... while a norm without a bias is handled as before.
        rms = torch.nn.RMSNorm(8)
        lin2 = copy.deepcopy(lin)
        ref = lin2(rms(x))
        qor_core.apply_awq_scales(losses, inp_stat, [rms.weight], [lin2.weight], pre_act_biases=[None])
        torch.testing.assert_close(lin2(rms(x)), ref)


def test_awq_scale_application_keeps_dtype():
    norm = torch.nn.Parameter(torch.ones(4, dtype=torch.bfloat16))
    post = torch.nn.Parameter(torch.randn(3, 4, dtype=torch.bfloat16))
    producer = torch.nn.Parameter(torch.ones(4, 2, dtype=torch.bfloat16))
    with torch.inference_mode():
        qor_core.apply_awq_scales({None: 1, 0.25: 0}, torch.rand(4, dtype=torch.bfloat16) + 0.1, [norm, producer], [post])
    assert norm.dtype == post.dtype == producer.dtype == torch.bfloat16
    torch.testing.assert_close(producer[:, 0], norm)
