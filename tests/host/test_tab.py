"""The S-parameter tab end to end on real widgets (offscreen): a language
switch through Qt's translator and QEvent.LanguageChange calls
refresh_cached_plot, which keeps zoom, pan, autoscale and hidden traces, and
the tab translates labels and trace toggles."""

from __future__ import annotations

import sys

import numpy as np
import pytest

# Real widgets and a real matplotlib: skipped where they cannot load (the debug interpreter).
pytest.importorskip("matplotlib.backends.backend_qtagg")
pytest.importorskip("pytestqt")

from matplotlib.backend_bases import MouseButton
from PySide6.QtCore import QCoreApplication, QEvent
from PySide6.QtGui import QImage
from PySide6.QtWidgets import QCheckBox

from src.gui.tabs.sparameter_data import (SAMPLE_S2P, NetworkReadError, compute_result, load_network,
                                          port_groups, read_touchstone, read_touchstone_2port)
from src.gui.tabs.sparameter_tab import SParameterPlotTab, SParameterTab
from src.gui.translations import text_in, trace_label

from qt_tabs import languages, refreshes, shown


@pytest.fixture(scope="module")
def result():
    return compute_result(load_network())


@pytest.fixture(scope="module")
def shipped_result():
    return compute_result(read_touchstone_2port(SAMPLE_S2P))


def open_tab(qtbot, result, cls=SParameterTab):
    tab = shown(qtbot, cls(result), (900, 560))
    qtbot.wait(1)
    return tab


def view(tab):
    """Limits and autoscale flags per axes, visibility per line, by position."""
    axes = tab.plot.fig.axes
    return ([(ax.get_xlim(), ax.get_ylim(), ax.get_autoscalex_on(), ax.get_autoscaley_on()) for ax in axes],
            [[line.get_visible() for line in ax.lines] for ax in axes])


def expected_labels(result, language):
    """The labels as ``language``'s compiled translation has them."""
    return [trace_label(group, t.ports, language) for group, traces in result.groups for t in traces]


def all_lines(tab):
    return [line for ax in tab.plot.fig.axes for line in ax.lines]


def zoom_and_pan(tab):
    """Zoom the reflection axes into a band (x only, autoscale x off) and pan the transmission axes."""
    reflection, transmission = tab.plot.fig.axes
    f = tab.result.frequency_ghz
    reflection.set_xbound(f[0] + 0.2 * (f[-1] - f[0]), f[0] + 0.4 * (f[-1] - f[0]))
    reflection.set_autoscalex_on(False)
    x, y = transmission.transAxes.transform((0.5, 0.5))
    transmission.start_pan(x, y, MouseButton.LEFT)
    transmission.drag_pan(MouseButton.LEFT, None, x - 90, y + 40)
    transmission.end_pan()


def test_tab_opens_with_every_trace_shown_and_toggled(qtbot, result):
    tab = open_tab(qtbot, result)
    labels = expected_labels(result, "en")
    assert [line.get_label() for line in all_lines(tab)] == labels
    assert [len(ax.lines) for ax in tab.plot.fig.axes] == [2, 2]
    assert [box.text() for box in tab.toggles().values()] == labels
    assert all(box.isChecked() for box in tab.toggles().values())
    assert view(tab)[0][0][2:] == (True, True)


@pytest.mark.parametrize("sequence", [["de"], ["fr"], ["de", "fr", "es", "en"], ["fr", "fr"]],
                         ids=[f"languages{k}" for k in range(4)])  # the rows' ids as they were
@pytest.mark.parametrize("data", ["package", "shipped"])
def test_language_switch_keeps_view_and_translates(qtbot, languages, result, shipped_result, data, sequence):
    result = result if data == "package" else shipped_result
    tab = open_tab(qtbot, result)
    zoom_and_pan(tab)
    # Hidden at different positions on the two axes: S22 (second) and S21 (first).
    tab.toggles()[trace_label("reflection", (2, 2), "en")].click()
    tab.toggles()[trace_label("transmission", (2, 1), "en")].click()
    before = view(tab)
    assert before[1] == [[True, False], [False, True]]
    assert before[0][0][2:] == (False, True) and before[0][1][2:] == (False, False)

    for language in sequence:
        old_lines = all_lines(tab)
        languages.switch(language)

        assert view(tab) == before
        lines = all_lines(tab)
        assert not any(new is old for new, old in zip(lines, old_lines)), "the redraw did not plot again"
        labels = expected_labels(result, language)
        assert [line.get_label() for line in lines] == labels
        assert list(tab.trace_lines()) == labels and list(tab.trace_lines().values()) == lines
        assert [ax.get_title() for ax in tab.plot.fig.axes] == [text_in(g, language) for g, _ in result.groups]
        assert tab.plot.fig.axes[-1].get_xlabel() == text_in("frequency", language)
        assert tab.windowTitle() == text_in("window_title", language).format(name=result.name)
        boxes = tab.toggles()
        assert list(boxes) == labels and [box.text() for box in boxes.values()] == labels
        assert [box.isChecked() for box in boxes.values()] == [line.get_visible() for line in lines]
        assert tab.trace_panel.title() == text_in("traces", language)
        # Only the new check boxes remain once the old ones are deleted.
        assert sorted(b.text() for b in tab.findChildren(QCheckBox)) == sorted(labels)


def test_plain_redraw_resets_the_view(qtbot, result):
    # The redraw alone loses zoom, autoscale state and hidden traces, so what
    # the switch keeps is kept by refresh_cached_plot, not by the redraw.
    tab = open_tab(qtbot, result)
    untouched = view(tab)
    zoom_and_pan(tab)
    tab.toggles()[trace_label("reflection", (1, 1), "en")].click()
    assert view(tab) != untouched
    tab.redraw()
    assert view(tab) == untouched


def test_toggles_after_a_switch_drive_the_redrawn_lines(qtbot, languages, result):
    tab = open_tab(qtbot, result)
    label_en = trace_label("transmission", (1, 2), "en")
    tab.toggles()[label_en].click()
    languages.switch("de")
    label_de = trace_label("transmission", (1, 2), "de")
    line = tab.trace_lines()[label_de]
    assert not line.get_visible()
    tab.toggles()[label_de].click()
    assert line.get_visible() and line in tab.plot.fig.axes[1].lines
    tab.toggles()[label_de].click()
    assert not line.get_visible()
    assert all(other.get_visible() for other in all_lines(tab) if other is not line)


class CountingPlotTab(SParameterPlotTab):
    """A tab without toggles that counts reads of its trace registry."""

    registry_reads = 0

    @property
    def _trace_lines(self):
        type(self).registry_reads += 1
        return self.__dict__["lines"]

    @_trace_lines.setter
    def _trace_lines(self, value):
        self.__dict__["lines"] = value


def test_tab_without_toggles_keeps_view_and_is_left_alone(qtbot, languages, result):
    tab = open_tab(qtbot, result, CountingPlotTab)
    assert not hasattr(tab, "_rebuild_trace_toggles")
    zoom_and_pan(tab)
    tab.plot.fig.axes[0].lines[0].set_visible(False)
    before = view(tab)
    CountingPlotTab.registry_reads = 0
    languages.switch("fr")
    assert view(tab) == before
    assert [line.get_label() for line in all_lines(tab)] == expected_labels(result, "fr")
    assert CountingPlotTab.registry_reads == 0
    assert tab.findChildren(QCheckBox) == []


def grab(qtbot, tab, path):
    qtbot.wait(1)  # lets the queued draw_idle() run
    assert tab.grab().save(str(path), "PNG")
    return path


def test_screenshots_are_pngs_that_differ_between_languages(qtbot, languages, result, tmp_path):
    tab = open_tab(qtbot, result)
    zoom_and_pan(tab)
    tab.toggles()[trace_label("reflection", (1, 1), "en")].click()
    tab.plot.draw_idle()
    shots = {"en-before": grab(qtbot, tab, tmp_path / "en-before.png")}
    for language in ["de", "fr", "en"]:
        languages.switch(language)
        shots[language] = grab(qtbot, tab, tmp_path / f"{language}.png")

    images = {}
    for name, path in shots.items():
        data = path.read_bytes()
        assert data[:8] == b"\x89PNG\r\n\x1a\n"
        image = QImage(str(path))
        assert not image.isNull() and image.size() == tab.size(), name
        images[name] = image
    assert images["de"] != images["fr"] != images["en"] != images["de"]
    # Back in English with the view kept, the tab looks exactly as before the switches.
    assert images["en"] == images["en-before"]


def test_each_language_change_refreshes_each_tab_once(qtbot, languages, result, refreshes):
    toggled = open_tab(qtbot, result)
    plain = open_tab(qtbot, result, SParameterPlotTab)
    languages.switch("de")
    assert sorted(map(id, refreshes)) == sorted(map(id, [toggled, plain]))
    refreshes.clear()
    languages.switch("de")  # the translator is installed again: Qt says so once
    assert len(refreshes) == 2
    refreshes.clear()
    languages.switch("en")
    languages.switch("en")  # nothing changes the second time
    assert len(refreshes) == 2
    # A language change that does not come from a translator reaches the tab the same way.
    refreshes.clear()
    QCoreApplication.sendEvent(plain, QEvent(QEvent.Type.LanguageChange))
    assert refreshes == [plain]


def hidden_tab(qtbot, result, how):
    """(visible tab, hidden tab, reveal): the hidden one behind a QTabWidget or a window hidden."""
    if how == "setCurrentIndex":
        from PySide6.QtWidgets import QTabWidget

        tabs = QTabWidget()
        qtbot.addWidget(tabs)
        shown, hidden = SParameterTab(result), SParameterTab(result)
        tabs.addTab(shown, "1")
        tabs.addTab(hidden, "2")
        tabs.resize(900, 560)
        tabs.show()
        qtbot.wait(1)
        return shown, hidden, lambda: tabs.setCurrentIndex(1)
    shown, hidden = open_tab(qtbot, result), open_tab(qtbot, result)
    hidden.hide()
    return shown, hidden, hidden.show


def record_draws(tab):
    """The first axes' title at each Agg draw of ``tab``'s canvas."""
    titles = []
    draw = tab.plot.draw

    def recording():
        titles.append(tab.plot.fig.axes[0].get_title())
        draw()

    tab.plot.draw = recording
    return titles


@pytest.mark.parametrize("how", ["setCurrentIndex", "show"])
def test_a_hidden_tab_refreshes_once_when_shown_and_never_paints_the_old_language(
        qtbot, languages, result, refreshes, how):
    shown, hidden, reveal = hidden_tab(qtbot, result, how)
    assert not hidden.isVisible()
    zoom_and_pan(hidden)
    hidden.toggles()[trace_label("reflection", (1, 1), "en")].click()
    english_lines = all_lines(hidden)
    qtbot.wait(1)  # the repaint that the click asked for
    draws = record_draws(hidden)

    for language in ["de", "fr", "es"]:
        languages.switch(language)
    # The visible tab refreshed at every switch; the hidden one only took note.
    assert refreshes == [shown] * 3
    assert [line.get_label() for line in all_lines(shown)] == expected_labels(result, "es")
    assert hidden.language_refresh.out_of_date and draws == []
    assert all_lines(hidden) == english_lines
    # Its window title and panel title are cheap and follow at once; its check boxes are the
    # old ones, still wired to the lines on show: a trace hidden through them stays hidden.
    assert hidden.windowTitle() == text_in("window_title", "es").format(name=result.name)
    assert hidden.trace_panel.title() == text_in("traces", "es")
    assert list(hidden.toggles()) == expected_labels(result, "en")
    hidden.toggles()[trace_label("transmission", (1, 2), "en")].click()
    before = view(hidden)
    assert before[1] == [[False, True], [True, False]]

    refreshes.clear()
    reveal()
    # Refreshed inside the show, before Qt got to paint anything.
    assert refreshes == [hidden] and not hidden.language_refresh.out_of_date
    qtbot.waitUntil(lambda: len(draws) > 0)
    qtbot.wait(1)
    assert set(draws) == {text_in("reflection", "es")}
    assert refreshes == [hidden]
    assert view(hidden) == before
    lines = all_lines(hidden)
    assert [line.get_label() for line in lines] == expected_labels(result, "es")
    assert not any(new is old for new, old in zip(lines, english_lines))
    assert [ax.get_title() for ax in hidden.plot.fig.axes] == [text_in(g, "es") for g, _ in result.groups]
    boxes = hidden.toggles()
    assert list(boxes) == expected_labels(result, "es")
    assert [box.isChecked() for box in boxes.values()] == [line.get_visible() for line in lines]
    legend = hidden.plot.fig.axes[1].get_legend()
    assert [t.get_text() for t in legend.get_texts()] == expected_labels(result, "es")[2:]
    assert [t.get_alpha() for t in legend.get_texts()] == [None, 0.3]  # the shown as the legend drew it

    # Shown and up to date: hiding and showing again, or a switch now, behave as before.
    refreshes.clear()
    hidden.hide() if how == "show" else None
    reveal()
    assert refreshes == []
    languages.switch("de")
    assert hidden in refreshes and list(hidden.toggles()) == expected_labels(result, "de")


def test_a_lazy_refresh_keeps_what_an_immediate_one_keeps(qtbot, languages, result):
    shown, hidden, reveal = hidden_tab(qtbot, result, "setCurrentIndex")
    twin = open_tab(qtbot, result)  # the same view, refreshed at once
    for tab in (hidden, twin):  # the same view in data units: the two canvases differ in size
        reflection, transmission = tab.plot.fig.axes
        reflection.set_xlim(82.0, 89.0)
        transmission.set_ylim(-7.5, -1.3)
        tab.toggles()[trace_label("reflection", (2, 2), "en")].click()
    assert view(hidden) == view(twin)
    languages.switch("fr")
    languages.switch("de")
    reveal()
    qtbot.wait(1)
    assert view(hidden) == view(twin)
    assert list(hidden.toggles()) == list(twin.toggles())
    assert [b.isChecked() for b in hidden.toggles().values()] == [b.isChecked() for b in twin.toggles().values()]


def test_an_application_can_bring_a_hidden_tab_up_to_date_without_showing_it(qtbot, languages, result, refreshes):
    _shown, hidden, reveal = hidden_tab(qtbot, result, "setCurrentIndex")
    assert hidden.language_refresh.refresh_if_out_of_date() is False
    languages.switch("fr")
    refreshes.clear()
    assert hidden.language_refresh.refresh_if_out_of_date() is True
    assert refreshes == [hidden] and not hidden.isVisible()
    assert list(hidden.toggles()) == expected_labels(result, "fr")
    assert hidden.language_refresh.refresh_if_out_of_date() is False
    reveal()
    assert refreshes == [hidden]


def test_a_switch_draws_the_visible_canvas_once_and_shows_what_a_fresh_draw_shows(qtbot, languages, result):
    tab = open_tab(qtbot, result)
    zoom_and_pan(tab)
    qtbot.wait(1)
    draws = record_draws(tab)
    for language in ["de", "fr"]:
        draws.clear()
        languages.switch(language)
        qtbot.wait(1)
        assert draws == [text_in("reflection", language)]
    shown = np.asarray(tab.plot.buffer_rgba()).copy()
    tab.plot.draw()
    assert np.array_equal(np.asarray(tab.plot.buffer_rgba()), shown)


def test_a_switch_leaves_the_canvas_its_size_and_every_label_fits(qtbot, languages, result):
    # The panel is as wide as the widest language needs, so the canvas keeps its size (and its
    # renderer) across switches, back to English too.
    tab = open_tab(qtbot, result)
    size = tab.plot.size()
    for language in ["de", "fr", "es", "en"]:
        languages.switch(language)
        assert tab.plot.size() == size, language
        assert tab.trace_panel.title() == text_in("traces", language)
        boxes = tab.toggles().values()
        assert all(box.width() >= box.sizeHint().width() for box in boxes), language
        assert tab.trace_panel.width() >= tab.trace_panel.minimumSizeHint().width()


def change_nothing(plot):
    pass


def hide_the_line(plot):
    plot.fig.axes[0].lines[0].set_visible(False)


def zoom_then_save(plot):
    # savefig draws the figure too and leaves it clean, but not on the screen.
    import io

    plot.fig.axes[0].set_xlim(0.2, 0.4)
    plot.fig.savefig(io.BytesIO(), format="png")


def resize(plot):
    plot.resize(plot.width() - 40, plot.height())


def replace_the_stale_callback(plot):
    plot.fig.stale_callback = None


@pytest.mark.parametrize("change", [change_nothing, hide_the_line, zoom_then_save, resize,
                                    replace_the_stale_callback])
def test_the_canvas_draws_once_for_a_request_whatever_changed_since_its_last_draw(qtbot, change):
    # No request is skipped: the switch's one draw is the one its refresh asks for.
    from src.gui.widgets.plot_canvas import PlotWidget

    plot = PlotWidget(width=4, height=3)
    qtbot.addWidget(plot)
    plot.fig.subplots().plot([0, 1], [1, 0])
    plot.show()
    qtbot.wait(1)
    plot.draw()
    qtbot.wait(1)
    count = []
    draw = plot.draw
    plot.draw = lambda: (count.append(1), draw())
    change(plot)
    plot.draw_idle()
    plot.draw_idle()
    qtbot.wait(5)
    assert len(count) == 1


@pytest.mark.parametrize("ports", [1, 3, 4])
def test_networks_of_other_port_counts_switch_language_and_keep_their_view(qtbot, languages, tmp_path, ports):
    pytest.importorskip("skrf")
    from touchstone_files import write_touchstone

    result = compute_result(read_touchstone(str(write_touchstone(tmp_path, ports))))
    tab = open_tab(qtbot, result)
    assert len(tab.plot.fig.axes) == (1 if ports == 1 else 2)
    assert [len(ax.lines) for ax in tab.plot.fig.axes] == [ports] + ([ports * (ports - 1)] if ports > 1 else [])
    labels = list(tab.toggles())
    for label in labels[::3]:
        tab.toggles()[label].click()
    for ax in tab.plot.fig.axes:
        ax.set_xlim(1.5, 2.5)
    before = view(tab)
    languages.switch("fr")
    assert view(tab) == before
    assert list(tab.toggles()) == expected_labels(result, "fr")
    assert [box.isChecked() for box in tab.toggles().values()] == [line.get_visible() for line in all_lines(tab)]


# --- the data behind the tab --------------------------------------------------

def test_without_scikit_rf_the_shipped_sample_is_used(monkeypatch):
    monkeypatch.setitem(sys.modules, "skrf", None)  # import skrf raises ImportError
    network = load_network()
    assert network.source == SAMPLE_S2P
    assert network.s.shape == (len(network.frequency_hz), 2, 2)
    result = compute_result(network)
    assert [g for g, _ in result.groups] == ["reflection", "transmission"]
    assert [t.ports for t in result.traces] == [(1, 1), (2, 2), (2, 1), (1, 2)]


def test_shipped_sample_reads_as_scikit_rf_reads_it():
    skrf = pytest.importorskip("skrf")
    ours = read_touchstone_2port(SAMPLE_S2P)
    theirs = skrf.Network(SAMPLE_S2P)
    np.testing.assert_allclose(ours.frequency_hz, theirs.f)
    np.testing.assert_allclose(ours.s, theirs.s, atol=1e-12)
    db = compute_result(ours)
    np.testing.assert_allclose(db.traces[2].magnitude_db, theirs.s_db[:, 1, 0])
    np.testing.assert_allclose(db.traces[3].magnitude_db, theirs.s_db[:, 0, 1])


def _touchstone(option, rows):
    return "! test network\n" + option + "\n" + "\n".join(" ".join(f"{v:.12g}" for v in r) for r in rows) + "\n"


S_POINTS = np.array([[[0.5 + 0.1j, -0.2 + 0.3j], [0.7 - 0.4j, -0.1 - 0.6j]],
                     [[0.05j, 0.8 + 0j], [0.8 + 0j, -0.3 + 0.2j]]])


def _rows(freq, fmt):
    rows = []
    for f, s in zip(freq, S_POINTS):
        row = [f]
        for v in (s[0, 0], s[1, 0], s[0, 1], s[1, 1]):  # column order S11 S21 S12 S22
            if fmt == "RI":
                row += [v.real, v.imag]
            elif fmt == "MA":
                row += [abs(v), np.degrees(np.angle(v))]
            else:
                row += [20 * np.log10(abs(v)), np.degrees(np.angle(v))]
        rows.append(row)
    return rows


@pytest.mark.parametrize("unit,scale", [("GHz", 1e9), ("MHz", 1e6), ("Hz", 1.0)])
@pytest.mark.parametrize("fmt", ["RI", "MA", "DB"])
def test_touchstone_reader_formats_and_units(tmp_path, fmt, unit, scale):
    freq_hz = np.array([1.5e9, 2.25e9])
    path = tmp_path / "net.s2p"
    path.write_text(_touchstone(f"# {unit} S {fmt} R 50", _rows(freq_hz / scale, fmt)))
    network = read_touchstone_2port(str(path))
    np.testing.assert_allclose(network.frequency_hz, freq_hz)
    np.testing.assert_allclose(network.s, S_POINTS, atol=1e-9)
    assert network.name == "net"


@pytest.mark.parametrize("option,rows,message", [
    ("# GHz Z RI R 50", [[1.0] + [0.1] * 8], "only S parameters"),
    ("# GHz S RI R 75", [[1.0] + [0.1] * 8], "50 ohm"),
    ("# GHz S RI R 50", [[1.0] + [0.1] * 6], "9 numbers"),
    ("# GHz S RI R 50", [], "9 numbers"),
])
def test_touchstone_reader_refuses_what_it_cannot_read(tmp_path, option, rows, message):
    path = tmp_path / "bad.s2p"
    path.write_text(_touchstone(option, rows))
    with pytest.raises(ValueError, match=message):
        read_touchstone_2port(str(path))



@pytest.mark.parametrize("ports,groups", [
    (1, [("reflection", [(1, 1)])]),
    (2, [("reflection", [(1, 1), (2, 2)]), ("transmission", [(2, 1), (1, 2)])]),
    (3, [("reflection", [(1, 1), (2, 2), (3, 3)]),
         ("transmission", [(2, 1), (3, 1), (1, 2), (3, 2), (1, 3), (2, 3)])]),
])
def test_port_groups_put_reflections_first_and_transmissions_by_driven_port(ports, groups):
    assert [(g, list(pairs)) for g, pairs in port_groups(ports)] == groups
    assert len({p for _, pairs in port_groups(4) for p in pairs}) == 16


@pytest.mark.parametrize("ports", [1, 2, 3, 4])
def test_touchstone_files_of_1_to_4_ports_give_every_sij_in_db(tmp_path, ports):
    skrf = pytest.importorskip("skrf")
    from touchstone_files import s_parameters, write_touchstone

    path = write_touchstone(tmp_path, ports, name="my network")
    network = read_touchstone(str(path))
    assert (network.name, network.source, network.ports) == ("my network", str(path), ports)
    np.testing.assert_allclose(network.s, s_parameters(ports), rtol=1e-6)
    result = compute_result(network)
    assert sorted(t.ports for t in result.traces) == sorted((i, j) for i in range(1, ports + 1)
                                                            for j in range(1, ports + 1))
    s_db = skrf.Network(str(path)).s_db
    for trace in result.traces:
        i, j = trace.ports
        np.testing.assert_allclose(trace.magnitude_db, s_db[:, i - 1, j - 1], rtol=1e-9)
    np.testing.assert_allclose(result.frequency_ghz, np.linspace(1.0, 3.0, 41))


def _unreadable(tmp_path, kind):
    from touchstone_files import write_touchstone

    path = tmp_path / "bad.s2p"
    if kind == "missing":
        return path
    if kind == "folder":
        path.mkdir()
    elif kind == "empty":
        path.write_text("")
    elif kind == "garbage":
        path.write_text("# GHz S RI R 50\nthis is not a number\n")
    elif kind == "truncated":
        path.write_text("# GHz S RI R 50\n1.0 0.1 0.2 0.3\n")
    elif kind == "binary":
        path.write_bytes(bytes(range(256)))
    elif kind == "5 ports":
        path = write_touchstone(tmp_path, 5)
    elif kind == "3-port data":
        path.write_text(write_touchstone(tmp_path, 3).read_text())
    elif kind == "named .txt":
        path = tmp_path / "net.txt"
        path.write_text(write_touchstone(tmp_path, 2).read_text())
    return path


@pytest.mark.parametrize("kind,message", [
    ("missing", "no such file"),
    ("folder", "not a file"),
    ("empty", "the file is empty"),
    ("garbage", "not a readable Touchstone file: line 2: 'this' is not a number (scikit-rf: ValueError: "),
    ("truncated", "not a readable Touchstone file: 4 numbers are not whole frequency points of a 2-port file "
                  "(9 numbers each) (scikit-rf: "),
    ("binary", "not a readable Touchstone file: not a text file (scikit-rf: "),
    ("3-port data", "not a readable Touchstone file: 779 numbers are not whole frequency points of a 2-port file"),
    ("named .txt", "not a readable Touchstone file: the name ends neither in .s<ports>p (.s1p to .s4p) nor in .ts "
                   "(scikit-rf: "),
    ("5 ports", "5 ports; the tab shows 1 to 4"),
])
def test_unreadable_files_give_one_line_naming_the_file(tmp_path, kind, message):
    pytest.importorskip("skrf")
    path = _unreadable(tmp_path, kind)
    with pytest.raises(NetworkReadError) as caught:
        load_network(str(path))
    text = str(caught.value)
    assert text.startswith(f"{path}: ") and message in text
    assert "\n" not in text


def test_reading_a_named_file_without_scikit_rf_says_what_is_missing(monkeypatch, tmp_path):
    path = tmp_path / "net.s2p"
    path.write_text(open(SAMPLE_S2P).read())
    monkeypatch.setitem(sys.modules, "skrf", None)
    with pytest.raises(NetworkReadError, match="needs scikit-rf"):
        load_network(str(path))
