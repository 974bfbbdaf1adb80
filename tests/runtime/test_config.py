"""Model configuration loading and the checks of the model and output paths."""

import json
import os

import pytest
import transformers

MSG_REMOTE = (
    " With `trust_remote_code=True`, the `model_load_cls_type` should be specified. "
    "Supported `model_load_cls_type`: ['AutoModelForCausalLM']"
)


@pytest.fixture
def loader(qor, monkeypatch):
    """Replaces the configuration loader; `raises` sets the error it raises."""

    class Loader:
        calls = []
        raises = None

        @classmethod
        def from_pretrained(cls, *args, **kwargs):
            cls.calls.append((args, kwargs))
            if cls.raises is not None:
                raise cls.raises
            return "config"

    monkeypatch.setattr(qor, "AutoConfig", Loader)
    return Loader


def test_local_directory_loads_whatever_the_output(qor, tiny_llama):
    # Saving into a folder inside the checkpoint does not overwrite it.
    cfg = qor.check_paths_and_load_config(tiny_llama, tiny_llama / "quantized")
    assert isinstance(cfg, transformers.LlamaConfig)
    assert cfg.architectures == ["LlamaForCausalLM"]


def test_loader_gets_exactly_its_arguments(qor, loader, tmp_path):
    qor.check_paths_and_load_config("org/model", tmp_path / "out")
    qor.check_paths_and_load_config("org/model", tmp_path / "out", trust_remote_code=True, cache_dir="c")
    assert loader.calls == [
        (("org/model",), {"cache_dir": None, "trust_remote_code": False}),
        (("org/model",), {"cache_dir": "c", "trust_remote_code": True}),
    ]


def test_missing_arguments(qor, loader):
    with pytest.raises(TypeError, match="^Missing required positional argument$") as info:
        qor.check_paths_and_load_config(model_name_or_path="m")
    assert info.value.__cause__ is None
    assert loader.calls == []


def test_missing_path_is_not_found(qor, tmp_path):
    missing = tmp_path / "missing"
    with pytest.raises(qor.NotFoundError) as info:
        qor.check_paths_and_load_config(str(missing), str(missing / "q"))
    cause = info.value.__cause__
    assert isinstance(cause, OSError)
    assert str(info.value) == "Not Found: " + str(cause)
    assert str(missing) in str(cause)


def test_existing_model_with_unrelated_output_reports_the_loader_text(qor, loader, tmp_path):
    loader.raises = OSError("no config.json here")
    (tmp_path / "a").mkdir()
    # The output directory is the parent of save_dir: here tmp_path, not the model.
    with pytest.raises(qor.NotFoundError, match="^Not Found: no config.json here$"):
        qor.check_paths_and_load_config(str(tmp_path / "a"), str(tmp_path / "b"))


@pytest.mark.parametrize(
    "model, save_dir, shown",
    [
        ("{m}", "{m}/q", "{m}"),  # the parent of save_dir is the model directory
        (".", "q", "."),  # relative paths are compared in absolute form
    ],
)
def test_output_next_to_a_broken_model_names_both_paths(qor, loader, tmp_path, monkeypatch, model, save_dir, shown):
    loader.raises = FileNotFoundError("no config.json here")
    m = tmp_path / "a"
    m.mkdir()
    monkeypatch.chdir(m)
    model, save_dir, shown = (s.format(m=m) for s in (model, save_dir, shown))
    with pytest.raises(qor.NotFoundError) as info:
        qor.check_paths_and_load_config(model, save_dir)
    assert str(info.value) == (
        f"Not Found: 'output_dir' ({shown}) and 'model_name_or_path' ({model}) are the same. "
        "In such a case, checkpoints should be prepared in 'output_dir'."
    )
    assert isinstance(info.value.__cause__, OSError)


@pytest.mark.parametrize("trust", [False, True])
def test_loader_value_error_is_not_supported(qor, tmp_path, trust):
    (tmp_path / "config.json").write_text(json.dumps({"model_type": "no-such-model-type"}))
    with pytest.raises(qor.NotSupportedError) as info:
        qor.check_paths_and_load_config(str(tmp_path), str(tmp_path.parent / "out"), trust_remote_code=trust)
    cause = info.value.__cause__
    assert isinstance(cause, ValueError)
    assert str(info.value) == "Not Supported: " + str(cause) + MSG_REMOTE


def test_other_loader_errors_pass_unchanged(qor, loader, tmp_path):
    loader.raises = KeyError("k")
    with pytest.raises(KeyError) as info:
        qor.check_paths_and_load_config("org/model", tmp_path / "out")
    assert info.value is loader.raises


def test_error_both_value_and_os_takes_the_value_path(qor, loader, tmp_path):
    class Both(ValueError, OSError):
        pass

    loader.raises = Both("both")
    with pytest.raises(qor.NotSupportedError, match="^Not Supported: both With"):
        qor.check_paths_and_load_config("org/model", tmp_path / "out")


@pytest.mark.parametrize("how", ["same", "dotted", "symlink"])
def test_save_dir_resolving_to_the_model_directory_is_refused(qor, loader, tiny_llama, tmp_path, how):
    if how == "same":
        save_dir = str(tiny_llama)
    elif how == "dotted":
        save_dir = str(tiny_llama / "sub" / "..")
    else:
        save_dir = str(tmp_path / "link")
        os.symlink(tiny_llama, save_dir)
    with pytest.raises(qor.NotSupportedError) as info:
        qor.check_paths_and_load_config(str(tiny_llama), save_dir)
    assert str(info.value) == (
        f"Not Supported: 'save_dir' ({save_dir}) is the directory of 'model_name_or_path' ({tiny_llama}). "
        "Saving there would overwrite the source checkpoint; choose another 'save_dir'."
    )
    assert info.value.__cause__ is None
    assert loader.calls == []  # refused before anything is loaded


def test_save_dir_that_is_a_file_is_refused(qor, loader, tmp_path):
    target = tmp_path / "weights.bin"
    target.write_bytes(b"keep me")
    with pytest.raises(qor.NotSupportedError) as info:
        qor.check_paths_and_load_config("org/model", str(target))
    assert str(info.value) == (
        f"Not Supported: 'save_dir' ({target}) exists and is not a directory. The quantized checkpoint is "
        "written into a directory; choose a directory path for 'save_dir'."
    )
    assert loader.calls == []
    assert target.read_bytes() == b"keep me"
