import logging

import pytest
import transformers

import tiny_models


@pytest.fixture(scope="session")
def tiny_tokenizer(tiny_llama):
    return transformers.AutoTokenizer.from_pretrained(tiny_llama)


@pytest.fixture(scope="session")
def calib(tiny_tokenizer):
    return tiny_models.calib_batches(tiny_tokenizer, n=8, length=16)


@pytest.fixture
def no_weight_load(monkeypatch):
    """Fails the test if any model weights are loaded."""

    def refuse(cls, *args, **kwargs):
        raise AssertionError(f"{cls.__name__}.from_pretrained was called")

    monkeypatch.setattr(transformers.PreTrainedModel, "from_pretrained", classmethod(refuse))


class Records(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append(record)


@pytest.fixture
def qor_log():
    handler = Records()
    logger = logging.getLogger("QOR")
    logger.addHandler(handler)
    yield handler.records
    logger.removeHandler(handler)
