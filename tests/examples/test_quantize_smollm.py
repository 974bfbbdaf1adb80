"""examples/quantize_smollm.py: the stand-in model only when the hub cannot be reached, never in --out.

The hub's answers are faked at the HTTP session, below huggingface_hub and Transformers, so that
their own error handling and wrapping run as they do against the real hub; nothing goes to the
network.
"""

import json
import sys
from pathlib import Path

import pytest
import requests
import torch

ROOT = Path(__file__).resolve().parents[2]
CALIB = ROOT / "examples" / "data" / "calib.txt"
sys.path.insert(0, str(ROOT / "examples"))

import quantize_smollm  # noqa: E402

NAME = "qor-tests/no-such-model"  # never in the local cache


def http_answer(status, error_code=None, message=""):
    def answer(session, method, url, **kwargs):
        response = requests.Response()
        response.status_code, response.reason, response.url = status, message, url
        response.request = requests.Request(method, url).prepare()
        if error_code:
            response.headers["X-Error-Code"] = error_code
        response._content = json.dumps({"error": message}).encode()
        return response

    return answer


def raises(error):
    def answer(session, method, url, **kwargs):
        raise error

    return answer


def offline_adapter_error():
    from huggingface_hub.errors import OfflineModeIsEnabled

    return OfflineModeIsEnabled("Cannot reach https://huggingface.co: offline mode is enabled.")


UNREACHABLE = {
    "no connection": raises(requests.exceptions.ConnectionError("Failed to resolve 'huggingface.co'")),
    "timeout": raises(requests.exceptions.ReadTimeout("Read timed out.")),
    "offline session": raises(offline_adapter_error()),  # what the session does with HF_HUB_OFFLINE=1
    "hub down": http_answer(503, message="Service Unavailable"),
}
ANSWERED = {
    # the hub's answer to a name it does not have, and without a token
    "404 no such repository": (http_answer(404, "RepoNotFound", "Repository not found"),
                               "is not a valid model identifier"),
    "401 no such repository": (http_answer(401, message="Invalid username or password."),
                               "is not a valid model identifier"),
    "gated": (http_answer(403, "GatedRepo", "Access to this model is restricted"), "gated repo"),
    "404 without an error code": (http_answer(404, message="Not Found"), "The hub answered: 404"),
    # a caching proxy that serves only some models: huggingface_hub reports it as a failed
    # connection, the hub's answer is in the chain
    "403 proxy": (http_answer(403, message="Forbidden"), "The hub answered: 403"),
}


@pytest.fixture
def hub(monkeypatch):
    """Fake the hub's answer; returns a setter. huggingface_hub retries connection errors and 503s
    five times with waits of 1 to 8 s, which are skipped here."""
    import huggingface_hub.utils._http as hub_http
    import transformers.utils.hub

    # online, whatever HF_HUB_OFFLINE says where the tests run; the offline test turns it on
    monkeypatch.setattr(transformers.utils.hub, "_is_offline_mode", False)

    def answer_with(fake):
        monkeypatch.setattr(requests.Session, "request", fake)
        monkeypatch.setattr(hub_http.time, "sleep", lambda seconds: None)

    return answer_with


@pytest.fixture
def run(monkeypatch, tmp_path):
    """Run the example's main() with `quantize` faked; the default output folder is under tmp_path."""
    calls = []

    def fake_quantize(model, method, save_dir, samples, **kwargs):
        calls.append((model, Path(save_dir)))
        Path(save_dir).mkdir(parents=True)
        (Path(save_dir) / "config.json").write_text(
            json.dumps({"quantization_config": {"quant_method": method}, "qor_version": "test"}))

    monkeypatch.setattr(quantize_smollm, "HERE", tmp_path / "examples")
    monkeypatch.setattr(quantize_smollm.qor_core, "quantize", fake_quantize)

    def main(*argv):
        monkeypatch.setattr(sys, "argv", ["quantize_smollm.py", "--calib", str(CALIB), *argv])
        return quantize_smollm.main(), calls

    return main


@pytest.mark.parametrize("answer", UNREACHABLE.values(), ids=UNREACHABLE.keys())
def test_unreachable_hub_quantizes_the_stand_in_into_the_default_folder(hub, run, tmp_path, capsys, answer):
    hub(answer)
    status, calls = run("--model", NAME)
    assert status == 0
    [(model, out)] = calls
    assert Path(model).name == "tiny-llama" and Path(model).parent != tmp_path / "examples"
    assert out == tmp_path / "examples" / "out" / "tiny-llama-int8"
    shown = capsys.readouterr().out
    assert f"The Hugging Face hub cannot be reached for {NAME}" in shown and "tiny random" in shown


def test_offline_mode_counts_as_unreachable(hub, run, monkeypatch):
    import transformers.utils.hub

    hub(raises(AssertionError("offline mode sends no request")))
    monkeypatch.setattr(transformers.utils.hub, "_is_offline_mode", True)
    status, [(model, _)] = run("--model", NAME)
    assert status == 0 and Path(model).name == "tiny-llama"


@pytest.mark.parametrize("answer", UNREACHABLE.values(), ids=UNREACHABLE.keys())
def test_unreachable_hub_writes_nothing_into_a_named_folder(hub, run, tmp_path, capsys, answer):
    hub(answer)
    out = tmp_path / "mine"
    status, calls = run("--model", NAME, "--out", str(out))
    assert status == 1 and calls == []
    assert not out.exists() and not (tmp_path / "examples" / "out").exists()
    assert f"Not writing a tiny random stand-in for {NAME} into {out}" in capsys.readouterr().err


@pytest.mark.parametrize("out_given", [False, True], ids=["default out", "--out"])
@pytest.mark.parametrize("answer, shown", ANSWERED.values(), ids=ANSWERED.keys())
def test_a_hub_answer_stops_with_the_loaders_message(hub, run, tmp_path, capsys, answer, shown, out_given):
    hub(answer)
    out = tmp_path / "mine"
    status, calls = run("--model", NAME, *(["--out", str(out)] if out_given else []))
    assert status == 1 and calls == []
    assert not out.exists() and not (tmp_path / "examples" / "out").exists()
    text = capsys.readouterr()
    assert f"Cannot load {NAME}: OSError: " in text.err and shown in text.err
    assert "cannot be reached" not in text.out


def test_a_local_checkpoint_goes_where_asked_without_the_hub(hub, run, tiny_llama, tmp_path):
    hub(raises(AssertionError("a local folder needs no hub")))
    status, calls = run("--model", str(tiny_llama), "--out", str(tmp_path / "mine"), "--samples", "2",
                        "--seq-len", "8")
    assert status == 0 and calls == [(str(tiny_llama), tmp_path / "mine")]


def test_the_readmes_first_call_is_the_demos(tiny_llama, tmp_path, monkeypatch):
    """The README's first snippet makes the samples and passes the arguments that `make demo` does."""
    import transformers

    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    snippet = readme.split("```python\n", 1)[1].split("```", 1)[0]
    load_tokenizer = transformers.AutoTokenizer.from_pretrained
    monkeypatch.setattr(transformers.AutoTokenizer, "from_pretrained", lambda name, *a, **k: load_tokenizer(tiny_llama))
    calls = []

    def record(model, method, save_dir, samples, **kwargs):
        calls.append((model, method, Path(save_dir), samples, {k: v for k, v in kwargs.items() if v is not None}))

    monkeypatch.setattr(quantize_smollm.qor_core, "quantize", record)
    monkeypatch.chdir(ROOT)
    exec(compile(snippet, "README.md", "exec"), {})

    def record_and_write(model, method, save_dir, samples, **kwargs):
        record(model, method, save_dir, samples, **kwargs)
        Path(save_dir).mkdir(parents=True)
        (Path(save_dir) / "config.json").write_text(json.dumps({"quantization_config": {}, "qor_version": "test"}))

    monkeypatch.setattr(quantize_smollm.qor_core, "quantize", record_and_write)
    monkeypatch.setattr(quantize_smollm, "HERE", tmp_path / "examples")
    monkeypatch.setattr(sys, "argv", ["quantize_smollm.py", "--model", str(tiny_llama), "--calib", str(CALIB)])
    assert quantize_smollm.main() == 0

    [(model, method, out, samples, kwargs), (demo_model, demo_method, demo_out, demo_samples, demo_kwargs)] = calls
    assert model == quantize_smollm.MODEL and demo_model == str(tiny_llama)
    assert method == demo_method == "int8" and kwargs == demo_kwargs
    assert out == Path("examples/out") / f"{Path(model).name}-int8"
    assert demo_out == tmp_path / "examples" / "out" / f"{Path(demo_model).name}-int8"
    assert len(samples) == len(demo_samples) > 1
    assert all(s.keys() == d.keys() and all(torch.equal(s[k], d[k]) for k in s) for s, d in zip(samples, demo_samples))
