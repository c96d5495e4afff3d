#!/usr/bin/env bash
# Builds everything with coverage counters in build-coverage, runs every test there (the unit
# tests and the end-to-end tests against the instrumented binary, whose every way out writes
# its counters), and prints the line coverage of src/ per file; gcovr writes an HTML report to
# build-coverage/coverage/index.html. Not part of scripts/test.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${PELMORIX_COVERAGE_BUILD:-$root/build-coverage}
jobs=$(nproc)

"$root/scripts/deps.sh" cmake g++ ninja python3 gtest gmock gcovr

generator=()
command -v ninja >/dev/null 2>&1 && [[ ! -f "$build/CMakeCache.txt" ]] && generator=(-G Ninja)
cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Debug \
  -DPELMORIX_COVERAGE=ON -DPELMORIX_HARDENING=OFF >/dev/null
cmake --build "$build" -j "$jobs"
find "$build" -name '*.gcda' -delete
# A run that cannot write its counters (under a file-size limit) says so on standard error,
# where the tests expect nothing of the kind: that goes to /dev/null. Cases that run the binary
# as another user, who cannot write the build tree's counters, are skipped, visibly.
export GCOV_ERROR_FILE=/dev/null PELMORIX_COVERAGE_RUN=1
(cd "$build" && ctest --output-on-failure -j "$jobs") || status=$?
mkdir -p "$build/coverage"
gcovr --root "$root" --filter "$root/src/" --object-directory "$build" \
  --html-details "$build/coverage/index.html" --print-summary --txt -
exit "${status:-0}"
