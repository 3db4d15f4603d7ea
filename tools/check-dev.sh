#!/usr/bin/env bash
# Checks that ./dev python, shell and demo see the caller's files: run from a
# folder outside the checkout, with paths outside it on the command line, what
# they write lands where the caller looks. Where ./dev runs in the Debian root,
# a path that the root cannot show is refused with one line and status 2.
set -euo pipefail
dev="$(cd "$(dirname "$0")/.." && pwd)/dev"
failures=0
fail() { echo "check-dev: FAILED: $*" >&2; failures=$((failures + 1)); }

# A folder in /tmp and one outside it, each with a script that writes a file
# next to itself and reports the folder it runs from.
folders=("$(mktemp -d)" "$(mktemp -d -p /var/tmp)")
trap 'rm -rf "${folders[@]}"' EXIT
for folder in "${folders[@]}"; do
  mkdir "$folder/scripts" "$folder/from here"
  cat >"$folder/scripts/write.py" <<'PY'
import os, pathlib
pathlib.Path(__file__).with_name("written.txt").write_text(os.getcwd())
PY
  (cd "$folder/from here" && "$dev" python "$folder/scripts/write.py") ||
    fail "$folder: ./dev python SCRIPT ended with status $?"
  [[ "$(cat "$folder/scripts/written.txt" 2>/dev/null)" == "$folder/from here" ]] ||
    fail "$folder: the script's file is not next to it, or it did not run from the caller's folder"
  (cd "$folder/from here" && "$dev" python -c 'import sys; open(sys.argv[1], "w").write("made")' "../made.txt") ||
    fail "$folder: ./dev python -c CODE ../made.txt ended with status $?"
  [[ "$(cat "$folder/made.txt" 2>/dev/null)" == made ]] || fail "$folder: a relative path outside the caller's folder"
  (cd "$folder/from here" && "$dev" shell -c 'pwd > shell.txt') || fail "$folder: ./dev shell -c ended with status $?"
  [[ "$(cat "$folder/from here/shell.txt" 2>/dev/null)" == "$folder/from here" ]] || fail "$folder: ./dev shell's folder"
done

# The demo's screenshots in a folder outside the checkout, given relatively.
(cd "${folders[1]}" && "$dev" demo --out shots >/dev/null) || fail "./dev demo --out shots ended with status $?"
[[ -f "${folders[1]}/shots/05-de.png" ]] || fail "./dev demo --out: no screenshots in ${folders[1]}/shots"

if "$dev" shell -c 'test -f /.plot-language-complete' 2>/dev/null; then
  status=0
  err="$("$dev" python /usr/share/plot-language-nothing.py 2>&1 >/dev/null)" || status=$?
  [[ $status -eq 2 && "$err" == "dev: "* && "$(wc -l <<<"$err")" -eq 1 ]] ||
    fail "a path under the root's own /usr/share: status $status, said: $err"
fi

[[ $failures -eq 0 ]] || exit 1
echo "check-dev: ok"
