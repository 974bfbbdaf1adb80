"""Smoothing divides a producer's bias along with its weight, so the block's output stays."""

import pytest
import torch

import qor_core as q


class NormThenProj(torch.nn.Module):
    def __init__(self, bias: bool):
        super().__init__()
        self.norm = torch.nn.LayerNorm(8, bias=bias)
        self.up = torch.nn.Linear(8, 16, bias=True)
        self.down = torch.nn.Linear(16, 4)

    def forward(self, x):
        return self.down(self.up(self.norm(x)))


class Hook(q.SmoothingHook):
    @property
    def default_smoothing_alpha(self):
        return 0.5

    @property
    def get_smoothing_groups(self):
        return [q.SmoothingGroup(["norm.weight"], ["up.weight"], "up"),
                q.SmoothingGroup(["up.weight"], ["down.weight"], "down")]


@pytest.mark.parametrize("bias", [True, False])
def test_smoothing_keeps_output_with_producer_biases(bias):
    torch.manual_seed(0)
    model = NormThenProj(bias)
    with torch.no_grad():
        for p in model.parameters():
            p.uniform_(-2.0, 2.0)
    x = torch.randn(32, 8) * torch.linspace(0.1, 5.0, 8)
    with torch.no_grad():
        want = model(x)
        stats = {"up": model.norm(x).abs().amax(0), "down": model.up(model.norm(x)).abs().amax(0)}
    ctx = q.QuantContext(model=model, inp_stats=stats)
    q.SmoothingStage(Hook(1, "")).run(ctx)
    with torch.no_grad():
        got = model(x)
        assert not torch.allclose(model.norm.weight, torch.ones(8))
    torch.testing.assert_close(got, want, rtol=1e-4, atol=1e-4)
