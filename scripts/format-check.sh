#!/usr/bin/env bash
# Checks that every C and C++ source the repository holds is formatted as the root .clang-format
# asks, with the clang-format major version the tree is formatted with (FORMATTED_WITH below):
# other versions lay some constructs out differently, so with one of those the check says so and
# is skipped (listed in PELMORIX_SKIP_LOG where that is set). scripts/format-check.sh --fix
# formats the files in place instead.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
FORMATTED_WITH=14

"$root/scripts/deps.sh" clang-format
major=$(clang-format --version | sed -n 's/.*clang-format version \([0-9][0-9]*\).*/\1/p' | head -1)
if [[ $major != "$FORMATTED_WITH" ]]; then
  reason="clang-format $major is installed; the tree is formatted with clang-format $FORMATTED_WITH"
  echo "format-check: skipped: $reason" >&2
  [[ -n ${PELMORIX_SKIP_LOG:-} ]] && printf 'format-check\t%s\n' "$reason" >>"$PELMORIX_SKIP_LOG"
  exit 0
fi

mapfile -t files < <(git ls-files '*.c' '*.cpp' '*.h')
if [[ ${1:-} == --fix ]]; then
  clang-format -i "${files[@]}"
  exit 0
fi
unformatted=()
for file in "${files[@]}"; do
  clang-format --dry-run --Werror "$file" >/dev/null 2>&1 || unformatted+=("$file")
done
if [[ ${#unformatted[@]} -gt 0 ]]; then
  echo "format-check: not formatted as .clang-format asks (scripts/format-check.sh --fix):" >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  exit 1
fi
echo "format-check: ${#files[@]} files formatted as .clang-format asks"
