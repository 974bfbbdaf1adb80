"""The coloured "QOR" logger and version reporting."""

import io
import json
import logging
import sys
import types

import pytest

import qor_core as q

COLOURS = {10: "\033[38;20m", 20: "\033[38;20m", 30: "\033[33;20m", 40: "\033[31;20m", 50: "\033[31;1m",
           0: "\033[38;20m", 15: "\033[38;20m", 25: "\033[38;20m", 60: "\033[38;20m"}


def make_record(level, msg="hello %s", args=("x",)):
    return logging.LogRecord("QOR", level, __file__, 1, msg, args, None)


@pytest.mark.parametrize("level", sorted(COLOURS))
def test_colour_by_level(level):
    out = q.ColorFormatter().format(make_record(level))
    assert out.startswith(COLOURS[level]) and out.endswith("\033[0m")
    body = out[len(COLOURS[level]):-len("\033[0m")]
    assert body.endswith(f": QOR {logging.getLevelName(level)}: hello x")


def test_formatter_ignores_arguments_and_reads_through_instance():
    a = q.ColorFormatter(fmt="%(message)s", datefmt="%H")
    b = q.ColorFormatter()
    rec = make_record(30)
    assert a.format(rec) == b.format(rec)
    assert b.datefmt == "%Y-%m-%d %H:%M:%S"
    assert set(q.ColorFormatter.FORMATS) == {10, 20, 30, 40, 50}
    with pytest.raises(TypeError, match="Missing required positional argument"):
        b.format()
    assert b.format(record=rec) == b.format(rec)


def test_get_logger_adds_a_handler_each_call(monkeypatch):
    monkeypatch.setenv("QOR_LOG_LEVEL", "DEBUG")
    name = "qor-test-logger"
    lg = q.get_logger(name)
    q.get_logger(name=name)
    try:
        assert lg.level == logging.DEBUG
        assert len(lg.handlers) == 2
        assert all(isinstance(h.formatter, q.ColorFormatter) for h in lg.handlers)
    finally:
        lg.handlers.clear()
    with pytest.raises(TypeError, match="Missing required positional argument"):
        q.get_logger()


def test_module_logger():
    assert q.logger is logging.getLogger("QOR")
    assert q.logger.level == logging.INFO


class FakeResponse:
    def __init__(self, payload):
        self.body = json.dumps(payload).encode()
        self.closed = False

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.closed = True

    def read(self):
        return self.body


@pytest.fixture
def index(monkeypatch):
    calls = []

    def fake_urlopen(url, timeout=None):
        calls.append((url, timeout))
        return FakeResponse({"info": {"version": index.latest}})

    index.latest = "0.10"
    index.calls = calls
    monkeypatch.setattr(q, "urlopen", fake_urlopen)
    return index


def test_latest_version_query(index):
    assert str(q.get_latest_version()) == "0.10"
    url, timeout = index.calls[0]
    assert url == q.PACKAGE_INDEX_URL + "/qor-core/json"
    assert url.startswith("https://")
    assert timeout is not None and timeout > 0


class LeavingResponse:
    """A response that records what its __exit__ receives (and the exception being handled there)."""

    def __init__(self, body, exit_error=None):
        self.body = body
        self.exit_error = exit_error
        self.exits = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.exits.append((*exc, sys.exc_info()[1]))
        if self.exit_error:
            raise self.exit_error

    def read(self):
        return self.body


def tracebacks(tb):
    """The traceback entries from `tb` on, innermost last."""
    out = []
    while tb is not None:
        out.append(tb)
        tb = tb.tb_next
    return out


def read_in_python(response):
    """The same read written as a `with` statement: the reference for how the scope is left."""
    with response as r:
        return json.loads(r.read())["info"]["version"]


@pytest.mark.parametrize("body", [b'{"info": {"version": "0.9"}}', b"not json"])
@pytest.mark.parametrize("exit_error", [None, OSError("close failed")])
def test_response_is_left_as_a_with_statement_leaves_it(monkeypatch, body, exit_error):
    outcomes = []
    for read in (read_in_python, lambda response: q.get_latest_version()):
        response = LeavingResponse(body, exit_error)
        monkeypatch.setattr(q, "urlopen", lambda url, timeout=None: response)
        try:
            result = str(read(response))
        except Exception as e:  # noqa: BLE001 - both ways must fail alike
            result = (type(e), str(e), type(e.__context__))
        [(typ, value, tb, handled)] = response.exits
        if typ is None:
            assert value is None and tb is None and handled is None
        else:
            # The real error, with its traceback, as the exception being handled.
            assert isinstance(value, typ) and handled is value
            assert tb is not None and tb in tracebacks(value.__traceback__)
        outcomes.append((result, typ))
    assert outcomes[0] == outcomes[1]


@pytest.mark.parametrize("latest, expected", [("0.10", False), ("0.10rc1", True), ("0.10.0-rc.1", True),
                                              ("0.9", True)])
def test_is_latest_version(index, latest, expected):
    index.latest = latest
    assert q.is_latest_version("0.10.rc1") is expected
    assert q.is_latest_version(ver="0.10.rc1") is expected


def test_is_latest_version_rejects_bad_version_before_any_request(index):
    with pytest.raises(Exception):
        q.is_latest_version("not a version!")
    assert index.calls == []
    with pytest.raises(TypeError, match="Missing required positional argument"):
        q.is_latest_version()


def test_check_dependencies(monkeypatch):
    assert q.check_dependencies([]) is True
    assert q.check_required_dependencies() is True
    tried = []
    real = __import__("importlib").import_module

    def spy(name, *a):
        tried.append(name)
        return real(name, *a)

    monkeypatch.setattr("importlib.import_module", spy)
    assert q.check_dependencies(["json", "no_such_module_qor", "os"]) is False
    assert tried == ["json", "no_such_module_qor"]
    with pytest.raises(TypeError, match="Missing required positional argument"):
        q.check_dependencies()


def test_installed_version_matches_distribution():
    from importlib.metadata import PackageNotFoundError, version

    try:
        expected = version("qor-core")
    except PackageNotFoundError:
        pytest.skip("qor-core is not installed as a distribution (built in place)")
    assert q.get_installed_version() == expected
