"""Argument checks, the dry run and every failure path of `quantize`."""

import importlib.metadata
import inspect
import json
import re
from pathlib import Path

import pytest
import torch
import transformers

import qor_core
import tiny_models

LOADER_LIST = "['AutoModelForCausalLM']"


def written(path: Path):
    return sorted(p.name for p in path.iterdir()) if path.exists() else []


def test_missing_required_arguments():
    full = ["m", "int8", "out", []]
    for n in range(4):
        with pytest.raises(TypeError) as info:
            qor_core.quantize(*full[:n])
        assert str(info.value) == "Missing required positional argument"


@pytest.mark.parametrize(
    "kwargs, message, cause",
    [
        ({"method": "int4"}, "Not Supported: Unknown `method` 'int4'. Supported `method`: ['int8', 'fp8', 'awq']",
         ValueError),
        ({"trust_remote_code": "False"}, "Not Supported: `trust_remote_code` should be True or False, got 'False'.",
         None),
        ({"trust_remote_code": 1}, "Not Supported: `trust_remote_code` should be True or False, got 1.", None),
        ({"trust_remote_code": True, "model_load_cls_type": "AutoModel"},
         "Not Supported: `model_load_cls_type` 'AutoModel' is not a `ModelLoadClsType`. "
         f"Supported `model_load_cls_type`: {LOADER_LIST}", None),
        ({"model_load_cls_type": 3},
         f"Not Supported: `model_load_cls_type` 3 is not a `ModelLoadClsType`. Supported `model_load_cls_type`: "
         f"{LOADER_LIST}", None),
        ({"max_shard_size": "ten gigabytes"},
         "Not Supported: `max_shard_size` should be a positive number of bytes or a size such as \"10GB\", got "
         "'ten gigabytes'.", ValueError),
        ({"max_shard_size": 0}, None, None),
        ({"max_shard_size": "0GB"}, None, None),
        ({"max_shard_size": True}, None, None),
        ({"max_shard_size": 1.5}, None, None),
    ],
)
def test_options_are_refused_before_the_checkpoint_is_read(tmp_path, monkeypatch, kwargs, message, cause):
    def no_config(*a, **k):
        raise AssertionError("configuration loaded")

    monkeypatch.setattr(qor_core, "check_paths_and_load_config", no_config)
    args = {"method": "int8", **kwargs}
    with pytest.raises(qor_core.NotSupportedError) as info:
        qor_core.quantize(str(tmp_path / "nowhere"), args.pop("method"), str(tmp_path / "out"), [], **args)
    if message is None:
        assert str(info.value).startswith("Not Supported: `max_shard_size` should be a positive number")
    else:
        assert str(info.value) == message
    if cause is None:
        assert info.value.__cause__ is None
    else:
        assert isinstance(info.value.__cause__, cause)


@pytest.mark.parametrize("loader", ["AutoModelForCausalLM", qor_core.ModelLoadClsType.AUTO_MODEL_FOR_CAUSAL_LM])
def test_accepted_options_pass(ckpt, out, calib, no_weight_load, loader):
    assert qor_core.quantize(str(ckpt), qor_core.QuantMethod.INT8, str(out), calib, trust_remote_code=True,
                             model_load_cls_type=loader, max_shard_size=2**20, dry_run=True, device="cpu") is None


def test_dry_run_checks_everything_and_writes_nothing(ckpt, out, calib, no_weight_load, monkeypatch):
    contexts = []
    monkeypatch.setattr(qor_core, "QuantContext", lambda *a, **k: contexts.append(1))
    before = {p.name: p.stat().st_mtime_ns for p in ckpt.iterdir()}
    for method, dynamic in [("int8", None), ("fp8", None), ("fp8", True), ("awq", None)]:
        assert qor_core.quantize(str(ckpt), method, str(out), calib, dry_run=True, device="cpu",
                                 dynamic=dynamic) is None
    assert not out.exists() and contexts == []
    assert {p.name: p.stat().st_mtime_ns for p in ckpt.iterdir()} == before


def _with_arch(ckpt: Path, arch):
    cfg = json.loads((ckpt / "config.json").read_text())
    if arch is None:
        cfg.pop("architectures")
    else:
        cfg["architectures"] = arch
    (ckpt / "config.json").write_text(json.dumps(cfg))


@pytest.mark.parametrize(
    "arch, kwargs, exc, message, cause",
    [
        (["GPT2LMHeadModel"], {}, "NotSupportedError",
         "Not Supported: GPT2LMHeadModel is not supported. 'GPT2LMHeadModel'", KeyError),
        (None, {}, "ModelConfigError",
         "Invalid Model Configuration: Invalid `architecures` field in 'config.json' in your checkpoint directory."
         "This field should be exists, and contain one(or more) valid architecture(s).", Exception),
        (["LlamaForCausalLM"], {"pedantic_level": 5}, "NotSupportedError",
         "Not Supported: `int8` quantization only supports following pedantic_levels: [0, 1]", ...),
        (["LlamaForCausalLM"], {"dynamic": False}, "NotSupportedError",
         "Not Supported: Currently, QOR does not support static int8 quantization.", None),
        (["LlamaForCausalLM"], {"trust_remote_code": True}, "NotSupportedError",
         "Not Supported: If the `trust_remote_code` option is True, the `model_load_cls_type` option should be "
         f"specified. Supproted `model_load_cls_type`: {LOADER_LIST}", None),
        (["SolarForCausalLM"], {}, "NotSupportedError",
         f"Not Supported: `transformers({transformers.__version__})` doesn't support `SolarForCausalLM`. If the "
         "model directory contains the customized modeling code, the `trust_remote_code` options should be True "
         "and the `model_load_cls_type` option should be specified.Supported `model_laod_cls_type: "
         f"{LOADER_LIST}", AttributeError),
    ],
)
@pytest.mark.parametrize("dry_run", [True, False])
def test_refusals_before_loading(ckpt, out, calib, no_weight_load, arch, kwargs, exc, message, cause, dry_run):
    _with_arch(ckpt, arch)
    with pytest.raises(getattr(qor_core, exc)) as info:
        qor_core.quantize(str(ckpt), "int8", str(out), calib, device="cpu", dry_run=dry_run, **kwargs)
    assert str(info.value) == message
    if cause is None:
        assert info.value.__cause__ is None
    elif cause is not ...:
        assert isinstance(info.value.__cause__, cause)
    assert not out.exists()


def test_remote_code_warning_only_when_transformers_has_the_class(ckpt, out, calib, no_weight_load, qor_log):
    qor_core.quantize(str(ckpt), "int8", str(out), calib, device="cpu", dry_run=True, trust_remote_code=True,
                      model_load_cls_type="AutoModelForCausalLM")
    warnings = [r for r in qor_log if r.levelname == "WARNING"]
    assert len(warnings) == 1
    assert warnings[0].getMessage() == (
        f"`transformers({transformers.__version__})` supports `LlamaForCausalLM`.But the `trust_remote_code` "
        "option is True, try to load model using `transformers.AutoModelForCausalLM`.")
    qor_log.clear()
    _with_arch(ckpt, ["SolarForCausalLM"])
    qor_core.quantize(str(ckpt), "int8", str(out), calib, device="cpu", dry_run=True, trust_remote_code=True,
                      model_load_cls_type="AutoModelForCausalLM")
    assert [r for r in qor_log if r.levelname == "WARNING"] == []


@pytest.mark.parametrize("where", ["own_dir", "file"])
def test_output_that_would_destroy_input_is_refused_before_loading(ckpt, tmp_path, calib, no_weight_load, where):
    target = ckpt if where == "own_dir" else tmp_path / "a_file"
    if where == "file":
        target.write_text("keep me")
    before = {p.name: p.read_bytes() for p in ckpt.iterdir()}
    with pytest.raises(qor_core.QORException):
        qor_core.quantize(str(ckpt), "int8", str(target), calib, device="cpu")
    assert {p.name: p.read_bytes() for p in ckpt.iterdir()} == before
    if where == "file":
        assert target.read_text() == "keep me"


def test_load_failure_message_and_cause(ckpt, out, calib, fake_pipeline, monkeypatch):
    def broken(cls, *a, **k):
        raise ValueError("weights are broken")

    monkeypatch.setattr(transformers.LlamaForCausalLM, "from_pretrained", classmethod(broken))
    with pytest.raises(qor_core.QORException) as info:
        qor_core.quantize(str(ckpt), "int8", str(out), calib, device="cpu")
    assert type(info.value) is qor_core.QORException
    assert str(info.value) == (
        "Error raised while loading model using LlamaForCausalLM.from_pretrained()`.\n\nweights are broken.")
    assert isinstance(info.value.__cause__, ValueError)
    assert not out.exists()
    assert fake_pipeline.ctx is None


@pytest.mark.parametrize(
    "error, exc, message",
    [
        (torch.OutOfMemoryError("CUDA out of memory."), "DeviceOutOfMemoryError",
         "OOM: The process cannot run on the current device due to insufficient memory. Refer to the FAQ in "
         "README.md for handling out-of-memory errors."),
        (RuntimeError("stage failed"), "QORException", "stage failed"),
    ],
)
def test_run_failures_are_converted_with_their_cause(ckpt, out, calib, fake_pipeline, error, exc, message):
    fake_pipeline.error = error
    with pytest.raises(qor_core.QORException) as info:
        qor_core.quantize(str(ckpt), "int8", str(out), calib, device="cpu")
    assert type(info.value) is getattr(qor_core, exc)
    assert str(info.value) == message
    assert info.value.__cause__ is error
    assert written(out) == []
    assert not torch.is_inference_mode_enabled()


def test_interrupts_are_not_converted(ckpt, out, calib, fake_pipeline):
    fake_pipeline.error = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        qor_core.quantize(str(ckpt), "int8", str(out), calib, device="cpu")
    assert not torch.is_inference_mode_enabled()


def test_oom_message_points_to_the_first_faq_entry():
    readme = (Path(__file__).parents[2] / "README.md").read_text()
    faq = readme.split("## FAQ", 1)[1]
    first = faq.strip().split("\n\n", 1)[0]
    assert "OOM" in first and "memory" in first


def test_calls_and_saved_files_with_a_fake_pipeline(ckpt, out, calib, fake_pipeline, monkeypatch,
                                                    installed_version):
    seen = {}
    real = transformers.AutoTokenizer.from_pretrained.__func__

    def tokenizer_spy(cls, *a, **k):
        seen["tokenizer"] = (a, k, model_loaded)
        return real(cls, *a, **k)

    model_loaded = False
    real_model = transformers.LlamaForCausalLM.from_pretrained.__func__

    def model_spy(cls, *a, **k):
        nonlocal model_loaded
        model_loaded = True
        seen["model"] = (a, k, torch.is_inference_mode_enabled())
        return real_model(cls, *a, **k)

    monkeypatch.setattr(transformers.AutoTokenizer, "from_pretrained", classmethod(tokenizer_spy))
    monkeypatch.setattr(transformers.LlamaForCausalLM, "from_pretrained", classmethod(model_spy))
    cache = str(ckpt.parent / "cache")
    assert qor_core.quantize(str(ckpt), "fp8", str(out), calib, 4, False, cache, False, False, "cpu", "1MB",
                             None, 1, None) is None

    args, kwargs = fake_pipeline.calls[0]
    assert args[0] == "fp8" and args[2] is calib and list(args[3:]) == [4, "cpu", False, None, 1]
    assert isinstance(args[1], qor_core.LlamaModelHookFactory)
    # The tokenizer comes first, with the caller's cache and remote-code choice.
    assert seen["tokenizer"] == ((str(ckpt),), {"cache_dir": cache, "trust_remote_code": False}, False)
    margs, mkwargs, in_inference = seen["model"]
    assert margs == (str(ckpt),) and in_inference
    assert mkwargs["cache_dir"] == cache and mkwargs["trust_remote_code"] is False
    assert fake_pipeline.ctx.model is not None and fake_pipeline.ctx.calib_dataloader is None
    cfg = json.loads((out / "config.json").read_text())
    assert cfg["quantization_config"] == {"quant_method": "fp8", "activation_scheme": "static"}
    assert cfg["use_fp8_e4m3"] is True and cfg["qor_version"] == installed_version
    for name in ("tokenizer.json", "tokenizer_config.json", "special_tokens_map.json"):
        assert (out / name).is_file()
    assert not torch.is_inference_mode_enabled()


def test_broken_tokenizer_costs_nothing(ckpt, out, calib, no_weight_load):
    for p in ckpt.iterdir():
        if p.name.startswith(("tokenizer", "special_tokens")):
            p.unlink()
    (ckpt / "tokenizer_config.json").write_text("{not json")
    with pytest.raises(Exception):
        qor_core.quantize(str(ckpt), "int8", str(out), calib, device="cpu")
    assert not out.exists()


def test_missing_version_fails_before_weights(ckpt, out, calib, no_weight_load, monkeypatch):
    def missing():
        raise importlib.metadata.PackageNotFoundError("qor-core")

    monkeypatch.setattr(qor_core, "get_installed_version", missing)
    with pytest.raises(importlib.metadata.PackageNotFoundError):
        qor_core.quantize(str(ckpt), "int8", str(out), calib, device="cpu")
    assert not out.exists()


def test_a_save_that_writes_nothing_is_reported(ckpt, out, calib, fake_pipeline, monkeypatch):
    monkeypatch.setattr(transformers.PreTrainedModel, "save_pretrained", lambda self, *a, **k: None)
    with pytest.raises(qor_core.QORException) as info:
        qor_core.quantize(str(ckpt), "int8", str(out), calib, device="cpu")
    assert str(info.value) == (
        f"The quantized model was not saved: config.json is missing in `save_dir` ('{out}').")
    assert not (out / "tokenizer.json").exists()


def test_a_lost_shard_is_reported(ckpt, out, calib, fake_pipeline, monkeypatch):
    real = transformers.PreTrainedModel.save_pretrained

    def lose_a_shard(self, *a, **k):
        real(self, *a, **k)
        shards = sorted(Path(k["save_directory"]).glob("model-*.safetensors"))
        shards[-1].unlink()

    monkeypatch.setattr(transformers.PreTrainedModel, "save_pretrained", lose_a_shard)
    with pytest.raises(qor_core.QORException, match="the weight file model-0000"):
        qor_core.quantize(str(ckpt), "int8", str(out), calib, device="cpu", max_shard_size="200KB")


def test_help_names_every_argument_with_its_default():
    """help(qor_core.quantize) gives each argument a line of its own: `name (required):` or
    `name=default:` with the default as the signature holds it."""
    doc = qor_core.quantize.__doc__
    lines = [line.strip() for line in doc.splitlines()]
    for name, param in inspect.signature(qor_core.quantize).parameters.items():
        head = f"{name} (required):" if param.default is inspect.Parameter.empty else f"{name}={param.default!r}:"
        described = [line for line in lines if line.startswith(head)]
        assert len(described) == 1, (head, doc)
        assert len(described[0]) > len(head) + 10, described[0]


def test_the_readme_contents_link_every_section():
    """The contents after the top screen link every `##` section, and every link to a place in the
    README reaches a heading (as GitHub names heading anchors)."""
    readme = (Path(__file__).parents[2] / "README.md").read_text(encoding="utf-8")
    outside_code = re.sub(r"```.*?```", "", readme, flags=re.S)
    headings = re.findall(r"^(#{2,6}) (.+)$", outside_code, flags=re.M)

    def anchor(title):
        return re.sub(r"[^\w\- ]", "", title.strip().lower()).replace(" ", "-")

    anchors = {anchor(title) for _, title in headings}
    contents = readme.split("**Contents**", 1)[1].split("\n## ", 1)[0]
    listed = re.findall(r"\]\(#([^)]+)\)", contents)
    sections = [anchor(title) for level, title in headings if level == "##"]
    assert [a for a in listed if a in sections] == sections  # each one, in the README's order
    assert set(re.findall(r"\]\(#([^)]+)\)", readme)) <= anchors
