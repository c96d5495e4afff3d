"""The BBS recipes' scripts, run for real against the binary: the upload check's verdicts,
what it does to the upload and to the quarantine, and the nightly sweep of a file area."""

import os
import re
import shutil
import stat
import subprocess
import time
import unittest
from pathlib import Path

try:
    import fcntl  # POSIX only, as the recipes are
except ImportError:
    fcntl = None

import harness as h

RECIPES = h.SOURCE_DIR / "recipes"
CHECK = RECIPES / "pelmorix-upload-check.sh"
NIGHTLY = RECIPES / "pelmorix-nightly.sh"
COMMON = RECIPES / "pelmorix-common.sh"
WATCH = RECIPES / "pelmorix-watch.sh"
COMPLETION = RECIPES / "pelmorix.bash-completion"
RECIPES_MD = h.SOURCE_DIR / "docs" / "recipes.md"
# The longest command line a Synchronet tester entry keeps: LEN_CMD in its sbbsdefs.h.
SYNCHRONET_LEN_CMD = 100
# Mystic's Command Line field as drawn on the wiki's File Base Settings screen.
MYSTIC_FIELD = 47
# Upload names that reach a shell when one runs the command line.
HOSTILE_NAMES = ["a b$(touch PWNED).zip", "a$(touch PWNED).zip", "a`touch PWNED`.zip",
                 "x y z.zip"]

REMAP = b'\x1b[0;68;"dir /p";13p'           # 19 bytes, a keyboard reassignment
ANSI = b"\x1b[1;33m"                           # 7 bytes, a colour change
DECUDK = b"\x1bP1;1|17/6469720D\x1b\\"          # 20 bytes, a function key defined
RAW_CSI = b"\x9b" b"6n"                          # 3 bytes, a report request to 8-bit terminals


def archive(comment=b"", attr=0x20, entries=2):
    """A small stored archive; the first entry carries the comment and the attributes."""
    items = h.plain_entries(entries)
    items[0].comment = comment
    items[0].attr = attr
    return h.build_zip(items)


CLEAN = archive()
WITH_ANSI = archive(b"AB" + ANSI + b"CD")
WITH_REMAP = archive(b"Hi" + REMAP)
HIDDEN = archive(attr=0x27)
SELF_EXTRACTING = h.build_zip(h.plain_entries(1), prefix=b"MZ\x90\x00" + bytes(60))
# Archives no walk can read: each has no end record where a reader looks for one.
CUT_SHORT = h.Zip(data=CLEAN.data[:-30])
NOT_A_ZIP = h.Zip(data=b"PK\x03\x04 but nothing of a ZIP archive after it\r\n")
EMPTY = h.Zip(data=b"")
# One junk byte in front: the forward walk cannot read it, a walk from the end can.
def _junk_remap():
    items = h.plain_entries(2)
    items[0].comment = b"Hi" + REMAP
    return h.build_zip(items, prefix=b"X")


JUNK_REMAP = _junk_remap()


def reads_from_the_end():
    """True when the binary lists the switch /M (read archives from their end)."""
    with h.Scratch() as s:
        result = h.run([], s.dir)
    return b"\r\n   /M " in result.stdout


def recipe_section(title):
    """The lines of the section of docs/recipes.md whose heading starts with title."""
    lines = RECIPES_MD.read_text().splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("## " + title))
    end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith("## ")), len(lines))
    return lines[start:end]


def table_value(lines, field):
    """The value, without its backquotes, of the row for field in a two-column table."""
    for line in lines:
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) == 2 and cells[0] == field:
            return cells[1].strip("`")
    raise AssertionError("no row %r" % field)


def indented_block(lines, first):
    """The indented block whose first line is first (four blanks in), without the indent."""
    start = lines.index("    " + first)
    block = []
    for line in lines[start:]:
        if not line.startswith("    "):
            break
        block.append(line[4:])
    return block


def synchronet_expand(command, path):
    """A tester's command line as Synchronet's cmdstr() makes it (src/sbbs3/xtrn.cpp:
    %F is the path as it is, %f the path put in double quotes when it holds a blank,
    QUOTED_STRING and quoted_string()), then the argument vector external() runs
    it with: through "sh -c" when it holds any of <>|;" , else split at every blank
    (xtrn.cpp, the strcspn(fullcmdline, "<>|;\"") test in external())."""
    quoted = '"%s"' % path if " " in path else path
    line = command.replace("%F", path).replace("%f", quoted)
    if any(c in line for c in '<>|;"'):
        return ["sh", "-c", line]
    return line.split(" ")


def mask_times(log):
    """A log's bytes with every time of day as HH:MM."""
    return re.sub(rb" at \d\d:\d\d\r\n", b" at HH:MM\r\n", log)


@unittest.skipIf(h.IS_WINDOWS_BUILD or os.name != "posix", "the recipes are POSIX sh scripts")
class RecipeTest(h.ScratchTest):
    """Runs a recipe script with the binary under test as $PELMORIX."""

    def setUp(self):
        super().setUp()
        program = str(Path(h.BIN).resolve())
        if h.LAUNCHER:
            # The scripts run one program; a launcher is put in front of it by a shim.
            shim = self.dir / "pelmorix-shim"
            shim.write_text("#!/bin/sh\nexec %s %s \"$@\"\n" % (
                " ".join("'%s'" % part for part in h.LAUNCHER), "'%s'" % program))
            shim.chmod(0o755)
            program = str(shim)
        self.env = {k: v for k, v in os.environ.items() if k.upper() != "PXPARM"}
        self.env["PELMORIX"] = program
        self.uploads = self.dir / "uploads"
        self.uploads.mkdir()

    def script(self, script, *args, cwd=None, env_extra=None):
        env = dict(self.env, **(env_extra or {}))
        proc = subprocess.run(["sh", str(script), *map(str, args)], cwd=str(cwd or self.dir),
                              env=env, capture_output=True, stdin=subprocess.DEVNULL, timeout=120)
        return proc

    def upload(self, name, z, folder=None):
        return h.write_file((folder or self.uploads) / name, z.data)

    def report_of(self, proc):
        """The report file a sweep names on standard error, and standard error without
        that note (the file's name holds the time of the run)."""
        mark = b"pelmorix-nightly.sh: report written to "
        notes = proc.stderr.split(b"\n")
        named = [line for line in notes if line.startswith(mark)]
        self.assertEqual(len(named), 1, proc.stderr)
        rest = b"\n".join(line for line in notes if not line.startswith(mark))
        return Path(os.fsdecode(named[0][len(mark):])), rest

    def assert_no_work_folder_left(self, folder=None):
        left = [p.name for p in (folder or self.uploads).iterdir() if p.name.startswith(".pelmorix")]
        self.assertEqual(left, [], "work folders left behind")


class UploadCheckVerdicts(RecipeTest):
    def test_verdict_and_upload_for_each_kind_of_archive(self):
        from_end = reads_from_the_end()
        cases = [
            # (name, archive, options, exit code, comment bytes expected afterwards or None
            #  for "the upload is unchanged", the words in the script's note)
            ("clean", CLEAN, [], 0, None, b""),
            ("valid comment", archive(b"Hello, callers"), [], 0, None, b""),
            ("ansi", WITH_ANSI, [], 0, b"ABCD" + b" " * 7, b""),
            ("ansi, kept as it came", WITH_ANSI, ["-k"], 0, None, b""),
            ("remap", WITH_REMAP, [], 1, b"Hi" + b" " * 19, b"rejected: keyboard"),
            ("remap, kept as it came", WITH_REMAP, ["-k"], 1, None, b"rejected: keyboard"),
            ("cut short", CUT_SHORT, [], 2, None, b"rejected, not checked: not a ZIP"),
            ("not a zip", NOT_A_ZIP, [], 2, None, b"rejected, not checked: not a ZIP"),
            ("empty", EMPTY, [], 2, None, b"rejected, not checked: not a ZIP"),
            ("cut short, accepted unchecked", CUT_SHORT, ["-u"], 0, None, b"passed unchecked"),
            ("not a zip, kept, accepted unchecked", NOT_A_ZIP, ["-k", "-u"], 0, None,
             b"passed unchecked"),
        ]
        if from_end:
            cases += [
                ("self-extracting, read from the end", SELF_EXTRACTING, [], 0, None, b""),
                ("junk in front, read from the end", JUNK_REMAP, [], 1, b"Hi" + b" " * 19,
                 b"rejected: keyboard"),
            ]
        else:
            cases += [
                ("self-extracting", SELF_EXTRACTING, [], 2, None, b"rejected, not checked"),
                ("junk in front", JUNK_REMAP, [], 2, None, b"rejected, not checked"),
                ("self-extracting, accepted unchecked", SELF_EXTRACTING, ["-u"], 0, None,
                 b"passed unchecked"),
            ]
        for name, z, options, code, comment, note in cases:
            with self.subTest(name):
                path = self.upload("NEW.ZIP", z)
                proc = self.script(CHECK, *options, path)
                self.assertEqual(proc.returncode, code, proc.stdout + proc.stderr)
                self.assertIn(note, proc.stderr)
                # Pelmorix's banner, then its report line, then the uploader's line.
                self.assertTrue(proc.stdout.startswith(h.BANNER + b"NEW.ZIP     :  "), proc.stdout)
                rejected = b"Upload rejected: " in proc.stdout
                self.assertEqual(rejected, code != 0, proc.stdout)
                if rejected:
                    self.assertTrue(proc.stdout.endswith(b"\r\n"), proc.stdout)
                if "-k" in options:
                    # Only the copy is opened; reading the upload to copy it may move its
                    # access time, as any reader's would.
                    self.assertEqual(h.stat_times(path)[1], h.OLD_MTIME_NS)
                else:
                    h.assert_times_kept(self, path)
                after = path.read_bytes()
                if comment is None:
                    self.assertEqual(after, z.data)
                else:
                    offset = z.comment_offsets[0]
                    self.assertEqual(after[offset:offset + len(comment)], comment)
                    h.assert_unchanged_except(self, z.data, after, [(offset, len(comment))])
                self.assert_no_work_folder_left()

    def test_pelmorix_is_run_unattended_with_extended_levels_and_the_reader_walk(self):
        # A stand-in for the program records what it is given, then runs the real one.
        record = self.dir / "args"
        shim = self.dir / "recording-pelmorix"
        shim.write_text("#!/bin/sh\nprintf '%%s\\n' \"$@\" > '%s'\nexec '%s' \"$@\"\n"
                        % (record, self.env["PELMORIX"]))
        shim.chmod(0o755)
        path = self.upload("NEW.ZIP", WITH_ANSI)
        proc = self.script(CHECK, "-a", "-l", self.dir / "imp.log", path,
                           env_extra={"PELMORIX": str(shim)})
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.assertEqual(record.read_text().splitlines(),
                         ["/B", "/E", "/M", "/N", "/L%s" % (self.dir / "imp.log"), "NEW.ZIP"])
        proc = self.script(CHECK, "-x", path, env_extra={"PELMORIX": str(shim)})
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.assertEqual(record.read_text().splitlines(), ["/B", "/E", "/M", "/X", "NEW.ZIP"])

    def test_strict_cleaning_only_with_x(self):
        key = archive(b"Hi" + DECUDK)
        raw = archive(b"Hi" + RAW_CSI)
        cases = [
            # (archive, options, exit code, comment afterwards or None for unchanged)
            (key, [], 0, None),                       # no ANSI.SYS sequence: left alone
            (key, ["-x"], 1, b"Hi" + b" " * len(DECUDK)),
            (raw, [], 0, None),                       # 0x9B is CP437's cent sign
            (raw, ["-x"], 0, b"Hi6n" + b" "),
        ]
        for z, options, code, comment in cases:
            with self.subTest(comment=z.data[z.comment_offsets[0]:], options=options):
                path = self.upload("NEW.ZIP", z)
                proc = self.script(CHECK, *options, path)
                self.assertEqual(proc.returncode, code, proc.stdout + proc.stderr)
                after = path.read_bytes()
                if comment is None:
                    self.assertEqual(after, z.data)
                else:
                    offset = z.comment_offsets[0]
                    self.assertEqual(after[offset:offset + len(comment)], comment)
                    h.assert_unchanged_except(self, z.data, after, [(offset, len(comment))])

    def test_x_with_a_pelmorix_that_has_no_strict_cleaning_rejects_unchecked(self):
        # A stand-in for an older Pelmorix: its usage text lists no /X and it drops /X.
        shim = self.dir / "older-pelmorix"
        shim.write_text("#!/bin/sh\nif [ \"$*\" = --help ]; then '%s' --help | grep -v '^   /X '; exit 0; fi\n"
                        "for a; do shift; [ \"$a\" = /X ] || set -- \"$@\" \"$a\"; done\n"
                        "exec '%s' \"$@\"\n" % (self.env["PELMORIX"], self.env["PELMORIX"]))
        shim.chmod(0o755)
        z = archive(b"Hi" + DECUDK)
        for options, code in [([], 0), (["-x"], 2), (["-x", "-k"], 2)]:
            with self.subTest(options=options):
                path = self.upload("NEW.ZIP", z)
                quarantine = self.dir / "q"
                shutil.rmtree(quarantine, ignore_errors=True)
                proc = self.script(CHECK, "-q", quarantine, *options, path,
                                   env_extra={"PELMORIX": str(shim)})
                self.assertEqual(proc.returncode, code, proc.stdout + proc.stderr)
                if code:
                    self.assertIn(b"has no strict cleaning (/X)", proc.stderr)
                    self.assertFalse(path.exists())
                    self.assertEqual((quarantine / "NEW.ZIP").read_bytes(), z.data)
                else:
                    self.assertEqual(path.read_bytes(), z.data)
                self.assert_no_work_folder_left()

    def test_attributes_are_cleared_only_with_a(self):
        for options, expected in [([], 0x27), (["-a"], 0x20)]:
            with self.subTest(options=options):
                path = self.upload("ATTRS.ZIP", HIDDEN)
                proc = self.script(CHECK, *options, path)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assertEqual(path.read_bytes()[HIDDEN.attr_offsets[0]], expected)
                self.assertEqual(b"(Attributes Reset!)" in proc.stdout, bool(options))

    def test_a_pxparm_of_the_environment_is_ignored(self):
        # Taken by Pelmorix, this PXPARM would put a spec that matches nothing first and
        # end the list with two blanks, so the upload would never be looked at.
        path = self.upload("NEW.ZIP", WITH_REMAP)
        proc = self.script(CHECK, "-l", "imp.log", path, env_extra={"PXPARM": "NOSUCH.ZIP "})
        self.assertEqual(proc.returncode, 1, proc.stdout + proc.stderr)
        self.assertIn(b"Kbd Codes Removed In NEW.ZIP", (self.dir / "imp.log").read_bytes())


class UploadCheckQuarantine(RecipeTest):
    def test_rejected_upload_is_moved_as_it_came_and_a_taken_name_is_kept(self):
        quarantine = self.dir / "quarantine"
        earlier = []
        for round_ in range(3):
            with self.subTest(round=round_):
                path = self.upload("EVIL.ZIP", WITH_REMAP)
                proc = self.script(CHECK, "-q", quarantine, path)
                self.assertEqual(proc.returncode, 1, proc.stderr)
                self.assertFalse(path.exists(), "the rejected upload is still in place")
                names = sorted(p.name for p in quarantine.iterdir())
                expected = ["EVIL.ZIP"] + ["EVIL.ZIP.%d" % i for i in range(1, round_ + 1)]
                self.assertEqual(names, expected)
                newest = quarantine / expected[-1]
                # The evidence: the bytes as they were uploaded, with the upload's time.
                self.assertEqual(newest.read_bytes(), WITH_REMAP.data)
                self.assertEqual(h.stat_times(newest)[1], h.OLD_MTIME_NS)
                self.assertIn(b"moved to " + bytes(newest), proc.stderr)
                for old in earlier:
                    self.assertTrue((quarantine / old).exists())
                earlier = names
                self.assert_no_work_folder_left()
        self.assertEqual(stat.S_IMODE(quarantine.stat().st_mode), 0o700)

    def test_every_rejected_upload_is_quarantined_with_its_original_bytes(self):
        quarantine = self.dir / "q"
        tools = self.dir / "tools"
        tools.mkdir()
        (tools / "ln").write_text("#!/bin/sh\nexit 1\n")
        (tools / "ln").chmod(0o755)
        no_links = {"PATH": "%s:%s" % (tools, os.environ.get("PATH", "/usr/bin:/bin"))}
        cases = [
            # (name, archive, options, environment, exit codes)
            ("remap", WITH_REMAP, [], {}, [1]),
            ("remap, kept", WITH_REMAP, ["-k"], {}, [1]),
            ("remap, without hard links", WITH_REMAP, [], no_links, [1]),
            ("cut short", CUT_SHORT, [], {}, [2]),
            ("not a zip, kept", NOT_A_ZIP, ["-k"], {}, [2]),
            # Rejected either way: as unreadable by the forward walk, as a keyboard
            # reassignment by a walk from the end.
            ("remap with junk in front", JUNK_REMAP, [], {}, [1, 2]),
        ]
        for i, (name, z, options, env_extra, codes) in enumerate(cases):
            with self.subTest(name):
                upload_name = "UP%d.ZIP" % i
                path = self.upload(upload_name, z)
                proc = self.script(CHECK, *options, "-q", quarantine, path, env_extra=env_extra)
                self.assertIn(proc.returncode, codes, proc.stderr)
                self.assertFalse(path.exists())
                self.assertEqual((quarantine / upload_name).read_bytes(), z.data)
                self.assert_no_work_folder_left()

    def test_accepted_uploads_stay_in_place(self):
        quarantine = self.dir / "q"
        cases = [("CLEAN.ZIP", CLEAN, []), ("ANSI.ZIP", WITH_ANSI, []),
                 ("SHORT.ZIP", CUT_SHORT, ["-u"])]
        for name, z, options in cases:
            with self.subTest(name):
                path = self.upload(name, z)
                proc = self.script(CHECK, *options, "-q", quarantine, path)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assertTrue(path.exists())
        self.assertFalse(quarantine.exists(), "a quarantine folder was made for nothing")

    def test_a_quarantine_folder_that_cannot_be_made_leaves_the_upload_rejected(self):
        blocker = self.dir / "file-in-the-way"
        blocker.write_bytes(b"")
        path = self.upload("EVIL.ZIP", WITH_REMAP)
        proc = self.script(CHECK, "-q", blocker / "q", path)
        self.assertEqual(proc.returncode, 1, proc.stderr)
        self.assertIn(b"cannot make the quarantine folder", proc.stderr)
        self.assertTrue(path.exists())
        self.assert_no_work_folder_left()


class UploadCheckNames(RecipeTest):
    def test_awkward_names_check_the_upload_itself(self):
        # Each name would be misread as a file spec: blanks split it, a slash-free but
        # dotless name gets .ZIP added, a dot file is never matched, wildcards match others.
        cases = [
            ("my upload.zip", b"my_upload.zip"),
            ("NOEXT", b"NOEXT.ZIP"),
            (".hidden.zip", b"hidden.zip"),
            ("a*b?.zip", b"a_b_.zip"),
            ("trailing.dot.", b"trailing.dot"),
            ("-dash.zip", b"-dash.zip"),
            ("...", b"UPLOAD.ZIP"),
        ]
        for upload_name, shown in cases:
            with self.subTest(upload_name):
                # Decoys that a misread spec could find instead.
                for decoy in ["my", "upload.zip", "NOEXT.ZIP", "aXbY.zip", "hidden.zip"]:
                    self.upload(decoy, CLEAN)
                path = self.upload(upload_name, WITH_REMAP)
                log = self.dir / ("imp-%d.log" % len(upload_name))
                proc = self.script(CHECK, "-l", log, path)
                self.assertEqual(proc.returncode, 1, proc.stdout + proc.stderr)
                self.assertIn(shown.ljust(12) + b":  ", proc.stdout)
                self.assertIn(b"Kbd Codes Removed In " + shown + b" at ", log.read_bytes())
                self.assertNotEqual(path.read_bytes(), WITH_REMAP.data, "the upload was not cleaned")
                for decoy in ["my", "upload.zip", "NOEXT.ZIP", "aXbY.zip", "hidden.zip"]:
                    self.assertEqual((self.uploads / decoy).read_bytes(), CLEAN.data, decoy)
                self.assert_no_work_folder_left()
                for p in self.uploads.iterdir():
                    p.unlink()

    def test_without_hard_links_the_upload_is_moved_in_and_back(self):
        # A file system without hard links: ln fails, as it would there.
        tools = self.dir / "tools"
        tools.mkdir()
        (tools / "ln").write_text("#!/bin/sh\necho 'ln: not supported' >&2\nexit 1\n")
        (tools / "ln").chmod(0o755)
        path_env = {"PATH": "%s:%s" % (tools, os.environ.get("PATH", "/usr/bin:/bin"))}
        for name, z, code in [("EVIL.ZIP", WITH_REMAP, 1), ("ANSI.ZIP", WITH_ANSI, 0)]:
            with self.subTest(name):
                path = self.upload(name, z)
                proc = self.script(CHECK, path, env_extra=path_env)
                self.assertEqual(proc.returncode, code, proc.stdout + proc.stderr)
                h.assert_times_kept(self, path)
                self.assertNotEqual(path.read_bytes(), z.data, "the upload was not cleaned")
                self.assert_no_work_folder_left()

    def test_a_name_differing_only_in_case_is_not_checked_with_it(self):
        lower = self.upload("new.zip", WITH_REMAP)
        upper = self.upload("NEW.ZIP", CLEAN)
        proc = self.script(CHECK, upper)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.assertEqual(lower.read_bytes(), WITH_REMAP.data)
        self.assertEqual(proc.stdout.count(b"File(s) in ZIP"), 1)

    def test_relative_log_names_are_taken_from_where_the_script_was_started(self):
        (self.dir / "logs").mkdir()
        path = self.upload("NEW.ZIP", WITH_REMAP)
        proc = self.script(CHECK, "-l", "logs/imp.log", "-c", "logs/com.log", path)
        self.assertEqual(proc.returncode, 1, proc.stderr)
        self.assertIn(b"Kbd Codes Removed In NEW.ZIP", (self.dir / "logs/imp.log").read_bytes())
        self.assertEqual((self.dir / "logs/com.log").read_bytes(),
                         b"Comment Found in NEW.ZIP:\r\nHi" + b" " * 19 + b"\r\n\r\n")


class UploadCheckNotChecked(RecipeTest):
    def test_failures_end_in_exit_code_2_and_leave_the_upload(self):
        path = self.upload("NEW.ZIP", WITH_REMAP)
        cases = [
            ("no such file", [self.uploads / "MISSING.ZIP"], {}),
            ("a folder", [self.uploads], {}),
            ("no program", [path], {"PELMORIX": str(self.dir / "no-such-program")}),
            ("log name with a blank", ["-l", "my log", path], {}),
            ("log name with a backslash", ["-l", "logs\\imp.log", path], {}),
            ("no file given", [], {}),
            ("unknown option", ["-z", path], {}),
        ]
        for name, args, env_extra in cases:
            with self.subTest(name):
                proc = self.script(CHECK, *args, env_extra=env_extra)
                self.assertEqual(proc.returncode, 2, proc.stdout + proc.stderr)
                self.assertEqual(path.read_bytes(), WITH_REMAP.data)
                self.assertNotIn(b"Pelmorix", proc.stdout)

    @h.posix_only("the owner write bit")
    def test_an_upload_pelmorix_cannot_open_is_rejected(self):
        for mode in [0o444, 0o000]:
            with self.subTest(mode=oct(mode)):
                quarantine = self.dir / ("q%o" % mode)
                path = self.upload("NEW.ZIP", WITH_REMAP)
                path.chmod(mode)
                self.addCleanup(lambda p=path: p.exists() and p.chmod(0o644))
                proc = self.script(CHECK, "-q", quarantine, path)
                self.assertEqual(proc.returncode, 2, proc.stdout + proc.stderr)
                self.assertIn(b"Upload rejected: it could not be checked.\r\n", proc.stdout)
                if mode == 0o000 and os.geteuid() != 0:
                    # Unreadable: not even the copy for the quarantine can be taken.
                    self.assertIn(b"not checked", proc.stderr)
                    self.assertEqual(stat.S_IMODE(path.stat().st_mode), mode)
                    continue
                self.assertIn(h.FATAL(5) + h.UNABLE, proc.stdout)
                self.assertIn(b"rejected, not checked: Pelmorix could not open it", proc.stderr)
                self.assertFalse(path.exists())
                self.assertEqual((quarantine / "NEW.ZIP").read_bytes(), WITH_REMAP.data)
                self.assert_no_work_folder_left()

    @h.posix_only("the owner write bit")
    def test_a_read_only_upload_is_checked_from_a_copy_with_k(self):
        path = self.upload("NEW.ZIP", WITH_REMAP)
        path.chmod(0o444)
        self.addCleanup(path.chmod, 0o644)
        proc = self.script(CHECK, "-k", path)
        self.assertEqual(proc.returncode, 1, proc.stdout + proc.stderr)
        self.assertEqual(path.read_bytes(), WITH_REMAP.data)

    @unittest.skipUnless(fcntl, "flock is POSIX only")
    def test_an_upload_another_process_holds_locked_is_rejected(self):
        path = self.upload("NEW.ZIP", WITH_REMAP)
        with open(path, "rb") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            proc = self.script(CHECK, path)
        self.assertEqual(proc.returncode, 2, proc.stdout + proc.stderr)
        self.assertIn(h.FATAL(32), proc.stdout)
        self.assertEqual(path.read_bytes(), WITH_REMAP.data)

    def test_a_check_interrupted_by_a_signal_ends_in_a_rejection(self):
        # The caller reads the verdict from the exit status alone: a check stopped by
        # HUP, INT or TERM must not end as if killed (which some callers take for 0).
        slow = self.dir / "slow-pelmorix"
        slow.write_text("#!/bin/sh\nsleep 1\nexec '%s' \"$@\"\n" % self.env["PELMORIX"])
        slow.chmod(0o755)
        for signal_name in ["HUP", "INT", "TERM"]:
            with self.subTest(signal_name):
                path = self.upload("NEW.ZIP", WITH_REMAP)
                proc = subprocess.Popen(["sh", str(CHECK), "-q", str(self.dir / "q"), str(path)],
                                        cwd=str(self.dir), env=dict(self.env, PELMORIX=str(slow)),
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        stdin=subprocess.DEVNULL)
                time.sleep(0.3)
                proc.send_signal(getattr(__import__("signal"), "SIG" + signal_name))
                proc.communicate(timeout=60)
                self.assertEqual(proc.returncode, 2)
                self.assertTrue(path.exists())
                self.assert_no_work_folder_left()

    def test_a_pelmorix_that_dies_gives_no_verdict_but_a_rejection(self):
        # A program killed by a signal, or ending with a code Pelmorix never gives.
        for name, body in [("killed", "kill -9 $$"), ("exit 7", "exit 7"), ("exit 0", "exit 0")]:
            with self.subTest(name):
                fake = self.dir / "fake-pelmorix"
                fake.write_text("#!/bin/sh\n%s\n" % body)
                fake.chmod(0o755)
                path = self.upload("NEW.ZIP", WITH_REMAP)
                proc = self.script(CHECK, path, env_extra={"PELMORIX": str(fake)})
                self.assertEqual(proc.returncode, 2, proc.stdout + proc.stderr)
                self.assertIn(b"rejected, not checked", proc.stderr)
                self.assertEqual(path.read_bytes(), WITH_REMAP.data)


class NightlySweep(RecipeTest):
    def make_area(self):
        area = self.dir / "files"
        layout = {
            "games/clean.zip": CLEAN,
            "games/dos/REMAP.ZIP": WITH_REMAP,
            "games/dos/ansi.Zip": WITH_ANSI,
            "util/HIDDEN.ZIP": HIDDEN,
            "with blank/EVIL.ZIP": WITH_REMAP,
            ".private/secret.zip": WITH_REMAP,
            "games/.dotfile.zip": WITH_REMAP,
            "text/readme.txt": CLEAN,
        }
        for rel, z in layout.items():
            (area / rel).parent.mkdir(parents=True, exist_ok=True)
            h.write_file(area / rel, z.data)
        (area / "empty").mkdir()
        return area

    def test_sweep_cleans_and_logs(self):
        area = self.make_area()
        proc = self.script(NIGHTLY, "-a", "-l", "imp.log", "-c", "com.log", area)
        self.assertEqual(proc.returncode, 5, proc.stdout + proc.stderr)
        h.assert_times_kept(self, area / "games/dos/REMAP.ZIP")
        report, _ = self.report_of(proc)
        self.assertEqual(report.parent, self.dir, "the report is not beside the log")
        headers = [line for line in report.read_bytes().split(b"\n") if line.startswith(b"== ")]
        self.assertEqual(headers, [b"== %s/%s" % (bytes(area), d) for d in
                                   [b"games", b"games/dos", b"util", b"with blank"]]
                         + [b"== summary: no archive was bad or left unchecked"])
        imp = (self.dir / "imp.log").read_bytes()
        for line in [b"Kbd Codes Removed In REMAP.ZIP", b"Kbd Codes Removed In EVIL.ZIP",
                     b"Attributes Reset In HIDDEN.ZIP"]:
            self.assertIn(b"      Pelmorix:  " + line + b" at ", imp)
        self.assertEqual(imp.count(b"\r\n"), 3, imp)
        com = (self.dir / "com.log").read_bytes()
        # Folders a spec can carry are named from the area; the one with a blank is not.
        self.assertIn(b"Comment Found in games\\dos\\REMAP.ZIP:\r\n", com)
        self.assertIn(b"Comment Found in games\\dos\\ansi.Zip:\r\n", com)
        self.assertIn(b"Comment Found in EVIL.ZIP:\r\n", com)
        for rel in ["games/dos/REMAP.ZIP", "with blank/EVIL.ZIP"]:
            self.assertNotIn(REMAP, (area / rel).read_bytes(), rel)
        self.assertEqual((area / "util/HIDDEN.ZIP").read_bytes()[HIDDEN.attr_offsets[0]], 0x20)
        for rel in [".private/secret.zip", "games/.dotfile.zip"]:
            self.assertEqual((area / rel).read_bytes(), WITH_REMAP.data, rel)

    def test_levels_are_combined_in_folder_order_as_within_one_run(self):
        cases = [
            # (name, layout, options, exit code); folders are taken in name order
            ("nothing to look at", {"docs/readme.txt": CLEAN}, [], 0),
            ("clean only", {"a/A.ZIP": CLEAN, "b/B.ZIP": CLEAN}, [], 1),
            ("ansi in one folder", {"a/A.ZIP": CLEAN, "b/B.ZIP": WITH_ANSI}, [], 3),
            ("a remap after a bad archive", {"a/A.ZIP": CUT_SHORT, "b/B.ZIP": WITH_REMAP}, [], 5),
            ("a bad archive after a remap", {"a/A.ZIP": WITH_REMAP, "b/B.ZIP": CUT_SHORT}, [], 5),
            ("a bad archive after ansi", {"a/A.ZIP": WITH_ANSI, "b/B.ZIP": CUT_SHORT}, [], 6),
            ("attributes after a bad archive", {"a/A.ZIP": CUT_SHORT, "b/B.ZIP": HIDDEN}, ["-a"], 6),
            ("a bad archive after attributes", {"a/A.ZIP": HIDDEN, "b/B.ZIP": CUT_SHORT}, ["-a"], 4),
            ("a remap among many", {"a/A.ZIP": HIDDEN, "b/B.ZIP": CUT_SHORT, "c/C.ZIP": WITH_REMAP,
                                    "d/D.ZIP": NOT_A_ZIP, "e/E.ZIP": WITH_ANSI}, ["-a"], 5),
        ]
        for name, layout, options, code in cases:
            for jobs in ["1", "3"]:
                with self.subTest(name, jobs=jobs):
                    area = self.dir / ("%s-%s" % (name.replace(" ", "_"), jobs))
                    for rel, z in layout.items():
                        (area / rel).parent.mkdir(parents=True, exist_ok=True)
                        h.write_file(area / rel, z.data)
                    proc = self.script(NIGHTLY, *options, "-j", jobs, "-l", self.dir / "imp.log", area)
                    self.assertEqual(proc.returncode, code, proc.stdout + proc.stderr)
                    self.assertEqual(proc.stdout.count(b"Pelmorix  "),
                                     len({Path(r).parent for r in layout if r.endswith(".ZIP")}))

    def test_help_names_the_rule(self):
        text = NIGHTLY.read_text()
        self.assertIn("a 5 (keyboard reassignments removed)\n# counts whatever came before", text)
        self.assertIn("a 6 (an archive bad or not opened) counts only over 0\n# to 3", text)

    def make_wide_area(self, folders=6):
        area = self.dir / "wide"
        for i in range(folders):
            for name, z in [("REMAP.ZIP", WITH_REMAP), ("ANSI.ZIP", WITH_ANSI), ("HID.ZIP", HIDDEN),
                            ("CLEAN.ZIP", CLEAN)]:
                (area / ("f%d" % i)).mkdir(parents=True, exist_ok=True)
                h.write_file(area / ("f%d" % i) / name, z.data)
        return area

    def test_parallel_runs_give_what_one_run_after_another_gives(self):
        results = {}
        for jobs in ["1", "4"]:
            with self.subTest(jobs=jobs):
                area = self.make_wide_area()
                imp, com = self.dir / ("imp-%s.log" % jobs), self.dir / ("com-%s.log" % jobs)
                # Logs that already hold entries, one ending in an MS-DOS end-of-file mark.
                imp.write_bytes(b"old entry\r\n\x1a\x1a")
                com.write_bytes(b"old comment\r\n")
                proc = self.script(NIGHTLY, "-a", "-j", jobs, "-l", imp, "-c", com, area)
                self.assertEqual(proc.returncode, 5, proc.stdout + proc.stderr)
                # The report file is the same either way; standard output differs (with
                # more than one job each line comes as its archive is done).
                report, notes = self.report_of(proc)
                results[jobs] = (report.read_bytes(), notes,
                                 mask_times(imp.read_bytes()), com.read_bytes())
                if jobs == "1":
                    self.assertEqual(proc.stdout, results[jobs][0])
                self.assertTrue(results[jobs][2].startswith(b"old entry\r\n      Pelmorix:  "))
                # A keyboard-remap line and an attribute line for each folder.
                self.assertEqual(results[jobs][2].count(b"\r\n"), 1 + 6 * 2)
                self.assertTrue(com.read_bytes().startswith(b"old comment\r\n"))
                shutil.rmtree(area)
        self.assertEqual(results["1"], results["4"])

    def test_a_read_only_log_is_not_written_by_a_parallel_sweep_either(self):
        for jobs in ["1", "3"]:
            with self.subTest(jobs=jobs):
                area = self.make_wide_area(3)
                imp = self.dir / ("ro-%s.log" % jobs)
                imp.write_bytes(b"kept\r\n")
                imp.chmod(0o444)
                self.addCleanup(imp.chmod, 0o644)
                proc = self.script(NIGHTLY, "-j", jobs, "-l", imp, area)
                self.assertEqual(proc.returncode, 5, proc.stdout + proc.stderr)
                self.assertEqual(imp.read_bytes(), b"kept\r\n")
                shutil.rmtree(area)

    def test_folders_run_at_the_same_time_with_j(self):
        # Each run waits, for a while, until another has started too: only runs that
        # overlap see two starts.
        starts = self.dir / "starts"
        starts.mkdir()
        shim = self.dir / "meeting-pelmorix"
        shim.write_text(
            "#!/bin/sh\n: > '%s/start.'$$\ni=0\n"
            "while [ $(ls '%s' | wc -l) -lt 2 ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i+1)); done\n"
            "[ $(ls '%s' | wc -l) -lt 2 ] || : > '%s/../met.'$$\nexec '%s' \"$@\"\n"
            % (starts, starts, starts, starts, self.env["PELMORIX"]))
        shim.chmod(0o755)
        area = self.make_wide_area(2)
        proc = self.script(NIGHTLY, "-j", "2", "-l", self.dir / "imp.log", area,
                           env_extra={"PELMORIX": str(shim)})
        self.assertEqual(proc.returncode, 5, proc.stdout + proc.stderr)
        self.assertEqual(len(list(self.dir.glob("met.*"))), 2, "the two folders did not overlap")

    def test_j_takes_a_positive_number(self):
        area = self.make_wide_area(1)
        for value in ["0", "x", "-1", "2x", ""]:
            with self.subTest(value=value):
                proc = self.script(NIGHTLY, "-j", value, "-l", self.dir / "imp.log", area)
                self.assertEqual(proc.returncode, 2, proc.stdout + proc.stderr)
                self.assertEqual(proc.stdout, b"")
        self.assertEqual((area / "f0/REMAP.ZIP").read_bytes(), WITH_REMAP.data)

    def test_usage_errors(self):
        area = self.make_area()
        for name, args in [("no log", [area]), ("no area", ["-l", "imp.log"]),
                           ("area is no folder", ["-l", "imp.log", area / "games/clean.zip"]),
                           ("log name with a blank", ["-l", "my log", area])]:
            with self.subTest(name):
                proc = self.script(NIGHTLY, *args)
                self.assertEqual(proc.returncode, 2, proc.stdout + proc.stderr)
                self.assertEqual(proc.stdout, b"")
        self.assertEqual((area / "games/dos/REMAP.ZIP").read_bytes(), WITH_REMAP.data)


class CalledAsEachBbsCallsIt(RecipeTest):
    """Each BBS recipe in docs/recipes.md, driven as its BBS starts it: a command line with
    the upload's path for the upload check, judged by the exit status alone; ENiGMA½'s
    scheduler starts the nightly sweep directly with its arguments, on a terminal."""

    KINDS = [
        # (kind, archive, mode, accepted); "accepted" None: rejected
        ("clean", CLEAN, 0o644, True),
        ("ansi, cleaned", WITH_ANSI, 0o644, True),
        ("hostile", WITH_REMAP, 0o644, False),
        ("hostile, junk in front", JUNK_REMAP, 0o644, False),
        ("unreadable: cut short", CUT_SHORT, 0o644, False),
        ("unreadable: not a zip", NOT_A_ZIP, 0o644, False),
        ("unreadable: no permission", WITH_ANSI, 0o000, False),
        ("read-only", WITH_ANSI, 0o444, False),
    ]

    def command_lines(self):
        """The recipes' command lines with this test's folders in place of the sysop's."""
        q, log = self.dir / "quarantine", self.dir / "pelmorix.log"
        return {
            # Testable File Types, Command Line, with %f the upload's path.
            "Synchronet": "%s -a -q %s -l %s %%f" % (CHECK, q, log),
            # File Base Settings, Command Line, with the upload's path where FILE stands.
            "Mystic": "%s -a -q %s -l %s FILE" % (CHECK, q, log),
        }

    def test_upload_checks_judged_by_exit_status(self):
        for bbs, line in self.command_lines().items():
            for i, (kind, z, mode, accepted) in enumerate(self.KINDS):
                with self.subTest(bbs=bbs, kind=kind):
                    name = "U%d.ZIP" % i
                    path = self.upload(name, z)
                    path.chmod(mode)
                    self.addCleanup(lambda p=path: p.exists() and p.chmod(0o644))
                    command = line.replace("%f", str(path)).replace("FILE", str(path))
                    # Split at blanks, no shell: the path holds none.
                    proc = subprocess.run(command.split(" "), cwd=str(self.dir), env=self.env,
                                          capture_output=True, stdin=subprocess.DEVNULL,
                                          timeout=120)
                    self.assertEqual(proc.returncode == 0, accepted, proc.stdout + proc.stderr)
                    kept = self.dir / "quarantine" / name
                    if accepted:
                        self.assertFalse(kept.exists())
                        h.assert_times_kept(self, path)
                        after = path.read_bytes()
                        offset = z.comment_offsets[0] if z.comment_offsets else 0
                        cleaned = len(z.data) and after != z.data
                        h.assert_unchanged_except(self, z.data, after,
                                                  [(offset, 11)] if cleaned else [])
                        self.assertNotIn(b"\x1b", after)
                    elif mode == 0o000 and os.geteuid() != 0:
                        # Not even the copy for the quarantine could be taken.
                        self.assertTrue(path.exists())
                    else:
                        self.assertFalse(path.exists(), "a rejected upload stayed in the area")
                        os.chmod(kept, 0o644)
                        self.assertEqual(kept.read_bytes(), z.data, "the quarantine lost the evidence")
                    self.assert_no_work_folder_left()

    def test_enigma_scheduler_starts_the_nightly_sweep(self):
        # An eventScheduler entry with action "@execute:<sweep>" and args: the program is
        # started without a shell, in a pseudo-terminal, in ENiGMA½'s own folder.
        area = self.dir / "files"
        layout = {"games/CLEAN.ZIP": CLEAN, "games/ANSI.ZIP": WITH_ANSI,
                  "util/EVIL.ZIP": WITH_REMAP, "util/SHORT.ZIP": CUT_SHORT,
                  "text/RO.ZIP": WITH_ANSI}
        for rel, z in layout.items():
            (area / rel).parent.mkdir(parents=True, exist_ok=True)
            h.write_file(area / rel, z.data)
        (area / "text/RO.ZIP").chmod(0o444)
        self.addCleanup((area / "text/RO.ZIP").chmod, 0o644)
        enigma_home = self.dir / "enigma-bbs"
        enigma_home.mkdir()
        log = self.dir / "logs" / "pelmorix.log"
        log.parent.mkdir()
        args = ["-a", "-l", str(log), str(area)]
        master, slave = os.openpty()
        proc = subprocess.Popen([str(NIGHTLY)] + args, cwd=str(enigma_home), env=self.env,
                                stdin=slave, stdout=slave, stderr=slave, start_new_session=True)
        os.close(slave)
        output = b""
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                break
            if not chunk:
                break
            output += chunk
        code = proc.wait(timeout=120)
        os.close(master)
        # A 5 wins over the bad archive and the read-only one: ENiGMA½ logs the run as
        # failed, which is what a sysop should look at.
        self.assertEqual(code, 5, output)
        self.assertIn(b"Keyboard Remaps Removed!", output)
        for rel in layout:
            h.assert_times_kept(self, area / rel)
        self.assertNotIn(REMAP, (area / "util/EVIL.ZIP").read_bytes())
        self.assertEqual(len((area / "util/EVIL.ZIP").read_bytes()), len(WITH_REMAP.data))
        self.assertNotIn(b"\x1b", (area / "games/ANSI.ZIP").read_bytes())
        self.assertEqual((area / "games/CLEAN.ZIP").read_bytes(), CLEAN.data)
        for rel in ["util/SHORT.ZIP", "text/RO.ZIP"]:
            self.assertEqual((area / rel).read_bytes(), layout[rel].data, rel)
        self.assertIn(b"Kbd Codes Removed In EVIL.ZIP", log.read_bytes())
        self.assertEqual(list(enigma_home.iterdir()), [], "the sweep wrote into ENiGMA's folder")


class SpreadOverMachines(RecipeTest):
    """docs/recipes.md's GNU parallel recipe: one sweep per area, and the levels of the
    sweeps combined from parallel's job log in the order the areas were given."""

    RECIPES_MD = h.SOURCE_DIR / "docs" / "recipes.md"

    def documented(self):
        """The recipe's two commands: the parallel line and the combining pipeline."""
        lines = self.RECIPES_MD.read_text().splitlines()
        start = next(i for i, line in enumerate(lines) if line.startswith("    parallel --joblog"))
        end = next(i for i in range(start, len(lines)) if "END { exit c }'" in lines[i])
        block = [line[4:] for line in lines[start:end + 1]]
        split = next(i for i, line in enumerate(block) if line.startswith("tail -n +2"))
        return "\n".join(block[:split]), "\n".join(block[split:])

    def combined(self, joblog_rows):
        joblog = self.dir / "sweep.jobs"
        joblog.write_text("Seq\tHost\tStarttime\tJobRuntime\tSend\tReceive\tExitval\tSignal\tCommand\n"
                          + "".join("%d\t:\t1.0\t0.1\t0\t0\t%d\t%d\tsweep area%d\n" % (seq, code, sig, seq)
                                    for seq, code, sig in joblog_rows))
        _, fold = self.documented()
        proc = subprocess.run(["sh", "-c", fold.replace("/var/log/bbs/sweep.jobs", str(joblog))],
                              capture_output=True, timeout=60)
        self.assertEqual(proc.stderr, b"")
        return proc.returncode

    def test_levels_from_the_job_log_are_combined_as_the_sweep_combines_folders(self):
        cases = [
            # (rows as (sequence number, exit status, signal), in the order they finished;
            #  the combined level)
            ([], 0),
            ([(1, 1, 0), (2, 3, 0)], 3),
            ([(2, 4, 0), (1, 6, 0)], 6),      # in area order: 6, then 4
            ([(1, 4, 0), (2, 6, 0)], 4),      # in area order: 4, then a 6 that counts only over 0 to 3
            ([(3, 2, 0), (1, 6, 0), (2, 5, 0)], 5),
            ([(1, 5, 0), (2, 6, 0)], 5),
            ([(1, 1, 0), (2, 0, 15)], 6),     # ended by a signal
            ([(1, 2, 0), (2, 255, 0)], 6),    # ssh could not reach the machine
            ([(1, 3, 0), (2, -1, 0)], 6),     # killed
        ]
        for rows, level in cases:
            with self.subTest(rows=rows):
                self.assertEqual(self.combined(rows), level)

    @unittest.skipUnless(shutil.which("parallel"), "GNU parallel is not installed: its recipe is not run")
    def test_the_documented_command_on_the_local_machine(self):
        command, _ = self.documented()
        files = self.dir / "files"
        for area, z in [("a", WITH_ANSI), ("b", CUT_SHORT), ("c", HIDDEN)]:
            (files / area).mkdir(parents=True)
            h.write_file(files / area / "X.ZIP", z.data)
        joblog = self.dir / "sweep.jobs"
        # ':' is parallel's name for this machine; the areas are given in name order.
        command = (command.replace("-S 1/:,1/bbs2,1/bbs3", "-S 1/: --will-cite")
                   .replace("/var/log/bbs/sweep.jobs", str(joblog))
                   .replace("/usr/local/bin/pelmorix-nightly.sh", str(NIGHTLY))
                   .replace("/var/log/bbs/improper.log", str(self.dir / "imp.log"))
                   .replace("/srv/bbs/files/*/", str(files) + "/*/"))
        proc = subprocess.run(["sh", "-c", command], env=self.env, capture_output=True, timeout=300)
        # parallel's own exit status counts the jobs that did not exit with 0: all three.
        self.assertEqual(proc.returncode, 3, proc.stdout + proc.stderr)
        _, fold = self.documented()
        proc = subprocess.run(["sh", "-c", fold.replace("/var/log/bbs/sweep.jobs", str(joblog))],
                              capture_output=True, timeout=60)
        # a: 3, b: 6 (over 3), c: 4 with -a
        self.assertEqual(proc.returncode, 6)
        self.assertIn(b"Attributes Reset In X.ZIP", (self.dir / "imp.log").read_bytes())


class UploadCheckConfiguration(RecipeTest):
    """The options from a configuration file, so that a BBS's command-line field needs
    only the script and the upload."""

    def conf(self, text, name="upload-check.conf"):
        path = self.dir / name
        path.write_text(text)
        return path

    def test_settings_come_from_the_file_and_the_command_line_wins(self):
        quarantine, log = self.dir / "q", self.dir / "imp.log"
        conf = self.conf("# the sysop's settings\n\n  attributes = yes\nquarantine=%s\n"
                         "log = %s\nkeep = no\nunchecked = no\nstrict = yes\n" % (quarantine, log))
        cases = [
            # (archive, options, exit code, where the rejected upload goes or None)
            (HIDDEN, [], 0, None),
            (WITH_REMAP, [], 1, quarantine),
            (archive(b"Hi" + DECUDK), [], 1, quarantine),  # strict = yes: a key definition
            (WITH_REMAP, ["-q", self.dir / "other"], 1, self.dir / "other"),
            (CUT_SHORT, ["-u"], 0, None),
        ]
        for i, (z, options, code, kept_in) in enumerate(cases):
            with self.subTest(i=i):
                name = "C%d.ZIP" % i
                path = self.upload(name, z)
                for how, env in [("-f", {}), ("environment", {"PELMORIX_UPLOAD_CONF": str(conf)})]:
                    if how == "environment" and code:
                        continue
                    with self.subTest(how=how):
                        args = (["-f", conf] if how == "-f" else []) + options + [path]
                        proc = self.script(CHECK, *args, env_extra=env)
                        self.assertEqual(proc.returncode, code, proc.stdout + proc.stderr)
                if kept_in:
                    self.assertEqual((kept_in / name).read_bytes(), z.data)
                elif z is HIDDEN:
                    self.assertEqual(path.read_bytes()[HIDDEN.attr_offsets[0]], 0x20)
        self.assertIn(b"Kbd Codes Removed In C1.ZIP", log.read_bytes())

    def test_a_file_it_cannot_take_rejects_the_upload(self):
        cases = [
            ("unknown setting", "quarantin = /tmp/q\n"),
            ("not yes or no", "attributes = 1\n"),
            ("strict not yes or no", "strict = on\n"),
            ("no setting", "attributes\n"),
            ("log with a blank", "log = my log\n"),
        ]
        for name, text in cases:
            with self.subTest(name):
                path = self.upload("NEW.ZIP", WITH_ANSI)
                proc = self.script(CHECK, "-f", self.conf(text), path)
                self.assertEqual(proc.returncode, 2, proc.stdout + proc.stderr)
                self.assertEqual(path.read_bytes(), WITH_ANSI.data)
        for name, env, args in [("-f names no file", {}, ["-f", self.dir / "missing.conf"]),
                                ("environment names no file",
                                 {"PELMORIX_UPLOAD_CONF": str(self.dir / "missing.conf")}, [])]:
            with self.subTest(name):
                path = self.upload("NEW.ZIP", WITH_ANSI)
                proc = self.script(CHECK, *args, path, env_extra=env)
                self.assertEqual(proc.returncode, 2, proc.stdout + proc.stderr)
                self.assertIn(b"cannot read the configuration file", proc.stderr)
                self.assertEqual(path.read_bytes(), WITH_ANSI.data)


class SynchronetTester(RecipeTest):
    """docs/recipes.md's Synchronet entry, as Synchronet builds and starts a tester's
    command line, and its testers in the documented order."""

    def documented(self):
        section = recipe_section("Synchronet")
        return section, table_value(section, "Command Line")

    def installed_line(self, line):
        return line.replace("/usr/local/bin/pelmorix-upload-check.sh", str(CHECK))

    def setUp(self):
        super().setUp()
        section, _ = self.documented()
        # The documented configuration file, with this test's folders.
        conf = indented_block(section, "# /etc/pelmorix/upload-check.conf")
        self.quarantine = self.dir / "quarantine"
        self.log = self.dir / "pelmorix.log"
        text = "\n".join(conf).replace("/sbbs/data/quarantine", str(self.quarantine))
        text = text.replace("/sbbs/data/logs/pelmorix.log", str(self.log))
        self.assertNotIn("/sbbs/", text, "a documented path is not replaced by the test")
        (self.dir / "upload-check.conf").write_text(text + "\n")
        self.env["PELMORIX_UPLOAD_CONF"] = str(self.dir / "upload-check.conf")
        # Testers run in the ctrl folder, where Synchronet changes to at its start.
        self.ctrl = self.dir / "ctrl"
        self.ctrl.mkdir()

    def run_tester(self, command, path):
        argv = synchronet_expand(command, str(path))
        proc = subprocess.run(argv, cwd=str(self.ctrl), env=self.env, capture_output=True,
                              stdin=subprocess.DEVNULL, timeout=120)
        return argv, proc

    def test_the_documented_line_fits_the_field_with_the_documented_paths(self):
        section, line = self.documented()
        self.assertLessEqual(len(line), SYNCHRONET_LEN_CMD - 40, line)
        self.assertTrue(line.endswith(" %F"), line)
        self.assertTrue(line.startswith("/usr/local/bin/"), line)
        # Every recipe line meant for the field, the longer forms included.
        for row in section:
            if row.startswith("| Command Line |"):
                self.assertLessEqual(len(table_value([row], "Command Line")), SYNCHRONET_LEN_CMD)

    def test_hostile_names_never_reach_a_shell(self):
        _, line = self.documented()
        command = self.installed_line(line)
        # The form the recipe gave before: %f quotes a name with a blank, and the quote
        # sends the whole line to the shell.
        self.assertEqual(synchronet_expand(command.replace("%F", "%f"),
                                           str(self.uploads / HOSTILE_NAMES[0]))[0], "sh")
        for name in HOSTILE_NAMES + ["plain.zip"]:
            for z, verdict in [(WITH_REMAP, 1), (CLEAN, 0)]:
                with self.subTest(name=name, verdict=verdict):
                    path = self.upload(name, z)
                    argv, proc = self.run_tester(command, path)
                    self.assertNotEqual(argv[0], "sh", argv)
                    self.assertEqual(list(self.dir.rglob("PWNED")), [], "a shell ran the name")
                    if " " in name:
                        # In pieces: rejected unchecked, kept as it came.
                        self.assertEqual(proc.returncode, 2, proc.stdout + proc.stderr)
                        self.assertIn(b"came as", proc.stderr)
                    else:
                        self.assertEqual(proc.returncode, verdict, proc.stdout + proc.stderr)
                    if proc.returncode:
                        self.assertFalse(path.exists())
                        kept = self.quarantine / name
                        self.assertEqual(kept.read_bytes(), z.data)
                        kept.unlink()
                    else:
                        path.unlink()
                    self.assertEqual(list(self.ctrl.iterdir()), [], "the check wrote into ctrl")

    @unittest.skipUnless(shutil.which("unzip"), "Info-ZIP unzip is not installed: the stock tester is not run")
    def test_the_check_runs_before_the_stock_integrity_test(self):
        # upload.cpp runs the testers of the upload's extension in list order and stops
        # at the first that does not exit with 0, deleting the upload.
        testers = []
        for row in recipe_section("Synchronet"):
            cells = [c.strip() for c in row.strip().strip("|").split("|")]
            if len(cells) == 3 and cells[0].isdigit():
                testers.append(cells[1].strip("`"))
        self.assertEqual(len(testers), 3, testers)
        self.assertEqual(testers[0], self.documented()[1])
        self.assertEqual(testers[1], "%@unzip -tqq %f")
        cases = [("damaged", CUT_SHORT, False), ("remap", WITH_REMAP, False), ("ansi", WITH_ANSI, True)]
        for kind, z, accepted in cases:
            with self.subTest(kind):
                path = self.upload("NEW.ZIP", z)
                ran = []
                # The third (zip -z, the system's comment) is left out: it needs the
                # BBS's zipmsg.txt.
                for tester in testers[:2]:
                    command = self.installed_line(tester.replace("%@", ""))
                    _, proc = self.run_tester(command, path)
                    ran.append(proc.returncode)
                    if proc.returncode != 0:
                        if path.exists():
                            path.unlink()      # Synchronet deletes a failed upload
                        break
                self.assertEqual(all(code == 0 for code in ran) and len(ran) == 2, accepted, ran)
                if accepted:
                    self.assertNotIn(b"\x1b", path.read_bytes())
                    path.unlink()
                else:
                    # The check came first: the evidence is in the quarantine, as it came.
                    self.assertEqual(len(ran), 1, ran)
                    self.assertEqual((self.quarantine / "NEW.ZIP").read_bytes(), z.data)
                    (self.quarantine / "NEW.ZIP").unlink()


class MysticCommandLine(RecipeTest):
    def test_the_documented_line_fits_the_field(self):
        line = table_value(recipe_section("Mystic"), "Command Line")
        self.assertLessEqual(len(line), MYSTIC_FIELD, line)
        self.assertTrue(line.endswith(" FILE"), line)

class NightlyReport(RecipeTest):
    """The sweep's report file, its summary, the report-only run and the lines that
    come as each archive is done."""

    LAYOUT = {"a/CLEAN.ZIP": CLEAN, "a/SHORT.ZIP": CUT_SHORT, "b/EVIL.ZIP": WITH_REMAP,
              "b/RO.ZIP": WITH_ANSI, "c/ANSI.ZIP": WITH_ANSI, "c/JUNK.ZIP": NOT_A_ZIP}

    def make_area(self, name="files"):
        area = self.dir / name
        for rel, z in self.LAYOUT.items():
            (area / rel).parent.mkdir(parents=True, exist_ok=True)
            h.write_file(area / rel, z.data)
        (area / "b/RO.ZIP").chmod(0o444)
        self.addCleanup((area / "b/RO.ZIP").chmod, 0o644)
        return area

    def snapshot(self, area):
        return {rel: ((area / rel).read_bytes(), h.stat_times(area / rel)[1]) for rel in self.LAYOUT}

    def test_the_report_names_every_archive_bad_or_not_checked(self):
        for jobs in ["1", "3"]:
            with self.subTest(jobs=jobs):
                area = self.make_area("files-%s" % jobs)
                proc = self.script(NIGHTLY, "-j", jobs, "-l", self.dir / "imp.log", area)
                self.assertEqual(proc.returncode, 5, proc.stdout + proc.stderr)
                report, _ = self.report_of(proc)
                self.assertTrue(report.name.startswith("pelmorix-sweep-"), report)
                text = report.read_bytes()
                summary = text[text.index(b"== summary"):]
                self.assertEqual(summary, b"== summary: 3 archive(s) bad or not checked\n"
                                 b"bad: %s/a/SHORT.ZIP\nnot checked: %s/b/RO.ZIP\n"
                                 b"bad: %s/c/JUNK.ZIP\n" % ((bytes(area),) * 3))
                # The summary reaches standard output too, after the lines.
                self.assertTrue(proc.stdout.endswith(summary), proc.stdout)
                self.assertIn(b"EVIL.ZIP    :    2 File(s) in ZIP -- Keyboard Remaps Removed!", text)

    def test_names_in_the_summary_carry_no_control_bytes(self):
        area = self.dir / "files"
        (area / "x").mkdir(parents=True)
        h.write_file(area / "x" / "E\x1b[2JVIL.ZIP", CUT_SHORT.data)
        proc = self.script(NIGHTLY, "-j", "1", "-l", self.dir / "imp.log", area)
        self.assertEqual(proc.returncode, 6, proc.stdout + proc.stderr)
        self.assertIn(b"bad: %s/x/E^[[2JVIL.ZIP\n" % bytes(area), proc.stdout)
        self.assertNotIn(b"\x1b", proc.stdout)

    def test_where_the_report_goes(self):
        elsewhere = self.dir / "reports"
        elsewhere.mkdir()
        cases = [
            # (options, the folder of the report, or None for none)
            ([], self.dir / "logs"),
            (["-r", elsewhere], elsewhere),
            (["-r", "-"], None),
        ]
        (self.dir / "logs").mkdir()
        for options, folder in cases:
            with self.subTest(options=options):
                area = self.make_area("files-%d" % len(options))
                proc = self.script(NIGHTLY, *options, "-l", self.dir / "logs/imp.log", area)
                self.assertEqual(proc.returncode, 5, proc.stdout + proc.stderr)
                if folder is None:
                    self.assertNotIn(b"report written", proc.stderr)
                else:
                    report, _ = self.report_of(proc)
                    self.assertEqual(report.parent, folder)
        # Two runs in the same second get two files.
        area = self.make_area("files-again")
        names = set()
        for _ in range(2):
            proc = self.script(NIGHTLY, "-r", elsewhere, "-l", self.dir / "imp.log", area)
            names.add(self.report_of(proc)[0].name)
        self.assertEqual(len(names), 2)

    def test_a_report_that_cannot_be_made_stops_the_sweep_before_it_starts(self):
        area = self.make_area()
        before = self.snapshot(area)
        blocker = self.dir / "file-in-the-way"
        blocker.write_bytes(b"")
        proc = self.script(NIGHTLY, "-r", blocker, "-l", self.dir / "imp.log", area)
        self.assertEqual(proc.returncode, 2, proc.stdout + proc.stderr)
        self.assertIn(b"cannot make a report file", proc.stderr)
        self.assertEqual(proc.stdout, b"")
        self.assertEqual(self.snapshot(area), before)
        self.assertFalse((self.dir / "imp.log").exists())

    def test_report_only_gives_the_same_report_and_exit_status_and_changes_nothing(self):
        for jobs, options in [("1", []), ("3", ["-a"])]:
            with self.subTest(jobs=jobs):
                area = self.make_area("files-%s" % jobs)
                h.write_file(area / "a/HIDDEN.ZIP", HIDDEN.data)
                before = self.snapshot(area)
                imp, com = self.dir / ("imp-%s.log" % jobs), self.dir / ("com-%s.log" % jobs)
                dry = self.script(NIGHTLY, "-n", "-j", jobs, *options, "-l", imp, "-c", com, area)
                self.assertEqual(self.snapshot(area), before)
                self.assertEqual((area / "a/HIDDEN.ZIP").read_bytes(), HIDDEN.data)
                self.assertFalse(imp.exists() or com.exists(), "a report-only run wrote a log")
                real = self.script(NIGHTLY, "-j", jobs, *options, "-l", imp, "-c", com, area)
                self.assertEqual(dry.returncode, real.returncode)
                self.assertEqual(real.returncode, 5, real.stdout + real.stderr)
                dry_report = self.report_of(dry)[0].read_bytes()
                self.assertTrue(dry_report.endswith(b"== report only: nothing was changed\n"))
                self.assertEqual(dry_report.replace(b"== report only: nothing was changed\n", b""),
                                 self.report_of(real)[0].read_bytes())
                self.assertNotEqual(self.snapshot(area), before)
                self.assertNotEqual((area / "a/HIDDEN.ZIP").read_bytes() == HIDDEN.data, bool(options))

    def test_with_j_each_line_comes_as_its_archive_is_done(self):
        # The run for folder "slow" waits until the test has seen folder a's line.
        release = self.dir / "release"
        shim = self.dir / "slow-pelmorix"
        shim.write_text("#!/bin/sh\ncase \"$*\" in *slow*) i=0; while [ ! -e '%s' ] && [ $i -lt 600 ];"
                        " do sleep 0.1; i=$((i+1)); done ;; esac\nexec '%s' \"$@\"\n"
                        % (release, self.env["PELMORIX"]))
        shim.chmod(0o755)
        area = self.dir / "files"
        for rel, z in [("a/CLEAN.ZIP", CLEAN), ("slow/EVIL.ZIP", WITH_REMAP)]:
            (area / rel).parent.mkdir(parents=True, exist_ok=True)
            h.write_file(area / rel, z.data)
        proc = subprocess.Popen(["sh", str(NIGHTLY), "-j", "2", "-l", str(self.dir / "imp.log"),
                                 str(area)], cwd=str(self.dir), env=dict(self.env, PELMORIX=str(shim)),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        expected = b"%s/a: %s  2 File(s) in ZIP -- No Comments Found.\r\n" % (bytes(area),
                                                                            h.label("CLEAN.ZIP"))
        seen = b""
        while expected not in seen:
            line = proc.stdout.readline()
            self.assertTrue(line, "the output ended before folder a's line: %r" % seen)
            seen += line
        self.assertIsNone(proc.poll(), "the sweep had ended: its lines came at the end")
        release.write_bytes(b"")
        rest, _ = proc.communicate(timeout=120)
        self.assertEqual(proc.returncode, 5)
        self.assertIn(b"%s/slow: %s" % (bytes(area), h.label("EVIL.ZIP")), rest)


class UploadFolderWatcher(RecipeTest):
    """recipes/pelmorix-watch.sh, the script the systemd path unit starts, run as the
    unit runs it: after files were written into the watched folder."""

    def setUp(self):
        super().setUp()
        self.state = self.dir / "state"
        self.quarantine = self.dir / "quarantine"
        self.conf = self.dir / "upload-check.conf"
        self.conf.write_text("quarantine = %s\nlog = %s\n" % (self.quarantine, self.dir / "imp.log"))
        self.calls = self.dir / "calls"
        shim = self.dir / "counting-pelmorix"
        shim.write_text("#!/bin/sh\necho x >> '%s'\nexec '%s' \"$@\"\n" % (self.calls, self.env["PELMORIX"]))
        shim.chmod(0o755)
        self.env["PELMORIX"] = str(shim)

    def watch(self, *options):
        return self.script(WATCH, "-d", self.state, "-f", self.conf, *options, self.uploads)

    def checks(self):
        return len(self.calls.read_text().splitlines()) if self.calls.exists() else 0

    def test_each_new_archive_is_checked_once_and_a_rejected_one_quarantined(self):
        for name, z in [("CLEAN.ZIP", CLEAN), ("ANSI.ZIP", WITH_ANSI), ("EVIL.ZIP", WITH_REMAP),
                        ("SHORT.zip", CUT_SHORT), ("notes.txt", CLEAN), (".hidden.zip", WITH_REMAP)]:
            self.upload(name, z)
        proc = self.watch()
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.assertEqual(self.checks(), 4)
        self.assertNotIn(b"\x1b", (self.uploads / "ANSI.ZIP").read_bytes())
        self.assertEqual((self.uploads / "CLEAN.ZIP").read_bytes(), CLEAN.data)
        for name, z in [("EVIL.ZIP", WITH_REMAP), ("SHORT.zip", CUT_SHORT)]:
            self.assertFalse((self.uploads / name).exists())
            self.assertEqual((self.quarantine / name).read_bytes(), z.data)
        self.assertIn(b"rejected (keyboard reassignment): %s/EVIL.ZIP" % bytes(self.uploads), proc.stderr)
        self.assertIn(b"rejected (not checked): %s/SHORT.zip" % bytes(self.uploads), proc.stderr)
        self.assertEqual((self.uploads / ".hidden.zip").read_bytes(), WITH_REMAP.data)
        # Started again (the path unit fires on every file closed): nothing is new.
        self.assertEqual(self.watch().returncode, 0)
        self.assertEqual(self.checks(), 4)
        # A new upload, and one replaced under an old name, are checked.
        self.upload("NEW.ZIP", WITH_REMAP)
        self.upload("CLEAN.ZIP", WITH_ANSI)
        os.utime(self.uploads / "CLEAN.ZIP", ns=(h.OLD_ATIME_NS, h.OLD_MTIME_NS + 10**9))
        self.assertEqual(self.watch().returncode, 0)
        self.assertEqual(self.checks(), 6)
        self.assertEqual((self.quarantine / "NEW.ZIP").read_bytes(), WITH_REMAP.data)
        self.assertNotIn(b"\x1b", (self.uploads / "CLEAN.ZIP").read_bytes())

    def test_i_records_what_is_there_without_checking_it(self):
        self.upload("OLD.ZIP", WITH_REMAP)
        self.assertEqual(self.watch("-i").returncode, 0)
        self.assertEqual(self.checks(), 0)
        self.assertEqual((self.uploads / "OLD.ZIP").read_bytes(), WITH_REMAP.data)
        self.upload("NEW.ZIP", WITH_REMAP)
        self.assertEqual(self.watch().returncode, 0)
        self.assertEqual(self.checks(), 1)
        self.assertTrue((self.uploads / "OLD.ZIP").exists())
        self.assertFalse((self.uploads / "NEW.ZIP").exists())

    def test_an_archive_still_being_written_is_checked_once_it_settles(self):
        path = self.uploads / "NEW.ZIP"
        path.write_bytes(WITH_REMAP.data)      # written just now
        started = time.monotonic()
        proc = self.watch("-s", "2")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertGreaterEqual(time.monotonic() - started, 1.0, "checked before it settled")
        self.assertEqual((self.quarantine / "NEW.ZIP").read_bytes(), WITH_REMAP.data)

    def test_bad_usage(self):
        for name, args in [("no folder", ["-d", self.state]), ("no such folder", [self.dir / "none"]),
                           ("bad -s", ["-s", "x", self.uploads]),
                           ("state in the way", ["-d", self.conf, self.uploads])]:
            with self.subTest(name):
                proc = self.script(WATCH, *args)
                self.assertEqual(proc.returncode, 2, proc.stdout + proc.stderr)

    @unittest.skipUnless(shutil.which("systemd-analyze"), "systemd-analyze is not installed: the units are not verified")
    def test_the_units_pass_systemd_analyze_verify(self):
        units = RECIPES / "systemd"
        path_unit = (units / "pelmorix-watch.path").read_text()
        service = (units / "pelmorix-watch.service").read_text()
        watched = re.findall(r"^PathChanged=(.*)$", path_unit, re.M)
        command = re.search(r"^ExecStart=(\S+) (.*)$", service, re.M)
        self.assertEqual(command.group(1), "/usr/local/bin/pelmorix-watch.sh")
        self.assertEqual(command.group(2).split(), watched, "the service checks other folders")
        staged = self.dir / "units"
        staged.mkdir()
        (staged / "pelmorix-watch.path").write_text(path_unit)
        (staged / "pelmorix-watch.service").write_text(service.replace(command.group(1), str(WATCH)))
        proc = subprocess.run(["systemd-analyze", "verify", "--man=no", str(staged / "pelmorix-watch.path"),
                               str(staged / "pelmorix-watch.service")], capture_output=True, timeout=120)
        self.assertEqual((proc.returncode, proc.stderr), (0, b""), proc.stdout)

@unittest.skipUnless(shutil.which("bash"), "bash is not installed: its completion is not run")
class BashCompletion(h.ScratchTest):
    """recipes/pelmorix.bash-completion, sourced under bash and asked as bash asks it."""

    def complete(self, *words):
        script = ('source "$1"; shift; COMP_WORDS=(pelmorix "$@"); COMP_CWORD=$#; _pelmorix; '
                  'printf "%s\\n" "${COMPREPLY[@]}"; complete -p pelmorix >&2')
        proc = subprocess.run(["bash", "--norc", "-c", script, "bash", str(COMPLETION), *words],
                              cwd=str(self.dir), capture_output=True, timeout=60)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertIn(b"complete -F _pelmorix pelmorix", proc.stderr)
        return [line for line in proc.stdout.decode().split("\n") if line]

    def test_switches_logs_and_file_specs(self):
        for rel in ["up loads/new/A.ZIP", "up loads/new/b.zip", "up loads/notes.txt", "upper/X.ZIP"]:
            (self.dir / rel).parent.mkdir(parents=True, exist_ok=True)
            (self.dir / rel).write_bytes(b"")
        (self.dir / "logs").mkdir()
        cases = [
            # (words after "pelmorix", the completions)
            (["/"], ["/B", "/C", "/E", "/H", "/L", "/M", "/N", "/R", "/S", "/X"]),
            (["/e"], ["/E"]),
            (["--v"], ["--version"]),
            (["/B", "--v"], []),                            # --version only as the only word
            (["/Llo"], ["/Llogs/"]),
            (["up"], ["'up loads\\'", "'upper\\'"]),
            (["'up loads\\"], ["'up loads\\new\\'"]),          # no notes.txt: not an archive
            (["'up loads\\new\\"], ["'up loads\\new\\A.ZIP'", "'up loads\\new\\b.zip'"]),
            (["upper\\\\"], ["'upper\\X.ZIP'"]),             # typed with a doubled backslash
        ]
        for words, expected in cases:
            with self.subTest(words=words):
                self.assertEqual(sorted(self.complete(*words)), expected)
        # What bash then hands over is a spec Pelmorix reads: the folders with backslashes.
        spec = subprocess.run(["bash", "--norc", "-c", "printf %s " + self.complete("'up loads\\new\\A")[0]],
                              capture_output=True, timeout=60).stdout
        self.assertEqual(spec, b"up loads\\new\\A.ZIP")

class ScriptsAreSound(unittest.TestCase):
    @unittest.skipUnless(shutil.which("shellcheck"), "shellcheck is not installed")
    def test_shellcheck_finds_nothing(self):
        # -x follows the scripts into the file they share.
        proc = subprocess.run(["shellcheck", "-x", "-s", "sh", str(CHECK), str(NIGHTLY), str(COMMON),
                               str(WATCH)],
                              capture_output=True, timeout=120)
        self.assertEqual(proc.returncode, 0, proc.stdout.decode())

    def test_scripts_are_executable_posix_sh(self):
        for script in [CHECK, NIGHTLY, WATCH]:
            with self.subTest(script.name):
                self.assertTrue(script.read_bytes().startswith(b"#!/bin/sh\n"))
                self.assertTrue(os.access(script, os.X_OK), "not executable")
                self.assertEqual(subprocess.run(["sh", "-n", str(script)]).returncode, 0)


if __name__ == "__main__":
    unittest.main()
