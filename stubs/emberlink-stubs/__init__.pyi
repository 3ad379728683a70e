"""Native driver for GRBL 1.1 and grblHAL CNC and laser controllers.

The submodule grbl holds the device session GrblSession, the in-memory MockTransport for tests,
the value types (grbl.types) and the protocol parsers (grbl.parser). init_logging sends the
module's diagnostics to standard error, a log file or Python's logging.
"""

# Type information for the native module emberlink (a single emberlink.abi3.so). Its submodules
# are attributes and are also registered in sys.modules under their dotted names, so both
# `from emberlink import grbl` and `import emberlink.grbl` work.
from . import grbl as grbl

__all__ = ["init_logging", "grbl"]
__version__: str

def init_logging(filter: str | None = None, path: str | None = None, *, python_logging: bool = False) -> None:
    """Initialise the module's logger so that session diagnostics reach stderr or, when *path*
    is given, a dedicated log file opened in append mode.

    The filter defaults to ``warn``. Pass a filter string such as
    ``emberlink::grbl::flow=trace,warn`` (comma-separated ``level``, ``target`` or
    ``target=level`` directives, optionally followed by ``/pattern`` to filter messages), or set
    the EMBERLINK_LOG environment variable, which always wins over the argument. Calling it
    again re-targets output and replaces the filter.

    With ``python_logging=True`` the records that pass the filter go to Python's ``logging``
    instead, one logger per target (``emberlink.grbl.session`` for
    ``emberlink::grbl::session``), at the matching level (TRACE as 5). A thread of the module's
    own (``emberlink-log``) hands them over, so no device thread waits for the interpreter.
    *path* cannot be combined with it (ValueError).
    """
