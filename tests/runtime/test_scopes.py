"""offload_blocks, chain_offload_hooks and suspend_forward_hooks behave as contextlib.contextmanager
scopes: a decorator with a fresh scope per call, single use, generator-style error handling."""

import contextlib
import inspect

import pytest
import torch


def offload_blocks(qor, model):
    return qor.offload_blocks(model, model.model.layers, "cpu", True)


def chain_offload_hooks(qor, model):
    return qor.chain_offload_hooks(model.model.layers, "cpu")


def suspend_forward_hooks(qor, model):
    return qor.suspend_forward_hooks(model)


def offload_open(model):
    return [hasattr(b, "_hf_hook") for b in model.model.layers]


def block_hook(*_):
    return None


def suspend_open(model):
    return [block_hook not in m._forward_hooks.values() for m in model.model.layers]


SCOPES = pytest.mark.parametrize(
    "make, is_open",
    [(offload_blocks, offload_open), (chain_offload_hooks, offload_open), (suspend_forward_hooks, suspend_open)],
    ids=["offload_blocks", "chain_offload_hooks", "suspend_forward_hooks"],
)


@pytest.fixture
def model(llama):
    for block in llama.model.layers:
        block.register_forward_hook(block_hook)
    return llama


def reference_scope():
    @contextlib.contextmanager
    def scope():
        yield

    return scope()


@SCOPES
def test_made_by_contextmanager(qor, model, make, is_open):
    scope = make(qor, model)
    assert isinstance(scope, contextlib.ContextDecorator)
    assert isinstance(scope, type(reference_scope()))
    function = getattr(qor, make.__name__)
    assert function.__name__ == function.__qualname__ == make.__name__ and function.__module__ == "qor_core"
    assert inspect.isgeneratorfunction(function.__wrapped__)
    # Creating the scope does nothing until it is entered.
    assert not any(is_open(model))


@SCOPES
def test_decorator_opens_a_fresh_scope_for_every_call(qor, model, make, is_open):
    seen = []

    @make(qor, model)
    def body(x):
        seen.append(is_open(model))
        return x + 1

    assert body(1) == 2 and body(2) == 3
    assert seen == [[True, True], [True, True]]
    assert not any(is_open(model))


@SCOPES
def test_entered_once_like_a_contextmanager_scope(qor, model, make, is_open):
    reference, scope = reference_scope(), make(qor, model)
    with reference, scope as value:
        assert value is None and all(is_open(model))
    assert not any(is_open(model))
    with pytest.raises(Exception) as expected:
        reference.__enter__()
    with pytest.raises(type(expected.value)) as got:
        scope.__enter__()
    assert str(got.value) == str(expected.value)
    assert not any(is_open(model))


@SCOPES
@pytest.mark.parametrize("error", [ValueError("body"), StopIteration("body"), KeyboardInterrupt()])
def test_body_error_passes_unchanged_after_the_clean_up(qor, model, make, is_open, error):
    with pytest.raises(type(error)) as info:
        with make(qor, model):
            assert all(is_open(model))
            raise error
    assert info.value is error
    assert not any(is_open(model))


def fail_offload(qor, model, monkeypatch):
    real, calls = qor.UserCpuOffloadHook.offload, []

    def offload(self):
        calls.append(self)
        if len(calls) == 1:
            raise RuntimeError("offload failed")
        real(self)

    monkeypatch.setattr(qor.UserCpuOffloadHook, "offload", offload)
    return RuntimeError


def add_module(qor, model, monkeypatch):
    model.model.layers[0].add_module("extra", torch.nn.Identity())  # no saved hook map: KeyError
    return KeyError


@pytest.mark.parametrize(
    "make, break_clean_up",
    [(offload_blocks, fail_offload), (chain_offload_hooks, fail_offload), (suspend_forward_hooks, add_module)],
    ids=["offload_blocks", "chain_offload_hooks", "suspend_forward_hooks"],
)
def test_clean_up_error_replaces_the_body_error_with_it_as_context(qor, model, make, break_clean_up, monkeypatch):
    body_error = ValueError("body")
    with pytest.raises(Exception) as info:
        with make(qor, model):
            expected = break_clean_up(qor, model, monkeypatch)
            raise body_error
    assert type(info.value) is expected
    assert info.value.__context__ is body_error
