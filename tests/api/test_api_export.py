import importlib.metadata

import pytest

import qor_core

FP8_STATIC = {"quant_method": "fp8", "activation_scheme": "static"}
FP8_DYNAMIC = {"quant_method": "fp8", "activation_scheme": "dynamic"}
AWQ = {"bits": 4, "group_size": 128, "modules_to_not_convert": None, "quant_method": "awq", "version": "gemm",
       "zero_point": True}


@pytest.mark.parametrize(
    "method, dynamic, level, static_fp8, qc",
    [
        ("fp8", None, 1, True, FP8_STATIC),
        ("fp8", None, 0, True, FP8_STATIC),
        ("fp8", None, 2, False, FP8_DYNAMIC),
        ("fp8", True, 0, False, FP8_DYNAMIC),
        ("fp8", False, 2, True, FP8_STATIC),
        ("int8", None, 0, False, {"quant_method": "int8"}),
        ("int8", True, 1, False, {"quant_method": "int8"}),
        ("awq", None, 1, False, AWQ),
        ("awq", True, 0, False, AWQ),
    ],
)
@pytest.mark.parametrize("as_member", [False, True])
def test_mapping_per_method(method, dynamic, level, static_fp8, qc, as_member, installed_version):
    m = qor_core.QuantMethod(method) if as_member else method
    out = qor_core.build_quantization_config(m, dynamic, level)
    keys = (["use_fp8_e4m3"] if static_fp8 else []) + ["quantization_config", "qor_version"]
    assert list(out) == keys
    assert list(out["quantization_config"].items()) == list(qc.items())
    assert out["qor_version"] == installed_version
    if static_fp8:
        assert out["use_fp8_e4m3"] is True


def test_keywords_defaults_and_fresh_mappings():
    a = qor_core.build_quantization_config(method="fp8")
    b = qor_core.build_quantization_config("fp8", None, 1)
    assert a == b and a is not b and a["quantization_config"] is not b["quantization_config"]
    a["quantization_config"]["quant_method"] = "changed"
    assert b["quantization_config"]["quant_method"] == "fp8"
    with pytest.raises(TypeError, match="^Missing required positional argument$"):
        qor_core.build_quantization_config()


@pytest.mark.parametrize(
    "method, dynamic, level, message",
    [
        ("int8", False, 1, "Not Supported: Currently, QOR does not support static int8 quantization."),
        ("awq", False, 1, "Not Supported: AWQ only supports dynamic quantization."),
        ("fp8", None, 3, "Not Supported: `fp8` quantization only supports following pedantic_levels: [0, 1, 2]"),
    ],
)
def test_unsupported_combinations_fail_before_the_version_is_read(monkeypatch, method, dynamic, level, message):
    monkeypatch.setattr(qor_core, "get_installed_version", lambda: pytest.fail("version read"))
    with pytest.raises(qor_core.NotSupportedError) as info:
        qor_core.build_quantization_config(method, dynamic, level)
    assert str(info.value) == message


def test_version_lookup_failure_propagates(monkeypatch):
    def missing():
        raise importlib.metadata.PackageNotFoundError("qor-core")

    monkeypatch.setattr(qor_core, "get_installed_version", missing)
    with pytest.raises(importlib.metadata.PackageNotFoundError):
        qor_core.build_quantization_config("int8")
