"""End to end: the impropriety log (/L) and the comment log (/C): what is appended, in which
order, how an end-of-file mark is dropped, and that a log that cannot be written changes
nothing else about the run."""

import os
import re
import stat
import subprocess
import time
import unittest

from harness import (BAD, BANNER, BIN, CRLF, IS_WINDOWS_BUILD, LAUNCHER, NOTICE, Entry, ScratchTest, assert_times_kept,
                     build_zip, central_header, label, local_header, posix_only,
                     read_keeping_times, report, run, write_file)

CTRL_Z = b"\x1a"
TIME = object()   # stands for the HH:MM of an impropriety line in an expected log

# The 19-byte keyboard reassignment of the road test; its p between quotes is passed over.
REMAP = b'\x1b[0;68;"dir /p";13p'


def kbd_line(name):
    return [b"      Pelmorix:  Kbd Codes Removed In " + name + b" at ", TIME, CRLF]


def attr_line(name):
    return [b"      Pelmorix:  Attributes Reset In " + name + b" at ", TIME, CRLF]


def comment_entry(path, text):
    return [b"Comment Found in " + path + b":" + CRLF + text + CRLF + CRLF]


def road_archive():
    """Two entries: the first hidden, the second with a 40-byte comment holding REMAP."""
    comment = b"Try " + REMAP + b" for a directory!"
    assert len(comment) == 40
    z = build_zip([Entry(b"HIDDEN.TXT", b"you cannot see me\r\n", attr=0x22),
                   Entry(b"SHOW.TXT", b"plain\r\n", comment=comment)])
    cleaned = bytearray(z.data)
    cleaned[z.attr_offsets[0]] = 0x20
    off = z.comment_offsets[1]
    cleaned[off:off + 40] = b"Try  for a directory!" + b" " * 19
    return z.data, bytes(cleaned)


def minutes_between(t0, t1):
    """Every local HH:MM from the minute before t0 to the minute after t1."""
    return {time.strftime("%H:%M", time.localtime(t)).encode()
            for t in range(int(t0) - 60, int(t1) + 61, 20)}


def assert_pieces(test, got, pieces, minutes, what):
    """got is exactly the pieces, where each TIME is one of minutes."""
    pattern = b"".join(rb"(\d\d:\d\d)" if p is TIME else re.escape(p) for p in pieces)
    m = re.fullmatch(pattern, got, re.DOTALL)
    expected = b"".join(b"HH:MM" if p is TIME else p for p in pieces)
    test.assertIsNotNone(m, "%s is\n%r\nexpected\n%r" % (what, got, expected))
    for hhmm in m.groups():
        test.assertIn(hhmm, minutes, "time of day in %s" % what)


class LogTest(ScratchTest):
    def put(self, relpath, data, **kw):
        path = self.dir / relpath
        path.parent.mkdir(parents=True, exist_ok=True)
        return write_file(path, data, **kw)

    def timed_run(self, args, **kw):
        t0 = time.time()
        r = run(args, self.dir, **kw)
        return r, minutes_between(t0, time.time())

    def assertLog(self, relpath, pieces, minutes=frozenset()):
        """The log holds exactly the pieces, where each TIME is one of minutes."""
        assert_pieces(self, (self.dir / relpath).read_bytes(), pieces, minutes, "log " + relpath)

    def tree(self):
        """Every path below the scratch folder with its bytes (None for a folder)."""
        out = {}
        for root, dirs, files in os.walk(self.dir):
            for d in dirs:
                out[os.path.relpath(os.path.join(root, d), self.dir)] = None
            for f in files:
                p = os.path.join(root, f)
                out[os.path.relpath(p, self.dir)] = read_keeping_times(p)
        return out


class RoadOfOneArchive(LogTest):
    def test_hidden_entry_and_remap_under_h_and_l(self):
        before, cleaned = road_archive()
        # Only the last component of a file spec is matched without regard to case.
        for spec in ["UPLOADS\\NEW", "UPLOADS\\new"]:
            with self.subTest(spec=spec):
                path = self.put("UPLOADS/NEW.ZIP", before)
                (self.dir / "IMP.LOG").unlink(missing_ok=True)
                r, minutes = self.timed_run(["/H", "/LIMP.LOG", "/E", spec])
                self.assertEqual(r.stdout, BANNER + NOTICE(False, True, False)
                                 + b"NEW.ZIP     :    2 File(s) in ZIP -- Keyboard Remaps Removed!"
                                 + b" (Attributes Reset!)" + CRLF)
                self.assertEqual(r.code, 5)
                assert_times_kept(self, path)
                self.assertEqual(read_keeping_times(path), cleaned)
                self.assertLog("IMP.LOG", kbd_line(b"NEW.ZIP") + attr_line(b"NEW.ZIP"), minutes)

    def test_which_archives_reach_the_logs(self):
        hidden = Entry(b"H.TXT", b"h", attr=0x22)
        plain = Entry(b"P.TXT", b"p")
        head = local_header(hidden) + hidden.data
        # A hidden entry whose comment runs past the end: cleaned, then a bad archive.
        bad = head + central_header(hidden, 0, comment_length=500) + REMAP
        cases = [
            ("plain sequences are no impropriety", build_zip([Entry(b"A", comment=b"\x1b[1m!")]).data,
             report("X.ZIP", 1, "ansi"), 3, None, comment_entry(b"X.ZIP", b"!" + b" " * 4)),
            ("valid comments are not logged", build_zip([Entry(b"A", comment=b"fine")]).data,
             report("X.ZIP", 1, "valid"), 2, None, None),
            ("unterminated sequence: chunk changed, logged and reported",
             build_zip([plain], archive_comment=b"ab\x1b[1;").data,
             report("X.ZIP", 1, "ansi"), 3, None, comment_entry(b"X.ZIP", b"ab" + b" " * 4)),
            ("attributes only", build_zip([plain, hidden]).data,
             report("X.ZIP", 2, "none", attrs=True), 4, attr_line(b"X.ZIP"), None),
            ("bad archive: attributes logged, the remap is not", bad,
             label("X.ZIP") + BAD + b" (Attributes Reset!)" + CRLF, 6, attr_line(b"X.ZIP"),
             comment_entry(b"X.ZIP", b" " * len(REMAP))),
        ]
        for desc, data, line, code, imp, com in cases:
            with self.subTest(desc):
                for log in ("IMP.LOG", "COM.LOG"):
                    (self.dir / log).unlink(missing_ok=True)
                self.put("X.ZIP", data)
                r, minutes = self.timed_run(["/H", "/E", "/LIMP.LOG", "/CCOM.LOG", "X.ZIP"])
                self.assertEqual(r.stdout, BANNER + NOTICE(False, True, False) + line)
                self.assertEqual(r.code, code)
                for log, pieces in (("IMP.LOG", imp), ("COM.LOG", com)):
                    if pieces is None:
                        self.assertFalse((self.dir / log).exists(), log + " was created")
                    else:
                        self.assertLog(log, pieces, minutes)


class CommentLog(LogTest):
    def test_changed_chunks_are_logged_under_the_path_as_typed(self):
        # 700 bytes: chunks of 255, 255 and 190; the middle one holds no introducer.
        comment = (b"1" * 100 + b"\x1b[1m" + b"1" * 151
                   + b"2" * 255
                   + b"3" * 50 + b"\x1b[0;68;13p" + b"3" * 130)
        assert len(comment) == 700
        z = build_zip([Entry(b"F.TXT", b"f", comment=comment)])
        chunk1 = b"1" * 251 + b" " * 4
        chunk3 = b"3" * 180 + b" " * 10
        # The directory part as typed, then the name as found.
        for spec, logged in [("sub\\NAME.ZIP", b"sub\\NAME.ZIP"), ("sub\\name.zip", b"sub\\NAME.ZIP"),
                             ("sub\\NAME", b"sub\\NAME.ZIP"), ("sub\\*.ZIP", b"sub\\NAME.ZIP"),
                             (".\\sub\\..\\sub\\N?ME.*", b".\\sub\\..\\sub\\NAME.ZIP")]:
            with self.subTest(spec=spec):
                path = self.put("sub/NAME.ZIP", z.data)
                (self.dir / "C.LOG").unlink(missing_ok=True)
                r = run(["/CC.LOG", spec], self.dir)
                self.assertEqual(r.stdout, BANNER + report("NAME.ZIP", 1, "remap"))
                self.assertEqual(r.code, 0)
                self.assertLog("C.LOG", comment_entry(logged, chunk1) + comment_entry(logged, chunk3))
                after = read_keeping_times(path)
                off = z.comment_offsets[0]
                self.assertEqual(after[off:off + 700], chunk1 + b"2" * 255 + chunk3)

    def test_control_bytes_are_logged_as_they_are(self):
        # CR LF, NUL and Ctrl-Z in the cleaned chunk; a later entry does not take that
        # Ctrl-Z for an end-of-file mark.
        first = b"Line one\r\n\x00" + CTRL_Z + b"\x1b[5mend\r\n"
        second = b"\x1b[2J" + CTRL_Z
        self.put("ONE.ZIP", build_zip([Entry(b"A", comment=first)]).data)
        self.put("TWO.ZIP", build_zip([Entry(b"B")], archive_comment=second).data)
        for spec in ["ONE.ZIP", "TWO.ZIP"]:
            r = run(["/Ccom.log", spec], self.dir)
            self.assertEqual(r.code, 0, spec)
        self.assertLog("com.log",
                       comment_entry(b"ONE.ZIP", b"Line one\r\n\x00" + CTRL_Z + b"end\r\n" + b" " * 4)
                       + comment_entry(b"TWO.ZIP", CTRL_Z + b" " * 4))

    def test_both_switches_naming_one_file_keep_event_order(self):
        z = build_zip([Entry(b"H.TXT", b"h", attr=0x23),
                       Entry(b"A.TXT", b"a", comment=b"\x1b[1mone"),
                       Entry(b"B.TXT", b"b", comment=b"two\x1b[0;0;13p")],
                      archive_comment=b"\x1b[Kthree")
        self.put("LOGS/old.log", b"earlier line\r\n")
        self.put("BOTH.ZIP", z.data)
        r, minutes = self.timed_run(["/N", "/LLOGS\\old.log", "/CLOGS/old.log", "BOTH.ZIP"])
        self.assertEqual(r.stdout, BANNER + NOTICE(True, True, True)
                         + report("BOTH.ZIP", 3, "remap", attrs=True))
        self.assertEqual(r.code, 0)
        self.assertLog("LOGS/old.log", [b"earlier line\r\n"]
                       + comment_entry(b"BOTH.ZIP", b"one" + b" " * 4)
                       + comment_entry(b"BOTH.ZIP", b"two" + b" " * 9)
                       + comment_entry(b"BOTH.ZIP", b"three" + b" " * 3)
                       + kbd_line(b"BOTH.ZIP") + attr_line(b"BOTH.ZIP"), minutes)


class EndOfFileMark(LogTest):
    """A log may end in Ctrl-Z padding, which the new entry replaces."""

    ENTRY = comment_entry(b"Z.ZIP", b"z" + b" " * 4)

    def test_ctrl_z_at_the_end_of_an_existing_log(self):
        cases = [
            ("run of Ctrl-Z at the end is cut", b"old\r\n" + CTRL_Z * 3, b"old\r\n"),
            ("single Ctrl-Z at the end is cut", b"old\r\n" + CTRL_Z, b"old\r\n"),
            ("log of Ctrl-Z only", CTRL_Z * 5, b""),
            ("Ctrl-Z followed by a line end is kept", b"old\r\n" + CTRL_Z + CRLF,
             b"old\r\n" + CTRL_Z + CRLF),
            # A log whose last line has no end gets one before the entry.
            ("Ctrl-Z followed by text is kept", b"a" + CTRL_Z + b"b", b"a" + CTRL_Z + b"b" + CRLF),
            ("earlier Ctrl-Z kept, trailing run cut", b"a" + CTRL_Z + b"b\r\n" + CTRL_Z * 2,
             b"a" + CTRL_Z + b"b\r\n"),
            ("only the last 128 bytes of a long run are cut", b"old\r\n" + CTRL_Z * 200,
             b"old\r\n" + CTRL_Z * 72),
            ("exactly 128 Ctrl-Z", CTRL_Z * 128, b""),
            ("129 Ctrl-Z: the first stays", CTRL_Z * 129, CTRL_Z),
            ("Ctrl-Z before the last 128 bytes", CTRL_Z + b"x" * 128, CTRL_Z + b"x" * 128 + CRLF),
            ("empty log", b"", b""),
        ]
        archive = build_zip([Entry(b"A")], archive_comment=b"z\x1b[0m").data
        for desc, existing, kept in cases:
            with self.subTest(desc):
                self.put("Z.ZIP", archive)
                self.put("z.log", existing)
                r = run(["/Cz.log", "Z.ZIP"], self.dir)
                self.assertEqual(r.stdout, BANNER + report("Z.ZIP", 1, "ansi"))
                self.assertLog("z.log", [kept] + self.ENTRY)

    def test_impropriety_log_drops_the_mark_too(self):
        before, _ = road_archive()
        self.put("NEW.ZIP", before)
        self.put("imp.log", b"      Pelmorix:  old\r\n" + CTRL_Z * 4)
        r, minutes = self.timed_run(["/R", "/limp.log", "NEW.ZIP"])
        self.assertEqual(r.stdout, BANNER + NOTICE(True, False, False) + report("NEW.ZIP", 2, "remap"))
        self.assertLog("imp.log", [b"      Pelmorix:  old\r\n"] + kbd_line(b"NEW.ZIP"), minutes)


class LogFiles(LogTest):
    def test_missing_log_is_created(self):
        before, _ = road_archive()
        for name, relpath in [("new.log", "new.log"), ("logs\\new.log", "logs/new.log"),
                              ("logs/deeper/new.log", "logs/deeper/new.log")]:
            with self.subTest(name=name):
                (self.dir / "logs" / "deeper").mkdir(parents=True, exist_ok=True)
                (self.dir / relpath).unlink(missing_ok=True)
                self.put("NEW.ZIP", before)
                r, minutes = self.timed_run(["/S", "/L" + name, "NEW.ZIP"])
                self.assertEqual(r.stdout, BANNER + NOTICE(False, False, True)
                                 + report("NEW.ZIP", 2, "remap", attrs=True))
                self.assertEqual(r.code, 0)
                self.assertLog(relpath, kbd_line(b"NEW.ZIP") + attr_line(b"NEW.ZIP"), minutes)
                mode = os.stat(self.dir / relpath).st_mode
                self.assertTrue(stat.S_ISREG(mode))
                if not IS_WINDOWS_BUILD:
                    umask = os.umask(0)
                    os.umask(umask)
                    self.assertEqual(stat.S_IMODE(mode), 0o666 & ~umask, "mode of a new log")

    def check_unwritable(self, switch, prepare):
        """Two remap archives and a log that cannot be written: the run goes exactly as
        without the switch, and nothing in the folder but the archives changes."""
        before, cleaned = road_archive()
        self.put("A.ZIP", before)
        self.put("B.ZIP", before)
        prepare()
        untouched = {k: v for k, v in self.tree().items() if not k.endswith(".ZIP")}
        r = run(["/H", "/E", switch, "*.ZIP"], self.dir)
        self.assertEqual(r.stdout, BANNER + NOTICE(False, True, False)
                         + report("A.ZIP", 2, "remap", attrs=True)
                         + report("B.ZIP", 2, "remap", attrs=True))
        self.assertEqual(r.code, 5)
        self.assertEqual(self.tree(), dict(untouched, **{"A.ZIP": cleaned, "B.ZIP": cleaned}))

    def test_log_in_a_missing_folder(self):
        for switch in ["/Lnowhere\\imp.log", "/Cnowhere\\com.log", "/Lnowhere/deeper/x.log"]:
            with self.subTest(switch=switch):
                self.check_unwritable(switch, lambda: None)

    def test_log_that_is_a_folder(self):
        for switch in ["/Ldir.log", "/Cdir.log"]:
            with self.subTest(switch=switch):
                self.check_unwritable(switch, lambda: (self.dir / "dir.log").mkdir(exist_ok=True))

    @posix_only("the owner write bit marks a read-only log, also for root")
    def test_read_only_log(self):
        def prepare():
            path = self.put("ro.log", b"kept as it is\r\n" + CTRL_Z)
            os.chmod(path, 0o444)
        for switch in ["/Lro.log", "/Cro.log"]:
            with self.subTest(switch=switch):
                (self.dir / "ro.log").unlink(missing_ok=True)
                self.check_unwritable(switch, prepare)
                assert_times_kept(self, self.dir / "ro.log")
                self.assertEqual(stat.S_IMODE(os.stat(self.dir / "ro.log").st_mode), 0o444)


@posix_only("the local time zone is chosen through TZ")
class TimeOfDay(LogTest):
    """The impropriety line carries the local hour and minute, each as two digits."""

    def test_local_time_with_leading_zeros(self):
        before, _ = road_archive()
        for target in ["00:00", "09:05", "23:59", "12:34"]:
            with self.subTest(target=target):
                self.put("NEW.ZIP", before)
                (self.dir / "t.log").unlink(missing_ok=True)
                hh, mm = map(int, target.split(":"))
                # A zone whose local time is 20 s past the target minute right now. POSIX
                # counts the offset west of Greenwich as positive.
                now = time.time()
                east = ((hh * 3600 + mm * 60 + 20) - int(now) % 86400) % 86400
                if east > 43200:
                    east -= 86400
                west = -east
                tz = "PMX%s%02d:%02d:%02d" % ("-" if west < 0 else "+", abs(west) // 3600,
                                              abs(west) // 60 % 60, abs(west) % 60)
                r = run(["/H", "/Lt.log", "NEW.ZIP"], self.dir, env_extra={"TZ": tz})
                self.assertEqual(r.code, 0)
                next_minute = "%02d:%02d" % (((hh * 60 + mm + 1) // 60) % 24, (mm + 1) % 60)
                self.assertLog("t.log", kbd_line(b"NEW.ZIP") + attr_line(b"NEW.ZIP"),
                               {target.encode(), next_minute.encode()})


def _start(args, cwd, env_extra=None, preexec_fn=None):
    env = os.environb.copy()
    env.pop(b"PXPARM", None)
    env.update({os.fsencode(k): os.fsencode(v) for k, v in (env_extra or {}).items()})
    return subprocess.Popen(list(LAUNCHER) + [BIN] + list(args), cwd=str(cwd), env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, preexec_fn=preexec_fn)


class SharedLogs(LogTest):
    """Runs started together on a log that is not there yet each get their entry in, and an
    entry cut short by a file-size limit never has the next one run on in its line."""

    def remap_runs(self, count):
        before, _ = road_archive()
        for i in range(count):
            self.put("r%d/NEW.ZIP" % i, before)
        return [["/E", "/H", "/Limp.log", "r%d\\NEW.ZIP" % i] for i in range(count)]

    @posix_only("LD_PRELOAD fault injection")
    def test_runs_starting_together_on_a_new_log(self):
        injector = os.environ.get("PELMORIX_FAULTINJECT", "")
        if not injector or not os.path.exists(injector) or LAUNCHER:
            self.skipTest("needs the faultinject library (PELMORIX_FAULTINJECT) and no launcher")
        # Every open of the log waits a fifth of a second first, so that all the runs look
        # for the missing log at the same moment: each must still get its entries in.
        env = {"LD_PRELOAD": injector, "FI_DELAY": "open:imp.log:200000"}
        t0 = time.time()
        procs = [_start(args, self.dir, env) for args in self.remap_runs(8)]
        results = [p.communicate(timeout=60) + (p.returncode,) for p in procs]
        minutes = minutes_between(t0, time.time())
        for out, err, code in results:
            self.assertEqual(code, 5, err)
            self.assertEqual(err, b"")
        log = (self.dir / "imp.log").read_bytes()
        line = kbd_line(b"NEW.ZIP") + attr_line(b"NEW.ZIP")
        # Each run's two lines are two entries; entries of runs may interleave, lines never.
        self.assertEqual(len(log.split(CRLF)), 17, log)
        for piece in log.split(CRLF)[:-1]:
            assert_pieces(self, piece + CRLF, line[:3] if b"Kbd" in piece else line[3:],
                          minutes, "a line of the log")

    @posix_only("RLIMIT_FSIZE")
    def test_an_entry_cut_short_by_the_file_size_limit(self):
        import resource
        limit = 1024  # ulimit -f 1

        def cap():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        old = b"x" * (limit - 20) + CRLF  # room for 18 bytes of the next entry
        self.put("imp.log", old)
        first, second = self.remap_runs(2)
        t0 = time.time()
        p = _start(first, self.dir, preexec_fn=cap)
        out, err = p.communicate(timeout=30)
        self.assertEqual((p.returncode, err), (5, b""))
        cut = (self.dir / "imp.log").read_bytes()
        self.assertEqual(cut, old + b"      Pelmorix:  K")
        # The next run, with room to write, begins its entry on a line of its own.
        r, minutes = self.timed_run(second)
        self.assertEqual(r.code, 5)
        self.assertLog("imp.log", [cut + CRLF] + kbd_line(b"NEW.ZIP") + attr_line(b"NEW.ZIP"),
                       minutes | minutes_between(t0, time.time()))


if __name__ == "__main__":
    unittest.main()
