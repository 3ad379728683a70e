"""emberlink-send: stream a G-code file to a GRBL controller through an emberlink session.

The command uses only the public API of the `emberlink` extension; run it as
`emberlink-send` or `python -m emberlink_send`.
"""
