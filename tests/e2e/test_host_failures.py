"""End to end: failures of the POSIX host that only a fault injector brings about, outside the
archive itself: a folder that cannot be listed, a log that cannot be sought to its end or cut
before its end-of-file mark."""

import re
import unittest

import harness as h
import test_failures as tf

# A keyboard reassignment in the archive comment: with /L it gives an impropriety line.
REMAP = h.build_zip([h.Entry(b"A.TXT", b"a")], archive_comment=b'\x1b[0;68;"dir";13p')
REMAP_CLEAN = REMAP.data[:REMAP.archive_comment_offset] + b" " * 16
REMAPS_REMOVED = h.report("R.ZIP", 1, "remap")
ENTRY = rb"      Pelmorix:  Kbd Codes Removed In R\.ZIP at \d\d:\d\d\r\n"


@tf.needs_injector
class FolderListing(tf.FailureTest):
    def test_a_folder_that_cannot_be_listed_matches_nothing(self):
        cases = [
            # rule, spec, the folder as the program opens it
            ("open:.:1:1:EACCES", "R.ZIP", "."),
            ("fstat:.:1:1:EIO", "R.ZIP", "."),
            ("fstat:sub/:1:1:EIO", "sub\\R.ZIP", "sub/"),
        ]
        (self.dir / "sub").mkdir()
        for rule, spec, folder in cases:
            with self.subTest(rule=rule):
                for where in (self.dir, self.dir / "sub"):
                    h.write_file(where / "R.ZIP", REMAP.data)
                r = self.run_faulty(["/E", spec], [rule])
                self.assertEqual(len([c for c in self.trace()
                                      if c[1] == folder and c[2].startswith("fail")]), 1)
                self.assertEqual(r.stdout, h.BANNER + h.NO_MATCH(spec))
                self.assertEqual(r.code, 6)
                self.assertEqual([c for c in self.trace()
                                  if c[0] == "open" and c[1].endswith("R.ZIP")], [])
                for where in (self.dir, self.dir / "sub"):
                    self.assertEqual((where / "R.ZIP").read_bytes(), REMAP.data)


@tf.needs_injector
class LogFailures(tf.FailureTest):
    def run_logged(self, rule):
        h.write_file(self.dir / "R.ZIP", REMAP.data)
        h.write_file(self.dir / "IMP.LOG", b"old\r\n\x1a")
        r = self.run_faulty(["/E", "/LIMP.LOG", "R.ZIP"], [rule])
        function = rule.split(":")[0]
        self.assert_injected(function, "IMP.LOG")
        # The archive's own work and report are untouched by what happens to the log.
        self.assertEqual(r.stdout, h.BANNER + REMAPS_REMOVED)
        self.assertEqual(r.code, 5)
        self.assertEqual((self.dir / "R.ZIP").read_bytes(), REMAP_CLEAN)
        return (self.dir / "IMP.LOG").read_bytes()

    def test_append_that_fails_writes_nothing(self):
        # Logs are opened for appending, so the append is the write itself: no seek before it.
        for error in ("EIO", "ENOSPC"):
            with self.subTest(errno=error):
                log = self.run_logged("write:IMP.LOG:1:1:%s" % error)
                # The mark was dropped before the append failed; nothing was written after.
                self.assertEqual(log, b"old\r\n")
                self.assertEqual([c for c in self.trace() if c[0] == "lseek"
                                  and c[1] == "IMP.LOG"], [])

    def test_mark_that_cannot_be_cut_stays_and_the_entry_follows(self):
        for error in ("EIO", "EPERM"):
            with self.subTest(errno=error):
                log = self.run_logged("ftruncate:IMP.LOG:1:1:%s" % error)
                self.assertRegex(log, re.compile(rb"\Aold\r\n\x1a" + ENTRY + rb"\Z"))


if __name__ == "__main__":
    unittest.main()
