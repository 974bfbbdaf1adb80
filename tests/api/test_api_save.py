"""What a `quantize` run does to `save_dir`: links to the source are replaced, never written
through; an earlier save's files never mix with the new ones, and nothing else is removed; a
failed save changes nothing; remote-code checkpoints keep the modelling files their `auto_map`
names, copied only from inside the checkpoint; one run at a time writes a save_dir, and a killed
run's leftovers are removed by the next."""

import contextlib
import errno
import fcntl
import hashlib
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

import pytest
import torch
import huggingface_hub
import transformers
from safetensors import safe_open
from transformers.dynamic_module_utils import get_class_from_dynamic_module

import qor_core
import tiny_models

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "families"))
import dense_checkpoints  # noqa: E402
import moe_standins  # noqa: E402

RUN = dict(device="cpu", batch_size=4, pedantic_level=0)
REMOTE = dict(trust_remote_code=True, model_load_cls_type="AutoModelForCausalLM")


def sha256(path: Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


def snapshot(root: Path) -> dict:
    """Every entry under `root`: link targets, file digests and hard-link counts, folders."""
    if not root.exists():
        return {}
    out = {}
    for p in sorted(root.rglob("*")):
        rel = str(p.relative_to(root))
        if p.is_symlink():
            out[rel] = ("link", os.readlink(p))
        elif p.is_dir():
            out[rel] = ("dir",)
        else:
            out[rel] = ("file", sha256(p), p.stat().st_nlink)
    return out


def staging_folders(path: Path) -> list:
    return sorted(p.name for p in path.iterdir() if p.name.startswith(".qor-save-"))


def weight_files(path: Path) -> list:
    return sorted(p.name for p in path.iterdir()
                  if p.name.endswith((".safetensors", ".safetensors.index.json", ".bin", ".bin.index.json")))


def loaded_tensor(path: Path, name: str) -> torch.Tensor:
    """The tensor `name` from the file a Transformers load of `path` reads it from: a single
    model.safetensors comes first, then the shards its index names."""
    single = path / "model.safetensors"
    if single.exists():
        file = single
    else:
        index = json.loads((path / "model.safetensors.index.json").read_text())
        file = path / index["weight_map"][name]
    with safe_open(str(file), "pt") as f:
        return f.get_tensor(name)


@pytest.fixture
def src(tiny_llama, tmp_path):
    return Path(shutil.copytree(tiny_llama, tmp_path / "src"))


# ---------------------------------------------------------------- links in save_dir
@pytest.mark.parametrize("link", [os.symlink, os.link], ids=["symlinks", "hard_links"])
def test_links_to_the_source_are_replaced_not_written_through(src, tmp_path, calib, link):
    out = tmp_path / "out"
    out.mkdir()
    for f in src.iterdir():  # as `cp -rs` / `cp -al` leave them
        link(f, out / f.name)
    before = {f.name: sha256(f) for f in src.iterdir()}

    qor_core.quantize(str(src), "int8", str(out), calib, **RUN)

    assert {f.name: sha256(f) for f in src.iterdir()} == before
    assert "quantization_config" not in json.loads((src / "config.json").read_text())
    for f in out.iterdir():
        assert not f.is_symlink() and f.stat().st_nlink == 1, f.name
    assert "quantization_config" in json.loads((out / "config.json").read_text())
    assert staging_folders(tmp_path) == []


# ---------------------------------------------------------------- an earlier save
@pytest.mark.parametrize("earlier, shard", [
    (dict(max_shard_size="200KB"), "10GB"),                              # sharded -> one file
    ({}, "200KB"),                                                       # one file -> sharded
    (dict(safe_serialization=False, max_shard_size="200KB"), "10GB"),    # torch shards -> one file
], ids=["over_sharded", "over_single_file", "over_torch_bins"])
def test_a_save_over_an_earlier_save_holds_the_new_weights_only(src, tmp_path, calib, earlier, shard):
    out = tmp_path / "out"
    tiny_models.make_model(seed=1).save_pretrained(out, **earlier)
    (out / "notes.txt").write_text("mine")
    (out / "eval").mkdir()
    (out / "eval" / "scores.json").write_text("{}")
    new_embed = tiny_models.make_model(seed=0).model.embed_tokens.weight.detach()

    qor_core.quantize(str(src), "int8", str(out), calib, max_shard_size=shard, **RUN)

    if shard == "10GB":
        assert weight_files(out) == ["model.safetensors"]
    else:
        index = json.loads((out / "model.safetensors.index.json").read_text())
        assert weight_files(out) == sorted({*index["weight_map"].values(), "model.safetensors.index.json"})
    assert torch.equal(loaded_tensor(out, "model.embed_tokens.weight"), new_embed)
    for name in ("tokenizer.json", "tokenizer_config.json", "special_tokens_map.json"):
        assert (out / name).is_file()
    assert (out / "notes.txt").read_text() == "mine"
    assert (out / "eval" / "scores.json").read_text() == "{}"


# ---------------------------------------------------------------- a failed save
def fail_in_weights(error):
    """Writing the weights fails: config.json and generation_config.json are already written."""
    def setup(monkeypatch, out):
        def save_file(*args, **kwargs):
            raise error
        monkeypatch.setattr("transformers.modeling_utils.safe_save_file", save_file)
    return setup


def fail_in_tokenizer(error):
    def setup(monkeypatch, out):
        def save_pretrained(self, *args, **kwargs):
            raise error
        monkeypatch.setattr(transformers.PreTrainedTokenizerBase, "save_pretrained", save_pretrained)
    return setup


def folder_in_the_way(monkeypatch, out):
    """A folder where the checkpoint writes config.json: found before anything is moved."""
    (out / "config.json").unlink()
    (out / "config.json").mkdir()
    (out / "config.json" / "keep").write_text("x")


DISK_FULL = OSError(errno.ENOSPC, "No space left on device")


@pytest.mark.parametrize("setup, existing, raised, cause", [
    (fail_in_weights(DISK_FULL), True, qor_core.QORException, OSError),
    (fail_in_weights(DISK_FULL), False, qor_core.QORException, OSError),
    (fail_in_weights(KeyboardInterrupt()), True, KeyboardInterrupt, None),
    (fail_in_weights(KeyboardInterrupt()), False, KeyboardInterrupt, None),
    (fail_in_tokenizer(RuntimeError("tokenizer broke")), True, qor_core.QORException, RuntimeError),
    (folder_in_the_way, True, qor_core.QORException, None),
], ids=["disk_full", "disk_full_new_dir", "interrupt", "interrupt_new_dir", "tokenizer_error", "folder_in_the_way"])
def test_a_failed_save_leaves_save_dir_as_it_was(src, tmp_path, calib, monkeypatch, setup, existing, raised, cause):
    out = tmp_path / "out"
    if existing:
        tiny_models.make_checkpoint(out, seed=1)
        (out / "special_tokens_map.json").unlink()
        os.symlink(src / "special_tokens_map.json", out / "special_tokens_map.json")
        (out / "notes.txt").write_text("mine")
    setup(monkeypatch, out)
    before, source_before = snapshot(out), snapshot(src)

    with pytest.raises(raised) as info:
        qor_core.quantize(str(src), "int8", str(out), calib, **RUN)

    assert out.exists() is existing and snapshot(out) == before
    assert snapshot(src) == source_before
    assert staging_folders(tmp_path) == [] and (not existing or staging_folders(out) == [])
    if raised is qor_core.QORException:
        assert type(info.value) is qor_core.QORException
        assert f"('{out}')" in str(info.value)
        if cause is None:
            assert not isinstance(info.value.__cause__, qor_core.QORException)
        else:
            assert type(info.value.__cause__) is cause


@pytest.fixture
def immutable():
    """`immutable(path)` sets the immutable flag on a file or folder (nothing in it can be made,
    changed or removed, even by root; with `flag="a"`, a folder's entries can be made but not
    removed or renamed), or skips the test where chattr is refused; the flag is cleared at the end."""
    made = []

    def do(path, flag="i"):
        done = subprocess.run(["chattr", "+" + flag, str(path)], capture_output=True, text=True)
        if done.returncode != 0:
            pytest.skip(f"chattr +{flag} is refused here: {done.stderr.strip()}")
        made.append((path, flag))

    def undo():
        while made:
            path, flag = made.pop()
            subprocess.run(["chattr", "-" + flag, str(path)], check=True)

    do.undo = undo
    try:
        yield do
    finally:
        undo()


def staging_seen(monkeypatch) -> list:
    """The real path of each folder the model is saved into (the staging folder)."""
    seen = []
    original = transformers.PreTrainedModel.save_pretrained

    def save_pretrained(self, *args, **kwargs):
        seen.append(Path(os.path.realpath(kwargs["save_directory"])))
        return original(self, *args, **kwargs)

    monkeypatch.setattr(transformers.PreTrainedModel, "save_pretrained", save_pretrained)
    return seen


@pytest.mark.parametrize("when", ["before_the_run", "after_the_checks"])
def test_staging_moves_inside_save_dir_when_its_parent_cannot_take_it(src, tmp_path, calib, monkeypatch, immutable,
                                                                      when):
    """A writable save_dir in a parent that cannot be written (from the start, or only once the
    checks have passed) is staged in itself, dry run included."""
    parent = tmp_path / "parent"
    out = parent / "out"
    out.mkdir(parents=True)
    (out / "notes.txt").write_text("mine")
    seen = staging_seen(monkeypatch)
    if when == "before_the_run":
        immutable(parent)
    else:
        original = transformers.LlamaForCausalLM.from_pretrained.__func__

        def from_pretrained(cls, *args, **kwargs):
            immutable(parent)
            return original(cls, *args, **kwargs)
        monkeypatch.setattr(transformers.LlamaForCausalLM, "from_pretrained", classmethod(from_pretrained))
    assert qor_core.quantize(str(src), "int8", str(out), calib, dry_run=True, **RUN) is None
    assert sorted(p.name for p in out.iterdir()) == ["notes.txt"]
    qor_core.quantize(str(src), "int8", str(out), calib, **RUN)

    assert [p.parent for p in seen] == [out.resolve()]
    assert sorted(p.name for p in parent.iterdir()) == ["out"]
    assert staging_folders(out) == [] and (out / "notes.txt").read_text() == "mine"
    assert "quantization_config" in json.loads((out / "config.json").read_text())


# ---------------------------------------------------------------- remote code
def exaone(path):
    return dense_checkpoints.make_checkpoint(path, "exaone")


def mixtral_own_router(path):
    return moe_standins.make_mixtral_with_dead_expert(path)


@pytest.mark.parametrize("make, method, trust", [
    (exaone, dict(method="int8"), True),
    (moe_standins.make_arctic, dict(method="fp8"), True),
    (mixtral_own_router, dict(method="int8"), True),
    (mixtral_own_router, dict(method="int8"), False),   # loaded with the native Mixtral class
], ids=["exaone", "arctic", "mixtral_trusted", "mixtral_native"])
def test_remote_code_files_are_saved_with_the_checkpoint(tmp_path, calib, make, method, trust):
    source = make(tmp_path / "src")
    out = tmp_path / "out"

    qor_core.quantize(str(source), save_dir=str(out), calib_dataset=calib, **method, **RUN,
                      **(REMOTE if trust else {}))

    auto_map = json.loads((out / "config.json").read_text())["auto_map"]
    files = {ref.rsplit(".", 1)[0] + ".py" for ref in auto_map.values()}
    for name in files:
        assert (out / name).read_bytes() == (source / name).read_bytes(), name
    # The saved checkpoint resolves its own classes from its own files, as the source does.
    config = transformers.AutoConfig.from_pretrained(out, trust_remote_code=True)
    assert "quantization_config" in config.to_dict()
    saved_cls = get_class_from_dynamic_module(auto_map["AutoModelForCausalLM"], str(out))
    source_cls = get_class_from_dynamic_module(auto_map["AutoModelForCausalLM"], str(source))
    assert saved_cls.__name__ == source_cls.__name__


def test_a_modelling_file_missing_from_the_source_is_reported(tmp_path, calib, qor_log):
    source = mixtral_own_router(tmp_path / "src")
    (source / "modeling_dead_expert.py").unlink()
    out = tmp_path / "out"

    qor_core.quantize(str(source), "int8", str(out), calib, **RUN)

    assert not (out / "modeling_dead_expert.py").exists()
    warnings = [r.getMessage() for r in qor_log if r.levelname == "WARNING"]
    assert any("`modeling_dead_expert.py`" in w and str(source) in w for w in warnings), warnings


# ---------------------------------------------------------------- remote code from outside the checkpoint
SECRET = b"-----BEGIN OPENSSH PRIVATE KEY-----\nnot for publishing\n"
MODELLING = "modeling_dead_expert.py"


def left_out(qor_log) -> list:
    """(who wants it, file) for each modelling file the save warned it left out: "auto_map" or
    the file that imports it."""
    found = []
    for r in qor_log:
        if r.levelname != "WARNING":
            continue
        m = re.search(r"(`auto_map` names|^`(.+?)` imports) `(.+?)`, which", r.getMessage())
        if m:
            found.append((m.group(2) or "auto_map", m.group(3)))
    return sorted(found)


def skipped_files(qor_log) -> list:
    return sorted(file for _, file in left_out(qor_log))


def _link_to_secret(source, secret):
    (source / MODELLING).unlink()
    (source / MODELLING).symlink_to(secret)
    return [], [MODELLING]


def _link_inside(source, secret):
    (source / "code").mkdir()
    (source / MODELLING).rename(source / "code" / "impl.py")
    (source / MODELLING).symlink_to(Path("code") / "impl.py")
    return [MODELLING], []


def _link_through_a_folder_outside(source, secret):
    (source / "code").symlink_to(secret.parent)
    shutil.move(source / MODELLING, secret.parent / "impl.py")
    (source / MODELLING).symlink_to(Path("code") / "impl.py")
    return [], [MODELLING]


def _fifo(source, secret):
    (source / MODELLING).unlink()
    os.mkfifo(source / MODELLING)
    return [], [MODELLING]


def _imports_a_link_to_secret(source, secret):
    with open(source / MODELLING, "a") as f:
        f.write("\nfrom .helper import something\n")
    (source / "helper.py").symlink_to(secret)
    return [MODELLING], ["helper.py"]


def _several_megabytes(source, secret):
    # Larger than the copy's chunks, and not a whole number of them: every chunk lands in order.
    # The relative import on its last line (no line end) is found after them.
    with open(source / MODELLING, "a") as f:
        for i in range(90_001):
            f.write(f"# {i:07d} {hashlib.sha256(str(i).encode()).hexdigest()[:24]}\r\n")
        f.write("from .helper import something")
    assert (source / MODELLING).stat().st_size > 3 * 2**20
    (source / "helper.py").write_text("something = 1\n")
    return [MODELLING, "helper.py"], []


def _relative_import_forms(source, secret):
    # Each form Transformers follows: an indented `from .x import`, and `import .x`.
    with open(source / MODELLING, "a") as f:
        f.write("\ntry:\n    from .helper_b import thing\nexcept ImportError:\n    pass\nimport .helper_a  \n")
    for name in ("helper_a.py", "helper_b.py"):
        (source / name).write_text("thing = 1\n")
    return [MODELLING, "helper_a.py", "helper_b.py"], []


def _also_in_auto_map(source, ref):
    cfg = json.loads((source / "config.json").read_text())
    cfg["auto_map"]["AutoModel"] = ref
    (source / "config.json").write_text(json.dumps(cfg, indent=2))


def _subfolder_through_a_link_outside(source, secret):
    (source / "code").symlink_to(secret.parent)
    (secret.parent / "impl.py").write_bytes(SECRET)
    _also_in_auto_map(source, "code/impl.Model")
    return [MODELLING], ["code/impl.py"]


def _auto_map_climbs_out(source, secret):
    # Only plain names: a ".." part is refused even where the path would lead to a file.
    (source / "sub").mkdir()
    (secret.parent / "evil.py").write_bytes(SECRET)
    _also_in_auto_map(source, "sub/../../home/evil.Model")
    return [MODELLING], ["sub/../../home/evil.py"]


@pytest.mark.parametrize("change", [_link_to_secret, _link_inside, _link_through_a_folder_outside, _fifo,
                                    _imports_a_link_to_secret, _several_megabytes, _relative_import_forms,
                                    _subfolder_through_a_link_outside, _auto_map_climbs_out],
                         ids=["link_to_secret", "link_inside", "link_through_folder_outside", "fifo",
                              "relative_import_links_to_secret", "several_megabytes", "relative_import_forms",
                              "subfolder_through_link_outside", "auto_map_climbs_out"])
def test_modelling_files_are_copied_only_from_inside_the_checkpoint(tmp_path, calib, qor_log, change):
    source = mixtral_own_router(tmp_path / "src")
    secret = tmp_path / "home" / "id_ed25519"
    secret.parent.mkdir()
    secret.write_bytes(SECRET)
    copied, skipped = change(source, secret)
    out = tmp_path / "out"

    qor_core.quantize(str(source), "int8", str(out), calib, **RUN)

    for name in copied:
        assert (out / name).is_file() and not (out / name).is_symlink()
        assert (out / name).read_bytes() == (source / name).read_bytes(), name
    for name in skipped:
        assert not os.path.lexists(out / name), name
    assert not any(SECRET in p.read_bytes() for p in out.rglob("*") if p.is_file())
    assert skipped_files(qor_log) == skipped
    assert "quantization_config" in json.loads((out / "config.json").read_text())


def hub_cache(root: Path, source: Path, repo: str = "org/tiny") -> Path:
    """`source` as the hub cache holds a download of `repo`: snapshot files are links into the
    repository's blob store. Returns the snapshot folder."""
    repo_dir = root / ("models--" + repo.replace("/", "--"))
    revision = "0123456789abcdef0123456789abcdef01234567"
    snapshot = repo_dir / "snapshots" / revision
    for d in (repo_dir / "blobs", repo_dir / "refs", snapshot):
        d.mkdir(parents=True)
    (repo_dir / "refs" / "main").write_text(revision)
    for f in sorted(source.rglob("*")):
        if not f.is_file():
            continue
        blob = repo_dir / "blobs" / hashlib.sha256(f.read_bytes()).hexdigest()
        shutil.copyfile(f, blob)
        link = snapshot / f.relative_to(source)
        link.parent.mkdir(parents=True, exist_ok=True)
        link.symlink_to(os.path.relpath(blob, link.parent))
    return snapshot


@pytest.mark.parametrize("by", ["hub_name", "snapshot_folder"])
def test_modelling_files_of_a_hub_download_may_come_from_its_own_blob_store_only(tmp_path, calib, qor_log,
                                                                                   monkeypatch, by):
    built = mixtral_own_router(tmp_path / "built")
    with open(built / MODELLING, "a") as f:
        f.write("\nfrom .helper import something\n")
    cache = tmp_path / "hub"
    snapshot = hub_cache(cache, built)
    # helper.py links into another repository's blobs.
    other = cache / "models--someone--else" / "blobs"
    other.mkdir(parents=True)
    (other / "cafe").write_bytes(SECRET)
    (snapshot / "helper.py").symlink_to(os.path.relpath(other / "cafe", snapshot))
    out = tmp_path / "out"
    if by == "hub_name":
        monkeypatch.setattr(huggingface_hub.constants, "HF_HUB_OFFLINE", True)
        monkeypatch.setattr(transformers.utils.hub, "_is_offline_mode", True)
        qor_core.quantize("org/tiny", "int8", str(out), calib, cache_dir=str(cache), **RUN)
    else:
        qor_core.quantize(str(snapshot), "int8", str(out), calib, **RUN)

    assert (out / MODELLING).read_bytes() == (built / MODELLING).read_bytes()
    assert not os.path.lexists(out / "helper.py")
    assert left_out(qor_log) == [(MODELLING, "helper.py")]


# ---------------------------------------------------------------- the files a checkpoint's code imports
# Tiny Llama checkpoints whose `auto_map` names their own classes. The model loads with the native
# Llama class, so the saved config.json keeps the source's `auto_map` and the save must bring
# every file that Transformers resolves from it.
CODE_HEAD = "from transformers import LlamaConfig, LlamaForCausalLM\n"
CODE_CLASSES = "class XConfig(LlamaConfig):\n    pass\n\nclass XForCausalLM(LlamaForCausalLM):\n    pass\n"
CHUNK = 1 << 20  # the copy's read size


def with_code(source: Path, auto_map: dict, files: dict) -> None:
    for name, text in files.items():
        (source / name).parent.mkdir(parents=True, exist_ok=True)
        (source / name).write_text(text, encoding="utf-8")
    cfg = json.loads((source / "config.json").read_text())
    cfg["auto_map"] = auto_map
    (source / "config.json").write_text(json.dumps(cfg, indent=2))


MODEL_MAP = {"AutoModelForCausalLM": "modeling_x.XForCausalLM"}


def _huge_indent(source):
    # Indented deeper than a line start the scan could keep; in the docstring, beyond a whole chunk.
    with_code(source, MODEL_MAP, {
        "modeling_x.py": CODE_HEAD + '"""\n' + "\t" * (CHUNK + 7) + 'from .helper_chunk import thing\n"""\n'
                         + "if True:\n" + " " * 5000 + "from .helper_5000 import thing\n" + CODE_CLASSES,
        "helper_5000.py": "thing = 1\n",
        "helper_chunk.py": "thing = 2\n",
    })
    return dict(copied=["modeling_x.py", "helper_5000.py", "helper_chunk.py"], local=True)


def _unicode_spaces(source):
    # `\s` is Unicode whitespace for Transformers' patterns, and they span line ends: a match in
    # the docstring still has Transformers copy the file, and the load fails without it. A
    # zero-width space is no whitespace, and an `import .x` line with more text after it is no
    # match: neither file is wanted.
    doc = ('"""Notes on the helpers.\n'
           "\u00a0from .helper_nbsp import thing\n"
           "from\u3000.helper_ideographic\u2003import thing\n"
           "\u2028\x0bimport\u202f.helper_line_separator\u00a0\u0085\n"
           "\x1c\u1680from .helper_ogham\r\nimport thing\n"
           "\u200bfrom .zero_width import thing\n"
           "import .commented  # no match\n"
           '"""\n')
    helpers = ["helper_nbsp.py", "helper_ideographic.py", "helper_line_separator.py", "helper_ogham.py"]
    with_code(source, MODEL_MAP, {
        "modeling_x.py": CODE_HEAD + doc + CODE_CLASSES,
        **{name: "thing = 1\n" for name in helpers + ["zero_width.py", "commented.py"]},
    })
    return dict(copied=["modeling_x.py"] + helpers, local=True)


def _subfolder(source):
    # The modules and the import live in sub/; the top-level helper.py is another one (it fails
    # when imported) and stays behind.
    with_code(source, {"AutoConfig": "sub/configuration_x.XConfig", "AutoModelForCausalLM": "sub/modeling_x.XForCausalLM"}, {
        "sub/configuration_x.py": CODE_HEAD + CODE_CLASSES,
        "sub/modeling_x.py": CODE_HEAD + "from .helper import thing\n" + CODE_CLASSES,
        "sub/helper.py": "thing = 1\n",
        "helper.py": "raise ImportError('the top-level helper')\n",
    })
    return dict(copied=["sub/configuration_x.py", "sub/modeling_x.py", "sub/helper.py"], local=True)


def _imports_of_imports(source):
    # Transformers follows imports of imports (a cycle back to the first file too), in the folder
    # of the module `auto_map` names, when it loads from the hub; from a local folder it copies a
    # module's own imports only, so this one loads from the hub cache alone.
    with_code(source, {"AutoModelForCausalLM": "deep/modeling_x.XForCausalLM"}, {
        "deep/modeling_x.py": CODE_HEAD + "from .helper import thing\n" + CODE_CLASSES,
        "deep/helper.py": "from .leaf import thing\n",
        "deep/leaf.py": "if False:\n    from .modeling_x import XForCausalLM\nthing = 1\n",
    })
    return dict(copied=["deep/modeling_x.py", "deep/helper.py", "deep/leaf.py"], local=False)


def _missing_helpers(source):
    with_code(source, MODEL_MAP, {
        "modeling_x.py": CODE_HEAD + "from .helper import thing\nfrom .absent import other\n" + CODE_CLASSES,
        "helper.py": "from .gone import thing\n",
    })
    return dict(copied=["modeling_x.py", "helper.py"], left_out=[("helper.py", "gone.py"), ("modeling_x.py", "absent.py")])


LOAD_CODE = textwrap.dedent("""
    import json, sys
    import transformers
    from transformers.dynamic_module_utils import get_class_from_dynamic_module
    where, cache, auto_map = sys.argv[1], sys.argv[2] or None, json.loads(sys.argv[3])
    transformers.AutoConfig.from_pretrained(where, cache_dir=cache, trust_remote_code=True)
    for ref in auto_map.values():
        get_class_from_dynamic_module(ref, where, cache_dir=cache)
""")


def load_code(tmp_path: Path, auto_map: dict, where: str, cache: str = "") -> subprocess.CompletedProcess:
    """Loads the config and every class `auto_map` names with `trust_remote_code=True` in a fresh
    interpreter with a modules cache of its own, so that no file an earlier load put there is found."""
    modules = tempfile.mkdtemp(dir=tmp_path, prefix="modules-")
    env = dict(os.environ, HF_MODULES_CACHE=modules, HF_HUB_OFFLINE="1", TRANSFORMERS_OFFLINE="1")
    return subprocess.run([sys.executable, "-c", LOAD_CODE, where, cache, json.dumps(auto_map)],
                          env=env, capture_output=True, text=True, timeout=300)


def transformers_files(folder: Path, module_file: str) -> set:
    """The files Transformers itself gathers for a module of `folder`: the module and its relative
    imports, followed through the imports of imports."""
    from transformers.dynamic_module_utils import get_relative_import_files
    return {module_file} | {str(Path(f).relative_to(folder)) for f in get_relative_import_files(folder / module_file)}


@pytest.mark.parametrize("make", [_huge_indent, _unicode_spaces, _subfolder, _imports_of_imports, _missing_helpers],
                         ids=["huge_indent", "unicode_spaces", "subfolder", "imports_of_imports", "missing_helpers"])
def test_the_saved_checkpoint_holds_every_file_its_code_imports(src, tmp_path, calib, qor_log, make):
    case = make(src)
    out = tmp_path / "out"

    qor_core.quantize(str(src), "int8", str(out), calib, **RUN)

    auto_map = json.loads((out / "config.json").read_text())["auto_map"]
    assert auto_map == json.loads((src / "config.json").read_text())["auto_map"]
    saved = sorted(str(p.relative_to(out)) for p in out.rglob("*.py"))
    assert saved == sorted(case["copied"])
    for name in saved:
        assert (out / name).read_bytes() == (src / name).read_bytes(), name
    assert left_out(qor_log) == case.get("left_out", [])
    if "left_out" in case:
        return
    # Exactly what Transformers gathers from the source, no more and no less.
    assert set(saved) == set().union(*(transformers_files(src, ref.rsplit(".", 1)[0] + ".py")
                                       for ref in auto_map.values()))
    # The saved code loads, from the saved folder and from a hub cache holding it.
    routes = [(str(out), "")] if case["local"] else []
    cache = tmp_path / "hub"
    hub_cache(cache, out, "org/saved")
    routes.append(("org/saved", str(cache)))
    for where, cache_dir in routes:
        loaded = load_code(tmp_path, auto_map, where, cache_dir)
        assert loaded.returncode == 0, (where, loaded.stderr[-3000:])


def test_a_subfolder_module_of_a_hub_download_is_copied_from_its_snapshot(src, tmp_path, calib, qor_log, monkeypatch):
    case = _subfolder(src)
    cache = tmp_path / "hub"
    hub_cache(cache, src)
    out = tmp_path / "out"
    monkeypatch.setattr(huggingface_hub.constants, "HF_HUB_OFFLINE", True)
    monkeypatch.setattr(transformers.utils.hub, "_is_offline_mode", True)

    qor_core.quantize("org/tiny", "int8", str(out), calib, cache_dir=str(cache), **RUN)

    assert sorted(str(p.relative_to(out)) for p in out.rglob("*.py")) == sorted(case["copied"])
    for name in case["copied"]:
        assert (out / name).read_bytes() == (src / name).read_bytes(), name
    assert left_out(qor_log) == []


@pytest.mark.parametrize("by, where", [
    (by, where) for by in ("hub_name", "default_cache", "snapshot_folder")
    for where in ("snapshot", "other_snapshot", "blobs", "repository", "not_downloaded")
    if (by, where) != ("snapshot_folder", "not_downloaded")])   # a snapshot folder given as the model exists
@pytest.mark.parametrize("dry_run", [True, False])
def test_a_save_dir_in_the_hub_cache_of_the_model_is_refused_before_loading(src, tmp_path, calib, no_weight_load,
                                                                            monkeypatch, by, where, dry_run):
    """A save there would replace the snapshot's links with the quantized files: every later
    `from_pretrained("org/tiny")` would get the int8 model."""
    cache = tmp_path / "hub"
    if where == "not_downloaded":
        cache.mkdir()
        save_dir = cache / "models--org--tiny" / "snapshots" / "main"
    else:
        snapshot_dir = hub_cache(cache, src)
        repo = snapshot_dir.parents[1]
        save_dir = {"snapshot": snapshot_dir, "other_snapshot": repo / "snapshots" / "fedcba", "blobs": repo / "blobs",
                    "repository": repo}[where]
    kwargs = {}
    if by == "hub_name":
        model, kwargs["cache_dir"] = "org/tiny", str(cache)
    elif by == "default_cache":
        model = "org/tiny"
        monkeypatch.setattr(transformers.utils.hub, "TRANSFORMERS_CACHE", str(cache))
    else:
        model = str(snapshot_dir)
    before = snapshot(tmp_path)
    with pytest.raises(qor_core.NotSupportedError) as info:
        qor_core.quantize(model, "int8", str(save_dir), calib, dry_run=dry_run, **kwargs, **RUN)
    if by == "snapshot_folder" and where == "snapshot":
        assert f"is the directory of 'model_name_or_path' ({model})" in str(info.value)
    else:
        assert f"the hub cache folder of 'model_name_or_path' ({model}), '{cache / 'models--org--tiny'}'" in str(
            info.value)
    assert snapshot(tmp_path) == before


def _other_models_snapshot(cache, src, tmp_path, monkeypatch):
    hub_cache(cache, src)
    return "org/tiny", {"cache_dir": str(cache)}, hub_cache(cache, src, "org/other")


def _same_model_in_the_default_cache(cache, src, tmp_path, monkeypatch):
    hub_cache(cache, src)
    monkeypatch.setattr(transformers.utils.hub, "TRANSFORMERS_CACHE", str(tmp_path / "default"))
    return "org/tiny", {"cache_dir": str(cache)}, hub_cache(tmp_path / "default", src)


def _model_in_a_subfolder_of_the_snapshot(cache, src, tmp_path, monkeypatch):
    snapshot_dir = hub_cache(cache, src)
    sub = snapshot_dir / "sub"
    sub.mkdir()
    for f in snapshot_dir.iterdir():
        if f.is_symlink():
            (sub / f.name).symlink_to(os.path.relpath(f.resolve(), sub))
    return str(sub), {}, snapshot_dir


def _model_as_a_linked_copy_of_the_snapshot(cache, src, tmp_path, monkeypatch):
    snapshot_dir = hub_cache(cache, src)
    subprocess.run(["cp", "-rs", str(snapshot_dir), str(tmp_path / "copy")], check=True)
    return str(tmp_path / "copy"), {}, snapshot_dir


def _other_revision_of_a_moved_repository(cache, src, tmp_path, monkeypatch):
    snapshot_dir = hub_cache(tmp_path / "disk", src)
    store = snapshot_dir.parents[1].rename(tmp_path / "disk" / "tiny")
    shutil.copytree(store / "snapshots" / snapshot_dir.name, store / "snapshots" / "fedcba", symlinks=True)
    cache.mkdir()
    (cache / "models--org--tiny").symlink_to(store)
    model = cache / "models--org--tiny" / "snapshots" / snapshot_dir.name
    return str(model), {}, cache / "models--org--tiny" / "snapshots" / "fedcba"


def _real_blobs_of_a_moved_repository(cache, src, tmp_path, monkeypatch):
    model, kwargs, _ = _other_revision_of_a_moved_repository(cache, src, tmp_path, monkeypatch)
    return model, kwargs, tmp_path / "disk" / "tiny" / "blobs"


@pytest.mark.parametrize("route", [_other_models_snapshot, _same_model_in_the_default_cache,
                                   _model_in_a_subfolder_of_the_snapshot, _model_as_a_linked_copy_of_the_snapshot,
                                   _other_revision_of_a_moved_repository, _real_blobs_of_a_moved_repository])
@pytest.mark.parametrize("dry_run", [True, False])
def test_a_save_dir_in_any_hub_cache_repository_is_refused_before_loading(src, tmp_path, calib, no_weight_load,
                                                                          monkeypatch, route, dry_run):
    """Whichever model is read, a save into a repository folder of a hub cache would replace
    what every later load of that repository's model reads."""
    model, kwargs, save_dir = route(tmp_path / "hub", src, tmp_path, monkeypatch)
    before = snapshot(tmp_path)
    with pytest.raises(qor_core.NotSupportedError) as info:
        qor_core.quantize(model, "int8", str(save_dir), calib, dry_run=dry_run, **kwargs, **RUN)
    assert re.search(r"^Not Supported: 'save_dir' \(.*\) lies inside (a hub cache repository folder|the hub cache "
                     r"folder of 'model_name_or_path' \(.*\)), '.*'\. Saving there would change the cached files",
                     str(info.value)), str(info.value)
    assert snapshot(tmp_path) == before


# ---------------------------------------------------------------- only an earlier save's files are removed
def removals_logged(qor_log) -> set:
    return {m.group(1) for r in qor_log if r.levelname == "INFO"
            for m in [re.search(r"^Removed '(.+?)' from `save_dir`", r.getMessage())] if m}


def test_a_save_removes_the_files_of_an_earlier_save_and_nothing_else(src, tmp_path, calib, qor_log):
    out = tmp_path / "out"
    tiny_models.make_model(seed=1).save_pretrained(out, max_shard_size="200KB")
    earlier = {p.name for p in out.iterdir()} - {"config.json", "generation_config.json"}
    assert any(re.fullmatch(r"model-\d{5}-of-\d{5}\.safetensors", n) for n in earlier)
    index = {"weight_map": {"a": "pytorch_model-00001-of-00002.bin", "b": "weights-extra.bin",
                            "c": "../outside.bin", "d": "sub/inner.bin", "e": "/etc/hostname"}}
    earlier_files = {   # what other saves (another model, a torch save, a tokenizer save) leave
        "pytorch_model.bin": "x", "pytorch_model-00001-of-00002.bin": "x", "weights-extra.bin": "x",
        "pytorch_model.bin.index.json": json.dumps(index),
        "chat_template.jinja": "{{ 'the other model' }}", "chat_template.json": '{"chat_template": "x"}',
        "added_tokens.json": '{"<tool>": 99}', "vocab.json": "{}", "merges.txt": "#version: 0.2\n",
        "tokenizer.model": "x", "additional_chat_templates/tool_use.jinja": "x",
        "tokenizer.json": "{}",   # written again by this save: replaced, not removed
    }
    users = {
        "model_fp16_backup.safetensors": "mine", "model-1-of-2.safetensors": "mine", "model.safetensors.bak": "mine",
        "pytorch_model_old.bin": "mine", "notes.txt": "mine", "sub/inner.bin": "mine", "vocab.txt/keep": "a folder",
        "eval/model.safetensors": "mine",
    }
    for name, text in {**earlier_files, **users}.items():
        (out / name).parent.mkdir(parents=True, exist_ok=True)
        (out / name).write_text(text)
    (tmp_path / "outside.bin").write_text("mine")

    qor_core.quantize(str(src), "int8", str(out), calib, **RUN)

    removed = (earlier | set(earlier_files)) - {"tokenizer.json"}
    assert removals_logged(qor_log) == removed
    for name in removed:
        assert not os.path.lexists(out / name), name
    for name, text in users.items():
        assert (out / name).read_text() == text, name
    assert (tmp_path / "outside.bin").read_text() == "mine" and Path("/etc/hostname").exists()
    assert (out / "tokenizer.json").read_bytes() == (src / "tokenizer.json").read_bytes()
    assert weight_files(out) == sorted(["model.safetensors", "model_fp16_backup.safetensors",
                                        "model-1-of-2.safetensors", "pytorch_model_old.bin"])
    assert not (out / "additional_chat_templates").exists()
    # The saved checkpoint formats chats as its source does (here: no template at all).
    assert transformers.AutoTokenizer.from_pretrained(out).chat_template is None


@pytest.mark.parametrize("layout, stays", [
    ({"additional_chat_templates/tool_use.jinja": "x"}, []),
    ({"additional_chat_templates/tool_use.jinja": "x", "additional_chat_templates/notes.txt": "mine"},
     ["additional_chat_templates"]),
    ({"additional_chat_templates/": None}, ["additional_chat_templates"]),
    ({"eval/": None, "model.safetensors": "x"}, ["eval"]),
], ids=["templates_emptied", "templates_with_a_users_file", "templates_empty_already", "a_users_empty_folder"])
def test_only_the_folder_of_extra_chat_templates_the_clean_up_empties_is_removed(src, tmp_path, calib, layout,
                                                                                 stays):
    out = tmp_path / "out"
    out.mkdir()
    for name, text in layout.items():
        if text is None:
            (out / name).mkdir()
        else:
            (out / name).parent.mkdir(exist_ok=True)
            (out / name).write_text(text)

    qor_core.quantize(str(src), "int8", str(out), calib, **RUN)

    folders = {p.name for p in out.iterdir() if p.is_dir()}
    assert folders == set(stays)
    assert not list(out.glob("*/*.jinja"))
    if "additional_chat_templates/notes.txt" in layout:
        assert (out / "additional_chat_templates" / "notes.txt").read_text() == "mine"


@pytest.mark.parametrize("umask", [0o022, 0o077, 0o002])
def test_every_saved_file_gets_the_mode_a_new_file_gets_under_the_umask(tmp_path, calib, umask):
    """As `open(path, "w")` makes a file (0666 less the umask): safetensors itself makes its files
    0600, which a serving process of another user could not read."""
    source = mixtral_own_router(tmp_path / "src")      # a modelling file copied too
    (source / MODELLING).chmod(0o755)
    out = tmp_path / "out"
    old = os.umask(umask)
    try:
        qor_core.quantize(str(source), "int8", str(out), calib, max_shard_size="200KB", **RUN)
    finally:
        os.umask(old)
    files = [p for p in out.rglob("*") if p.is_file()]
    assert {"model.safetensors.index.json", MODELLING} <= {p.name for p in files}
    assert {p.name: oct(stat.S_IMODE(p.stat().st_mode)) for p in files} == {p.name: oct(0o666 & ~umask) for p in files}


def test_an_earlier_config_that_cannot_be_removed_stops_the_move_before_anything_moves(src, tmp_path, calib,
                                                                                      immutable):
    """The move starts by removing an earlier save's config.json: when that fails, nothing has
    been moved, and save_dir still holds the earlier checkpoint whole."""
    out = tmp_path / "out"
    tiny_models.make_model(seed=1).save_pretrained(out, max_shard_size="200KB")
    (out / "chat_template.jinja").write_text("{{ 'the other model' }}")
    before = snapshot(out)
    immutable(out / "config.json")
    with pytest.raises(qor_core.QORException) as info:
        qor_core.quantize(str(src), "int8", str(out), calib, **RUN)
    assert str(info.value).startswith(f"The quantized model could not be saved; `save_dir` ('{out}') was left as it "
                                      "was: nothing was moved into it: ")
    assert info.value.__cause__.errno == errno.EPERM
    assert snapshot(out) == before
    assert staging_folders(tmp_path) == [] and staging_folders(out) == []


# A save stopped at any step of the move (a kill, a power cut) leaves a folder that loads as the
# earlier checkpoint, as the new one, or not at all (no config.json, which Transformers' loader
# reports), never the one's config with the other's weights.
MOVES = pytest.mark.parametrize("earlier, shard", [
    ("200KB", "10GB"),      # sharded -> one file
    ("10GB", "200KB"),      # one file -> sharded
    ("200KB", "300KB"),     # sharded -> sharded, another number of shards
], ids=["sharded_to_single", "single_to_sharded", "sharded_to_other_shards"])


def top_files(folder: Path) -> dict:
    return {p.name: p.read_bytes() for p in folder.iterdir() if p.is_file()}


def loaded_as(state: dict, old: dict, new: dict) -> str:
    """What a Transformers load of a folder holding the files `state` reads: "refused" without a
    config.json, else "old" or "new" when its config and the weight files it picks (a single
    model.safetensors first, else the shards its index lists) are all that save's; else "mixed"."""
    if "config.json" not in state:
        return "refused"
    if "model.safetensors" in state:
        read = ["model.safetensors"]
    elif "model.safetensors.index.json" in state:
        index = json.loads(state["model.safetensors.index.json"])
        read = ["model.safetensors.index.json", *sorted(set(index["weight_map"].values()))]
    else:
        return "mixed"
    read.append("config.json")
    for name, save in (("old", old), ("new", new)):
        if all(f in state and state[f] == save.get(f) for f in read):
            return name
    return "mixed"


@MOVES
def test_a_save_stopped_at_any_step_of_the_move_loads_as_one_checkpoint(src, tmp_path, calib, monkeypatch, earlier,
                                                                         shard):
    out = tmp_path / "out"
    tiny_models.make_model(seed=1).save_pretrained(out, max_shard_size=earlier)
    old = top_files(out)
    states, steps = [], []

    def step(kind, name):
        steps.append((kind, name))
        states.append(top_files(out))

    monkeypatch.setattr(qor_core, "_move_step", step, raising=False)
    qor_core.quantize(str(src), "int8", str(out), calib, max_shard_size=shard, **RUN)
    new = top_files(out)

    old_shards, new_shards = (len([n for n in files if n.endswith(".safetensors")]) for files in (old, new))
    assert old_shards != new_shards and old != new
    seen = [loaded_as(state, old, new) for state in states]
    assert seen[0] == "old" and set(seen[1:]) == {"refused"}, list(zip(steps, seen))
    assert steps[0] == ("remove", "config.json") and steps[-1] == ("move", "config.json")
    assert loaded_as(new, old, new) == "new"


KILLED_CHILD = textwrap.dedent("""
    import os, signal, sys
    sys.path.insert(0, sys.argv[1])
    import transformers, qor_core, tiny_models

    src, out, shard, kill_at = sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
    steps = []

    def step(kind, name):
        steps.append(name)
        print(kind, name, flush=True)
        if len(steps) == kill_at:
            os.kill(os.getpid(), signal.SIGKILL)

    qor_core._move_step = step
    calib = tiny_models.calib_batches(transformers.AutoTokenizer.from_pretrained(src), n=4, length=8)
    qor_core.quantize(src, "int8", out, calib, device="cpu", batch_size=4, pedantic_level=0, max_shard_size=shard)
""")


@MOVES
@pytest.mark.parametrize("kill_at", [1, 2, -1], ids=["first_step", "second_step", "last_step"])
def test_a_run_killed_during_the_move_leaves_a_folder_that_loads_as_one_checkpoint(src, tmp_path, calib, earlier,
                                                                                    shard, kill_at):
    out = tmp_path / "out"
    tiny_models.make_model(seed=1).save_pretrained(out, max_shard_size=earlier)
    old = top_files(out)
    reference = tmp_path / "reference"                    # the same run, not killed
    qor_core.quantize(str(src), "int8", str(reference), calib, max_shard_size=shard, **RUN)
    new = top_files(reference)
    count = 1 + len([n for n in old if n != "config.json" and n not in new]) + len(new)
    kill_at = kill_at % count + 1 if kill_at < 0 else kill_at     # -1: just before config.json moves in

    child = subprocess.run(
        [sys.executable, "-c", KILLED_CHILD, str(Path(__file__).resolve().parents[1]), str(src), str(out), shard,
         str(kill_at)], capture_output=True, text=True, timeout=300)
    assert child.returncode == -signal.SIGKILL, child.stderr
    assert len(child.stdout.splitlines()) == kill_at
    state = top_files(out)
    assert loaded_as(state, old, new) == ("old" if kill_at == 1 else "refused")
    if kill_at > 1:
        # Without config.json the loader refuses ("does not appear to have a file named config.json";
        # with tokenizer files there it guesses a model type from the folder's path, and fails so)
        with pytest.raises((OSError, ValueError)):
            transformers.AutoModelForCausalLM.from_pretrained(out)
    else:
        transformers.AutoModelForCausalLM.from_pretrained(out)

    # The next run removes the killed run's staging folder and saves the whole new checkpoint.
    qor_core.quantize(str(src), "int8", str(out), calib, max_shard_size=shard, **RUN)
    assert loaded_as(top_files(out), old, new) == "new"
    assert staging_folders(tmp_path) == [] and staging_folders(out) == []


# ---------------------------------------------------------------- one run at a time
# The lock is a flock on the save_dir folder itself: every path that reaches the folder meets it.
HOLDER = textwrap.dedent("""
    import fcntl, os, sys, time
    fd = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)
    fcntl.flock(fd, fcntl.LOCK_EX)
    print("held", flush=True)
    time.sleep(600)
""")


@contextlib.contextmanager
def lock_held(folder: Path):
    """Another process holding the lock on `folder` as a run holds it; yields that process."""
    child = subprocess.Popen([sys.executable, "-c", HOLDER, str(folder)], stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "held\n"
        yield child
    finally:
        child.kill()
        child.wait()


def locked(folder: Path) -> bool:
    """Whether a run holds the lock on `folder` (reached by this path)."""
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        return False
    except BlockingIOError:
        return True
    finally:
        os.close(fd)


def lock_files(root: Path) -> list:
    return sorted(str(p) for p in root.rglob("*qor-lock*"))


# Each gives (the folder, save_dir as the second run reaches it).
def _same_path(tmp_path, mount):
    (tmp_path / "out").mkdir()
    return tmp_path / "out", tmp_path / "out"


def _symlink(tmp_path, mount):
    (tmp_path / "real").mkdir()
    (tmp_path / "out").symlink_to(tmp_path / "real")
    return tmp_path / "real", tmp_path / "out"


def _bind_mount_of_the_folder(tmp_path, mount):
    """Two containers that mount one host folder: two paths, one folder."""
    (tmp_path / "host").mkdir()
    (tmp_path / "container" / "out").mkdir(parents=True)
    mount("--bind", tmp_path / "host", tmp_path / "container" / "out")
    return tmp_path / "host", tmp_path / "container" / "out"


REACH = pytest.mark.parametrize("reach", [_same_path, _symlink, _bind_mount_of_the_folder],
                                ids=["same_path", "symlink", "bind_mount"])


@REACH
@pytest.mark.parametrize("dry_run", [True, False])
def test_a_run_into_a_save_dir_another_run_writes_is_refused_at_once(src, tmp_path, calib, no_weight_load, mount,
                                                                      reach, dry_run):
    folder, out = reach(tmp_path, mount)
    tiny_models.make_checkpoint(folder, seed=1)
    with lock_held(folder) as holder:
        before = snapshot(folder)
        with pytest.raises(qor_core.NotSupportedError) as info:
            qor_core.quantize(str(src), "int8", str(out), calib, dry_run=dry_run, **RUN)
        assert str(info.value) == (
            f"Not Supported: 'save_dir' ({out}): another run is writing there (process {holder.pid} holds its lock "
            f"on the folder '{out.resolve()}'). Wait until that run ends, or choose another 'save_dir'.")
        assert info.value.__cause__ is None
        assert snapshot(folder) == before
    assert staging_folders(tmp_path) == [] and staging_folders(folder) == [] and lock_files(tmp_path) == []


@pytest.mark.parametrize("reach", [_symlink, _bind_mount_of_the_folder], ids=["symlink", "bind_mount"])
def test_two_runs_into_one_folder_by_two_paths_do_not_both_write(src, tmp_path, calib, mount, reach):
    """The first run, in a child process, is paused inside its save; the second reaches the same
    folder by another path and is refused, naming the first; once it is gone the second runs."""
    folder, out = reach(tmp_path, mount)
    (folder / "notes.txt").write_text("mine")
    marker = tmp_path / "marker"
    first = subprocess.Popen(
        [sys.executable, "-c", CHILD, str(Path(__file__).resolve().parents[1]), str(src), str(folder), str(marker),
         "0"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        wait_for(marker, first)
        for dry_run in (True, False):
            with pytest.raises(qor_core.NotSupportedError, match=rf"\(process {first.pid} holds its lock on the "
                                                                 rf"folder '{re.escape(str(out.resolve()))}'\)"):
                qor_core.quantize(str(src), "int8", str(out), calib, dry_run=dry_run, **RUN)
        first.send_signal(signal.SIGTERM)
        first.communicate(timeout=120)
    finally:
        if first.poll() is None:
            first.kill()
            first.wait()
    assert first.returncode == -signal.SIGTERM
    assert sorted(p.name for p in folder.iterdir()) == ["notes.txt"]

    qor_core.quantize(str(src), "int8", str(out), calib, **RUN)
    assert "quantization_config" in json.loads((folder / "config.json").read_text())
    assert lock_files(tmp_path) == [] and staging_folders(folder) == []


def test_the_run_holds_the_lock_and_handles_sigterm_only_while_it_runs(src, tmp_path, calib, monkeypatch):
    out = tmp_path / "out" / "new"       # neither out nor its parent exist yet: the lock makes them
    seen = {}
    original = transformers.PreTrainedModel.save_pretrained

    def save_pretrained(self, *args, **kwargs):
        seen["locked"] = locked(out)
        seen["handler"] = signal.getsignal(signal.SIGTERM)
        return original(self, *args, **kwargs)

    monkeypatch.setattr(transformers.PreTrainedModel, "save_pretrained", save_pretrained)
    assert signal.getsignal(signal.SIGTERM) == signal.SIG_DFL
    qor_core.quantize(str(src), "int8", str(out), calib, **RUN)

    assert seen["locked"] and callable(seen["handler"])
    assert signal.getsignal(signal.SIGTERM) == signal.SIG_DFL
    assert not locked(out)
    assert sorted(p.name for p in out.parent.iterdir()) == ["new"]
    assert not [p for p in out.iterdir() if p.name.startswith(".")]


def fail_to_write(monkeypatch):
    def fail(*args, **kwargs):
        raise OSError(errno.ENOSPC, "No space left on device")
    monkeypatch.setattr("transformers.modeling_utils.safe_save_file", fail)


@pytest.mark.parametrize("setup", ["holder_killed", "failed_run_made_it", "failed_run_into_it"])
def test_a_lock_no_run_holds_does_not_block(src, tmp_path, calib, monkeypatch, setup):
    out = tmp_path / "out"
    if setup == "holder_killed":         # the kernel drops a killed run's lock
        out.mkdir()
        with lock_held(out) as holder:
            holder.kill()
            holder.wait()
    else:
        if setup == "failed_run_into_it":
            out.mkdir()
        with monkeypatch.context() as m:
            fail_to_write(m)
            with pytest.raises(qor_core.QORException):
                qor_core.quantize(str(src), "int8", str(out / "deep" if setup == "failed_run_made_it" else out),
                                  calib, **RUN)
        # the folders made for the lock go again; a save_dir that was there stays
        assert sorted(p.name for p in tmp_path.iterdir()) == (["src"] if setup == "failed_run_made_it"
                                                              else ["out", "src"])

    qor_core.quantize(str(src), "int8", str(out), calib, **RUN)
    assert "quantization_config" in json.loads((out / "config.json").read_text())
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out", "src"]


# Whatever a user or another program put at the places an older lock file lived is not the run's:
# it is never opened, truncated, written or removed.
def _own_file(place, precious):
    place.write_text("my own notes\n")


def _hard_link(place, precious):
    os.link(precious, place)


def _fifo(place, precious):
    os.mkfifo(place)


def _symlink_to_a_file(place, precious):
    place.symlink_to(precious)


def entry_state(path: Path):
    st = path.lstat()
    data = path.read_bytes() if stat.S_ISREG(st.st_mode) else None
    return stat.S_IFMT(st.st_mode), st.st_ino, st.st_nlink, st.st_size, st.st_mtime_ns, st.st_ctime_ns, data


@pytest.mark.parametrize("plant", [_own_file, _hard_link, _fifo, _symlink_to_a_file],
                         ids=["own_file", "hard_link", "fifo", "symlink"])
@pytest.mark.parametrize("place", ["beside", "inside"])
def test_files_at_the_old_lock_places_are_left_as_they_were(src, tmp_path, calib, plant, place):
    out = tmp_path / "out"
    out.mkdir()
    precious = tmp_path / "precious.txt"
    precious.write_text("precious\n")
    planted = tmp_path / ".out.qor-lock" if place == "beside" else out / ".qor-lock"
    plant(planted, precious)
    before = {p: entry_state(p) for p in (planted, precious)}

    qor_core.quantize(str(src), "int8", str(out), calib, dry_run=True, **RUN)
    qor_core.quantize(str(src), "int8", str(out), calib, **RUN)

    assert "quantization_config" in json.loads((out / "config.json").read_text())
    assert {p: entry_state(p) for p in (planted, precious)} == before


# ---------------------------------------------------------------- staging folders of killed runs
def own_start_time(pid: int) -> str:
    stat = Path(f"/proc/{pid}/stat").read_text()
    return stat[stat.rindex(")") + 2:].split()[19]


def boot_id() -> str:
    return Path("/proc/sys/kernel/random/boot_id").read_text().strip()


def writer_record(pid, start, boot, target) -> str:
    return f"qor-save-writer\npid {pid}\nstart {start}\nboot {boot}\ntarget {target}"


def test_a_run_removes_the_staging_folders_of_killed_runs_into_its_save_dir(src, tmp_path, calib, qor_log):
    if not Path("/proc/self/stat").exists():
        pytest.skip("needs /proc")
    out = tmp_path / "out"
    out.mkdir()
    target = str(out.resolve())
    child = subprocess.Popen(["sleep", "60"])
    dead = (child.pid, own_start_time(child.pid))
    child.kill()
    child.wait()
    me = (os.getpid(), own_start_time(os.getpid()))
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "model.safetensors").write_text("not a staging folder's")
    folders = {  # folder: (record or None, removed)
        tmp_path / ".qor-save-live": (writer_record(*me, boot_id(), target), False),
        tmp_path / ".qor-save-dead": (writer_record(*dead, boot_id(), target), True),
        tmp_path / ".qor-save-pid-reused": (writer_record(me[0], int(me[1]) + 1, boot_id(), target), True),
        tmp_path / ".qor-save-other-boot": (writer_record(*me, "0" * 8 + "-0000-0000-0000-" + "0" * 12, target),
                                            True),
        out / ".qor-save-inside": (writer_record(*dead, boot_id(), target), True),
        tmp_path / ".qor-save-other-save-dir": (writer_record(*dead, boot_id(), str(tmp_path / "other")), False),
        tmp_path / ".qor-save-no-record": (None, False),
        tmp_path / ".qor-save-garbage": ("pid twelve\n", False),
    }
    for folder, (record, _) in folders.items():
        folder.mkdir()
        (folder / "model.safetensors").write_text("partial")
        if record is not None:
            (folder / ".qor-writer").write_text(record)
    (tmp_path / ".qor-save-link").symlink_to(elsewhere)
    (elsewhere / ".qor-writer").write_text(writer_record(*dead, boot_id(), target))

    qor_core.quantize(str(src), "int8", str(out), calib, dry_run=True, **RUN)
    assert all(folder.exists() for folder in folders)      # a dry run writes nothing, removes nothing
    qor_core.quantize(str(src), "int8", str(out), calib, **RUN)

    for folder, (_, removed) in folders.items():
        assert folder.exists() is not removed, folder.name
    assert (tmp_path / ".qor-save-link").is_symlink() and (elsewhere / "model.safetensors").exists()
    logged = [r.getMessage() for r in qor_log if "the staging folder of an earlier run" in r.getMessage()]
    assert sorted(logged) == sorted(
        f"Removed '{folder}', the staging folder of an earlier run into `save_dir` ('{out}') whose process "
        f"({pid}) ended before its save was done."
        for folder, (record, removed) in folders.items() if removed
        for pid in [int(record.split("\n")[1].split()[1])])


DRY_RUN_CHILD = textwrap.dedent("""
    import sys
    sys.path.insert(0, sys.argv[1])
    import transformers, qor_core, tiny_models

    src, out = sys.argv[2:4]
    calib = tiny_models.calib_batches(transformers.AutoTokenizer.from_pretrained(src), n=4, length=8)
    qor_core.quantize(src, "int8", out, calib, device="cpu", batch_size=4, pedantic_level=0, dry_run=True)
""")


def test_a_run_removes_the_write_check_files_of_ended_runs_into_its_save_dir(src, tmp_path, calib, qor_log,
                                                                             immutable):
    """The write check's file, left behind when its process ends before removing it (here: the
    folder beside save_dir takes new files but lets none be removed or renamed away, chattr +a),
    records its writer; the next run into that save_dir removes it, by the rule for staging
    folders."""
    parent = tmp_path / "parent"
    out = parent / "out"
    out.mkdir(parents=True)
    immutable(parent, "a")
    child = subprocess.Popen([sys.executable, "-c", DRY_RUN_CHILD, str(Path(__file__).resolve().parents[1]), str(src),
                              str(out)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    _, stderr = child.communicate(timeout=300)
    immutable.undo()
    assert child.returncode == 0, stderr
    left = [p for p in parent.iterdir() if p.name.startswith(".qor-write-check-")]
    assert len(left) == 1 and left[0].read_text().startswith(f"qor-save-writer\npid {child.pid}\n")
    target = str(out.resolve())
    me = (os.getpid(), own_start_time(os.getpid()))
    kept = {  # not removed: a live writer's, another save_dir's, one without a record, a link
        parent / ".qor-write-check-live": writer_record(*me, boot_id(), target),
        out / ".qor-write-check-other": writer_record(child.pid, 1, boot_id(), str(tmp_path / "other")),
        out / ".qor-write-check-empty": "",
    }
    for path, text in kept.items():
        path.write_text(text)
    (tmp_path / "record").write_text(left[0].read_text())
    (out / ".qor-write-check-link").symlink_to(tmp_path / "record")
    inside = out / ".qor-write-check-inside"
    shutil.copyfile(left[0], inside)

    qor_core.quantize(str(src), "int8", str(out), calib, dry_run=True, **RUN)
    assert left[0].exists() and inside.exists()       # a dry run removes nothing
    qor_core.quantize(str(src), "int8", str(out), calib, **RUN)

    assert not left[0].exists() and not inside.exists()
    assert all(path.read_text() == text for path, text in kept.items())
    assert (out / ".qor-write-check-link").is_symlink() and (tmp_path / "record").exists()
    logged = sorted(r.getMessage() for r in qor_log if "the write-check file of an earlier run" in r.getMessage())
    assert logged == sorted(
        f"Removed '{path.resolve()}', the write-check file of an earlier run into `save_dir` ('{out}') whose process "
        f"({child.pid}) ended before it removed the file." for path in (left[0], inside))


# ---------------------------------------------------------------- SIGTERM
CHILD = textwrap.dedent("""
    import os, signal, sys, time
    sys.path.insert(0, sys.argv[1])
    import transformers, qor_core, tiny_models

    src, out, marker, own_handler = sys.argv[2:6]
    if own_handler == "1":
        def stop(signum, frame):
            raise SystemExit(3)
        signal.signal(signal.SIGTERM, stop)
    original = transformers.PreTrainedModel.save_pretrained

    def save_pretrained(self, *args, **kwargs):
        # Paused in the save, with the weights staged, until the test writes marker.go.
        original(self, *args, **kwargs)
        with open(marker + ".part", "w") as f:
            f.write(os.path.realpath(kwargs["save_directory"]) + "\\n" + qor_core.kernel_file_path + "\\n" +
                    " ".join({signal.SIG_IGN: "ignored", signal.SIG_DFL: "default"}.get(signal.getsignal(s), "handled")
                             for s in (signal.SIGTERM, signal.SIGHUP)))
        os.replace(marker + ".part", marker)
        for _ in range(1200):
            if os.path.exists(marker + ".go"):
                break
            time.sleep(0.1)

    transformers.PreTrainedModel.save_pretrained = save_pretrained
    calib = tiny_models.calib_batches(transformers.AutoTokenizer.from_pretrained(src), n=4, length=8)
    qor_core.quantize(src, "int8", out, calib, device="cpu", batch_size=4, pedantic_level=0)
    print("returned")
""")


def wait_for(marker: Path, child: subprocess.Popen) -> list:
    """Waits until the child run is inside its save; returns the marker's lines: the staging
    folder, the child's kernel file and its handlers of SIGTERM and SIGHUP."""
    while not marker.exists() and child.poll() is None:
        try:
            child.wait(timeout=0.2)
        except subprocess.TimeoutExpired:
            pass
    assert child.poll() is None, child.communicate()
    return marker.read_text().split("\n")


def start_child(src, out, marker, own_handler=False, ignored=()):
    """A child `quantize` run into `out` (CHILD), started with the signals `ignored` ignored, as
    `nohup` starts a process."""
    def ignore():
        for signum in ignored:
            signal.signal(signum, signal.SIG_IGN)
    return subprocess.Popen(
        [sys.executable, "-c", CHILD, str(Path(__file__).resolve().parents[1]), str(src), str(out), str(marker),
         "1" if own_handler else "0"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, preexec_fn=ignore)


@pytest.mark.parametrize("signum, own_handler, returncode", [
    (signal.SIGTERM, False, -signal.SIGTERM),
    (signal.SIGTERM, True, 3),
    (signal.SIGHUP, False, -signal.SIGHUP),     # a closed terminal or ssh session
], ids=["sigterm_default_action", "sigterm_callers_handler", "sighup_default_action"])
def test_sigterm_during_the_save_cleans_up_as_ctrl_c_does(src, tmp_path, signum, own_handler, returncode):
    """...and removes the kernel file, as a normal exit does: with the signal's default action the
    process ends without running its exit handlers."""
    out = tmp_path / "out"
    tiny_models.make_checkpoint(out, seed=1)
    (out / "notes.txt").write_text("mine")
    before = snapshot(out)
    marker = tmp_path / "marker"
    child = start_child(src, out, marker, own_handler)
    try:
        staging, kernel_file, handlers = wait_for(marker, child)
        staging, kernel_file = Path(staging), Path(kernel_file)
        assert handlers == "handled handled"
        assert staging.is_dir() and (staging / "model.safetensors").exists()
        assert kernel_file.is_file() and kernel_file.suffix == ".py"
        child.send_signal(signum)
        stdout, stderr = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == returncode, stderr
    assert "returned" not in stdout
    assert not staging.exists()
    assert not kernel_file.exists()
    assert staging_folders(tmp_path) == [] and staging_folders(out) == []
    assert lock_files(tmp_path) == []
    assert snapshot(out) == before


@pytest.mark.parametrize("signum", [signal.SIGHUP, signal.SIGTERM], ids=["sighup", "sigterm"])
def test_a_signal_the_process_ignores_stays_ignored_during_the_run(src, tmp_path, signum):
    """Under `nohup` (SIGHUP ignored), or with SIGTERM ignored, the run installs no handler: the
    signal changes nothing and the run saves its checkpoint."""
    out = tmp_path / "out"
    marker = tmp_path / "marker"
    child = start_child(src, out, marker, ignored=(signum,))
    try:
        handlers = wait_for(marker, child)[2].split()
        child.send_signal(signum)
        with pytest.raises(subprocess.TimeoutExpired):
            child.wait(timeout=1)
        (tmp_path / "marker.go").write_text("")
        stdout, stderr = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert handlers[[signal.SIGTERM, signal.SIGHUP].index(signum)] == "ignored"
    assert child.returncode == 0, stderr
    assert "returned" in stdout
    assert "quantization_config" in json.loads((out / "config.json").read_text())
    assert staging_folders(tmp_path) == [] and staging_folders(out) == []


# ---------------------------------------------------------------- mount points and links
@pytest.fixture
def mount():
    """`mount(*args)` runs mount(8), or skips the test where mounting is refused (it needs
    root); every mount made is undone at the end."""
    made = []

    def do(*args):
        done = subprocess.run(["mount", *map(str, args)], capture_output=True, text=True)
        if done.returncode != 0:
            pytest.skip(f"mount is refused here: {done.stderr.strip()}")
        if not any("remount" in str(a) for a in args):
            made.append(args[-1])

    try:
        yield do
    finally:
        for target in reversed(made):
            subprocess.run(["umount", str(target)], check=True)


def _bind_mount(tmp_path, mount):
    """save_dir is a bind mount on its parent's own file system: the same device, but no
    rename crosses into it."""
    real = tmp_path / "volume" / "out"
    real.mkdir(parents=True)
    out = tmp_path / "out"
    out.mkdir()
    mount("--bind", real, out)
    return out, [out, real]


def _tmpfs(tmp_path, mount):
    out = tmp_path / "out"
    out.mkdir()
    mount("-t", "tmpfs", "tmpfs", out)
    return out, [out]


def _read_only_parent(tmp_path, mount):
    """A writable save_dir (its own mount) in a parent that cannot be written."""
    parent = tmp_path / "parent"
    (parent / "out").mkdir(parents=True)
    (tmp_path / "volume").mkdir()
    mount("--bind", parent, parent)
    mount("-o", "remount,bind,ro", parent)
    mount("--bind", tmp_path / "volume", parent / "out")
    return parent / "out", [parent / "out", tmp_path / "volume"]


@pytest.mark.parametrize("layout", [_bind_mount, _tmpfs, _read_only_parent],
                         ids=["bind_mount", "tmpfs", "read_only_parent"])
def test_a_save_dir_a_rename_from_beside_cannot_reach_is_staged_in_itself(src, tmp_path, calib, monkeypatch,
                                                                          mount, layout):
    out, paths = layout(tmp_path, mount)    # every path that reaches the folder
    (out / "notes.txt").write_text("mine")
    locks = []
    original = transformers.PreTrainedModel.save_pretrained

    def save_pretrained(self, *args, **kwargs):
        locks.extend(locked(path) for path in paths)
        return original(self, *args, **kwargs)

    monkeypatch.setattr(transformers.PreTrainedModel, "save_pretrained", save_pretrained)
    seen = staging_seen(monkeypatch)
    assert qor_core.quantize(str(src), "int8", str(out), calib, dry_run=True, **RUN) is None
    assert sorted(p.name for p in out.iterdir()) == ["notes.txt"]
    qor_core.quantize(str(src), "int8", str(out), calib, **RUN)

    assert [p.parent for p in seen] == [out.resolve()] and locks == [True] * len(paths)
    assert "quantization_config" in json.loads((out / "config.json").read_text())
    assert (out / "notes.txt").read_text() == "mine"
    assert staging_folders(out) == [] and staging_folders(out.parent) == []
    assert not [p for p in out.iterdir() if p.name.startswith(".qor-")] and lock_files(out.parent) == []


def _dangling(tmp_path):
    (tmp_path / "out").symlink_to(tmp_path / "missing")
    return tmp_path / "out", f"is a symbolic link to '{tmp_path / 'missing'}'"


def _through_dangling(tmp_path):
    (tmp_path / "link").symlink_to(tmp_path / "missing")
    return tmp_path / "link" / "out", f"goes through the symbolic link '{tmp_path / 'link'}' to '{tmp_path / 'missing'}'"


@pytest.mark.parametrize("layout", [_dangling, _through_dangling], ids=["dangling", "through_dangling"])
@pytest.mark.parametrize("dry_run", [True, False])
def test_a_save_dir_link_that_leads_nowhere_is_refused_before_loading(src, tmp_path, calib, no_weight_load, layout,
                                                                      dry_run):
    save_dir, words = layout(tmp_path)
    before = sorted(p.name for p in tmp_path.iterdir())
    with pytest.raises(qor_core.NotSupportedError) as info:
        qor_core.quantize(str(src), "int8", str(save_dir), calib, dry_run=dry_run, **RUN)
    assert str(info.value) == (f"Not Supported: 'save_dir' ({save_dir}) {words}, which leads to no existing file or "
                               "folder. Create the folder it points to, or choose another 'save_dir'.")
    assert sorted(p.name for p in tmp_path.iterdir()) == before


# ---------------------------------------------------------------- save_dir moved or replaced during the run
# Each changes save_dir while the run saves (as `mv out out.old; mkdir out` or a link swapped in
# by whoever can write its parent do): returns the folder now at the path, or None.
def _link_to_the_source(out, src, user, other):
    out.symlink_to(src)
    return src


def _link_to_a_user_folder(out, src, user, other):
    out.symlink_to(user)
    return user


def _link_to_another_file_system(out, src, user, other):
    out.symlink_to(other)
    return other


def _renamed_and_replaced(out, src, user, other):
    out.mkdir()
    return out


def _removed(out, src, user, other):
    shutil.rmtree(out.parent / "out.old")
    return None


@pytest.mark.parametrize("change", [_link_to_the_source, _link_to_a_user_folder, _link_to_another_file_system,
                                    _renamed_and_replaced, _removed],
                         ids=["link_to_the_source", "link_to_a_user_folder", "link_to_another_file_system",
                              "renamed_and_replaced", "removed"])
def test_a_save_dir_moved_or_replaced_during_the_run_gets_nothing(src, tmp_path, calib, monkeypatch, change):
    """The run writes only into the folder it holds: once that folder is no longer at the save_dir
    path, the run fails, writes nothing through the path, and leaves no staging folder."""
    other = Path(tempfile.mkdtemp(dir="/dev/shm")) if Path("/dev/shm").is_dir() else None
    if change is _link_to_another_file_system and (other is None or other.stat().st_dev == tmp_path.stat().st_dev):
        pytest.skip("needs /dev/shm on another file system than the test folder")
    out = tmp_path / "out"
    tiny_models.make_checkpoint(out, seed=1)       # an earlier save, which stays as it was
    (out / "notes.txt").write_text("mine")
    user = tmp_path / "user"
    tiny_models.make_checkpoint(user, seed=2)
    before = {name: snapshot(path) for name, path in (("out", out), ("src", src), ("user", user))}
    original = transformers.PreTrainedTokenizerBase.save_pretrained
    now_there = []

    def save_pretrained(self, *args, **kwargs):
        out.rename(tmp_path / "out.old")
        now_there.append(change(out, src, user, other))
        return original(self, *args, **kwargs)

    monkeypatch.setattr(transformers.PreTrainedTokenizerBase, "save_pretrained", save_pretrained)
    try:
        with pytest.raises(qor_core.QORException) as info:
            qor_core.quantize(str(src), "int8", str(out), calib, **RUN)
        assert list(other.iterdir()) == []
    finally:
        shutil.rmtree(other)
    assert type(info.value) is qor_core.QORException
    assert str(info.value).startswith(f"The quantized model was not saved: `save_dir` ('{out}') was moved, removed or "
                                      f"replaced during the run: '{out}' is no longer the folder the run locked")
    assert snapshot(src) == before["src"] and snapshot(user) == before["user"]
    if change is _removed:
        assert not os.path.lexists(out)
    else:
        assert snapshot(tmp_path / "out.old") == before["out"]     # the folder the run held, untouched
        assert str(tmp_path / "out.old") in str(info.value)
        if change is _renamed_and_replaced:
            assert list(out.iterdir()) == []
    assert staging_folders(tmp_path) == [] and not [p for p in tmp_path.rglob(".qor-*")]


def test_a_save_dir_removed_with_the_staging_folder_inside_it_is_reported_as_removed(src, tmp_path, calib,
                                                                                      monkeypatch, immutable):
    """Staged inside save_dir (its parent takes no new folder), the save fails at once when the
    folder goes; the message tells why, and nothing is made at the path."""
    parent = tmp_path / "parent"
    out = parent / "out"
    out.mkdir(parents=True)
    immutable(parent)
    seen = staging_seen(monkeypatch)
    original = transformers.PreTrainedTokenizerBase.save_pretrained

    def save_pretrained(self, *args, **kwargs):
        immutable.undo()
        shutil.rmtree(out)
        return original(self, *args, **kwargs)

    monkeypatch.setattr(transformers.PreTrainedTokenizerBase, "save_pretrained", save_pretrained)
    with pytest.raises(qor_core.QORException, match=r"was moved, removed or replaced during the run") as info:
        qor_core.quantize(str(src), "int8", str(out), calib, **RUN)
    assert [p.parent for p in seen] == [out.resolve()]
    assert isinstance(info.value.__cause__, OSError)
    assert list(parent.iterdir()) == []
