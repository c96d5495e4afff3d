#!/usr/bin/env bash
# The cost of the Debian hardening flags (cmake/hardening.cmake): builds a hardened and a
# plain Release pelmorix into build-bench-hardened/ and build-bench-plain/ and prints, for
# W1 and W2, the median of the hardened run's time over the plain one's.
#   bench/hardening.sh [--runs N]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/deps.sh" cmake g++ ninja python3
for kind in hardened plain; do
  flag=ON
  [[ $kind == plain ]] && flag=OFF
  cmake -S "$root" -B "$root/build-bench-$kind" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DPELMORIX_TESTS=OFF -DPELMORIX_HARDENING=$flag >/dev/null
  cmake --build "$root/build-bench-$kind" --target pelmorix -j "$(nproc)" >/dev/null
done
exec python3 "$root/bench/hardening.py" --hardened "$root/build-bench-hardened/pelmorix" \
  --plain "$root/build-bench-plain/pelmorix" "$@"
