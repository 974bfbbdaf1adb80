import contextlib

import pytest
import torch

import qor_core


def _plain_fake_quantize(t, q_dtype, quant_scheme, is_act, quant_group_size=None):
    """Quantize-dequantize in plain PyTorch (int8 symmetric rows, uint4 asymmetric groups)."""
    assert t.dim() in (2, 3)
    x = t.reshape(-1, t.shape[-1]).float()
    scheme = str(getattr(quant_scheme, "value", quant_scheme))
    if scheme == "per_group":
        assert quant_group_size is not None
        x = x.reshape(-1, quant_group_size)
    elif scheme == "per_tensor":
        x = x.reshape(1, -1)
    if str(getattr(q_dtype, "value", q_dtype)) == "uint4":
        lo = x.amin(-1, keepdim=True).clamp(max=0)
        hi = x.amax(-1, keepdim=True).clamp(min=0)
        s = ((hi - lo) / 15).clamp(min=1e-5)
        z = torch.round(-lo / s)
        y = (torch.clamp(torch.round(x / s) + z, 0, 15) - z) * s
    else:
        s = (x.abs().amax(-1, keepdim=True) / 127).clamp(min=1e-5)
        y = torch.clamp(torch.round(x / s), -128, 127) * s
    return y.reshape(t.shape).to(t.dtype)


@contextlib.contextmanager
def _plain_suspend_forward_hooks(module):
    saved = {}
    for name, m in module.named_modules():
        saved[name] = m._forward_hooks
        m._forward_hooks = type(m._forward_hooks)()
    try:
        yield
    finally:
        for name, m in module.named_modules():
            m._forward_hooks = saved[name]


@pytest.fixture(autouse=True)
def neighbours(monkeypatch):
    """The numerics and hook-suspension helpers the algorithms call, by module attribute.

    While those areas are not part of this build, plain stand-ins take their place.
    """
    if not hasattr(qor_core, "fake_quantize"):
        monkeypatch.setattr(qor_core, "fake_quantize", _plain_fake_quantize, raising=False)
    if not hasattr(qor_core, "suspend_forward_hooks"):
        monkeypatch.setattr(qor_core, "suspend_forward_hooks", _plain_suspend_forward_hooks, raising=False)


class Counter:
    """A progress-bar stand-in that counts `update` calls."""

    def __init__(self):
        self.n = 0

    def update(self, n=1):
        self.n += n


@pytest.fixture
def pbar():
    return Counter()
