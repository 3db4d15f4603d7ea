"""The demo command, run as a user runs it: a separate process."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

# Real widgets and a real matplotlib: skipped where they cannot load (the debug interpreter).
pytest.importorskip("matplotlib.backends.backend_qtagg")

from PIL import Image

REPO = Path(__file__).resolve().parents[2]
STEPS = ["01-open", "02-zoom", "03-pan", "04-hide", "05-de", "06-fr", "07-es", "08-en", "09-plain-redraw"]


def run_demo(args, cwd, code=None, env=None, timeout=600):
    command = [sys.executable, "-c", code] if code else [sys.executable, "-m", "src.gui.demo"]
    environment = dict(os.environ, PYTHONPATH=str(REPO), QT_QPA_PLATFORM="offscreen")
    environment.update(env or {})
    return subprocess.run(command + list(args), cwd=cwd, env=environment, capture_output=True,
                          text=True, timeout=timeout)


def assert_png(path: Path, size=None):
    assert path.is_file(), path
    with Image.open(path) as image:
        assert image.format == "PNG"
        image.verify()
    with Image.open(path) as image:
        image.load()
        assert image.width > 100 and image.height > 100
        low, high = image.convert("L").getextrema()
        assert high - low > 100, f"{path} is blank"


@pytest.mark.parametrize("out", [None, "shots/run 1"])
def test_demo_runs_offscreen_and_keeps_the_view(tmp_path, out):
    proc = run_demo([] if out is None else ["--out", out], cwd=tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    folder = tmp_path / (out or "demo-output")
    assert sorted(p.stem for p in folder.iterdir()) == STEPS
    # The names whose places the demo checks before it starts (a folder there refuses the run).
    from src.gui.demo import SCRIPTED_SHOTS

    assert [f"{step}.png" for step in STEPS] == list(SCRIPTED_SHOTS)
    for step in STEPS:
        assert_png(folder / f"{step}.png")
    assert (folder / "05-de.png").read_bytes() != (folder / "06-fr.png").read_bytes()

    text = proc.stdout
    assert text.count("view kept: yes") == 4
    assert text.count("canvas draws for the switch: 1") == 4
    assert "PROBLEM" not in text and "FAILED" not in text
    for language in ["Deutsch (de)", "Français (fr)", "Español (es)", "English (en)"]:
        assert f"language: {language}" in text
    for label in ["Reflexion |S11|", "Réflexion |S22|", "Übertragung |S21|", "Transmisión |S12|"]:
        assert label in text
    # The table after each switch shows the two traces hidden before it.
    german = text.split("switched to Deutsch")[1].split("==")[0]
    assert "Reflexion |S11|    hidden   dimmed   [ ] Reflexion |S11|" in german
    assert "Übertragung |S12|  hidden   dimmed   [ ] Übertragung |S12|" in german
    assert "Reflexion |S22|    shown    normal   [x] Reflexion |S22|" in german
    assert "check box (Kurven)" in german
    assert "no (as expected: nothing restores it)" in text
    assert proc.stderr == ""


def test_demo_exits_nonzero_when_a_switch_loses_the_view(tmp_path):
    # The same demo with the tab's refresh replaced by the bare redraw.
    code = (
        "import sys\n"
        "import src.gui.widgets.language_refresh as tab\n"
        "def redraw_only(tab_, plot, redraw):\n"
        "    redraw()\n"
        "    plot.draw_idle()\n"
        "tab.refresh_cached_plot = redraw_only\n"
        "from src.gui import demo\n"
        "sys.exit(demo.main(sys.argv[1:]))\n"
    )
    proc = run_demo(["--out", str(tmp_path / "out")], cwd=tmp_path, code=code)
    assert proc.returncode == 1, proc.stdout + proc.stderr
    # The first switch loses the zoom and the hidden traces; later ones compare with the lost view.
    german = proc.stdout.split("switched to Deutsch")[1].split("==")[0]
    assert "view kept: NO" in german
    assert "Reflexion |S11|    shown" in german
    assert "PROBLEM: the view was not kept" in proc.stdout
    assert "FAILED" in proc.stdout
    # The check boxes are the host layer's, rebuilt from the traces as drawn where no hook ran:
    # in the new language, and all checked like the lines the bare redraw shows.
    assert "PROBLEM: check box" not in proc.stdout


def test_demo_exits_nonzero_when_a_switch_draws_the_canvas_twice(tmp_path):
    # Each switch refreshed twice, with a draw in between: the view is kept, the draws are not one.
    code = (
        "import sys\n"
        "import src.gui.widgets.language_refresh as refresh\n"
        "once = refresh.refresh_cached_plot\n"
        "def twice(tab, plot, redraw):\n"
        "    once(tab, plot, redraw)\n"
        "    plot.draw()\n"
        "    once(tab, plot, redraw)\n"
        "refresh.refresh_cached_plot = twice\n"
        "from src.gui import demo\n"
        "sys.exit(demo.main(sys.argv[1:]))\n"
    )
    proc = run_demo(["--out", str(tmp_path / "out")], cwd=tmp_path, code=code)
    assert proc.returncode == 1, proc.stdout + proc.stderr
    assert proc.stdout.count("view kept: yes") == 4
    assert proc.stdout.count("PROBLEM: 2 canvas draws for the switch instead of 1") == 4


def test_demo_exits_nonzero_when_a_tab_ignores_the_language_change(tmp_path):
    # The plot's reaction to Qt's LanguageChange removed: nothing of it is translated.
    code = (
        "import sys\n"
        "from src.gui.widgets.language_refresh import LanguageRefresh\n"
        "LanguageRefresh.eventFilter = lambda self, watched, event: False\n"
        "from src.gui import demo\n"
        "sys.exit(demo.main(sys.argv[1:]))\n"
    )
    proc = run_demo(["--out", str(tmp_path / "out")], cwd=tmp_path, code=code)
    assert proc.returncode == 1, proc.stdout + proc.stderr
    german = proc.stdout.split("switched to Deutsch")[1].split("==")[0]
    assert "PROBLEM: axes titles ['Reflection', 'Transmission'] instead of ['Reflexion', 'Übertragung']" in german
    assert "PROBLEM: x axis label 'Frequency (GHz)' instead of 'Frequenz (GHz)'" in german
    # The panel translates its own title; the check boxes are the tab's.
    assert "PROBLEM: check box 'Reflection |S11|'" not in german
    assert "PROBLEM: trace labels" in german


@pytest.mark.parametrize("ports", [1, 2, 3])
def test_demo_opens_touchstone_files_from_anywhere(tmp_path, ports):
    pytest.importorskip("skrf")
    from touchstone_files import write_touchstone

    folder = tmp_path / "my data"
    folder.mkdir()
    path = write_touchstone(folder, ports, name=f"filter {ports}")
    out = tmp_path / "shots"
    proc = run_demo(["--file", str(path), "--out", str(out)], cwd=tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stderr == ""
    text = proc.stdout
    assert text.startswith(f"network: filter {ports}, {ports}-port (41 points, 1 to 3 GHz) from {path}\n")
    assert sorted(p.stem for p in out.iterdir()) == STEPS
    assert text.count("view kept: yes") == 4 and "PROBLEM" not in text
    german = text.split("switched to Deutsch")[1].split("==")[0]
    assert "Reflexion |S11|" in german and f"Reflexion |S{ports}{ports}|" in german
    assert ("Übertragung |S12|" in german) == (ports > 1)
    assert (f"Übertragung |S{ports - 1}{ports}|" in german) == (ports > 1)
    # The first trace and the last of the transmission axes are hidden by the script; the
    # only trace of a 1-port stays shown.
    assert german.count("hidden   dimmed") == (0 if ports == 1 else 2)
    assert ("hid no trace: the only trace stays shown" in text) == (ports == 1)
    assert german.count("shown    normal") == ports * ports - (0 if ports == 1 else 2)


def _bad_input(tmp_path, kind):
    """A file or folder for a refusal case; none for the others."""
    if kind == "junk":
        (tmp_path / "junk.s2p").write_text("junk\n")
    elif kind == "3-port data":
        pytest.importorskip("skrf")
        from touchstone_files import write_touchstone

        (tmp_path / "three.s2p").write_text(write_touchstone(tmp_path, 3).read_text())
    elif kind == "a file":
        (tmp_path / "taken").write_text("mine\n")
    elif kind == "a folder":
        (tmp_path / "data").mkdir()
    elif kind in ("nan", "inf"):
        pytest.importorskip("skrf")
        point = "0.5 0 0.1 0 0.1 0 0.5 0\n"
        (tmp_path / f"{kind}.s2p").write_text(f"# GHz S MA R 50\n1 {point}2 {point}{kind} {point}")
    elif kind == "a link to nowhere":
        (tmp_path / "gone").symlink_to("nowhere")
    elif kind in ("a folder at a shot", "a folder at the window's picture"):
        (tmp_path / "out" / ("05-de.png" if kind == "a folder at a shot" else "window.png")).mkdir(parents=True)


@pytest.mark.parametrize("kind,args,message", [
    (None, ["--file", "nowhere.s2p"], "demo: cannot open nowhere.s2p: no such file"),
    ("a folder", ["--file", "data"], "demo: cannot open data: not a file"),
    ("junk", ["--file", "junk.s2p"],
     "demo: cannot open junk.s2p: not a readable Touchstone file: line 1: 'junk' is not a number (scikit-rf: "),
    ("3-port data", ["--file", "three.s2p"],
     "demo: cannot open three.s2p: not a readable Touchstone file: 779 numbers are not whole frequency points "
     "of a 2-port file (9 numbers each) (scikit-rf: "),
    ("a file", ["--out", "taken"], "demo: cannot write the screenshots: --out taken: not a folder"),
    ("a file", ["--out", "taken/shots"], "demo: cannot write the screenshots: --out taken/shots: not a folder ("),
    # scikit-rf reads these; no axis can show them.
    ("nan", ["--file", "nan.s2p"], "demo: cannot open nan.s2p: the frequency of point 3 is nan, not a finite number"),
    ("inf", ["--file", "inf.s2p"], "demo: cannot open inf.s2p: the frequency of point 3 is inf, not a finite number"),
    ("a link to nowhere", ["--out", "gone"],
     "demo: cannot write the screenshots: --out gone: @TMP@/gone is a symbolic link to nowhere, which does not exist"),
    ("a link to nowhere", ["--out", "gone/shots"], "demo: cannot write the screenshots: --out gone/shots: @TMP@/gone is"),
    (None, ["--out", "x" * 256], f"demo: cannot write the screenshots: --out {'x' * 256}: the name {'x' * 256} is "
                                 "longer than 255 bytes"),
    # 130 characters, 260 bytes.
    (None, ["--out", "shots/" + "é" * 130], "demo: cannot write the screenshots: --out shots/" + "é" * 130 + ": the name "),
    ("a folder at a shot", ["--out", "out"], "demo: cannot write the screenshots: --out out: @TMP@/out/05-de.png is "
                                             "a folder"),
    ("a folder at the window's picture", ["--show", "--quit-after", "1", "--out", "out"],
     "demo: cannot write the screenshots: --out out: @TMP@/out/window.png is a folder"),
    # A newline in a path is written as an escape: the message stays one line.
    (None, ["--file", "no\nwhere.s2p"], "demo: cannot open no\\nwhere.s2p: no such file"),
    ("a file", ["--out", "taken/new\nshots"], "demo: cannot write the screenshots: --out taken/new\\nshots: not a folder ("),
    (None, ["--bogus\n"], "demo: unrecognized arguments: --bogus\\n (see ./dev demo --help)"),
    (None, ["--quit-after", "1"], "demo: --quit-after needs --show (see ./dev demo --help)"),
    (None, ["--xvfb"], "demo: --xvfb needs --show (see ./dev demo --help)"),
    (None, ["--language", "de"], "demo: --language needs --show (see ./dev demo --help)"),
    (None, ["--show", "--language", "xx"], "demo: argument --language: invalid choice: 'xx'"),
    (None, ["--bogus"], "demo: unrecognized arguments: --bogus (see ./dev demo --help)"),
] + [(None, ["--show", "--quit-after", value],
      f"demo: argument --quit-after: {value!r} is not a number of seconds from 0 to 2147483 (see ./dev demo --help)")
     for value in ("nan", "inf", "1e400", "3000000", "-1", "soon")])
def test_demo_refuses_what_it_cannot_do_in_one_line_with_status_2(tmp_path, kind, args, message):
    _bad_input(tmp_path, kind)
    before = sorted(tmp_path.rglob("*"))
    if "--out" not in args:
        args = args + ["--out", "out"]
    proc = run_demo(args, cwd=tmp_path, env={"DISPLAY": ""})
    assert proc.returncode == 2, proc.stdout + proc.stderr
    message = message.replace("@TMP@", str(tmp_path))
    assert proc.stderr.startswith(message) and proc.stderr.count("\n") == 1, proc.stderr
    assert "Traceback" not in proc.stderr
    # Nothing written, at any depth.
    assert proc.stdout == "" and sorted(tmp_path.rglob("*")) == before
    if kind == "a file":
        assert (tmp_path / "taken").read_text() == "mine\n"


# Runs the command from a small interpreter of its own and reports the child's
# peak: a child forked from the test process itself would count that
# process's pages too. Its address space is capped at 4 GB, so a fault costs
# no more (but under AddressSanitizer, whose shadow memory needs far more).
MEASURE = """
import json, os, resource, subprocess, sys

def cap():
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))

child = subprocess.Popen(sys.argv[2:], preexec_fn=cap)
_, status, usage = os.wait4(child.pid, 0)
with open(sys.argv[1], "w") as report:
    json.dump([os.waitstatus_to_exitcode(status), usage.ru_maxrss / 1024], report)
"""
# A refused file's whole process, the demo's or a bare reader's, stays under this (MB).
REFUSAL_PEAK = 100
# AddressSanitizer's shadow memory is its own: there only the file's share is bounded.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


def peak_of(command, cwd):
    """(completed process, the command's own peak resident memory in MB)."""
    environment = dict(os.environ, PYTHONPATH=str(REPO), QT_QPA_PLATFORM="offscreen", DISPLAY="")
    report = Path(cwd) / "peak.json"
    proc = subprocess.run([sys.executable, "-c", MEASURE, str(report), *command], cwd=cwd, env=environment,
                          capture_output=True, text=True, timeout=600)
    status, peak = json.loads(report.read_text())
    report.unlink()
    return subprocess.CompletedProcess(command, status, proc.stdout, proc.stderr), peak


def demo_peak(args, cwd):
    return peak_of([sys.executable, "-m", "src.gui.demo", *args], cwd)


HUGE_PORT_COUNT = "[Version] 2.0\n# Hz S RI R 50\n[Number of Ports] 999999999\n[Network Data]\n1 0\n[End]\n"


@pytest.mark.parametrize("name", ["huge.ts", "huge.s2p"])
def test_demo_refuses_a_huge_declared_port_count_before_reading_with_little_memory(tmp_path, name):
    # scikit-rf grows about 30 bytes per declared port as it parses: 18 GB here.
    (tmp_path / name).write_text(HUGE_PORT_COUNT)
    assert (tmp_path / name).stat().st_size == 82
    proc, peak = demo_peak(["--file", name, "--out", "out"], tmp_path)
    assert proc.returncode == 2, proc.stdout + proc.stderr
    assert proc.stderr == f"demo: cannot open {name}: 999999999 ports; the tab shows 1 to 4\n"
    assert proc.stdout == "" and not (tmp_path / "out").exists()
    # The file adds nothing to what the demo takes to refuse a missing one.
    missing, baseline = demo_peak(["--file", "missing.s2p", "--out", "out"], tmp_path)
    assert missing.stderr == "demo: cannot open missing.s2p: no such file\n"
    assert peak < baseline + 10, (peak, baseline)
    if not SANITIZED:
        assert max(peak, baseline) < REFUSAL_PEAK, (peak, baseline)
    # The reader on its own, as any host calls it.
    read = ("import sys\nfrom src.gui.tabs.sparameter_data import NetworkReadError, load_network\n"
            "try:\n    load_network(sys.argv[1])\nexcept NetworkReadError as error:\n    sys.exit(str(error))\n")
    proc, reader_peak = peak_of([sys.executable, "-c", read, name], tmp_path)
    assert (proc.returncode, proc.stderr) == (1, f"{name}: 999999999 ports; the tab shows 1 to 4\n")
    _, reader_baseline = peak_of([sys.executable, "-c", read, "missing.s2p"], tmp_path)
    assert reader_peak < reader_baseline + 10, (reader_peak, reader_baseline)
    if not SANITIZED:
        assert reader_peak < REFUSAL_PEAK, reader_peak


@pytest.mark.parametrize("name,declared", [("wide.s12p", "12"), ("wide.ts", "5")])
def test_demo_refuses_more_than_four_declared_ports_in_one_line(tmp_path, name, declared):
    # Data of a 2-port: the declared count decides, before any of it is read.
    body = "# GHz S MA R 50\n1 0.5 0 0.1 0 0.1 0 0.5 0\n"
    if name.endswith(".ts"):
        body = f"[Version] 2.0\n# GHz S MA R 50\n[Number of Ports] {declared}\n[Network Data]\n1 0.5 0\n[End]\n"
    (tmp_path / name).write_text(body)
    proc, peak = demo_peak(["--file", name, "--out", "out"], tmp_path)
    assert proc.returncode == 2, proc.stdout + proc.stderr
    assert proc.stderr == f"demo: cannot open {name}: {declared} ports; the tab shows 1 to 4\n"
    assert proc.stdout == "" and not (tmp_path / "out").exists()
    if not SANITIZED:
        assert peak < REFUSAL_PEAK, peak


def test_demo_help_names_the_command_to_run(tmp_path):
    proc = run_demo(["--help"], cwd=tmp_path)
    assert proc.returncode == 0
    assert proc.stdout.startswith("usage: ./dev demo ")
    assert "python -m src.gui.demo takes the same options" in " ".join(proc.stdout.split())


def test_demo_without_compiled_translations_says_how_to_get_them(tmp_path):
    code = (
        "import sys\n"
        "from src.gui import translations\n"
        f"translations.I18N_DIR = {str(tmp_path)!r}\n"
        "from src.gui import demo\n"
        "sys.exit(demo.main(sys.argv[1:]))\n"
    )
    proc = run_demo(["--out", str(tmp_path / "out")], cwd=tmp_path, code=code)
    assert proc.returncode == 2, proc.stdout + proc.stderr
    assert f"demo: the compiled translation {tmp_path}/gui_de.qm is missing" in proc.stderr
    assert "./dev build, or pip install ." in proc.stderr
    assert proc.stdout == "" and not (tmp_path / "out").exists()


def test_show_needs_a_display(tmp_path):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    proc = subprocess.run([sys.executable, "-m", "src.gui.demo", "--show"], cwd=tmp_path,
                          env=dict(env, PYTHONPATH=str(REPO), QT_QPA_PLATFORM="offscreen"),
                          capture_output=True, text=True, timeout=600)
    assert proc.returncode == 2
    assert "--show needs a display" in proc.stderr


@pytest.mark.skipif(shutil.which("Xvfb") is None, reason="needs the Xvfb server")
@pytest.mark.parametrize("ports", [None, 3])
def test_show_opens_the_window_under_xvfb(tmp_path, ports):
    args = ["--show", "--xvfb", "--language", "de", "--quit-after", "1.5", "--out", str(tmp_path)]
    if ports is not None:
        pytest.importorskip("skrf")
        from touchstone_files import write_touchstone

        args += ["--file", str(write_touchstone(tmp_path, ports))]
    proc = run_demo(args, cwd=tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert_png(tmp_path / "window.png")
    assert f"window picture: {tmp_path / 'window.png'}\n" in proc.stdout


@pytest.mark.skipif(shutil.which("Xvfb") is None, reason="needs the Xvfb server")
def test_show_on_xvfb_without_quit_after_says_that_nothing_is_saved_and_how_to_save(tmp_path):
    environment = dict(os.environ, PYTHONPATH=str(REPO), QT_QPA_PLATFORM="offscreen")
    with subprocess.Popen([sys.executable, "-m", "src.gui.demo", "--show", "--xvfb", "--out", "shots"],
                          cwd=tmp_path, env=environment, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          text=True) as proc:
        try:
            line = proc.stdout.readline()
        finally:
            proc.terminate()
            proc.wait(timeout=30)
    assert line.startswith("demo: the window is on the private Xvfb display :")
    assert line.endswith("add --quit-after SECONDS to save a picture of it as shots/window.png\n")
