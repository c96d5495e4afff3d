#!/usr/bin/env bash
# Builds pelmorix.exe with MinGW-w64 and runs the end-to-end tests against it under Wine, in
# a private Wine prefix that is thrown away afterwards. Installs what is missing when run as
# root on Debian. Exits non-zero when the build or any test fails; every step has a time
# limit, and Wine never gets a display, so nothing can wait for a dialog.
#
#   scripts/windows-test.sh [test_name ...]    e.g. test_windows, or test_spine.SpecTests
#
# Environment: PELMORIX_WIN_BUILD (build folder, default build-win), PELMORIX_E2E_TIMEOUT
# (seconds per test file, default 900), PELMORIX_SKIP_LOG (a file to list skipped tests in).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${PELMORIX_WIN_BUILD:-$root/build-win}
per_file=${PELMORIX_E2E_TIMEOUT:-900}

"$root/scripts/deps.sh" cmake python3 x86_64-w64-mingw32-g++-posix wine

echo "--- building pelmorix.exe in $build"
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DPELMORIX_TESTS=OFF -DPELMORIX_WERROR=ON >/dev/null
timeout 600 cmake --build "$build" -j "$(nproc)" >/dev/null
compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
timeout 300 "$compiler" -std=c++20 -O1 -Wall -Wextra -static \
  -o "$build/winhelper.exe" "$root/tests/windows/winhelper.cpp"

# A private prefix: no dialogs (no display, no Mono or Gecko installer), no debug chatter
# but Wine's own errors, so that a run Wine failed to start says so on standard error.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/pelmorix-wine.XXXXXX")
export WINEPREFIX=$scratch/prefix WINEARCH=win64 WINEDEBUG=-all,err+all \
  WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
  timeout 30 wineserver -k >/dev/null 2>&1 || true
  rm -rf "$scratch"
}
trap cleanup EXIT

echo "--- preparing a Wine prefix in $WINEPREFIX"
# One server for the whole run: each test then starts in well under a second, and the share
# modes of the archive hold across processes only within one server.
# A first boot now and then fails on a busy machine (kernel32.dll not loaded): it is tried
# once more in a fresh prefix.
booted=
for attempt in 1 2; do
  mkdir -p "$WINEPREFIX"
  wineserver -p
  if timeout 300 wine wineboot -i >"$scratch/wineboot.log" 2>&1; then
    booted=1
    break
  fi
  if [[ $attempt -eq 1 ]]; then
    echo "--- the first Wine boot failed; its log:" >&2
    cat "$scratch/wineboot.log" >&2
    echo "--- booting once more in a fresh prefix" >&2
  fi
  timeout 30 wineserver -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
done
if [[ -z $booted ]]; then
  cat "$scratch/wineboot.log" >&2
  echo "wineboot failed" >&2
  exit 1
fi

export PELMORIX_BIN=$build/pelmorix.exe PELMORIX_LAUNCHER=wine PELMORIX_SOURCE_DIR=$root \
  PELMORIX_BUILD_DIR=$build PELMORIX_WIN_HELPER=$build/winhelper.exe PYTHONDONTWRITEBYTECODE=1
unset PELMORIX_FAULTINJECT PXPARM
# The readers judge the archives natively: the libzip one comes from a native build, when the
# test script has made one.
if [[ -z ${PELMORIX_LIBZIP_COMMENTS:-} && -x $root/build-test/tests/libzip_comments ]]; then
  export PELMORIX_LIBZIP_COMMENTS=$root/build-test/tests/libzip_comments
fi

# Wine goes on starting its services after wineboot returns: the tests start once the
# program gives its banner and usage.
if ! (cd "$root/tests/e2e" && python3 -c 'import sys, harness; sys.exit(not harness.wine_ready())'); then
  echo "Wine not ready: pelmorix.exe gave no banner and usage after the boot" >&2
  exit 1
fi

if [[ $# -gt 0 ]]; then
  tests=("$@")
else
  tests=()
  for script in "$root"/tests/e2e/test_*.py; do
    tests+=("$(basename "$script" .py)")
  done
fi

failed=()
cd "$root/tests/e2e"
for test in "${tests[@]}"; do
  echo "--- $test under Wine"
  status=0
  timeout --kill-after=30 "$per_file" python3 e2e_run.py "$test" || status=$?
  # 77: every test of the file was skipped, which is no failure.
  [[ $status -eq 0 || $status -eq 77 ]] || failed+=("$test")
done

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "FAILED under Wine: ${failed[*]}" >&2
  exit 1
fi
echo "All end-to-end tests passed under Wine."
