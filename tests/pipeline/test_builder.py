"""The stage lists QuantPipelineBuilder builds for every method, pedantic level and `dynamic`."""

import pytest
import torch


class StubModelHook:
    def get_tf_blocks(self, model):
        return []

    get_inspect_module_types = property(lambda self: (torch.nn.Linear,))
    get_ignore_module_names = property(lambda self: ["lm_head"])
    get_pre_smoothing_replace_module_map = property(lambda self: {"pre": None})
    get_post_smoothing_replace_module_map = property(lambda self: {"post": None})


class StubFactory:
    def __init__(self):
        self.calls = []

    def get_model_hook(self):
        self.calls.append("get_model_hook")
        return StubModelHook()

    def get_smoothing_hook(self):
        self.calls.append("get_smoothing_hook")
        return "smoothing hook"

    def get_awq_hook(self):
        self.calls.append("get_awq_hook")
        return "awq hook"

    def get_quant_hook_for_scheme(self, quant_layer_type):
        self.calls.append("get_quant_hook_for_scheme")
        return ("quant hook", quant_layer_type.quant_scheme)


LOADER, PRE, MAX, MEAN, SMOOTH, AWQ, POST, CAL, UNCAL = (
    "loader", "pre", "stats max", "stats mean", "smooth", "awq", "post", "calibrated", "uncalibrated")
FP8_DEFAULT = [LOADER, PRE, MEAN, AWQ, POST, CAL]
DYNAMIC_ROW = [LOADER, PRE, MEAN, AWQ, POST, UNCAL]
STATIC_ROW = [LOADER, PRE, MAX, SMOOTH, POST, UNCAL]

# method, dynamic, pedantic level -> module class name, smoothing scheme name, stage list
ACCEPTED = [
    ("fp8", None, 0, "Fp8StaticActLinear", "NO_SMOOTHING", [LOADER, CAL]),
    ("fp8", None, 1, "Fp8StaticActLinear", "DYNAMIC", FP8_DEFAULT),
    ("fp8", None, 2, "Fp8DynamicActLinear", "DYNAMIC", DYNAMIC_ROW),
    ("int8", None, 0, "Int8Linear", "STATIC", STATIC_ROW),
    ("int8", None, 1, "Int8Linear", "DYNAMIC", DYNAMIC_ROW),
    ("awq", None, 0, "AwqLinear", "STATIC", STATIC_ROW),
    ("AWQ", None, 1, "AwqLinear", "DYNAMIC", DYNAMIC_ROW),  # the member instead of its text
    ("fp8", False, 0, "Fp8StaticActLinear", "DYNAMIC", FP8_DEFAULT),
    ("fp8", False, 7, "Fp8StaticActLinear", "DYNAMIC", FP8_DEFAULT),
    ("fp8", True, 0, "Fp8DynamicActLinear", "DYNAMIC", DYNAMIC_ROW),
    ("int8", True, 7, "Int8Linear", "DYNAMIC", DYNAMIC_ROW),
    ("awq", True, 0, "AwqLinear", "DYNAMIC", DYNAMIC_ROW),
]

REFUSED = [
    ("int8", False, 0, "Not Supported: Currently, QOR does not support static int8 quantization."),
    ("awq", False, 1, "Not Supported: AWQ only supports dynamic quantization."),
    ("int8", None, 2, "Not Supported: `int8` quantization only supports following pedantic_levels: [0, 1]"),
    ("fp8", None, 3, "Not Supported: `fp8` quantization only supports following pedantic_levels: [0, 1, 2]"),
    ("AWQ", None, 2, "Not Supported: `awq` quantization only supports following pedantic_levels: [0, 1]"),
]


def method_of(qor, name):
    return getattr(qor.QuantMethod, name) if name.isupper() else name


def kind(qor, stage):
    if isinstance(stage, qor.ReplaceModuleStage):
        return PRE if "pre" in stage.replace_module_map else POST
    if isinstance(stage, qor.CalibDataLoaderStage):
        return LOADER
    if isinstance(stage, qor.CollectStatsStage):
        return MAX if stage.collect_stat_type == qor.CollectStatType.MAX else MEAN
    if isinstance(stage, qor.SmoothingStage):
        return SMOOTH
    if isinstance(stage, qor.AwqSearchStage):
        return AWQ
    if type(stage) is qor.CalibratedQuantizeStage:
        return CAL
    if type(stage) is qor.UncalibratedQuantizeStage:
        return UNCAL
    raise AssertionError(f"unexpected stage {stage!r}")


@pytest.mark.parametrize("offload", [True, False])
@pytest.mark.parametrize("method,dynamic,level,cls_name,scheme,expected", ACCEPTED)
def test_stage_list(filled, method, dynamic, level, cls_name, scheme, expected, offload):
    qor = filled
    factory = StubFactory()
    data = [{"input_ids": torch.zeros(4, dtype=torch.long)}]
    builder = qor.QuantPipelineBuilder(method_of(qor, method), factory, data, None, "cpu", offload, dynamic, level)
    cls = getattr(qor, cls_name)
    assert builder.quant_layer_type is cls
    assert builder.smoothing_scheme == getattr(qor.SmoothingScheme, scheme)
    group_size = 128 if method.lower() == "awq" else None
    assert builder.quant_group_size == group_size

    pipeline = builder.build()
    assert type(pipeline) is qor.SequentialStage
    kinds = []
    for stage in pipeline.stages:
        if isinstance(stage, qor.ReplaceModuleStage):
            kinds.append(kind(qor, stage))
            continue
        # every other stage runs in its own offload scope with the builder's options
        assert type(stage) is qor.OffloadStage
        assert stage.model_hook is builder.model_hook
        assert (stage.device, stage.offload) == ("cpu", offload)
        inner = stage.wrapped_stage
        kinds.append(kind(qor, inner))
        if isinstance(inner, qor.CalibDataLoaderStage):
            assert inner.calib_dataset is data
            assert (inner.batch_size, inner.device, inner.offload) == (None, "cpu", offload)
        elif isinstance(inner, qor.CollectStatsStage):
            assert inner.inspect_model_types == (torch.nn.Linear,) and inner.ignore_layer_names == ["lm_head"]
            assert inner.device == "cpu"
        elif isinstance(inner, qor.SmoothingStage):
            assert inner.hook == "smoothing hook"
        elif isinstance(inner, qor.AwqSearchStage):
            assert inner.hook == "awq hook"
            assert (inner.quant_dtype, inner.quant_scheme, inner.quantize_input) == (
                cls.quant_dtype, cls.quant_scheme, cls.use_act_quantization)
            assert (inner.quant_group_size, inner.device, inner.n_grid) == (group_size, "cpu", 20)
        elif isinstance(inner, qor.CalibratedQuantizeStage):
            stats, quant = inner.stages
            assert type(stats) is qor.CollectStatsStage and stats.collect_stat_type == qor.CollectStatType.MAX
            assert stats.device == "cpu" and stats.tqdm_desc == "Collect Activation Statistics"
            assert type(quant) is qor.QuantizeStage
            assert quant.quant_hook == ("quant hook", qor.QuantScheme.PER_TENSOR)
            assert (quant.quant_module_type, quant.quant_group_size, quant.tqdm_desc) == (
                cls, group_size, "Quantize Model")
        else:
            assert inner.quant_hook == ("quant hook", cls.quant_scheme)
            assert (inner.quant_module_type, inner.quant_group_size) == (cls, group_size)
    assert kinds == expected


@pytest.mark.parametrize("method,dynamic,level,message", REFUSED)
def test_refused_combinations(filled, method, dynamic, level, message):
    qor = filled
    factory = StubFactory()
    with pytest.raises(qor.NotSupportedError) as info:
        qor.QuantPipelineBuilder(method_of(qor, method), factory, [], dynamic=dynamic, pedantic_level=level)
    assert str(info.value) == message
    # the model hook is asked for before the selections refuse
    assert factory.calls == ["get_model_hook"]
    if dynamic is None:
        assert isinstance(info.value.__cause__, KeyError)


def test_builder_defaults_and_repeated_builds(filled):
    qor = filled
    factory = StubFactory()
    builder = qor.QuantPipelineBuilder(model_hook_factory=factory, calib_dataset=[], method="int8")
    assert (builder.batch_size, builder.device, builder.offload, builder.dynamic, builder.pedantic_level) == (
        None, "cuda", True, None, 1)
    assert builder.use_calibration is True
    with pytest.raises(AttributeError):
        builder.use_calibration = False

    first, second = builder.build(), builder.build()
    assert first is not second
    assert all(a is not b for a, b in zip(first.stages, second.stages))
    assert factory.calls.count("get_model_hook") == 1
    assert factory.calls.count("get_awq_hook") == 2 and factory.calls.count("get_quant_hook_for_scheme") == 2


def test_fields_changed_after_construction_reach_build(filled):
    qor = filled
    builder = qor.QuantPipelineBuilder("int8", StubFactory(), [], pedantic_level=1)
    builder.smoothing_scheme = qor.SmoothingScheme.NO_SMOOTHING
    # a class without calibration and no smoothing: no loader, only the quantize stage
    assert builder.use_calibration is False
    assert [kind(qor, s.wrapped_stage) for s in builder.build().stages] == [UNCAL]

    builder.smoothing_scheme = "something else"
    with pytest.raises(qor.NotSupportedError, match="^Not Supported: None$"):
        builder.build_smoothing_stages()


def test_missing_arguments(filled):
    qor = filled
    with pytest.raises(TypeError, match="Missing required positional argument"):
        qor.QuantPipelineBuilder("fp8", StubFactory())
    builder = qor.QuantPipelineBuilder("fp8", StubFactory(), [])
    with pytest.raises(TypeError, match="Missing required positional argument"):
        builder.wrap_stage()
