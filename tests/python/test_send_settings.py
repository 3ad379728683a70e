"""emberlink-settings as a user runs it: backup, diff and restore against the GRBL emulator on a
pseudo-terminal (each new link restarts the board; its settings live as long as the process),
and the backup file's own reading and comparison."""
import os
import subprocess
import sys

import pytest

from conftest import EmulatorRig
from emberlink_send import settings_file
from test_send import assert_clean_failure, on_board, send_env

RUN_TIMEOUT = 60.0


def run_settings(*args, input=None):
    return subprocess.run([sys.executable, "-c", "import sys; from emberlink_send.settings_cli import main; "
                           "sys.exit(main())", *args],
                          capture_output=True, text=True, timeout=RUN_TIMEOUT, env=send_env(), input=input)


def board_snapshot(emulator):
    rig = EmulatorRig(emulator)

    async def body():
        session = await rig.connect()
        snapshot = settings_file.Snapshot()
        for command in ("$I", "$$", "$N", "$#"):
            snapshot.add_answer(command, await session.execute_interactive_command(command))
        return snapshot

    return rig.run(body)


# Settings away from the defaults, including soft limits ($20), which GRBL refuses until homing
# ($22) is on: a restore in listing order meets $20 first.
CHANGED = ["$100=320.000", "$110=750.000", "$22=1", "$20=1", "$130=300.000", "$11=0.020",
           "$N0=G54 G21", "G10 L2 P1 X12.5 Y-3.25 Z0", "G10 L2 P3 X1 Y2 Z3"]


class TestRoundTrip:
    def test_a_backup_restored_after_a_settings_reset_gives_back_every_setting(self, tmp_path, emulators):
        emulator = emulators("--instant")
        on_board(emulator, *CHANGED)
        before = board_snapshot(emulator)
        backup = tmp_path / "settings.txt"
        # $22=1: the board starts in alarm after each restart; reading is allowed there.
        result = run_settings("backup", *emulator.link, str(backup))
        assert result.returncode == 0, result.stdout + result.stderr
        text = backup.read_text()
        for line in ("$100=320.000", "$20=1", "$N0=G54G21", "[G54:12.500,-3.250,0.000]", "[VER:"):
            assert line in text, text

        on_board(emulator, "$X", "$RST=$", "$RST=#", "$N0=")
        result = run_settings("diff", *emulator.link, str(backup))
        assert_clean_failure(result, 1, "$100: controller 250.000, backup 320.000", "G54: controller X0.000",
                             "$N0: controller '', backup 'G54G21'")

        result = run_settings("restore", *emulator.link, str(backup))
        assert result.returncode == 0, result.stdout + result.stderr
        assert "Wrote $20=1" in result.stdout and "every restorable item matches" in result.stdout
        after = board_snapshot(emulator)
        assert after.settings == before.settings
        assert after.startup == before.startup
        assert after.offsets_mm() == before.offsets_mm()

        result = run_settings("diff", *emulator.link, str(backup))
        assert result.returncode == 0, result.stdout + result.stderr
        assert "No differences" in result.stdout

    @pytest.mark.parametrize("firmware", ["grbl", "grblhal"])
    def test_a_restore_writes_only_what_differs(self, tmp_path, emulators, firmware):
        emulator = emulators("--instant", "--firmware", firmware)
        backup = tmp_path / "settings.txt"
        assert run_settings("backup", *emulator.link, str(backup)).returncode == 0
        on_board(emulator, "$101=99.000")
        emulator.received()
        result = run_settings("restore", *emulator.link, str(backup))
        assert result.returncode == 0, result.stdout + result.stderr
        writes = [line for line in emulator.received() if "=" in line or line.startswith("G10")]
        assert writes == ["$101=250.000"], writes

    def test_offsets_reported_in_inches_restore_as_the_same_place(self, tmp_path, emulators):
        emulator = emulators("--instant")
        on_board(emulator, "$13=1", "G10 L2 P2 X25.4 Y-12.7 Z0")
        backup = tmp_path / "settings.txt"
        assert run_settings("backup", *emulator.link, str(backup)).returncode == 0
        assert "[G55:1.0000,-0.5000,0.0000]" in backup.read_text()
        on_board(emulator, "$RST=$", "$RST=#")
        result = run_settings("restore", *emulator.link, str(backup))
        assert result.returncode == 0, result.stdout + result.stderr
        offsets = board_snapshot(emulator).offsets_mm()
        assert offsets["G55"] == pytest.approx([25.4, -12.7, 0.0], abs=0.002)


class TestRefusals:
    def test_a_restore_into_a_controller_in_alarm_is_refused_unless_forced(self, tmp_path, emulators):
        emulator = emulators("--instant")
        backup = tmp_path / "settings.txt"
        assert run_settings("backup", *emulator.link, str(backup)).returncode == 0
        on_board(emulator, "$22=1")  # the board now starts in alarm
        emulator.received()
        result = run_settings("restore", *emulator.link, str(backup))
        assert_clean_failure(result, 1, "restore refused: the controller is in alarm", "nothing was written")
        assert not [line for line in emulator.received() if "=" in line], "a setting was written"
        result = run_settings("restore", *emulator.link, "--force", str(backup))
        assert result.returncode == 0, result.stdout + result.stderr
        assert "Wrote $22=0" in result.stdout

    def test_a_backup_of_another_firmware_is_refused(self, tmp_path, emulators):
        backup = tmp_path / "settings.txt"
        assert run_settings("backup", *emulators("--instant").link, str(backup)).returncode == 0
        emulator = emulators("--instant", "--firmware", "grblhal")
        result = run_settings("restore", *emulator.link, str(backup))
        assert_clean_failure(result, 1, "restore refused: the backup is of GRBL, the controller runs grblHAL")
        assert "Wrote" not in result.stdout

    def test_a_backup_of_another_axis_count_is_refused(self, tmp_path, emulators):
        emulator = emulators("--instant")
        backup = tmp_path / "settings.txt"
        assert run_settings("backup", *emulator.link, str(backup)).returncode == 0
        backup.write_text(backup.read_text().replace("[OPT:", "[AXS:4:XYZA]\n[OPT:").replace("$100=250.000", "$100=1.000"))
        result = run_settings("restore", *emulator.link, str(backup))
        assert_clean_failure(result, 1, "restore refused: the backup has 4 axes, the controller 3")
        assert "Wrote" not in result.stdout

    def test_a_value_that_cannot_be_sent_is_reported_and_the_rest_restored(self, tmp_path, emulators):
        emulator = emulators("--instant")
        backup = tmp_path / "settings.txt"
        assert run_settings("backup", *emulator.link, str(backup)).returncode == 0
        backup.write_text(backup.read_text().replace("$100=250.000", "$100=2\u00e9").replace("$101=250.000", "$101=300.000"))
        result = run_settings("restore", *emulator.link, str(backup))
        assert_clean_failure(result, 1, "not written: '$100=2\u00e9'", "did not take: $100")
        assert "Wrote $101=300.000" in result.stdout

    def test_an_existing_backup_is_not_replaced_unless_forced(self, tmp_path, emulators):
        backup = tmp_path / "settings.txt"
        backup.write_text("keep me")
        result = run_settings("backup", "--port", "/dev/null-device-that-does-not-exist", str(backup))
        assert_clean_failure(result, 2, "exists; pass --force")
        assert backup.read_text() == "keep me"

    @pytest.mark.parametrize(
        "text, message",
        [
            ("$100=250.000\nG0 X1\n", "line 2 is not a line of a settings backup"),
            ("; only comments\n", "holds no settings"),
            ("$100=250.000\n" + "; padding\n" * 200000, "more than a settings backup holds"),
        ],
        ids=["stray-line", "empty", "huge"],
    )
    def test_a_file_that_is_not_a_backup_is_refused_before_connecting(self, tmp_path, text, message):
        path = tmp_path / "settings.txt"
        path.write_text(text)
        for action in ("diff", "restore"):
            result = run_settings(action, "--port", "/dev/null-device-that-does-not-exist", str(path))
            assert_clean_failure(result, 2, message)

    def test_the_link_arguments_are_those_of_emberlink_send(self):
        result = run_settings("backup", "--host", "127.0.0.1", "--baud", "9600", "x.txt")
        assert_clean_failure(result, 2, "--baud goes with --port")
        result = run_settings("diff", "--port", "/dev/x", "--connect-timeout", "inf", "x.txt")
        assert_clean_failure(result, 2, "--connect-timeout must be more than 0")


class TestBackupFile:
    @pytest.mark.parametrize(
        "build, offsets",
        [
            (["[VER:1.1h.20190825:]", "[OPT:V,15,128]"],
             ["[G54:1.000,2.000,3.000]", "[G28:0.000,0.000,0.000]", "[TLO:0.000]", "[PRB:0.000,0.000,0.000:0]"]),
            (["[VER:1.1f.20260817:]", "[OPT:VNML+,100,1024,3,0]", "[AXS:3:XYZ]", "[FIRMWARE:grblHAL]",
              "[NVS STORAGE:*EEPROM]", "[DRIVER VERSION:260324]"],
             ["[G54:1.000,2.000,3.000]", "[G59.3:0.000,0.000,1.000]", "[TLO:0.000,0.000,0.000]"]),
        ],
        ids=["grbl", "grblhal"],
    )
    def test_the_file_reads_back_as_the_snapshot_it_was_written_from(self, build, offsets):
        snapshot = settings_file.Snapshot()
        snapshot.add_answer("$I", build + ["[MSG:note]"])
        snapshot.add_answer("$$", ["$0=10", "$13=0", "$100=250.000"])
        snapshot.add_answer("$N", ["$N0=G54 (start)", "$N1="])
        snapshot.add_answer("$#", offsets)
        text = settings_file.format_backup(snapshot, "/dev/ttyUSB0", "2027-01-01 00:00:00 UTC")
        assert settings_file.parse_backup(text) == snapshot

    @pytest.mark.parametrize(
        "a, b, same",
        [("10", "10.000", True), ("250.000", "250.0", True), ("1", "0", False), ("G54", "G54", True),
         ("abc", "abd", False)],
    )
    def test_setting_values_compare_as_numbers_where_they_are(self, a, b, same):
        assert settings_file.same_value(a, b) is same
