"""examples/check_checkpoint.py: every saved layout is read back and runs close to the original."""

import json
import re
import shutil
import sys
import tempfile
from pathlib import Path

import pytest
import torch

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "examples"))

import check_checkpoint  # noqa: E402
import tiny_models  # noqa: E402


@pytest.mark.parametrize("config, layout", [
    ({"quant_method": "fp8", "activation_scheme": "static"}, "fp8_static"),
    ({"quant_method": "fp8", "activation_scheme": "dynamic"}, "fp8_dynamic"),
    ({"quant_method": "int8"}, "int8"),
    ({"bits": 4, "group_size": 128, "quant_method": "awq", "version": "gemm", "zero_point": True}, "awq"),
])
def test_layout_from_the_quantization_config(config, layout):
    assert check_checkpoint.saved_layout({"quantization_config": config}) == layout


@pytest.mark.parametrize("config", [{}, {"quantization_config": {"quant_method": "gptq"}}])
def test_a_checkpoint_not_saved_by_qor_core_is_refused(config):
    with pytest.raises(SystemExit, match="no quantization_config of qor_core's"):
        check_checkpoint.saved_layout(config)


@pytest.mark.parametrize("method", ["int8", "fp8", "awq"])
def test_saved_checkpoint_runs_close_to_the_original(qor, tiny_llama, tmp_path, monkeypatch, capsys, method):
    source = tmp_path / "source"
    shutil.copytree(tiny_llama, source)
    calib = [{"input_ids": torch.arange(16) % 40 + 4, "attention_mask": torch.ones(16, dtype=torch.long)}] * 4
    out = tmp_path / "out"
    qor.quantize(str(source), method, str(out), calib, batch_size=4, device="cpu", pedantic_level=0)
    text = tmp_path / "text.txt"
    text.write_text(" ".join(tiny_models.CALIB_TEXT * 4))
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))

    monkeypatch.setattr(sys, "argv", ["check_checkpoint.py", str(out), "--original", str(source),
                                      "--text", str(text), "--new-tokens", "3"])
    assert check_checkpoint.main() == 0
    shown = capsys.readouterr().out
    layout = check_checkpoint.saved_layout(json.loads((out / "config.json").read_text()))
    assert f"{out}: {layout}, 14 quantized layers dequantized" in shown  # 7 linears in each of 2 blocks
    ppl = [float(x) for x in re.findall(r"perplexity ([0-9.]+)", shown)]
    kl = float(re.search(r"KL of the checkpoint from it ([0-9.]+)", shown).group(1))
    # codes read as weights, or a scale or zero point lost, move these by orders of magnitude
    assert len(ppl) == 2 and abs(ppl[0] - ppl[1]) < 0.02 * ppl[1]
    assert kl < 0.01
    assert not list(tmp_path.glob("qor-check-*"))  # the rebuilt float copy is removed
