"""The two TorchScript quantization kernels compiled at import."""

import pytest
import torch

import qor_core


@pytest.mark.parametrize(
    "values, scale, zero, hi, lo, dtype, expected",
    [
        # Codes are rounded to nearest: 2.75 -> 3 and -2.75 -> -3, 200 clamps to 127.
        ([1.375, -1.375, 100.0], 0.5, 0.0, 127.0, -128.0, torch.int8, [3, -3, 127]),
        ([0.0, 0.75], 0.25, 10.0, 255.0, 0.0, torch.uint8, [10, 13]),
        # Ties go to even.
        ([0.25, 0.75, -0.25], 0.5, 0.0, 127.0, -128.0, torch.int8, [0, 2, 0]),
        ([-5.0, 5.0], 1.0, 0.0, 7.0, -8.0, torch.int8, [-5, 5]),
        # The zero point is added before rounding: 14.5 + 0.5 -> 15 (rounding first would give 14).
        ([-0.5, 14.5, 20.0], 1.0, 0.5, 15.0, 0.0, torch.int32, [0, 15, 15]),
        ([0.3, 0.3], 1.0, 0.4, 15.0, 0.0, torch.int32, [1, 1]),
    ],
)
def test_quantize_kernel(values, scale, zero, hi, lo, dtype, expected):
    # Several calls: the profiling executor changes the graph after the first runs.
    for _ in range(4):
        out = qor_core.jit_quantize_tensor(
            torch.tensor(values), torch.tensor(scale), torch.tensor(zero), hi, lo, dtype
        )
        assert out.dtype == dtype
        assert out.tolist() == expected


def test_quantize_kernel_fp8_is_not_rounded():
    out = qor_core.jit_quantize_tensor(
        torch.tensor([1.375, 1000.0]), torch.tensor(1.0), torch.tensor(0.0), 448.0, -448.0, torch.float8_e4m3fn
    )
    assert out.dtype == torch.float8_e4m3fn
    assert out.float().tolist() == [1.375, 448.0]


def test_dequantize_kernel():
    for _ in range(4):
        q = torch.tensor([2, -2, 127], dtype=torch.int8)
        out = qor_core.jit_dequantize_tensor(q, torch.tensor(0.5), torch.tensor(0.0))
        assert out.is_floating_point()
        assert out.tolist() == [1.0, -1.0, 63.5]
    q = torch.tensor([10, 13], dtype=torch.uint8)
    assert qor_core.jit_dequantize_tensor(q, torch.tensor(0.25), torch.tensor(10.0)).tolist() == [0.0, 0.75]
