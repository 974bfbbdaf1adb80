"""Module start-up: the guard, the kernel file, failure semantics."""

import importlib.util
import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import qor_core


def run_python(code: str, env=None) -> subprocess.CompletedProcess:
    full_env = {**os.environ, **(env or {})}
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, env=full_env, timeout=300
    )


def test_import_twice_gives_same_module():
    import qor_core as again

    assert again is qor_core
    assert qor_core.__version__ == "0.10.rc1"
    for name in ("quantize", "QuantMethod", "QuantContext", "QORException", "QUANT_MODULE_TABLE",
                 "MODEL_HOOK_FACTORY_REGISTRY", "logger"):
        assert hasattr(qor_core, name), name


def test_second_module_object_is_refused_and_ready_module_untouched():
    before = dict(vars(qor_core))
    spec = importlib.util.find_spec("qor_core")
    other = importlib.util.module_from_spec(spec)
    with pytest.raises(RuntimeError) as info:
        spec.loader.exec_module(other)
    assert str(info.value) == "Module 'qor_core' has already been imported. Re-initialisation is not supported."
    assert sys.modules["qor_core"] is qor_core
    assert dict(vars(qor_core)).keys() == before.keys()
    assert all(vars(qor_core)[k] is v for k, v in before.items())


def test_one_handler_on_the_qor_logger_after_repeated_imports():
    import logging

    import qor_core as _again  # noqa: F401

    assert len(logging.getLogger("QOR").handlers) == 1


def test_classes_report_module_and_qualname():
    for name in ("QuantMethod", "QuantContext", "QORException", "NotSupportedError", "ColorFormatter",
                 "QuantModule", "AwqLinear"):
        cls = getattr(qor_core, name)
        assert cls.__module__ == "qor_core"
        assert cls.__qualname__ == name
        assert cls.__name__ == name


def test_kernel_file_holds_the_source_and_is_removed_at_exit(tmp_path):
    result = run_python(
        """
        import os, qor_core
        path = qor_core.kernel_file_path
        assert path.endswith(".py") and os.path.isfile(path)
        with open(path) as f:
            assert f.read() == qor_core.KERNEL_SOURCE
        print(path)
        """
    )
    assert result.returncode == 0, result.stderr
    path = result.stdout.strip().splitlines()[-1]
    assert not os.path.exists(path)


def test_remove_kernel_file_twice_is_harmless(monkeypatch, tmp_path):
    stray = tmp_path / "k.py"
    stray.write_text("x")
    monkeypatch.setattr(qor_core, "kernel_file_path", str(stray))
    qor_core.remove_kernel_file()
    assert not stray.exists()
    qor_core.remove_kernel_file()


def test_no_deprecation_warning_shown_on_import():
    result = run_python("import warnings; warnings.simplefilter('always'); import qor_core")
    assert result.returncode == 0, result.stderr
    assert "deprecated" not in result.stderr


def test_unknown_log_level_fails_the_import_and_leaves_no_module():
    result = run_python(
        """
        import sys
        try:
            import qor_core
        except ValueError as e:
            import traceback
            names = [f.name for f in traceback.extract_tb(e.__traceback__)]
            print("failed", "init qor_core" in names, "qor_core" in sys.modules)
        """,
        env={"QOR_LOG_LEVEL": "debug"},
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["failed", "True", "False"]


def test_failed_start_up_can_be_retried_on_a_new_module_object():
    result = run_python(
        """
        import logging, os, sys
        os.environ["QOR_LOG_LEVEL"] = "nope"
        try:
            import qor_core
        except ValueError:
            pass
        os.environ["QOR_LOG_LEVEL"] = "INFO"
        import qor_core
        print(qor_core.__version__, len(logging.getLogger("QOR").handlers))
        """
    )
    assert result.returncode == 0, result.stderr
    # The failed attempt had attached its handler already; nothing is undone.
    assert result.stdout.split() == ["0.10.rc1", "2"]


@pytest.mark.parametrize(
    "module, name, remove",
    [
        ("transformers.models.gemma2.modeling_gemma2", "Gemma2RMSNorm", "name"),
        ("accelerate.utils.memory", "clear_device_cache", "name"),
        ("accelerate.hooks", "CpuOffload", "name"),
        ("transformers.models.mixtral.modeling_mixtral", "MixtralSparseMoeBlock", "module"),
    ],
)
def test_missing_library_name_fails_the_import_as_from_import_does(module, name, remove):
    # The library loses the name (or the whole module) before qor_core is imported; the import
    # must fail as the statement `from module import name` fails.
    result = run_python(
        f"""
        import importlib, json, sys
        if {remove!r} == "name":
            delattr(importlib.import_module({module!r}), {name!r})
        else:
            sys.modules[{module!r}] = None

        def attempt(run):
            try:
                run()
            except ImportError as e:
                return [type(e).__name__, str(e), e.name, e.path]

        expected = attempt(lambda: exec("from {module} import {name}"))
        got = attempt(lambda: importlib.import_module("qor_core"))
        print(json.dumps([expected, got, "qor_core" in sys.modules]))
        """
    )
    assert result.returncode == 0, result.stderr
    expected, got, loaded = json.loads(result.stdout.strip().splitlines()[-1])
    assert got == expected
    assert got[0] == ("ImportError" if remove == "name" else "ModuleNotFoundError")
    assert not loaded


def test_shared_library_exports_only_the_init_function():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    out = subprocess.run([nm, "-D", "--defined-only", qor_core.__file__], capture_output=True, text=True, check=True)
    assert [line.split()[-1] for line in out.stdout.splitlines() if line.strip()] == ["PyInit_qor_core"]
