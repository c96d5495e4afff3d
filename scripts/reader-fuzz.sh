#!/usr/bin/env bash
# The reader-differential fuzzer (tests/readerfuzz/readerfuzz.py): hostile archives made by
# structure go through pelmorix's walks, and every reader's view of what it leaves is checked.
#   scripts/reader-fuzz.sh [cases]   (default 4000, seed 1: the bounded pass CI runs)
# READER_FUZZ_CASES, READER_FUZZ_SEED, READER_FUZZ_JOBS (default: all cores) and
# READER_FUZZ_STATE (default: a fresh folder removed at the end; name one to resume a campaign
# and keep its findings) override. PELMORIX_BIN names the binary (default: build-test/pelmorix,
# built when missing). It fails on a finding whose family tests/readerfuzz/expected_open.tsv
# does not list.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cases=${1:-${READER_FUZZ_CASES:-4000}}
seed=${READER_FUZZ_SEED:-1}
jobs=${READER_FUZZ_JOBS:-$(nproc)}

"$root/scripts/deps.sh" cmake ninja g++ python3 zip unzip zipinfo 7zz bsdtar pkg-config libzip

bin=${PELMORIX_BIN:-}
if [[ -z $bin ]]; then
  bin=$root/build-test/pelmorix
  if [[ ! -x $bin ]]; then
    cmake -S "$root" -B "$root/build-test" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$root/build-test" --target pelmorix -j "$jobs"
  fi
fi

state=${READER_FUZZ_STATE:-}
options=()
if [[ -z $state ]]; then
  # Findings kept nowhere need no minimising.
  state=$(mktemp -d "${TMPDIR:-/tmp}/pelmorix-reader-fuzz.XXXXXX")
  trap 'rm -rf "$state"' EXIT
  options+=(--no-minimise)
fi
echo "reader fuzzing: $cases cases, seed $seed, $jobs jobs; state in $state"
python3 "$root/tests/readerfuzz/readerfuzz.py" --bin "$bin" --cases "$cases" --seed "$seed" \
  -j "$jobs" --state "$state" "${options[@]}"
