#!/usr/bin/env bash
# Builds pelmorix and runs every test: unit and end-to-end tests (warnings as errors), the same
# under AddressSanitizer and UndefinedBehaviorSanitizer, a bounded fuzzing run, and the
# Windows build under Wine. Installs what is missing when run as root on Debian.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)

"$root/scripts/deps.sh" cmake g++ ninja python3 gtest gmock zip unzip zipinfo zipnote 7z strace \
  groff dpkg-deb clang++ fuzzer 7zz pkg-config libzip

stage() { printf '\n=== %s\n' "$*"; }

stage "build and test (warnings as errors)"
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMORIX_WERROR=ON >/dev/null
cmake --build build-test -j "$jobs"
(cd build-test && ctest --output-on-failure -j "$jobs")

stages=1
for extra in sanitize fuzz windows-test; do
  if [[ -x "$root/scripts/$extra.sh" ]]; then
    stage "$extra"
    "$root/scripts/$extra.sh"
    stages=$((stages + 1))
  fi
done
# Every stage stops the script when it fails, so reaching here means all of them passed.
printf '\nstages: %d passed, 0 failed\n' "$stages"
