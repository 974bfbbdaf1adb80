"""Dtype ranges, quantize/dequantize per tensor, row and group, dispatch and fake quantization."""

import math

import pytest
import torch

import qor_core as q

QD = q.QuantDtype
QS = q.QuantScheme


def f32(*rows):
    return torch.tensor(rows, dtype=torch.float32)


# ------------------------------------------------------------------ dtype ranges
@pytest.mark.parametrize(
    "dtype, mx, mn, sym, torch_dtype",
    [
        (QD.FP8, 448.0, -448.0, True, torch.float8_e4m3fn),
        (QD.INT8, 127, -128, True, torch.int8),
        (QD.UINT8, 255, 0, False, torch.uint8),
        (QD.INT4, 7, -8, True, torch.int32),
        (QD.UINT4, 15, 0, False, torch.int32),
        ("uint4", 15, 0, False, torch.int32),
    ],
)
def test_dtype_info(dtype, mx, mn, sym, torch_dtype):
    info = q.get_dtype_info(dtype)
    assert isinstance(info, q.DtypeInfo)
    assert (info.max, info.min, info.use_symmetric, info.torch_dtype) == (mx, mn, sym, torch_dtype)


@pytest.mark.parametrize("bad", ["int2", "fp16"])
def test_dtype_info_refuses_unknown(bad):
    with pytest.raises(q.NotSupportedError) as e:
        q.get_dtype_info(bad)
    assert str(e.value) == f"Not Supported: Given quant dtype({bad}) is not supported."


@pytest.mark.parametrize(
    "dtype, expected",
    [(torch.float32, True), (torch.bfloat16, True), (torch.float16, True), (torch.float64, False),
     (torch.float8_e4m3fn, False), (torch.int8, False), (torch.int32, False)],
)
def test_is_float_dtype(dtype, expected):
    assert q.is_float_dtype(torch.zeros(2, dtype=dtype)) is expected


def test_missing_argument_message():
    with pytest.raises(TypeError, match="^Missing required positional argument$"):
        q.quantize_per_group(torch.zeros(4), QD.INT8)


# ------------------------------------------------------------------ quantize_tensor / dequantize_result
@pytest.mark.parametrize(
    "values, scale, zero, dtype, expected",
    [
        # rounding to nearest (ties to even), not truncation
        ([-7.0, 2.75, -2.75], 1.0, 0.0, QD.INT4, [-7, 3, -3]),
        ([896.0, -448.0, 3.0], 2.0, 0.0, QD.FP8, [448.0, -224.0, 1.5]),
        ([1000.0], 1.0, 0.0, QD.FP8, [448.0]),
        # rounded after the zero point is added: a fractional zero point counts
        ([-0.5, 14.5, 20.0], 1.0, 0.5, QD.UINT4, [0, 15, 15]),
        ([-0.5, 14.5, 20.0], 1.0, 0.0, QD.UINT4, [0, 14, 15]),
    ],
)
def test_quantize_tensor(values, scale, zero, dtype, expected):
    info = q.get_dtype_info(dtype)
    codes = q.quantize_tensor(torch.tensor(values), torch.tensor(scale), torch.tensor(zero), info)
    assert codes.dtype == info.torch_dtype
    assert codes.float().tolist() == expected


def test_quantize_tensor_calls_kernel_attribute(monkeypatch):
    seen = []
    original = q.jit_quantize_tensor

    def spy(*args):
        seen.append(args)
        return original(*args)

    monkeypatch.setattr(q, "jit_quantize_tensor", spy)
    q.quantize_tensor(torch.ones(2), torch.ones(()), torch.zeros(()), q.get_dtype_info(QD.INT8))
    assert len(seen) == 1 and seen[0][3:] == (127.0, -128.0, torch.int8)


def test_dequantize_result():
    r = q.QuantResult(q_tensor=torch.tensor([0, 15], dtype=torch.int32), scales=torch.tensor(1.0),
                      q_zeros=torch.tensor(1, dtype=torch.int32))
    out = q.dequantize_result(r, torch.float32)
    assert out.dtype == torch.float32 and out.tolist() == [-1.0, 14.0]

    g = q.QuantResult(q_tensor=torch.ones(2, 4, dtype=torch.int32), scales=torch.tensor([[2.0], [3.0]]),
                      q_zeros=torch.zeros(2, 1, dtype=torch.int32), group_size=4)
    out = q.dequantize_result(g, torch.bfloat16)
    assert out.shape == (2, 4) and out.dtype == torch.bfloat16
    assert out.float().tolist() == [[2.0] * 4, [3.0] * 4]
    bad = q.QuantResult(q_tensor=torch.ones(6, dtype=torch.int32), scales=torch.ones(1, 1),
                        q_zeros=torch.zeros(1, 1, dtype=torch.int32), group_size=4)
    with pytest.raises(RuntimeError):
        q.dequantize_result(bad, torch.float32)


# ------------------------------------------------------------------ per tensor
@pytest.mark.parametrize(
    "dtype, values, scale, codes, zero, back",
    [
        # 1.0 / 2.0 = 0.5 rounds half to even
        (QD.INT8, [1.0, -254.0], 2.0, [0, -127], 0, [0.0, -254.0]),
        (QD.INT4, [-7.0, 2.75, -2.75], 1.0, [-7, 3, -3], 0, [-7.0, 3.0, -3.0]),
        (QD.FP8, [896.0, -448.0, 3.0], 2.0, [448.0, -224.0, 1.5], 0, [896.0, -448.0, 3.0]),
        (QD.UINT4, [-1.0, 14.0], 1.0, [0, 15], 1, [-1.0, 14.0]),
        # integer zero point: codes and stored zero agree, no half-step shift
        (QD.UINT4, [-0.5, 14.5], 1.0, [0, 14], 0, [0.0, 14.0]),
        # range includes zero: constant and single-sign tensors come back close
        (QD.UINT4, [3.0, 3.0], 0.2, [15, 15], 0, [3.0, 3.0]),
        (QD.UINT8, [-3.0, -1.0], 3.0 / 255, [0, 170], 255, [-3.0, -1.0]),
    ],
)
def test_quantize_per_tensor(dtype, values, scale, codes, zero, back):
    t = torch.tensor(values)
    r = q.quantize_per_tensor(t, dtype)
    info = q.get_dtype_info(dtype)
    assert r.group_size is None
    assert r.scales.shape == () and r.q_zeros.shape == ()
    assert r.q_tensor.dtype == info.torch_dtype and r.q_zeros.dtype == info.torch_dtype
    assert r.scales.dtype == torch.float32
    assert r.scales.item() == pytest.approx(scale, rel=1e-6)
    assert r.q_tensor.float().tolist() == codes
    assert r.q_zeros.float().item() == zero
    out = q.dequantize_result(r, torch.float32)
    assert out.tolist() == pytest.approx(back, abs=scale / 2 + 1e-6)


# ------------------------------------------------------------------ per row / group
@pytest.mark.parametrize(
    "dtype, rows, scales, codes, zeros",
    [
        (QD.INT8, [[1.0, -254.0], [63.5, -127.0]], [[2.0], [1.0]], [[0, -127], [64, -127]], [[0], [0]]),
        (QD.UINT4, [[-1.0, 14.0], [0.0, 30.0]], [[1.0], [2.0]], [[0, 15], [0, 15]], [[1], [0]]),
        # a constant row no longer collapses: the range includes zero
        (QD.UINT4, [[3.0, 3.0], [-1.0, 14.0]], [[0.2], [1.0]], [[15, 15], [0, 15]], [[0], [1]]),
        # an all-zero row under a symmetric type gets scale 1 and codes 0
        (QD.INT8, [[0.0, 0.0], [1.0, -127.0]], [[1.0], [1.0]], [[0, 0], [1, -127]], [[0], [0]]),
    ],
)
def test_quantize_per_row(dtype, rows, scales, codes, zeros):
    r = q.quantize_per_channel(torch.tensor(rows), dtype)
    assert r.group_size is None
    assert r.scales.flatten().tolist() == pytest.approx(sum(scales, []), rel=1e-6)
    assert r.q_tensor.tolist() == codes
    assert r.q_zeros.tolist() == zeros
    assert r.q_zeros.shape == r.scales.shape == (len(rows), 1)


def test_per_row_shapes_and_aliases():
    t = torch.randn(2, 3, 4)
    a, b, c = (f(t, QD.UINT8) for f in (q.quantize_per_channel, q.quantize_per_token, q.quantize_per_row))
    assert a.scales.shape == (2, 3, 1) and a.q_tensor.shape == (2, 3, 4)
    for x in (b, c):
        assert torch.equal(a.q_tensor, x.q_tensor) and torch.equal(a.scales, x.scales)


def test_per_group_layout():
    t = torch.arange(16, dtype=torch.float32).reshape(2, 8) - 5
    r = q.quantize_per_group(t, QD.UINT4, 4)
    assert r.q_tensor.shape == (4, 4) and r.scales.shape == (4, 1) and r.group_size == 4
    ref = q.quantize_per_channel(t.reshape(-1, 4), QD.UINT4)
    assert torch.equal(r.q_tensor, ref.q_tensor) and torch.equal(r.scales, ref.scales)
    r2 = q.quantize_per_group(torch.randn(3, 4), QD.INT8, 6)
    assert r2.q_tensor.shape == (2, 6)
    with pytest.raises(RuntimeError):
        q.quantize_per_group(torch.randn(10), QD.INT8, 4)


def test_per_group_calls_per_channel_attribute(monkeypatch):
    calls = []
    original = q.quantize_per_channel
    monkeypatch.setattr(q, "quantize_per_channel", lambda *a, **k: calls.append(a) or original(*a, **k))
    q.quantize_per_group(torch.randn(2, 8), QD.INT8, 4)
    assert len(calls) == 1 and calls[0][0].shape == (4, 4)


@pytest.mark.parametrize("dtype", [torch.bfloat16, torch.float16])
def test_half_precision_scales_stay_in_dtype(dtype):
    r = q.quantize_per_channel(torch.randn(4, 8).to(dtype), QD.UINT4)
    assert r.scales.dtype == dtype


# ------------------------------------------------------------------ no NaN / inf
NAN_CASES = [
    ("all-zero row", torch.zeros(4, 64), torch.float32),
    ("constant groups", torch.full((4, 64), 0.37), torch.float32),
    ("negative constant", torch.full((4, 64), -2.0), torch.bfloat16),
    ("fp16 1e-4 rows", torch.randn(4, 64) * 1e-4, torch.float16),
    ("fp16 all zero", torch.zeros(4, 64), torch.float16),
    ("fp16 tiny rows", torch.randn(4, 64) * 1e-7, torch.float16),
]


@pytest.mark.parametrize("name, t, dtype", NAN_CASES, ids=[c[0] for c in NAN_CASES])
@pytest.mark.parametrize("qdtype", [QD.INT8, QD.FP8, QD.UINT4, QD.INT4, QD.UINT8])
@pytest.mark.parametrize("scheme", [QS.PER_TENSOR, QS.PER_CHANNEL, QS.PER_GROUP])
def test_no_nan_or_inf(name, t, dtype, qdtype, scheme):
    t = t.to(dtype)
    r = q.quantize_by_scheme(t, qdtype, scheme, False, 32)
    assert torch.isfinite(r.scales.float()).all() and (r.scales.float() > 0).all()
    assert torch.isfinite(r.q_tensor.float()).all()
    out = q.fake_quantize(t, qdtype, scheme, False, 32)
    assert out.dtype == dtype and torch.isfinite(out.float()).all()
    # float16 scales of such rows are subnormal, so only a loose bound holds here
    step = r.scales.float().max().item()
    assert (out.float() - t.float()).abs().max().item() <= step + 0.07 * t.float().abs().max().item()


def test_all_zero_rows_dequantize_to_zero():
    t = torch.zeros(3, 16)
    t[1] = torch.linspace(-1, 1, 16)
    for qdtype in (QD.INT8, QD.FP8, QD.INT4):
        r = q.quantize_per_channel(t, qdtype)
        assert r.scales[0].item() == 1.0 and r.scales[2].item() == 1.0
        out = q.fake_quantize(t, qdtype, QS.PER_CHANNEL, False)
        assert torch.equal(out[0], torch.zeros(16)) and torch.equal(out[2], torch.zeros(16))


def test_fp16_small_rows_are_accurate():
    t = (torch.randn(8, 128) * 1e-4).half()
    out = q.fake_quantize(t, QD.INT8, QS.PER_CHANNEL, False).float()
    amax = t.float().abs().amax(-1, keepdim=True)
    assert ((out - t.float()).abs() <= amax / 127 * 0.5 + amax * 0.02).all()


# ------------------------------------------------------------------ dispatch
def test_quantize_by_scheme_dispatch():
    t = torch.randn(2, 8)
    a = q.quantize_by_scheme(t, QD.INT8, QS.PER_CHANNEL, True)
    b = q.quantize_by_scheme(t, QD.INT8, "per_channel", False, 4)
    assert torch.equal(a.q_tensor, b.q_tensor) and b.group_size is None
    g = q.quantize_by_scheme(t, QD.INT8, QS.PER_GROUP, None, quant_group_size=4)
    assert g.group_size == 4 and g.q_tensor.shape == (4, 4)
    assert q.quantize_by_scheme(t, QD.INT8, QS.PER_TENSOR, "anything").scales.shape == ()
    with pytest.raises(AssertionError):
        q.quantize_by_scheme(t, QD.INT8, QS.PER_GROUP, False)
    with pytest.raises(q.NotSupportedError, match="^Not Supported: per_block$"):
        q.quantize_by_scheme(t, QD.INT8, "per_block", False)
    with pytest.raises(TypeError, match="Missing required positional argument"):
        q.quantize_by_scheme(t, QD.INT8, QS.PER_TENSOR)
    with pytest.raises(AssertionError):
        q.quantize_by_scheme(t.double(), QD.INT8, QS.PER_TENSOR, False)


@pytest.mark.parametrize(
    "values, dtype, scheme, expected",
    [
        ([[1.0, -254.0], [63.5, -127.0]], QD.INT8, QS.PER_CHANNEL, [[0.0, -254.0], [64.0, -127.0]]),
        ([[-0.5, 14.5]], QD.UINT4, QS.PER_TENSOR, [[0.0, 14.0]]),
        ([[-3.0, -1.0]], QD.UINT4, QS.PER_CHANNEL, [[-3.0, -1.0]]),
    ],
)
def test_fake_quantize_values(values, dtype, scheme, expected):
    out = q.fake_quantize(torch.tensor(values), dtype, scheme, False)
    assert out.flatten().tolist() == pytest.approx(sum(expected, []), abs=1e-6)


def test_fake_quantize_shapes():
    t = torch.randn(2, 3, 4, dtype=torch.bfloat16)
    out = q.fake_quantize(t, QD.INT8, QS.PER_CHANNEL, True)
    assert out.shape == t.shape and out.dtype == torch.bfloat16
    rows = torch.stack([q.fake_quantize(r[None], QD.INT8, QS.PER_CHANNEL, True)[0] for r in t.reshape(6, 4)])
    assert torch.equal(out.reshape(6, 4), rows)
    g = torch.randn(2, 8)
    out = q.fake_quantize(g, QD.INT4, QS.PER_GROUP, False, 4)
    for i, run in enumerate(g.reshape(4, 4)):
        assert torch.equal(out.reshape(4, 4)[i], q.fake_quantize(run[None], QD.INT4, QS.PER_CHANNEL, False)[0])
    for bad in (torch.randn(4), torch.randn(1, 2, 3, 4)):
        with pytest.raises(AssertionError):
            q.fake_quantize(bad, QD.INT8, QS.PER_CHANNEL, False)


# ------------------------------------------------------------------ fused path == composed path
def _force_composed(monkeypatch):
    orig_q, orig_d = q.jit_quantize_tensor, q.jit_dequantize_tensor
    monkeypatch.setattr(q, "jit_quantize_tensor", lambda *a: orig_q(*a))
    monkeypatch.setattr(q, "jit_dequantize_tensor", lambda *a: orig_d(*a))


_BITS = {torch.float32: torch.int32, torch.bfloat16: torch.int16, torch.float16: torch.int16,
         torch.float8_e4m3fn: torch.uint8}


def _assert_same_bits(a, b, what=""):
    """Equal dtype, shape and bits; NaNs only need to sit at the same places (their sign and
    payload are whatever the arithmetic left), except in float8 codes, which are stored."""
    assert a.dtype == b.dtype and a.shape == b.shape, what
    if a.dtype in (torch.float32, torch.bfloat16, torch.float16):
        nan = a.isnan()
        assert torch.equal(nan, b.isnan()), what
        a, b = a.masked_fill(nan, 0), b.masked_fill(nan, 0)
    if a.dtype in _BITS:
        a, b = a.view(_BITS[a.dtype]), b.view(_BITS[b.dtype])
    assert torch.equal(a, b), what


def _assert_fused_matches_composed(monkeypatch, t, qdtype, scheme, gs):
    fused_r = q.quantize_by_scheme(t, qdtype, scheme, False, gs)
    fused_f = q.fake_quantize(t, qdtype, scheme, False, gs)
    with monkeypatch.context() as m:
        _force_composed(m)
        ref_r = q.quantize_by_scheme(t, qdtype, scheme, False, gs)
        ref_f = q.fake_quantize(t, qdtype, scheme, False, gs)
    for name in ("q_tensor", "scales", "q_zeros"):
        _assert_same_bits(getattr(fused_r, name), getattr(ref_r, name), name)
    _assert_same_bits(fused_f, ref_f, "fake_quantize")
    _assert_same_bits(fused_f, q.dequantize_result(ref_r, t.dtype).reshape(t.shape), "round trip")
    # Codes and zero points never leave the storage type's range (a float8 code may be NaN).
    info = q.get_dtype_info(qdtype)
    for codes in (fused_r.q_tensor, fused_r.q_zeros, ref_r.q_tensor, ref_r.q_zeros):
        c = codes.float()
        assert ((c >= info.min) & (c <= info.max) | c.isnan()).all()
    return fused_r, fused_f


@pytest.mark.parametrize("dtype", [torch.float32, torch.bfloat16, torch.float16])
@pytest.mark.parametrize("qdtype", [QD.INT8, QD.UINT8, QD.INT4, QD.UINT4, QD.FP8])
@pytest.mark.parametrize("scheme, gs", [(QS.PER_CHANNEL, None), (QS.PER_GROUP, 16), (QS.PER_TENSOR, None)])
def test_fused_path_matches_composed_path(monkeypatch, dtype, qdtype, scheme, gs):
    torch.manual_seed(0)
    t = (torch.randn(37, 48) * torch.logspace(-3, 1, 37)[:, None]).to(dtype)
    t[3] = 0
    t[5] = 0.25
    t[7] = t[7].abs()
    t[9] = -t[9].abs()
    _assert_fused_matches_composed(monkeypatch, t, qdtype, scheme, gs)


# Rows of 3, 11 and 19 values: no 8-wide block, one and two blocks, each with a scalar tail of 3.
NONFINITE = [float("nan"), -float("nan"), float("inf"), -float("inf")]


def _nonfinite_rows(width):
    """Finite rows with one value replaced by NaN, -NaN, inf or -inf at every position, rows
    with inf and -inf together and with NaN next to inf, and a few finite rows in between."""
    torch.manual_seed(width)
    base = torch.randn(width) * 3 + 0.5
    rows = []
    for special in NONFINITE:
        for pos in range(width):
            r = base.clone()
            r[pos] = special
            rows.append(r)
    for a, b in ((0, width - 1), (width - 1, 0), (2, 9 % width), (9 % width, 2)):
        for x, y in ((float("inf"), -float("inf")), (float("nan"), float("inf")), (float("inf"), float("nan"))):
            r = base.clone()
            r[a], r[b] = x, y
            rows.append(r)
    rows += [base, -base.abs(), base.abs(), torch.zeros(width)]
    return torch.stack(rows)


@pytest.mark.parametrize("width", [3, 11, 19])
@pytest.mark.parametrize("dtype", [torch.float32, torch.bfloat16, torch.float16])
@pytest.mark.parametrize("qdtype", [QD.INT8, QD.UINT8, QD.INT4, QD.UINT4, QD.FP8])
@pytest.mark.parametrize("scheme", [QS.PER_CHANNEL, QS.PER_GROUP])
def test_fused_path_matches_composed_path_with_nonfinite_rows(monkeypatch, width, dtype, qdtype, scheme):
    rows = _nonfinite_rows(width).to(dtype)
    if scheme == QS.PER_CHANNEL:
        t, gs = rows, None
    else:  # two groups a row: the special value at every position of the first and the second
        t, gs = torch.cat([rows, rows.flip(0)], 1), width
    r, _ = _assert_fused_matches_composed(monkeypatch, t, qdtype, scheme, gs)
    # One rule wherever the value sits: the same scale for the special value at any position.
    scales = r.scales.float().reshape(len(rows), -1)[:, 0]
    scales = scales[: len(NONFINITE) * width].reshape(len(NONFINITE), width)
    assert (scales == scales[:, :1]).all()


@pytest.mark.parametrize("dtype", [torch.float32, torch.bfloat16, torch.float16])
@pytest.mark.parametrize("qdtype", [QD.INT8, QD.UINT8, QD.INT4, QD.UINT4, QD.FP8])
def test_fused_path_matches_composed_path_per_tensor_with_nonfinite(monkeypatch, dtype, qdtype):
    torch.manual_seed(1)
    base = torch.randn(2, 11) * 3
    for special in NONFINITE:
        for pos in range(base.numel()):
            t = base.clone()
            t.view(-1)[pos] = special
            _assert_fused_matches_composed(monkeypatch, t.to(dtype), qdtype, QS.PER_TENSOR, None)
    t = base.clone()
    t[0, 1], t[1, 9] = float("inf"), -float("inf")
    _assert_fused_matches_composed(monkeypatch, t.to(dtype), qdtype, QS.PER_TENSOR, None)


@pytest.mark.parametrize("qdtype, codes, zero, back", [
    # symmetric: scale 1, the NaN's code is 0, the other values are quantized with scale 1
    (QD.INT8, [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0], 0, [0.0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0]),
    (QD.INT4, [0, 1, 2, 3, 4, 5, 6, 7, 7, 7, 0], 0, [0.0, 1, 2, 3, 4, 5, 6, 7, 7, 7, 0]),
    # asymmetric: the zero point is NaN too, so every code (and the stored zero point) is 0
    (QD.UINT8, [0] * 11, 0, [0.0] * 11),
    (QD.UINT4, [0] * 11, 0, [0.0] * 11),
])
@pytest.mark.parametrize("scheme", [QS.PER_CHANNEL, QS.PER_TENSOR])
def test_nan_codes_are_zero(qdtype, codes, zero, back, scheme):
    t = torch.tensor([[float("nan"), 1, 2, 3, 4, 5, 6, 7, 8, 9, float("nan")]])
    r = q.quantize_by_scheme(t, qdtype, scheme, False)
    assert r.scales.float().flatten().tolist() == [1.0]
    assert r.q_tensor.flatten().tolist() == codes and r.q_zeros.flatten().tolist() == [zero]
    assert q.fake_quantize(t, qdtype, scheme, False).flatten().tolist() == back


@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
def test_inf_row_scale_is_inf_and_fake_quantizes_to_nan(dtype):
    t = torch.tensor([[-float("inf")] + [float(i) for i in range(1, 11)]], dtype=dtype)
    for qdtype in (QD.INT8, QD.UINT4, QD.FP8):
        r = q.quantize_per_channel(t, qdtype)
        assert r.scales.float().item() == float("inf")
        c = r.q_tensor.float()
        if qdtype == QD.FP8:
            assert c[0, 0].isnan() and (c[0, 1:] == 0).all()
        else:
            assert (c == 0).all() and r.q_zeros.item() == 0
        assert q.fake_quantize(t, qdtype, QS.PER_CHANNEL, False).isnan().all()


@pytest.mark.parametrize("dtype", [torch.float32, torch.bfloat16, torch.float16])
@pytest.mark.parametrize("scheme", [QS.PER_CHANNEL, QS.PER_TENSOR])
def test_fp8_nan_code_is_one_code(dtype, scheme):
    # NaNs of either sign, and the NaN that inf times the reciprocal of an inf scale makes
    t = torch.tensor([[float("nan"), -float("nan"), 1.0, 2.0], [-float("inf"), 1.0, 2.0, 3.0]], dtype=dtype)
    codes = q.quantize_by_scheme(t, QD.FP8, scheme, False).q_tensor.view(torch.uint8)
    assert codes[0, :2].tolist() == [0x7F, 0x7F]
    if scheme == QS.PER_CHANNEL:
        assert codes[1].tolist() == [0x7F, 0, 0, 0]


def test_quantize_tensor_keeps_nan_codes_in_range():
    t = torch.tensor([float("nan"), 3.0, -20.0, 20.0])
    for qdtype, expected in ((QD.INT4, [0, 3, -8, 7]), (QD.UINT4, [0, 3, 0, 15]), (QD.INT8, [0, 3, -20, 20])):
        codes = q.quantize_tensor(t, torch.tensor(1.0), torch.tensor(0.0), q.get_dtype_info(qdtype))
        assert codes.tolist() == expected


def test_fake_quantize_honours_replaced_functions(monkeypatch):
    calls = []
    original = q.quantize_by_scheme

    def spy(**kw):
        calls.append(kw)
        return original(**kw)

    monkeypatch.setattr(q, "quantize_by_scheme", spy)
    q.fake_quantize(torch.randn(2, 8), QD.UINT4, QS.PER_GROUP, False, 4)
    assert calls and calls[0]["quant_group_size"] == 4 and calls[0]["t"].shape == (2, 8)


@pytest.mark.parametrize("dtype", [torch.float32, torch.bfloat16, torch.float16])
def test_fp8_fake_quantize_matches_composed_over_the_whole_range(monkeypatch, dtype):
    # Every magnitude of the format: subnormal steps, the 2^-6 boundary, ties between codes,
    # the largest finite value and the clamped ones beyond it, both signs; rows of odd length
    # so that the vector and scalar parts both run.
    mags = torch.cat([torch.arange(0, 64) / 2**9 + 1 / 2**11, torch.logspace(-9, 8.9, 2000, base=2),
                      torch.tensor([1 / 64, 1 / 64 - 1 / 2**10, 1.0625, 1.1875, 416.0, 432.0, 440.0, 448.0, 447.9])])
    t = torch.cat([mags, -mags])
    t = t[: t.numel() // 37 * 37].reshape(-1, 37)
    t[0, 0] = 448.0  # the tensor scale is 1, so the values above are the codes themselves
    t = t.to(dtype)
    for scheme in (QS.PER_TENSOR, QS.PER_CHANNEL):
        fused = q.fake_quantize(t, QD.FP8, scheme, False)
        with monkeypatch.context() as m:
            _force_composed(m)
            ref = q.fake_quantize(t, QD.FP8, scheme, False)
        assert torch.equal(fused, ref), scheme

