"""The GUI's translations: Qt Linguist sources that match the code, compiled at
build time, and installed one language at a time on the application."""

from __future__ import annotations

import shutil
import subprocess
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

pytest.importorskip("PySide6.QtCore")

from PySide6.QtCore import QCoreApplication

from conftest import CHECKOUT
from src.gui import translations
from src.gui.tabs.sparameter_data import compute_result, read_touchstone_2port, SAMPLE_S2P
from src.gui.translations import LANGUAGES, SOURCE_LANGUAGE, LanguageSwitch, load_translator, text, text_in, trace_label

TRANSLATED = [code for code in LANGUAGES if code != SOURCE_LANGUAGE]
TS_DIR = CHECKOUT / "src" / "gui" / "i18n"


def messages(path: Path) -> dict[tuple[str, str], tuple[str, str | None]]:
    """(context, source) -> (translation, its type attribute) of a .ts file."""
    found = {}
    for context in ET.parse(path).getroot().iter("context"):
        name = context.findtext("name")
        for message in context.iter("message"):
            translation = message.find("translation")
            found[(name, message.findtext("source"))] = (translation.text or "", translation.get("type"))
    return found


@pytest.fixture(scope="module")
def sources():
    return {code: messages(TS_DIR / f"gui_{code}.ts") for code in TRANSLATED}


def test_every_text_is_translated_in_every_language(sources):
    english = set(sources[TRANSLATED[0]])
    assert english, "no texts found"
    for code, found in sources.items():
        assert ET.parse(TS_DIR / f"gui_{code}.ts").getroot().get("language") == code
        assert set(found) == english, code
        unfinished = [key for key, (translation, kind) in found.items() if kind is not None or not translation]
        assert not unfinished, f"{code}: {unfinished}"
        # Placeholders filled in by the code survive translation.
        for (_, source), (translation, _) in found.items():
            assert ("{name}" in source) == ("{name}" in translation), (code, source)


@pytest.mark.skipif(shutil.which("pyside6-lupdate") is None, reason="needs pyside6-lupdate (pyside6-tools)")
def test_translation_sources_hold_exactly_the_texts_marked_in_the_code(tmp_path, sources):
    scan = sorted(str(p) for p in (CHECKOUT / "src" / "gui").rglob("*.py") if "__pycache__" not in p.parts)
    fresh = tmp_path / "fresh.ts"
    subprocess.run(["pyside6-lupdate", "-no-obsolete", "-locations", "none", *scan, "-ts", str(fresh)],
                   check=True, capture_output=True, timeout=600)
    marked = set(messages(fresh))
    for code, found in sources.items():
        assert set(found) == marked, f"gui_{code}.ts is out of date: run tools/lupdate.sh in ./dev shell"


def test_compiled_translations_hold_what_the_sources_say(sources):
    for code, found in sources.items():
        translator = load_translator(code)
        assert translator.language() == code
        for (context, source), (translation, _) in found.items():
            assert translator.translate(context, source) == translation, (code, source)


def test_labels_stay_unique_within_a_language_and_differ_between_languages():
    result = compute_result(read_touchstone_2port(SAMPLE_S2P))
    labels = {code: [trace_label(g, t.ports, code) for g, traces in result.groups for t in traces]
              for code in LANGUAGES}
    # The registry maps label -> line, so labels must stay unique within a language.
    assert all(len(set(v)) == len(v) for v in labels.values())
    assert len({tuple(v) for v in labels.values()}) == len(LANGUAGES)


@pytest.fixture
def switch(qapp):
    switch = LanguageSwitch()
    yield switch
    switch.switch(SOURCE_LANGUAGE)


def test_the_switch_installs_one_translator_at_a_time(switch):
    assert text("reflection") == "Reflection"
    switch.switch("de")
    assert (switch.language, text("reflection"), text("traces")) == ("de", "Reflexion", "Kurven")
    switch.switch("fr")
    assert text("reflection") == "Réflexion"
    # What another language says does not depend on what is installed.
    assert text_in("reflection", "es") == "Reflexión" and text_in("reflection", "en") == "Reflection"
    switch.switch("en")
    assert text("reflection") == "Reflection"
    assert QCoreApplication.translate("SParameterTab", "Reflection") == "Reflection"


@pytest.mark.parametrize("language,error", [("it", ValueError), ("", ValueError)])
def test_an_unknown_language_is_refused_and_changes_nothing(switch, language, error):
    switch.switch("de")
    with pytest.raises(error, match="unknown language"):
        switch.switch(language)
    assert (switch.language, text("reflection")) == ("de", "Reflexion")


def test_a_missing_compiled_translation_keeps_the_language_as_it_was(switch, monkeypatch, tmp_path):
    switch.switch("es")
    monkeypatch.setattr(translations, "I18N_DIR", str(tmp_path))
    with pytest.raises(FileNotFoundError, match="build the project first"):
        switch.switch("de")
    assert (switch.language, text("reflection")) == ("es", "Reflexión")
