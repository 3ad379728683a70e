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
