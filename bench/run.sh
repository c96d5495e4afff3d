#!/usr/bin/env bash
# Builds a Release pelmorix into build-bench/ and times it against the floor and other
# ZIP readers: bench/run.sh [--runs N] [--quick] [--strict] [--keep] [--scratch DIR]
# 7z and libzip are compared too where installed (Debian: p7zip-full, libzip-dev).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/deps.sh" cmake g++ ninja python3 unzip
cmake -S "$root" -B "$root/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELMORIX_TESTS=OFF >/dev/null
cmake --build "$root/build-bench" --target pelmorix >/dev/null
exec python3 "$root/bench/bench.py" --bin "$root/build-bench/pelmorix" "$@"
