"""The quantized linear modules: saved tensors, layouts, and from_targets behaviour."""

import pytest
import torch

import qor_core as q

ORDER = [0, 2, 4, 6, 1, 3, 5, 7]


class Block(torch.nn.Module):
    def __init__(self, shapes, bias=True, dtype=torch.float32):
        super().__init__()
        torch.manual_seed(0)
        for name, (out_f, in_f) in shapes.items():
            setattr(self, name, torch.nn.Linear(in_f, out_f, bias=bias, dtype=dtype))


def ctx_for(model, **kw):
    return q.QuantContext(model=model, **kw)


def unpack_awq(words):
    """Unpack int32 words into (rows, 8 * cols) 4-bit values: column 8c + order[i] sits in nibble i."""
    u = words.to(torch.int64) & 0xFFFFFFFF
    rows, cols = words.shape
    out = torch.empty(rows, cols * 8, dtype=torch.int64)
    for i, col in enumerate(ORDER):
        out[:, col::8] = (u >> (4 * i)) & 0xF
    return out


# ------------------------------------------------------------------ class attributes and base
def test_class_attributes():
    table = {
        q.Fp8StaticActLinear: (q.QuantScheme.PER_TENSOR, q.QuantDtype.FP8, True, True),
        q.Fp8DynamicActLinear: (q.QuantScheme.PER_CHANNEL, q.QuantDtype.FP8, False, True),
        q.Int8Linear: (q.QuantScheme.PER_CHANNEL, q.QuantDtype.INT8, False, True),
        q.AwqLinear: (q.QuantScheme.PER_GROUP, q.QuantDtype.UINT4, False, False),
    }
    for cls, values in table.items():
        assert (cls.quant_scheme, cls.quant_dtype, cls.use_calibration, cls.use_act_quantization) == values
        assert issubclass(cls, q.QuantLinearBase) and issubclass(cls, torch.nn.Module)
    with pytest.raises(AttributeError):
        q.QuantLinearBase.use_calibration


def test_base_from_targets():
    ctx = ctx_for(Block({"a": (8, 8)}))
    with pytest.raises(NotImplementedError):
        q.QuantLinearBase.from_targets(["a"], ctx)
    with pytest.raises(TypeError, match="^Missing required positional argument$"):
        q.QuantModule.from_targets(["a"])


# ------------------------------------------------------------------ AWQ layout
def test_awq_packing_edge_words():
    lin = torch.nn.Linear(8, 8, bias=False)
    with torch.no_grad():
        # Row k of the code matrix is input channel k; make column n hold code n of row 0.
        lin.weight.zero_()
    model = Block({"a": (8, 8)}, bias=False)
    res = q.QuantResult(q_tensor=torch.arange(8, dtype=torch.int32).repeat_interleave(8).reshape(8, 8),
                        scales=torch.ones(8, 1), q_zeros=torch.zeros(8, 1, dtype=torch.int32), group_size=8)
    # Packed through from_targets with a replaced per-group quantizer that yields known codes.
    import qor_core

    orig = qor_core.quantize_by_scheme
    try:
        qor_core.quantize_by_scheme = lambda *a, **k: res
        m = q.AwqLinear.from_targets(["a"], ctx_for(model, quant_group_size=8))[0]
    finally:
        qor_core.quantize_by_scheme = orig
    word = m.qweight[0, 0].item() & 0xFFFFFFFF
    assert [(word >> (4 * i)) & 0xF for i in range(8)] == ORDER
    assert (word >> 16) & 0xF == 1 and (word >> 8) & 0xF == 4


def test_awq_words_sign():
    for codes, expected in (([1, 2, 3, 4, 5, 6, 7, 8], None), ([15] * 8, -1)):
        res = q.QuantResult(q_tensor=torch.tensor(codes, dtype=torch.int32).repeat_interleave(8).reshape(8, 8),
                            scales=torch.ones(8, 1), q_zeros=torch.zeros(8, 1, dtype=torch.int32), group_size=8)
        import qor_core

        orig = qor_core.quantize_by_scheme
        try:
            qor_core.quantize_by_scheme = lambda *a, **k: res
            m = q.AwqLinear.from_targets(["a"], ctx_for(Block({"a": (8, 8)}), quant_group_size=8))[0]
        finally:
            qor_core.quantize_by_scheme = orig
        v = m.qweight[0, 0].item()
        assert v < 0
        if expected is not None:
            assert v == expected
        assert unpack_awq(m.qweight)[0].tolist() == codes


@pytest.mark.parametrize("dtype", [torch.float32, torch.bfloat16, torch.float16])
def test_awq_round_trip(dtype):
    N, K, G = 256, 512, 128
    model = Block({"proj": (N, K)}, dtype=dtype)
    with torch.no_grad():
        model.proj.weight.copy_(torch.randn(N, K) * 0.05 + torch.linspace(-0.02, 0.03, K))
    before = model.proj.weight.detach().clone()
    (m,) = q.AwqLinear.from_targets(["proj"], ctx_for(model, quant_group_size=G))
    assert isinstance(m, q.AwqLinear)
    assert m.qweight.dtype == torch.int32 and m.qweight.shape == (K, N // 8)
    assert m.scales.dtype == dtype and m.scales.shape == (K // G, N)
    assert m.qzeros.dtype == torch.int32 and m.qzeros.shape == (K // G, N // 8)
    assert list(m.state_dict()) == ["qweight", "scales", "bias", "qzeros"]
    assert m.bias is model.proj.bias
    assert torch.equal(model.proj.weight, before)
    codes, zeros = unpack_awq(m.qweight), unpack_awq(m.qzeros)  # (K, N), (K/G, N)
    assert codes.min() >= 0 and codes.max() <= 15 and zeros.min() >= 0 and zeros.max() <= 15
    scales = m.scales.float()
    g = torch.arange(K) // G
    deq = (codes - zeros[g]).float() * scales[g]  # (K, N)
    err = (deq.t() - before.float()).abs()
    step = scales[g].t()
    slack = {torch.float32: 1e-6, torch.bfloat16: 1e-2, torch.float16: 1e-3}[dtype]
    assert (err <= step * 0.5 + before.float().abs() * slack + 1e-7).all()


def test_awq_without_bias_and_checks():
    model = Block({"a": (32, 128), "b": (32, 128)}, bias=False)
    (m,) = q.AwqLinear.from_targets(target_names=["a"], ctx=ctx_for(model, quant_group_size=128))
    assert m.bias is None and list(m.state_dict()) == ["qweight", "scales", "qzeros"]
    with pytest.raises(AssertionError):
        q.AwqLinear.from_targets(["missing"], ctx_for(model))
    for names in (["a", "b"], []):
        with pytest.raises(AssertionError):
            q.AwqLinear.from_targets(names, ctx_for(model, quant_group_size=128))
    with pytest.raises(AttributeError):
        q.AwqLinear.from_targets(["nope"], ctx_for(model, quant_group_size=128))


@pytest.mark.parametrize("shape", [(36, 128), (40, 96)])
def test_awq_refuses_unpackable_shapes(shape):
    model = Block({"layer": shape})
    with pytest.raises(q.NotSupportedError) as e:
        q.AwqLinear.from_targets(["layer"], ctx_for(model, quant_group_size=64))
    msg = str(e.value)
    assert "layer" in msg and f"({shape[0]}, {shape[1]})" in msg


# ------------------------------------------------------------------ fp8 / int8 modules
@pytest.mark.parametrize("dtype", [torch.float32, torch.bfloat16])
def test_fp8_static_group(dtype):
    model = Block({"q": (64, 32), "k": (16, 32), "v": (16, 32)}, dtype=dtype)
    with torch.no_grad():
        model.k.weight[3, 5] = -10.0
    stats = {"q": torch.rand(32, dtype=dtype) * 4, "v": torch.rand(32, dtype=dtype) * 9}
    before = {n: getattr(model, n).weight.detach().clone() for n in "qkv"}
    mods = q.Fp8StaticActLinear.from_targets(["q", "k", "v"], ctx_for(model, inp_stats=stats))
    assert [type(m) for m in mods] == [q.Fp8StaticActLinear] * 3
    expected_ws = max(w.float().abs().max().item() for w in before.values()) / 448
    expected_is = torch.cat(list(stats.values())).float().abs().max().item() / 448
    for name, m in zip("qkv", mods):
        assert list(m.state_dict()) == ["weight", "weight_scale", "in_scale", "bias"]
        assert m.weight.dtype == torch.int8 and m.weight.shape == before[name].shape
        assert m.weight_scale.dtype == torch.float32 and m.weight_scale.shape == ()
        assert m.in_scale.dtype == torch.float32 and m.in_scale.shape == ()
        assert m.weight_scale.item() == pytest.approx(expected_ws, rel=1e-2)
        assert m.in_scale.item() == pytest.approx(expected_is, rel=1e-2)
        assert m.bias is getattr(model, name).bias
        assert not m.weight.requires_grad
        assert torch.equal(getattr(model, name).weight, before[name])
        deq = m.weight.view(torch.float8_e4m3fn).float() * m.weight_scale.float()
        # float8 e4m3 keeps 3 mantissa bits: half an ulp is at most 1/16 of the value, plus the
        # subnormal step near zero
        tol = before[name].float().abs() / 16 + m.weight_scale.item() * 2**-9
        assert ((deq - before[name].float()).abs() <= tol).all()
    assert mods[1].weight[3, 5].item() == -2  # 0xFE: the code of -448
    assert mods[0].weight.data_ptr() != mods[1].weight.data_ptr()


def test_fp8_static_checks():
    model = Block({"a": (16, 16)})
    with pytest.raises(AssertionError):
        q.Fp8StaticActLinear.from_targets(["missing"], ctx_for(model))
    with pytest.raises(AssertionError):
        q.Fp8StaticActLinear.from_targets(["a"], ctx_for(model, inp_stats={"b": torch.ones(16)}))


CHANNEL_CASES = [
    (q.Fp8DynamicActLinear, torch.float8_e4m3fn, 448),
    (q.Int8Linear, torch.int8, 127),
]


@pytest.mark.parametrize("cls, zeros_dtype, qmax", CHANNEL_CASES)
@pytest.mark.parametrize("dtype", [torch.float32, torch.bfloat16, torch.float16])
def test_per_channel_modules(cls, zeros_dtype, qmax, dtype):
    model = Block({"a": (48, 64)}, dtype=dtype)
    with torch.no_grad():
        model.a.weight[0].zero_()
        model.a.weight[1, 2] = 3.0
        model.a.weight[2, 7] = -3.0
    before = model.a.weight.detach().clone()
    (m,) = cls.from_targets(["a"], ctx_for(model))
    assert type(m) is cls
    assert list(m.state_dict()) == ["weight", "weight_scale", "zeros", "bias"]
    assert [n for n, _ in m.named_parameters()] == ["weight", "weight_scale", "zeros", "bias"]
    assert m.weight.dtype == torch.int8 and m.weight.shape == (48, 64)
    assert m.weight_scale.dtype == dtype and m.weight_scale.shape == (48, 1)
    assert m.zeros.dtype == zeros_dtype and m.zeros.shape == (48, 1) and not m.zeros.float().any()
    assert m.bias is model.a.bias and torch.equal(model.a.weight, before)
    codes = m.weight.view(torch.float8_e4m3fn).float() if zeros_dtype == torch.float8_e4m3fn else m.weight.float()
    deq = codes * m.weight_scale.float()
    assert torch.isfinite(deq).all() and not deq[0].any()
    step = m.weight_scale.float()
    if zeros_dtype == torch.float8_e4m3fn:
        tol = before.float().abs() / 16 + step * 2**-9
    else:
        tol = step * 0.5 + before.float().abs() * 1e-2
    assert ((deq - before.float()).abs() <= tol).all()
    if zeros_dtype == torch.float8_e4m3fn:
        assert m.weight[1, 2].item() == 126 and m.weight[2, 7].item() == -2
    else:
        assert m.weight[1, 2].item() == 127 and m.weight[2, 7].item() == -127


@pytest.mark.parametrize("cls", [q.Fp8DynamicActLinear, q.Int8Linear])
def test_per_channel_target_count_and_bias(cls):
    model = Block({"a": (16, 16), "b": (16, 16)}, bias=False)
    for names in (["a", "b"], []):
        with pytest.raises(AssertionError):
            cls.from_targets(names, ctx_for(model))
    (m,) = cls.from_targets(["a"], ctx_for(model))
    assert m.bias is None and "bias" not in m.state_dict()

    class Sub(cls):
        pass

    assert type(Sub.from_targets(["a"], ctx_for(model))[0]) is Sub


@pytest.mark.parametrize("cls", [q.Fp8DynamicActLinear, q.Int8Linear, q.AwqLinear])
def test_one_target_check_holds_without_asserts(cls):
    import subprocess
    import sys

    code = (
        "import torch, qor_core as q\n"
        "m = torch.nn.Module(); m.a = torch.nn.Linear(128, 32); m.b = torch.nn.Linear(128, 32)\n"
        f"try:\n    q.{cls.__name__}.from_targets(['a', 'b'], q.QuantContext(model=m, quant_group_size=128))\n"
        "except AssertionError:\n    print('refused')\n"
    )
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "refused"
