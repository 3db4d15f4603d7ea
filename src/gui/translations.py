"""Display languages of the GUI, through Qt's own translation machinery.

The texts are English in the code, marked for Qt Linguist's ``lupdate``.
Their translations live in ``src/gui/i18n/gui_<code>.ts`` and are compiled to
``.qm`` files by ``lrelease`` when the project is built, and installed beside
this module (a development build keeps them in its own tree, ``I18N_DIR``). Switching the
language installs that language's ``QTranslator`` on the application; Qt
then sends ``QEvent.LanguageChange`` to every widget, and each widget
translates its own texts again in its ``changeEvent``.
"""

from __future__ import annotations

import os
import sys

from PySide6.QtCore import QCoreApplication, QTranslator

# Language code -> the language's own name, in the order the selector lists them.
LANGUAGES: dict[str, str] = {
    "en": "English",
    "de": "Deutsch",
    "fr": "Français",
    "es": "Español",
}
# The language of the texts in the code: it needs no translator.
SOURCE_LANGUAGE = "en"


def _i18n_dir() -> str:
    # Installed, the compiled files lie beside this module. A development build
    # puts its own folder of the package ahead of the checkout's on the
    # package's path (tools/build_env.py): the first i18n folder there wins.
    package = sys.modules[__name__.rpartition(".")[0]]
    for folder in getattr(package, "__path__", ()):
        if os.path.isdir(os.path.join(folder, "i18n")):
            return os.path.join(folder, "i18n")
    return os.path.join(os.path.dirname(os.path.abspath(__file__)), "i18n")


I18N_DIR = _i18n_dir()


def QT_TRANSLATE_NOOP(context: str, source: str) -> tuple[str, str]:  # noqa: N802 (lupdate looks for this name)
    """Marks ``source`` for lupdate under ``context``; translated later, when shown."""
    return context, source


# Key -> (context, English text). The contexts are the places that show the text.
_TEXTS: dict[str, tuple[str, str]] = {
    "reflection": QT_TRANSLATE_NOOP("SParameterTab", "Reflection"),
    "transmission": QT_TRANSLATE_NOOP("SParameterTab", "Transmission"),
    "frequency": QT_TRANSLATE_NOOP("SParameterTab", "Frequency (GHz)"),
    "magnitude": QT_TRANSLATE_NOOP("SParameterTab", "Magnitude (dB)"),
    "traces": QT_TRANSLATE_NOOP("SParameterTab", "Traces"),
    # {name} is the network's name.
    "window_title": QT_TRANSLATE_NOOP("SParameterTab", "S-parameters: {name}"),
    "language": QT_TRANSLATE_NOOP("DemoWindow", "Language"),
}


def text(key: str) -> str:
    """The text for ``key`` in the language of the installed translator."""
    context, source = _TEXTS[key]
    return QCoreApplication.translate(context, source)


def text_in(key: str, language: str) -> str:
    """The text for ``key`` as ``language``'s compiled translation has it, whatever is installed.

    An empty string where that translation lacks the text.
    """
    context, source = _TEXTS[key]
    if language == SOURCE_LANGUAGE:
        return source
    return _translator(language).translate(context, source) or ""


def trace_label(group: str, ports: tuple[int, int], language: str | None = None) -> str:
    """Label of one trace: group name and port pair, e.g. "Reflexion |S11|".

    In the installed language, or in ``language`` when given.
    """
    out_port, in_port = ports
    title = text(group) if language is None else text_in(group, language)
    return f"{title} |S{out_port}{in_port}|"


def qm_path(language: str) -> str:
    """Where the compiled translation of ``language`` lies."""
    return os.path.join(I18N_DIR, f"gui_{language}.qm")


def load_translator(language: str) -> QTranslator:
    """A new translator holding ``language``'s compiled translation."""
    if language not in LANGUAGES or language == SOURCE_LANGUAGE:
        raise ValueError(f"no translation for language {language!r}; one of "
                         f"{', '.join(c for c in LANGUAGES if c != SOURCE_LANGUAGE)}")
    translator = QTranslator()
    path = qm_path(language)
    if not translator.load(path):
        raise FileNotFoundError(f"the compiled translation {path} is missing or unreadable; "
                                f"build the project first (./dev build, or pip install .)")
    return translator


_loaded: dict[str, QTranslator] = {}


def _translator(language: str) -> QTranslator:
    # text_in() is called for every label a check compares: load each file once.
    if language not in _loaded:
        _loaded[language] = load_translator(language)
    return _loaded[language]


class LanguageSwitch:
    """Installs the application's translator for one language at a time.

    ``switch(code)`` replaces the installed translator; Qt then posts one
    ``QEvent.LanguageChange`` to every top-level widget, which passes it on to
    its children, when the event loop next runs.
    """

    def __init__(self) -> None:
        self._language = SOURCE_LANGUAGE
        self._translator: QTranslator | None = None

    @property
    def language(self) -> str:
        return self._language

    def switch(self, language: str) -> None:
        """Show the application in ``language``, a code of LANGUAGES."""
        if language not in LANGUAGES:
            raise ValueError(f"unknown language {language!r}; one of {', '.join(LANGUAGES)}")
        # Loaded before the old one goes, so a missing file leaves the language as it was.
        new = None if language == SOURCE_LANGUAGE else load_translator(language)
        if self._translator is not None:
            QCoreApplication.removeTranslator(self._translator)
        if new is not None:
            QCoreApplication.installTranslator(new)
        self._translator = new  # the application does not own it: keep it alive
        self._language = language
