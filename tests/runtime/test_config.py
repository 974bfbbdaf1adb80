"""Model configuration loading and the checks of the model and output paths."""

import json
import os
import shutil
import subprocess
import sys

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


# ---------------------------------------------------------------- the model's own folder in the hub cache
# For a hub name the loader reads <cache>/models--org--tiny (blobs/, refs/, snapshots/): a save_dir
# there would replace what every later load of "org/tiny" reads, so it is refused before loading,
# whether the model is downloaded yet or not, however the folder is reached.
REVISION = "0123456789abcdef0123456789abcdef01234567"


def downloaded(cache):
    """The cache folder of a download of org/tiny (its files do not matter here)."""
    repo = cache / "models--org--tiny"
    for d in ("blobs", "refs", f"snapshots/{REVISION}"):
        (repo / d).mkdir(parents=True)
    (repo / "refs" / "main").write_text(REVISION)
    return repo


def _snapshot(tmp, mount):
    return tmp / "hub", downloaded(tmp / "hub") / "snapshots" / REVISION, False


def _repo_folder(tmp, mount):
    return tmp / "hub", downloaded(tmp / "hub"), True


def _new_folder_in_blobs(tmp, mount):
    return tmp / "hub", downloaded(tmp / "hub") / "blobs" / "new" / "q", False


def _not_downloaded(tmp, mount):
    (tmp / "hub").mkdir()
    return tmp / "hub", tmp / "hub" / "models--org--tiny" / "snapshots" / "main", False


def _no_cache_yet(tmp, mount):
    return tmp / "home" / "hub", tmp / "home" / "hub" / "models--org--tiny", True


def _through_a_link(tmp, mount):
    downloaded(tmp / "hub")
    os.symlink(tmp / "hub", tmp / "link")
    return tmp / "hub", tmp / "link" / "models--org--tiny" / "refs", False


def _bind_mount_of_the_cache(tmp, mount):
    downloaded(tmp / "hub")
    return tmp / "hub", mount(tmp / "hub", tmp / "mnt") / "models--org--tiny" / "snapshots", False


def _bind_mount_above_a_missing_cache(tmp, mount):
    (tmp / "home").mkdir()
    return tmp / "home" / "hub", mount(tmp / "home", tmp / "mnt") / "hub" / "models--org--tiny" / "x", False


@pytest.mark.parametrize("cache_as", [str, lambda p: p], ids=["str", "path"])
@pytest.mark.parametrize("where", [_snapshot, _repo_folder, _new_folder_in_blobs, _not_downloaded, _no_cache_yet,
                                   _through_a_link, _bind_mount_of_the_cache, _bind_mount_above_a_missing_cache])
def test_save_dir_in_the_hub_cache_folder_of_the_model_is_refused(qor, loader, tmp_path, bind_mount, where,
                                                                   cache_as):
    cache, save_dir, itself = where(tmp_path, bind_mount)
    before = sorted(str(p) for p in tmp_path.rglob("*"))
    with pytest.raises(qor.NotSupportedError) as info:
        qor.check_paths_and_load_config("org/tiny", str(save_dir), cache_dir=cache_as(cache))
    assert str(info.value) == (
        f"Not Supported: 'save_dir' ({save_dir}) {'is' if itself else 'lies inside'} the hub cache folder of "
        f"'model_name_or_path' (org/tiny), '{cache / 'models--org--tiny'}'. Saving there would change the cached "
        "files that every later load of the model reads; choose "
        + ("another 'save_dir'." if itself else "a 'save_dir' outside it."))
    assert info.value.__cause__ is None
    assert loader.calls == []
    assert sorted(str(p) for p in tmp_path.rglob("*")) == before


@pytest.mark.parametrize("variable", ["HF_HUB_CACHE", "HF_HOME"])
def test_the_default_hub_cache_follows_the_hubs_variables(tmp_path, variable):
    cache = tmp_path / "hub"
    save_dir = downloaded(cache) / "snapshots" / REVISION
    env = {k: v for k, v in os.environ.items() if k not in ("HF_HUB_CACHE", "HF_HOME", "HUGGINGFACE_HUB_CACHE")}
    env[variable] = str(cache if variable == "HF_HUB_CACHE" else tmp_path)
    env["HF_HUB_OFFLINE"] = "1"
    code = ("import sys, qor_core\n"
            "try:\n"
            "    qor_core.check_paths_and_load_config('org/tiny', sys.argv[1])\n"
            "except qor_core.NotSupportedError as e:\n"
            "    print(e)\n")
    done = subprocess.run([sys.executable, "-c", code, str(save_dir)], env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith(f"Not Supported: 'save_dir' ({save_dir}) lies inside the hub cache folder of "
                                  f"'model_name_or_path' (org/tiny), '{cache / 'models--org--tiny'}'.")


def test_save_dir_outside_the_hub_cache_folder_of_the_model_is_accepted(qor, loader, tmp_path, monkeypatch):
    default, given = tmp_path / "default", tmp_path / "given"
    downloaded(default)
    downloaded(given)
    monkeypatch.setattr(transformers.utils.hub, "TRANSFORMERS_CACHE", str(default))
    for save_dir, cache_dir in [
        (given / "models--org--tiny-int8", given),                      # a name that only starts alike
        (given / "models--org--other" / "snapshots" / "x", given),      # another model's folder
        (given, given),                                                 # the cache itself
        (default / "models--org--tiny" / "snapshots" / "q", given),     # the cache the loader does not read
        (given / "models--org--tiny" / "snapshots" / "q", None),
    ]:
        assert qor.check_paths_and_load_config("org/tiny", str(save_dir), cache_dir=cache_dir) == "config"
    # a hub name is this model's only: "org/tiny" is not the folder of "org/tin"
    assert qor.check_paths_and_load_config("org/tin", str(given / "models--org--tiny"), cache_dir=given) == "config"


@pytest.mark.parametrize("where, itself", [("snapshots/other", False), ("blobs", False), ("", True),
                                           ("refs/main-int8", False)])
def test_a_snapshot_folder_as_the_model_protects_its_whole_repository_folder(qor, loader, tmp_path, where, itself):
    repo = downloaded(tmp_path / "hub")
    model = str(repo / "snapshots" / REVISION)
    save_dir = str(repo / where) if where else str(repo)
    with pytest.raises(qor.NotSupportedError) as info:
        qor.check_paths_and_load_config(model, save_dir)
    assert str(info.value).startswith(
        f"Not Supported: 'save_dir' ({save_dir}) {'is' if itself else 'lies inside'} the hub cache folder of "
        f"'model_name_or_path' ({model}), '{repo}'. ")
    assert loader.calls == []
