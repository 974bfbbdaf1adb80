"""Broken inputs refused before the model loads, broken weights refused before the run, and the
one wrap every run error gets."""

import errno
import itertools
import json
import os
import random
import shutil
import subprocess
import tempfile
from pathlib import Path

import numpy as np
import pytest
import torch
import transformers
from safetensors.torch import load_file, save_file

import qor_core
import reader
import tiny_models

OOM_TEXT = (
    "OOM: The process cannot run on the current device due to insufficient memory. Refer to the FAQ in "
    "README.md for handling out-of-memory errors."
)


def no_config(*a, **k):
    raise AssertionError("configuration loaded")


# ---------------------------------------------------------------- options


@pytest.mark.parametrize(
    "kwargs, words",
    [
        ({"dry_run": "False"}, "`dry_run` should be True or False, got 'False'."),
        ({"dry_run": "no"}, "`dry_run` should be True or False"),
        ({"dry_run": 1}, "`dry_run` should be True or False, got 1."),
        ({"offload": "False"}, "`offload` should be True or False"),
        ({"offload": 0}, "`offload` should be True or False"),
        ({"dynamic": "no"}, "`dynamic` should be True or False (or None), got 'no'."),
        ({"dynamic": 1}, "`dynamic` should be True or False (or None)"),
        ({"pedantic_level": True}, "`pedantic_level` should be an int"),
        ({"pedantic_level": "1"}, "`pedantic_level` should be an int"),
        ({"pedantic_level": 1.0}, "`pedantic_level` should be an int"),
        ({"batch_size": "4"}, "`batch_size` should be a positive int, or None"),
        ({"batch_size": 2.5}, "`batch_size` should be a positive int"),
        ({"batch_size": 0}, "`batch_size` should be a positive int"),
        ({"batch_size": -1}, "`batch_size` should be a positive int"),
        ({"batch_size": True}, "`batch_size` should be a positive int"),
        ({"device": "meta"}, "`device` 'meta' holds no data"),
        ({"device": "gpu please"}, "`device` 'gpu please' is not a device torch knows"),
        ({"device": None}, "`device` None is not a device torch knows"),
        pytest.param({"device": "cuda"}, "`device` 'cuda' is not available here: torch.cuda.is_available() is False",
                     marks=pytest.mark.skipif(torch.cuda.is_available(), reason="a CUDA device is present")),
        ({"device": "cuda:99"}, "`device` 'cuda:99' is not available here"),
        ({"save_dir": ""}, "`save_dir` is empty"),
        ({"save_dir": None}, "`save_dir` should be the path of the output directory (a str or path), got None."),
        ({"save_dir": 3}, "`save_dir` should be the path of the output directory"),
        ({"save_dir": "out-\udcff"}, "`save_dir` 'out-\\udcff' is not valid text"),
        ({"save_dir": "out\0x"}, "`save_dir` 'out\\x00x' is not valid text (it holds a NUL character"),
        ({"save_dir": Path("out\0x")}, "`save_dir` 'out\\x00x' is not valid text (it holds a NUL character"),
        ({"batch_size": 2**64}, "`batch_size` should be a positive int, or None to search for one, got "
                                "18446744073709551616, larger than the largest batch size a DataLoader takes"),
    ],
)
def test_options_are_refused_before_anything_is_read(tmp_path, monkeypatch, kwargs, words):
    monkeypatch.setattr(qor_core, "check_paths_and_load_config", no_config)
    args = {"save_dir": str(tmp_path / "out"), "dry_run": True, "device": "cpu", **kwargs}
    with pytest.raises(qor_core.NotSupportedError) as info:
        qor_core.quantize(str(tmp_path / "nowhere"), "int8", args.pop("save_dir"), [], **args)
    assert str(info.value).startswith("Not Supported: ")
    assert words in str(info.value)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("kwargs", [{"dynamic": None}, {"dynamic": True, "pedantic_level": 0}, {"batch_size": 2},
                                    {"offload": False, "device": torch.device("cpu")}])
def test_good_options_pass_the_dry_run(ckpt, out, calib, no_weight_load, kwargs):
    args = {"device": "cpu", **kwargs}
    assert qor_core.quantize(str(ckpt), "fp8", str(out), calib, dry_run=True, **args) is None
    assert not out.exists()


# ---------------------------------------------------------------- inputs


def _samples(calib):
    return calib


def _plain_tensors(calib):
    return [s["input_ids"] for s in calib]


def _two_d(calib):
    return [{k: v[None] for k, v in s.items()} for s in calib]


def _one_batch(calib):
    return {k: torch.stack([s[k] for s in calib]) for k in calib[0]}


def _lists(calib):
    return [{k: v.tolist() for k, v in s.items()} for s in calib]


@pytest.mark.parametrize(
    "make, words",
    [
        (lambda calib: [], "`calib_dataset` is empty"),
        (lambda calib: None, "No calibration data was given"),
        (_plain_tensors, "The first sample is a plain tensor of shape (16,)"),
        (_two_d, "The first sample's `input_ids` has shape (1, 16): a sample is one sequence, a 1-D tensor"),
        (_one_batch, "`calib_dataset` is a mapping of 'input_ids', 'attention_mask': that is one batch"),
        (_lists, "The first sample's `input_ids` is a `list`, not a tensor"),
        (lambda calib: [{"text": "the model"}], "The first sample has no `input_ids` (its keys: 'text')"),
        (lambda calib: torch.utils.data.DataLoader([]), "The DataLoader's dataset is empty"),
    ],
)
@pytest.mark.parametrize("dry_run", [True, False])
def test_calibration_data_is_refused_before_loading(ckpt, out, calib, no_weight_load, make, words, dry_run):
    with pytest.raises(qor_core.DatasetConfigError) as info:
        qor_core.quantize(str(ckpt), "int8", str(out), make(calib), device="cpu", dry_run=dry_run)
    text = str(info.value)
    assert words in text and "Calibration data must be a list" in text
    assert len(text.splitlines()) <= 3 and len(text) < 800 and "LlamaForCausalLM(" not in text
    assert not out.exists()


def _set_config(**fields):
    def change(ckpt, tmp_path):
        cfg = json.loads((ckpt / "config.json").read_text())
        cfg.update(fields)
        (ckpt / "config.json").write_text(json.dumps(cfg))
    return change


def _config_text(text):
    def change(ckpt, tmp_path):
        (ckpt / "config.json").write_text(text)
    return change


def _no_config(ckpt, tmp_path):
    (ckpt / "config.json").unlink()


def _no_tokenizer(ckpt, tmp_path):
    for p in ckpt.iterdir():
        if p.name.startswith(("tokenizer", "special_tokens")):
            p.unlink()


def _parent_is_a_file(ckpt, tmp_path):
    (tmp_path / "a_file").write_text("keep me")
    return {"save_dir": str(tmp_path / "a_file" / "out")}


def _read_only_file_system(ckpt, tmp_path, monkeypatch):
    def refuse(*a, **k):
        raise OSError(errno.EROFS, "Read-only file system")

    monkeypatch.setattr(tempfile, "mkstemp", refuse)


def _read_only_folder(ckpt, tmp_path):
    folder = tmp_path / "locked"
    folder.mkdir()
    folder.chmod(0o500)
    return {"save_dir": str(folder / "out")}


@pytest.mark.parametrize(
    "change, method, exc, words, cause",
    [
        (_config_text("{not json"), "int8", "ModelConfigError", "config.json in '{ckpt}' is not valid JSON",
         json.JSONDecodeError),
        (_set_config(architectures="LlamaForCausalLM"), "int8", "ModelConfigError",
         "It is 'LlamaForCausalLM', but it must be a list of class names", None),
        (_no_config, "int8", "NotFoundError", "The checkpoint directory '{ckpt}' has no config.json", None),
        (_config_text("[1, 2]"), "int8", "ModelConfigError",
         "config.json in '{ckpt}' holds an array, not an object of configuration fields.", None),
        (_set_config(num_hidden_layers=0), "int8", "ModelConfigError",
         "The configuration gives the model 0 decoder blocks (`num_hidden_layers`): there is nothing to quantize.",
         None),
        (_set_config(num_hidden_layers=-2), "fp8", "ModelConfigError", "gives the model -2 decoder blocks", None),
        (_set_config(num_hidden_layers=None), "int8", "ModelConfigError",
         "No decoder block found: the configuration gives no count of decoder blocks (`num_hidden_layers` is None).",
         None),
        (_no_tokenizer, "int8", "NotFoundError", "The tokenizer of '{ckpt}' could not be loaded (", Exception),
        (_set_config(intermediate_size=200), "awq", "NotSupportedError",
         "the configuration's `intermediate_size` gives 200 for the input of the MLP down projections, not a "
         "multiple of 128", None),
        (_set_config(head_dim=36), "awq", "NotSupportedError",
         "`num_attention_heads` x `head_dim` gives 144 for the input of the attention output projections", None),
        (_set_config(num_key_value_heads=1, head_dim=36, num_attention_heads=32, hidden_size=1152), "awq",
         "NotSupportedError", "`num_key_value_heads` x `head_dim` gives 36 for the output of the key and value "
         "projections, not a multiple of 8", None),
        (_parent_is_a_file, "int8", "NotSupportedError", "cannot be created: '{tmp}/a_file' is a file", None),
        (_read_only_file_system, "int8", "NotSupportedError", "cannot be written: creating a file in '{tmp}' failed "
         "(OSError: [Errno 30] Read-only file system)", OSError),
        pytest.param(_read_only_folder, "int8", "NotSupportedError", "cannot be written", PermissionError,
                     marks=pytest.mark.skipif(os.geteuid() == 0, reason="root writes into any folder")),
    ],
)
@pytest.mark.parametrize("dry_run", [True, False])
def test_inputs_are_refused_before_loading(ckpt, out, tmp_path, calib, no_weight_load, monkeypatch, change, method,
                                           exc, words, cause, dry_run):
    params = change.__code__.co_varnames[: change.__code__.co_argcount]
    extra = (change(ckpt, tmp_path, monkeypatch) if "monkeypatch" in params else change(ckpt, tmp_path)) or {}
    save_dir = extra.get("save_dir", str(out))
    with pytest.raises(getattr(qor_core, exc)) as info:
        qor_core.quantize(str(ckpt), method, save_dir, calib, device="cpu", dry_run=dry_run)
    assert words.format(ckpt=ckpt, tmp=tmp_path) in str(info.value)
    if cause is None:
        assert info.value.__cause__ is None
    else:
        assert isinstance(info.value.__cause__, cause)
    assert not out.exists() and not Path(save_dir).exists()


def test_awq_widths_that_pack_pass(ckpt, out, calib, no_weight_load):
    _set_config(intermediate_size=384, num_key_value_heads=1)(ckpt, None)
    assert qor_core.quantize(str(ckpt), "awq", str(out), calib, device="cpu", dry_run=True) is None


def test_float64_checkpoint_is_quantized_in_float32(tmp_path, calib, qor_log):
    src = tiny_models.make_checkpoint(tmp_path / "f64", "llama", dtype=torch.float64)
    out = tmp_path / "out"
    qor_core.quantize(str(src), "int8", str(out), calib, device="cpu", pedantic_level=0)
    assert any("float64" in r.getMessage() for r in qor_log if r.levelname == "WARNING")
    saved = reader.load_tensors(out)
    assert saved["model.layers.0.self_attn.q_proj.weight"].dtype == torch.int8
    assert saved["model.norm.weight"].dtype == torch.float32
    assert json.loads((out / "config.json").read_text())["dtype"] == "float32"


# ---------------------------------------------------------------- weights


def _edit_weights(ckpt: Path, edit):
    file = ckpt / "model.safetensors"
    tensors = load_file(file)
    edit(tensors)
    save_file(tensors, file, metadata={"format": "pt"})


def _poison(value, count=1):
    def edit(tensors):
        t = tensors["model.layers.1.mlp.down_proj.weight"]
        t.view(-1)[:count] = value
    return edit


@pytest.mark.parametrize(
    "edit, words",
    [
        (_poison(float("nan")), "'model.layers.1.mlp.down_proj.weight' holds 1 non-finite value (1 NaN, 0 infinite)"),
        (_poison(float("inf"), 3), "'model.layers.1.mlp.down_proj.weight' holds 3 non-finite values (0 NaN, 3 "
                                   "infinite)"),
        (lambda t: t.pop("model.layers.0.self_attn.k_proj.weight"),
         "The checkpoint lacks 1 weight that the model needs: 'model.layers.0.self_attn.k_proj.weight'."),
    ],
)
def test_broken_weights_are_refused_before_the_run(ckpt, out, calib, fake_pipeline, edit, words):
    _edit_weights(ckpt, edit)
    with pytest.raises(qor_core.QORException) as info:
        qor_core.quantize(str(ckpt), "int8", str(out), calib, device="cpu")
    assert type(info.value) is qor_core.QORException
    assert words in str(info.value) and "nothing was quantized or written" in str(info.value)
    assert fake_pipeline.ctx is None  # the run never started
    assert not out.exists()


def test_tied_embeddings_are_not_missing(tmp_path, calib, fake_pipeline):
    src = tiny_models.make_checkpoint(tmp_path / "tied", "llama", tie_word_embeddings=True)
    assert "lm_head.weight" not in load_file(src / "model.safetensors")
    qor_core.quantize(str(src), "int8", str(tmp_path / "out"), calib, device="cpu")
    assert (tmp_path / "out" / "config.json").is_file()


def test_non_finite_activations_are_refused_naming_the_layer(ckpt, out, calib, monkeypatch):
    real = transformers.LlamaForCausalLM.from_pretrained.__func__

    def load_with_overflow(cls, *a, **k):
        loaded = real(cls, *a, **k)
        model = loaded[0] if isinstance(loaded, tuple) else loaded
        # finite weights, infinite activations: what an overflowing half-precision layer gives
        model.model.layers[0].mlp.up_proj.register_forward_hook(lambda m, i, o: o * float("inf"))
        return loaded

    monkeypatch.setattr(transformers.LlamaForCausalLM, "from_pretrained", classmethod(load_with_overflow))
    with pytest.raises(qor_core.QORException) as info:
        qor_core.quantize(str(ckpt), "int8", str(out), calib, device="cpu", pedantic_level=0, batch_size=4)
    assert type(info.value) is qor_core.QORException
    assert "The input statistics of layer 'model.layers.0.mlp.down_proj' hold" in str(info.value)
    assert not out.exists()


def test_non_finite_result_is_refused_naming_the_layer(ckpt, out, calib, fake_pipeline, monkeypatch):
    def run(*, ctx):
        ctx.model.model.layers[1].mlp.down_proj.weight.data[0, 0] = float("nan")

    monkeypatch.setattr(fake_pipeline, "run", run)
    with pytest.raises(qor_core.QORException) as info:
        qor_core.quantize(str(ckpt), "int8", str(out), calib, device="cpu")
    assert str(info.value).startswith(
        "Quantization produced non-finite values in layer 'model.layers.1.mlp.down_proj': its `weight` holds 1 "
        "non-finite value (1 NaN, 0 infinite)")
    assert not out.exists()


# ---------------------------------------------------------------- run errors


@pytest.mark.parametrize(
    "error, exc, message",
    [
        (torch.OutOfMemoryError("CUDA out of memory."), "DeviceOutOfMemoryError", OOM_TEXT),
        (RuntimeError("kernel failed"), "QORException", "kernel failed"),
        (ValueError("bad shape"), "QORException", "bad shape"),
    ],
)
def test_a_failing_calibration_forward_is_wrapped_once(ckpt, out, calib, monkeypatch, error, exc, message):
    def broken(self, *a, **k):
        raise error

    monkeypatch.setattr(transformers.models.llama.modeling_llama.LlamaMLP, "forward", broken)
    with pytest.raises(qor_core.QORException) as info:
        qor_core.quantize(str(ckpt), "int8", str(out), calib, device="cpu", batch_size=4)
    assert type(info.value) is getattr(qor_core, exc)
    assert str(info.value) == message
    assert info.value.__cause__ is error
    assert not out.exists()
    assert not torch.is_inference_mode_enabled()


def test_memory_error_found_in_a_wrapped_stage_error(ckpt, out, calib, fake_pipeline):
    oom = torch.OutOfMemoryError("CUDA out of memory.")
    wrapped = qor_core.QORException("CUDA out of memory.")
    wrapped.__cause__ = oom
    fake_pipeline.error = wrapped
    with pytest.raises(qor_core.DeviceOutOfMemoryError) as info:
        qor_core.quantize(str(ckpt), "int8", str(out), calib, device="cpu")
    assert str(info.value) == OOM_TEXT and info.value.__cause__ is oom


def _plain_qor_error():
    error = qor_core.QORException("pass failed")
    error.__cause__ = RuntimeError("pass failed")
    return error


@pytest.mark.parametrize(
    "make",
    [
        _plain_qor_error,
        lambda: qor_core.NotSupportedError("no such layer"),
        lambda: qor_core.DatasetConfigError("a batch of tuples"),
        lambda: qor_core.QuantizationError("scales"),
        lambda: qor_core.CalibBatchError("stack expects each tensor to be equal size"),
        lambda: qor_core.BatchSizeNotFoundError(),
    ],
)
def test_errors_of_the_family_leave_the_run_unchanged(ckpt, out, calib, fake_pipeline, make):
    fake_pipeline.error = error = make()
    cause = error.__cause__
    with pytest.raises(qor_core.QORException) as info:
        qor_core.quantize(str(ckpt), "int8", str(out), calib, device="cpu")
    assert info.value is error and info.value.__cause__ is cause
    assert not out.exists()


def test_an_error_of_the_family_while_loading_passes_unchanged(ckpt, out, calib, fake_pipeline, monkeypatch):
    error = qor_core.NotSupportedError("this checkpoint's own code refuses")

    def refuse(cls, *a, **k):
        raise error

    monkeypatch.setattr(transformers.LlamaForCausalLM, "from_pretrained", classmethod(refuse))
    with pytest.raises(qor_core.NotSupportedError) as info:
        qor_core.quantize(str(ckpt), "int8", str(out), calib, device="cpu")
    assert info.value is error


def _cpu_allocator_error():
    try:
        torch.empty(2**62, dtype=torch.uint8)  # what torch's CPU allocator raises when memory runs out
    except RuntimeError as e:
        return e
    pytest.skip("this machine allocated 4 EiB")


def _wrapped(inner):
    outer = qor_core.QORException(str(inner))
    outer.__cause__ = inner
    return outer


def _raised_while_handling(inner):
    try:
        try:
            raise inner
        except Exception:
            raise ValueError("cleaning up failed")
    except ValueError as e:
        return e


MMAP_ENOMEM = "unable to mmap 1048576 bytes from file <model.safetensors>: Cannot allocate memory (12)"


@pytest.mark.parametrize(
    "where, make_memory_error, wrap",
    [
        ("run", _cpu_allocator_error, None),
        ("run", MemoryError, None),
        ("run", lambda: torch.OutOfMemoryError("CUDA out of memory."), None),
        ("run", _cpu_allocator_error, _wrapped),
        ("run", MemoryError, _raised_while_handling),
        ("load", MemoryError, None),
        ("load", lambda: RuntimeError(MMAP_ENOMEM), None),
        ("load", lambda: OSError(errno.ENOMEM, "Cannot allocate memory"), None),
        ("load", _cpu_allocator_error, _raised_while_handling),
        ("save", MemoryError, None),
        ("save", _cpu_allocator_error, None),
    ],
)
def test_running_out_of_memory_from_loading_to_the_save_is_device_out_of_memory(
        ckpt, out, calib, fake_pipeline, monkeypatch, where, make_memory_error, wrap):
    memory_error = make_memory_error()
    error = wrap(memory_error) if wrap else memory_error

    def fail(*a, **k):
        raise error

    if where == "run":
        fake_pipeline.error = error
    elif where == "load":
        monkeypatch.setattr(transformers.LlamaForCausalLM, "from_pretrained", classmethod(fail))
    else:
        monkeypatch.setattr(transformers.PreTrainedModel, "save_pretrained", fail)
    with pytest.raises(qor_core.DeviceOutOfMemoryError) as info:
        qor_core.quantize(str(ckpt), "int8", str(out), calib, device="cpu")
    assert str(info.value) == OOM_TEXT
    assert info.value.__cause__ is memory_error
    assert not out.exists()
    assert not torch.is_inference_mode_enabled()


def test_other_runtime_errors_stay_plain_failures(ckpt, out, calib, fake_pipeline, monkeypatch):
    fake_pipeline.error = RuntimeError("mat1 and mat2 shapes cannot be multiplied")
    with pytest.raises(qor_core.QORException) as info:
        qor_core.quantize(str(ckpt), "int8", str(out), calib, device="cpu")
    assert type(info.value) is qor_core.QORException and info.value.__cause__ is fake_pipeline.error


# ---------------------------------------------------------------- the model argument


def _empty_named_like_mpt(ckpt, tmp_path):
    # Transformers guesses a model type from a folder's name ("ckpt_empty" holds "mpt").
    folder = tmp_path / "ckpt_empty"
    folder.mkdir()
    return str(folder)


@pytest.mark.parametrize(
    "model, exc, words",
    [
        (lambda ckpt, tmp: None, "NotSupportedError",
         "`model_name_or_path` should be a checkpoint directory or a hub model name (a str or path), got None."),
        (lambda ckpt, tmp: 7, "NotSupportedError", "got 7."),
        (lambda ckpt, tmp: str(ckpt).encode(), "NotSupportedError", "(a str or path), got b'"),
        (lambda ckpt, tmp: "", "NotSupportedError", "`model_name_or_path` is empty"),
        (lambda ckpt, tmp: str(ckpt / "config.json"), "NotSupportedError",
         "`model_name_or_path` ('{ckpt}/config.json') is a file; give the checkpoint's directory"),
        (lambda ckpt, tmp: str(tmp / "m-\udcff"), "NotSupportedError", "is not valid text"),
        (lambda ckpt, tmp: str(ckpt) + "\0", "NotSupportedError",
         "`model_name_or_path` '{ckpt}\\x00' is not valid text (it holds a NUL character"),
        (lambda ckpt, tmp: "org/tiny\0", "NotSupportedError", "is not valid text (it holds a NUL character"),
        (_empty_named_like_mpt, "NotFoundError",
         "Not Found: The checkpoint directory '{tmp}/ckpt_empty' has no config.json; a checkpoint needs its model "
         "configuration next to its weights."),
    ],
)
@pytest.mark.parametrize("dry_run", [True, False])
def test_model_argument_is_refused_before_anything_loads(ckpt, out, tmp_path, calib, no_weight_load, monkeypatch,
                                                         model, exc, words, dry_run):
    asked = []
    monkeypatch.setattr(transformers.AutoConfig, "from_pretrained", lambda *a, **k: asked.append(a))
    with pytest.raises(getattr(qor_core, exc)) as info:
        qor_core.quantize(model(ckpt, tmp_path), "int8", str(out), calib, device="cpu", dry_run=dry_run)
    assert words.format(ckpt=ckpt, tmp=tmp_path) in str(info.value)
    assert info.value.__cause__ is None and asked == []
    assert not out.exists()


@pytest.mark.parametrize("cache_dir", ["cache\0x", Path("cache\0x")], ids=["str", "path"])
@pytest.mark.parametrize("model", ["ckpt", "org/tiny"])
@pytest.mark.parametrize("dry_run", [True, False])
def test_a_nul_in_cache_dir_is_refused_before_anything_loads(ckpt, out, calib, no_weight_load, monkeypatch, cache_dir,
                                                             model, dry_run):
    asked = []
    monkeypatch.setattr(transformers.AutoConfig, "from_pretrained", lambda *a, **k: asked.append(a))
    model = str(ckpt) if model == "ckpt" else model
    with pytest.raises(qor_core.NotSupportedError) as info:
        qor_core.quantize(model, "int8", str(out), calib, cache_dir=cache_dir, device="cpu", dry_run=dry_run)
    assert str(info.value) == ("Not Supported: `cache_dir` 'cache\\x00x' is not valid text (it holds a NUL character, "
                               "which no path can hold); give a cache folder without it.")
    assert info.value.__cause__ is None and asked == []
    assert not out.exists()


# ---------------------------------------------------------------- an already-quantized checkpoint


def _own_output(method, dynamic=None, level=1):
    """A checkpoint as `quantize` writes it: its config.json carries the method's quantization_config."""
    def write(ckpt, tmp_path, calib):
        config = json.loads((ckpt / "config.json").read_text())
        config.update(qor_core.build_quantization_config(method, dynamic, level))
        (ckpt / "config.json").write_text(json.dumps(config))
        return str(ckpt)
    return write


def _real_output(ckpt, tmp_path, calib):
    qor_core.quantize(str(ckpt), "int8", str(tmp_path / "int8"), calib, device="cpu", batch_size=4, pedantic_level=0)
    return str(tmp_path / "int8")


def _from_the_hub(ckpt, tmp_path, calib):
    """org/tiny in a hub cache, its config.json that of an fp8 output: read offline, as before."""
    _own_output("fp8")(ckpt, tmp_path, calib)
    snapshot = tmp_path / "hub" / "models--org--tiny" / "snapshots" / "0123456789abcdef0123456789abcdef01234567"
    (tmp_path / "hub" / "models--org--tiny" / "refs").mkdir(parents=True)
    (tmp_path / "hub" / "models--org--tiny" / "refs" / "main").write_text(snapshot.name)
    shutil.copytree(ckpt, snapshot)
    return "org/tiny"


@pytest.mark.parametrize("make, method", [
    (_own_output("int8"), "int8"), (_own_output("fp8", None, 1), "fp8"), (_own_output("fp8", True), "fp8"),
    (_own_output("awq"), "awq"), (_real_output, "int8"), (_from_the_hub, "fp8")])
@pytest.mark.parametrize("dry_run", [True, False])
def test_an_already_quantized_checkpoint_is_refused_before_loading(ckpt, tmp_path, calib, monkeypatch, make, method,
                                                                   dry_run):
    model = make(ckpt, tmp_path, calib)
    kwargs = {}
    if model == "org/tiny":
        monkeypatch.setattr("huggingface_hub.constants.HF_HUB_OFFLINE", True)
        monkeypatch.setattr(transformers.utils.hub, "_is_offline_mode", True)
        kwargs["cache_dir"] = str(tmp_path / "hub")

    def refuse(cls, *args, **kwargs):
        raise AssertionError(f"{cls.__name__}.from_pretrained was called")

    monkeypatch.setattr(transformers.PreTrainedModel, "from_pretrained", classmethod(refuse))
    out = tmp_path / "again"
    with pytest.raises(qor_core.ModelConfigError) as info:
        qor_core.quantize(model, "awq", str(out), calib, device="cpu", dry_run=dry_run, **kwargs)
    assert str(info.value) == (
        f"Invalid Model Configuration: The checkpoint '{model}' is already quantized: its config.json holds a "
        f"`quantization_config` with `quant_method` '{method}'. quantize reads the original (unquantized) "
        "checkpoint, the one a quantized checkpoint is made from; give that as `model_name_or_path`.")
    assert not out.exists()


# ---------------------------------------------------------------- shard indexes


def _index(name="model.safetensors.index.json", text=None, **weight_map):
    def write(ckpt, tmp_path):
        outside = tmp_path / "elsewhere"
        outside.mkdir(exist_ok=True)
        (outside / "x.safetensors").write_bytes(b"not yours")
        os.symlink(outside / "x.safetensors", ckpt / "link.safetensors")
        os.symlink(ckpt / "gone.safetensors", ckpt / "dangling.safetensors")
        (ckpt / "shards.safetensors").mkdir()
        body = text if text is not None else json.dumps({"metadata": {}, "weight_map": {
            "model.norm.weight": "model.safetensors", **weight_map}})
        (ckpt / name).write_text(body.replace("{tmp}", str(tmp_path)))
    return write


@pytest.mark.parametrize(
    "change, words",
    [
        (_index(**{"lm_head.weight": "../elsewhere/x.safetensors"}),
         "holds its `weight_map` entry 'lm_head.weight': '../elsewhere/x.safetensors', a path outside the "
         "checkpoint directory"),
        (_index(**{"lm_head.weight": "sub/../../elsewhere/x.safetensors"}), "a path outside the checkpoint"),
        (_index(**{"lm_head.weight": "{tmp}/elsewhere/x.safetensors"}),
         "'lm_head.weight': '{tmp}/elsewhere/x.safetensors', a path outside the checkpoint directory"),
        (_index(**{"lm_head.weight": "link.safetensors"}),
         "holds its `weight_map` entry 'lm_head.weight': 'link.safetensors', whose real path "
         "'{tmp}/elsewhere/x.safetensors' lies outside the checkpoint directory"),
        # entries the loader would fail to open
        (_index(**{"lm_head.weight": "model-00002-of-00002.safetensors"}),
         "The shard index 'model.safetensors.index.json' in '{ckpt}' holds its `weight_map` entry 'lm_head.weight': "
         "'model-00002-of-00002.safetensors', a file the checkpoint directory does not hold"),
        (_index(**{"lm_head.weight": ""}), "holds its `weight_map` entry 'lm_head.weight': '', which names no file"),
        (_index(**{"lm_head.weight": "shards.safetensors"}),
         "entry 'lm_head.weight': 'shards.safetensors', which is a folder, not a shard file"),
        (_index(**{"lm_head.weight": "."}), "entry 'lm_head.weight': '.', which is a folder, not a shard file"),
        (_index(**{"lm_head.weight": "dangling.safetensors"}),
         "entry 'lm_head.weight': 'dangling.safetensors', which is not a regular file"),
        (_index("pytorch_model.bin.index.json", **{"lm_head.weight": "pytorch_model-00001-of-00002.bin"}),
         "The shard index 'pytorch_model.bin.index.json' in '{ckpt}' holds its `weight_map` entry 'lm_head.weight': "
         "'pytorch_model-00001-of-00002.bin', a file the checkpoint directory does not hold"),
        (_index(**{"lm_head.weight": "x\0.safetensors"}),
         "entry 'lm_head.weight': 'x\\x00.safetensors', which is not a shard file name"),
        (_index("pytorch_model.bin.index.json", **{"lm_head.weight": "../elsewhere/x.bin"}),
         "The shard index 'pytorch_model.bin.index.json' in '{ckpt}' holds its `weight_map` entry 'lm_head.weight'"),
        (_index(**{"lm_head.weight": 3}), "entry 'lm_head.weight': 3, which is not a shard file name"),
        (_index(text="{not json"), "The shard index 'model.safetensors.index.json' in '{ckpt}' is not valid JSON"),
        (_index(text='{"metadata": {}}'), "has no `weight_map` mapping of tensor names to shard files"),
        (_index(text='{"weight_map": ["model.safetensors"]}'), "has no `weight_map` mapping"),
        (_index(text="[]"), "has no `weight_map` mapping"),
    ],
)
@pytest.mark.parametrize("dry_run", [True, False])
def test_shard_index_the_loader_cannot_follow_is_refused(ckpt, out, tmp_path, calib, no_weight_load, change, words,
                                                        dry_run):
    change(ckpt, tmp_path)
    with pytest.raises(qor_core.ModelConfigError) as info:
        qor_core.quantize(str(ckpt), "int8", str(out), calib, device="cpu", dry_run=dry_run)
    assert words.format(ckpt=ckpt, tmp=tmp_path) in str(info.value)
    assert not out.exists()


def _sharded(tmp_path):
    src = tmp_path / "sharded"
    transformers.LlamaForCausalLM.from_pretrained(tiny_models.make_checkpoint(tmp_path / "one", "llama")) \
        .save_pretrained(src, max_shard_size="200KB")
    for p in (tmp_path / "one").iterdir():
        if p.name.startswith(("tokenizer", "special_tokens")):
            shutil.copy(p, src / p.name)
    assert len(json.loads((src / "model.safetensors.index.json").read_text())["weight_map"]) > 1
    return src


def test_a_linked_copy_of_a_sharded_checkpoint_says_how_to_copy_one_that_loads(tmp_path, calib, request):
    src = _sharded(tmp_path)
    request.getfixturevalue("no_weight_load")
    linked, copied = tmp_path / "linked", tmp_path / "copied"
    subprocess.run(["cp", "-rs", str(src), str(linked)], check=True)
    with pytest.raises(qor_core.ModelConfigError) as info:
        qor_core.quantize(str(linked), "int8", str(tmp_path / "out"), calib, device="cpu", dry_run=True)
    text = str(info.value)
    assert f"whose real path '{src}/model-0000" in text and "lies outside the checkpoint directory" in text
    assert "copy the checkpoint with `cp -rL`" in text
    # The copy the message asks for passes.
    subprocess.run(["cp", "-rL", str(linked), str(copied)], check=True)
    assert qor_core.quantize(str(copied), "int8", str(tmp_path / "out"), calib, device="cpu", dry_run=True) is None


def test_shard_indexes_inside_the_checkpoint_or_its_hub_cache_pass(tmp_path, calib, qor_log):
    src = _sharded(tmp_path)
    qor_core.quantize(str(src), "int8", str(tmp_path / "out"), calib, device="cpu", dry_run=True)
    # A hub cache snapshot: every file is a link into the repository's blob store.
    repo = tmp_path / "hub" / "models--org--tiny"
    snapshot = repo / "snapshots" / "0123abc"
    (repo / "blobs").mkdir(parents=True)
    snapshot.mkdir(parents=True)
    for p in src.iterdir():
        blob = repo / "blobs" / f"blob-{p.name}"
        shutil.copy(p, blob)
        os.symlink(os.path.relpath(blob, snapshot), snapshot / p.name)
    qor_core.quantize(str(snapshot), "int8", str(tmp_path / "q"), calib, device="cpu", pedantic_level=0)
    assert (tmp_path / "q" / "config.json").is_file()


# ---------------------------------------------------------------- calibration data the run would trip on


def _ids(calib, i, value):
    changed = [dict(s) for s in calib]
    ids = changed[0]["input_ids"].clone()
    ids[i] = value
    changed[0]["input_ids"] = ids
    return changed


def _unequal(calib):
    return [calib[0], {k: v[:10] for k, v in calib[1].items()}, *calib[2:]]


class _Stream(torch.utils.data.IterableDataset):
    """Starts over at every iteration."""

    def __init__(self, items):
        self.items = items

    def __iter__(self):
        return iter(self.items)


def _empty_at(calib, *where):
    return [{k: v[:0] for k, v in s.items()} if i in where else s for i, s in enumerate(calib)]


class _Indexed(torch.utils.data.Dataset):
    """A sized dataset whose samples are taken by index."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


def _hf_dataset(calib):
    import datasets

    return datasets.Dataset.from_dict({"input_ids": [s["input_ids"].tolist() for s in calib]}).with_format("torch")


def _no_mask_in_second(calib):
    return [calib[0], {"input_ids": calib[1]["input_ids"]}, *calib[2:]]


def _loader(items, **kwargs):
    return torch.utils.data.DataLoader(items, **kwargs)


V = tiny_models.VOCAB_SIZE
OUTSIDE = f"outside the model's vocabulary of {V} tokens (`vocab_size`; ids 0 to {V - 1})"


@pytest.mark.parametrize(
    "make, kwargs, exc, words",
    [
        (lambda c: [{k: v.float() for k, v in s.items()} for s in c], {}, "DatasetConfigError",
         f"The first sample's `input_ids` are of dtype torch.float32, not integers: token ids must be torch.long (or "
         f"torch.int32) values that index the model's vocabulary of {V} tokens"),
        (lambda c: [{k: v.to(torch.int16) for k, v in s.items()} for s in c], {}, "DatasetConfigError",
         "`input_ids` are of dtype torch.int16, not integers"),
        (lambda c: _ids(c, 3, -1), {}, "DatasetConfigError",
         f"The first sample's `input_ids` hold the token id -1, {OUTSIDE}."),
        (lambda c: _ids(c, 15, V), {}, "DatasetConfigError",
         f"The first sample's `input_ids` hold the token id {V}, {OUTSIDE}."),
        (lambda c: _ids(c, 0, 10**6), {"batch_size": 1}, "DatasetConfigError", "hold the token id 1000000, outside"),
        (lambda c: [{**s, "labels": s["input_ids"]} for s in c], {}, "DatasetConfigError",
         "The first sample carries `labels`: calibration runs the model's forward passes without a loss"),
        (lambda c: _Stream([{**s, "labels": s["input_ids"]} for s in c]), {}, "DatasetConfigError",
         "The first sample carries `labels`"),
        (lambda c: [{k: v[:0] for k, v in s.items()} for s in c], {}, "DatasetConfigError",
         "The first sample's `input_ids` hold no tokens (shape (0,)): a forward pass needs at least one token"),
        (lambda c: [{k: v[:0] for k, v in c[0].items()}, *c[1:]], {"batch_size": 1}, "DatasetConfigError",
         "The first sample's `input_ids` hold no tokens"),
        # a later sample of no tokens, in a list or a sized dataset, whether the first batch holds it or not
        (lambda c: _empty_at(c, 5), {}, "DatasetConfigError",
         "Sample 5's `input_ids` hold no tokens (shape (0,), `calib_dataset[5]`): a forward pass needs at least one "
         "token per sequence. Leave empty texts out of the calibration data."),
        (lambda c: _empty_at(c, 1, 6), {"batch_size": 1}, "DatasetConfigError", "Sample 1's `input_ids` hold no tokens"),
        (lambda c: _empty_at(c, 7), {"batch_size": 2}, "DatasetConfigError",
         "Sample 7's `input_ids` hold no tokens (shape (0,), `calib_dataset[7]`)"),
        (lambda c: _Indexed(_empty_at(c, 7)), {"batch_size": 4}, "DatasetConfigError",
         "Sample 7's `input_ids` hold no tokens"),
        (lambda c: _hf_dataset(_empty_at(c, 3)), {"batch_size": 1}, "DatasetConfigError",
         "Sample 3's `input_ids` hold no tokens (shape (0,), `calib_dataset[3]`)"),
        # the first batch cannot be formed: the first sample has an `attention_mask`, the second none
        (_no_mask_in_second, {}, "DatasetConfigError",
         "The first batch of 8 samples (`batch_size` None: the search's first size) could not be formed (KeyError: "
         "'attention_mask')"),
        (lambda c: _no_mask_in_second(c) * 5, {}, "DatasetConfigError",
         "The first batch of 32 samples (`batch_size` None: the search's first size) could not be formed"),
        (lambda c: _Stream(_no_mask_in_second(c)), {}, "DatasetConfigError",
         "The first batch of 32 samples (`batch_size` None: the search's first size) could not be formed"),
        (_no_mask_in_second, {"batch_size": 4}, "DatasetConfigError",
         "The first batch of 4 samples (`batch_size`) could not be formed"),
        (_unequal, {"batch_size": 2}, "CalibBatchError", "stack expects each tensor to be equal size"),
        (_unequal, {}, "CalibBatchError", "stack expects each tensor to be equal size"),
        (lambda c: _Stream(_unequal(c)), {"batch_size": 4}, "CalibBatchError", "stack expects each tensor"),
        # a caller's DataLoader: its first batch is read once
        (lambda c: _loader([s["input_ids"] for s in c], batch_size=4), {}, "DatasetConfigError",
         "The DataLoader yields plain tensors (its first batch has shape (4, 16)), not mappings"),
        (lambda c: _loader(torch.utils.data.TensorDataset(torch.stack([s["input_ids"] for s in c])), batch_size=4),
         {}, "DatasetConfigError", "but the calibration data gave a batch of type `list` of `torch.Tensor` items"),
        (lambda c: _loader(c, batch_size=4, collate_fn=lambda xs: tuple(x["input_ids"] for x in xs)), {},
         "DatasetConfigError", "gave a batch of type `tuple` of `torch.Tensor` items"),
        (lambda c: _loader(_ids(c, 2, V + 5), batch_size=4), {}, "DatasetConfigError",
         f"The DataLoader's first batch's `input_ids` hold the token id {V + 5}, {OUTSIDE}."),
        (lambda c: _loader([{**s, "labels": s["input_ids"]} for s in c], batch_size=4), {}, "DatasetConfigError",
         "The DataLoader's first batch carries `labels`"),
        (lambda c: _loader([{"text": "x"}] * 2, batch_size=2), {}, "DatasetConfigError",
         "The DataLoader's first batch has no `input_ids` (its keys: 'text')"),
        (lambda c: _loader(_unequal(c), batch_size=4), {}, "CalibBatchError", "stack expects each tensor"),
        (lambda c: _loader(_Stream([])), {}, "DatasetConfigError", "The DataLoader yields no batches."),
        (lambda c: _loader([{k: v[:0] for k, v in s.items()} for s in c], batch_size=4), {}, "DatasetConfigError",
         "The DataLoader's first batch's `input_ids` hold no tokens (shape (4, 0))"),
    ],
)
@pytest.mark.parametrize("dry_run", [True, False])
def test_calibration_data_the_run_would_trip_on_is_refused_before_loading(ckpt, out, calib, no_weight_load, make,
                                                                         kwargs, exc, words, dry_run):
    with pytest.raises(getattr(qor_core, exc)) as info:
        qor_core.quantize(str(ckpt), "int8", str(out), make(calib), device="cpu", dry_run=dry_run, **kwargs)
    text = str(info.value)
    assert words in text
    if exc == "CalibBatchError":
        assert text.startswith("Some samples in the calib dataset cannot be combined into a batch.")
        assert isinstance(info.value.__cause__, RuntimeError)
    assert not out.exists()


@pytest.mark.parametrize("kwargs", [{"batch_size": 1}, {"batch_size": 2}])
def test_unequal_samples_beyond_the_first_batch_or_one_at_a_time_pass(ckpt, out, calib, no_weight_load, kwargs):
    data = calib[:2] + _unequal(calib[2:])  # samples 2 and 3 differ: the first batch of two stacks
    assert qor_core.quantize(str(ckpt), "int8", str(out), data, device="cpu", dry_run=True, **kwargs) is None


# ---------------------------------------------------------------- data that can be read only once


class _SharedIterator(torch.utils.data.IterableDataset):
    """A one-shot stream: every iteration hands back the one iterator."""

    def __init__(self, source):
        self.source = source

    def __iter__(self):
        return self.source


class _Continuing(torch.utils.data.IterableDataset):
    """A one-shot stream: every iteration is a new generator, continuing the one iterator."""

    def __init__(self, source):
        self.source = source

    def __iter__(self):
        for item in self.source:
            yield item


LIST = "Pass a list of its samples instead: `list(stream)`."
LOADER_LIST = "Build the DataLoader over a list of the samples instead: `DataLoader(list(stream), ...)`."


# Each maker gets the samples and `source`, an iterator over them, which the one-shot part reads
# from: what is left of it shows whether the checks read anything.
@pytest.mark.parametrize(
    "make, kwargs, read, words",
    [
        (lambda c, src: _SharedIterator(src), {}, False,
         "every iteration continues the one iterator its `__iter__` returns. " + "Calibration reads its data several "
         "times (the batch-size trial, the statistics pass, the scale and clip searches), so it must be readable more "
         "than once, each iteration starting over from the first sample. " + LIST),
        (lambda c, src: _SharedIterator(src), {"batch_size": 2}, False, LIST),
        (lambda c, src: _Continuing(src), {}, True,
         "its second iteration did not start over, but began with another item than the first"),
        (lambda c, src: _Continuing(src), {"batch_size": 1}, True, LIST),
        (lambda c, src: _Continuing(itertools.islice(src, 1)), {"batch_size": 2}, True,
         "its second iteration yielded nothing after the first had yielded data"),
        (lambda c, src: (s for s in src), {}, False,
         "`calib_dataset` (a `generator`) is an iterator, which can be read only once: iterating it again continues "
         "it. "),
        (lambda c, src: src, {"batch_size": 4}, False, "(a `list_iterator`) is an iterator, which can be read only once"),
        (lambda c, src: torch.utils.data.DataLoader(_SharedIterator(src), batch_size=2), {}, False,
         "every iteration of its dataset continues the one iterator the dataset's `__iter__` returns. "),
        (lambda c, src: torch.utils.data.DataLoader(_SharedIterator(src), batch_size=2), {}, False, LOADER_LIST),
        (lambda c, src: torch.utils.data.DataLoader(_Continuing(src), batch_size=2), {}, True,
         "The DataLoader (over a `test_api_inputs._Continuing`, an `IterableDataset`) can be read only once: its "
         "second iteration did not start over"),
        (lambda c, src: torch.utils.data.DataLoader(s for s in src), {}, False,
         "The DataLoader's dataset (a `generator`) is an iterator, which can be read only once"),
        (lambda c, src: torch.utils.data.DataLoader(c, batch_size=2, sampler=(i for i, _ in enumerate(src))), {},
         False, "The DataLoader's `sampler` (a `generator`) is an iterator, which can be read only once"),
        (lambda c, src: torch.utils.data.DataLoader(c, batch_sampler=([i] for i, _ in enumerate(src))), {}, False,
         "Give the DataLoader a `batch_sampler` that starts over at every iteration (a `Sampler`, or a list)."),
    ],
)
@pytest.mark.parametrize("dry_run", [True, False])
def test_data_that_can_be_read_only_once_is_refused_before_loading(ckpt, out, calib, no_weight_load, make, kwargs,
                                                                   read, words, dry_run):
    source = iter(calib)
    data = make(calib, source)
    with pytest.raises(qor_core.DatasetConfigError) as info:
        qor_core.quantize(str(ckpt), "int8", str(out), data, device="cpu", dry_run=dry_run, **kwargs)
    text = str(info.value)
    assert words in text
    assert " can be read only once: " in text and "so it must be readable more than once" in text
    # A stream the checks had to read from is named as such; from the others nothing was read.
    assert ("Make the stream anew for that: the checks have read from this one." in text) == read
    assert (len(list(source)) == len(calib)) == (not read)
    assert not out.exists()


class _Shuffled(torch.utils.data.IterableDataset):
    """Starts over at every iteration, in an order drawn anew each time from torch's random generator,
    from Python's `random`, or from a generator of its own."""

    def __init__(self, items, rng):
        self.items = items
        self.rng = torch.Generator().manual_seed(1) if rng == "own" else rng

    def __iter__(self):
        n = len(self.items)
        if self.rng == "torch":
            order = torch.randperm(n).tolist()
        elif self.rng == "python":
            order = random.sample(range(n), n)
        else:
            order = torch.randperm(n, generator=self.rng).tolist()
        return (self.items[i] for i in order)


def _hf_stream(calib):
    import datasets

    rows = [{k: v.tolist() for k, v in s.items()} for s in calib]
    return datasets.IterableDataset.from_generator(lambda: iter(rows)).with_format("torch")


def _same(a, b):
    if isinstance(a, torch.Tensor):
        return isinstance(b, torch.Tensor) and a.dtype == b.dtype and torch.equal(a, b)
    if isinstance(a, dict):
        return isinstance(b, dict) and a.keys() == b.keys() and all(_same(a[k], b[k]) for k in a)
    return a == b


@pytest.mark.parametrize(
    "make, kwargs",
    [
        (lambda c: c, {}),
        (lambda c: _Stream(c), {}),
        (lambda c: _Shuffled(c, "torch"), {}),
        (lambda c: _Shuffled(c, "python"), {"batch_size": 2}),
        (lambda c: _Shuffled(c, "own"), {}),
        (lambda c: torch.utils.data.DataLoader(_Stream(c), batch_size=2), {}),
        (lambda c: torch.utils.data.DataLoader(_Shuffled(c, "python"), batch_size=2), {}),
        (lambda c: torch.utils.data.DataLoader(c, batch_size=2, shuffle=True), {}),
        (lambda c: _hf_stream(c), {}),
        (lambda c: torch.utils.data.DataLoader(_hf_stream(c).shuffle(seed=0, buffer_size=4), batch_size=2), {}),
        (lambda c: torch.utils.data.DataLoader(c, batch_size=2, sampler=[7, 6, 5, 4, 3, 2, 1, 0]), {}),
        # each iteration runs in a new worker, which starts from the stream as this process holds it
        (lambda c: torch.utils.data.DataLoader(_SharedIterator(iter(c)), batch_size=2, num_workers=1), {}),
    ],
)
def test_data_that_can_be_read_again_passes_and_yields_what_it_would_have(ckpt, out, calib, no_weight_load, make,
                                                                          kwargs):
    _seed_everything(0)
    checked = make(calib)
    assert qor_core.quantize(str(ckpt), "int8", str(out), checked, device="cpu", dry_run=True, **kwargs) is None
    got = list(checked)
    _seed_everything(0)
    want = list(make(calib))
    assert len(got) == len(want) > 0 and all(_same(g, w) for g, w in zip(got, want))


def test_a_good_dataloader_is_read_once_and_passes(ckpt, out, calib, fake_pipeline):
    reads = []

    class Counted(torch.utils.data.Dataset):
        def __len__(self):
            return len(calib)

        def __getitem__(self, i):
            reads.append(i)
            return calib[i]

    loader = torch.utils.data.DataLoader(Counted(), batch_size=4)
    qor_core.quantize(str(ckpt), "int8", str(out), loader, device="cpu")
    assert reads == [0, 1, 2, 3]  # the checks' one batch; the fake pipeline reads nothing
    assert (out / "config.json").is_file()


@pytest.mark.parametrize(
    "make",
    [
        lambda c, tok: [{k: v.to(torch.int32) for k, v in s.items()} for s in c],
        lambda c, tok: [transformers.BatchEncoding(s) for s in c],
        lambda c, tok: _Stream(c),
        lambda c, tok: torch.utils.data.DataLoader(c, batch_size=4),
        lambda c, tok: torch.utils.data.DataLoader(
            [{"input_ids": s["input_ids"][: 8 + i]} for i, s in enumerate(c)], batch_size=4,
            collate_fn=lambda xs: tok.pad(xs, return_tensors="pt")),
        lambda c, tok: torch.utils.data.DataLoader(_Stream(c), batch_size=2),
    ],
)
def test_good_calibration_data_passes_the_checks(ckpt, out, calib, tiny_tokenizer, no_weight_load, make):
    assert qor_core.quantize(str(ckpt), "int8", str(out), make(calib, tiny_tokenizer), device="cpu",
                             dry_run=True) is None


def test_the_checks_leave_torch_random_generator_as_it_was(ckpt, out, calib, no_weight_load):
    # Iterating a DataLoader draws its seed from torch's generator; a shuffling one draws more.
    for data in (calib, torch.utils.data.DataLoader(calib, batch_size=4, shuffle=True)):
        torch.manual_seed(0)
        want = torch.random.get_rng_state()
        qor_core.quantize(str(ckpt), "int8", str(out), data, device="cpu", dry_run=True, batch_size=4)
        assert torch.equal(torch.random.get_rng_state(), want)


class _RandomSampler(torch.utils.data.Sampler):
    """Shuffles with Python's `random`, or with NumPy's."""

    def __init__(self, n, rng):
        self.n, self.rng = n, rng

    def __len__(self):
        return self.n

    def __iter__(self):
        order = list(range(self.n))
        if self.rng == "python":
            random.shuffle(order)
        else:
            np.random.shuffle(order)
        return iter(order)


class _OwnBatchSampler(torch.utils.data.Sampler):
    """Shuffled batches drawn from a generator of its own, held under a name of its own."""

    def __init__(self, n, size):
        self.n, self.size = n, size
        self.rng = torch.Generator().manual_seed(3)

    def __len__(self):
        return self.n // self.size

    def __iter__(self):
        order = torch.randperm(self.n, generator=self.rng).tolist()
        return iter([order[i:i + self.size] for i in range(0, self.n, self.size)])


def _seeded_loader(calib, how):
    if how in ("python_random", "numpy_random"):
        return torch.utils.data.DataLoader(calib, batch_size=2, sampler=_RandomSampler(len(calib), how[:-7]))
    if how == "own_batch_sampler":
        return torch.utils.data.DataLoader(calib, batch_sampler=_OwnBatchSampler(len(calib), 2))
    if how == "loader_generator":
        return torch.utils.data.DataLoader(calib, batch_size=2, shuffle=True,
                                           generator=torch.Generator().manual_seed(7))
    sampler = torch.utils.data.RandomSampler(calib, generator=torch.Generator().manual_seed(11))
    if how == "sampler_generator":
        return torch.utils.data.DataLoader(calib, batch_size=2, sampler=sampler)
    if how == "both_generators":
        return torch.utils.data.DataLoader(calib, batch_size=2, sampler=sampler,
                                           generator=torch.Generator().manual_seed(7))
    batches = torch.utils.data.BatchSampler(sampler, batch_size=2, drop_last=False)
    return torch.utils.data.DataLoader(calib, batch_sampler=batches)


def _seed_everything(seed):
    torch.manual_seed(seed)
    random.seed(seed)
    np.random.seed(seed)


@pytest.mark.parametrize("how", ["loader_generator", "sampler_generator", "both_generators", "batch_sampler",
                                 "python_random", "numpy_random", "own_batch_sampler"])
def test_the_checks_leave_a_seeded_shuffled_loader_in_the_order_the_caller_set_up(ckpt, out, calib, no_weight_load,
                                                                                 how):
    _seed_everything(5)
    checked = _seeded_loader(calib, how)
    qor_core.quantize(str(ckpt), "int8", str(out), checked, device="cpu", dry_run=True)
    got = [b["input_ids"] for b in checked]
    _seed_everything(5)
    untouched = _seeded_loader(calib, how)
    want = [b["input_ids"] for b in untouched]
    assert len(got) == len(want) == 4 and all(torch.equal(g, w) for g, w in zip(got, want))
