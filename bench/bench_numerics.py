"""Times the quantization hot paths next to a plain PyTorch composition of the same arithmetic.

    .venv/bin/python bench/bench_numerics.py [--size 4096] [--repeat 5]

Run from the repository's root after `make build`; `make bench` runs it with the other scripts here.

Prints, per case, the best time of qor_core and of the PyTorch composition and their ratio
(torch / qor_core: above 1 means qor_core is faster).
"""

import argparse
import time

import torch

import qor_core as q

ORDER = [0, 2, 4, 6, 1, 3, 5, 7]


def best(fn, repeat):
    fn()
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


# ------------------------------------------------------------------ plain PyTorch compositions
def torch_rows(x, qmin, qmax, symmetric, code_dtype):
    x32 = x.float()
    if symmetric:
        s = (x32.abs().amax(-1, keepdim=True) / qmax).to(x.dtype)
        s = s.masked_fill(s == 0, 1.0)
        s32 = s.float()
        z = torch.zeros_like(s32)
    else:
        lo = x32.amin(-1, keepdim=True).clamp_max(0)
        hi = x32.amax(-1, keepdim=True).clamp_min(0)
        s = ((hi - lo).clamp_min(1e-5) / qmax).to(x.dtype)
        s32 = s.float()
        z = (-lo / s32).round().clamp(qmin, qmax)
    codes = (x32 * s32.reciprocal()).add_(z).round_().clamp_(qmin, qmax)
    return codes.to(code_dtype), s, z


def torch_per_group(w, g):
    return torch_rows(w.reshape(-1, g), 0, 15, False, torch.int32)


def torch_fake(w, g, qmin, qmax, symmetric):
    x = w.reshape(-1, g) if g else w
    codes, s, z = torch_rows(x, qmin, qmax, symmetric, torch.float32)
    return ((codes - z) * s.float()).to(w.dtype).reshape(w.shape)


def torch_pack(t):
    out = torch.zeros(t.shape[0], t.shape[1] // 8, dtype=torch.int32)
    for c in range(t.shape[1] // 8):
        for i, col in enumerate(ORDER):
            out[:, c] |= t[:, 8 * c + col] << (4 * i)
    return out


def torch_awq(w, g):
    n = w.shape[0]
    codes, s, z = torch_per_group(w, g)
    qweight = torch_pack(codes.reshape(n, -1).t().contiguous())
    scales = s.reshape(n, -1).t().contiguous()
    qzeros = torch_pack(z.to(torch.int32).reshape(n, -1).t().contiguous())
    return qweight, scales, qzeros


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--size", type=int, default=4096)
    p.add_argument("--group", type=int, default=128)
    p.add_argument("--repeat", type=int, default=5)
    a = p.parse_args()
    n, g = a.size, a.group
    print(f"torch {torch.__version__}, {torch.get_num_threads()} threads, weight {n}x{n}, group {g}")
    print(f"{'case':44s} {'qor_core ms':>12s} {'torch ms':>10s} {'ratio':>7s}")
    for dtype in (torch.float32, torch.bfloat16):
        torch.manual_seed(0)
        w = (torch.randn(n, n) * 0.02).to(dtype)
        lin = torch.nn.Linear(n, n, bias=False, dtype=dtype)
        with torch.no_grad():
            lin.weight.copy_(w)
        model = torch.nn.Module()
        model.proj = lin
        ctx = q.QuantContext(model=model, quant_group_size=g)
        tag = str(dtype).replace("torch.", "")
        cases = [
            ("quantize_per_group uint4", lambda: q.quantize_per_group(w, q.QuantDtype.UINT4, g),
             lambda: torch_per_group(w, g)),
            ("fake_quantize per_group uint4",
             lambda: q.fake_quantize(w, q.QuantDtype.UINT4, q.QuantScheme.PER_GROUP, False, g),
             lambda: torch_fake(w, g, 0, 15, False)),
            ("fake_quantize per_channel int8",
             lambda: q.fake_quantize(w, q.QuantDtype.INT8, q.QuantScheme.PER_CHANNEL, False),
             lambda: torch_fake(w, None, -128, 127, True)),
            ("AwqLinear.from_targets (quantize + pack_int4)", lambda: q.AwqLinear.from_targets(["proj"], ctx),
             lambda: torch_awq(w, g)),
        ]
        for name, ours, theirs in cases:
            t_q = best(ours, a.repeat)
            t_t = best(theirs, a.repeat)
            print(f"{name + ' ' + tag:44s} {t_q * 1e3:12.1f} {t_t * 1e3:10.1f} {t_t / t_q:7.2f}")
        # Same numbers both ways (a cheap guard that the compositions measure the same work).
        ref = torch_fake(w, g, 0, 15, False)
        got = q.fake_quantize(w, q.QuantDtype.UINT4, q.QuantScheme.PER_GROUP, False, g)
        assert torch.equal(ref, got), "composition and qor_core disagree"
        m = q.AwqLinear.from_targets(["proj"], ctx)[0]
        qw, sc, qz = torch_awq(w, g)
        assert torch.equal(m.qweight, qw) and torch.equal(m.scales, sc) and torch.equal(m.qzeros, qz)


if __name__ == "__main__":
    main()
