import pytest
import torch
import transformers


@pytest.fixture
def llama(tiny_llama):
    """A fresh tiny Llama model loaded from the shared checkpoint, in eval mode."""
    model = transformers.LlamaForCausalLM.from_pretrained(tiny_llama)
    return model.eval()


@pytest.fixture
def input_ids():
    torch.manual_seed(1)
    return torch.randint(4, 100, (2, 12))
