#!/usr/bin/env bash
# Builds pelmorix and runs every test: unit and end-to-end tests (warnings as errors), the check
# that the sources are formatted as .clang-format asks (scripts/format-check.sh), the same
# under AddressSanitizer and UndefinedBehaviorSanitizer, a bounded fuzzing run, a bounded
# reader-differential fuzzing pass (scripts/reader-fuzz.sh), and the Windows build under Wine. Installs what is missing when run as root on Debian.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)

"$root/scripts/deps.sh" cmake g++ ninja python3 gtest gmock zip unzip zipinfo zipnote 7z strace \
  groff dpkg-deb lintian shellcheck parallel clang++ fuzzer 7zz pkg-config libzip \
  bsdtar unzipsfx

# Each stage's end-to-end runs list the tests they skipped in a file of their own.
skips=$(mktemp -d "${TMPDIR:-/tmp}/pelmorix-skips.XXXXXX")
trap 'rm -rf "$skips"' EXIT
stage() {
  printf '\n=== %s\n' "$1"
  export PELMORIX_SKIP_LOG="$skips/$(printf '%02d' "$(ls "$skips" | wc -l)") $2"
  : >"$PELMORIX_SKIP_LOG"
}

stage "build and test (warnings as errors)" build
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMORIX_WERROR=ON >/dev/null
"$root/scripts/deps.sh" --oracles "$root/build-test/oracles"
cmake --build build-test -j "$jobs"
(cd build-test && ctest --output-on-failure -j "$jobs")

stages=1
for extra in format-check sanitize fuzz reader-fuzz windows-test; do
  if [[ -x "$root/scripts/$extra.sh" ]]; then
    stage "$extra" "$extra"
    "$root/scripts/$extra.sh"
    stages=$((stages + 1))
  fi
done
# Every stage stops the script when it fails, so reaching here means all of them passed.
skipped=0
per_stage=()
for log in "$skips"/*; do
  count=$(wc -l <"$log")
  [[ $count -eq 0 ]] && continue
  name=${log##*/}
  name=${name#* }
  printf '\nskipped in %s (%d):\n' "$name" "$count"
  cut -f2 "$log" | sort | uniq -c | sort -rn
  skipped=$((skipped + count))
  per_stage+=("$name $count")
done
summary=
if [[ $skipped -gt 0 ]]; then
  summary=$(IFS=,; printf '; %d tests skipped (%s)' "$skipped" "${per_stage[*]}")
  summary=${summary//,/, }
fi
printf '\nstages: %d passed, 0 failed%s\n' "$stages" "$summary"
