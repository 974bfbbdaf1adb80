"""Model configuration loading and the checks of the model and output paths."""

import json
import os
import shutil
import subprocess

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


def test_local_directory_loads(qor, tiny_llama, tmp_path):
    cfg = qor.check_paths_and_load_config(tiny_llama, tmp_path / "quantized")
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
    (tmp_path / "a" / "config.json").write_text("{}")
    # The output directory is the parent of save_dir: here tmp_path, not the model.
    with pytest.raises(qor.NotFoundError, match="^Not Found: no config.json here$"):
        qor.check_paths_and_load_config(str(tmp_path / "a"), str(tmp_path / "b"))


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


# ---------------------------------------------------------------- the source by identity
# A save_dir that is or lies inside the model directory is refused before the loader runs.


@pytest.fixture
def bind_mount():
    """`bind_mount(src, dst)` mounts src at dst (root only; the test is skipped when refused)."""
    mounted = []

    def mount(src, dst):
        dst.mkdir(parents=True, exist_ok=True)
        if shutil.which("mount") is None:
            pytest.skip("no mount command")
        done = subprocess.run(["mount", "--bind", str(src), str(dst)], capture_output=True, text=True)
        if done.returncode != 0:
            pytest.skip(f"mount --bind is refused here: {done.stderr.strip()}")
        mounted.append(dst)
        return dst

    try:
        yield mount
    finally:
        for dst in reversed(mounted):
            if subprocess.run(["umount", str(dst)]).returncode != 0:
                subprocess.run(["umount", "-l", str(dst)])


def _plain(m, tmp):
    return str(m / "q")


def _existing_sub(m, tmp):
    (m / "sub").mkdir()
    return str(m / "sub" / "q")


def _relative(m, tmp):
    os.chdir(m)
    return "q"


def _relative_model(m, tmp):
    os.chdir(m)
    return ".", "q"


def _through_a_link(m, tmp):
    os.symlink(m, tmp / "link")
    return str(tmp / "link" / "deep" / "q")


def _bind_itself(m, tmp, mount):
    return str(mount(m, tmp / "mnt" / "bind"))


def _bind_inside(m, tmp, mount):
    return str(mount(m, tmp / "mnt" / "bind") / "q")


def _bind_of_a_sub(m, tmp, mount):
    (m / "sub").mkdir()
    return str(mount(m / "sub", tmp / "mnt" / "bind"))


@pytest.mark.parametrize(
    "where, equal",
    [(_plain, False), (_existing_sub, False), (_relative, False), (_through_a_link, False),
     (_relative_model, False), (_bind_itself, True), (_bind_inside, False), (_bind_of_a_sub, False)],
)
def test_save_dir_that_is_or_lies_in_the_model_directory_is_refused(qor, loader, tiny_llama, tmp_path, monkeypatch,
                                                                   bind_mount, where, equal):
    monkeypatch.chdir(tmp_path)
    m = tmp_path / "model"
    shutil.copytree(tiny_llama, m)
    takes_mount = where.__code__.co_argcount == 3
    save_dir = where(m, tmp_path, bind_mount) if takes_mount else where(m, tmp_path)
    model, save_dir = save_dir if isinstance(save_dir, tuple) else (str(m), save_dir)
    before = sorted(p.name for p in m.rglob("*"))
    with pytest.raises(qor.NotSupportedError) as info:
        qor.check_paths_and_load_config(model, save_dir)
    if equal:
        assert str(info.value) == (
            f"Not Supported: 'save_dir' ({save_dir}) is the directory of 'model_name_or_path' ({model}). "
            "Saving there would overwrite the source checkpoint; choose another 'save_dir'."
        )
    else:
        assert str(info.value).startswith(
            f"Not Supported: 'save_dir' ({save_dir}) lies inside the directory of 'model_name_or_path' ({model}, "
            "reached there as '")
        assert str(info.value).endswith(
            "'). Saving there would write into the source checkpoint; choose a 'save_dir' outside it.")
    assert loader.calls == []
    assert sorted(p.name for p in m.rglob("*")) == before


def test_save_dir_beside_or_above_the_model_is_accepted(qor, loader, tiny_llama, tmp_path, bind_mount):
    m = tmp_path / "model"
    shutil.copytree(tiny_llama, m)
    for save_dir in (tmp_path / "model-int8", tmp_path / "modelx", tmp_path / "model" / ".." / "out"):
        assert qor.check_paths_and_load_config(str(m), str(save_dir)) == "config"
    # a bind mount of another folder is another directory
    (tmp_path / "other").mkdir()
    assert qor.check_paths_and_load_config(str(m), str(bind_mount(tmp_path / "other", tmp_path / "b"))) == "config"
