#!/usr/bin/env bash
# Builds pelmorix and runs it on a sample archive whose comments hold ANSI sequences and a
# keyboard reassignment, then shows what changed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" cmake g++ python3
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release -DPELMORIX_TESTS=OFF >/dev/null
cmake --build "$root/build" -j "$(nproc)" >/dev/null

sample=$(mktemp -d)
trap 'rm -rf "$sample"' EXIT
python3 - "$sample/UPLOAD.ZIP" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    info = zipfile.ZipInfo("README.TXT", (1994, 5, 6, 7, 8, 10))
    info.create_system = 0          # made under MS-DOS
    info.external_attr = 0x23       # archive, hidden, read-only
    # ESC[0;68;"dir /p";13p makes F10 type "dir /p" and Enter on an ANSI console.
    info.comment = b'Read me first \x1b[0;68;"dir /p";13p'
    z.writestr(info, b"Hello from the BBS.\r\n")
    z.comment = b"\x1b[1;33mWelcome to the file area!\x1b[0m"
PY
cd "$sample"
echo "--- comments before:"; python3 -c "import zipfile; z=zipfile.ZipFile('UPLOAD.ZIP'); print(repr(z.comment), [repr(i.comment) for i in z.infolist()])"
echo "--- pelmorix /N /E /Limp.log UPLOAD"
set +e; "$root/build/pelmorix" /N /E /Limp.log UPLOAD; code=$?; set -e
echo "--- exit code: $code"
echo "--- comments after:"; python3 -c "import zipfile; z=zipfile.ZipFile('UPLOAD.ZIP'); print(repr(z.comment), [repr(i.comment) for i in z.infolist()], 'attributes', [hex(i.external_attr) for i in z.infolist()], 'test', z.testzip())"
echo "--- imp.log:"; cat imp.log
