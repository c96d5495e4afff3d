#!/usr/bin/env bash
# Builds pelmorix.exe with MinGW-w64 and runs the end-to-end tests against it under Wine, in
# a private Wine prefix that is thrown away afterwards. Installs what is missing when run as
# root on Debian. Exits non-zero when the build or any test fails; every step has a time
# limit, and Wine never gets a display, so nothing can wait for a dialog.
#
#   scripts/windows-test.sh [test_name ...]    e.g. test_windows, or test_spine.SpecTests
#
# Environment: PELMORIX_WIN_BUILD (build folder, default build-win), PELMORIX_E2E_TIMEOUT
# (seconds per test file, default 900).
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

# A private prefix: no dialogs (no display, no Mono or Gecko installer), no debug chatter.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/pelmorix-wine.XXXXXX")
export WINEPREFIX=$scratch/prefix WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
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
  if ! timeout --kill-after=30 "$per_file" python3 -m unittest "$test"; then
    failed+=("$test")
  fi
done

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "FAILED under Wine: ${failed[*]}" >&2
  exit 1
fi
echo "All end-to-end tests passed under Wine."
