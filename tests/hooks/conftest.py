"""Tiny random models of the Llama family, loaded the way a run loads them."""

import pytest
import torch
import transformers

import tiny_models

# family -> (builder of the saved checkpoint, loader class, block prefix in the loaded model)
FAMILIES = {
    "llama": (lambda d: tiny_models.make_checkpoint(d, "llama"), transformers.LlamaForCausalLM, "model.layers."),
    "mistral": (lambda d: tiny_models.make_checkpoint(d, "mistral"), transformers.MistralForCausalLM, "model.layers."),
    "qwen2": (lambda d: tiny_models.make_checkpoint(d, "qwen2"), transformers.Qwen2ForCausalLM, "model.layers."),
    # Solar checkpoints use the Llama layout; only config.json names another architecture.
    "solar": (
        lambda d: tiny_models.make_checkpoint(d, "llama", architectures=["SolarForCausalLM"]),
        transformers.LlamaForCausalLM,
        "model.layers.",
    ),
    "qwen2_vl": (
        lambda d: tiny_models.make_qwen2_vl_checkpoint(d),
        transformers.Qwen2VLForConditionalGeneration,
        "model.language_model.layers.",
    ),
}


class Loaded:
    def __init__(self, path, config, model, prefix):
        self.path, self.config, self.model, self.prefix = path, config, model, prefix


@pytest.fixture(scope="session", params=list(FAMILIES))
def loaded(request, tmp_path_factory):
    build, model_cls, prefix = FAMILIES[request.param]
    path = build(tmp_path_factory.mktemp(request.param))
    config = transformers.AutoConfig.from_pretrained(path)
    with torch.inference_mode():
        model = model_cls.from_pretrained(path, config=config)
    return Loaded(path, config, model, prefix)
