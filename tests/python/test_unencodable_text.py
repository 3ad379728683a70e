"""A str holding a lone surrogate cannot be encoded as UTF-8: every entry point refuses it with a
ValueError that names the parameter (or mapping key), never a bare UnicodeEncodeError, and
nothing is sent or kept."""
import asyncio
import os
import subprocess
import sys

import pytest

import emberlink

from emberlink import grbl

parser = grbl.parser
types = grbl.types

BAD = "G0 X1\udc80"

CALLS = [
    ("parse_msg", lambda: parser.parse_msg(BAD), "line"),
    ("parse_state", lambda: parser.parse_state(BAD), "state_str"),
    ("a list element", lambda: parser.parse_version(["ok", BAD]), "response_lines"),
    ("a keyword", lambda: parser.version_supports_single_axis_homing(1.1, version_letter="\ud800"), "version_letter"),
    ("DeviceError title", lambda: types.DeviceError(1, BAD, "x"), "title"),
    ("serial port", lambda: grbl.GrblSession({"port": BAD}), "port"),
    ("telnet host", lambda: grbl.GrblSession({"host": BAD}), "host"),
    ("dialect value", lambda: grbl.GrblSession.with_transport(grbl.MockTransport(), None, {"home": BAD}), "home"),
    ("dialect key", lambda: grbl.GrblSession.with_transport(grbl.MockTransport(), None, {BAD: "$H"}), "dialect"),
    ("safety_off_commands", lambda: grbl.GrblSession.with_transport(
        grbl.MockTransport(), None, {"safety_off_commands": ["M5", BAD]}), "safety_off_commands"),
    ("write error", lambda: grbl.MockTransport().set_write_error(BAD), "message"),
    ("log filter", lambda: emberlink.init_logging(BAD), "filter"),
    ("job program", lambda: grbl.GrblSession.with_transport(grbl.MockTransport()).run(BAD), "gcode"),
    ("setting value", lambda: grbl.GrblSession.with_transport(grbl.MockTransport()).write_setting("$1", BAD), "value"),
]


@pytest.mark.parametrize("call, name", [(c, n) for _, c, n in CALLS], ids=[i for i, _, _ in CALLS])
def test_a_lone_surrogate_is_refused_naming_the_parameter(call, name):
    with pytest.raises(ValueError, match=f"^argument '{name}': .*surrogates not allowed") as caught:
        call()
    assert not isinstance(caught.value, UnicodeError)


def test_a_refused_dialect_update_keeps_the_previous_dialect_and_commands_send_nothing():
    mock = grbl.MockTransport()
    session = grbl.GrblSession.with_transport(mock)

    async def body():
        with pytest.raises(ValueError, match="^argument 'home': "):
            session.update_dialect({"home": BAD})
        # Refused before a future exists: nothing is queued or written.
        for method in (session.execute_command, session.execute_interactive_command):
            with pytest.raises(ValueError, match="^argument 'command': "):
                method(BAD)
        assert mock.sent() == []
        assert session.pending_commands == []

    asyncio.run(body())


@pytest.mark.parametrize(
    "raw",
    [b"\xc0\xafinfo/(", b"\xed\xa0\x80info/(", b"\xf4\x90\x80\x80info/(", b"info/(\xe2\x82"],
    ids=["overlong", "surrogate", "above U+10FFFF", "truncated"],
)
def test_a_filter_variable_that_is_not_utf8_is_ignored(raw):
    # Ignored, the argument's filter applies; read as text it would have been a bad pattern.
    env = {k: v for k, v in os.environ.items() if k != "EMBERLINK_LOG"}
    env["EMBERLINK_LOG"] = os.fsdecode(raw)
    out = subprocess.run([sys.executable, "-c", "import emberlink; emberlink.init_logging('warn')"],
                         capture_output=True, text=True, timeout=60, env=env)
    assert out.returncode == 0
    assert out.stderr == ""
