"""The GRBL error and alarm tables from Python."""
import pytest

import emberlink

parser = emberlink.grbl.parser
DeviceError = emberlink.grbl.types.DeviceError

INVALID_ERROR = "Invalid error code reported by machine."
UNKNOWN_ERROR = "The machine reported an unrecognized error code. Check your machine and firmware documentation."


@pytest.mark.parametrize(
    "text, code, title, description",
    [
        ("9", 9, "Commands Locked",
         "Cannot send commands while in alarm or jog mode. Clear the alarm state first."),
        ("+9", 9, "Commands Locked", None),
        ("09", 9, "Commands Locked", None),
        (" 9", -1, "Unknown Error", INVALID_ERROR),
        ("9\r", -1, "Unknown Error", INVALID_ERROR),
        ("39", 39, "Unknown Error", UNKNOWN_ERROR),
        ("0", 0, "Unknown Error", UNKNOWN_ERROR),
        ("-5", -5, "Unknown Error", UNKNOWN_ERROR),
        ("12345678901", -1, "Unknown Error", INVALID_ERROR),
        ("١", -1, "Unknown Error", INVALID_ERROR),  # a non-ASCII digit is not a code
        ("14", 14, "Line Too Long", "Build info or startup line exceeds storage limit. Shorten the line."),
    ],
)
def test_error_codes(text, code, title, description):
    e = parser.error_code_to_device_error(text)
    assert isinstance(e, DeviceError)
    assert (e.code, e.title) == (code, title)
    if description is not None:
        assert e.description == description


@pytest.mark.parametrize(
    "text, code, title",
    [("10", 10, "Homing Fail — Dual Axis"), ("1", 1, "Hard Limit"), ("11", 11, "Unknown Alarm"),
     ("", -1, "Unknown Alarm")],
)
def test_alarm_codes(text, code, title):
    e = parser.alarm_code_to_device_error(text)
    assert (e.code, e.title) == (code, title)


def test_alarm_fallback_texts():
    assert parser.alarm_code_to_device_error("").description == "Invalid alarm code reported by machine."
    assert parser.alarm_code_to_device_error("99").description == (
        "The machine reported an unrecognized alarm code. Check your machine and firmware documentation.")


def test_results_are_new_objects_and_args_are_text_only():
    assert parser.error_code_to_device_error("1") is not parser.error_code_to_device_error("1")
    with pytest.raises(TypeError, match="^argument 'alarm_code': "):
        parser.alarm_code_to_device_error(1)
    assert parser.error_code_to_device_error.__doc__ == "Look up an error code in the GRBL error table."
    assert parser.alarm_code_to_device_error.__text_signature__ == "(alarm_code)"
