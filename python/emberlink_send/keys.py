"""The Enter key while a job runs: the person at the machine resumes a pause with it."""
import os
import sys


class EnterKey:
    """Calls `on_enter()` on the event loop for each Enter typed while started.

    Reads standard input, or the controlling terminal when standard input carries the program.
    On a terminal the typing is not echoed while a live display runs (an echoed newline would
    push the display down a line). Without a terminal or a pipe to read (a regular file, a
    terminal that belongs to another process group, no terminal at all) it does nothing."""

    def __init__(self, stdin_is_program, quiet):
        self.stdin_is_program = stdin_is_program
        self.quiet = quiet
        self._fd = None
        self._owned = False
        self._saved = None
        self._loop = None

    def start(self, loop, on_enter):
        self._on_enter = on_enter
        fd, owned = self._open()
        if fd is None:
            return
        if os.isatty(fd):
            try:
                if os.tcgetpgrp(fd) != os.getpgrp():
                    # Run in the background: reading the terminal would stop the process.
                    return self._close(fd, owned)
            except OSError:
                return self._close(fd, owned)
        try:
            loop.add_reader(fd, self._readable)
        except (OSError, ValueError):
            return self._close(fd, owned)
        self._fd, self._owned, self._loop = fd, owned, loop
        if self.quiet and os.isatty(fd):
            self._echo_off(fd)

    def stop(self):
        if self._fd is None:
            return
        self._loop.remove_reader(self._fd)
        if self._saved is not None:
            import termios

            try:
                termios.tcsetattr(self._fd, termios.TCSADRAIN, self._saved)
            except termios.error:
                pass
            self._saved = None
        self._close(self._fd, self._owned)
        self._fd = None

    def _open(self):
        if not self.stdin_is_program:
            try:
                return sys.stdin.fileno(), False
            except (AttributeError, ValueError, OSError):
                return None, False
        try:
            return os.open("/dev/tty", os.O_RDONLY | os.O_NOCTTY | os.O_CLOEXEC), True
        except OSError:
            return None, False

    @staticmethod
    def _close(fd, owned):
        if owned:
            os.close(fd)

    def _echo_off(self, fd):
        import termios

        try:
            self._saved = termios.tcgetattr(fd)
            quiet = termios.tcgetattr(fd)
            quiet[3] &= ~(termios.ECHO | termios.ECHONL)
            termios.tcsetattr(fd, termios.TCSADRAIN, quiet)
        except termios.error:
            self._saved = None

    def _readable(self):
        try:
            data = os.read(self._fd, 4096)
        except OSError:
            data = b""
        if not data:
            # End of input (a closed pipe, /dev/null): nothing more will come.
            self._loop.remove_reader(self._fd)
            return
        if b"\n" in data or b"\r" in data:
            self._on_enter()
