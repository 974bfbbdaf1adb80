"""Enumerations, records and the exception family."""

import copy
import dataclasses
import enum

import pytest
import torch

import qor_core as q

ENUMS = {
    "QuantMethod": [("INT8", "int8"), ("FP8", "fp8"), ("AWQ", "awq")],
    "QuantScheme": [("PER_TENSOR", "per_tensor"), ("PER_CHANNEL", "per_channel"), ("PER_GROUP", "per_group")],
    "QuantDtype": [("INT8", "int8"), ("INT4", "int4"), ("UINT8", "uint8"), ("UINT4", "uint4"), ("FP8", "fp8")],
    "CollectStatType": [("MEAN", "mean"), ("MAX", "max")],
    "SmoothingScheme": [("NO_SMOOTHING", "no"), ("STATIC", "static"), ("DYNAMIC", "dynamic")],
    "ModelLoadClsType": [("AUTO_MODEL_FOR_CAUSAL_LM", "AutoModelForCausalLM")],
}


@pytest.mark.parametrize("name", ENUMS)
def test_enum_members_in_order(name):
    cls = getattr(q, name)
    assert cls.__bases__ == (str, enum.Enum)
    assert [(m.name, m.value) for m in cls] == ENUMS[name]
    for member_name, value in ENUMS[name]:
        member = cls(value)
        assert member is getattr(cls, member_name)
        assert member == value and hash(member) == hash(value)
        assert str(member) == f"{name}.{member_name}" == format(member) == f"{member}" == "%s" % member
        assert repr(member) == f"<{name}.{member_name}: '{value}'>"


def test_enum_string_semantics():
    assert q.QuantMethod.FP8 == q.QuantDtype.FP8 == "fp8"
    assert q.QuantMethod.FP8 is not q.QuantDtype.FP8
    assert {q.QuantMethod.INT8: 1}["int8"] == 1
    assert q.SmoothingScheme("no") is q.SmoothingScheme.NO_SMOOTHING
    with pytest.raises(ValueError):
        q.SmoothingScheme("none")


def test_records_are_dataclasses():
    for name in ("QuantTargetLayers", "SmoothingGroup", "DtypeInfo", "QuantResult", "QuantContext"):
        cls = getattr(q, name)
        assert dataclasses.is_dataclass(cls)
        assert cls.__hash__ is None
    ctx = q.QuantContext(model="m")
    assert [getattr(ctx, f.name) for f in dataclasses.fields(ctx)] == ["m"] + [None] * 6
    assert [f.name for f in dataclasses.fields(ctx)] == [
        "model", "calib_dataloader", "args_dict", "kwargs_dict", "inp_stats", "out_stats", "quant_group_size"]
    with pytest.raises(TypeError):
        q.QuantContext()
    ctx.quant_group_size = 128
    assert ctx.quant_group_size == 128


def test_record_fields_and_text():
    t = torch.zeros(1)
    assert q.QuantResult(t, t, t).group_size is None
    assert q.QuantResult(t, t, t, 128).group_size == 128
    a = q.SmoothingGroup(["x"], ["y"], "z")
    b = q.SmoothingGroup(pre_act_param_names=["x"], post_act_param_names=["y"], inp_stat_target_layer_name="z")
    assert a == b
    b.pre_act_param_names = ["w"]
    assert a != b
    with pytest.raises(TypeError):
        {q.QuantTargetLayers(["a"])}
    assert repr(q.DtypeInfo(127.0, -128.0, True, torch.int8)) == (
        "DtypeInfo(max=127.0, min=-128.0, use_symmetric=True, torch_dtype=torch.int8)")


PREFIXED = [
    ("ModelConfigError", "Invalid Model Configuration: "),
    ("DatasetConfigError", "Invalid Dataset Configuration: "),
    ("NotSupportedError", "Not Supported: "),
    ("NotFoundError", "Not Found: "),
    ("ValidateStageError", "Can't optimize the given model: "),
    ("QuantizationError", "Quantization Failed: "),
    ("DeviceOutOfMemoryError", "OOM: "),
]

CALIB_PARAGRAPH = (
    "Some samples in the calib dataset cannot be combined into a batch. To perform batched inference, ensure "
    "that all samples in your dataset are compatible for batching.Alternatively, set the dataset batch size to 1 "
    "for processing samples individually. \n"
)


@pytest.mark.parametrize("name, prefix", PREFIXED + [("CalibBatchError", CALIB_PARAGRAPH), ("QORException", "")])
def test_exception_messages(name, prefix):
    cls = getattr(q, name)
    assert issubclass(cls, q.QORException) and issubclass(cls, Exception)
    assert not issubclass(cls, RuntimeError)
    assert cls.__bases__ == ((Exception,) if name == "QORException" else (q.QORException,))
    assert str(cls("boom")) == prefix + "boom"
    assert str(cls(detail="boom")) == prefix + "boom"
    assert cls("boom").args == (prefix + "boom",)
    assert str(cls()) == prefix + "None"
    assert str(cls(3)) == prefix + "3"
    assert not hasattr(cls("boom"), "detail")
    assert repr(cls("x")) == f"{name}({prefix + 'x'!r})"


def test_exception_special_cases():
    assert len(CALIB_PARAGRAPH) == 250
    assert str(q.BatchSizeNotFoundError()) == "Could not find the optimal batch size."
    # The root adds nothing to a message that is already formed.
    msg = str(q.NotFoundError("x"))
    assert str(q.QORException(msg)) == msg
    assert str(q.QORException(1.5)) == "1.5"


def test_exception_raise_and_catch_by_root():
    with pytest.raises(q.QORException) as info:
        raise q.NotSupportedError("x")
    assert type(info.value) is q.NotSupportedError
    # copy re-calls the class with its args: the prefix doubles, as for any prefixing constructor.
    assert str(copy.copy(q.NotFoundError("x"))) == "Not Found: Not Found: x"
