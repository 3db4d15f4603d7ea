#!/usr/bin/env bash
# ./dev wheel: the wheel that a user installs, for one interpreter, and the
# sdist, both into dist/. Runs inside the environment (tools/in-env.sh).
#
# usage: tools/wheel.sh PYTHON
#
# The wheel is built from the checkout's files as they are, by meson-python
# through PYTHON's pip without build isolation: meson-python's release build,
# in build/wheel/cpXY (kept, so the next run rebuilds only what changed).
# auditwheel then checks it, strips the library and tags the wheel with the
# oldest manylinux tag it is consistent with; that wheel alone goes to dist/.
# The sdist is meson's dist through meson-python: the files of the last
# commit (git must be installed), whatever the working tree holds beside them.
# The last two lines name the files: "wheel: PATH" and "sdist: PATH".
set -euo pipefail
[[ $# -ge 1 ]] || { echo "usage: tools/wheel.sh PYTHON" >&2; exit 2; }
[[ $# -eq 1 ]] || { echo "wheel: unknown argument: $2" >&2; exit 2; }
py="$1"
cd "$(dirname "${BASH_SOURCE[0]}")/.."
for tool in "$py" auditwheel patchelf git; do
  command -v "$tool" >/dev/null ||
    { echo "wheel: $tool is not installed (python3-auditwheel, patchelf and git build the wheel and the sdist)" >&2; exit 1; }
done

tag="$("$py" -c 'import sys; print("cp%d%d" % sys.version_info[:2])')"
work="$PWD/build/wheel/$tag"
mkdir -p "$work" dist
# One wheel build at a time in a checkout: a second run waits.
exec {lock}>"build/wheel/.lock"
flock "$lock"
rm -rf "$work/raw"
mkdir -p "$work/raw"
# quietly LOG CMD...: CMD's output goes to LOG, and to standard error if it fails.
quietly() {
  local log="$1"; shift
  "$@" >"$log" 2>&1 || { cat "$log" >&2; echo "wheel: failed: $*" >&2; exit 1; }
}
# The checkout on PYTHONPATH (./dev's) would be seen by the build's Python too.
quietly "$work/pip.log" env -u PYTHONPATH "$py" -m pip wheel --no-build-isolation --no-deps --no-index \
  --config-settings=build-dir="$work/build" --wheel-dir "$work/raw" .
raw=("$work"/raw/plot_language-*.whl)
[[ -f "${raw[0]}" ]] || { echo "wheel: pip made no wheel (see $work/pip.log)" >&2; exit 1; }

rm -f dist/plot_language-*-"$tag"-"$tag"-*.whl
quietly "$work/auditwheel.log" auditwheel repair --strip --wheel-dir dist "${raw[0]}"
wheels=(dist/plot_language-*-"$tag"-"$tag"-*manylinux*.whl)
[[ -f "${wheels[0]}" ]] || { echo "wheel: auditwheel wrote no manylinux wheel (see $work/auditwheel.log)" >&2; exit 1; }

rm -f dist/plot_language-*.tar.gz
# shellcheck disable=SC2016 # Python's code, not the shell's
quietly "$work/sdist.log" env -u PYTHONPATH "$py" -c '
import sys, mesonpy
print(mesonpy.build_sdist(sys.argv[1], {"build-dir": sys.argv[2]}))
' dist "$PWD/build/wheel/sdist"
sdists=(dist/plot_language-*.tar.gz)
[[ -f "${sdists[0]}" ]] || { echo "wheel: meson-python wrote no sdist (see $work/sdist.log)" >&2; exit 1; }
[[ -z "$(git status --porcelain --untracked-files=no 2>/dev/null)" ]] ||
  echo "wheel: the sdist holds the last commit; the working tree's changes to tracked files are not in it" >&2

echo "wheel: $PWD/${wheels[0]}"
echo "sdist: $PWD/${sdists[0]}"
