"""Registers the host stand-ins in the tests' child interpreters (on their
path only in the debug-interpreter run, when the real modules cannot load)."""

import os

names = [name for name in os.environ.get("PLOT_LANGUAGE_STAND_INS", "").split(",") if name]
if names:
    import stand_in_hosts

    stand_in_hosts.register(names)
