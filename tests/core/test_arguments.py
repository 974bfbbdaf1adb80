"""Signatures and argument errors of the module's callables.

Every callable is declared once with its parameter list; the argument reader and the
callable's signature both come from it, so what `inspect.signature` shows is what a call
accepts, with the defaults a call gets.
"""

import inspect

import pytest
import torch

import qor_core as q

# ---------------------------------------------------------------- signatures

SIGNATURES = [
    (
        lambda: q.quantize,
        "(model_name_or_path, method, save_dir, calib_dataset, batch_size=None, trust_remote_code=False, "
        "cache_dir=None, dry_run=False, offload=True, device='cuda', max_shard_size='10GB', dynamic=None, "
        "pedantic_level=1, model_load_cls_type=None)",
    ),
    (lambda: q.move_to_device, "(model, device, *, exclude=())"),
    (lambda: q.quantize_by_scheme, "(t, q_dtype, quant_scheme, is_act, quant_group_size=None)"),
    (lambda: q.make_max_input_stats_hook, "(max_input_stats, dim=-1)"),
    (lambda: q.make_max_input_stats_hook({})("layer"), "(_, in_t_tup, out_t)"),
    (
        lambda: q.make_awq_search_hook,
        "(module_name, inp_stat, target_weights, loss_dict, quant_dtype, pbar, quant_scheme, n_grid=20, "
        "quant_group_size=None, quantize_input=False)",
    ),
    (
        lambda: q.make_clip_search_hook,
        "(module_name, loss_dict, pbar, quant_dtype, quant_scheme, quant_group_size=None, n_grid=20, max_shrink=0.5)",
    ),
    (
        lambda: q.apply_awq_scales,
        "(loss_dict_per_module, inp_stat, pre_act_params, post_act_params, quant_group_size=None, *, "
        "pre_act_biases=None)",
    ),
    # the functions that take no arguments of their own accept and ignore any
    (lambda: q.release_memory, "(*args, **kwargs)"),
    (lambda: q.get_installed_version, "(*args, **kwargs)"),
    (lambda: q.get_latest_version, "(*args, **kwargs)"),
    (lambda: q.check_required_dependencies, "(*args, **kwargs)"),
    (lambda: q.is_latest_version, "(ver)"),
    (lambda: q.check_dependencies, "(deps)"),
    # the context-manager functions
    (lambda: q.offload_blocks, "(model, offload_modules, device, offload)"),
    (lambda: q.chain_offload_hooks, "(blocks, device)"),
    (lambda: q.suspend_forward_hooks, "(module)"),
    # methods, seen through the class (self included) and bound (self dropped)
    (
        lambda: q.SmoothingStage.smooth,
        "(self, pre_act_params, post_act_params, activation_max, *, default_smoothing_alpha=0.5, epsilon=1e-05)",
    ),
    (lambda: q.SmoothingStage(None).smooth,
     "(pre_act_params, post_act_params, activation_max, *, default_smoothing_alpha=0.5, epsilon=1e-05)"),
    (lambda: q.StreamedCpuOffload.pre_forward, "(self, module, *args, **kwargs)"),
    (lambda: q.LlamaModelHookFactory.get_model_hook, "(self)"),
    # class operations drop the class
    (lambda: q.AwqLinear.from_targets, "(target_names, ctx)"),
    (lambda: q.QuantModule.from_targets, "(target_names, ctx)"),
    # constructors
    (lambda: q.AwqLinear, "(q_weight, weight_scale, q_zeros=None, bias=None)"),
    (lambda: q.Fp8StaticActLinear, "(q_weight, weight_scale, in_scale, bias=None)"),
    (lambda: q.OffloadStage, "(wrapped_stage, model_hook, device='cuda', offload=False)"),
    (lambda: q.CalibDataLoaderStage, "(calib_dataset, device, offload, batch_size=None)"),
    (
        lambda: q.QuantPipelineBuilder,
        "(method, model_hook_factory, calib_dataset, batch_size=None, device='cuda', offload=True, dynamic=None, "
        "pedantic_level=1)",
    ),
    (lambda: q.LlamaModelHookFactory, "(model_config)"),
    (lambda: q.StreamedCpuOffload, "(execution_device=None, prev_module_hook=None)"),
    (lambda: q.ColorFormatter, "(*args, **kwargs)"),
]


@pytest.mark.parametrize("get, expected", SIGNATURES)
def test_signature(get, expected):
    assert str(inspect.signature(get())) == expected


def own_members():
    """(owner, name, callable) for every callable the module defines, module-level or in a class."""
    for name in dir(q):
        obj = getattr(q, name)
        if type(obj).__name__ == "_CppCallable":
            yield "", name, obj
        if isinstance(obj, type) and obj.__module__ == "qor_core":
            for key, value in vars(obj).items():
                if isinstance(value, (classmethod, staticmethod)):
                    value = value.__func__
                elif isinstance(value, property):
                    value = value.fget
                if type(value).__name__ == "_CppCallable":
                    yield name, key, value


def test_every_callable_is_named_and_inspectable():
    members = list(own_members())
    assert len({owner for owner, _, _ in members}) > 20  # the sweep reaches the classes
    for owner, name, fn in members:
        assert fn.__name__ == name
        assert fn.__qualname__ == (f"{owner}.{name}" if owner else name)
        assert fn.__module__ == "qor_core"
        inspect.signature(fn)


def test_every_callable_has_a_one_line_doc():
    # `quantize` alone has a line per argument below its first line (tests/api/test_api_checks.py).
    for owner, name, fn in own_members():
        if fn is not q.quantize:
            assert fn.__doc__ and "\n" not in fn.__doc__, f"{owner}.{name}"
    # An override without a doc of its own shows the doc of the member it overrides.
    assert q.LlamaPerTensorQuantHook.get_target_layers.__doc__ == q.QuantHook.get_target_layers.__doc__
    text = inspect.getdoc(q.quantize)
    assert text.splitlines()[0] == "Quantize a causal language model checkpoint and save the result."


def test_context_manager_functions_are_named_and_documented():
    for fn in (q.offload_blocks, q.chain_offload_hooks, q.suspend_forward_hooks):
        assert fn.__module__ == "qor_core" and fn.__qualname__ == fn.__name__
        assert fn.__doc__ and "\n" not in fn.__doc__
    # Their arguments are read on entry, by the same rules.
    scope = q.suspend_forward_hooks(torch.nn.Linear(2, 2), "surplus")
    with pytest.raises(TypeError, match=r"^suspend_forward_hooks\(\) takes 1 positional argument but 2 were given$"):
        with scope:
            pass


def test_help_shows_the_parameters():
    import pydoc

    text = pydoc.render_doc(q.SmoothingStage, renderer=pydoc.plaintext)
    assert "smooth(self, pre_act_params, post_act_params, activation_max, *, default_smoothing_alpha=0.5" in text
    assert "quantize(model_name_or_path, method, save_dir" in pydoc.render_doc(q.quantize, renderer=pydoc.plaintext)


class Hook:
    pass


@pytest.mark.parametrize(
    "make",
    [
        lambda: q.OffloadStage("stage", "hook"),
        lambda: q.CalibDataLoaderStage("data", "cpu", False),
        lambda: q.CollectStatsStage((torch.nn.Linear,), []),
        lambda: q.AwqSearchStage(Hook(), q.AwqLinear),
        lambda: q.ClipSearchStage(Hook(), "uint4", 128),
    ],
)
def test_shown_defaults_are_the_ones_applied(make):
    obj = make()
    params = inspect.signature(type(obj)).parameters.values()
    defaults = [p for p in params if p.default is not inspect.Parameter.empty and hasattr(obj, p.name)]
    assert defaults
    for p in defaults:
        assert getattr(obj, p.name) == p.default, p.name


# ---------------------------------------------------------------- argument errors


def linear_loss_args():
    lin = torch.nn.Linear(4, 4)
    return dict(
        module=lin, module_args=(torch.randn(2, 4),), module_kwargs={}, target_weights=[lin.weight],
        quantize_input=False, quant_dtype=q.QuantDtype.INT8, quant_group_size=None,
        quant_scheme=q.QuantScheme.PER_CHANNEL,
    )


def stats_hook(**kwargs):
    return q.make_max_input_stats_hook({}, **kwargs)("layer")


T = torch.ones(4)

ERRORS = [
    # too many positionals, also where the surplus would name a keyword-only parameter
    (lambda: q.SmoothingStage(None).smooth([], [], T, 0.9),
     r"SmoothingStage\.smooth\(\) takes 4 positional arguments but 5 were given"),
    (lambda: q.SmoothingStage(None).smooth([], [], T, 0.9, epsilon=1e-5),
     r"SmoothingStage\.smooth\(\) takes 4 positional arguments but 5 positional arguments "
     r"\(and 1 keyword-only argument\) were given"),
    (lambda: q.apply_awq_scales({}, T, [], [], None, "surplus"),
     r"apply_awq_scales\(\) takes from 4 to 5 positional arguments but 6 were given"),
    (lambda: q.OffloadStage(1, 2, 3, 4, 5),
     r"OffloadStage\.__init__\(\) takes from 3 to 5 positional arguments but 6 were given"),
    (lambda: q.is_float_dtype(T, T), r"is_float_dtype\(\) takes 1 positional argument but 2 were given"),
    (lambda: q.check_dependencies([], 1), r"check_dependencies\(\) takes 1 positional argument but 2 were given"),
    # unknown keywords
    (lambda: q.quantize_per_tensor(T, "int8", x=1), r"quantize_per_tensor\(\) got an unexpected keyword argument 'x'"),
    (lambda: q.LlamaModelHookFactory(object(), extra=1),
     r"LlamaModelHookFactory\.__init__\(\) got an unexpected keyword argument 'extra'"),
    (lambda: q.AwqLinear.from_targets([], None, surplus=1),
     r"AwqLinear\.from_targets\(\) got an unexpected keyword argument 'surplus'"),
    # the hooks follow all of Python's rules
    (lambda: stats_hook()(None, (T,)), r"hook\(\) missing 1 required positional argument: 'out_t'"),
    (lambda: stats_hook()(None), r"hook\(\) missing 2 required positional arguments: 'in_t_tup' and 'out_t'"),
    (lambda: q.make_max_input_stats_hook({})("a", name="b"), r"make_hook\(\) got multiple values for argument 'name'"),
    # values of the wrong type
    (lambda: q.compute_weight_stat([torch.ones(2, 4)], 2.0),
     r"compute_weight_stat\(\) argument 'quant_group_size' must be int, not float"),
    (lambda: q.compute_awq_scales("0.5", T, T), r"compute_awq_scales\(\) argument 'alpha' must be float, not str"),
    (lambda: q.compute_awq_scales(0.5, (1.0,), T),
     r"compute_awq_scales\(\) argument 'inp_stat' must be Tensor, not tuple"),
    (lambda: q.apply_clip(1.0, (1.0, 2.0), None), r"apply_clip\(\) argument 'target_param' must be Tensor, not tuple"),
    (lambda: stats_hook(dim="0")(None, (torch.ones(2, 4),), None),
     r"make_max_input_stats_hook\(\) argument 'dim' must be int, not str"),
    (lambda: q.fake_quant_loss(**linear_loss_args(), org_out=(torch.ones(2, 4),)),
     r"fake_quant_loss\(\) argument 'org_out' must be Tensor, not tuple"),
]


@pytest.mark.parametrize("call, message", ERRORS)
def test_argument_error(call, message):
    with pytest.raises(TypeError, match=f"^{message}$"):
        call()


class Block(torch.nn.Linear):
    pass


BLOCK = Block(2, 2)

# (callable, positional arguments, keywords): a keyword repeats an argument given by position.
REPEATED = [
    (lambda: q.quantize, ("ckpt", "int8", "out", []), {"method": "awq"}),
    (lambda: q.build_quantization_config, ("int8", None, 1), {"method": "awq"}),
    (lambda: q.get_quant_module_type, ("int8", None, 1), {"method": "awq"}),
    (lambda: q.get_smoothing_scheme, ("int8", None, 1), {"pedantic_level": 0}),
    (lambda: q.is_float_dtype, (T,), {"t": T.int()}),
    (lambda: q.is_latest_version, ("0.1",), {"ver": "0.2"}),
    (lambda: q.make_max_input_stats_hook, ({},), {"max_input_stats": {}}),
    (lambda: q.make_max_input_stats_hook({})("a"), (None, (T,), None), {"out_t": None}),
    (lambda: q.SmoothingStage(None).smooth, ([], [], T), {"pre_act_params": []}),
    (lambda: q.OffloadStage, ("stage", "hook"), {"wrapped_stage": "other"}),
    (lambda: q.AwqLinear.from_targets, ([], None), {"ctx": None}),
    (lambda: q.StreamedCpuOffload("cpu").pre_forward, (BLOCK, T), {"module": BLOCK}),
    (lambda: q.ColorFormatter().format, (None,), {"record": None}),
]


@pytest.mark.parametrize("get, args, kwargs", REPEATED)
def test_keyword_repeating_a_positional_is_refused(get, args, kwargs):
    fn = get()
    name = next(iter(kwargs))
    # As a Python function with the declared signature refuses the call, before anything runs.
    with pytest.raises(TypeError, match=f"^multiple values for argument '{name}'$"):
        inspect.signature(fn).bind(*args, **kwargs)
    owner = fn.__qualname__ + (".__init__" if isinstance(fn, type) else "")
    with pytest.raises(TypeError) as info:
        fn(*args, **kwargs)
    assert str(info.value) == f"{owner}() got multiple values for argument '{name}'"


def test_scope_refuses_a_repeated_keyword_on_entry():
    scope = q.suspend_forward_hooks(BLOCK, module=BLOCK)
    with pytest.raises(TypeError, match=r"^suspend_forward_hooks\(\) got multiple values for argument 'module'$"):
        with scope:
            pass


@pytest.fixture
def no_index(monkeypatch):
    monkeypatch.setattr(q, "urlopen", lambda url, timeout=None: pytest.fail("no query expected"))


@pytest.mark.parametrize(
    "call, check",
    [
        (lambda: q.release_memory(1, x=2), lambda r: r is None),
        (lambda: q.get_installed_version(1, "two", x=2), lambda r: r == q.get_installed_version()),
        (lambda: q.check_required_dependencies(["no_such_module_qor"], deps=["no_such_module_qor"]),
         lambda r: r is True),
        (lambda: q.ColorFormatter("%(message)s", datefmt="%H"),
         lambda f: f._fmt == q.ColorFormatter.default_fmt and f.datefmt == q.ColorFormatter.default_datefmt),
    ],
)
def test_functions_without_parameters_ignore_any_arguments(no_index, call, check):
    assert check(call())


def test_latest_version_ignores_arguments(monkeypatch):
    import json

    class Response:
        def __enter__(self):
            return self

        def __exit__(self, *exc):
            return False

        def read(self):
            return json.dumps({"info": {"version": "0.11"}}).encode()

    urls = []
    monkeypatch.setattr(q, "urlopen", lambda url, timeout=None: urls.append(url) or Response())
    assert str(q.get_latest_version("https://elsewhere", url="x")) == "0.11"
    assert urls == [q.PACKAGE_INDEX_URL + "/qor-core/json"]


def test_reader_rules_kept():
    # A missing argument keeps its message, and keyword-only ones are taken by keyword.
    with pytest.raises(TypeError, match="^Missing required positional argument$"):
        q.SmoothingStage(None).smooth([], [])
    # A keyword for a parameter not given by position is taken.
    assert q.is_float_dtype(t=T.int()) is False
