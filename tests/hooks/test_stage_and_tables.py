"""The stage interface and the method tables with their readers."""

import abc

import pytest
import transformers

import qor_core

M = qor_core.QuantMethod
S = qor_core.SmoothingScheme


class Recorder(qor_core.Stage):
    def __init__(self, name, log, fail=None):
        self.name, self.log, self.fail = name, log, fail

    def validate(self):
        self.log.append(("validate", self.name))
        if self.fail == "validate":
            raise ValueError(self.name)

    def run(self, ctx):
        self.log.append(("run", self.name, ctx))
        if self.fail == "run":
            raise ValueError(self.name)


def test_stage_is_an_abc():
    assert type(qor_core.Stage) is abc.ABCMeta and qor_core.Stage.__bases__ == (abc.ABC,)
    assert qor_core.Stage.__abstractmethods__ == frozenset({"validate", "run"})
    assert qor_core.SequentialStage.__bases__ == (qor_core.Stage,)
    with pytest.raises(TypeError):
        qor_core.Stage()
    for missing in ("validate", "run"):
        ns = {"validate": lambda self: None, "run": lambda self, ctx: None}
        del ns[missing]
        with pytest.raises(TypeError, match=missing):
            type("Partial", (qor_core.Stage,), ns)()


def test_sequential_stage_walks_nested_lists_in_order():
    log, ctx = [], object()
    inner = qor_core.SequentialStage([Recorder("b", log), Recorder("c", log)])
    stages = [Recorder("a", log), inner, Recorder("d", log)]
    seq = qor_core.SequentialStage(stages=stages)
    assert seq.stages is stages
    assert seq.validate() is None
    assert log == [("validate", n) for n in "abcd"]
    log.clear()
    assert seq.run(ctx=ctx) is None
    seq.run(ctx)
    assert log == [("run", n, ctx) for n in "abcd"] * 2


@pytest.mark.parametrize("op", ["validate", "run"])
def test_sequential_stage_stops_at_the_first_error(op):
    log = []
    seq = qor_core.SequentialStage([Recorder("a", log), Recorder("b", log, fail=op), Recorder("c", log)])
    with pytest.raises(ValueError, match="^b$"):
        seq.validate() if op == "validate" else seq.run(None)
    assert [entry[1] for entry in log] == ["a", "b"]


def test_sequential_stage_arguments():
    empty = qor_core.SequentialStage([])
    empty.validate()
    empty.run(object())
    log = []
    with pytest.raises(TypeError, match="takes 2 positional arguments but 3 were given"):
        qor_core.SequentialStage([Recorder("a", log)], "surplus")
    with pytest.raises(TypeError, match="unexpected keyword argument 'other'"):
        qor_core.SequentialStage([Recorder("a", log)], other=1)
    seq = qor_core.SequentialStage([Recorder("a", log)])
    with pytest.raises(TypeError, match="^Missing required positional argument$"):
        seq.run()
    assert log == []
    with pytest.raises(TypeError, match="^Missing required positional argument$"):
        qor_core.SequentialStage()


TABLE = [
    (M.FP8, 0, "Fp8StaticActLinear", S.NO_SMOOTHING),
    (M.FP8, 1, "Fp8StaticActLinear", S.DYNAMIC),
    (M.FP8, 2, "Fp8DynamicActLinear", S.DYNAMIC),
    (M.INT8, 0, "Int8Linear", S.STATIC),
    (M.INT8, 1, "Int8Linear", S.DYNAMIC),
    (M.AWQ, 0, "AwqLinear", S.STATIC),
    (M.AWQ, 1, "AwqLinear", S.DYNAMIC),
]


def test_tables_content_and_order():
    for table, col in ((qor_core.QUANT_MODULE_TABLE, 2), (qor_core.SMOOTHING_SCHEME_TABLE, 3)):
        flat = [(m, lvl, v) for m, inner in table.items() for lvl, v in inner.items()]
        want = [(r[0], r[1], getattr(qor_core, r[2]) if col == 2 else r[3]) for r in TABLE]
        assert flat == want
        assert all(type(m) is M for m in table)
    assert qor_core.QUANT_MODULE_TABLE[M.FP8] is not qor_core.SMOOTHING_SCHEME_TABLE[M.FP8]


@pytest.mark.parametrize("method, level, cls, scheme", TABLE)
def test_table_lookups(method, level, cls, scheme):
    for m in (method, method.value):
        assert qor_core.get_quant_module_type(m, None, level) is getattr(qor_core, cls)
        assert qor_core.get_smoothing_scheme(m, None, level) is scheme
    assert qor_core.get_quant_module_type(method=method, dynamic=None, pedantic_level=level) is getattr(qor_core, cls)
    assert qor_core.get_smoothing_scheme(method=method, dynamic_quant=None, pedantic_level=level) is scheme


def _builder(tiny_llama, tmp_path, method, level):
    factory = qor_core.LlamaModelHookFactory(transformers.AutoConfig.from_pretrained(tiny_llama))
    qor_core.QuantPipelineBuilder(method, factory, [], None, "cpu", True, None, level)


def _quantize(tiny_llama, tmp_path, method, level):
    qor_core.quantize(str(tiny_llama), method, str(tmp_path / "out"), [], device="cpu", dry_run=True,
                      pedantic_level=level)


REFUSING = {
    "get_quant_module_type": lambda ckpt, tmp, method, level: qor_core.get_quant_module_type(method, None, level),
    "get_smoothing_scheme": lambda ckpt, tmp, method, level: qor_core.get_smoothing_scheme(method, None, level),
    "QuantPipelineBuilder": _builder,
    "build_quantization_config": lambda ckpt, tmp, method, level: qor_core.build_quantization_config(method, None,
                                                                                                    level),
    "quantize": _quantize,
}


# The refusal names the method by its value, whether it was given as that text or as the member.
@pytest.mark.parametrize("caller", list(REFUSING))
@pytest.mark.parametrize("form", ["text", "member"])
@pytest.mark.parametrize("method, level, levels", [(M.INT8, 2, "[0, 1]"), (M.FP8, 3, "[0, 1, 2]"), (M.AWQ, -1, "[0, 1]")])
def test_level_refusal(tiny_llama, tmp_path, caller, form, method, level, levels):
    with pytest.raises(qor_core.NotSupportedError) as err:
        REFUSING[caller](tiny_llama, tmp_path, method.value if form == "text" else method, level)
    assert str(err.value) == (
        f"Not Supported: `{method.value}` quantization only supports following pedantic_levels: {levels}"
    )
    assert type(err.value.__cause__) is KeyError and err.value.__cause__.args == (level,)
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("dynamic", [True, False])
def test_unknown_method_is_a_plain_key_error(dynamic):
    with pytest.raises(KeyError):
        qor_core.get_quant_module_type("int4", None, 1)
    with pytest.raises(KeyError):
        qor_core.get_smoothing_scheme("int4", None, 1)
    with pytest.raises(KeyError):
        qor_core.get_quant_module_type("int4", dynamic, 1)
    assert qor_core.get_smoothing_scheme("int4", dynamic, 1) is S.DYNAMIC


@pytest.mark.parametrize(
    "method, dynamic, cls",
    [("fp8", True, "Fp8DynamicActLinear"), ("fp8", False, "Fp8StaticActLinear"), (M.INT8, True, "Int8Linear"),
     ("awq", 1, "AwqLinear"), (M.FP8, 0, "Fp8StaticActLinear")],
)
def test_dynamic_overrides_the_tables(method, dynamic, cls):
    for level in (0, 7):
        assert qor_core.get_quant_module_type(method, dynamic, level) is getattr(qor_core, cls)
        assert qor_core.get_smoothing_scheme(method, dynamic, level) is S.DYNAMIC


@pytest.mark.parametrize(
    "method, message",
    [("int8", "Currently, QOR does not support static int8 quantization."),
     (M.AWQ, "AWQ only supports dynamic quantization.")],
)
def test_static_refusals(method, message):
    with pytest.raises(qor_core.NotSupportedError) as err:
        qor_core.get_quant_module_type(method, False, 0)
    assert str(err.value) == "Not Supported: " + message
    assert err.value.__cause__ is None


def test_readers_require_all_arguments():
    with pytest.raises(TypeError, match="^Missing required positional argument$"):
        qor_core.get_smoothing_scheme("fp8", pedantic_level=1)
    with pytest.raises(TypeError, match="got an unexpected keyword argument 'dynamic'"):
        qor_core.get_smoothing_scheme("fp8", dynamic=None, pedantic_level=1)
    with pytest.raises(TypeError, match="^Missing required positional argument$"):
        qor_core.get_quant_module_type("fp8", pedantic_level=1)
