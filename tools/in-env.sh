#!/usr/bin/env bash
# Runs inside the environment that ./dev prepared (the checkout is on
# PYTHONPATH). Every command that builds runs with the variant's interpreter
# first on PATH (see build). Everything runs from the checkout but python,
# shell and demo, which go back to the caller's folder once built.
set -euo pipefail
workdir="$PWD"
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# The CPython that ./dev chose (--python; 3.14 by default). The build trees
# of any other version carry it in their names (build/release-3.15), so
# that no two versions share a tree or a venv; Debian's debug interpreter of
# the same version is python<VERSION>d.
python_version="${PLOT_LANGUAGE_PYTHON_VERSION:-3.14}"
chosen_python="${PLOT_LANGUAGE_PYTHON:-python3}"
tree_suffix=
[[ "$python_version" == 3.14 ]] || tree_suffix="-$python_version"
debug_python="python${python_version}d"

# build VARIANT [MESON ARGS...]: configure once and compile in build/VARIANT,
# (build/VARIANT-VERSION for a version other than 3.14), then make its
# interpreter (tools/build_env.py): the venv build/VARIANT/env,
# whose python finds src.gui.plot_language and the compiled translations in
# that build and everything else in the checkout. Nothing is put into the
# checkout, so an interrupted run leaves it as it was and variants run side
# by side. That interpreter comes first on PATH; where Debian's debug
# interpreter is installed, "python3.14d" on PATH is it with the same build
# (its own venv, build/VARIANT/env-debug). BUILD_PYTHON names the interpreter
# the variant is built for (default: the one ./dev chose), which meson is
# told unless the variant's own options name one.
build() {
  local variant="$1$tree_suffix"; shift
  local dir="build/$variant" py="${BUILD_PYTHON:-$chosen_python}" lock
  command -v "$py" >/dev/null || { echo "in-env: $py is not installed" >&2; exit 1; }
  local setup=(-Dwerror=true -Dbench=true)
  [[ " $* " == *" -Dpython="* ]] || setup+=("-Dpython=$py")
  mkdir -p build
  # One build of a variant at a time: a second run of the same variant waits.
  exec {lock}>"build/.$variant.lock"
  flock "$lock"
  if [[ ! -f "$dir/build.ninja" ]]; then
    local log
    log="$(meson setup "$dir" "${setup[@]}" "$@" 2>&1)" || { echo "$log" >&2; rm -rf "$dir"; exit 1; }
  fi
  local out
  out="$(ninja -C "$dir" 2>&1)" || { echo "$out" >&2; exit 1; }
  "$py" tools/build_env.py "$PWD" "$dir" || exit 1
  local debug_bin=
  if [[ "$py" != "$debug_python" ]] && command -v "$debug_python" >/dev/null; then
    "$debug_python" tools/build_env.py "$PWD" "$dir" "$dir/env-debug" || exit 1
    debug_bin="$PWD/$dir/env-debug/bin:"
  fi
  exec {lock}>&-
  # The links that earlier versions of this script made in the checkout.
  find src/gui -maxdepth 2 -type l \( -name 'plot_language.*.so' -o -name 'gui_*.qm' \) -delete
  export PLOT_LANGUAGE_BUILD="$PWD/$dir"
  export PATH="$PWD/$dir/env/bin:$debug_bin$PATH"
}

# The module's own tests under Debian's debug interpreter, whose assertions
# check the C API's invariants. The module is built for that interpreter, in
# its own tree and venv, with assertions on in the inline API functions too.
# pytest-qt is left out; tests/debug_interpreter.py skips the real-host tests
# and stands in for the host modules where that interpreter cannot load them.
test_debug_interpreter() {
  local py="$debug_python"
  command -v "$py" >/dev/null || { echo "in-env: $py is not installed (python$python_version-dbg)" >&2; exit 1; }
  BUILD_PYTHON="$py" build debug -Dpython="$py" -Dbuildtype=debugoptimized -Db_ndebug=false
  # Development mode through the environment too, for pytest-xdist's workers.
  PYTHONDEVMODE=1 exec python -X dev -m pytest -p no:pytestqt -p no:cacheprovider -p tests.debug_interpreter "${parallel[@]}" "$@"
}

# The whole suite with the module built with AddressSanitizer and
# UndefinedBehaviorSanitizer. The interpreter is not instrumented: the ASan
# runtime is preloaded and Python's allocator is switched to malloc so that
# every object is checked. Leaks are reported only where the module allocated
# (tools/lsan.supp, tools/lsan_report.py); a UBSan finding stops the process.
# The sanitizers' logs stay in build/asan/logs (build/asan-VERSION/logs).
test_sanitized() {
  build asan -Db_sanitize=address,undefined -Db_lundef=false -Dbuildtype=debugoptimized \
    -Db_ndebug=false -Dcpp_args="-fno-sanitize-recover=all -fno-omit-frame-pointer"
  local runtime logs status=0
  # libstdc++ is preloaded too: the interpreter does not link it, and ASan's
  # __cxa_throw interceptor must find it at start-up (matplotlib throws).
  runtime="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libstdc++.so)"
  logs="$PWD/build/asan$tree_suffix/logs"
  rm -rf "$logs"; mkdir -p "$logs"
  LD_PRELOAD="$runtime" PYTHONMALLOC=malloc \
    ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=0:detect_stack_use_after_return=0:log_path=$logs/asan" \
    LSAN_OPTIONS="suppressions=$PWD/tools/lsan.supp:print_suppressions=0:exitcode=0:report_objects=0" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$logs/ubsan" \
    python -m pytest -p no:cacheprovider "${parallel[@]}" "$@" || status=$?
  python tools/lsan_report.py "$logs" || { [[ $status -ne 0 ]] || status=1; }
  exit "$status"
}

# The whole suite against the module built with clang++ instead of g++, at
# the same warning level with warnings as errors.
test_clang() {
  command -v clang++ >/dev/null || { echo "in-env: clang++ is not installed (clang)" >&2; exit 1; }
  CXX=clang++ build clang
  local status=0
  python -m pytest "${parallel[@]}" "$@" || status=$?
  exit "$status"
}

# The fault-injection tests under valgrind's memcheck, with Python's own
# allocator switched to malloc so that memcheck sees every object. Any memory
# error fails the run; of the leaks only those allocated through the module
# count (tools/lsan_report.py reads the log in build/valgrind).
test_valgrind() {
  build release
  command -v valgrind >/dev/null || { echo "in-env: valgrind is not installed" >&2; exit 1; }
  local args=("$@") logs="$PWD/build/valgrind$tree_suffix" status=0 arg named=
  # The fault-injection tests unless tests are named.
  for arg in "$@"; do [[ "$arg" == -* ]] || named=1; done
  [[ -n "$named" ]] || args+=(tests/module/test_faults.py)
  rm -rf "$logs"; mkdir -p "$logs"
  # The tests run in pytest-xdist's workers when there are any: children of
  # the process valgrind starts, so memcheck follows children (the tests
  # start none of their own).
  PYTHONMALLOC=malloc valgrind --tool=memcheck --trace-children=yes --error-exitcode=99 \
    --errors-for-leak-kinds=none \
    --leak-check=full --show-leak-kinds=definite --num-callers=40 \
    --suppressions=tools/valgrind.supp --log-file="$logs/memcheck.%p" \
    python -m pytest -p no:cacheprovider -p no:pytestqt "${parallel[@]}" "${args[@]}" || status=$?
  python tools/lsan_report.py "$logs" || { [[ $status -ne 0 ]] || status=1; }
  [[ $status -ne 99 ]] || echo "in-env: memcheck found memory errors, see $logs" >&2
  exit "$status"
}

# Static checks, each run even when an earlier one fails:
#   clang-tidy over the module's sources (.clang-tidy), compiled as clang++
#   sees them; clang-format (.clang-format) on the sources and the header;
#   mypy's stubtest of plot_language.pyi against the module as installed,
#   imported from a staging install rather than the checkout; mypy --strict
#   over the package's Python files; shellcheck over every shell script of
#   the checkout (a .sh file, or a bash or sh first line).
LINT_SOURCES=(src/gui/module.cpp src/gui/function.cpp src/gui/traceback.cpp src/gui/refresh.cpp
              src/gui/toggles.cpp)
lint_step() {
  local title="$1" start=$SECONDS; shift
  if "$@"; then
    echo "lint: $title: ok ($((SECONDS - start)) s)"
  else
    echo "lint: $title: FAILED ($((SECONDS - start)) s)"
    LINT_FAILED+=("$title")
  fi
}
# Four at a time; clang-tidy prints a file's findings together when it ends.
lint_tidy() {
  printf '%s\n' "${LINT_SOURCES[@]}" | xargs -P 4 -n 1 clang-tidy --quiet -p build/lint 2>/dev/null
}
lint_format() {
  clang-format --dry-run --Werror "${LINT_SOURCES[@]}" src/gui/plot_language.h
}
lint_stub() {
  local staging="$PWD/build/lint/staging" cache="$PWD/build/lint/mypy-cache" stub
  rm -rf "$staging"
  meson install -C build/lint --destdir "$staging" --quiet >/dev/null || return 1
  stub="$(find "$staging" -path '*/src/gui/plot_language.pyi' -print -quit)"
  [[ -n "$stub" ]] || { echo "in-env: the staging install has no plot_language.pyi" >&2; return 1; }
  # From the installed tree, which holds the stub, the library and the host
  # modules it imports; the checkout is off the path.
  (cd "${stub%/src/gui/plot_language.pyi}" &&
   env -u PYTHONPATH MYPY_CACHE_DIR="$cache" python -m mypy.stubtest src.gui.plot_language)
}
lint_mypy() {
  python -m mypy --strict --cache-dir build/lint/mypy-cache src/gui
}
lint_shell() {
  local scripts=() file line
  while IFS= read -r -d '' file; do
    IFS= read -r line < "$file" || true
    [[ "$file" == *.sh || "$line" =~ ^\#!.*[/\ ](ba)?sh$ ]] && scripts+=("$file")
  done < <(find . \( -path ./build -o -path ./.git -o -name __pycache__ -o -name '.*cache' \
                     -o -name .hypothesis \) -prune -o -type f -print0)
  [[ ${#scripts[@]} -gt 0 ]] || { echo "in-env: no shell scripts found" >&2; return 1; }
  shellcheck --external-sources "${scripts[@]}"
}
lint() {
  local dir=build/lint log
  if [[ ! -f "$dir/build.ninja" ]]; then
    log="$(CXX=clang++ meson setup "$dir" -Dwerror=true 2>&1)" || { echo "$log" >&2; rm -rf "$dir"; exit 1; }
  fi
  log="$(ninja -C "$dir" 2>&1)" || { echo "$log" >&2; exit 1; }
  LINT_FAILED=()
  lint_step clang-tidy lint_tidy
  lint_step clang-format lint_format
  lint_step stubtest lint_stub
  lint_step "mypy --strict" lint_mypy
  lint_step shellcheck lint_shell
  if [[ ${#LINT_FAILED[@]} -gt 0 ]]; then
    echo "lint: failed: ${LINT_FAILED[*]}" >&2
    exit 1
  fi
}

# The whole suite with the module built with gcc's coverage instrumentation,
# then gcovr's tables of lines and branches per source and its HTML report in
# build/coverage/html. Child interpreters write their counters at exit like
# the test process; forked children that leave through os._exit would lose
# theirs, so PLOT_LANGUAGE_COVERAGE tells them to leave through libc's exit.
# tools/coverage_gaps.py then names every uncovered line or branch that
# tools/coverage-unreachable.txt does not explain; any such gap fails the run.
test_coverage() {
  build coverage -Db_coverage=true -Dbuildtype=debug -Db_ndebug=true
  local dir="$PWD/build/coverage$tree_suffix" status=0
  find "$dir" -name '*.gcda' -delete
  PLOT_LANGUAGE_COVERAGE=1 python -m pytest -p no:cacheprovider "${parallel[@]}" "$@" || status=$?
  rm -rf "$dir/html"; mkdir -p "$dir/html"
  gcovr --root "$PWD" --object-directory "$dir" --filter 'src/gui/' \
    --exclude-unreachable-branches --exclude-throw-branches \
    --txt-metric line --txt-metric branch --txt \
    --html-details "$dir/html/index.html" --json "$dir/coverage.json" || status=$?
  echo "in-env: HTML report in $dir/html/index.html"
  python tools/coverage_gaps.py "$dir/coverage.json" tools/coverage-unreachable.txt ||
    { [[ $status -ne 0 ]] || status=1; }
  exit "$status"
}

cmd="$1"; shift
case "$cmd" in
  build)
    build release
    echo "built $PLOT_LANGUAGE_BUILD"
    ;;
  demo)
    build release
    cd "$workdir"
    exec python -m src.gui.demo "$@"
    ;;
  python)
    build release
    cd "$workdir"
    exec python "$@"
    ;;
  shell)
    # A shell still opens when the build fails, to look into why; without the
    # module then.
    if (build release); then build release; else echo "in-env: the build failed; the shell has no module" >&2; fi
    cd "$workdir"
    # An rc file named by the caller's environment would run before anything.
    unset BASH_ENV ENV
    if [[ $# -gt 0 ]]; then
      exec bash "$@"
    elif [[ -t 0 ]]; then
      # Interactive: the caller's rc files, then this interpreter first again.
      PLOT_LANGUAGE_PATH="$PATH" exec bash --rcfile "$PWD/tools/shell-rc.sh" -i
    else
      # Commands on standard input: no rc files, as with -c.
      exec bash -s
    fi
    ;;
  test)
    args=()
    variant=release
    # pytest-xdist workers, one per core this process may run on unless
    # -n/--jobs says otherwise; 0 or 1 runs the tests in this process.
    jobs="$(nproc)" jobs_given=
    while [[ $# -gt 0 ]]; do
      case "$1" in
        -n|--jobs)
          [[ $# -ge 2 ]] || { echo "in-env: $1 needs a number of workers" >&2; exit 2; }
          jobs="$2" jobs_given=1; shift ;;
        -n*) jobs="${1#-n}" jobs_given=1 ;;
        --jobs=*) jobs="${1#--jobs=}" jobs_given=1 ;;
        --long) export PLOT_LANGUAGE_LONG=1 ;;
        --debug-interpreter) variant=debug ;;
        --sanitize) variant=asan ;;
        --valgrind) variant=valgrind ;;
        --clang) variant=clang ;;
        --coverage) variant=coverage ;;
        *) args+=("$1") ;;
      esac
      shift
    done
    [[ "$jobs" =~ ^[0-9]+$ ]] || { echo "in-env: -n/--jobs takes a number of workers, not $jobs" >&2; exit 2; }
    # A worker under ASan or memcheck holds about a gigabyte: by default no
    # more of them than one per 3 GiB of the machine's memory, or the kernel
    # ends some of them for want of memory.
    if [[ -z "$jobs_given" && ( "$variant" == asan || "$variant" == valgrind ) ]]; then
      memory_gib="$(awk '/^MemTotal:/ { print int($2 / 1048576) }' /proc/meminfo)"
      (( jobs <= memory_gib / 3 )) || jobs=$(( memory_gib / 3 > 1 ? memory_gib / 3 : 1 ))
    fi
    parallel=()
    # Work stealing: a worker that runs out takes tests queued for another,
    # so a few slow tests at the end of one queue do not hold up the run.
    [[ $jobs -le 1 ]] || parallel=(-n "$jobs" --dist worksteal)
    case "$variant" in
      release)
        build release
        exec python -m pytest "${parallel[@]}" "${args[@]}"
        ;;
      debug) test_debug_interpreter "${args[@]}" ;;
      asan) test_sanitized "${args[@]}" ;;
      valgrind) test_valgrind "${args[@]}" ;;
      clang) test_clang "${args[@]}" ;;
      coverage) test_coverage "${args[@]}" ;;
    esac
    ;;
  lint)
    lint
    ;;
  bench)
    build release
    exec python bench/run.py "$@"
    ;;
  mutate)
    exec python tools/mutate.py "$@"
    ;;
  wheel)
    # The wheel (release build, stripped, manylinux-tagged) and the sdist in
    # dist/, by tools/wheel.sh, for the interpreter that ./dev chose.
    exec bash tools/wheel.sh "${BUILD_PYTHON:-$chosen_python}" "$@"
    ;;
  *)
    echo "in-env: unknown command $cmd" >&2; exit 2 ;;
esac
