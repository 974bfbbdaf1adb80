"""The stages one by one, on a toy model with stub hooks and recording stand-ins for their helpers."""

import contextlib
import copy

import pytest
import torch
import tqdm as tqdm_module
from torch.utils.data import DataLoader, IterableDataset


class Toy(torch.nn.Module):
    def __init__(self):
        super().__init__()
        torch.manual_seed(0)
        self.norm = torch.nn.LayerNorm(4)
        self.a = torch.nn.Linear(4, 4)
        self.b = torch.nn.Linear(4, 4)
        self.lm_head = torch.nn.Linear(4, 2)
        self.calls = []
        self.fail_at = None

    def forward(self, x, **kwargs):
        self.calls.append(kwargs)
        if self.fail_at is not None and len(self.calls) > self.fail_at:
            raise RuntimeError("CUDA out of memory. Tried to allocate 1 GiB")
        return self.lm_head(self.b(self.a(self.norm(x))))


def batches(n=3):
    torch.manual_seed(1)
    return [{"x": torch.randn(2, 3, 4)} for _ in range(n)]


class Streamed(IterableDataset):
    def __init__(self, rows):
        self.rows = rows

    def __iter__(self):
        return iter(self.rows)


def no_hooks(model):
    return all(not m._forward_hooks and not m._forward_pre_hooks for m in model.modules())


class Bars:
    """Records the progress bars the stages create."""

    def __init__(self):
        self.made, self.real = [], tqdm_module.tqdm

    def __call__(self, iterable=None, total=None, desc=None, **kw):
        bar = self.real(iterable, total=total, desc=desc, disable=True)
        self.made.append({"total": total if iterable is None else None, "desc": desc, "iterable": iterable})
        return bar


@pytest.fixture
def bars(monkeypatch):
    rec = Bars()
    monkeypatch.setattr(tqdm_module, "tqdm", rec)
    return rec


@pytest.fixture
def released(filled, monkeypatch):
    count = []
    monkeypatch.setattr(filled, "release_memory", lambda *a, **k: count.append(1))
    return count


def ctx_with(qor, model, loader=None, **fields):
    return qor.QuantContext(model=model, calib_dataloader=loader, **fields)


# ------------------------------------------------------------------ statistics
@pytest.mark.parametrize("stat_type,reduce", [("max", lambda xs: torch.stack(xs).amax(0)), ("mean", None)])
def test_collect_stats(filled, bars, released, stat_type, reduce):
    qor = filled
    model = Toy()
    data = batches()
    stage = qor.CollectStatsStage([torch.nn.Linear], ["lm_head"], "cpu", collect_stat_type=stat_type)
    ctx = ctx_with(qor, model, DataLoader(data, batch_size=1))
    stage.run(ctx)
    assert list(ctx.inp_stats) == ["a", "b"]
    assert all(call == {"use_cache": False} for call in model.calls) and len(model.calls) == 3
    if reduce is not None:
        normed = [model.norm(b["x"]).abs().reshape(-1, 4).amax(0) for b in data]
        torch.testing.assert_close(ctx.inp_stats["a"], reduce(normed))
    assert bars.made[0]["desc"] == "Collect Activation Statistics"
    assert released == [1] and no_hooks(model)


def test_collect_stats_failures_remove_hooks(filled, released):
    qor = filled
    model = Toy()
    model.fail_at = 1
    before = {"kept": torch.zeros(1)}
    ctx = ctx_with(qor, model, DataLoader(batches(), batch_size=1), inp_stats=before)
    with pytest.raises(qor.QORException) as info:
        qor.CollectStatsStage((torch.nn.Linear,), [], "cpu").run(ctx=ctx)
    assert type(info.value) is qor.QORException and "out of memory" in str(info.value)
    assert isinstance(info.value.__cause__, RuntimeError)
    assert ctx.inp_stats is before and released == [] and no_hooks(model)

    # an error of another kind passes unchanged
    model.fail_at = None
    ctx.calib_dataloader = [{"x": torch.randn(1, 4), "use_cache": True}]
    with pytest.raises(TypeError, match="multiple values"):
        qor.CollectStatsStage((torch.nn.Linear,), [], "cpu").run(ctx)
    assert no_hooks(model)


def test_collect_stats_install_failure_removes_installed_hooks(filled):
    qor = filled

    class Failing(qor.CollectStatsStage):
        def get_stat_hook_factory(self, inp_stats, dim, collect_stat_type):
            made = []

            def maker(name):
                if made:
                    raise ValueError(f"no hook for {name}")
                made.append(name)
                return lambda *a: None

            return maker

    model = Toy()
    with pytest.raises(ValueError, match="no hook for b"):
        Failing((torch.nn.Linear,), [], "cpu").run(ctx_with(qor, model, batches()))
    assert no_hooks(model)


def test_collect_stats_unsupported_type(filled):
    qor = filled
    stage = qor.CollectStatsStage((torch.nn.Linear,), [], "cpu", collect_stat_type="median")
    model = Toy()
    with pytest.raises(qor.NotSupportedError) as info:
        stage.run(ctx_with(qor, model, batches()))
    assert str(info.value) == (
        "Not Supported: The statistic type, `median` is not supported.Currently, we support `mean`, and `max`.")
    assert no_hooks(model) and model.calls == []


# ------------------------------------------------------------------ smoothing
class StubSmoothingHook:
    def __init__(self, qor, alpha=0.5):
        self.qor, self.alpha = qor, alpha

    @property
    def default_smoothing_alpha(self):
        return self.alpha

    @property
    def get_smoothing_groups(self):
        G = self.qor.SmoothingGroup
        return [G(["norm.weight"], ["a.weight"], "a"), G(["a.weight"], ["b.weight"], "b")]


def test_smooth_arithmetic(filled):
    qor = filled
    stage = qor.SmoothingStage(hook=None)
    norm = torch.tensor([2.0, 1.0, 1.0])
    w1 = torch.tensor([[4.0, 1.0, 1.0], [1.0, 1.0, 0.5]])
    w2 = torch.tensor([[-2.0, 1.0, 0.5]])
    act = torch.tensor([9.0, 1.0, 0.0])
    stage.smooth([norm], [w1, w2], act)
    # channel 0: sqrt(9) / sqrt(4) = 1.5; channel 1: 1 / 1; channel 2: clamped at epsilon
    s = torch.tensor([1.5, 1.0, 1e-5])
    torch.testing.assert_close(norm, torch.tensor([2.0, 1.0, 1.0]) / s)
    torch.testing.assert_close(w1, torch.tensor([[4.0, 1.0, 1.0], [1.0, 1.0, 0.5]]) * s)
    torch.testing.assert_close(w2, torch.tensor([[-2.0, 1.0, 0.5]]) * s)

    rows = torch.ones(3, 2)
    stage.smooth(pre_act_params=[rows], post_act_params=[torch.ones(1, 3)], activation_max=torch.tensor([4.0, 1, 1]),
                 default_smoothing_alpha=1.0)
    torch.testing.assert_close(rows, torch.tensor([[0.25, 0.25], [1.0, 1.0], [1.0, 1.0]]))

    with pytest.raises(AssertionError) as info:
        stage.smooth([torch.ones(3)], [torch.ones(2, 4)], torch.ones(3))
    assert info.value.args[0] == (torch.Size([2, 4]), 3)


def test_smoothing_skips_a_group_without_statistic(filled, released, qor_log):
    qor = filled
    model = Toy()
    before = {n: p.detach().clone() for n, p in model.named_parameters()}
    ctx = ctx_with(qor, model, inp_stats={"a": torch.full((4,), 2.0)})
    qor.SmoothingStage(StubSmoothingHook(qor)).run(ctx)
    assert not torch.equal(model.norm.weight, before["norm.weight"])
    torch.testing.assert_close(model.b.weight, before["b.weight"])
    warnings = [m for level, m in qor_log() if level == "WARNING"]
    assert len(warnings) == 1 and "`b`" in warnings[0] and "a.weight" in warnings[0]
    assert released == [1]


def test_smoothing_without_any_statistic_fails_before_rewriting(filled, released):
    qor = filled
    model = Toy()
    before = model.norm.weight.detach().clone()
    with pytest.raises(KeyError, match="'a'"):
        qor.SmoothingStage(StubSmoothingHook(qor)).run(ctx_with(qor, model, inp_stats={}))
    assert torch.equal(model.norm.weight, before) and released == []
    with pytest.raises(AssertionError):
        qor.SmoothingStage(StubSmoothingHook(qor, alpha=None)).run(ctx_with(qor, model))
    qor.SmoothingStage(StubSmoothingHook(qor, alpha=None)).run(ctx_with(qor, model, inp_stats={}))
    assert torch.equal(model.norm.weight, before) and released == []


@pytest.mark.parametrize("second, error, match", [
    (("a.weight", "missing.weight"), KeyError, "missing.weight"),
    (("lm_head.weight", "b.weight"), AssertionError, r"\(torch.Size\(\[4, 4\]\), 2\)"),  # 4 columns for 2 channels
    (("a.weight", "lm_head.weight", "b.weight"), RuntimeError, r"size of tensor a \(2\) must match the size of tensor b \(4\)"),
], ids=["missing consumer", "consumer of another width", "producer of another size"])
def test_smoothing_checks_every_group_before_smoothing_the_first(filled, released, second, error, match):
    qor = filled

    class Hook(StubSmoothingHook):
        @property
        def get_smoothing_groups(self):
            G = self.qor.SmoothingGroup
            return [G(["norm.weight"], ["a.weight"], "a"), G(list(second[:-1]), [second[-1]], "b")]

    model = Toy()
    before = copy.deepcopy(model.state_dict())
    with pytest.raises(error, match=match):
        qor.SmoothingStage(Hook(qor)).run(ctx_with(qor, model, inp_stats={"a": torch.full((4,), 2.0),
                                                                          "b": torch.full((4,), 2.0)}))
    assert all(torch.equal(t, before[name]) for name, t in model.state_dict().items()) and released == []


# ------------------------------------------------------------------ AWQ search
class StubAwqHook:
    def __init__(self, qor):
        self.qor, self.reads = qor, 0

    @property
    def get_scale_search_groups(self):
        self.reads += 1
        G = self.qor.SmoothingGroup
        return {"a": G(["norm.weight"], ["a.weight"], "a"), "b": G(["a.weight"], ["b.weight"], "b")}

    @property
    def get_clip_layer_names(self):
        self.reads += 1
        return ["a", "b"]


@pytest.fixture
def awq_calls(filled, monkeypatch):
    calls = {"made": [], "applied": []}

    def make_awq_search_hook(**kw):
        calls["made"].append(kw)

        def hook(module, args, kwargs, output):
            losses = kw["loss_dict"].setdefault(kw["module_name"], {})
            for key, loss in ((None, 1.0), (0.0, 0.5), (0.05, 0.5)):
                losses[key] = losses.get(key, 0.0) + loss
            kw["pbar"].update(1)

        return hook

    def apply_awq_scales(losses, **kw):
        calls["applied"].append((losses, kw))

    monkeypatch.setattr(filled, "make_awq_search_hook", make_awq_search_hook)
    monkeypatch.setattr(filled, "apply_awq_scales", apply_awq_scales)
    return calls


def test_awq_search_wiring(filled, awq_calls, bars, released):
    qor = filled
    model = Toy()
    hook = StubAwqHook(qor)
    stats = {"a": torch.ones(4), "b": torch.ones(4)}
    stage = qor.AwqSearchStage(hook, qor.AwqLinear, quant_group_size=128, device="cpu")
    stage.run(ctx_with(qor, model, DataLoader(batches(), batch_size=1), inp_stats=stats))
    assert hook.reads == 3 and released == [1] and no_hooks(model)
    assert bars.made == [{"total": 6, "desc": "Calibrate weights with sampled activation.", "iterable": None}]
    made = awq_calls["made"][0]
    assert made["module_name"] == "a" and made["inp_stat"] is stats["a"]
    assert made["target_weights"][0] is model.a.weight
    assert (made["quant_dtype"], made["quant_scheme"], made["quantize_input"], made["n_grid"],
            made["quant_group_size"]) == (qor.QuantDtype.UINT4, qor.QuantScheme.PER_GROUP, False, 20, 128)
    losses, kw = awq_calls["applied"][1]
    assert losses == {None: 3.0, 0.0: 1.5, 0.05: 1.5}
    assert kw["pre_act_params"][0] is model.a.weight and kw["post_act_params"][0] is model.b.weight
    assert kw["inp_stat"] is stats["b"] and kw["quant_group_size"] == 128


def test_awq_search_skips_a_group_without_statistic(filled, awq_calls, bars, qor_log):
    qor = filled
    model = Toy()
    loader = DataLoader(Streamed(batches()), batch_size=1)
    qor.AwqSearchStage(StubAwqHook(qor), qor.Int8Linear, device="cpu").run(
        ctx_with(qor, model, loader, inp_stats={"a": torch.ones(4)}))
    assert [m["module_name"] for m in awq_calls["made"]] == ["a"]
    assert len(awq_calls["applied"]) == 1
    warnings = [m for level, m in qor_log() if level == "WARNING"]
    assert len(warnings) == 1 and "`b`" in warnings[0]
    # a loader without a length gives a bar of unknown total
    assert bars.made[0]["total"] is None
    assert no_hooks(model)


def test_awq_search_without_any_statistic_still_fails(filled, awq_calls):
    qor = filled
    model = Toy()
    with pytest.raises(KeyError, match="'a'"):
        qor.AwqSearchStage(StubAwqHook(qor), qor.AwqLinear, 128, "cpu").run(
            ctx_with(qor, model, DataLoader([], batch_size=1), inp_stats={}))
    assert awq_calls["applied"] == [] and no_hooks(model)


def test_awq_search_pass_failure(filled, awq_calls, released):
    qor = filled
    model = Toy()
    model.fail_at = 1
    stats = {"a": torch.ones(4), "b": torch.ones(4)}
    with pytest.raises(qor.QORException, match="out of memory") as info:
        qor.AwqSearchStage(StubAwqHook(qor), qor.AwqLinear, 128, "cpu").run(
            ctx_with(qor, model, batches(), inp_stats=stats))
    assert isinstance(info.value.__cause__, RuntimeError)
    assert awq_calls["applied"] == [] and released == [] and no_hooks(model)


def test_awq_search_install_failure_removes_hooks(filled, awq_calls):
    qor = filled

    class Hook(StubAwqHook):
        @property
        def get_scale_search_groups(self):
            groups = super().get_scale_search_groups
            groups["missing"] = groups["b"]
            return groups

    model = Toy()
    with pytest.raises(AttributeError):
        qor.AwqSearchStage(Hook(qor), qor.AwqLinear, 128, "cpu").run(
            ctx_with(qor, model, batches(), inp_stats={"a": torch.ones(4), "b": torch.ones(4)}))
    assert len(awq_calls["made"]) == 2 and no_hooks(model)


def test_awq_search_checks_every_group_before_writing_the_first(filled, monkeypatch):
    qor = filled

    def make_awq_search_hook(**kw):
        def hook(module, args, kwargs, output):  # ratio 0.0 wins every group
            kw["loss_dict"].setdefault(kw["module_name"], {}).update({None: 1.0, 0.0: 0.5})
        return hook

    class Hook(StubAwqHook):
        @property
        def get_scale_search_groups(self):
            groups = super().get_scale_search_groups
            # the output layer's 2 rows cannot take the 4 scales of `b`'s input
            groups["b"] = self.qor.SmoothingGroup(["lm_head.weight"], ["b.weight"], "b")
            return groups

    monkeypatch.setattr(qor, "make_awq_search_hook", make_awq_search_hook)
    model = Toy()
    before = copy.deepcopy(model.state_dict())
    stats = {"a": torch.rand(4) + 0.5, "b": torch.rand(4) + 0.5}
    with pytest.raises(RuntimeError, match=r"size of tensor a \(2\) must match the size of tensor b \(4\)"):
        qor.AwqSearchStage(Hook(qor), qor.AwqLinear, device="cpu").run(ctx_with(qor, model, batches(), inp_stats=stats))
    assert all(torch.equal(t, before[name]) for name, t in model.state_dict().items())
    # with the group mended, the same run rewrites both groups
    qor.AwqSearchStage(StubAwqHook(qor), qor.AwqLinear, device="cpu").run(ctx_with(qor, model, batches(), inp_stats=stats))
    assert not torch.equal(model.norm.weight, before["norm.weight"]) and not torch.equal(model.b.weight, before["b.weight"])


# ------------------------------------------------------------------ clip search
def test_clip_search(filled, monkeypatch, bars, released):
    qor = filled
    clipped = []

    def make_clip_search_hook(**kw):
        def hook(module, args, kwargs, output):
            losses = kw["loss_dict"].setdefault(kw["module_name"], {})
            for r, loss in ((1.0, 2.0), (0.95, 1.0), (0.9, 1.0), (0.85, float("nan"))):
                losses[r] = losses.get(r, 0.0) + loss
            kw["pbar"].update(1)

        assert (kw["quant_scheme"], kw["n_grid"], kw["max_shrink"]) == (qor.QuantScheme.PER_CHANNEL, 20, 0.5)
        return hook

    monkeypatch.setattr(qor, "make_clip_search_hook", make_clip_search_hook)
    monkeypatch.setattr(qor, "apply_clip", lambda **kw: clipped.append(kw))
    model = Toy()
    hook = StubAwqHook(qor)
    stage = qor.ClipSearchStage(hook, qor.QuantDtype.UINT4, 2, "cpu")
    stage.run(ctx=ctx_with(qor, model, DataLoader(batches(), batch_size=1)))
    assert hook.reads == 3 and released == [1] and no_hooks(model)
    assert bars.made[0]["total"] == 6 and bars.made[0]["desc"] == "Clip weights with sampled activation."
    assert [c["target_param"] is layer.weight for c, layer in zip(clipped, (model.a, model.b))] == [True, True]
    # equal losses: the larger ratio wins; the bound is that ratio of each group's largest magnitude
    expected = model.a.weight.detach().reshape(-1, 2).abs().amax(1, keepdim=True) * 0.95
    torch.testing.assert_close(clipped[0]["clip_val"], expected)
    assert clipped[0]["quant_group_size"] == 2


# ------------------------------------------------------------------ quantize, replace, offload
def test_quantize_stage(filled, monkeypatch, bars, released):
    qor = filled
    replaced = []
    monkeypatch.setattr(qor, "replace_submodule", lambda model, name, module: replaced.append((name, module)))

    class Hook:
        get_target_layers = property(lambda self: [qor.QuantTargetLayers(["a", "b"]), qor.QuantTargetLayers(["x"])])

    class Module:
        seen = []

        @classmethod
        def from_targets(cls, names, ctx):
            cls.seen.append((list(names), ctx.quant_group_size))
            return ["built " + names[0]]  # one module fewer than names

    ctx = ctx_with(qor, Toy(), quant_group_size=128)
    qor.UncalibratedQuantizeStage(Hook(), quant_module_type=Module).run(ctx)
    assert ctx.quant_group_size is None
    assert Module.seen == [(["a", "b"], None), (["x"], None)]
    assert replaced == [("a", "built a"), ("x", "built x")]
    assert bars.made[0]["desc"] == "Quantize Model" and released == [1]


def test_replace_module_stage(filled, monkeypatch):
    qor = filled
    replaced = []
    monkeypatch.setattr(qor, "replace_submodule", lambda model, name, module: replaced.append((name, module)))

    class Norm:
        @staticmethod
        def from_targets(names, ctx):
            assert isinstance(names, list) and len(names) == 1
            return ("new", names[0])

    ctx = ctx_with(qor, Toy())
    qor.ReplaceModuleStage(replace_module_map={"b": Norm, "a": Norm}).run(ctx=ctx)
    assert replaced == [("b", ("new", "b")), ("a", ("new", "a"))]
    qor.ReplaceModuleStage({}).run(ctx)
    with pytest.raises(AttributeError):
        qor.ReplaceModuleStage(None).run(ctx)


def test_offload_stage(filled, monkeypatch):
    qor = filled
    events = []

    @contextlib.contextmanager
    def offload_blocks(model, blocks, device, offload):
        events.append(("enter", blocks, device, offload))
        try:
            yield
        finally:
            events.append("exit")

    class Hook:
        def get_tf_blocks(self, model):
            return [model.a, model.b]

    class Inner(qor.Stage):
        def validate(self):
            raise AssertionError("validate is not forwarded")

        def run(self, ctx):
            events.append("run")
            raise ValueError("inner failed")

    monkeypatch.setattr(qor, "offload_blocks", offload_blocks)
    model = Toy()
    stage = qor.OffloadStage(Inner(), Hook())
    stage.validate()
    with pytest.raises(ValueError, match="inner failed"):
        stage.run(ctx_with(qor, model))
    assert events == [("enter", [model.a, model.b], "cuda", False), "run", "exit"]
