import pytest
import torch

import qor_core
import tiny_models


def run_hook(factory, calls, dim=0, stats=None):
    stats = {} if stats is None else stats
    hook = factory(stats, dim)("layer")
    seen = []
    for x in calls:
        assert hook(None, (torch.tensor(x, dtype=torch.float32),), None) is None
        seen.append(stats["layer"].tolist())
    return seen


@pytest.mark.parametrize(
    "factory, calls, dim, expected",
    [
        ("max", [[[1, -4], [-2, 3]], [[-5, 1]]], 0, [[2, 4], [5, 4]]),
        ("mean", [[[1, -4], [-2, 3]], [[-5, 1]]], 0, [[1.5, 3.5], [3.25, 2.25]]),
        # The newest call weighs one half: 4, then (4+8)/2, then (6+2)/2 (not 14/3).
        ("mean", [[[4.0]], [[8.0]], [[2.0]]], 0, [[4], [6], [4]]),
        ("max", [[[1, -4], [-2, 3]]], -1, [[4, 3]]),
        ("max", [[-5, 3]], 0, [[5, 3]]),  # a 1-D input is one row
    ],
)
def test_statistic_per_call(factory, calls, dim, expected):
    fn = {"max": qor_core.make_max_input_stats_hook, "mean": qor_core.make_mean_input_stats_hook}[factory]
    for got, want in zip(run_hook(fn, calls, dim), expected, strict=True):
        assert got == pytest.approx(want)


@pytest.mark.parametrize("factory", ["make_max_input_stats_hook", "make_mean_input_stats_hook"])
def test_inputs_without_rows_are_ignored(factory):
    stats = {}
    hook = getattr(qor_core, factory)(stats, 0)("expert")
    hook(None, (torch.empty(0, 4),), None)
    assert stats == {}
    hook(None, (torch.tensor([[1.0, -2.0, 3.0, 0.0]]),), None)
    hook(None, (torch.empty(1, 0, 4),), None)
    assert stats["expert"].tolist() == [1.0, 2.0, 3.0, 0.0]


def test_existing_entry_merges_and_errors():
    stats = {"layer": torch.tensor([9.0, 0.0])}
    maker = qor_core.make_max_input_stats_hook(max_input_stats=stats, dim=0)
    maker("layer")(None, (torch.tensor([[1.0, 2.0]]),), None)
    assert stats["layer"].tolist() == [9.0, 2.0]
    with pytest.raises(IndexError):
        maker("layer")(None, (), None)
    with pytest.raises(RuntimeError):  # shapes that do not broadcast; the entry stays
        maker("layer")(None, (torch.ones(1, 3),), None)
    assert stats["layer"].tolist() == [9.0, 2.0]
    with pytest.raises(TypeError, match="^Missing required positional argument$"):
        qor_core.make_mean_input_stats_hook(dim=0)
    with pytest.raises(TypeError):
        maker("layer")(None, (torch.ones(1, 2),))
    with pytest.raises(TypeError):
        maker(name="layer", other=1)


def test_statistics_per_layer_on_tiny_llama():
    model = tiny_models.make_model("llama")
    batches = tiny_models.random_token_batches(n=3)
    max_stats, mean_stats, inputs = {}, {}, {}
    make_max = qor_core.make_max_input_stats_hook(max_stats, 0)
    make_mean = qor_core.make_mean_input_stats_hook(mean_stats, 0)
    handles = []
    for name, module in model.named_modules():
        if isinstance(module, torch.nn.Linear) and name != "lm_head":
            handles.append(module.register_forward_hook(make_max(name)))
            handles.append(module.register_forward_hook(make_mean(name)))
            handles.append(
                module.register_forward_hook(lambda m, a, o, n=name: inputs.setdefault(n, []).append(a[0].clone()))
            )
    with torch.inference_mode():
        hooked = [model(**b).logits for b in batches]
        for h in handles:
            h.remove()
        # The output is the same with the hooks as without.
        for b, out in zip(batches, hooked):
            assert torch.equal(model(**b).logits, out)

    linear_names = [n for n, m in model.named_modules() if isinstance(m, torch.nn.Linear) and n != "lm_head"]
    assert list(max_stats) == linear_names and list(mean_stats) == linear_names
    for name in linear_names:
        rows = [x.abs().reshape(-1, x.shape[-1]) for x in inputs[name]]
        assert torch.equal(max_stats[name], torch.stack([r.max(0).values for r in rows]).max(0).values)
        expected = rows[0].mean(0)
        for r in rows[1:]:
            expected = (expected + r.mean(0)) / 2
        torch.testing.assert_close(mean_stats[name], expected)
        assert mean_stats[name].shape == (model.get_submodule(name).in_features,)
        assert mean_stats[name].dtype == torch.float32 and not mean_stats[name].requires_grad


def test_bfloat16_input_keeps_dtype():
    stats = {}
    qor_core.make_mean_input_stats_hook(stats, 0)("x")(None, (torch.randn(2, 5, 8, dtype=torch.bfloat16),), None)
    assert stats["x"].dtype == torch.bfloat16 and stats["x"].shape == (8,)


def test_input_capture():
    args_dict, kwargs_dict = {}, {}
    hook = qor_core.make_input_capture_hook(args_dict, kwargs_dict)("blk")
    x, h = torch.randn(2, 3), torch.randn(3)
    pair = (torch.ones(1), torch.zeros(1))
    hook(None, (x,), {"h": h, "flag": True, "none": None, "pair": pair}, None)
    assert len(args_dict["blk"]) == 1 and torch.equal(args_dict["blk"][0], x)
    assert list(kwargs_dict["blk"]) == ["h", "flag", "none", "pair"]
    assert kwargs_dict["blk"]["flag"] is True and kwargs_dict["blk"]["pair"] is pair
    x.add_(1)  # host tensors are stored without a copy
    assert torch.equal(args_dict["blk"][0], x)
    with pytest.raises(AssertionError, match="^blk$"):
        hook(None, (torch.zeros(1),), {}, None)
    assert torch.equal(args_dict["blk"][0], x)
    kwargs_only = {}
    hook2 = qor_core.make_input_capture_hook(args_dict={}, kwargs_dict=kwargs_only)("k")
    kwargs_only["k"] = {}
    with pytest.raises(AssertionError, match="^k$"):
        hook2(None, (), {}, None)
