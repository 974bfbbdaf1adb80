"""The module re-runs of the fake-quantized forward and the clip search: the errors of a failing
re-run are the interpreter's own and the module's forward hooks are back afterwards."""

import subprocess
import sys
import textwrap

import pytest
import torch

import qor_core

INT8 = qor_core.QuantDtype.INT8
PER_CHANNEL = qor_core.QuantScheme.PER_CHANNEL


@pytest.fixture
def hooked():
    """A module with a forward hook on itself and on its submodule, and the list they append to."""
    torch.manual_seed(0)
    model = torch.nn.Sequential(torch.nn.Linear(8, 4, bias=False))
    fired = []
    for name, m in model.named_modules():
        m.register_forward_hook(lambda *_, name=name: fired.append(name))
    return model, fired


def fake_quant_forward(model, args, kwargs):
    return qor_core.fake_quant_forward(model, args, kwargs, [model[0].weight], INT8, None, False, PER_CHANNEL)


def clip_search(model, args, kwargs):
    hook = qor_core.make_clip_search_hook("l", {}, type("P", (), {"update": lambda self: None})(), INT8,
                                          PER_CHANNEL, None, 4, 0.5)
    return hook(model[0], args, kwargs, torch.zeros(2, 4))


X = torch.ones(2, 8)


@pytest.mark.parametrize("run", [fake_quant_forward, clip_search])
@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((X,), None, TypeError, r"argument after \*\* must be a mapping, not NoneType$"),
        (None, {}, TypeError, r"argument after \* must be an iterable, not NoneType$"),
        ((X,), [], TypeError, r"argument after \*\* must be a mapping, not list$"),
        ((torch.ones(2, 5),), {}, RuntimeError, "cannot be multiplied"),  # the module's forward fails
        ((), {"bogus": X}, TypeError, "unexpected keyword argument 'bogus'"),
    ],
)
def test_failing_rerun_keeps_its_error_and_gives_the_hooks_back(hooked, run, args, kwargs, error, message):
    model, fired = hooked
    maps = [m._forward_hooks for m in model.modules()]
    with pytest.raises(error, match=message), torch.inference_mode():
        run(model, args, kwargs)
    assert fired == []
    assert all(m._forward_hooks is own for m, own in zip(model.modules(), maps))
    model(X)
    assert fired == ["0", ""]


@pytest.mark.parametrize("flags, outcome", [(["-O"], "ok"), ([], "AssertionError")])
def test_three_dimensional_weight_is_asserted_only_without_dash_o(flags, outcome):
    code = """
        import torch, qor_core
        torch.manual_seed(0)
        lin = torch.nn.Linear(4, 2)
        w = torch.nn.Parameter(torch.randn(2, 3, 4))
        before = w.detach().clone()
        INT8, PER_CHANNEL = qor_core.QuantDtype.INT8, qor_core.QuantScheme.PER_CHANNEL
        try:
            with torch.inference_mode():
                qor_core.fake_quant_forward(lin, (torch.ones(1, 4),), {}, [w], INT8, None, False, PER_CHANNEL)
        except AssertionError:
            assert torch.equal(w, before)
            print("AssertionError")
        else:
            assert torch.equal(w, qor_core.fake_quantize(before, INT8, PER_CHANNEL, False))
            print("ok")
    """
    result = subprocess.run([sys.executable, *flags, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                            timeout=300)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split()[-1] == outcome
