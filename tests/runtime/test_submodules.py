"""Device moves, submodule replacement, forward-hook suspension and memory release."""

import pytest
import torch


def tree(model):
    """Everything a replacement could change: module objects by name and parameter objects."""
    return [(n, id(m)) for n, m in model.named_modules(remove_duplicate=False)], [
        (n, id(p)) for n, p in model.named_parameters()
    ]


# ---------------------------------------------------------------- move_to_device


def test_move_to_device_leaves_excluded_blocks_and_keeps_checkpoint_shape(qor, llama):
    keys = list(llama.state_dict())
    llama.model.norm.weight.requires_grad_(False)
    block_params = [id(p) for p in llama.model.layers.parameters()]
    qor.move_to_device(llama, "meta", exclude=llama.model.layers)
    assert [id(p) for p in llama.model.layers.parameters()] == block_params
    assert all(p.device.type == "cpu" for p in llama.model.layers.parameters())
    outside = [p for n, p in llama.named_parameters() if not n.startswith("model.layers.")]
    assert outside and all(p.device.type == "meta" for p in outside)
    assert isinstance(llama.model.embed_tokens.weight, torch.nn.Parameter)
    assert llama.model.rotary_emb.inv_freq.device.type == "meta"
    # The non-persistent rotary buffer stays out of the state dict; requires_grad is kept.
    assert list(llama.state_dict()) == keys
    assert llama.model.norm.weight.requires_grad is False
    assert llama.lm_head.weight.requires_grad is True


def test_move_to_device_keeps_tied_parameters_shared(qor):
    model = torch.nn.Sequential(torch.nn.Embedding(4, 3), torch.nn.Linear(3, 4, bias=False))
    model[1].weight = model[0].weight
    qor.move_to_device(model, "meta")
    assert model[1].weight is model[0].weight
    assert model[0].weight.device.type == "meta"


@pytest.mark.parametrize("exclude", ["self", "copy"])
def test_move_to_device_exclusion_is_by_identity(qor, exclude):
    model = torch.nn.Sequential(torch.nn.Linear(2, 2))
    excluded = [model] if exclude == "self" else [torch.nn.Sequential(torch.nn.Linear(2, 2))]
    qor.move_to_device(model, "meta", exclude=excluded)
    assert model[0].weight.device.type == ("cpu" if exclude == "self" else "meta")


def test_move_to_device_missing_argument_and_keyword_only_exclude(qor):
    model = torch.nn.Linear(2, 2)
    with pytest.raises(TypeError, match="^Missing required positional argument$"):
        qor.move_to_device(model)
    # A third positional is not `exclude`: the call is refused before anything moves.
    with pytest.raises(TypeError, match=r"^move_to_device\(\) takes 2 positional arguments but 3 were given$"):
        qor.move_to_device(model, "meta", [model])
    assert model.weight.device.type == "cpu"


# ---------------------------------------------------------------- replace_submodule


@pytest.mark.parametrize(
    "name, find",
    [
        ("lm_head", lambda m: m.lm_head),
        ("model.layers.0", lambda m: m.model.layers[0]),
        ("model.layers.1.mlp.down_proj", lambda m: m.model.layers[1].mlp.down_proj),
        ("model.layers.-1.mlp", lambda m: m.model.layers[1].mlp),
        ("model.layers.0.self_attn.new_child", lambda m: m.model.layers[0].self_attn.new_child),
    ],
)
def test_replace_submodule(qor, llama, name, find):
    new = torch.nn.Identity()
    assert qor.replace_submodule(llama, name, new_module=new) is None
    assert find(llama) is new


@pytest.mark.parametrize(
    "name, error",
    [
        ("model.layerz.1.mlp.down_proj", AttributeError),
        ("model.layers.1.mlpx.down_proj", AssertionError),
        ("model.layers.99.mlp", IndexError),
        ("model.layers.x.mlp", ValueError),
        ("nothing.child", ValueError),
    ],
)
def test_replace_submodule_failures_leave_model_untouched(qor, llama, name, error):
    before = tree(llama)
    with pytest.raises(error) as info:
        qor.replace_submodule(llama, name, torch.nn.Identity())
    assert tree(llama) == before
    # The fallback runs while the first lookup's AttributeError is handled.
    assert isinstance(info.value.__context__, AttributeError)
    if error is AssertionError:
        assert info.value.args == ()


def test_replace_submodule_missing_argument(qor, llama):
    with pytest.raises(TypeError, match="^Missing required positional argument$"):
        qor.replace_submodule(llama, "lm_head")


# ---------------------------------------------------------------- suspend_forward_hooks


@pytest.fixture
def hooked():
    model = torch.nn.Sequential(torch.nn.Linear(2, 2), torch.nn.Sequential(torch.nn.ReLU()))
    fired = []
    for name, m in model.named_modules():
        m.register_forward_hook(lambda *_, name=name: fired.append(name))
    return model, fired


def test_suspend_forward_hooks_silences_every_module_and_restores(qor, hooked):
    model, fired = hooked
    maps = [m._forward_hooks for m in model.modules()]
    x = torch.ones(1, 2)
    hooks = [dict(m) for m in maps]
    with qor.suspend_forward_hooks(model) as value:
        assert value is None
        model(x)
        assert fired == []
        # Each module keeps its own map object, so removal handles keep working.
        assert all(m._forward_hooks is own for m, own in zip(model.modules(), maps))
    assert [dict(m._forward_hooks) for m in model.modules()] == hooks
    assert all(a is b for a, b in zip((m._forward_hooks for m in model.modules()), maps))
    model(x)
    assert fired == ["0", "1.0", "1", ""]


def test_suspend_forward_hooks_restores_on_error_and_keeps_the_error(qor, hooked):
    model, fired = hooked
    # A pre-hook keeps PyTorch on its full call path, where the forward error must surface as is.
    model[0].register_forward_pre_hook(lambda *_: None)
    model[0].forward = lambda x: (_ for _ in ()).throw(ValueError("real error"))
    with pytest.raises(ValueError, match="^real error$"):
        with qor.suspend_forward_hooks(module=model):
            model[0](torch.ones(2))
    del model[0].forward
    model(torch.ones(1, 2))
    assert fired == ["0", "1.0", "1", ""]


def test_suspend_forward_hooks_nested_and_removed_hooks(qor, hooked):
    model, fired = hooked
    handle = model[0].register_forward_hook(lambda *_: fired.append("extra"))
    with qor.suspend_forward_hooks(model):
        handle.remove()
        with qor.suspend_forward_hooks(model[1]):
            model(torch.ones(1, 2))
    model(torch.ones(1, 2))
    assert fired == ["0", "1.0", "1", ""]


def test_suspend_forward_hooks_keeps_hooks_registered_inside(qor, hooked):
    model, fired = hooked
    x = torch.ones(1, 2)
    with qor.suspend_forward_hooks(model):
        late = model[0].register_forward_hook(lambda *_: fired.append("late"))
        first = model.register_forward_hook(lambda m, a, k, y: fired.append("first"), prepend=True, with_kwargs=True)
        model(x)
        # Only the hooks registered inside run; a scope nested inside suspends them too.
        assert fired == ["late", "first"]
        with qor.suspend_forward_hooks(model[0]):
            model[0](x)
        assert fired == ["late", "first"]
    fired.clear()
    model(x)
    assert fired == ["0", "late", "1.0", "1", "first", ""]
    # Their removal handles work after the scope.
    late.remove()
    first.remove()
    fired.clear()
    model(x)
    assert fired == ["0", "1.0", "1", ""]


def test_suspend_forward_hooks_reads_module_on_entry(qor):
    scope = qor.suspend_forward_hooks()
    with pytest.raises(TypeError, match="^Missing required positional argument$"):
        with scope:
            pass


# ---------------------------------------------------------------- release_memory


def test_release_memory_collects_and_ignores_arguments(qor, monkeypatch):
    calls = []
    monkeypatch.setattr(qor.gc, "collect", lambda *a: calls.append(a))
    assert qor.release_memory(1, x=2) is None
    assert qor.release_memory() is None
    assert calls == [(), ()]


def test_suspend_forward_hooks_module_added_inside_restores_the_rest(qor, hooked):
    model, fired = hooked
    with pytest.raises(KeyError, match="0.extra"):
        with qor.suspend_forward_hooks(model):
            model[0].add_module("extra", torch.nn.Identity())
    # Every module that was there on entry has its hooks back, also those after the new name.
    model(torch.ones(1, 2))
    assert fired[-4:] == ["0", "1.0", "1", ""]
