#!/usr/bin/env bash
# Brings the Qt Linguist sources src/gui/i18n/gui_<code>.ts up to date with the
# texts marked in the GUI's Python files (run inside the environment:
# ./dev shell, then bash tools/lupdate.sh). New texts arrive unfinished;
# translate them (Qt Linguist, or by hand) before committing.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
mapfile -t sources < <(find src/gui -name '*.py' -not -path '*/__pycache__/*' | sort)
for language in de fr es; do
  pyside6-lupdate -no-obsolete -locations none -source-language en -target-language "$language" \
    "${sources[@]}" -ts "src/gui/i18n/gui_$language.ts"
done
