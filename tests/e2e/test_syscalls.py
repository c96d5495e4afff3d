"""The system calls a run makes, counted with strace: the read window must serve the
walk's small pieces, a seek must stay a position, and standard output must be handed
over once per line. Nothing here is timed; the counts show whether the buffers work.
"""

import os
import re
import shutil
import struct
import unittest
from pathlib import Path
from unittest import mock

import harness
from harness import CRLF, BANNER, NOTICE, Entry, ScratchTest, build_zip, posix_only, report, write_file

STRACE = shutil.which("strace")
WINDOW = 64 * 1024
LOCAL_READ = 64 * 1024  # how much of the local headers lying close together one read brings in
ENTRIES = 5000

# "1234  pread64(3</tmp/x/BIG.ZIP>, ""..., 65536, 0) = 65536": pid, call, fd, fd's path, result.
TRACE_LINE = re.compile(rb"^(?:\[pid\s+\d+\]\s+|\d+\s+)?(\w+)\((\d+)(?:<([^>]*)>)?.*=\s+(-?\d+)")
READS = {b"read", b"pread64", b"readv", b"preadv", b"preadv2"}
WRITES = {b"write", b"pwrite64", b"writev", b"pwritev", b"pwritev2"}
SEEKS = {b"lseek", b"_llseek"}
TRACED = "trace=" + ",".join(sorted(n.decode() for n in READS | WRITES | SEEKS))


class Calls:
    """The traced calls of one run, by call name and the path or pipe behind the fd."""

    def __init__(self, text):
        self.calls = []  # (name, fd, path, result)
        for line in text.splitlines():
            m = TRACE_LINE.match(line)
            if m:
                self.calls.append((m.group(1), int(m.group(2)), m.group(3) or b"", int(m.group(4))))

    def on(self, path, names):
        target = os.fsencode(os.path.realpath(path))
        return [c for c in self.calls if c[0] in names and c[2] == target]

    def on_fd(self, fd, names):
        return [c for c in self.calls if c[0] in names and c[1] == fd]


@posix_only("strace traces the calls of a POSIX build")
@unittest.skipUnless(STRACE, "strace is not installed (the test script installs it with apt-get); "
                             "the system-call counts cannot be taken")
class SystemCalls(ScratchTest):

    def traced_run(self, args, cwd):
        log = self.dir / "strace.log"
        tracer = [STRACE, "-f", "-qq", "-y", "-s", "0", "-e", TRACED, "-e", "signal=none",
                  "-o", str(log)]
        with mock.patch.object(harness, "LAUNCHER", tracer + list(harness.LAUNCHER)):
            result = harness.run(args, cwd=cwd, timeout=120)
        self.assertTrue(log.exists(), "strace wrote no log: %r" % result.stderr[-500:])
        calls = Calls(log.read_bytes())
        self.assertTrue(calls.calls, "no call could be read from strace's log")
        return result, calls

    def test_a_large_archive_is_read_through_the_window(self):
        # (case, entries, archive comment, switches, notice, outcome, attrs, archive writes:
        # none, or those the changes the read window holds make, one write a window at most)
        dos_attrs = 0x27  # archive, system, hidden, read-only
        ansi = b"\x1b[1mNew\x1b[0m"
        cases = [
            ("plain walk", [Entry(b"F%04d.TXT" % i, b"data %d\r\n" % i) for i in range(ENTRIES)],
             b"", [], NOTICE(False, False, False), "none", False, False),
            ("every attribute field written back",
             [Entry(b"F%04d.TXT" % i, b"data %d\r\n" % i, attr=dos_attrs) for i in range(ENTRIES)],
             b"", ["/N"], NOTICE(True, True, True), "none", True, True),
            # Each file comment is one changed chunk; the 600-byte archive comment is three.
            ("every comment scrubbed",
             [Entry(b"F%04d.TXT" % i, b"data %d\r\n" % i, comment=ansi + b" file %d" % i)
              for i in range(ENTRIES)],
             (ansi + b" " * 255)[:255] * 2 + (ansi + b" " * 90), [], NOTICE(False, False, False),
             "ansi", False, True),
        ]
        for case, entries, archive_comment, switches, notice, outcome, attrs, writes in cases:
            with self.subTest(case):
                folder = self.dir / case.replace(" ", "_")
                folder.mkdir()
                archive = folder / "BIG.ZIP"
                data = build_zip(entries, archive_comment=archive_comment).data
                write_file(archive, data)
                result, calls = self.traced_run(["/B"] + switches + ["BIG.ZIP"], folder)
                self.assertEqual(result.stdout, BANNER + notice + report("BIG.ZIP", ENTRIES, outcome, attrs))
                self.assertEqual(result.code, 0)

                reads = calls.on(archive, READS)
                # A window is refilled only once the walk has left it, so every fill moves on
                # by almost a whole window; half a window per fill leaves room for records
                # that straddle a window's end. Each central header is compared with its
                # local header, read again apart from the window in reads of 64 KiB.
                directory = struct.unpack_from("<I", data, data.rfind(b"PK\x05\x06") + 16)[0]
                most = len(data) // (WINDOW // 2) + 4 + directory // LOCAL_READ + 1
                self.assertGreater(len(reads), 0, "no read of the archive was traced")
                self.assertLessEqual(len(reads), most,
                                     "%d reads of a %d-byte archive of %d entries: the window "
                                     "does not serve the pieces" % (len(reads), len(data), ENTRIES))
                read_bytes = sum(max(c[3], 0) for c in reads)
                self.assertLessEqual(read_bytes, 2 * len(data) + WINDOW,
                                     "%d bytes read from a %d-byte archive" % (read_bytes, len(data)))
                seeks = calls.on(archive, SEEKS)
                self.assertEqual(len(seeks), 0, "a seek is a position, yet %d reached the system, "
                                 "the first %r" % (len(seeks), seeks[:3]))

                written = calls.on(archive, WRITES)
                if writes:
                    self.assertGreater(len(written), 0)
                    self.assertLessEqual(len(written), len(data) // (WINDOW // 2) + 2,
                                         "%d writes for %d changed fields or comments: the "
                                         "window's changes do not go back together"
                                         % (len(written), ENTRIES))
                else:
                    self.assertEqual(written, [])
                self.assertTrue(all(c[0] == b"pwrite64" for c in written), set(c[0] for c in written))

    def test_large_entries_cost_a_small_read_each(self):
        # The walk passes over each entry's data; what it reads after such a skip is one
        # record, so the archive's data never passes through the window.
        block = bytes(range(256)) * 1024
        entries = [Entry(b"DATA%d.BIN" % k, block) for k in range(4)]
        data = build_zip(entries, archive_comment=b"\x1b[1mhello\x1b[0m").data
        write_file(self.dir / "LARGE.ZIP", data)
        result, calls = self.traced_run(["/B", "LARGE.ZIP"], self.dir)
        self.assertEqual(result.stdout, BANNER + report("LARGE.ZIP", 4, "ansi"))
        reads = calls.on(self.dir / "LARGE.ZIP", READS)
        # One read per local header, one for the central directory with the end record, and
        # one over the tail where readers look for another end record: of its 65,577 bytes,
        # the directory and end record are in the window already, and one read brings in the
        # rest. The local headers are compared with their central headers as the walk kept
        # them, not read again.
        self.assertEqual(len(reads), 6, "one read per local header, one for the central "
                         "directory with the end record, one over the tail: %r" % reads)
        header_reads = [c[3] for c in reads if c[3] == 30 + len(b"DATA0.BIN")]
        self.assertEqual(header_reads, [], "no local header read again: %r" % reads)
        read_bytes = sum(max(c[3], 0) for c in reads)
        self.assertLessEqual(read_bytes, 5 * 4096 + 65577,
                             "%d bytes read from a %d-byte archive of 4 entries of %d bytes"
                             % (read_bytes, len(data), len(block)))

    def test_the_tail_is_read_once_after_cleaning(self):
        # A 65,535-byte comment of sequences: the rules after cleaning look at the file's
        # last 65,577 bytes several times over. The forward walk's first read asks for the
        # whole archive, which the window has room for: nothing is read after it, and the
        # cleaned comment goes back in one write. The walk from the end reads the tail into
        # memory first, then the directory and local header through the window; after the
        # read that brought the comment in last, one read brings in the rest.
        comment = (b"\x1b[1m" * 16384)[:65535]
        data = build_zip([Entry(b"README.TXT", b"read me\r\n")], archive_comment=comment).data
        for switches, reads_after in (([], 0), (["/M"], 1)):
            with self.subTest(switches=switches):
                write_file(self.dir / "LONG.ZIP", data)
                result, calls = self.traced_run(["/B"] + switches + ["LONG.ZIP"], self.dir)
                self.assertEqual(result.stdout, BANNER + report("LONG.ZIP", 1, "ansi"))
                traced = [c for c in calls.calls
                          if c[2] == os.fsencode(os.path.realpath(self.dir / "LONG.ZIP"))]
                writes = [c for c in traced if c[0] in WRITES]
                self.assertEqual([c[3] for c in writes], [len(comment)], "one write of the comment")
                # The cleaned comment goes back before the last searches, or, where the window
                # still holds it then, at the close: count from the read that brought it in.
                last_write = max(i for i, c in enumerate(traced) if c[0] in WRITES)
                brought = max(i for i, c in enumerate(traced[:last_write])
                              if c[0] in READS and c[3] >= len(comment))
                after = [c for c in traced[brought + 1:] if c[0] in READS]
                self.assertEqual(len(after), reads_after, "reads after cleaning: %r" % after)
                if not switches:
                    self.assertEqual([c[3] for c in traced if c[0] in READS], [len(data)],
                                     "the whole archive in one read")

    def test_an_archive_inside_one_window_costs_one_read(self):
        count = 300
        expected = BANNER
        for i in range(count):
            name = "A%04d.ZIP" % i
            entries = [Entry(b"F%d.TXT" % k, b"x" * (100 * k)) for k in range(3)]
            write_file(self.dir / name, build_zip(entries).data)
            expected += report(name, 3, "none")
        result, calls = self.traced_run(["/B", "*.ZIP"], self.dir)
        self.assertEqual(result.stdout, expected)
        self.assertEqual(result.code, 0)

        per_archive = {}
        for call in calls.calls:
            if call[0] in READS | SEEKS and call[2].upper().endswith(b".ZIP"):
                per_archive.setdefault(call[2], []).append(call[0])
        self.assertEqual(len(per_archive), count, "not every archive was read")
        extra = {Path(os.fsdecode(p)).name: names for p, names in per_archive.items()
                 if names != [b"pread64"]}
        self.assertEqual(extra, {}, "a small archive takes one pread")

        # Each line reaches standard output in one write, never piece by piece.
        out = calls.on_fd(1, WRITES)
        self.assertGreater(len(out), 0)
        self.assertLessEqual(len(out), result.stdout.count(CRLF),
                             "%d writes for %d lines" % (len(out), result.stdout.count(CRLF)))


if __name__ == "__main__":
    unittest.main()
