"""AWQ scale search over the three groups of one decoder block (hidden size 1024) on the CPU.

Runs the search twice in the same process on the same inputs: once with qor_core's search
hooks, once written as plain PyTorch in Python (snapshot and reload of the module's state,
deep-copied inputs, plain-PyTorch int4 fake quantization), and prints the time per group
and per calibration batch of both and their ratio.

    .venv/bin/python bench/bench_awq_search.py [--batches 2] [--seq 128] [--n-grid 20]

Run from the repository's root after `make build`; `make bench` runs it with the other scripts here.
"""

from __future__ import annotations

import argparse
import contextlib
import copy
import time

import torch
import transformers

import qor_core

GROUP = 128


# ------------------------------------------------------------------ plain PyTorch version
def py_fake_quantize_uint4(t, group):
    x = t.reshape(-1, group)
    lo = x.amin(-1, keepdim=True).clamp(max=0)
    hi = x.amax(-1, keepdim=True).clamp(min=0)
    s = ((hi - lo) / 15).clamp(min=1e-5)
    z = torch.round(-lo / s)
    return ((torch.clamp(torch.round(x / s) + z, 0, 15) - z) * s).reshape(t.shape).to(t.dtype)


@contextlib.contextmanager
def py_suspend(module):
    saved = {n: m._forward_hooks for n, m in module.named_modules()}
    for _, m in module.named_modules():
        m._forward_hooks = type(m._forward_hooks)()
    try:
        yield
    finally:
        for n, m in module.named_modules():
            m._forward_hooks = saved[n]


def py_weight_stat(weights, group):
    w = torch.cat([x.data for x in weights])
    v = w.view(-1, group).abs()
    return (v / v.amax(1, keepdim=True)).view(w.shape).mean(0)


def py_scales(alpha, inp, w_stat):
    s = (inp.pow(alpha) / w_stat.pow(1 - alpha)).clamp(min=1e-4).view(-1)
    return s / (s.max() * s.min()).sqrt()


def py_loss(m, args, kwargs, org, weights):
    q = py_fake_quantize_uint4(torch.cat([w.data for w in weights]), GROUP)
    off = 0
    for w in weights:
        w.data.copy_(q[off : off + w.shape[0]])
        off += w.shape[0]
    with torch.inference_mode(), py_suspend(m):
        out = m(*args, **kwargs)
    out = out[0] if isinstance(out, tuple) else out
    return torch.nn.functional.mse_loss(out.float(), org.float(), reduction="sum").item()


def make_py_hook(name, inp_stat, weights, loss_dict, n_grid):
    def hook(m, args, kwargs, y):
        table = loss_dict.get(name, {})
        org = y[0] if isinstance(y, tuple) else y
        snap = {k: v.to(org.device, copy=True) for k, v in m.state_dict().items()}
        own = {id(p) for p in m.parameters()}
        outside = [(w, w.detach().clone()) for w in weights if id(w) not in own]

        def reload():
            m.load_state_dict(snap)
            for w, c in outside:
                w.copy_(c)

        table[None] = table.get(None, 0.0) + py_loss(m, args, kwargs, org, weights)
        reload()
        w_stat = py_weight_stat(weights, GROUP)
        for i in range(n_grid):
            ratio = i * 1.0 / n_grid
            s = py_scales(ratio, inp_stat, w_stat)
            a, k = copy.deepcopy(args), copy.deepcopy(kwargs)
            x = a[0] if a else next(iter(k.values()))
            x.mul_(torch.reciprocal(s).view(1, -1))
            for w in weights:
                w.mul_(s.view(1, -1))
            table[ratio] = table.get(ratio, 0.0) + py_loss(m, a, k, org, weights)
            reload()
        loss_dict[name] = table

    return hook


# ------------------------------------------------------------------ shared set-up
def groups(prefix="model.layers.0"):
    return [
        (f"{prefix}.self_attn", [f"{prefix}.self_attn.{p}_proj.weight" for p in "qkv"], f"{prefix}.self_attn.q_proj"),
        (f"{prefix}.mlp", [f"{prefix}.mlp.up_proj.weight", f"{prefix}.mlp.gate_proj.weight"], f"{prefix}.mlp.up_proj"),
        (f"{prefix}.mlp.down_proj", [f"{prefix}.mlp.down_proj.weight"], f"{prefix}.mlp.down_proj"),
    ]


class NoBar:
    def update(self, n=1):
        pass


def run(model, batches, make_hook):
    loss_dict = {}
    handles = [
        model.get_submodule(name).register_forward_hook(make_hook(name, post, stat, loss_dict), with_kwargs=True)
        for name, post, stat in groups()
    ]
    t0 = time.perf_counter()
    with torch.inference_mode():
        for b in batches:
            model(input_ids=b, use_cache=False)
    dt = time.perf_counter() - t0
    for h in handles:
        h.remove()
    return dt, loss_dict


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--batches", type=int, default=2)
    ap.add_argument("--batch-size", type=int, default=2)
    ap.add_argument("--seq", type=int, default=128)
    ap.add_argument("--n-grid", type=int, default=20)
    ap.add_argument("--repeat", type=int, default=2)
    opts = ap.parse_args()
    missing = [n for n in ("fake_quantize", "suspend_forward_hooks") if not hasattr(qor_core, n)]
    if missing:
        # A build without the numerics or runtime areas: their plain versions stand in on both sides.
        print(f"note: this build lacks {', '.join(missing)}; the plain PyTorch versions stand in")
        qor_core.fake_quantize = lambda t, q_dtype, quant_scheme, is_act, quant_group_size=None: \
            py_fake_quantize_uint4(t, quant_group_size)
        qor_core.suspend_forward_hooks = py_suspend

    torch.manual_seed(0)
    cfg = transformers.LlamaConfig(vocab_size=256, hidden_size=1024, intermediate_size=2816, num_hidden_layers=1,
                                   num_attention_heads=16, num_key_value_heads=8, max_position_embeddings=512)
    model = transformers.LlamaForCausalLM(cfg).eval()
    batches = [torch.randint(0, 256, (opts.batch_size, opts.seq)) for _ in range(opts.batches)]

    stats = {}
    maker = qor_core.make_mean_input_stats_hook(stats, 0)
    hs = [m.register_forward_hook(maker(n)) for n, m in model.named_modules() if isinstance(m, torch.nn.Linear)]
    with torch.inference_mode():
        for b in batches:
            model(input_ids=b, use_cache=False)
    for h in hs:
        h.remove()

    def qor_hook(name, post, stat, loss_dict):
        return qor_core.make_awq_search_hook(
            module_name=name, inp_stat=stats[stat], target_weights=[model.get_parameter(p) for p in post],
            loss_dict=loss_dict, quant_dtype=qor_core.QuantDtype.UINT4, pbar=NoBar(),
            quant_scheme=qor_core.QuantScheme.PER_GROUP, n_grid=opts.n_grid, quant_group_size=GROUP)

    def py_hook(name, post, stat, loss_dict):
        return make_py_hook(name, stats[stat], [model.get_parameter(p) for p in post], loss_dict, opts.n_grid)

    torch.set_num_threads(torch.get_num_threads())
    # The forward of the block itself, without hooks, for reference.
    t0 = time.perf_counter()
    with torch.inference_mode():
        for b in batches:
            model(input_ids=b, use_cache=False)
    plain_forward = time.perf_counter() - t0

    qor_times, py_times = [], []
    for _ in range(opts.repeat):
        dt, qor_losses = run(model, batches, qor_hook)
        qor_times.append(dt)
        dt, py_losses = run(model, batches, py_hook)
        py_times.append(dt)
    calls = len(groups()) * len(batches)
    tq, tp = min(qor_times) / calls, min(py_times) / calls
    print(f"hidden 1024, intermediate 2816, {len(batches)} batches of {opts.batch_size}x{opts.seq} tokens, "
          f"n_grid {opts.n_grid}, group {GROUP}, threads {torch.get_num_threads()}")
    print(f"block forward without hooks: {plain_forward / len(batches) * 1e3:.1f} ms per batch")
    print(f"qor_core search:    {tq * 1e3:8.1f} ms per group and batch")
    print(f"plain PyTorch:      {tp * 1e3:8.1f} ms per group and batch")
    print(f"ratio (plain / qor_core): {tp / tq:.2f}")
    for name, *_ in groups():
        cq = min(qor_losses[name], key=qor_losses[name].get)
        cp = min(py_losses[name], key=py_losses[name].get)
        print(f"  {name}: chosen ratio qor_core {cq}, plain {cp}")


if __name__ == "__main__":
    main()
