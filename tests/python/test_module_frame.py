"""The module tree, its registration order and the conventions every Python face follows."""
import os
import subprocess
import sys

import pytest

import emberlink

grbl = emberlink.grbl
types = grbl.types
parser = grbl.parser


def test_tree_names_docs_and_all_lists():
    assert emberlink.__doc__.startswith("Native driver for GRBL 1.1 and grblHAL")
    assert "grbl.types" in emberlink.__doc__ and "init_logging" in emberlink.__doc__
    assert emberlink.__all__ == ["init_logging", "grbl"]
    assert isinstance(emberlink.__version__, str) and emberlink.__version__[0].isdigit()
    assert grbl.__name__ == "grbl"
    assert types.__name__ == "types"
    assert parser.__name__ == "parser"
    assert grbl.__all__ == ["GrblSession", "MockTransport", "estimate_job", "resume_program", "types", "parser"]
    assert types.__all__ == ["DeviceState", "DeviceStatus", "DeviceError", "FirmwareInfo"]
    assert len(parser.__all__) == 22 and len(set(parser.__all__)) == 22
    assert parser.__all__[0] == "parse_state"
    assert parser.__all__[-2:] == ["error_code_to_device_error", "alarm_code_to_device_error"]
    assert grbl.__doc__.endswith(
        "Dialects remain data owned by Embervale: resolved command templates are passed into the session.\n"
    )
    assert "\n\nThe central type is GrblSession:" in grbl.__doc__
    assert types.__doc__.startswith("Value types shared by the GRBL drivers")
    assert parser.__doc__.endswith("All functions are side-effect free.\n")


def test_the_import_forms_the_stubs_allow_run_in_a_fresh_interpreter():
    code = (
        "import sys\n"
        "import emberlink.grbl\n"
        "import emberlink.grbl.parser as p\n"
        "from emberlink.grbl.types import DeviceState, DeviceStatus\n"
        "from emberlink.grbl import GrblSession, MockTransport\n"
        "import emberlink\n"
        "assert emberlink.grbl is sys.modules['emberlink.grbl']\n"
        "assert emberlink.grbl.types is sys.modules['emberlink.grbl.types']\n"
        "assert p is emberlink.grbl.parser and DeviceState is emberlink.grbl.types.DeviceState\n"
        "assert emberlink.grbl.__name__ == 'grbl'\n"
        "print('ok')\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "ok\n" and out.stderr == ""


def test_function_modules_and_signatures():
    assert emberlink.init_logging.__module__ == "emberlink"
    assert emberlink.init_logging.__text_signature__ == "(filter=None, path=None, *, python_logging=False)"
    fn = parser.error_code_to_device_error
    assert fn.__module__ == "parser"
    assert fn.__text_signature__ == "(error_code)"


def test_shutdown_hook_is_registered_with_atexit_only():
    assert not hasattr(emberlink, "_shutdown_runtime")
    code = (
        "import atexit\n"
        "n = atexit._ncallbacks()\n"
        "import emberlink\n"
        "print(atexit._ncallbacks() - n)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "1"


@pytest.mark.parametrize("cls", [types.DeviceStatus, types.DeviceError, types.DeviceState])
def test_classes_are_final_without_dict(cls):
    assert cls.__module__ == "emberlink.grbl.types"
    assert cls.__bases__ == (object,)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    assert "__dict__" not in dir(cls)
    assert cls.__weakrefoffset__ == 0


def test_status_cannot_be_instantiated():
    with pytest.raises(TypeError):
        types.DeviceStatus()


def test_argument_errors_name_the_parameter():
    with pytest.raises(TypeError, match=r"^argument 'error_code': "):
        parser.error_code_to_device_error(9)
    with pytest.raises(TypeError):
        parser.error_code_to_device_error()
    with pytest.raises(TypeError):
        parser.error_code_to_device_error("1", "2")
    with pytest.raises(TypeError):
        parser.error_code_to_device_error(code="1")
    assert parser.error_code_to_device_error(error_code="9").code == 9


def test_exports_exactly_one_symbol():
    so = emberlink.__file__
    assert so.endswith("emberlink.abi3.so")
    nm = subprocess.run(["nm", "-D", "--defined-only", so], capture_output=True, text=True, check=True)
    symbols = [line.split()[-1] for line in nm.stdout.splitlines() if line.strip()]
    assert symbols == ["PyInit_emberlink"]


def test_import_starts_no_thread_and_touches_nothing():
    code = (
        "import os\n"
        "before = len(os.listdir('/proc/self/task'))\n"
        "import emberlink\n"
        "after = len(os.listdir('/proc/self/task'))\n"
        "print(before, after)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, check=True)
    before, after = map(int, out.stdout.split())
    assert after == before


def mock_session():
    return grbl.GrblSession.with_transport(grbl.MockTransport())


STATE_PROPERTIES = ["status", "error", "machine_pos", "work_pos", "wco", "feed_rate", "spindle_speed",
                    "buffer_available", "buffer_rx_available", "sub_state", "feed_override", "rapid_override",
                    "spindle_override", "pins", "accessories", "tool", "tool_length_reference"]
SESSION_PROPERTIES = ["state", "buffer_count", "rx_buffer_size", "pending_commands", "job_running", "resource_uri"]


@pytest.mark.parametrize(
    "make, prop, read_only",
    [(types.DeviceState, p, False) for p in STATE_PROPERTIES]
    + [(lambda: types.DeviceError(1, "t", "d"), p, True) for p in ("code", "title", "description")]
    + [(lambda: types.DeviceStatus.IDLE, "name", True)]
    + [(mock_session, p, True) for p in SESSION_PROPERTIES],
)
def test_deleting_any_property_says_it_has_no_deleter(make, prop, read_only):
    obj = make()
    before = getattr(obj, prop)
    with pytest.raises(AttributeError, match="^property has no deleter$"):
        delattr(obj, prop)
    if read_only:
        with pytest.raises(AttributeError, match=f"^attribute '{prop}' of '{type(obj).__module__}"):
            setattr(obj, prop, before)
    assert getattr(obj, prop) == before
