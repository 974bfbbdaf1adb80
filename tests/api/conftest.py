import logging
import shutil
from pathlib import Path

import pytest
import transformers

import qor_core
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


@pytest.fixture
def ckpt(tiny_llama, tmp_path):
    """A private copy of the tiny Llama checkpoint."""
    return Path(shutil.copytree(tiny_llama, tmp_path / "ckpt"))


@pytest.fixture
def out(tmp_path):
    return tmp_path / "out"


class FakeStage:
    def __init__(self, error=None):
        self.error = error
        self.ctx = None

    def validate(self):
        return "ignored"

    def run(self, *, ctx):
        self.ctx = ctx
        if self.error is not None:
            raise self.error


@pytest.fixture
def fake_pipeline(monkeypatch):
    """Replaces the pipeline builder; `stage.error` makes the run fail."""
    stage = FakeStage()
    calls = []

    class Builder:
        use_calibration = True

        def __init__(self, *args, **kwargs):
            calls.append((args, kwargs))

        def build(self):
            return stage

    monkeypatch.setattr(qor_core, "QuantPipelineBuilder", Builder)
    stage.calls = calls
    return stage
