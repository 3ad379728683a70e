# Type information for the native module emberlink (a single emberlink.abi3.so). The
# submodules exist only as attributes at run time: write `from emberlink import grbl`, never
# `import emberlink.grbl`.
from . import grbl as grbl

__all__ = ["init_logging", "grbl"]

def init_logging(filter: str | None = None, path: str | None = None) -> None:
    """Initialise the module's logger so that session diagnostics reach stderr or, when *path*
    is given, a dedicated log file opened in append mode.

    The filter defaults to ``warn``. Pass a filter string such as
    ``emberlink::grbl::flow=trace,warn`` (comma-separated ``level``, ``target`` or
    ``target=level`` directives, optionally followed by ``/pattern`` to filter messages), or set
    the EMBERLINK_LOG environment variable, which always wins over the argument. Calling it
    again re-targets output and replaces the filter.
    """
