"""init_logging from Python: argument checks, filter warnings, the environment override, files.

Each case runs in a fresh interpreter: the sink and its filter are process-wide."""
import os
import stat
import subprocess
import sys

import pytest

import emberlink


def run(code, env_filter=None, cwd=None):
    env = {k: v for k, v in os.environ.items() if k != "EMBERLINK_LOG"}
    if env_filter is not None:
        env["EMBERLINK_LOG"] = env_filter
    return subprocess.run([sys.executable, "-c", "import emberlink\n" + code], capture_output=True, text=True,
                          timeout=60, env=env, cwd=cwd)


@pytest.mark.parametrize(
    "kwargs, name",
    [({"filter": 1}, "filter"), ({"path": 1}, "path"), ({"filter": b"warn"}, "filter"), ({"path": b"/tmp/x"}, "path")],
)
def test_argument_types(kwargs, name):
    with pytest.raises(TypeError, match=rf"^argument '{name}': "):
        emberlink.init_logging(**kwargs)


def test_signature_and_result():
    assert emberlink.init_logging.__text_signature__ == "(filter=None, path=None, *, python_logging=False)"
    assert emberlink.init_logging.__doc__.startswith("Initialise the module's logger")
    out = run("print(emberlink.init_logging())")
    assert out.returncode == 0 and out.stdout == "None\n" and out.stderr == ""


@pytest.mark.parametrize(
    "spec, warning",
    [
        ("a/b/c", "warning: invalid logging spec 'a/b/c' (too many '/'s), ignoring it\n"),
        ("warn,session=loud,info", "warning: invalid logging spec 'session=loud', ignoring it\n"),
        ("x=1=2", "warning: invalid logging spec 'x=1=2', ignoring it\n"),
    ],
)
def test_filter_warnings(spec, warning):
    out = run(f"emberlink.init_logging({spec!r})")
    assert out.returncode == 0
    assert out.stderr == warning


def test_bad_message_pattern_warns():
    out = run("emberlink.init_logging('info/(')")
    assert out.stderr.startswith("warning: invalid regex filter - ")
    assert out.stderr.endswith(", ignoring it\n")


def test_environment_variable_wins_over_the_argument():
    out = run("emberlink.init_logging('info')", env_filter="a/b/c")
    assert "invalid logging spec 'a/b/c'" in out.stderr


def test_log_file_is_created_for_appending_with_the_umask(tmp_path):
    path = tmp_path / "emberlink.log"
    path_new = tmp_path / "new.log"
    path.write_text("earlier\n")
    code = (
        "import os\n"
        "os.umask(0o022)\n"
        f"emberlink.init_logging('debug', {str(path)!r})\n"
        f"emberlink.init_logging('debug', {str(path)!r})\n"
        f"emberlink.init_logging('debug', {str(path_new)!r})\n"
        "emberlink.init_logging()\n"
    )
    out = run(code)
    assert out.returncode == 0, out.stderr
    assert path.read_text() == "earlier\n"
    assert stat.S_IMODE(os.stat(path_new).st_mode) == 0o644


def test_unopenable_path_falls_back_silently(tmp_path):
    out = run(f"emberlink.init_logging('warn', {str(tmp_path / 'missing' / 'x.log')!r})\n"
              "emberlink.init_logging('warn', 'a\\x00b')\n")
    assert out.returncode == 0
    assert out.stderr == ""
    assert not (tmp_path / "missing").exists()


PYTHON_LOGGING = """
import asyncio, logging, threading
from emberlink import grbl

records = []

class Keep(logging.Handler):
    def emit(self, record):
        records.append((record.name, record.levelno, record.getMessage(), record.threadName))

logging.getLogger("emberlink").addHandler(Keep())
logging.getLogger("emberlink").setLevel(1)
logging.getLogger("emberlink").propagate = False

async def main():
    session = grbl.GrblSession({"port": "/nonexistent/emberlink-tty", "reconnect_delay": 0.05})
    await session.connect()
    for _ in range(500):
        if any(level >= logging.WARNING for _, level, _, _ in records):
            break
        await asyncio.sleep(0.01)
    await session.disconnect()
    await asyncio.sleep(0.2)

asyncio.run(main())
for record in records:
    print(*record, sep="|")
"""


def logged_records(out):
    return [tuple(line.split("|")) for line in out.stdout.splitlines()]


def test_python_logging_gets_one_logger_per_target_at_the_matching_level():
    out = run("emberlink.init_logging('emberlink::grbl::session=debug,error', python_logging=True)\n" + PYTHON_LOGGING)
    assert out.returncode == 0, out.stderr
    assert out.stderr == ""  # nothing on standard error: it all went to logging
    records = logged_records(out)
    assert records, out.stdout
    # The filter still decides: only the session's records, at debug and above.
    assert {name for name, _, _, _ in records} == {"emberlink.grbl.session"}
    levels = {int(level) for _, level, _, _ in records}
    assert 10 in levels and levels & {30, 40} and levels <= {10, 20, 30, 40}
    assert ("emberlink.grbl.session", "10", "Entering command queue loop.", "emberlink-log") in records
    assert {thread for _, _, _, thread in records} == {"emberlink-log"}


def test_python_logging_follows_the_environment_variable_and_can_be_switched_off_again():
    out = run("emberlink.init_logging('debug', python_logging=True)\n" + PYTHON_LOGGING, env_filter="error")
    assert out.returncode == 0, out.stderr
    assert {level for _, level, _, _ in logged_records(out)} <= {"40"}
    # Back to standard error: later records do not reach logging any more.
    out = run("emberlink.init_logging('debug', python_logging=True)\nemberlink.init_logging('off')\n" + PYTHON_LOGGING)
    assert out.returncode == 0 and out.stdout == "" and out.stderr == ""


def test_python_logging_and_a_path_exclude_each_other(tmp_path):
    with pytest.raises(ValueError, match="path.*python_logging"):
        emberlink.init_logging("warn", str(tmp_path / "x.log"), python_logging=True)
    assert not (tmp_path / "x.log").exists()
    with pytest.raises(TypeError):
        emberlink.init_logging("warn", None, True)  # keyword only
    with pytest.raises(TypeError, match="^argument 'python_logging': "):
        emberlink.init_logging(python_logging=1)
