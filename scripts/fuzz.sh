#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz and fuzzes them one after the other
# for a bounded time in all, from the seeds in tests/fuzz/seeds: fuzz_walk (the forward walk
# and the scrub) and fuzz_two_walks (the walk from the end beside the forward walk).
#   scripts/fuzz.sh [seconds]     (default 90 in all, shared evenly between the targets;
#                                  FUZZ_SECONDS, FUZZ_JOBS, FUZZ_MAX_LEN and FUZZ_TARGETS,
#                                  a blank-separated list, override)
# Each target's working corpus is a temporary copy of the seeds unless FUZZ_CORPUS names a
# folder to keep them in (one subfolder per target). Inputs that break a target are kept in
# build-fuzz/artifacts/; the script then names them and exits non-zero.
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
read -r -a targets <<<"${FUZZ_TARGETS:-fuzz_walk fuzz_two_walks}"
cmake --build "$build" --target "${targets[@]}" -j "$cores"
share=$(( seconds / ${#targets[@]} > 0 ? seconds / ${#targets[@]} : 1 ))

work=$(mktemp -d "${TMPDIR:-/tmp}/pelmorix-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
artifacts=$build/artifacts
mkdir -p "$artifacts"
touch "$work/started"
status=0
for name in "${targets[@]}"; do
  corpus=${FUZZ_CORPUS:-$work/corpus}/$name
  mkdir -p "$corpus"
  # Seeds from different folders may share a name: keep the folder in the copy's name.
  while IFS= read -r -d '' seed; do
    relative=${seed#"$root/tests/fuzz/seeds/"}
    cp "$seed" "$corpus/${relative//\//_}"
  done < <(find "$root/tests/fuzz/seeds" -type f ! -name 'LICENSE*' -print0)

  log=$build/$name.log
  echo "fuzzing $name for ${share} s with ${jobs} jobs; log in $log"
  # Fork mode shares one corpus between the jobs and stops at the first input that breaks
  # the target. Its "#N:" lines count the executions of all jobs together.
  (cd "$work" && "$build/tests/fuzz/$name" -fork="$jobs" -max_total_time="$share" \
      -max_len="$max_len" -dict="$root/tests/fuzz/zip.dict" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$artifacts/$name-" "$corpus") >"$log" 2>&1 || status=$?
  grep -E '^#[0-9]+: ' "$log" | tail -1 || true
  grep -E 'fuzz invariant broken|^==[0-9]+==ERROR|^SUMMARY|^INFO: exiting' "$log" | tail -5 || true
  [[ $status -eq 0 ]] || break
done

found=$(find "$artifacts" -type f -newer "$work/started")
if [[ $status -ne 0 || -n "$found" ]]; then
  echo "fuzzing found a fault (exit $status); inputs kept:" >&2
  printf '  %s\n' $found >&2
  exit 1
fi
