import importlib.metadata
import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))

import tiny_models  # noqa: E402


@pytest.fixture(scope="session")
def tiny_llama(tmp_path_factory):
    """A saved tiny random Llama checkpoint (read-only: copy it before changing it)."""
    return tiny_models.make_checkpoint(tmp_path_factory.mktemp("tiny_llama"), "llama")


@pytest.fixture
def qor():
    import qor_core

    return qor_core


@pytest.fixture(autouse=True)
def installed_version(monkeypatch):
    """The version `quantize` writes; a stand-in when the distribution is not installed here."""
    import qor_core

    try:
        return importlib.metadata.version("qor-core")
    except importlib.metadata.PackageNotFoundError:
        monkeypatch.setattr(qor_core, "get_installed_version", lambda: "0.0.test")
        return "0.0.test"
