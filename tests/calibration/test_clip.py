import pytest
import torch

import qor_core


@pytest.mark.parametrize(
    "clip, group, weight, expected",
    [
        (10.0, None, [[1.0, -4.0], [2.0, 3.0]], [[1.0, -4.0], [2.0, 3.0]]),
        (torch.tensor([[1.0], [2.5]]), None, [[1.0, -4.0], [2.0, 3.0]], [[1.0, -1.0], [2.0, 2.5]]),
        (torch.tensor([[1.0], [3.0]]), 2, [[1.0, -4.0, 2.0, 3.0]], [[1.0, -1.0, 2.0, 3.0]]),
        (2, None, [[1.0, -4.0], [2.0, 3.0]], [[1.0, -2.0], [2.0, 2.0]]),
        (-1.0, None, [[1.0, -4.0]], [[-1.0, -1.0]]),  # a negative clip: minimum above maximum
    ],
)
def test_apply_clip(clip, group, weight, expected):
    w = torch.nn.Parameter(torch.tensor(weight))
    with torch.inference_mode():
        assert qor_core.apply_clip(clip, w, quant_group_size=group) is None
    assert w.tolist() == expected


def test_apply_clip_shape_error_leaves_weight():
    w = torch.arange(8.0).reshape(2, 4)
    with pytest.raises(RuntimeError):
        qor_core.apply_clip(torch.ones(2, 1), w, 2)
    assert torch.equal(w, torch.arange(8.0).reshape(2, 4))
    with pytest.raises(TypeError, match="^Missing required positional argument$"):
        qor_core.apply_clip(1.0, w)


def test_clip_search(pbar):
    torch.manual_seed(0)
    lin = torch.nn.Linear(256, 8, bias=False)
    before = lin.weight.detach().clone()
    loss_dict = {}
    hook = qor_core.make_clip_search_hook("l", loss_dict, pbar, qor_core.QuantDtype.UINT4,
                                          qor_core.QuantScheme.PER_GROUP, quant_group_size=128)
    h = lin.register_forward_hook(hook, with_kwargs=True)
    xs = [torch.randn(4, 256) for _ in range(3)]
    with torch.inference_mode():
        outs = [lin(x) for x in xs]
    h.remove()
    assert torch.equal(lin.weight, before) and pbar.n == 3
    table = loss_dict["l"]
    assert list(table) == [1 - k / 20 for k in range(10)]
    # Ratio 1.0 is the quantization error of the unclipped weight, summed over the batches.
    q = qor_core.fake_quantize(before, qor_core.QuantDtype.UINT4, qor_core.QuantScheme.PER_GROUP, False, 128)
    ref = sum(((x @ q.T) - o).pow(2).mean().item() for x, o in zip(xs, outs))
    assert table[1.0] == pytest.approx(ref, rel=1e-5)

    six = {}
    hook = qor_core.make_clip_search_hook("l", six, pbar, qor_core.QuantDtype.INT8, qor_core.QuantScheme.PER_CHANNEL,
                                          None, 20, 0.3)
    with torch.inference_mode():
        hook(lin, (xs[0],), {}, outs[0])
    assert list(six["l"]) == [1.0, 0.95, 0.9, 0.85, 0.8, 0.75]


class PairLinear(torch.nn.Linear):
    """A layer that returns (output, None), as some attention projections do."""

    def forward(self, x):
        return super().forward(x), None


def test_clip_search_on_a_module_returning_a_tuple(pbar):
    torch.manual_seed(0)
    plain = torch.nn.Linear(256, 8, bias=False)
    pair = PairLinear(256, 8, bias=False)
    pair.weight.data.copy_(plain.weight)
    before = plain.weight.detach().clone()
    xs = [torch.randn(4, 256) for _ in range(2)]
    tables = {}
    for name, lin in (("plain", plain), ("pair", pair)):
        hook = qor_core.make_clip_search_hook(name, tables, pbar, qor_core.QuantDtype.UINT4,
                                              qor_core.QuantScheme.PER_GROUP, quant_group_size=128)
        h = lin.register_forward_hook(hook, with_kwargs=True)
        with torch.inference_mode():
            outs = [lin(x) for x in xs]
        h.remove()
        assert torch.equal(lin.weight, before)
    # The rest of the model still sees the pair; the losses are those of its first element.
    assert isinstance(outs[0], tuple) and outs[0][1] is None
    assert list(tables["pair"]) == list(tables["plain"]) == [1 - k / 20 for k in range(10)]
    assert tables["pair"] == pytest.approx(tables["plain"], rel=1e-6)
    assert len(set(tables["pair"].values())) > 1 and pbar.n == 4


def test_clip_search_restores_weight_on_error(monkeypatch, pbar):
    lin = torch.nn.Linear(128, 4, bias=False)
    before = lin.weight.detach().clone()
    real = qor_core.fake_quantize
    calls = []

    def failing(**kw):
        calls.append(1)
        if len(calls) == 3:
            raise RuntimeError("boom")
        return real(**kw)

    monkeypatch.setattr(qor_core, "fake_quantize", failing)
    hook = qor_core.make_clip_search_hook("l", {}, pbar, qor_core.QuantDtype.UINT4, qor_core.QuantScheme.PER_GROUP,
                                          128)
    x = torch.randn(2, 128)
    with pytest.raises(RuntimeError, match="boom"), torch.inference_mode():
        hook(lin, (x,), {}, lin(x))
    assert torch.equal(lin.weight, before) and pbar.n == 0
    with pytest.raises(AssertionError), torch.inference_mode():
        m = torch.nn.Module()
        m.weight = torch.zeros(2, 2)
        hook(m, (), {}, None)
