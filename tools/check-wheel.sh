#!/usr/bin/env bash
# Checks the wheel as a user meets it, without the sources:
# - ./dev wheel [ARGS...] builds it and the sdist into dist/;
# - auditwheel show finds the wheel consistent with the manylinux tag that
#   its name carries, and its library is stripped and exports
#   PyInit_plot_language alone;
# - installed into a fresh venv that sees the system's PySide6 and matplotlib,
#   run from a folder outside the checkout with no PYTHONPATH, the module
#   imports from the venv, a refresh of a real figure keeps its view, and the
#   demo runs (it fails if a language switch loses the view);
# - the sdist, unpacked outside the checkout, builds a wheel of the same files.
#
# usage: tools/check-wheel.sh [./dev wheel ARGS...]
# The part that needs the environment runs in ./dev shell, as
# tools/check-wheel.sh --inside WHEEL SDIST FOLDER.
set -euo pipefail
checkout="$(cd "$(dirname "$0")/.." && pwd)"
failures=0
fail() { echo "check-wheel: FAILED: $*" >&2; failures=$((failures + 1)); }

if [[ "${1:-}" != --inside ]]; then
  dev="$checkout/dev"
  folder="$(mktemp -d)"
  trap 'rm -rf "$folder"' EXIT
  made="$("$dev" wheel "$@" </dev/null)" || { echo "check-wheel: FAILED: ./dev wheel $*" >&2; exit 1; }
  wheel="$(sed -n 's/^wheel: //p' <<<"$made")"
  sdist="$(sed -n 's/^sdist: //p' <<<"$made")"
  [[ -f "$wheel" && -f "$sdist" ]] || { echo "check-wheel: FAILED: ./dev wheel named no wheel and sdist: $made" >&2; exit 1; }
  echo "check-wheel: $(basename "$wheel"), $(basename "$sdist")"
  "$dev" shell "$checkout/tools/check-wheel.sh" --inside "$wheel" "$sdist" "$folder" </dev/null
  exit
fi

wheel="$2" sdist="$3" folder="$4"
# The interpreter the wheel is for, as the system has it: not the build's venv
# that ./dev shell puts first on PATH.
tag="$(basename "$wheel" | cut -d- -f3)"
version="${tag#cp}"
path=()
IFS=: read -ra entries <<<"$PATH"
for entry in "${entries[@]}"; do [[ "$entry" == "$checkout"/* ]] || path+=("$entry"); done
python="$(PATH="$(IFS=:; echo "${path[*]}")" command -v "python${version:0:1}.${version:1}")" ||
  { echo "check-wheel: FAILED: no python${version:0:1}.${version:1} for $tag" >&2; exit 1; }
unset PYTHONPATH

# auditwheel's verdict, and the tag it names in the wheel's name.
shown="$(auditwheel show "$wheel" 2>&1)" || fail "auditwheel show ended with status $?: $shown"
platform="$(tr -s ' \n' ' ' <<<"$shown" | sed -n 's/.*consistent with the following platform tag: "\(manylinux_[^"]*\)".*/\1/p')"
if [[ -z "$platform" ]]; then
  fail "auditwheel show finds no manylinux tag: $shown"
elif [[ "$(basename "$wheel")" != *"$platform"* ]]; then
  fail "the wheel's name lacks auditwheel's tag $platform"
else
  echo "check-wheel: auditwheel show: consistent with $platform"
fi

# The library as the wheel ships it.
mkdir "$folder/unpacked"
"$python" -m zipfile -e "$wheel" "$folder/unpacked"
libraries=("$folder"/unpacked/src/gui/plot_language.*.so)
if [[ ! -f "${libraries[0]}" ]]; then
  fail "the wheel has no src/gui/plot_language.*.so"
else
  if readelf -S --wide "${libraries[0]}" | grep -q '\.symtab'; then fail "the library is not stripped"; fi
  exported="$(nm -D --defined-only "${libraries[0]}" | awk '{ print $NF }')"
  [[ "$exported" == PyInit_plot_language ]] || fail "the library exports [$exported], not PyInit_plot_language alone"
fi

# A fresh venv with the system's site packages, the wheel alone installed
# into it (--no-deps: see docs/integration.md), used from outside the checkout.
venv="$folder/venv"
"$python" -m venv --system-site-packages "$venv"
"$venv/bin/pip" install -q --no-index --no-deps "$wheel" || fail "pip install of the wheel ended with status $?"
cd "$folder"
"$venv/bin/python" - "$checkout" <<'PY' || fail "the installed module's import or refresh ended with status $?"
import sys
from pathlib import Path

from PySide6.QtWidgets import QApplication

import src.gui.plot_language as module
from src.gui.widgets.plot_canvas import PlotWidget

where = Path(module.__file__)
assert where.is_relative_to(sys.prefix) and not where.is_relative_to(sys.argv[1]), where

app = QApplication([])
plot = PlotWidget()
axes = plot.fig.subplots()


def redraw():
    axes.clear()
    axes.plot([0, 1, 2], [0, 1, 4], label="a")
    axes.plot([0, 1, 2], [4, 1, 0], label="b")


redraw()
axes.set_xlim(0.5, 1.5)
axes.lines[1].set_visible(False)
assert module.refresh_cached_plot(object(), plot, redraw) is None
kept = (axes.get_xlim(), axes.get_autoscalex_on(), [line.get_visible() for line in axes.lines])
assert kept == ((0.5, 1.5), False, [True, False]), kept
print(f"check-wheel: {where} refreshes a real figure and keeps its view")
PY
"$venv/bin/python" -m src.gui.demo --out "$folder/shots" >"$folder/demo.log" 2>&1 ||
  { cat "$folder/demo.log" >&2; fail "the installed demo ended with status $?"; }
[[ -f "$folder/shots/05-de.png" ]] || fail "the installed demo wrote no screenshots"
grep -q '^view kept: yes' "$folder/demo.log" || fail "the installed demo printed no kept view"

# The sdist on its own: unpacked here, it builds a wheel with the same files.
mkdir "$folder/sdist" "$folder/from-sdist"
tar -xzf "$sdist" -C "$folder/sdist"
sources=("$folder"/sdist/*/)
env -C "${sources[0]}" "$python" -m pip wheel -q --no-build-isolation --no-deps --no-index \
  --wheel-dir "$folder/from-sdist" . >"$folder/sdist.log" 2>&1 ||
  { cat "$folder/sdist.log" >&2; fail "the sdist's wheel build ended with status $?"; }
rebuilt=("$folder"/from-sdist/plot_language-*.whl)
# Files only: auditwheel's wheel lists its folders too.
names() {
  "$python" -c 'import sys, zipfile; print("\n".join(sorted(n for n in zipfile.ZipFile(sys.argv[1]).namelist() if not n.endswith("/"))))' "$1"
}
if [[ -f "${rebuilt[0]}" ]]; then
  [[ "$(names "${rebuilt[0]}")" == "$(names "$wheel")" ]] ||
    fail "the sdist's wheel has other files: $(diff <(names "$wheel") <(names "${rebuilt[0]}") | tr '\n' ' ')"
fi

[[ $failures -eq 0 ]] || exit 1
echo "check-wheel: ok"
