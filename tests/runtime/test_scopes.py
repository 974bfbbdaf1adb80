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


# ---------------------------------------------------------------- a module replaced inside the scope


@pytest.fixture
def pair():
    model = torch.nn.Sequential(torch.nn.Linear(2, 2), torch.nn.Linear(2, 2))
    fired = []
    handles = {}
    for name, m in model.named_children():
        handles[name] = m.register_forward_hook(lambda *_, name=name: fired.append(name))
        m.register_forward_hook(lambda _m, _a, kwargs, _y, name=name: fired.append((name, kwargs)), with_kwargs=True)
    return model, fired, handles


def test_replaced_module_takes_the_saved_hooks_and_keeps_its_own(qor, pair):
    model, fired, handles = pair
    old, x = model[0], torch.ones(1, 2)
    saved_map = old._forward_hooks
    with qor.suspend_forward_hooks(model):
        model[0] = new = torch.nn.Linear(2, 2)
        new.register_forward_hook(lambda *_: fired.append("inside"))
    # The saved map object moved to the new module (its handles still reach it), with the hook
    # the new module got inside the scope after the saved ones; the old module has its own, empty.
    assert new._forward_hooks is saved_map
    assert isinstance(old._forward_hooks, type(saved_map)) and len(old._forward_hooks) == 0
    fired.clear()
    model(x)
    assert fired == ["0", ("0", {}), "inside", "1", ("1", {})]
    # A hook put on the detached module later stays there.
    old.register_forward_hook(lambda *_: fired.append("old"))
    fired.clear()
    model(x)
    old(x)
    assert fired == ["0", ("0", {}), "inside", "1", ("1", {}), "old"]
    handles["0"].remove()
    fired.clear()
    model(x)
    assert fired == [("0", {}), "inside", "1", ("1", {})]


def test_swapped_modules_each_take_the_hooks_saved_under_their_new_name(qor, pair):
    model, fired, _ = pair
    a, b = model[0], model[1]
    with qor.suspend_forward_hooks(model):
        model[0], model[1] = b, a
    fired.clear()
    b(torch.ones(1, 2))
    a(torch.ones(1, 2))
    assert fired == ["0", ("0", {}), "1", ("1", {})]
    assert len(b._forward_hooks) == len(a._forward_hooks) == 2


# ---------------------------------------------------------------- replacements and nested scopes

MAPS = ("_forward_hooks", "_forward_hooks_with_kwargs", "_forward_hooks_always_called")
# What a forward of `three` fires before any scope: each module's plain hook (its name) and its
# with_kwargs hook (its name and "*"), in forward order.
EVERY_HOOK = ["0", "0*", "1", "1*", "2.0", "2.0*", "2", "2*", "", "*"]


@pytest.fixture
def three():
    model = torch.nn.Sequential(torch.nn.Linear(2, 2), torch.nn.Linear(2, 2), torch.nn.Sequential(torch.nn.Linear(2, 2)))
    fired = []
    for name, m in model.named_modules():
        m.register_forward_hook(lambda *_, name=name: fired.append(name))
        m.register_forward_hook(lambda _m, _a, kwargs, _y, name=name: fired.append(name + "*"), with_kwargs=True)
    return model, fired


def inner_then_outer(qor, model, new):
    with qor.suspend_forward_hooks(model):
        with qor.suspend_forward_hooks(model):
            model[0] = new()
        model[0] = new()


def inner_over_a_subtree_then_outer(qor, model, new):
    with qor.suspend_forward_hooks(model):
        with qor.suspend_forward_hooks(model[2]):
            model[2][0] = new()
        model[2][0] = new()


def three_levels(qor, model, new):
    with qor.suspend_forward_hooks(model):
        with qor.suspend_forward_hooks(model):
            with qor.suspend_forward_hooks(model):
                model[0] = new()
            model[0] = new()
        model[0] = new()


def inner_only(qor, model, new):
    with qor.suspend_forward_hooks(model):
        with qor.suspend_forward_hooks(model):
            model[0] = new()


def outer_then_inner(qor, model, new):
    with qor.suspend_forward_hooks(model):
        model[0] = new()
        with qor.suspend_forward_hooks(model):
            model[0] = new()


def swap_in_the_inner(qor, model, new):
    with qor.suspend_forward_hooks(model):
        with qor.suspend_forward_hooks(model):
            model[0], model[1] = model[1], model[0]


def inner_replaces_the_outer_root(qor, model, new):
    # The outer scope is over model[2] and gets its maps back on the modules it was opened over;
    # the subtree put in its place keeps the maps it came with.
    with qor.suspend_forward_hooks(model[2]):
        with qor.suspend_forward_hooks(model):
            model[2] = torch.nn.Sequential(new())


@pytest.mark.parametrize(
    "body, fires",
    [
        pytest.param(body, fires, id=body.__name__)
        for body, fires in [
            (inner_then_outer, EVERY_HOOK),
            (inner_over_a_subtree_then_outer, EVERY_HOOK),
            (three_levels, EVERY_HOOK),
            (inner_only, EVERY_HOOK),
            (outer_then_inner, EVERY_HOOK),
            (swap_in_the_inner, EVERY_HOOK),
            (inner_replaces_the_outer_root, ["0", "0*", "1", "1*", "", "*"]),
        ]
    ],
)
def test_nested_scopes_leave_every_module_maps_of_its_own(qor, three, body, fires):
    model, fired = three
    x = torch.ones(1, 2)
    involved = list(model.modules())

    def new():
        involved.append(torch.nn.Linear(2, 2))
        return involved[-1]

    body(qor, model, new)
    involved += [m for m in model.modules() if m not in involved]
    for attr in MAPS:
        objects = [id(getattr(m, attr)) for m in involved]
        assert len(set(objects)) == len(objects), attr
    fired.clear()
    model(x)
    assert fired == fires
    # A hook put later on a module that left the tree runs with that module only.
    live = list(model.modules())
    detached = [m for m in involved if all(m is not n for n in live)]
    for i, m in enumerate(detached):
        m.register_forward_hook(lambda *_, i=i: fired.append(f"late {i}"))
    fired.clear()
    model(x)
    assert fired == fires
    for i, m in enumerate(detached):
        fired.clear()
        m(x)
        assert f"late {i}" in fired


def boom(*_):
    raise RuntimeError("forward failed")


def hook_runs(module, fired, flag):
    """Whether the hook recorded as "h" runs on a forward of `module`. A with_kwargs hook called
    without its keyword arguments raises TypeError; an always_call hook must also run when the
    forward fails, exactly when it runs on a normal forward (the hook and its flag go together)."""
    fired.clear()
    module(torch.ones(1, 2))
    runs = fired == ["h"]
    if flag == "always_call":
        module.forward = boom
        fired.clear()
        with pytest.raises(RuntimeError, match="^forward failed$"):
            module(torch.ones(1, 2))
        del module.forward
        assert (fired == ["h"]) == runs
    return runs


@pytest.mark.parametrize("depth", [1, 2], ids=["one scope", "nested scopes"])
@pytest.mark.parametrize("flag", ["with_kwargs", "always_call"])
@pytest.mark.parametrize(
    "when, on, owner",
    [
        # The saved hooks go with the name: their handles reach them on the new module.
        ("before", "old", "new"),
        # The new module's own hooks, and hooks registered inside the scope, stay with the module
        # they were registered on.
        ("before", "new", "new"),
        ("inside, after the replacement", "new", "new"),
        ("inside, before the replacement", "old", "old"),
        ("inside, after the replacement", "old", "old"),
    ],
)
def test_a_hook_stays_whole_on_the_module_it_belongs_to(qor, when, on, owner, flag, depth):
    model = torch.nn.Sequential(torch.nn.Linear(2, 2), torch.nn.Linear(2, 2))
    modules = {"old": model[0], "new": torch.nn.Linear(2, 2)}
    fired, handle = [], []
    if flag == "with_kwargs":
        def hook(_m, _a, kwargs, _y):
            fired.append("h")
    else:
        def hook(_m, _a, _y):
            fired.append("h")

    def register(step):
        if step == when:
            handle.append(modules[on].register_forward_hook(hook, **{flag: True}))

    register("before")
    with contextlib.ExitStack() as scopes:
        for _ in range(depth):
            scopes.enter_context(qor.suspend_forward_hooks(model))
        register("inside, before the replacement")
        model[0] = modules["new"]
        register("inside, after the replacement")
    assert all(getattr(modules["old"], a) is not getattr(modules["new"], a) for a in MAPS)
    other = "old" if owner == "new" else "new"
    assert hook_runs(modules[owner], fired, flag)
    assert not hook_runs(modules[other], fired, flag)
    # The handle removes the whole hook or leaves it whole; a saved hook's handle still reaches it.
    handle[0].remove()
    still = hook_runs(modules[owner], fired, flag)
    assert not hook_runs(modules[other], fired, flag)
    if when == "before" and on == "old":
        assert not still


def test_a_scope_that_failed_on_entry_does_not_keep_the_maps_from_moving(qor, pair):
    model, fired, _ = pair
    old = model[0]
    saved_map = old._forward_hooks

    class Walk(torch.nn.Sequential):
        def named_modules(self, *args, **kwargs):
            yield from list(super().named_modules(*args, **kwargs))[:2]
            raise RuntimeError("walk failed")

    with pytest.raises(RuntimeError, match="^walk failed$"):
        with qor.suspend_forward_hooks(Walk(model[0], model[1])):
            pass
    with qor.suspend_forward_hooks(model):
        model[0] = new = torch.nn.Linear(2, 2)
    assert new._forward_hooks is saved_map and old._forward_hooks is not saved_map
    fired.clear()
    model(torch.ones(1, 2))
    assert fired == ["0", ("0", {}), "1", ("1", {})]
