#!/usr/bin/env bash
# Builds the libFuzzer target fuzz_walk with clang in build-fuzz and fuzzes the walk and the
# scrub for a bounded time, from the seeds in tests/fuzz/seeds.
#   scripts/fuzz.sh [seconds]     (default 90; FUZZ_SECONDS, FUZZ_JOBS, FUZZ_MAX_LEN override)
# The working corpus is a temporary copy of the seeds unless FUZZ_CORPUS names a folder to
# keep it in. Inputs that break the target are kept in build-fuzz/artifacts/; the script then
# names them and exits non-zero.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${PELMORIX_FUZZ_BUILD:-$root/build-fuzz}
seconds=${1:-${FUZZ_SECONDS:-90}}
cores=$(nproc)
jobs=${FUZZ_JOBS:-$(( cores > 2 ? cores - 1 : 1 ))}
max_len=${FUZZ_MAX_LEN:-8192}

"$root/scripts/deps.sh" cmake ninja clang++ fuzzer pkg-config libzip

generator=()
[[ ! -f "$build/CMakeCache.txt" ]] && generator=(-G Ninja)
cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DPELMORIX_FUZZ=ON >/dev/null
cmake --build "$build" --target fuzz_walk -j "$cores"
target=$build/tests/fuzz/fuzz_walk

work=$(mktemp -d "${TMPDIR:-/tmp}/pelmorix-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
corpus=${FUZZ_CORPUS:-$work/corpus}
mkdir -p "$corpus"
# Seeds from different folders may share a name: keep the folder in the copy's name.
while IFS= read -r -d '' seed; do
  relative=${seed#"$root/tests/fuzz/seeds/"}
  cp "$seed" "$corpus/${relative//\//_}"
done < <(find "$root/tests/fuzz/seeds" -type f ! -name 'LICENSE*' -print0)

artifacts=$build/artifacts
mkdir -p "$artifacts"
log=$build/fuzz.log
touch "$work/started"
echo "fuzzing for ${seconds} s with ${jobs} jobs; log in $log"
# Fork mode shares one corpus between the jobs and stops at the first input that breaks the
# target. Its "#N:" lines count the executions of all jobs together.
status=0
(cd "$work" && "$target" -fork="$jobs" -max_total_time="$seconds" -max_len="$max_len" \
    -dict="$root/tests/fuzz/zip.dict" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$artifacts/" "$corpus") >"$log" 2>&1 || status=$?

grep -E '^#[0-9]+: ' "$log" | tail -1 || true
grep -E 'fuzz invariant broken|^==[0-9]+==ERROR|^SUMMARY|^INFO: exiting' "$log" | tail -5 || true
found=$(find "$artifacts" -type f -newer "$work/started")
if [[ $status -ne 0 || -n "$found" ]]; then
  echo "fuzzing found a fault (exit $status); inputs kept:" >&2
  printf '  %s\n' $found >&2
  exit 1
fi
