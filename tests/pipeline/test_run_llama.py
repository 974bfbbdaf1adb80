"""Whole stage lists run on a tiny Llama checkpoint on the CPU, with every accepted form of calibration data."""

import pytest
import torch
import transformers
from torch.utils.data import DataLoader, Dataset, IterableDataset

import tiny_models

LENGTH = 16


class DictDataset(Dataset):
    def __init__(self, rows):
        self.rows = rows

    def __len__(self):
        return len(self.rows)

    def __getitem__(self, i):
        return self.rows[i]


class ColumnarDataset:
    """Behaves as a Hugging Face `datasets.Dataset` in torch format does towards a DataLoader."""

    def __init__(self, rows):
        self.columns = {k: torch.stack([r[k] for r in rows]) for k in rows[0]}

    def __len__(self):
        return len(next(iter(self.columns.values())))

    def __getitem__(self, i):
        return {k: v[i] for k, v in self.columns.items()}

    def __getitems__(self, keys):
        return [self[i] for i in keys]


class StreamedDataset(IterableDataset):
    def __init__(self, rows):
        self.rows = rows

    def __iter__(self):
        return iter(self.rows)


def hf_dataset(rows):
    datasets = pytest.importorskip("datasets")
    return datasets.Dataset.from_dict({k: [r[k].tolist() for r in rows] for k in rows[0]}).with_format("torch")


FORMS = {
    "list of dicts": lambda rows, tok: rows,
    "list of BatchEncoding": lambda rows, tok: [transformers.BatchEncoding(r) for r in rows],
    "torch Dataset of dicts": lambda rows, tok: DictDataset(rows),
    "columnar dataset": lambda rows, tok: ColumnarDataset(rows),
    "datasets.Dataset": lambda rows, tok: hf_dataset(rows),
    "DataLoader of dicts": lambda rows, tok: DataLoader(rows, batch_size=2),
    "DataLoader of BatchEncoding": lambda rows, tok: DataLoader(
        tiny_models.CALIB_TEXT[:4], batch_size=2,
        collate_fn=lambda xs: tok(xs, padding="max_length", max_length=LENGTH, truncation=True,
                                     return_token_type_ids=False, return_tensors="pt")),
    "DataLoader without len": lambda rows, tok: DataLoader(StreamedDataset(rows), batch_size=2),
}

COMBOS = [
    ("fp8", None, 0), ("fp8", None, 1), ("fp8", None, 2), ("int8", None, 0), ("int8", None, 1),
    ("awq", None, 0), ("awq", None, 1), ("fp8", False, 0), ("fp8", True, 1), ("int8", True, 0), ("awq", True, 1),
]


@pytest.fixture(scope="module")
def tokenizer(tiny_llama):
    return transformers.AutoTokenizer.from_pretrained(tiny_llama)


def assert_no_hooks(model):
    for name, module in model.named_modules():
        assert not module._forward_hooks and not module._forward_pre_hooks, name
        assert not getattr(module, "_forward_hooks_with_kwargs", None), name
        assert getattr(module, "_hf_hook", None) is None, name


def run_pipeline(qor, checkpoint, data, method, dynamic, level, offload=True, batch_size=None):
    config = transformers.AutoConfig.from_pretrained(checkpoint)
    factory = qor.LlamaModelHookFactory(config)
    builder = qor.QuantPipelineBuilder(method, factory, data, batch_size, "cpu", offload, dynamic, level)
    pipeline = builder.build()
    pipeline.validate()
    with torch.inference_mode():
        model = transformers.LlamaForCausalLM.from_pretrained(checkpoint)
        ctx = qor.QuantContext(model=model)
        pipeline.run(ctx=ctx)
    return builder, factory, model, ctx


def assert_quantized(builder, factory, model):
    cls = builder.quant_layer_type
    names = [n for g in factory.get_quant_hook_for_scheme(cls).get_target_layers for n in g.target_layer_names]
    assert len(names) == 2 * 7
    for name in names:
        assert isinstance(model.get_submodule(name), cls), name
    assert_no_hooks(model)


@pytest.mark.parametrize("method,dynamic,level", COMBOS)
def test_every_stage_list_quantizes_the_model(filled, tiny_llama, tokenizer, method, dynamic, level):
    rows = tiny_models.calib_batches(tokenizer, n=4, length=LENGTH)
    builder, factory, model, ctx = run_pipeline(filled, tiny_llama, rows, method, dynamic, level)
    assert_quantized(builder, factory, model)
    assert ctx.quant_group_size == (128 if method == "awq" else None)


@pytest.mark.parametrize("form", list(FORMS))
@pytest.mark.parametrize("method,level", [("fp8", 1), ("int8", 0)])
def test_calibration_data_forms(filled, tiny_llama, tokenizer, form, method, level):
    rows = tiny_models.calib_batches(tokenizer, n=4, length=LENGTH)
    data = FORMS[form](rows, tokenizer)
    builder, factory, model, ctx = run_pipeline(filled, tiny_llama, data, method, None, level)
    assert_quantized(builder, factory, model)
    if isinstance(data, DataLoader):
        assert ctx.calib_dataloader is data


def test_given_batch_size_without_offloading(filled, tiny_llama, tokenizer):
    rows = tiny_models.calib_batches(tokenizer, n=4, length=LENGTH)
    builder, factory, model, ctx = run_pipeline(filled, tiny_llama, rows, "awq", None, 1, offload=False, batch_size=3)
    assert ctx.calib_dataloader.batch_size == 3
    assert_quantized(builder, factory, model)


def test_a_failing_pass_leaves_no_hook(filled, tiny_llama, tokenizer):
    qor = filled
    rows = tiny_models.calib_batches(tokenizer, n=4, length=LENGTH)
    # the second batch cannot be embedded: the pass fails after the hooks have run on the first
    rows[2:] = [{**r, "input_ids": r["input_ids"].float()} for r in rows[2:]]
    config = transformers.AutoConfig.from_pretrained(tiny_llama)
    factory = qor.LlamaModelHookFactory(config)
    pipeline = qor.QuantPipelineBuilder("fp8", factory, DataLoader(rows, batch_size=2), None, "cpu").build()
    with torch.inference_mode():
        model = transformers.LlamaForCausalLM.from_pretrained(tiny_llama)
        ctx = qor.QuantContext(model=model)
        with pytest.raises(qor.QORException) as info:
            pipeline.run(ctx)
    assert isinstance(info.value.__cause__, RuntimeError)
    assert ctx.inp_stats is None
    assert_no_hooks(model)
