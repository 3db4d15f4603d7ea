#!/usr/bin/env bash
# Wall time of each test suite run one test at a time (--jobs 1) and in
# pytest-xdist workers (the default), one after the other on this machine.
#
# usage: bench/suites.sh [VARIANT...]   (default: every variant; "plain" is
# ./dev test without a variant option)
#
# Each variant is built first (a collection-only run), so that neither timed
# run pays for the build. Logs go to build/suites/; a markdown table row per
# run is printed and appended to build/suites/table.md. For --coverage both
# runs' gcovr reports are kept and compared: the lines and branches covered
# must be the same.
set -euo pipefail
cd "$(dirname "$0")/.."
out=build/suites
mkdir -p "$out"
variants=("$@")
[[ ${#variants[@]} -gt 0 ]] || variants=(plain clang debug-interpreter coverage sanitize valgrind long)

timed() {
  local name="$1" log="$2" start end status=0
  shift 2
  start="$(date +%s.%N)"
  "$@" >"$log" 2>&1 || status=$?
  end="$(date +%s.%N)"
  local seconds summary
  seconds="$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.0f", b - a }')"
  summary="$(grep -E '^=*.*(passed|failed|error).* in [0-9.]+s' "$log" | tail -n1 | tr -d '=' | sed 's/^ *//;s/ *$//')"
  printf '| %s | %s s | %s | %s |\n' "$name" "$seconds" "$status" "${summary:-see $log}" | tee -a "$out/table.md"
}

for variant in "${variants[@]}"; do
  option=()
  [[ "$variant" == plain ]] || option=("--$variant")
  ./dev test "${option[@]}" --jobs 1 -q --co >"$out/$variant-build.log" 2>&1 || true
  timed "$variant, serial" "$out/$variant-serial.log" ./dev test "${option[@]}" --jobs 1 -q
  [[ "$variant" != coverage ]] || cp build/coverage/coverage.json "$out/coverage-serial.json"
  timed "$variant, parallel ($(nproc) workers)" "$out/$variant-parallel.log" ./dev test "${option[@]}" -q
  if [[ "$variant" == coverage ]]; then
    cp build/coverage/coverage.json "$out/coverage-parallel.json"
    ./dev python bench/same_coverage.py "$out/coverage-serial.json" "$out/coverage-parallel.json" |
      tee -a "$out/table.md"
  fi
done
