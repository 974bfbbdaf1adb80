import logging
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))

import standins  # noqa: E402


@pytest.fixture
def filled(qor, monkeypatch):
    """The module, with stand-ins for the definitions of other areas that it lacks so far."""
    standins.fill_missing(qor, monkeypatch)
    return qor


@pytest.fixture
def qor_log(caplog):
    """Records of the "QOR" logger, as (level name, message) pairs."""
    caplog.set_level(logging.INFO, logger="QOR")

    def records():
        return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "QOR"]

    return records
