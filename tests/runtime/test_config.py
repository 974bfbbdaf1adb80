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


# ---------------------------------------------------------------- hub cache repository folders
# A hub cache keeps each repository in a folder (models--org--name) holding blobs/, refs/ and
# snapshots/. A save_dir at or inside any such folder would turn a snapshot's links into the
# quantized files, which every later load of that model reads, so it is refused before loading,
# whichever model is given and however the folder is reached. For a hub name, the model's own
# folder in the cache the loader reads is refused even before it is downloaded.
REVISION = "0123456789abcdef0123456789abcdef01234567"
OTHER_REVISION = "fedcba9876543210fedcba9876543210fedcba98"


def downloaded(cache, name="models--org--tiny"):
    """The cache folder of a download of org/tiny (its files do not matter here)."""
    repo = cache / name
    for d in ("blobs", "refs", f"snapshots/{REVISION}"):
        (repo / d).mkdir(parents=True)
    (repo / "refs" / "main").write_text(REVISION)
    return repo


def with_config(folder):
    """`folder` as a local checkpoint, as far as the checks before the loader look."""
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "config.json").write_text("{}")
    return str(folder)


class Layout:
    """The model (a hub name with `cache`, or a local folder), the save_dir, and what the
    refusal names: whether save_dir is the repository folder itself, that folder, and whether it
    is called the model's own."""

    def __init__(self, save_dir, repo, *, itself=False, model="org/tiny", cache=None, own=True):
        self.save_dir, self.repo, self.itself, self.model, self.cache, self.own = (
            save_dir, repo, itself, model, cache, own)


# The model's own folder, for a hub name.
def _snapshot(tmp, mount, monkeypatch):
    return Layout(downloaded(tmp / "hub") / "snapshots" / REVISION, tmp / "hub" / "models--org--tiny",
                  cache=tmp / "hub")


def _repo_folder(tmp, mount, monkeypatch):
    return Layout(downloaded(tmp / "hub"), tmp / "hub" / "models--org--tiny", itself=True, cache=tmp / "hub")


def _new_folder_in_blobs(tmp, mount, monkeypatch):
    return Layout(downloaded(tmp / "hub") / "blobs" / "new" / "q", tmp / "hub" / "models--org--tiny",
                  cache=tmp / "hub")


def _not_downloaded(tmp, mount, monkeypatch):
    (tmp / "hub").mkdir()
    return Layout(tmp / "hub" / "models--org--tiny" / "snapshots" / "main", tmp / "hub" / "models--org--tiny",
                  cache=tmp / "hub")


def _no_cache_yet(tmp, mount, monkeypatch):
    return Layout(tmp / "home" / "hub" / "models--org--tiny", tmp / "home" / "hub" / "models--org--tiny",
                  itself=True, cache=tmp / "home" / "hub")


def _cache_through_a_link(tmp, mount, monkeypatch):
    downloaded(tmp / "hub")
    os.symlink(tmp / "hub", tmp / "link")
    return Layout(tmp / "link" / "models--org--tiny" / "refs", tmp / "hub" / "models--org--tiny", cache=tmp / "hub")


def _bind_mount_of_the_cache(tmp, mount, monkeypatch):
    downloaded(tmp / "hub")
    return Layout(mount(tmp / "hub", tmp / "mnt") / "models--org--tiny" / "snapshots",
                  tmp / "hub" / "models--org--tiny", cache=tmp / "hub")


def _bind_mount_above_a_missing_cache(tmp, mount, monkeypatch):
    (tmp / "home").mkdir()
    return Layout(mount(tmp / "home", tmp / "mnt") / "hub" / "models--org--tiny" / "x",
                  tmp / "home" / "hub" / "models--org--tiny", cache=tmp / "home" / "hub")


# Any repository folder, whichever model is given.
def _another_models_snapshot(tmp, mount, monkeypatch):
    downloaded(tmp / "hub")
    other = downloaded(tmp / "hub", "models--org--other")
    return Layout(other / "snapshots" / REVISION, other, cache=tmp / "hub", own=False)


def _the_same_model_in_the_default_cache(tmp, mount, monkeypatch):
    downloaded(tmp / "read")
    default = downloaded(tmp / "default")
    monkeypatch.setattr(transformers.utils.hub, "TRANSFORMERS_CACHE", str(tmp / "default"))
    return Layout(default / "snapshots" / REVISION, default, cache=tmp / "read", own=False)


def _the_cache_read_by_default_with_no_cache_dir(tmp, mount, monkeypatch):
    monkeypatch.setattr(transformers.utils.hub, "TRANSFORMERS_CACHE", str(tmp / "default"))
    given = downloaded(tmp / "given")
    return Layout(given / "snapshots" / "q", given, own=False)


def _the_model_in_a_subfolder_of_a_snapshot(tmp, mount, monkeypatch):
    snap = downloaded(tmp / "hub") / "snapshots" / REVISION
    return Layout(snap, tmp / "hub" / "models--org--tiny", model=with_config(snap / "sub"))


def _the_model_as_a_linked_copy_of_a_snapshot(tmp, mount, monkeypatch):
    snap = downloaded(tmp / "hub") / "snapshots" / REVISION
    with_config(snap)
    subprocess.run(["cp", "-rs", str(snap), str(tmp / "copy")], check=True)
    return Layout(snap, tmp / "hub" / "models--org--tiny", model=str(tmp / "copy"), own=False)


def _moved_repository(tmp):
    """models--org--tiny is a link to where the repository is stored, under another name."""
    store = downloaded(tmp / "disk", "tiny")
    (store / "snapshots" / OTHER_REVISION).mkdir()
    (tmp / "hub").mkdir()
    os.symlink(store, tmp / "hub" / "models--org--tiny")
    return store, with_config(tmp / "hub" / "models--org--tiny" / "snapshots" / REVISION)


def _another_revision_of_a_moved_repository(tmp, mount, monkeypatch):
    store, model = _moved_repository(tmp)
    return Layout(tmp / "hub" / "models--org--tiny" / "snapshots" / OTHER_REVISION, store, model=model)


def _the_real_blobs_of_a_moved_repository(tmp, mount, monkeypatch):
    store, model = _moved_repository(tmp)
    return Layout(store / "blobs", store, model=model)


def _snapshots_moved_by_a_link(tmp, mount, monkeypatch):
    # Only the name as given passes through the repository folder.
    repo = downloaded(tmp / "hub")
    shutil.move(repo / "snapshots", tmp / "elsewhere")
    os.symlink(tmp / "elsewhere", repo / "snapshots")
    return Layout(repo / "snapshots" / REVISION, repo, cache=tmp / "hub", own=False)


def _a_link_to_a_link_through_the_repository(tmp, mount, monkeypatch):
    # Neither the name as given nor the resolved one passes through it: only the link on the way.
    repo = downloaded(tmp / "hub")
    shutil.move(repo / "snapshots", tmp / "elsewhere")
    os.symlink(tmp / "elsewhere", repo / "snapshots")
    os.symlink(repo / "snapshots" / REVISION, tmp / "shortcut")
    return Layout(tmp / "shortcut" / "q", repo, model="org/other", cache=tmp / "hub", own=False)


def _a_link_to_a_snapshot(tmp, mount, monkeypatch):
    repo = downloaded(tmp / "hub", "anything")
    os.symlink(repo / "snapshots" / REVISION, tmp / "out")
    return Layout(tmp / "out", repo, model="org/other", cache=tmp / "hub", own=False)


def _a_link_to_a_repository_folder(tmp, mount, monkeypatch):
    repo = downloaded(tmp / "hub", "anything")
    os.symlink(repo, tmp / "out")
    return Layout(tmp / "out", repo, itself=True, model="org/other", cache=tmp / "hub", own=False)


@pytest.mark.parametrize("cache_as", [str, lambda p: p], ids=["str", "path"])
@pytest.mark.parametrize("where", [
    _snapshot, _repo_folder, _new_folder_in_blobs, _not_downloaded, _no_cache_yet, _cache_through_a_link,
    _bind_mount_of_the_cache, _bind_mount_above_a_missing_cache,
    _another_models_snapshot, _the_same_model_in_the_default_cache, _the_cache_read_by_default_with_no_cache_dir,
    _the_model_in_a_subfolder_of_a_snapshot, _the_model_as_a_linked_copy_of_a_snapshot,
    _another_revision_of_a_moved_repository, _the_real_blobs_of_a_moved_repository, _snapshots_moved_by_a_link,
    _a_link_to_a_link_through_the_repository, _a_link_to_a_snapshot, _a_link_to_a_repository_folder])
def test_save_dir_in_a_hub_cache_repository_folder_is_refused(qor, loader, tmp_path, bind_mount, monkeypatch, where,
                                                              cache_as):
    at = where(tmp_path, bind_mount, monkeypatch)
    before = sorted(str(p) for p in tmp_path.rglob("*"))
    cache = None if at.cache is None else cache_as(at.cache)
    with pytest.raises(qor.NotSupportedError) as info:
        qor.check_paths_and_load_config(at.model, str(at.save_dir), cache_dir=cache)
    whose = f"the hub cache folder of 'model_name_or_path' ({at.model})" if at.own else "a hub cache repository folder"
    assert str(info.value) == (
        f"Not Supported: 'save_dir' ({at.save_dir}) {'is' if at.itself else 'lies inside'} {whose}, '{at.repo}'. "
        f"Saving there would change the cached files that every later load of {'the' if at.own else 'that'} model "
        "reads; choose " + ("another 'save_dir'." if at.itself else "a 'save_dir' outside it."))
    assert info.value.__cause__ is None
    assert loader.calls == []
    assert sorted(str(p) for p in tmp_path.rglob("*")) == before


@pytest.mark.parametrize("variable", ["HF_HUB_CACHE", "HF_HOME"])
def test_the_default_hub_cache_follows_the_hubs_variables(tmp_path, variable):
    # The model's own folder there is refused before it is downloaded.
    cache = tmp_path / "hub"
    cache.mkdir()
    save_dir = cache / "models--org--tiny" / "snapshots" / REVISION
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


def test_save_dir_outside_every_hub_cache_repository_folder_is_accepted(qor, loader, tmp_path, monkeypatch):
    default, given = tmp_path / "default", tmp_path / "given"
    downloaded(default)
    downloaded(given)
    downloaded(given, "models--org--other")
    monkeypatch.setattr(transformers.utils.hub, "TRANSFORMERS_CACHE", str(default))
    # snapshots/ alone, or beside a file named blobs: not a repository folder
    (tmp_path / "project" / "snapshots" / "v1").mkdir(parents=True)
    (tmp_path / "odd" / "snapshots").mkdir(parents=True)
    (tmp_path / "odd" / "blobs").write_text("")
    for save_dir, cache_dir in [
        (given / "models--org--tiny-int8", given),                      # a name that only starts alike
        (given / "models--org--new" / "snapshots" / "x", given),        # a model not downloaded: nothing there
        (given, given),                                                 # the cache itself
        (given / "quantized", given),                                   # a folder in the cache, in no repository
        (tmp_path / "project" / "snapshots" / "v1", given),             # a folder merely named snapshots
        (tmp_path / "project" / "snapshots" / "v2", given),
        (tmp_path / "odd" / "snapshots" / "q", given),
    ]:
        assert qor.check_paths_and_load_config("org/tiny", str(save_dir), cache_dir=cache_dir) == "config"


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
