"""The manual page and the installed product: the page renders without a warning, its
switch list and synopsis are those of the usage text the program prints, an install holds
exactly the program and the page, and the Debian package holds them (the page compressed)
with its copyright file and changelog, and passes lintian."""

import gzip
import os
import re
import shutil
import subprocess
import unittest
from pathlib import Path

import harness as h

MANPAGE = h.SOURCE_DIR / "docs" / "pelmorix.1"
BUILD_DIR = os.environ.get("PELMORIX_BUILD_DIR", "")


def strip_fonts(text):
    """Text of a roff line without font changes, escapes for the minus and the backslash."""
    text = re.sub(r"\\f[BIRP]", "", text)
    return text.replace("\\-", "-").replace("\\e", "\\").replace("\\%", "")


def manpage_lines():
    return MANPAGE.read_text(encoding="ascii").splitlines()


def section(lines, name):
    """The source lines of section `.SH name`, up to the next `.SH`."""
    start = lines.index(".SH " + name) + 1
    end = next((i for i in range(start, len(lines)) if lines[i].startswith(".SH ")), len(lines))
    return lines[start:end]


def manpage_switches():
    """(letter, argument or None) for every `.TP` entry of the SWITCHES section."""
    lines = section(manpage_lines(), "SWITCHES")
    found = []
    for i, line in enumerate(lines):
        if line != ".TP":
            continue
        tag = lines[i + 1]
        m = re.fullmatch(r"\.(?:B|BI) /(\S)(?: (\S+))?", tag)
        if not m:
            raise AssertionError("SWITCHES entry with a tag that is no switch: %r" % tag)
        found.append((m.group(1), m.group(2)))
    return found


def manpage_synopsis():
    """The SYNOPSIS as one line of plain words."""
    words = []
    for line in section(manpage_lines(), "SYNOPSIS"):
        line = re.sub(r"^\.(?:B|I|BI|IB|BR|RB|IR|RI) ", "", line)
        words.append(strip_fonts(line))
    return " ".join(" ".join(words).split())


def printed_usage():
    """What the program prints when it is given no file spec, as text lines."""
    with h.Scratch() as s:
        result = h.run([], s.dir)
    if result.code != 0 or b"Switches:" not in result.stdout:
        raise AssertionError("no usage text from a run without file specs: %r" % result.stdout)
    return result.stdout.decode("ascii").split("\r\n")


def usage_switches(lines):
    found = []
    for line in lines:
        m = re.fullmatch(r"   /(\S)(<(\w+)>)? +\S.*", line)
        if m:
            found.append((m.group(1), m.group(3)))
    return found


class ManpageRenders(unittest.TestCase):
    @unittest.skipUnless(shutil.which("groff"), "groff is not installed: cannot render the page")
    def test_renders_without_warnings(self):
        # The page holds tables, so it is checked as man(1) formats it (with tbl) as well as
        # plainly; -Tutf8 at 80 columns catches a table too wide for a terminal.
        commands = [
            ["groff", "-man", "-ww", "-z"],
            ["groff", "-t", "-man", "-ww", "-z"],
            ["groff", "-t", "-man", "-ww", "-z", "-Tutf8", "-rLL=80n"],
        ]
        for command in commands:
            with self.subTest(command=" ".join(command)):
                proc = subprocess.run(command + [str(MANPAGE)], capture_output=True, timeout=60)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assertEqual(proc.stderr.decode(errors="replace"), "")

    def test_page_is_plain_ascii_with_the_table_preprocessor_named(self):
        data = MANPAGE.read_bytes()
        self.assertTrue(data.isascii(), "the page holds bytes outside ASCII")
        # man(1) runs tbl only when the first line asks for it.
        self.assertEqual(data.split(b"\n", 1)[0], b"'\\\" t")


class ManpageMatchesUsage(unittest.TestCase):
    def test_switch_list_is_the_usage_text(self):
        printed = usage_switches(printed_usage())
        self.assertEqual(len(printed), 10, "usage text not understood: %r" % printed)
        self.assertEqual(manpage_switches(), printed)

    def test_synopsis_is_the_usage_line(self):
        usage_line = printed_usage()[h.BANNER.count(b"\r\n")]
        self.assertTrue(usage_line.startswith("PELMORIX "), usage_line)
        self.assertEqual(manpage_synopsis().lower(), usage_line.lower())


README = h.SOURCE_DIR / "README.md"


def readme_command(marker):
    """The README's example command line that holds `marker`."""
    lines = [line.strip() for line in README.read_text().splitlines() if marker in line]
    if len(lines) != 1:
        raise AssertionError("the README has %d lines with %r" % (len(lines), marker))
    return lines[0]


class ReadmeExamples(h.ScratchTest):
    def test_the_grep_for_lines_that_end_in_cr_lf(self):
        command = readme_command("| grep")
        (self.dir / "uploads").mkdir()
        remap = h.plain_entries(2)
        remap[0].comment = b'Hi\x1b[0;68;"dir /p";13p'
        h.write_file(self.dir / "uploads" / "EVIL.ZIP", h.build_zip(remap).data)
        h.write_file(self.dir / "uploads" / "GOOD.ZIP", h.build_zip(h.plain_entries(1)).data)
        program = " ".join("'%s'" % part for part in h.LAUNCHER + [str(Path(h.BIN).resolve())])
        script = "pelmorix() { %s \"$@\"; }\n%s\n" % (program, command)
        proc = subprocess.run(["sh", "-c", script], cwd=self.dir, capture_output=True, timeout=60)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(proc.stdout, b"EVIL.ZIP    :    2 File(s) in ZIP -- Keyboard Remaps Removed!\n")
        # Without the tr, the anchored grep finds nothing: the line ends in CR LF.
        proc = subprocess.run(["sh", "-c", script.replace("| tr -d '\\r' ", "")], cwd=self.dir,
                              capture_output=True, timeout=60)
        self.assertEqual((proc.returncode, proc.stdout), (1, b""))


def _cmake():
    return shutil.which("cmake")


@unittest.skipUnless(BUILD_DIR, "PELMORIX_BUILD_DIR is not set: no build folder to install from")
@unittest.skipIf(h.IS_WINDOWS_BUILD, "the install rules are checked on the POSIX build")
class Installed(h.ScratchTest):
    EXPECTED = ["bin/pelmorix", "share/man/man1/pelmorix.1"]

    def setUp(self):
        super().setUp()
        if not _cmake():
            self.skipTest("cmake is not on the PATH")
        self.build = Path(BUILD_DIR)
        if not (self.build / "cmake_install.cmake").exists():
            self.skipTest("%s is no configured build folder" % self.build)

    def files_under(self, root):
        return sorted(p.relative_to(root).as_posix() for p in root.rglob("*")
                      if not p.is_dir() or p.is_symlink())

    def check_tree(self, prefix_root):
        self.assertEqual(self.files_under(prefix_root), self.EXPECTED)
        self.assertEqual((prefix_root / "share/man/man1/pelmorix.1").read_bytes(),
                         MANPAGE.read_bytes())
        program = prefix_root / "bin/pelmorix"
        self.assertTrue(os.access(program, os.X_OK), "the installed program is not executable")
        proc = subprocess.run(h.LAUNCHER + [str(program)], cwd=self.dir, capture_output=True,
                              stdin=subprocess.DEVNULL, timeout=30)
        self.assertEqual(proc.returncode, 0)
        self.assertTrue(proc.stdout.startswith(h.BANNER), proc.stdout[:80])

    def test_install_holds_the_program_and_its_page_only(self):
        cases = [
            # (name, DESTDIR or None, --prefix, the prefix's place below the staging folder)
            ("prefix", None, "{stage}", ""),
            ("destdir", "{stage}", "/opt/pelmorix", "opt/pelmorix/"),
        ]
        for name, destdir, prefix, below in cases:
            with self.subTest(name):
                stage = self.dir / name
                env = dict(os.environ)
                env.pop("DESTDIR", None)
                if destdir is not None:
                    env["DESTDIR"] = destdir.format(stage=stage)
                proc = subprocess.run([_cmake(), "--install", str(self.build),
                                       "--prefix", prefix.format(stage=stage)],
                                      env=env, capture_output=True, timeout=120)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assertEqual(self.files_under(stage), [below + f for f in self.EXPECTED])
                self.check_tree(stage / below)
                manifest = (self.build / "install_manifest.txt").read_text().splitlines()
                self.assertEqual(sorted(manifest), ["/" + below + f if destdir else
                                                    "%s/%s" % (stage, f) for f in self.EXPECTED])
                if destdir is None:
                    # The README's way to remove an install, with the manifest of this one.
                    removal = readme_command("< build/install_manifest.txt").replace("sudo ", "")
                    removal = removal.replace("build/", str(self.build) + "/")
                    proc = subprocess.run(["sh", "-c", removal], env=env, capture_output=True,
                                          timeout=60)
                    self.assertEqual(proc.returncode, 0, proc.stderr)
                    self.assertEqual(self.files_under(stage), [])

    DEB_FILES = ["bin/pelmorix", "share/doc/pelmorix/changelog.gz", "share/doc/pelmorix/copyright",
                 "share/lintian/overrides/pelmorix", "share/man/man1/pelmorix.1.gz"]

    def build_package(self):
        if not (shutil.which("cpack") and shutil.which("dpkg-deb")):
            self.skipTest("cpack or dpkg-deb is not installed: no Debian package to check")
        out = self.dir / "package"
        proc = subprocess.run(["cpack", "-G", "DEB", "--config",
                               str(self.build / "CPackConfig.cmake"), "-B", str(out)],
                              cwd=self.build, capture_output=True, timeout=300)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        debs = sorted(out.glob("*.deb"))
        self.assertEqual(len(debs), 1, debs)
        return str(debs[0])

    def test_debian_package_holds_the_program_the_page_and_its_papers(self):
        deb = self.build_package()
        listing = subprocess.run(["dpkg-deb", "-c", deb], capture_output=True, check=True)
        files, folders = [], []
        for row in listing.stdout.decode().splitlines():
            perms, path = row.split()[0], row.split()[-1]
            (folders if perms.startswith("d") else files).append(path)
            if not perms.startswith("d"):
                self.assertEqual(perms, "-rwxr-xr-x" if "/bin/" in path else "-rw-r--r--", path)
        self.assertEqual(sorted(files), ["./usr/" + f for f in self.DEB_FILES])
        self.assertEqual(sorted(folders), ["./usr/", "./usr/bin/", "./usr/share/",
                                           "./usr/share/doc/", "./usr/share/doc/pelmorix/",
                                           "./usr/share/lintian/", "./usr/share/lintian/overrides/",
                                           "./usr/share/man/", "./usr/share/man/man1/"])

        def field(name):
            return subprocess.run(["dpkg-deb", "-f", deb, name], capture_output=True,
                                  check=True).stdout.decode().strip()
        self.assertEqual(field("Package"), "pelmorix")
        self.assertEqual(field("Version"), "1.1")
        self.assertEqual(field("Maintainer"), self.cache_value("PELMORIX_PACKAGE_MAINTAINER"))
        self.assertTrue(field("Description").startswith("check and clean ZIP archives"),
                        field("Description"))
        if shutil.which("dpkg"):
            arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True,
                                  check=True).stdout.decode().strip()
            self.assertEqual(field("Architecture"), arch)
        if shutil.which("dpkg-shlibdeps"):
            self.assertIn("libc6", field("Depends"))

        tree = self.dir / "unpacked"
        subprocess.run(["dpkg-deb", "-x", deb, str(tree)], check=True)
        usr = tree / "usr"
        page = usr / "share/man/man1/pelmorix.1.gz"
        self.assertEqual(gzip.decompress(page.read_bytes()), MANPAGE.read_bytes())
        # Compressed without a name or time in it, so the package can be built again alike.
        header = page.read_bytes()[:10]
        self.assertEqual((header[3] & 0x08, header[4:8]), (0, b"\0\0\0\0"))
        copyright_text = (usr / "share/doc/pelmorix/copyright").read_text()
        self.assertTrue(copyright_text.startswith(
            "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))
        changelog = gzip.decompress((usr / "share/doc/pelmorix/changelog.gz").read_bytes()).decode()
        self.assertTrue(changelog.startswith("pelmorix (1.1) unstable; urgency=medium\n"), changelog)
        self.assertIn(" -- %s  " % self.cache_value("PELMORIX_PACKAGE_MAINTAINER"), changelog)
        program = usr / "bin/pelmorix"
        proc = subprocess.run(h.LAUNCHER + [str(program), "--version"], capture_output=True,
                              stdin=subprocess.DEVNULL, timeout=30)
        self.assertEqual((proc.returncode, proc.stdout), (0, b"Pelmorix 1.1\r\n"))

    def test_lintian_finds_no_error_or_warning_in_the_package(self):
        if not shutil.which("lintian"):
            self.skipTest("lintian is not installed: the Debian package is not checked by it")
        deb = self.build_package()
        proc = subprocess.run(["lintian", "--no-tag-display-limit", deb], capture_output=True,
                              timeout=600)
        tags = [line for line in proc.stdout.decode(errors="replace").splitlines()
                if line[:2] in ("E:", "W:")]
        self.assertEqual(tags, [], proc.stdout.decode(errors="replace"))
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)

    def test_the_packaged_program_is_hardened(self):
        if not shutil.which("readelf"):
            self.skipTest("readelf is not installed: the packaged program is not inspected")
        if self.cache_value("PELMORIX_HARDENING") != "ON":
            self.skipTest("this build folder is configured with PELMORIX_HARDENING off")
        deb = self.build_package()
        tree = self.dir / "unpacked"
        subprocess.run(["dpkg-deb", "-x", deb, str(tree)], check=True)
        program = str(tree / "usr/bin/pelmorix")

        def readelf(*options):
            return subprocess.run(["readelf", "-W", *options, program], capture_output=True,
                                  check=True).stdout.decode()
        self.assertIn("DYN (Position-Independent Executable file)", readelf("-h"))
        self.assertIn("GNU_RELRO", readelf("-l"))
        dynamic = readelf("-d")
        self.assertRegex(dynamic, r"\(FLAGS\)\s+BIND_NOW")
        self.assertRegex(dynamic, r"\(FLAGS_1\)\s+Flags: NOW PIE")
        symbols = readelf("--dyn-syms")
        self.assertIn("__stack_chk_fail@", symbols)
        self.assertIn("__memcpy_chk@", symbols, "no call is fortified")
        if shutil.which("lintian"):
            # Informational tags too: none on hardening, with the one override explained
            # in cmake/lintian-overrides.
            proc = subprocess.run(["lintian", "-I", "--show-overrides", "--tag-display-limit", "0",
                                   deb], capture_output=True, timeout=600)
            lines = proc.stdout.decode(errors="replace").splitlines()
            self.assertEqual([line for line in lines if "hardening-" in line and not line.startswith("O:")],
                             [], proc.stdout)
            self.assertEqual([line.split()[2] for line in lines if line.startswith("O:")],
                             ["hardening-no-fortify-functions"], proc.stdout)

    def cache_value(self, name):
        for line in (self.build / "CMakeCache.txt").read_text().splitlines():
            if line.startswith(name + ":"):
                return line.split("=", 1)[1]
        raise AssertionError("%s is not in the build folder's cache" % name)


if __name__ == "__main__":
    unittest.main()
