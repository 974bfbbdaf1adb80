"""qor_core side by side with llm-compressor on the CPU: one process per quantize run and per
perplexity evaluation, the same thread count everywhere, the same calibration and evaluation ids.

    python bench/peer/run.py [--threads 8] [--pairs int8-l0,awq] [--sides qor,peer]

Run `make bench-peer` on a fresh clone: it builds qor_core, sets up bench/peer/.venv, prepares
the models and tokens (bench/peer/prepare.py) and runs this. Logs and checkpoints go to
bench/peer/work/; the figures of the last run to bench/peer/work/results.json.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import resource
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import common  # noqa: E402

OURS = common.ROOT / ".venv" / "bin" / "python"
PEER = common.HERE / ".venv" / "bin" / "python"

# name, model key, qor_side quantize arguments, reader kind, peer recipe
PAIRS = [
    ("int8-l0", "small", ["int8", "--level", "0"], "int8", "w8a8"),
    ("int8-l1", "small", ["int8", "--level", "1"], "int8", "w8a8"),
    ("fp8-l0", "small", ["fp8", "--level", "0"], "fp8_static", "fp8"),
    ("fp8-l1", "small", ["fp8", "--level", "1"], "fp8_static", "fp8"),
    ("fp8-dynamic", "small", ["fp8", "--dynamic"], "fp8_dynamic", "fp8_dynamic"),
    ("awq", "large_cut", ["awq"], "awq", "awq"),
]
QOR_LABEL = {"int8-l0": "int8, level 0", "int8-l1": "int8, level 1", "fp8-l0": "fp8, level 0",
             "fp8-l1": "fp8, level 1", "fp8-dynamic": "fp8, dynamic=True", "awq": "awq, level 1"}
PEER_LABEL = {"w8a8": "SmoothQuant 0.8 + W8A8", "fp8": "FP8", "fp8_dynamic": "FP8_DYNAMIC",
              "awq": "AWQ W4A16_ASYM g128"}
CPU_RATIO_TARGET, PPL_SLACK = 0.5, 0.02
KL_JUDGED = {"large_cut"}  # models whose quality is judged by next-token KL, not perplexity


def child(python: Path, script: str, args: list[str], threads: int, log: Path) -> dict:
    """Run one child to its end; its own figures plus the parent's view of its whole process."""
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), MKL_NUM_THREADS=str(threads), TQDM_DISABLE="1",
               TOKENIZERS_PARALLELISM="false", PYTHONWARNINGS="ignore")
    cmd = [str(python), str(common.HERE / script), *args, "--threads", str(threads)]
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    load = os.getloadavg()[0]
    t0 = time.perf_counter()
    log.parent.mkdir(parents=True, exist_ok=True)
    with log.open("w") as out:
        out.write(" ".join(cmd) + "\n")
        out.flush()
        proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=out, text=True, env=env)
        out.write(proc.stdout)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    lines = [ln for ln in proc.stdout.splitlines() if ln.startswith("RESULT ")]
    if proc.returncode != 0 or not lines:
        tail = log.read_text().strip().splitlines()[-1:] or ["no output"]
        raise RuntimeError(f"{script} {' '.join(args)} failed ({proc.returncode}): {tail[0][:200]} (see {log})")
    result = json.loads(lines[-1][len("RESULT "):])
    result["process_wall_s"] = time.perf_counter() - t0
    result["process_cpu_s"] = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    result["load_1min"] = [load, os.getloadavg()[0]]
    result["threads"] = threads
    result["when"] = time.strftime("%Y-%m-%d %H:%M")
    return result


def run_pair(name, model_key, qor_args, kind, recipe, models, threads, results, sides, eval_only=False) -> None:
    model = models[model_key]
    out, logs = common.WORK / "out", common.WORK / "logs"
    if eval_only:
        for side, key in (("qor", f"qor-{name}"), ("peer", f"peer-{recipe}")):
            if side in sides and (key not in results or not (out / key).is_dir()):
                raise RuntimeError(f"{key}: no earlier run saved a checkpoint to evaluate again")
    for side, python, script in (("qor", OURS, "qor_side.py"), ("peer", PEER, "peer_side.py")):
        key = f"orig-{side}-{model_key}"
        if side in sides and key not in results:
            results[key] = child(python, script, ["eval", model], threads, logs / f"{key}.log")
    peer_key = f"peer-{recipe}"
    if "peer" in sides and (eval_only or peer_key not in results):
        saved = out / peer_key
        if not eval_only:
            results[peer_key] = child(PEER, "peer_side.py", ["quantize", recipe, model, str(saved)], threads,
                                      logs / f"{peer_key}.log")
        ppl = child(PEER, "peer_side.py", ["eval", model, "--saved", str(saved)], threads, logs / f"{peer_key}-eval.log")
        results[peer_key] = dict(results[peer_key], ppl=ppl["ppl"], ppl_loaded=ppl["ppl_loaded"], kl=ppl["kl"])
    if "qor" not in sides:
        return
    saved = out / f"qor-{name}"
    if eval_only:
        qor = dict(results[f"qor-{name}"])
    else:
        qor = child(OURS, "qor_side.py", ["quantize", qor_args[0], model, str(saved), *qor_args[1:]], threads,
                    logs / f"qor-{name}.log")
        qor["commit"] = subprocess.run(["git", "-C", str(common.ROOT), "rev-parse", "--short", "HEAD"],
                                       capture_output=True, text=True).stdout.strip()
    ppl = child(OURS, "qor_side.py", ["eval", model, "--saved", str(saved), "--kind", kind], threads,
                logs / f"qor-{name}-eval.log")
    qor.update(ppl=ppl["ppl"], kl=ppl["kl"], ppl_loaded=ppl["ppl_loaded"])
    results[f"qor-{name}"] = qor


def ppl(x: float, sign: str = "") -> str:
    """Three decimals; three significant digits for the huge values of a model that predicts nothing."""
    return f"{x:{sign}.3f}" if abs(x) < 1e5 else f"{x:{sign}.3g}"


def table(results: dict) -> list[str]:
    rows = ["| qor_core | peer recipe | model | wall s qor / peer | CPU s qor / peer | qor/peer CPU | "
            "peak RSS MB qor / peer | ppl original | ppl qor (Δ) | ppl peer (Δ) | as loaded qor / peer | KL qor / peer | "
            "targets |",
            "|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for name, model_key, _, _, recipe in PAIRS:
        needed = [f"qor-{name}", f"peer-{recipe}", f"orig-qor-{model_key}", f"orig-peer-{model_key}"]
        if any(k not in results for k in needed):
            continue
        q, p = results[f"qor-{name}"], results[f"peer-{recipe}"]
        base_q, base_p = results[f"orig-qor-{model_key}"]["ppl"], results[f"orig-peer-{model_key}"]["ppl"]
        dq, dp = q["ppl"] - base_q, p["ppl"] - base_p
        ratio = q["cpu_s"] / p["cpu_s"]
        cpu_ok = ratio <= CPU_RATIO_TARGET
        if model_key in KL_JUDGED:
            # The cut model predicts no better than chance: its perplexity says nothing, so the
            # quality is judged by how far each side moved the next-token distributions.
            quality_ok = "kl" in q and "kl" in p and q["kl"] <= p["kl"]
            quality = "KL " + ("ok" if quality_ok else "> peer")
        else:
            quality_ok = dq <= dp + PPL_SLACK
            quality = "ppl " + ("ok" if quality_ok else "> peer + 0.02")
            if "ppl_loaded" in q:
                # Also with activations quantized, as each side's checkpoint runs in an engine.
                loaded_ok = q["ppl_loaded"] - base_q <= p["ppl_loaded"] - base_p + PPL_SLACK
                quality += "; as loaded " + ("ok" if loaded_ok else "> peer + 0.02")
        target = ("met" if cpu_ok and quality_ok else "not met") + f" (CPU {'ok' if cpu_ok else '> 0.5'}, {quality})"
        kl = f"{q['kl']:.4f} / {p['kl']:.4f}" if "kl" in q and "kl" in p else "-"
        loaded = (ppl(q["ppl_loaded"]) if "ppl_loaded" in q else "-") + f" / {ppl(p['ppl_loaded'])}"
        base = ppl(base_q) if abs(base_q - base_p) <= 5e-4 * base_q else f"{ppl(base_q)} / {ppl(base_p)}"
        model = "SmolLM2-135M" if model_key == "small" else "SmolLM2-1.7B, 4 blocks"
        rows.append(f"| {QOR_LABEL[name]} | {PEER_LABEL[recipe]} | {model} | {q['wall_s']:.1f} / {p['wall_s']:.1f} | "
                    f"{q['cpu_s']:.0f} / {p['cpu_s']:.0f} | {ratio:.2f} | {q['peak_rss_mb']:.0f} / "
                    f"{p['peak_rss_mb']:.0f} | {base} | {ppl(q['ppl'])} ({ppl(dq, '+')}) | {ppl(p['ppl'])} ({ppl(dp, '+')}) | "
                    f"{loaded} | {kl} | {target} |")
    return rows


def cpu_model() -> str:
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            return line.split(":", 1)[1].strip()
    return platform.processor() or "unknown"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--pairs", default=",".join(p[0] for p in PAIRS), help="comma-separated pair names")
    parser.add_argument("--table", action="store_true", help="only print the table of results.json")
    parser.add_argument("--eval-only", action="store_true",
                        help="evaluate the checkpoints the last run saved again, without quantizing")
    parser.add_argument("--sides", default="qor,peer",
                        help="qor, peer or qor,peer: the sides to run; the other side's figures come from the last run")
    args = parser.parse_args()
    names = [] if args.table else args.pairs.split(",")
    unknown = set(names) - {p[0] for p in PAIRS}
    if unknown:
        parser.error(f"unknown pairs {sorted(unknown)}; known: {[p[0] for p in PAIRS]}")
    for python, what in ((OURS, "make build"), (PEER, "bench/peer/setup.sh")):
        if not python.exists():
            sys.exit(f"{python} is missing: run {what} first (or make bench-peer)")
    models = json.loads((common.WORK / "models.json").read_text())
    store = common.WORK / "results.json"
    previous = json.loads(store.read_text()) if store.exists() else {}
    sides = set(args.sides.split(","))
    if not sides <= {"qor", "peer"}:
        parser.error("--sides takes qor, peer or qor,peer")
    # What this run does not measure again (other pairs, the other side) comes from earlier runs.
    results = {k: v for k, v in previous.get("runs", {}).items() if v.get("threads") == args.threads}
    # The originals' perplexities do not depend on qor_core: they are measured once per environment.
    for side in sides if not args.eval_only else ():
        for name, *_, recipe in PAIRS:
            if name in names:
                results.pop(f"qor-{name}" if side == "qor" else f"peer-{recipe}", None)

    started, load0 = time.strftime("%Y-%m-%d %H:%M"), os.getloadavg()
    fresh: dict = {}

    def save() -> None:
        # Merged into the file as it is now, so that runs of the two sides side by side keep both.
        runs = json.loads(store.read_text()).get("runs", {}) if store.exists() else {}
        runs.update(fresh)
        store.write_text(json.dumps({"runs": runs}, indent=2))

    by_name = {p[0]: p for p in PAIRS}
    for name in names:  # in the order given
        print(f"---- {name}", flush=True)
        before = dict(results)
        try:
            run_pair(*by_name[name], models, args.threads, results, sides, args.eval_only)
        except RuntimeError as err:
            print(f"{name}: {err}", flush=True)
        fresh.update({k: v for k, v in results.items() if before.get(k) is not v})
        save()
    results.update({k: v for k, v in json.loads(store.read_text())["runs"].items()
                    if k not in fresh and v.get("threads") == args.threads})
    header = f"CPU: {cpu_model()} ({os.cpu_count()} logical CPUs), {args.threads} threads per run"
    if names:
        header += (f"; started {started}, load average at start {load0[0]:.1f} / {load0[1]:.1f} / {load0[2]:.1f}, "
                   "at end " + " / ".join(f"{x:.1f}" for x in os.getloadavg()))
    rows = table(results)
    print(header)
    print("\n".join(rows))
    for key, r in sorted(results.items()):
        if "cpu_s" in r:
            print(f"  {key}: measured {r['when']}, load average {r['load_1min'][0]:.1f} -> {r['load_1min'][1]:.1f}"
                  + (f", qor_core {r['commit']}" if "commit" in r else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
