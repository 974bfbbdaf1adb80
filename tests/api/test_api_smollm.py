"""`quantize` on a real small model from the Hugging Face hub (skipped when it cannot be reached)."""

import json
from pathlib import Path

import pytest
import torch
import transformers

import qor_core
import reader

MODEL = "HuggingFaceTB/SmolLM2-135M-Instruct"
EXAMPLES = Path(__file__).parents[2] / "examples" / "data"


@pytest.fixture(scope="module")
def smollm():
    try:
        from huggingface_hub import snapshot_download

        return Path(snapshot_download(MODEL))
    except Exception as err:
        pytest.skip(f"{MODEL} cannot be downloaded from the Hugging Face hub here: {type(err).__name__}: {err}")


@pytest.fixture(scope="module")
def samples(smollm):
    tok = transformers.AutoTokenizer.from_pretrained(smollm)
    text = (EXAMPLES / "calib.txt").read_text()
    ids = tok(text, return_tensors="pt")["input_ids"][0]
    return [{"input_ids": ids[i : i + 64], "attention_mask": torch.ones(64, dtype=torch.long)}
            for i in range(0, 8 * 64, 64)]


def eval_ids(smollm):
    tok = transformers.AutoTokenizer.from_pretrained(smollm)
    return tok((EXAMPLES / "eval.txt").read_text(), return_tensors="pt")["input_ids"][:, :256]


@pytest.mark.parametrize("method, kwargs, kind", [("int8", {}, "int8"), ("fp8", {}, "fp8_static")])
def test_smollm_end_to_end(smollm, samples, tmp_path, method, kwargs, kind):
    out = tmp_path / "out"
    qor_core.quantize(str(smollm), method, str(out), samples, batch_size=4, device="cpu", offload=False, **kwargs)
    cfg = json.loads((out / "config.json").read_text())
    assert cfg["quantization_config"]["quant_method"] == method
    saved = reader.load_tensors(out)
    layers = reader.quantized_layers(saved, kind)
    assert len(layers) == 7 * cfg["num_hidden_layers"]
    assert (out / "tokenizer.json").is_file()

    rebuilt = reader.rebuild(out, kind, tmp_path / "rebuilt", transformers.LlamaForCausalLM, torch.float32)
    reference = transformers.LlamaForCausalLM.from_pretrained(smollm, dtype=torch.float32)
    ids = eval_ids(smollm)
    with torch.no_grad():
        ppl_ref = torch.exp(reference(input_ids=ids, labels=ids).loss).item()
        ppl_q = torch.exp(rebuilt(input_ids=ids, labels=ids).loss).item()
    assert ppl_q < ppl_ref * 1.25, (ppl_ref, ppl_q)


def test_smollm_awq_is_refused_clearly(smollm, samples, tmp_path):
    out = tmp_path / "out"
    with pytest.raises(qor_core.QORException) as info:
        qor_core.quantize(str(smollm), "awq", str(out), samples, batch_size=4, device="cpu", offload=False)
    assert "128" in str(info.value)
    assert not (out / "config.json").exists()
