"""Display texts of the S-parameter tab in each language the GUI offers.

A plain table keeps the demo self-contained: no compiled Qt translation files,
no locale set-up, and a missing text shows up as a KeyError in the tests
instead of silently falling back to English.
"""

from __future__ import annotations

# Language code -> the language's own name, in the order the selector lists them.
LANGUAGES: dict[str, str] = {
    "en": "English",
    "de": "Deutsch",
    "fr": "Français",
    "es": "Español",
}

_TEXTS: dict[str, dict[str, str]] = {
    "en": {
        "reflection": "Reflection",
        "transmission": "Transmission",
        "frequency": "Frequency (GHz)",
        "magnitude": "Magnitude (dB)",
        "traces": "Traces",
        "language": "Language",
        "window_title": "S-parameters: {name}",
    },
    "de": {
        "reflection": "Reflexion",
        "transmission": "Übertragung",
        "frequency": "Frequenz (GHz)",
        "magnitude": "Betrag (dB)",
        "traces": "Kurven",
        "language": "Sprache",
        "window_title": "S-Parameter: {name}",
    },
    "fr": {
        "reflection": "Réflexion",
        "transmission": "Transmission",
        "frequency": "Fréquence (GHz)",
        "magnitude": "Module (dB)",
        "traces": "Courbes",
        "language": "Langue",
        "window_title": "Paramètres S : {name}",
    },
    "es": {
        "reflection": "Reflexión",
        "transmission": "Transmisión",
        "frequency": "Frecuencia (GHz)",
        "magnitude": "Magnitud (dB)",
        "traces": "Trazas",
        "language": "Idioma",
        "window_title": "Parámetros S: {name}",
    },
}


def tr(key: str, language: str) -> str:
    """The text for ``key`` in ``language`` (a code of LANGUAGES)."""
    return _TEXTS[language][key]


def trace_label(group: str, port_pair: tuple[int, int], language: str) -> str:
    """Label of one trace: translated group name and port pair, e.g. "Reflexion |S11|"."""
    out_port, in_port = port_pair
    return f"{tr(group, language)} |S{out_port}{in_port}|"
