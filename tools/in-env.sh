#!/usr/bin/env bash
# Runs inside the environment that ./dev prepared (the project's interpreter is
# "python", the checkout is the working directory and on PYTHONPATH).
set -euo pipefail

# build VARIANT [MESON ARGS...]: configure once, compile, and link the built
# module into src/gui so that "import src.gui.plot_language" finds it.
build() {
  local variant="$1"; shift
  local dir="build/$variant"
  if [[ ! -f "$dir/build.ninja" ]]; then
    local log
    log="$(meson setup "$dir" -Dwerror=true -Dbench=true "$@" 2>&1)" || { echo "$log" >&2; rm -rf "$dir"; exit 1; }
  fi
  local out
  out="$(ninja -C "$dir" 2>&1)" || { echo "$out" >&2; exit 1; }
  local lib
  for lib in "$dir"/plot_language.*.so; do
    ln -sf "../../$lib" "src/gui/$(basename "$lib")"
  done
  export PLOT_LANGUAGE_BUILD="$PWD/$dir"
}

cmd="$1"; shift
case "$cmd" in
  build)
    build release
    echo "built $PLOT_LANGUAGE_BUILD"
    ;;
  demo)
    build release
    exec python -m src.gui.demo "$@"
    ;;
  test)
    args=()
    while [[ $# -gt 0 ]]; do
      case "$1" in
        --long) export PLOT_LANGUAGE_LONG=1 ;;
        *) args+=("$1") ;;
      esac
      shift
    done
    build release
    exec python -m pytest "${args[@]}"
    ;;
  bench)
    build release
    exec python bench/run.py "$@"
    ;;
  *)
    echo "in-env: unknown command $cmd" >&2; exit 2 ;;
esac
