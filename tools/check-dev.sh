#!/usr/bin/env bash
# Checks ./dev as a user meets it:
# - python, shell and demo see the caller's files: run from a folder outside
#   the checkout, with paths outside it on the command line, what they write
#   lands where the caller looks. Where ./dev runs in the Debian root, a path
#   that the root cannot show is refused with one line and status 2.
# - shell gives the environment's interpreter first on PATH, from standard
#   input and with -c, whatever the caller's ~/.bashrc puts there.
# - --python 3.15 gives that interpreter, with a build tree of its own.
# - the offline install that docs/integration.md gives works as written.
# - builds stay out of src/: a sanitizer run interrupted with SIGINT leaves the
#   checkout as it was and the module importable; ./dev test and
#   ./dev test --clang run at once in this checkout and both pass.
set -euo pipefail
checkout="$(cd "$(dirname "$0")/.." && pwd)"
dev="$checkout/dev"
failures=0
fail() { echo "check-dev: FAILED: $*" >&2; failures=$((failures + 1)); }

# src/ as it was when this script started, but for Python's caches, whatever
# ran and however it ended (in CI's clean clone: nothing but the caches).
src_state() { git -C "$checkout" status --ignored --porcelain -- src/ | grep -v '/__pycache__/$' || true; }
src_before="$(src_state)"
clean_src() {
  local now
  now="$(src_state)"
  [[ "$now" == "$src_before" ]] || fail "$1: src/ changed from [$src_before] to [$now]"
}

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

# --python 3.15 builds for and runs 3.15 in trees of its own; the default
# stays 3.14 with its own build.
probe_version='import sys, src.gui.plot_language as m; print(sys.version_info[:2], m.__file__)'
said="$("$dev" python --python 3.15 -c "$probe_version" 2>&1)" || true
[[ "$said" == "(3, 15) $checkout/build/release-3.15/"* ]] || fail "./dev python --python 3.15: $said"
said="$("$dev" shell --python=3.15 -c "python3 -c '$probe_version'" 2>&1)" || true
[[ "$said" == "(3, 15) $checkout/build/release-3.15/"* ]] || fail "./dev shell --python=3.15: $said"
said="$("$dev" python -c "$probe_version" 2>&1)" || true
[[ "$said" == "(3, 14) $checkout/build/release/"* ]] || fail "./dev python after a 3.15 build: $said"

# A home whose .bashrc puts another python3 first, as a pyenv set-up does.
home="${folders[0]}/home"
mkdir -p "$home/other-bin"
printf '#!/bin/sh\necho "the caller'"'"'s python3"\n' >"$home/other-bin/python3"
chmod +x "$home/other-bin/python3"
# shellcheck disable=SC2016 # expanded by the shell that reads it
printf 'PATH="%s/other-bin:$PATH"\n' "$home" >"$home/.bashrc"
probe='python3 -c "import sys, src.gui.plot_language; print(sys.version_info[:2])"'
said="$(HOME="$home" "$dev" shell -c "$probe" 2>&1)" || true
[[ "$said" == "(3, 14)" ]] || fail "./dev shell -c with the caller's .bashrc: $said"
said="$(echo "$probe" | HOME="$home" "$dev" shell 2>&1)" || true
[[ "$said" == "(3, 14)" ]] || fail "commands piped into ./dev shell with the caller's .bashrc: $said"
# An interactive shell on a terminal reads the .bashrc, and the environment's
# interpreter still comes first.
said="$(printf '%s\nexit\n' "$probe" | HOME="$home" script -qec "$dev shell" /dev/null 2>&1)" || true
[[ "$said" == *"(3, 14)"* && "$said" != *"the caller's python3"* ]] ||
  fail "an interactive ./dev shell with the caller's .bashrc: $said"

# The offline install as docs/integration.md writes it: a venv with the
# system's site packages inside the environment, the documented pip command
# from the checkout; the module imports from that venv and the demo runs.
venv="${folders[0]}/venv"
# shellcheck disable=SC2016 # expanded inside the environment
"$dev" shell -c '
  set -e; unset PYTHONPATH; venv="$1"; cd "$2"
  /usr/bin/python3 -m venv --system-site-packages "$venv"
  "$venv/bin/pip" install -q --no-build-isolation --no-deps .
  cd "$(dirname "$venv")"
  "$venv/bin/python" -c "import sys, src.gui.plot_language as m; sys.exit(not m.__file__.startswith(sys.prefix))"
  "$venv/bin/python" -m src.gui.demo --out installed-shots >/dev/null
' _ "$venv" "$checkout" || fail "the documented offline install, its import or its demo ended with status $?"
[[ -f "${folders[0]}/installed-shots/05-de.png" ]] || fail "the installed demo wrote no screenshots"
clean_src "after the install"

# A sanitizer run interrupted as Ctrl-C interrupts it (its whole process
# group), once its tests have started. Started as a job of its own: without
# job control a background command starts with SIGINT ignored.
log="${folders[0]}/sanitize.log"
set -m
"$dev" test --sanitize -n 2 </dev/null >"$log" 2>&1 &
sanitized=$!
set +m
for _ in $(seq 1200); do
  ! grep -q "test session starts" "$log" || break
  kill -0 "$sanitized" 2>/dev/null || break
  sleep 0.5
done
sleep 5
kill -INT -- "-$sanitized" 2>/dev/null || fail "the sanitizer run had ended before it was interrupted"
status=0
wait "$sanitized" || status=$?
echo "check-dev: the interrupted sanitizer run ended with status $status: $(grep -m1 -o 'KeyboardInterrupt\|Interrupted[^=]*' "$log" || tail -n1 "$log")"
clean_src "after an interrupted sanitizer run"
"$dev" shell -c "python3 -c 'import src.gui.plot_language'" ||
  fail "after an interrupted sanitizer run the module does not import"

# Two variants at once in this checkout, each in its own build tree, with
# half the cores each (CHECK_DEV_JOBS workers each where set).
jobs="${CHECK_DEV_JOBS:-$(( $(nproc) > 3 ? $(nproc) / 2 : 1 ))}"
"$dev" test -n "$jobs" </dev/null >"${folders[0]}/plain.log" 2>&1 & plain=$!
"$dev" test --clang -n "$jobs" </dev/null >"${folders[0]}/clang.log" 2>&1 & clang=$!
plain_status=0 clang_status=0
wait "$plain" || plain_status=$?
wait "$clang" || clang_status=$?
echo "== ./dev test -n $jobs (at the same time as the next one)"
cat "${folders[0]}/plain.log"
echo "== ./dev test --clang -n $jobs"
cat "${folders[0]}/clang.log"
[[ $plain_status -eq 0 ]] || fail "./dev test beside ./dev test --clang ended with status $plain_status"
[[ $clang_status -eq 0 ]] || fail "./dev test --clang beside ./dev test ended with status $clang_status"
clean_src "after the plain and clang runs"

[[ $failures -eq 0 ]] || exit 1
echo "check-dev: ok"
