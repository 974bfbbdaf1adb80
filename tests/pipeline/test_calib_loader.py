"""CalibDataLoaderStage: the given batch size, the batch-size search and the calibration data forms."""

import warnings

import pytest
import torch
from torch.utils.data import DataLoader

import tiny_models

PARAGRAPH = (
    "Some samples in the calib dataset cannot be combined into a batch. To perform batched inference, ensure that "
    "all samples in your dataset are compatible for batching.Alternatively, set the dataset batch size to 1 for "
    "processing samples individually. \n"
)


def samples(n, length=6):
    return [{"input_ids": torch.arange(length) + i, "attention_mask": torch.ones(length, dtype=torch.long)}
            for i in range(n)]


class OomAbove(torch.nn.Module):
    """Runs out of device memory for batches larger than `limit`; records the batch sizes it saw."""

    def __init__(self, limit):
        super().__init__()
        self.limit, self.seen = limit, []

    def forward(self, input_ids, attention_mask, use_cache=None):
        self.seen.append(input_ids.shape[0])
        if input_ids.shape[0] > self.limit:
            raise torch.OutOfMemoryError("CUDA out of memory. Tried to allocate 2.00 GiB")
        return input_ids.float().sum()


@pytest.fixture
def ctx_for(filled):
    def make(model):
        return filled.QuantContext(model=model)

    return make


def messages(records):
    return [m for level, m in records() if level == "INFO"]


def test_given_batch_size_is_used_without_a_forward_pass(filled, ctx_for, qor_log):
    model = OomAbove(0)  # would fail any forward call
    stage = filled.CalibDataLoaderStage(samples(10), "cpu", True, 4)
    ctx = ctx_for(model)
    stage.run(ctx=ctx)
    loader = ctx.calib_dataloader
    assert isinstance(loader, DataLoader) and loader.batch_size == 4 and not loader.pin_memory
    assert model.seen == []
    assert messages(qor_log) == ["Given batch size: 4"]


@pytest.mark.parametrize("device, pinned", [("cpu", False), (torch.device("cpu"), False), ("cuda", True),
                                            ("cuda:0", True)])
def test_memory_is_pinned_only_for_a_cuda_device(filled, ctx_for, device, pinned):
    ctx = ctx_for(OomAbove(0))
    filled.CalibDataLoaderStage(samples(6), device, True, 4).run(ctx=ctx)
    assert ctx.calib_dataloader.pin_memory is pinned
    if not pinned:
        with warnings.catch_warnings():
            warnings.simplefilter("error")  # torch warns about pinning without an accelerator
            assert [b["input_ids"].shape[0] for b in ctx.calib_dataloader] == [4, 2]


@pytest.mark.parametrize("limit,expected,tried", [
    (64, 32, [32]),
    (20, 19, [32, 28, 25, 22, 19]),
])
def test_search_settles_on_the_first_size_that_runs(filled, ctx_for, qor_log, limit, expected, tried):
    model = OomAbove(limit)
    ctx = ctx_for(model)
    filled.CalibDataLoaderStage(calib_dataset=samples(40), device="cpu", offload=False).run(ctx)
    assert model.seen == tried
    assert ctx.calib_dataloader.batch_size == expected and not ctx.calib_dataloader.pin_memory
    assert messages(qor_log) == (
        ["Finding the optimal batch size with offloading set to False"]
        + [f"Test Batch Size: {n}" for n in tried]
        + [f"Finished finding the optimal batch size: batch size: {expected}"])


def test_search_without_any_working_size_falls_back_to_one(filled, ctx_for, qor_log):
    ctx = ctx_for(OomAbove(-1))
    filled.CalibDataLoaderStage(samples(40), "cpu", True).run(ctx)
    assert ctx.calib_dataloader.batch_size == 1
    assert messages(qor_log)[-1] == "Finished finding the optimal batch size: batch size: 1"
    assert not [m for level, m in qor_log() if level != "INFO"]


class NoLength(torch.utils.data.IterableDataset):
    def __init__(self, n):
        self.n = n

    def __iter__(self):
        return iter(samples(self.n))


class BrokenLength(torch.utils.data.Dataset):
    """A map-style dataset whose len() fails: the loader, not the search, reports it."""

    def __getitem__(self, i):
        return samples(1)[0]

    def __len__(self):
        raise RuntimeError("the length of this dataset is unknown")


@pytest.mark.parametrize("dataset, limit, candidates, chosen", [
    (samples(5), 64, [5], 5),                 # starts at the number of samples
    (samples(1), 64, [1], 1),
    (samples(32), 64, [32], 32),
    (samples(40), 64, [32], 32),              # more samples than 32: starts at 32
    (samples(16), 12, [16, 14, 12], 12),      # and counts down from there
    (NoLength(5), 64, [32], 32),              # no length: starts at 32, its first batch holds the 5
], ids=["5", "1", "32", "40", "16-oom", "no-length"])
def test_search_starts_at_most_at_the_number_of_samples(filled, ctx_for, qor_log, dataset, limit, candidates,
                                                        chosen):
    model = OomAbove(limit)
    ctx = ctx_for(model)
    filled.CalibDataLoaderStage(dataset, "cpu", True).run(ctx)
    assert [m for m in messages(qor_log) if m.startswith("Test Batch Size")] == [
        f"Test Batch Size: {n}" for n in candidates]
    assert model.seen == [min(n, 5 if isinstance(dataset, NoLength) else len(dataset)) for n in candidates]
    assert ctx.calib_dataloader.batch_size == chosen


class Recorder(torch.nn.Module):
    """Records the keywords each forward call gets besides the batch's own entries."""

    def __init__(self):
        super().__init__()
        self.proj, self.lm_head = torch.nn.Linear(4, 4), torch.nn.Linear(4, 3)
        self.calls = []

    def get_output_embeddings(self):
        return self.lm_head

    def forward(self, input_ids, attention_mask, **kwargs):
        self.calls.append(kwargs)
        return self.lm_head(self.proj(input_ids.float().unsqueeze(-1).expand(-1, -1, 4)))


class TakesLogitsToKeep(Recorder):
    def forward(self, input_ids, attention_mask, logits_to_keep=0, **kwargs):
        if logits_to_keep:
            kwargs["logits_to_keep"] = logits_to_keep
        return super().forward(input_ids, attention_mask, **kwargs)


@pytest.mark.parametrize("model_type, watch_output_layer, expected", [
    (Recorder, False, {"use_cache": False}),
    (TakesLogitsToKeep, False, {"use_cache": False, "logits_to_keep": 1}),
    (TakesLogitsToKeep, True, {"use_cache": False}),   # a hook there needs the logits of every position
], ids=["no logits_to_keep", "logits_to_keep", "output layer watched"])
def test_the_trial_runs_the_forward_of_a_statistics_pass(filled, ctx_for, model_type, watch_output_layer,
                                                         expected):
    model = model_type()
    if watch_output_layer:
        model.lm_head.register_forward_hook(lambda *args: None)
    ctx = ctx_for(model)
    filled.CalibDataLoaderStage(samples(5), "cpu", False).run(ctx)
    assert model.calls == [expected]
    model.calls.clear()
    filled.CollectStatsStage([torch.nn.Linear], ["lm_head"], "cpu").run(ctx)
    assert model.calls == [expected]


def llama_with_lm_head_positions(filled, monkeypatch):
    """A tiny Llama, its model hook, the (batch, positions) the output layer sees, and 3 samples."""
    model = tiny_models.make_model("llama")
    model.config.architectures = ["LlamaForCausalLM"]
    hook = filled.get_model_hook_factory(model.config).get_model_hook()
    positions = []
    real_forward = torch.nn.Linear.forward
    monkeypatch.setattr(torch.nn.Linear, "forward",
                        lambda self, x: (positions.append(tuple(x.shape[:2])) if self is model.lm_head else None)
                        or real_forward(self, x))
    ids = torch.randint(4, tiny_models.VOCAB_SIZE, (3, 16), generator=torch.Generator().manual_seed(0))
    return model, hook, positions, [{"input_ids": row} for row in ids]


def test_the_trial_of_a_transformers_model_keeps_the_logits_of_the_last_position(filled, ctx_for, monkeypatch):
    model, hook, positions, data = llama_with_lm_head_positions(filled, monkeypatch)
    ctx = ctx_for(model)
    filled.OffloadStage(filled.CalibDataLoaderStage(data, "cpu", True), hook, "cpu", True).run(ctx)
    assert positions == [(3, 1)] and ctx.calib_dataloader.batch_size == 3


class Selecting:
    """A model hook whose statistics selection watches the output layer or leaves it out."""

    def __init__(self, hook, watch_output_layer):
        self.hook, self.watch_output_layer = hook, watch_output_layer

    def get_tf_blocks(self, model):
        return self.hook.get_tf_blocks(model)

    @property
    def get_inspect_module_types(self):
        return self.hook.get_inspect_module_types

    @property
    def get_ignore_module_names(self):
        return [n for n in self.hook.get_ignore_module_names if not (self.watch_output_layer and n == "lm_head")]


@pytest.mark.parametrize("watch_output_layer", [False, True], ids=["lm_head ignored", "lm_head watched"])
def test_the_trial_keeps_the_positions_its_statistics_pass_keeps(filled, ctx_for, monkeypatch, watch_output_layer):
    model, hook, positions, data = llama_with_lm_head_positions(filled, monkeypatch)
    hook = Selecting(hook, watch_output_layer)
    ctx = ctx_for(model)
    filled.OffloadStage(filled.CalibDataLoaderStage(data, "cpu", True), hook, "cpu", True).run(ctx)
    trial = positions[:]
    positions.clear()
    stats = filled.CollectStatsStage(hook.get_inspect_module_types, hook.get_ignore_module_names, "cpu")
    filled.OffloadStage(stats, hook, "cpu", True).run(ctx)
    assert trial == positions == [(3, 16 if watch_output_layer else 1)]
    assert ("lm_head" in ctx.inp_stats) is watch_output_layer


def test_a_failing_length_is_left_to_the_loader(filled, ctx_for):
    ctx = ctx_for(OomAbove(64))
    with pytest.raises(filled.QORException, match="the length of this dataset is unknown"):
        filled.CalibDataLoaderStage(BrokenLength(), "cpu", True).run(ctx)


def test_other_runtime_errors_of_a_trial(filled, ctx_for):
    class Broken(torch.nn.Module):
        def forward(self, **kwargs):
            raise RuntimeError("device-side assert triggered")

    ctx = ctx_for(Broken())
    with pytest.raises(filled.QORException) as info:
        filled.CalibDataLoaderStage(samples(4), "cpu", True).run(ctx)
    assert str(info.value) == "device-side assert triggered"
    assert isinstance(info.value.__cause__, RuntimeError)
    assert ctx.calib_dataloader is None


@pytest.mark.parametrize("batch_size", [None, 4])
def test_unequal_sample_lengths(filled, ctx_for, batch_size):
    data = samples(2, length=6) + samples(2, length=9)
    ctx = ctx_for(OomAbove(64))
    with pytest.raises(filled.CalibBatchError) as info:
        filled.CalibDataLoaderStage(data, "cpu", True, batch_size).run(ctx)
    text = str(info.value)
    assert text.startswith(PARAGRAPH) and "stack expects each tensor to be equal size" in text
    assert isinstance(info.value.__cause__, RuntimeError)
    assert ctx.calib_dataloader is None


@pytest.mark.parametrize("batch_size", [None, 8])
def test_callers_dataloader_is_used_as_is(filled, ctx_for, qor_log, capsys, batch_size):
    loader = DataLoader(samples(6), batch_size=3)
    model = OomAbove(0)
    ctx = ctx_for(model)
    filled.CalibDataLoaderStage(loader, "cpu", True, batch_size).run(ctx)
    assert ctx.calib_dataloader is loader and model.seen == []
    shown = "None" if batch_size is None else "8"
    assert messages(qor_log) == [
        "The given calibration dataset is of type `torch.utils.data.DataLoader`."
        f"Ignoring the specified `batch_size={shown}`."]
    assert "Logging error" not in capsys.readouterr().err


@pytest.mark.parametrize("batch_size", [None, 2])
def test_samples_that_are_no_mapping(filled, ctx_for, batch_size):
    ctx = ctx_for(OomAbove(64))
    with pytest.raises(filled.DatasetConfigError) as info:
        filled.CalibDataLoaderStage(["the model", "a layer"], "cpu", True, batch_size).run(ctx)
    text = str(info.value)
    assert text.startswith("Invalid Dataset Configuration: ")
    assert "`list` of `str` items" in text and "mapping" in text and "BatchEncoding" in text
    assert ctx.calib_dataloader is None


def test_tensor_batches_keep_the_moved_batch_path(filled, ctx_for):
    # a tensor batch has `to`: it is moved as a whole and refused where its entries become arguments
    with pytest.raises(TypeError, match="must be a mapping"):
        filled.CalibDataLoaderStage([torch.arange(4), torch.arange(4)], "cpu", True).run(ctx_for(OomAbove(64)))


def test_empty_dataset(filled, ctx_for):
    for batch_size in (None, 2):
        with pytest.raises(StopIteration):
            filled.CalibDataLoaderStage([], "cpu", True, batch_size).run(ctx_for(OomAbove(64)))


def test_missing_arguments(filled):
    with pytest.raises(TypeError, match="Missing required positional argument"):
        filled.CalibDataLoaderStage([], "cpu")
    stage = filled.CalibDataLoaderStage([], "cpu", False)
    for call in (stage.run, stage.first_batch, stage.find_batch_size):
        with pytest.raises(TypeError, match="Missing required positional argument"):
            call()
