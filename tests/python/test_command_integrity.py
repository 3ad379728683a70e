"""Command integrity seen from Python: refused command texts, answers that belong to their command."""
import asyncio

import pytest

from conftest import TcpController


# --- command texts -------------------------------------------------------------------------

REFUSED = [
    ("G0 X1\nG4 P0.3", "line feed"),
    ("G0 X1\x18", "soft reset"),
    ("G1 X5 F100 !", "feed hold"),
    ("G0 X1 ?", "status report"),
    ("~", "cycle start"),
    ("G0 (\u00d1)", "non-ASCII"),
    ("G0 X1\x07", "control byte 0x07"),
    ("G0 X1\r\n\r\n", "carriage return at position 5"),
]


@pytest.mark.parametrize("method", ["execute_command", "execute_interactive_command"])
def test_a_command_that_is_not_one_plain_line_is_refused_and_nothing_is_sent(rig, method):
    async def body():
        session = await rig.connect()
        call = getattr(session, method)
        sent_before = len(rig.mock.sent())
        for text, reason in REFUSED:
            with pytest.raises(ValueError, match="argument 'command'") as refused:
                call(text)
            assert reason in str(refused.value)
            assert "hold, cancel, run_raw" in str(refused.value)
        # Only status polls went out meanwhile.
        assert all(chunk == b"?" for chunk in rig.mock.sent()[sent_before:])
        # One trailing terminator is the caller's own and is dropped: one line, one answer.
        for text in ("G0 X1\n", "G0 X2\r", "G0 X3\r\n"):
            assert await call(text) == ["ok"]
        assert [line for line in rig.script.lines if line.startswith("G0 X")] == ["G0 X1", "G0 X2", "G0 X3"]
        assert "" not in rig.script.lines[rig.script.lines.index("G0 X1"):]

    rig.run(body)
