"""The harness itself: a run that Wine failed to start is told from a failure of the program,
and every failed check shows the exit code and standard error of the run it looked at.

A fake launcher (a Python script run in place of wine) plays each attempt from a plan and
counts the times it was started; it never starts the binary."""

import contextlib
import io
import json
import sys
import unittest
from unittest import mock

import harness
from harness import BANNER, USAGE, ScratchTest

FAKE_LAUNCHER = r'''
import json, os, sys
plan = json.loads(os.environ["FAKE_PLAN"])
count_file = os.environ["FAKE_COUNT"]
with open(count_file, "a") as f:
    f.write("x")
attempt = min(os.path.getsize(count_file), len(plan)) - 1
out, err, code = plan[attempt]
sys.stdout.buffer.write(bytes.fromhex(out))
sys.stderr.buffer.write(err.encode("latin-1"))
sys.exit(code)
'''

KERNEL32 = "wine: could not load kernel32.dll, status c0000135\n"
ERR_LINE = "0024:err:module:import_dll Library ucrtbase.dll not found\n"
# Seen here under load: Wine failing before its first thread has a number.
NO_THREAD = ("err:virtual:virtual_alloc_first_teb wine: failed to map the shared user data: "
             "c0000018\n")
GOOD = (BANNER + USAGE).hex()


class FakeLauncher(ScratchTest):
    def setUp(self):
        super().setUp()
        script = self.dir / "fakewine.py"
        script.write_text(FAKE_LAUNCHER)
        self.count = self.dir / "count"
        patches = [mock.patch.object(harness, "LAUNCHER", [sys.executable, str(script)]),
                   mock.patch.object(harness, "BIN", "pelmorix.exe")]
        for p in patches:
            p.start()
            self.addCleanup(p.stop)

    def run_planned(self, plan, **kw):
        """harness.run under the fake launcher; (result or exception, attempts, stderr text)."""
        self.count.unlink(missing_ok=True)
        env = {"FAKE_PLAN": json.dumps(plan), "FAKE_COUNT": str(self.count)}
        said = io.StringIO()
        outcome = None
        with contextlib.redirect_stderr(said):
            try:
                outcome = harness.run([], self.dir, env_extra=env, **kw)
            except AssertionError as e:
                outcome = e
        attempts = self.count.stat().st_size if self.count.exists() else 0
        return outcome, attempts, said.getvalue()


class LaunchFailures(FakeLauncher):
    def test_wine_failing_twice_is_a_launch_failure_with_its_stderr(self):
        for err in [KERNEL32, ERR_LINE, NO_THREAD, "some words first\n" + KERNEL32]:
            with self.subTest(err=err):
                outcome, attempts, said = self.run_planned([["", err, 53]])
                self.assertIsInstance(outcome, harness.LaunchFailure)
                self.assertEqual(attempts, 2)
                self.assertIn("launch failure", str(outcome))
                self.assertIn("exit code 53", str(outcome))
                self.assertIn(err.splitlines()[-1], str(outcome))
                # The retry is announced in the test output.
                self.assertIn("trying once more", said)
                self.assertEqual(said.count("launch failure"), 1)

    def test_wine_failing_once_is_tried_again_and_the_second_run_counts(self):
        outcome, attempts, said = self.run_planned([["", KERNEL32, 53], [GOOD, "", 0]])
        self.assertIsInstance(outcome, harness.Result)
        self.assertEqual(attempts, 2)
        self.assertEqual((outcome.stdout, outcome.code), (BANNER + USAGE, 0))
        self.assertIn("launch failure", said)

    def test_runs_that_are_not_wine_failing_are_not_tried_again(self):
        cases = [
            # standard output, standard error, exit code
            (GOOD, "", 0),
            (BANNER.hex(), KERNEL32, 1),          # the program ran: its banner is out
            ("", "Segmentation fault\n", 139),    # no word from Wine
            ("", "", 53),
            ("", "the wine: is not at a line start\n", 53),
            ("", "0024:fixme:console:foo\n", 1),  # only errors are Wine's failure
        ]
        for out, err, code in cases:
            with self.subTest(out=out[:20], err=err):
                outcome, attempts, said = self.run_planned([[out, err, code]])
                self.assertIsInstance(outcome, harness.Result)
                self.assertEqual(attempts, 1)
                self.assertEqual((outcome.stdout, outcome.stderr, outcome.code),
                                 (bytes.fromhex(out), err.encode(), code))
                self.assertEqual(said, "")

    def test_output_to_a_file_counts_as_empty_only_when_the_file_did_not_grow(self):
        for out, attempts_expected in [("", 2), (BANNER.hex(), 1)]:
            with self.subTest(out=out):
                with open(self.dir / "out.txt", "wb") as target:
                    outcome, attempts, _ = self.run_planned([[out, KERNEL32, 53]], stdout=target)
                self.assertEqual(attempts, attempts_expected)

    def test_output_to_a_pipe_is_never_taken_for_empty(self):
        outcome, attempts, _ = self.run_planned([["", KERNEL32, 53]],
                                                stdout=harness.subprocess.DEVNULL)
        self.assertIsInstance(outcome, harness.Result)
        self.assertEqual(attempts, 1)


class FailureMessages(FakeLauncher):
    def test_a_wrong_banner_fails_at_once_with_exit_code_and_stderr(self):
        wrong = b"\r\nPelmorix  Version 0.9\r\n"
        outcome, attempts, said = self.run_planned([[wrong.hex(), "a word on stderr\n", 3]])
        self.assertEqual(attempts, 1)
        self.assertEqual(said, "")
        with self.assertRaises(AssertionError) as caught:
            self.assertEqual(outcome.stdout, BANNER + USAGE)
        message = str(caught.exception)
        self.assertIn("exit code 3", message)
        self.assertIn("a word on stderr", message)
        self.assertIn(repr(wrong)[2:20], message)

    def test_every_kind_of_check_shows_the_latest_run(self):
        outcome, _, _ = self.run_planned([["", "Segmentation fault\n", 139]])
        checks = [
            lambda: self.assertEqual(outcome.code, 0),
            lambda: self.assertTrue(outcome.stdout),
            lambda: self.assertIn(b"Pelmorix", outcome.stdout),
            lambda: self.fail("no report line"),
        ]
        for i, check in enumerate(checks):
            with self.subTest(check=i):
                with self.assertRaises(AssertionError) as caught:
                    check()
                self.assertIn("exit code 139", str(caught.exception))
                self.assertIn("Segmentation fault", str(caught.exception))

    def test_a_new_test_starts_without_a_latest_run(self):
        # A failure of a test that ran nothing must not show another test's run.
        self.run_planned([[GOOD, "left over\n", 0]])
        inner = unittest.FunctionTestCase(lambda: inner.fail("nothing ran"))
        result = unittest.TestResult()
        inner.run(result)
        self.assertEqual(len(result.failures), 1)
        self.assertNotIn("left over", result.failures[0][1])
        self.assertIn("nothing ran", result.failures[0][1])


class ReadinessProbe(FakeLauncher):
    def probe(self, plan, attempts=4):
        self.count.unlink(missing_ok=True)
        said = io.StringIO()
        env = {"FAKE_PLAN": json.dumps(plan), "FAKE_COUNT": str(self.count)}
        with mock.patch.dict(harness.os.environ, env), contextlib.redirect_stderr(said):
            ready = harness.wine_ready(attempts=attempts, pause=0)
        return ready, self.count.stat().st_size, said.getvalue()

    def test_ready_once_the_program_gives_banner_and_usage(self):
        ready, attempts, said = self.probe([["", KERNEL32, 53], [BANNER.hex(), "", 0], [GOOD, "", 0]])
        self.assertTrue(ready)
        self.assertEqual(attempts, 3)
        self.assertIn("probe 1 of 4", said)
        self.assertIn("kernel32.dll", said)
        self.assertIn("probe 2 of 4", said)

    def test_never_ready_is_said_after_the_last_attempt(self):
        ready, attempts, said = self.probe([["", ERR_LINE, 1]], attempts=3)
        self.assertFalse(ready)
        self.assertEqual(attempts, 3)
        self.assertIn("probe 3 of 3", said)
        self.assertIn("import_dll", said)


if __name__ == "__main__":
    unittest.main()
