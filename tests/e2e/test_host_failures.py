"""End to end: failures of the POSIX host outside the archive itself: a folder that cannot be
listed (from the fault injector, too few descriptors, a path too long), a log that cannot be
sought to its end or cut before its end-of-file mark, and memory running out."""

import os
import re
import resource
import subprocess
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
        reasons = {"EACCES": b"Permission denied", "EIO": b"Input/output error"}
        for rule, spec, folder in cases:
            with self.subTest(rule=rule):
                for where in (self.dir, self.dir / "sub"):
                    h.write_file(where / "R.ZIP", REMAP.data)
                r = self.run_faulty(["/E", spec], [rule])
                self.assertEqual(len([c for c in self.trace()
                                      if c[1] == folder and c[2].startswith("fail")]), 1)
                self.assertEqual(r.stdout, h.BANNER + h.NO_MATCH(spec))
                self.assertEqual(r.code, 6)
                self.assertEqual(r.stderr, b"Pelmorix: could not list the folder of "
                                 + spec.encode() + b": " + reasons[rule.split(":")[-1]] + b"\n")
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


def _run_limited(args, cwd, limits):
    """Runs the binary with the resource limits {resource: value} set for it alone."""
    def apply():
        for which, value in limits.items():
            resource.setrlimit(which, (value, value))
    env = dict(os.environ)
    env.pop("PXPARM", None)
    proc = subprocess.run([h.BIN] + args, cwd=str(cwd), env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=apply,
                          timeout=120)
    return h.Result(stdout=proc.stdout, code=proc.returncode, stderr=proc.stderr, args=args)


@h.posix_only("resource limits")
@unittest.skipIf(h.LAUNCHER, "the limits would fall on the launcher")
class FolderThatCannotBeListed(h.ScratchTest):
    """The reason is said on standard error; the run goes on as for a spec matching nothing."""

    def test_too_few_descriptors_and_a_path_too_long(self):
        h.write_file(self.dir / "R.ZIP", REMAP.data)
        long_folder = "\\".join(["d" * 200] * 25)  # about 5,000 bytes, past PATH_MAX
        cases = [
            # spec, limits, reason
            ("R.ZIP", {resource.RLIMIT_NOFILE: 4}, b"Too many open files"),
            (long_folder + "\\*.ZIP", {}, b"File name too long"),
            ("d" * 300 + "\\*.ZIP", {}, b"File name too long"),
            ("nosuch\\*.ZIP", {}, b"No such file or directory"),
            ("R.ZIP\\*.ZIP", {}, b"Not a directory"),
        ]
        for spec, limits, reason in cases:
            with self.subTest(spec=spec[:40], limits=limits):
                if limits and _run_limited(["--version"], self.dir, limits).stdout != (
                        b"Pelmorix 1.1" + h.CRLF):
                    self.skipTest("the binary does not start with these limits (a sanitizer "
                                  "build needs more descriptors)")
                r = _run_limited(["/E", "/LIMP.LOG", spec, "R.ZIP"], self.dir, limits)
                said = [spec.encode()] + ([b"R.ZIP"] if limits else [])
                self.assertEqual(r.stderr, b"".join(b"Pelmorix: could not list the folder of "
                                                    + s + b": " + reason + b"\n" for s in said))
                if limits:
                    # Both specs' folder is the one that cannot be listed.
                    self.assertEqual(r.stdout, h.BANNER + h.NO_MATCH(spec) * 2)
                else:
                    self.assertEqual(r.stdout, h.BANNER + h.NO_MATCH(spec) + REMAPS_REMOVED)
                    h.write_file(self.dir / "R.ZIP", REMAP.data)
                self.assertEqual(r.code, 6 if limits else 5)


@h.posix_only("an address-space limit")
@unittest.skipIf(h.LAUNCHER, "the limit would fall on the launcher")
class OutOfMemory(h.ScratchTest):
    """Memory that runs out ends the run as a disk error does: one line on standard error,
    the abnormal end on standard output, exit code 6 under /E (1 without), no signal."""

    def smallest_limit_that_runs(self, folder):
        ok = lambda limit: _run_limited(["/E", "A.ZIP"], folder,
                                        {resource.RLIMIT_AS: limit}).code == 1
        low, high = 1 << 20, 1 << 30
        if not ok(high):
            return None
        while high - low > (1 << 18):
            middle = (low + high) // 2
            if ok(middle):
                high = middle
            else:
                low = middle
        return high

    def test_a_listing_too_large_for_the_memory_left(self):
        small = self.dir / "small"
        small.mkdir()
        h.write_file(small / "A.ZIP", h.build_zip(h.plain_entries(1)).data)
        limit = self.smallest_limit_that_runs(small)
        if limit is None:
            self.skipTest("the binary does not start under an address-space limit (a "
                          "sanitizer build reserves more)")
        # Names that need far more than the memory left over the smallest limit.
        big = self.dir / "big"
        big.mkdir()
        for i in range(30000):
            (big / ("%s%05d.ZIP" % ("n" * 200, i))).touch()
        for switches, code in [(["/E"], 6), ([], 1)]:
            with self.subTest(switches=switches):
                r = _run_limited(switches + ["*.ZIP"], big, {resource.RLIMIT_AS: limit + (2 << 20)})
                self.assertEqual(r.code, code)  # not killed by SIGABRT
                self.assertEqual(r.stderr, b"Pelmorix: out of memory, the run is ended\n")
                self.assertEqual(r.stdout, h.BANNER + h.CRLF + b"Pelmorix Terminated Abnormally."
                                 + h.CRLF)


if __name__ == "__main__":
    unittest.main()
