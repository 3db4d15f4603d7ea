"""Demo host: an S-parameter tab that changes language and keeps its view.

    python -m src.gui.demo [--out DIR]    scripted run, offscreen; screenshots in DIR
    python -m src.gui.demo --show         the tab in a window, to try by hand

The scripted run opens the tab on a 2-port network, zooms the reflection
axes into a band, pans the transmission axes, hides two traces with their
check boxes and then switches the language several times. Every switch goes
through ``refresh_cached_plot``. After each step it prints the view (limits,
autoscale flags, traces) and writes a PNG of the tab; it exits with status 1
if a switch lost any part of the view.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
from dataclasses import dataclass

from src.gui.translations import LANGUAGES, tr, trace_label

SWITCHES = ("de", "fr", "es", "en")


@dataclass(frozen=True)
class AxesView:
    title: str
    xlim: tuple[float, float]
    ylim: tuple[float, float]
    autoscalex: bool
    autoscaley: bool


@dataclass(frozen=True)
class TraceView:
    label: str
    visible: bool
    toggle_text: str | None  # None: the tab has no check box for this position
    toggle_checked: bool | None


@dataclass(frozen=True)
class View:
    axes: tuple[AxesView, ...]
    traces: tuple[TraceView, ...]

    def kept(self, before: View) -> bool:
        """Same limits, autoscale flags and visibility, position by position."""
        def key(view: View):
            return ([(a.xlim, a.ylim, a.autoscalex, a.autoscaley) for a in view.axes],
                    [t.visible for t in view.traces])
        return key(self) == key(before)


def capture(tab) -> View:
    axes = tuple(
        AxesView(ax.get_title(), tuple(ax.get_xlim()), tuple(ax.get_ylim()),
                 ax.get_autoscalex_on(), ax.get_autoscaley_on())
        for ax in tab.plot.fig.axes)
    boxes = list(tab.toggles().values()) if hasattr(tab, "toggles") else []
    traces = []
    for position, line in enumerate(line for ax in tab.plot.fig.axes for line in ax.lines):
        box = boxes[position] if position < len(boxes) else None
        traces.append(TraceView(line.get_label(), line.get_visible(),
                                box.text() if box else None, box.isChecked() if box else None))
    return View(axes, tuple(traces))


def translation_problems(tab, view: View, language: str) -> list[str]:
    """What in ``view`` is not in ``language`` or disagrees with the visibility."""
    problems = []
    groups = tab.result.groups
    titles = [tr(group, language) for group, _ in groups]
    if [a.title for a in view.axes] != titles:
        problems.append(f"axes titles {[a.title for a in view.axes]} instead of {titles}")
    labels = [trace_label(group, t.ports, language) for group, traces in groups for t in traces]
    if [t.label for t in view.traces] != labels:
        problems.append(f"trace labels {[t.label for t in view.traces]} instead of {labels}")
    for t in view.traces:
        if t.toggle_text is not None and (t.toggle_text != t.label or t.toggle_checked != t.visible):
            problems.append(f"check box {t.toggle_text!r} ({'checked' if t.toggle_checked else 'unchecked'})"
                            f" does not match trace {t.label!r} ({'shown' if t.visible else 'hidden'})")
    return problems


def _on_off(flag: bool) -> str:
    return "on" if flag else "off"


def print_step(title: str, language: str, view: View, kept: str, screenshot: str, out=sys.stdout) -> None:
    print(f"\n== {title}", file=out)
    print(f"language: {LANGUAGES[language]} ({language})", file=out)
    width = max(len(a.title) for a in view.axes) + 2
    print(f"  {'axes':<{width}}{'x limits (GHz)':<22}{'y limits (dB)':<22}autoscale x  y", file=out)
    for a in view.axes:
        x = f"{a.xlim[0]:.3f} .. {a.xlim[1]:.3f}"
        y = f"{a.ylim[0]:.3f} .. {a.ylim[1]:.3f}"
        print(f"  {a.title:<{width}}{x:<22}{y:<22}{_on_off(a.autoscalex):<13}{_on_off(a.autoscaley)}", file=out)
    width = max(len(t.label) for t in view.traces) + 2
    print(f"  {'trace':<{width}}{'line':<9}check box", file=out)
    for t in view.traces:
        box = "-" if t.toggle_checked is None else ("[x] " if t.toggle_checked else "[ ] ") + t.toggle_text
        print(f"  {t.label:<{width}}{'shown' if t.visible else 'hidden':<9}{box}", file=out)
    print(f"view kept: {kept}", file=out)
    print(f"screenshot: {screenshot}", file=out)


def _quiet_offscreen_warnings() -> None:
    """Drop the offscreen platform's notice that it cannot resize windows to their hints."""
    from PySide6.QtCore import qInstallMessageHandler

    def handler(mode, context, message):
        if "does not support propagateSizeHints" in message:
            return
        sys.stderr.write(message + "\n")

    qInstallMessageHandler(handler)


def _settle(app) -> None:
    # Runs the queued draw_idle() and the deferred deletion of old check boxes.
    for _ in range(3):
        app.processEvents()


def _screenshot(app, widget, path: str) -> str:
    _settle(app)
    if not widget.grab().save(path, "PNG"):
        raise OSError(f"could not write {path}")
    return path


def zoom_band(ax, low: float, high: float) -> None:
    """A zoom to a frequency band, as the toolbar's zoom does when held to x."""
    ax.set_xbound(low, high)
    ax.set_autoscalex_on(False)
    ax.figure.canvas.draw_idle()


def pan(ax, dx: float, dy: float) -> None:
    """A drag with the pan tool by (dx, dy) pixels from the centre of ``ax``."""
    from matplotlib.backend_bases import MouseButton

    x, y = ax.transAxes.transform((0.5, 0.5))
    ax.start_pan(x, y, MouseButton.LEFT)
    ax.drag_pan(MouseButton.LEFT, None, x + dx, y + dy)
    ax.end_pan()
    ax.figure.canvas.draw_idle()


def run_scripted(app, result, out_dir: str, out=sys.stdout) -> int:
    from src.gui.tabs.sparameter_tab import SParameterTab

    os.makedirs(out_dir, exist_ok=True)
    print(f"network: {result.name} ({len(result.frequency_ghz)} points, "
          f"{result.frequency_ghz[0]:g} to {result.frequency_ghz[-1]:g} GHz) from {result.source}", file=out)
    tab = SParameterTab(result, "en")
    tab.resize(1000, 620)
    tab.show()
    _settle(app)
    reflection, transmission = tab.plot.fig.axes
    counter = iter(range(1, 100))

    def step(name: str, title: str, kept: str = "-") -> View:
        view = capture(tab)
        path = _screenshot(app, tab, os.path.join(out_dir, f"{next(counter):02d}-{name}.png"))
        print_step(title, tab.language, view, kept, path, out)
        return view

    step("open", "opened")

    f0, f1 = float(result.frequency_ghz[0]), float(result.frequency_ghz[-1])
    zoom_band(reflection, f0 + 0.2 * (f1 - f0), f0 + 0.45 * (f1 - f0))
    step("zoom", "zoomed the reflection axes into a band (autoscale x off)")

    pan(transmission, 120, -60)
    step("pan", "panned the transmission axes")

    hidden = [trace_label("reflection", (1, 1), "en"), trace_label("transmission", (1, 2), "en")]
    for label in hidden:
        tab.toggles()[label].click()
    view = step("hide", f"hid {' and '.join(hidden)} with their check boxes")

    failures = []
    for language in SWITCHES:
        before = view
        tab.set_language(language)
        _settle(app)
        view = capture(tab)
        problems = translation_problems(tab, view, language)
        kept = view.kept(before)
        if not kept:
            problems.insert(0, "the view was not kept")
        path = _screenshot(app, tab, os.path.join(out_dir, f"{next(counter):02d}-{language}.png"))
        print_step(f"switched to {LANGUAGES[language]} with refresh_cached_plot", language, view,
                   "yes" if kept else "NO", path, out)
        for problem in problems:
            print(f"PROBLEM: {problem}", file=out)
        failures += [f"{language}: {p}" for p in problems]

    # For comparison, the redraw alone: what a language switch would do without the module.
    before = view
    tab.redraw()
    tab.plot.draw_idle()
    view = capture(tab)
    step("plain-redraw", "for comparison: the same redraw called directly, without refresh_cached_plot",
         "yes" if view.kept(before) else "no (as expected: nothing restores it)")

    tab.close()
    _settle(app)
    if failures:
        print(f"\nFAILED: {len(failures)} problem(s) after language switches", file=out)
        for failure in failures:
            print(f"  {failure}", file=sys.stderr)
        return 1
    print(f"\nall {len(SWITCHES)} language switches kept the view; screenshots in {out_dir}", file=out)
    return 0


# --- the interactive window -------------------------------------------------

def _start_xvfb() -> subprocess.Popen:
    """A private Xvfb server on a free display; DISPLAY is set to it."""
    read_end, write_end = os.pipe()
    try:
        server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x900x24", "-nolisten", "tcp"],
            pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    except FileNotFoundError:
        os.close(read_end)
        raise SystemExit("demo: --xvfb needs the Xvfb server (Debian package xvfb)") from None
    finally:
        os.close(write_end)
    with os.fdopen(read_end) as pipe:
        number = pipe.readline().strip()
    if not number:
        server.kill()
        raise SystemExit("demo: Xvfb did not start")
    os.environ["DISPLAY"] = f":{number}"
    return server


def run_window(app, result, language: str, quit_after: float | None, out_dir: str) -> int:
    from matplotlib.backends.backend_qtagg import NavigationToolbar2QT
    from PySide6.QtCore import QTimer
    from PySide6.QtWidgets import QComboBox, QHBoxLayout, QLabel, QVBoxLayout, QWidget

    from src.gui.tabs.sparameter_tab import SParameterTab

    window = QWidget()
    tab = SParameterTab(result, language)
    selector = QComboBox()
    for code, name in LANGUAGES.items():
        selector.addItem(name, code)
    selector.setCurrentIndex(list(LANGUAGES).index(language))
    caption = QLabel()

    def retranslate() -> None:
        caption.setText(tr("language", tab.language) + ":")
        window.setWindowTitle(tab.windowTitle())

    def choose(index: int) -> None:
        tab.set_language(selector.itemData(index))
        retranslate()

    selector.currentIndexChanged.connect(choose)
    top = QHBoxLayout()
    top.addWidget(NavigationToolbar2QT(tab.plot, window), 1)
    top.addWidget(caption)
    top.addWidget(selector)
    layout = QVBoxLayout(window)
    layout.addLayout(top)
    layout.addWidget(tab, 1)
    retranslate()
    window.resize(1100, 700)
    window.show()

    if quit_after is not None:
        def finish() -> None:
            os.makedirs(out_dir, exist_ok=True)
            window.grab().save(os.path.join(out_dir, "window.png"), "PNG")
            window.close()
            app.quit()
        QTimer.singleShot(int(quit_after * 1000), finish)
    return app.exec()


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(prog="python -m src.gui.demo", description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", default="demo-output", metavar="DIR",
                        help="folder for the screenshots of the scripted run (default: demo-output)")
    parser.add_argument("--show", action="store_true",
                        help="open the tab in a window with a language selector instead of the scripted run")
    parser.add_argument("--xvfb", action="store_true",
                        help="with --show: run the window on a private Xvfb server")
    parser.add_argument("--language", choices=list(LANGUAGES), default="en",
                        help="with --show: the language to start in")
    parser.add_argument("--quit-after", type=float, metavar="SECONDS",
                        help="with --show: save DIR/window.png and close after SECONDS")
    return parser.parse_args(argv)


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    server = None
    if args.show:
        if args.xvfb:
            server = _start_xvfb()
        elif not os.environ.get("DISPLAY") and not os.environ.get("WAYLAND_DISPLAY"):
            print("demo: --show needs a display; set DISPLAY, or add --xvfb to use a private Xvfb server",
                  file=sys.stderr)
            return 2
        if os.environ.get("QT_QPA_PLATFORM") == "offscreen":
            os.environ["QT_QPA_PLATFORM"] = "xcb" if os.environ.get("DISPLAY") else "wayland"
    try:
        from PySide6.QtWidgets import QApplication

        from src.gui.tabs.sparameter_data import compute_result, load_network

        if os.environ.get("QT_QPA_PLATFORM") == "offscreen":
            _quiet_offscreen_warnings()
        app = QApplication.instance() or QApplication(["plot-language demo"])
        result = compute_result(load_network())  # the one calculation; every redraw reuses it
        if args.show:
            return run_window(app, result, args.language, args.quit_after, args.out)
        return run_scripted(app, result, args.out)
    finally:
        if server is not None:
            server.terminate()
            server.wait()


if __name__ == "__main__":
    sys.exit(main())
