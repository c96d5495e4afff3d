#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer in build-asan and runs
# every test there: unit tests, and the end-to-end tests against the instrumented binary.
# Exits non-zero when a test fails or a sanitizer reports anything.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${PELMORIX_ASAN_BUILD:-$root/build-asan}
jobs=$(nproc)

generator=()
command -v ninja >/dev/null 2>&1 && [[ ! -f "$build/CMakeCache.txt" ]] && generator=(-G Ninja)
cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPELMORIX_SANITIZE=address,undefined >/dev/null
cmake --build "$build" -j "$jobs"

# A sanitizer report must never pass for one of the program's own exit codes (1 to 6, 32...),
# so it ends the process with a code no test expects. The fault injector is preloaded ahead of
# the sanitizer runtime, which must not refuse to start for that.
export ASAN_OPTIONS="exitcode=86:abort_on_error=0:detect_leaks=1:strict_string_checks=1:verify_asan_link_order=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="exitcode=86:halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
cd "$build"
ctest --output-on-failure -j "$jobs"
