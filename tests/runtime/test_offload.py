"""Block offload: the streamed CPU offload hook and the offload scopes."""

import pytest
import safetensors
import torch
import transformers

import tiny_models


def hooks_of(blocks):
    return [getattr(b, "_hf_hook", None) for b in blocks]


def assert_detached(blocks):
    for b in blocks:
        assert not hasattr(b, "_hf_hook")
        assert not hasattr(b, "_old_forward")
        # The block's forward is its class's own again (removal leaves it bound on the instance).
        assert getattr(b.forward, "__func__", None) is type(b).forward


def test_offload_on_cpu_chains_hooks_and_keeps_outputs(qor, llama, input_ids, monkeypatch):
    blocks = llama.model.layers
    sent = []
    real_send = qor.send_to_device
    monkeypatch.setattr(qor, "send_to_device", lambda v, d, **k: sent.append(d) or real_send(v, d, **k))
    with torch.no_grad():
        expected = llama(input_ids).logits
    with qor.offload_blocks(llama, blocks, "cpu", True) as value:
        assert value is None
        hooks = hooks_of(blocks)
        assert all(isinstance(h, qor.StreamedCpuOffload) for h in hooks)
        assert isinstance(hooks[0], qor.CpuOffload)
        # A line, not a ring: block 0 has no predecessor, block 1 points at block 0's handle.
        assert hooks[0].prev_module_hook is None
        assert isinstance(hooks[1].prev_module_hook, qor.UserCpuOffloadHook)
        assert hooks[1].prev_module_hook.model is blocks[0]
        assert hooks[1].prev_module_hook.hook is hooks[0]
        # No CUDA here: the hooks order their copies with no-op stand-ins.
        assert not isinstance(hooks[0].prev_d2h_stream, torch.cuda.Stream)
        with torch.no_grad():
            got = [llama(input_ids).logits for _ in range(2)]
    assert_detached(blocks)
    assert sent == ["cpu"] * 8  # args and kwargs of 2 blocks in 2 passes went through the hooks
    for out in got:
        torch.testing.assert_close(out, expected, rtol=0, atol=0)


def test_offload_off_moves_whole_model_and_attaches_nothing(qor, llama):
    calls = []
    original_to = llama.to
    llama.to = lambda *a, **k: calls.append((a, k)) or original_to(*a, **k)
    with qor.offload_blocks(model=llama, offload_modules=llama.model.layers, device="cpu", offload=False):
        assert hooks_of(llama.model.layers) == [None, None]
    assert calls == [(("cpu",), {})]


def test_error_in_body_detaches_every_hook_and_passes_unchanged(qor, llama, input_ids):
    blocks = llama.model.layers
    boom = RuntimeError("boom")
    with pytest.raises(RuntimeError) as info:
        with qor.offload_blocks(llama, blocks, "cpu", True):
            with torch.no_grad():
                llama(input_ids)
            raise boom
    assert info.value is boom
    assert_detached(blocks)


def test_failed_attach_leaves_no_hook(qor, llama, monkeypatch):
    made = []
    real = qor.StreamedCpuOffload

    def flaky(**kw):
        if made:
            raise RuntimeError("no stream")
        made.append(real(**kw))
        return made[-1]

    monkeypatch.setattr(qor, "StreamedCpuOffload", flaky)
    with pytest.raises(RuntimeError, match="no stream"):
        with qor.chain_offload_hooks(llama.model.layers, "cpu"):
            pytest.fail("body must not run")
    assert len(made) == 1
    assert_detached(llama.model.layers)


def test_arguments_are_read_on_entry(qor, llama):
    scope = qor.offload_blocks(llama, llama.model.layers, "cpu")
    with pytest.raises(TypeError, match="^Missing required positional argument$"):
        scope.__enter__()
    scope = qor.chain_offload_hooks(blocks=llama.model.layers)
    with pytest.raises(TypeError, match="^Missing required positional argument$"):
        with scope:
            pass
    assert_detached(llama.model.layers)


def test_single_and_empty_block_lists(qor, llama, input_ids):
    with qor.chain_offload_hooks(torch.nn.ModuleList(), "cpu"):
        pass
    one = llama.model.layers[:1]
    with qor.chain_offload_hooks(one, "cpu"):
        assert one[0]._hf_hook.prev_module_hook is None
    assert_detached(one)


@pytest.mark.parametrize(
    "args, kwargs, want_args, want_kwargs",
    [
        ((1, "s", None), {"flag": True}, (1, "s", None), {"flag": True}),
        ((), {"module": "M", "x": 3}, (), {"x": 3}),
    ],
)
def test_pre_forward_splits_module_from_inputs(qor, args, kwargs, want_args, want_kwargs):
    hook = qor.StreamedCpuOffload("cpu")
    block = torch.nn.Linear(2, 2)
    if "module" in kwargs:
        kwargs = {**kwargs, "module": block}
        out_args, out_kwargs = hook.pre_forward(**kwargs)
    else:
        out_args, out_kwargs = hook.pre_forward(block, *args, **kwargs)
    assert out_args == want_args and out_kwargs == want_kwargs


def test_hook_moves_nested_inputs_and_returns_output_itself(qor):
    hook = qor.StreamedCpuOffload(execution_device="cpu")
    block = torch.nn.Linear(2, 2)
    t = torch.ones(2)
    (a,), kw = hook.pre_forward(block, [t, (t, {"k": t})], other={"v": t})
    assert a[0].device.type == "cpu" and a[1][1]["k"].device.type == "cpu"
    assert kw["other"]["v"].device.type == "cpu"
    out = object()
    assert hook.post_forward(block, output=out) is out
    assert hook.init_hook(block) is block
    with pytest.raises(TypeError, match="^Missing required positional argument$"):
        hook.post_forward(block)


@pytest.mark.skipif(torch.cuda.is_available(), reason="needs a machine without CUDA")
@pytest.mark.parametrize("device", ["cuda", "cuda:0", torch.device("cuda"), 0])
def test_cuda_execution_device_without_cuda_fails_in_the_constructor(qor, llama, device):
    # torch's own error for the stream the hook makes on that device.
    with pytest.raises(Exception) as expected:
        torch.cuda.Stream(device)
    with pytest.raises(type(expected.value)) as got:
        qor.StreamedCpuOffload(execution_device=device)
    assert str(got.value) == str(expected.value)
    # The chain fails on entry and leaves no hook behind.
    with pytest.raises(type(expected.value)):
        with qor.chain_offload_hooks(llama.model.layers, device):
            pytest.fail("the scope must not open")
    assert_detached(llama.model.layers)


@pytest.fixture
def tied_checkpoint(tmp_path_factory):
    return tiny_models.make_checkpoint(tmp_path_factory.mktemp("tied"), "llama", tie_word_embeddings=True)


@pytest.mark.parametrize("tied", [False, True])
def test_saved_keys_equal_the_original_after_offload(qor, tiny_llama, tied_checkpoint, tmp_path, input_ids, tied):
    src = tied_checkpoint if tied else tiny_llama
    model = transformers.LlamaForCausalLM.from_pretrained(src).eval()
    model.model.norm.weight.requires_grad_(False)
    with torch.inference_mode():
        with qor.offload_blocks(model, model.model.layers, "cpu", True):
            model(input_ids)
    assert model.model.norm.weight.requires_grad is False
    assert model.lm_head.weight.requires_grad is True
    if tied:
        assert model.lm_head.weight is model.model.embed_tokens.weight
    model.save_pretrained(tmp_path)

    def keys(d):
        with safetensors.safe_open(d / "model.safetensors", "pt") as f:
            return sorted(f.keys())

    assert keys(tmp_path) == keys(src)
    assert "model.rotary_emb.inv_freq" not in model.state_dict()


@pytest.mark.skipif(not torch.cuda.is_available(), reason="needs a CUDA device")
def test_offload_on_cuda_keeps_outputs_and_host_weights(qor, llama, input_ids):
    blocks = llama.model.layers
    before = {k: v.clone() for k, v in llama.state_dict().items()}
    with torch.no_grad():
        expected = llama(input_ids).logits
        with qor.offload_blocks(llama, blocks, "cuda", True):
            assert isinstance(blocks[1]._hf_hook.prev_d2h_stream, torch.cuda.Stream)
            got = llama(input_ids.cuda()).logits
            # Block 0 went back to host memory on the copy stream; reading it on the host is safe.
            for k, v in blocks[0].state_dict().items():
                assert v.device.type == "cpu"
                torch.testing.assert_close(v, before["model.layers.0." + k])
    torch.testing.assert_close(got.cpu(), expected, rtol=1e-4, atol=1e-4)
    assert all(p.device.type == "cpu" for p in blocks.parameters())
    assert llama.lm_head.weight.device.type == "cuda"
    assert_detached(blocks)
