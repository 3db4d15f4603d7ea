"""Demo host: an S-parameter tab that changes language and keeps its view.

    ./dev demo [--file PATH] [--out DIR]   scripted run, offscreen; screenshots in DIR
    ./dev demo --show [--file PATH]        the tab in a window, to try by hand

(``python -m src.gui.demo`` takes the same options where the package is installed.)

The scripted run opens the tab on a network (scikit-rf's 2-port sample, or
the Touchstone file PATH of 1 to 4 ports), zooms the reflection axes into a
band, pans the last axes, hides two traces with their check boxes (never the
only trace of a 1-port) and then
switches the language several times. Every switch installs the language's
Qt translator; the tab's ``LanguageRefresh`` takes Qt's language-change event
at the canvas and refreshes the plot once through ``refresh_cached_plot``. After each step the run prints the view (limits,
autoscale flags, traces, legend, check boxes) and writes a PNG of the tab; it
exits with status 1 if a switch lost any part of the view.
"""

from __future__ import annotations

import argparse
import math
import os
import subprocess
import sys
from dataclasses import dataclass
from typing import TYPE_CHECKING, NoReturn, TextIO

# Only what the command line and the file's checks need: Qt's widgets, matplotlib and
# the tab are loaded where they are used, once the file is taken, so that a refused
# file is refused by a small process.
from src.gui.tabs.sparameter_data import NetworkReadError, SParameterResult, compute_result, load_network
from src.gui.translations import LANGUAGES, SOURCE_LANGUAGE, LanguageSwitch, load_translator, text_in, trace_label

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from PySide6.QtCore import QMessageLogContext, QtMsgType
    from PySide6.QtWidgets import QApplication, QWidget

    from src.gui.tabs.sparameter_tab import SParameterTab

SWITCHES = ("de", "fr", "es", "en")
# What each run writes into --out: the scripted run's steps, in order, and the
# window's picture.
SCRIPTED_SHOTS = tuple(f"{number:02d}-{name}.png" for number, name in
                       enumerate(("open", "zoom", "pan", "hide", *SWITCHES, "plain-redraw"), 1))
WINDOW_SHOT = "window.png"


@dataclass(frozen=True)
class AxesView:
    title: str
    xlabel: str
    xlim: tuple[float, float]
    ylim: tuple[float, float]
    autoscalex: bool
    autoscaley: bool


@dataclass(frozen=True)
class TraceView:
    label: str
    visible: bool
    legend_dimmed: bool | None  # None: the trace has no legend entry
    toggle_text: str | None  # None: the tab has no check box for this position
    toggle_checked: bool | None


@dataclass(frozen=True)
class View:
    axes: tuple[AxesView, ...]
    traces: tuple[TraceView, ...]
    toggles_title: str

    def kept(self, before: View) -> bool:
        """Same limits, autoscale flags and visibility, position by position."""
        def key(view: View) -> tuple[list[tuple[object, ...]], list[bool]]:
            return ([(a.xlim, a.ylim, a.autoscalex, a.autoscaley) for a in view.axes],
                    [t.visible for t in view.traces])
        return key(self) == key(before)


def _limits(pair: tuple[float, float]) -> tuple[float, float]:
    return float(pair[0]), float(pair[1])


def capture(tab: SParameterTab) -> View:
    from src.gui.widgets.trace_toggles import DIMMED_ALPHA, legend_entries

    axes_list: list[Axes] = tab.plot.fig.axes
    axes = tuple(
        AxesView(ax.get_title(), ax.get_xlabel(), _limits(ax.get_xlim()), _limits(ax.get_ylim()),
                 ax.get_autoscalex_on(), ax.get_autoscaley_on())
        for ax in axes_list)
    boxes = list(tab.toggles().values())
    traces = []
    for position, line in enumerate(line for ax in axes_list for line in ax.lines):
        box = boxes[position] if position < len(boxes) else None
        entries = legend_entries(line)
        dimmed = None if not entries else all(t.get_alpha() == DIMMED_ALPHA for _, t in entries)
        traces.append(TraceView(str(line.get_label()), line.get_visible(), dimmed,
                                box.text() if box else None, box.isChecked() if box else None))
    return View(axes, tuple(traces), tab.trace_panel.title())


def translation_problems(tab: SParameterTab, view: View, language: str) -> list[str]:
    """What in ``view`` is not in ``language`` or disagrees with the visibility.

    The expected texts come from ``language``'s own compiled translation, not
    from the translator installed on the application.
    """
    problems = []
    groups = tab.result.groups
    titles = [text_in(group, language) for group, _ in groups]
    if [a.title for a in view.axes] != titles:
        problems.append(f"axes titles {[a.title for a in view.axes]} instead of {titles}")
    if view.axes[-1].xlabel != text_in("frequency", language):
        problems.append(f"x axis label {view.axes[-1].xlabel!r} instead of {text_in('frequency', language)!r}")
    labels = [trace_label(group, t.ports, language) for group, traces in groups for t in traces]
    if [t.label for t in view.traces] != labels:
        problems.append(f"trace labels {[t.label for t in view.traces]} instead of {labels}")
    if view.toggles_title != text_in("traces", language):
        problems.append(f"check box panel titled {view.toggles_title!r} instead of {text_in('traces', language)!r}")
    for t in view.traces:
        if t.toggle_text is not None and (t.toggle_text != t.label or t.toggle_checked != t.visible):
            problems.append(f"check box {t.toggle_text!r} ({'checked' if t.toggle_checked else 'unchecked'})"
                            f" does not match trace {t.label!r} ({'shown' if t.visible else 'hidden'})")
        if t.legend_dimmed is not None and t.legend_dimmed == t.visible:
            problems.append(f"legend entry of {t.label!r} {'dimmed' if t.legend_dimmed else 'not dimmed'}"
                            f" though the trace is {'shown' if t.visible else 'hidden'}")
    return problems


def _on_off(flag: bool) -> str:
    return "on" if flag else "off"


def _legend(dimmed: bool | None) -> str:
    return "-" if dimmed is None else ("dimmed" if dimmed else "normal")


def print_step(title: str, language: str, view: View, kept: str, screenshot: str, out: TextIO = sys.stdout) -> None:
    print(f"\n== {title}", file=out)
    print(f"language: {LANGUAGES[language]} ({language})", file=out)
    width = max(len(a.title) for a in view.axes) + 2
    print(f"  {'axes':<{width}}{'x limits (GHz)':<22}{'y limits (dB)':<22}autoscale x  y", file=out)
    for a in view.axes:
        x = f"{a.xlim[0]:.3f} .. {a.xlim[1]:.3f}"
        y = f"{a.ylim[0]:.3f} .. {a.ylim[1]:.3f}"
        print(f"  {a.title:<{width}}{x:<22}{y:<22}{_on_off(a.autoscalex):<13}{_on_off(a.autoscaley)}", file=out)
    width = max(len(t.label) for t in view.traces) + 2
    print(f"  {'trace':<{width}}{'line':<9}{'legend':<9}check box ({view.toggles_title})", file=out)
    for t in view.traces:
        box = "-" if t.toggle_checked is None else ("[x] " if t.toggle_checked else "[ ] ") + (t.toggle_text or "")
        print(f"  {t.label:<{width}}{'shown' if t.visible else 'hidden':<9}{_legend(t.legend_dimmed):<9}{box}",
              file=out)
    print(f"view kept: {kept}", file=out)
    print(f"screenshot: {screenshot}", file=out)


def _quiet_offscreen_warnings() -> None:
    """Drop the offscreen platform's notice that it cannot resize windows to their hints."""
    from PySide6.QtCore import qInstallMessageHandler

    def handler(mode: QtMsgType, context: QMessageLogContext, message: str) -> None:
        if "does not support propagateSizeHints" in message:
            return
        sys.stderr.write(message + "\n")

    qInstallMessageHandler(handler)


def _settle(app: QApplication) -> None:
    # Runs the posted language-change events (the refresh runs inside them),
    # the one draw that the refresh's draw_idle() queued, and the paint.
    for _ in range(3):
        app.processEvents()


def _screenshot(app: QApplication, widget: QWidget, path: str) -> str:
    _settle(app)
    if not widget.grab().save(path, "PNG"):
        raise OSError(f"could not write {path}")
    return path


def zoom_band(ax: Axes, low: float, high: float) -> None:
    """A zoom to a frequency band, as the toolbar's zoom does when held to x."""
    ax.set_xbound(low, high)
    ax.set_autoscalex_on(False)
    ax.figure.canvas.draw_idle()


def pan(ax: Axes, dx: float, dy: float) -> None:
    """A drag with the pan tool by (dx, dy) pixels from the centre of ``ax``."""
    from matplotlib.backend_bases import MouseButton

    x, y = ax.transAxes.transform((0.5, 0.5))
    ax.start_pan(x, y, MouseButton.LEFT)
    ax.drag_pan(MouseButton.LEFT, None, x + dx, y + dy)
    ax.end_pan()
    ax.figure.canvas.draw_idle()


def hidden_by_the_script(result: SParameterResult) -> list[str]:
    """The English labels of the traces the scripted run hides: the first trace of
    the first axes unless it is the only trace, and, with a second axes, the last
    trace of that one. One trace at least stays shown."""
    (first_group, first), *rest = result.groups
    picks = [(first_group, first[0].ports)] if len(result.traces) > 1 else []
    picks += [(group, traces[-1].ports) for group, traces in rest[-1:]]
    return [trace_label(group, ports, "en") for group, ports in picks]


def run_scripted(app: QApplication, switch: LanguageSwitch, result: SParameterResult, out_dir: str,
                 out: TextIO = sys.stdout) -> int:
    from src.gui.tabs.sparameter_tab import SParameterTab

    os.makedirs(out_dir, exist_ok=True)
    print(f"network: {result.name}, {result.ports}-port ({len(result.frequency_ghz)} points, "
          f"{result.frequency_ghz[0]:g} to {result.frequency_ghz[-1]:g} GHz) from {result.source}", file=out)
    tab = SParameterTab(result)
    tab.resize(1000, 620)
    tab.show()
    _settle(app)
    axes: list[Axes] = tab.plot.fig.axes
    counter = iter(range(1, 100))

    def step(name: str, title: str, kept: str = "-") -> View:
        view = capture(tab)
        path = _screenshot(app, tab, os.path.join(out_dir, f"{next(counter):02d}-{name}.png"))
        print_step(title, switch.language, view, kept, path, out)
        return view

    step("open", "opened")

    f0, f1 = float(result.frequency_ghz[0]), float(result.frequency_ghz[-1])
    zoom_band(axes[0], f0 + 0.2 * (f1 - f0), f0 + 0.45 * (f1 - f0))
    step("zoom", "zoomed the reflection axes into a band (autoscale x off)")

    pan(axes[-1], 120, -60)
    step("pan", f"panned the {'transmission' if len(axes) > 1 else 'reflection'} axes")

    hidden = hidden_by_the_script(result)
    for label in hidden:
        tab.toggles()[label].click()
    view = step("hide", f"hid {' and '.join(hidden)} with their check boxes" if hidden
                else "hid no trace: the only trace stays shown")

    failures = []
    draws: list[object] = []
    tab.plot.mpl_connect("draw_event", draws.append)
    for language in SWITCHES:
        before = view
        draws.clear()
        switch.switch(language)  # Qt posts the language change; the tab refreshes when it arrives
        _settle(app)
        view = capture(tab)
        problems = translation_problems(tab, view, language)
        if len(draws) != 1:
            problems.append(f"{len(draws)} canvas draws for the switch instead of 1")
        kept = view.kept(before)
        if not kept:
            problems.insert(0, "the view was not kept")
        path = _screenshot(app, tab, os.path.join(out_dir, f"{next(counter):02d}-{language}.png"))
        print_step(f"switched to {LANGUAGES[language]} with refresh_cached_plot", language, view,
                   "yes" if kept else "NO", path, out)
        print(f"canvas draws for the switch: {len(draws)}", file=out)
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

def _end_with_the_demo() -> None:
    """In the server's process before it starts: ask the kernel to end it when the demo
    ends, also when the demo is killed before it can stop the server itself."""
    import ctypes
    import signal

    pr_set_pdeathsig = 1
    ctypes.CDLL(None).prctl(pr_set_pdeathsig, signal.SIGTERM)


def _start_xvfb() -> subprocess.Popen[bytes]:
    """A private Xvfb server on a free display; DISPLAY is set to it."""
    read_end, write_end = os.pipe()
    try:
        server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x900x24", "-nolisten", "tcp"],
            pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=_end_with_the_demo)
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


def run_window(app: QApplication, switch: LanguageSwitch, result: SParameterResult, language: str,
               quit_after: float | None, out_dir: str, xvfb_display: str | None = None) -> int:
    from PySide6.QtCore import QTimer

    from src.gui.demo_window import DemoWindow
    from src.gui.tabs.sparameter_tab import SParameterTab

    switch.switch(language)
    window = DemoWindow(switch, SParameterTab(result))
    window.resize(1100, 700)
    window.show()

    failed: list[str] = []
    if quit_after is not None:
        def finish() -> None:
            os.makedirs(out_dir, exist_ok=True)
            path = os.path.join(out_dir, WINDOW_SHOT)
            if window.grab().save(path, "PNG"):
                print(f"window picture: {path}")
            else:
                failed.append(f"demo: could not write {path}")
            window.close()
            app.quit()
        QTimer.singleShot(round(quit_after * 1000), finish)
    elif xvfb_display is not None:
        print(f"demo: the window is on the private Xvfb display {xvfb_display}, which nobody sees; "
              f"add --quit-after SECONDS to save a picture of it as {os.path.join(out_dir, WINDOW_SHOT)}", flush=True)
    status = app.exec()
    for message in failed:
        print(message, file=sys.stderr)
    return 2 if failed else status


# QTimer takes whole milliseconds in a C int.
MAX_QUIT_AFTER = (2**31 - 1) // 1000


class _Parser(argparse.ArgumentParser):
    """Reports a bad command line in one line, with status 2."""

    def error(self, message: str) -> NoReturn:
        self.exit(2, f"demo: {one_line(message)} (see ./dev demo --help)\n")


def one_line(message: str) -> str:
    """``message`` with its control characters (a newline in a path) written as escapes."""
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in message)


def _seconds(value: str) -> float:
    try:
        seconds = float(value)
    except ValueError:
        seconds = math.nan
    if not 0 <= seconds <= MAX_QUIT_AFTER:  # also refuses nan
        raise argparse.ArgumentTypeError(f"{value!r} is not a number of seconds from 0 to {MAX_QUIT_AFTER}")
    return seconds


def out_folder_problem(path: str, files: tuple[str, ...] = ()) -> str | None:
    """Why the screenshots ``files`` cannot go to the folder ``path`` (made if missing), or None."""
    if not path:
        return "--out: no folder named"
    full = existing = os.path.abspath(path)
    while not os.path.lexists(existing):  # a link to nowhere ends the walk too
        existing = os.path.dirname(existing)
    if not os.path.exists(existing):
        return f"--out {path}: {existing} is a symbolic link to {os.readlink(existing)}, which does not exist"
    if not os.path.isdir(existing):
        what = "" if existing == full else f" ({existing} is a file)"
        return f"--out {path}: not a folder{what}"
    if not os.access(existing, os.W_OK | os.X_OK):
        return f"--out {path}: no permission to write in {existing}"
    longest = os.pathconf(existing, "PC_NAME_MAX")
    for name in os.path.relpath(full, existing).split(os.sep) if full != existing else ():
        if len(os.fsencode(name)) > longest:
            return f"--out {path}: the name {name} is longer than {longest} bytes"
    for name in files if full == existing else ():
        if os.path.isdir(os.path.join(full, name)):
            return f"--out {path}: {os.path.join(full, name)} is a folder"
    return None


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    parser = _Parser(prog="./dev demo", description=(__doc__ or "").split("\n\n")[0],
                     epilog="Where the package is installed, python -m src.gui.demo takes the same options.")
    parser.add_argument("--file", metavar="PATH",
                        help="a Touchstone file (.s1p to .s4p) to show instead of scikit-rf's 2-port sample")
    parser.add_argument("--out", default="demo-output", metavar="DIR",
                        help="folder for the screenshots, made if missing (default: demo-output)")
    parser.add_argument("--show", action="store_true",
                        help="open the tab in a window with a language selector instead of the scripted run")
    parser.add_argument("--xvfb", action="store_true",
                        help="with --show: run the window on a private Xvfb server")
    parser.add_argument("--language", choices=list(LANGUAGES),
                        help="with --show: the language to start in (default: en)")
    parser.add_argument("--quit-after", type=_seconds, metavar="SECONDS",
                        help=f"with --show: save DIR/window.png and close after SECONDS (0 to {MAX_QUIT_AFTER})")
    args = parser.parse_args(argv)
    if not args.show:
        for option, given in (("--quit-after", args.quit_after is not None), ("--xvfb", args.xvfb),
                              ("--language", args.language is not None)):
            if given:
                parser.error(f"{option} needs --show")
    shots = (WINDOW_SHOT,) if args.show else SCRIPTED_SHOTS
    if (not args.show or args.quit_after is not None) and (problem := out_folder_problem(args.out, shots)):
        parser.exit(2, f"demo: cannot write the screenshots: {one_line(problem)}\n")
    return args


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    try:
        network = load_network(args.file)
    except NetworkReadError as error:
        print(f"demo: cannot open {one_line(str(error))}", file=sys.stderr)
        return 2
    try:
        for language in LANGUAGES:
            if language != SOURCE_LANGUAGE:
                load_translator(language)
    except FileNotFoundError as error:  # the project was not built
        print(f"demo: {one_line(str(error))}", file=sys.stderr)
        return 2
    result = compute_result(network)  # the one calculation; every redraw reuses it
    server = None
    xvfb_display: str | None = None
    if args.show:
        if args.xvfb:
            server = _start_xvfb()
            xvfb_display = os.environ["DISPLAY"]
        elif not os.environ.get("DISPLAY") and not os.environ.get("WAYLAND_DISPLAY"):
            print("demo: --show needs a display; set DISPLAY, or add --xvfb to use a private Xvfb server",
                  file=sys.stderr)
            return 2
        if os.environ.get("QT_QPA_PLATFORM") == "offscreen":
            os.environ["QT_QPA_PLATFORM"] = "xcb" if os.environ.get("DISPLAY") else "wayland"
    try:
        from PySide6.QtWidgets import QApplication

        if os.environ.get("QT_QPA_PLATFORM") == "offscreen":
            _quiet_offscreen_warnings()
        existing = QApplication.instance()
        app = existing if isinstance(existing, QApplication) else QApplication(["plot-language demo"])
        switch = LanguageSwitch()
        try:
            if args.show:
                return run_window(app, switch, result, args.language or "en", args.quit_after, args.out,
                                  xvfb_display)
            return run_scripted(app, switch, result, args.out)
        finally:
            switch.switch("en")  # leave the application as it was found
    finally:
        if server is not None:
            server.terminate()
            server.wait()


if __name__ == "__main__":
    sys.exit(main())
