"""A Python zipfile peer: reads the archive comment and every file comment of each
*.zip in the folder given, in name order, and prints one line per archive."""

import sys
import zipfile
from pathlib import Path


def main(folder):
    failures = 0
    out = sys.stdout
    for path in sorted(Path(folder).glob("*.zip")):
        try:
            with zipfile.ZipFile(path) as z:
                total = len(z.comment) + sum(len(i.comment) for i in z.infolist())
                out.write("%s: %d entries, %d comment bytes\n" % (path.name, len(z.infolist()), total))
        except zipfile.BadZipFile:
            failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
