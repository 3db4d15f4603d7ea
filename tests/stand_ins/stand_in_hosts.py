"""Stand-ins for the host modules that the import of src.gui.plot_language
needs, for interpreters that cannot load the real ones (the debug build)."""

from __future__ import annotations

import sys
import types


def register(names):
    """Registers a stand-in module for each of ``names`` in ``sys.modules``."""
    for name in names:
        if name == "PySide6.QtWidgets":
            package = sys.modules.setdefault("PySide6", types.ModuleType("PySide6"))
            package.__path__ = []
            module = types.ModuleType(name)
            module.QWidget = type("QWidget", (), {"__module__": name})
            package.QtWidgets = module
        elif name == "src.gui.widgets.plot_canvas":
            import src.gui.widgets

            module = types.ModuleType(name)
            module.PlotWidget = type("PlotWidget", (), {"__module__": name})
            src.gui.widgets.plot_canvas = module
        else:
            raise ValueError(f"no stand-in for {name}")
        sys.modules[name] = module
