# Type information for the native module emberlink (a single emberlink.abi3.so). The
# submodules exist only as attributes at run time: write `from emberlink import grbl`, never
# `import emberlink.grbl`.
from . import grbl as grbl

__all__ = ["init_logging", "grbl"]

def init_logging(filter: str | None = None, path: str | None = None) -> None: ...
