"""The documents held to the code: README's demo output and layout table, the test names the
documents cite, and a tab built exactly as docs/integration.md's example shows it."""

from __future__ import annotations

import io
import re
import types
from pathlib import Path

import pytest

# Real widgets and a real matplotlib: skipped where they cannot load (the debug interpreter).
pytest.importorskip("matplotlib.backends.backend_qtagg")
pytest.importorskip("pytestqt")

from PySide6.QtCore import QCoreApplication, QEvent, Qt, QTranslator
from PySide6.QtWidgets import QDockWidget, QMainWindow, QWidget

from src.gui import demo
from src.gui.tabs.sparameter_data import SAMPLE_S2P, compute_result, load_network, read_touchstone_2port
from src.gui.translations import LanguageSwitch, text_in, trace_label

REPO = Path(__file__).resolve().parents[2]
DOCUMENTS = ("README.md", "docs/integration.md", "docs/design.md")


def read(path):
    return (REPO / path).read_text(encoding="utf-8")


def section(text, heading):
    """The lines of the section under ``heading`` (a whole heading line), up to the next heading."""
    lines = text.splitlines()
    start = lines.index(heading) + 1
    fenced = False
    for end in range(start, len(lines)):
        fenced ^= lines[end].startswith("```")
        if not fenced and lines[end].startswith("#"):
            return lines[start:end]
    return lines[start:]


# --- README's demo output ----------------------------------------------------

def words(line):
    """A printed line's words, each decimal number standing for any: the limits depend on the
    network the demo finds (scikit-rf's sample or the one that ships), nothing else does."""
    return re.sub(r"-?\d+\.\d+", "<number>", line).split()


def test_the_demo_output_quoted_in_readme_is_what_the_demo_prints(qapp, tmp_path, monkeypatch):
    blocks = re.findall(r"\n```\n(== .*?)```", "\n".join(section(read("README.md"), "## Demo")) + "\n", re.S)
    (quoted,) = blocks
    quoted = quoted.splitlines()
    monkeypatch.chdir(tmp_path)
    out = io.StringIO()
    switch = LanguageSwitch()
    try:
        status = demo.run_scripted(qapp, switch, compute_result(load_network()), "demo-output", out)
    finally:
        switch.switch("en")
    assert status == 0, out.getvalue()
    printed = out.getvalue().splitlines()
    start = printed.index(quoted[0])
    end = printed.index("", start)  # each step's report ends with a blank line before the next
    assert [words(line) for line in printed[start:end]] == [words(line) for line in quoted]


# --- README's layout table -------------------------------------------------

# The kinds of file under src/gui that the table must name (a folder's row names all in it);
# the packages' __init__.py files are the folders' markers and need no row.
KINDS = {".cpp", ".h", ".map", ".py", ".pyi", ".typed", ".ts", ".s2p"}


def layout_paths():
    """Every path of README's layout table; a name without a folder is in the folder of the
    path before it in the same cell ("`src/gui/widgets/traces.py`, `legend_parts.py`")."""
    paths = []
    for row in section(read("README.md"), "## Layout"):
        if not row.startswith("| `"):
            continue
        folder = ""
        for name in re.findall(r"`([^`]+)`", row.split("|")[1]):
            path = name if "/" in name.rstrip("/") else folder + name
            folder = path if path.endswith("/") else path.rpartition("/")[0] + "/" if "/" in path else ""
            paths.append(path)
    return paths


def test_readme_layout_table_names_what_exists_and_every_source_under_src_gui():
    paths = layout_paths()
    assert "src/gui/module.cpp" in paths and "src/gui/widgets/legend_parts.py" in paths
    assert [path for path in paths if not (REPO / path).exists()] == []
    folders = tuple(path for path in paths if path.endswith("/"))
    sources = sorted(path.relative_to(REPO).as_posix() for path in (REPO / "src/gui").rglob("*")
                     if path.is_file() and path.suffix in KINDS and "__pycache__" not in path.parts
                     and path.name != "__init__.py")
    assert len(sources) > 20
    assert [source for source in sources if source not in paths and not source.startswith(folders)] == []


# --- the test names the documents cite -------------------------------------

def test_every_test_the_documents_cite_exists():
    tests = [path for path in (REPO / "tests").rglob("test_*.py") if "__pycache__" not in path.parts]
    # A test function, or a test module named with or without its folder.
    known = {path.stem for path in tests}
    known |= {name for path in tests for name in re.findall(r"^\s*def (test_\w+)", path.read_text("utf-8"), re.M)}
    missing = []
    for document in DOCUMENTS:
        text = read(document)
        missing += [f"{document}: {path}" for path in re.findall(r"\btests/[\w/]+\.py\b", text)
                    if not (REPO / path).is_file()]
        missing += [f"{document}: {name}" for name in re.findall(r"\btest_\w+", text) if name not in known]
    assert missing == []


# --- the guide's example tab, in a dock ------------------------------------

def guide_example(*, reserve=True):
    """``ResultTab`` of the code block of docs/integration.md's section 3, run as the guide
    prints it, or without its ``reserve_width`` statement."""
    blocks = re.findall(r"```python\n(.*?)```", read("docs/integration.md"), re.S)
    (block,) = [b for b in blocks if "class ResultTab(QWidget):\n    def __init__" in b]
    if not reserve:
        block, found = re.subn(r"\n *self\.trace_panel\.reserve_width\((?:.*\n)*?.*\]\)\n", "\n", block)
        assert found == 1
    namespace: dict[str, object] = {}
    exec(compile(block, "docs/integration.md", "exec"), namespace)
    return namespace["ResultTab"]


@pytest.fixture(scope="module")
def sample():
    return compute_result(read_touchstone_2port(SAMPLE_S2P))


class GuideTranslator(QTranslator):
    """The guide's texts (context "ResultTab") as the project's compiled ``language`` has the
    same texts: the panel's title and each trace's label."""

    def __init__(self, sample, language):
        super().__init__()
        self.table = {"Traces": text_in("traces", language)}
        self.table.update({trace_label(group, t.ports, "en"): trace_label(group, t.ports, language)
                           for group, traces in sample.groups for t in traces})

    def translate(self, context, source, disambiguation=None, n=-1):
        return self.table.get(source, "") if context == "ResultTab" else ""

    def isEmpty(self):
        return False


def guide_result(sample):
    """A result of the shape the example reads: groups of traces with a name, x and y."""
    return types.SimpleNamespace(groups=[
        types.SimpleNamespace(traces=[
            types.SimpleNamespace(name=trace_label(group, t.ports, "en"), x=sample.frequency_ghz, y=t.magnitude_db)
            for t in traces])
        for group, traces in sample.groups])


LANGUAGES = ["de", "fr", "es", "en"]


def switches_in_a_dock(qtbot, sample, floating, *, reserved):
    """Per switch to each of LANGUAGES: (the canvas draws, the canvas's width before and after,
    the boxes' labels). The tab is the guide's, or with ``reserved`` false the guide's without
    its reserve_width statement."""
    translators = {language: GuideTranslator(sample, language) for language in LANGUAGES[:-1]}
    tab = guide_example(reserve=reserved)(guide_result(sample), list(translators.values()))
    window = QMainWindow()
    qtbot.addWidget(window)
    window.setCentralWidget(QWidget())
    dock = QDockWidget("plot", window)
    dock.setWidget(tab)
    window.addDockWidget(Qt.DockWidgetArea.LeftDockWidgetArea, dock)
    window.resize(700, 600)
    window.show()
    qtbot.waitExposed(window)
    if floating:
        dock.setFloating(True)
    qtbot.wait(20)
    draws = []
    tab.plot.mpl_connect("draw_event", draws.append)
    installed = None
    switches = []
    try:
        for language in LANGUAGES:
            draws.clear()
            width = tab.plot.width()
            if installed is not None:
                QCoreApplication.removeTranslator(installed)
            installed = translators.get(language)
            if installed is not None:
                QCoreApplication.installTranslator(installed)
            qtbot.wait(1)
            QCoreApplication.sendPostedEvents(None, QEvent.Type.DeferredDelete)
            qtbot.wait(50)
            switches.append((len(draws), width, tab.plot.width(), list(tab.toggles())))
    finally:
        if installed is not None:
            QCoreApplication.removeTranslator(installed)
        qtbot.wait(1)
    return switches


@pytest.mark.parametrize("floating", [False, True], ids=["docked", "floating dock"])
def test_a_tab_built_as_the_guide_shows_draws_once_per_switch_in_a_dock(qtbot, sample, floating):
    switches = switches_in_a_dock(qtbot, sample, floating, reserved=True)
    for (draws, before, after, labels), language in zip(switches, LANGUAGES):
        assert labels == [trace_label(g, t.ports, language) for g, traces in sample.groups for t in traces]
        # One draw, and a canvas of the same size: the panel was already as wide as this language needs.
        assert (draws, after) == (1, before), language


def test_without_the_reserved_width_the_guides_panel_resizes_the_canvas_at_a_switch(qtbot, sample):
    # What the example's reserve_width is there for: the same tab without it.
    switches = switches_in_a_dock(qtbot, sample, False, reserved=False)
    assert any(before != after for _, before, after, _ in switches), switches
