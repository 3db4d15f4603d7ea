"""The demo's window: the S-parameter tab with matplotlib's navigation toolbar and a
language selector (``./dev demo --show``).

Apart from ``src/gui/demo.py`` so that the command line and the file's checks run
before Qt's widgets and matplotlib are loaded.
"""

from __future__ import annotations

from matplotlib.backend_bases import Event, KeyEvent, key_press_handler
from matplotlib.backends.backend_qt import NavigationToolbar2QT
from PySide6.QtCore import QEvent, Qt
from PySide6.QtWidgets import QComboBox, QHBoxLayout, QLabel, QVBoxLayout, QWidget

from src.gui.tabs.sparameter_tab import SParameterTab
from src.gui.translations import LANGUAGES, LanguageSwitch, text


class DemoWindow(QWidget):
    """The tab with matplotlib's navigation toolbar and a language selector."""

    def __init__(self, switch: LanguageSwitch, tab: SParameterTab) -> None:
        super().__init__()
        self._switch = switch
        self.tab = tab
        self.selector = QComboBox()
        for code, name in LANGUAGES.items():
            self.selector.addItem(name, code)
        self.selector.setCurrentIndex(list(LANGUAGES).index(switch.language))
        self.selector.currentIndexChanged.connect(self._choose)
        self._caption = QLabel()
        toolbar = NavigationToolbar2QT(tab.plot, self)
        # matplotlib's keys (l and k for log scales, h for home, ...), as in its own windows.
        tab.plot.setFocusPolicy(Qt.FocusPolicy.StrongFocus)

        def keys(event: Event) -> None:
            if isinstance(event, KeyEvent):
                key_press_handler(event, tab.plot, toolbar)

        tab.plot.mpl_connect("key_press_event", keys)
        top = QHBoxLayout()
        top.addWidget(toolbar, 1)
        top.addWidget(self._caption)
        top.addWidget(self.selector)
        layout = QVBoxLayout(self)
        layout.addLayout(top)
        layout.addWidget(tab, 1)
        self._retranslate()

    def _choose(self, index: int) -> None:
        code = self.selector.itemData(index)
        assert isinstance(code, str)  # every item was added with its language code
        self._switch.switch(code)

    def _retranslate(self) -> None:
        self._caption.setText(text("language") + ":")
        self.setWindowTitle(text("window_title").format(name=self.tab.result.name))

    def changeEvent(self, event: QEvent) -> None:
        if event.type() == QEvent.Type.LanguageChange:
            self._retranslate()
        super().changeEvent(event)
