"""Kovra's command-line modes that print and end: version, usage, and the start-up every mode runs."""

import os
import shutil
import subprocess
import tempfile
import unittest

from kovra_harness import InstallationTest

IDENTITY = b"Kovra/0.4.6"


class PrintingModesTest(InstallationTest):

    def run_program(self, name, *args, cwd=None):
        return subprocess.run([self.inst.path(name), *args], cwd=cwd or self.inst.root, capture_output=True,
                              timeout=20)

    def assert_usage(self, result, file_name=b"Kovra"):
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(result.stdout.endswith(b"\r\n"))
        lines = result.stdout.split(b"\r\n")
        self.assertEqual(lines[0], IDENTITY)
        self.assertRegex(lines[1], rb"^Build: 170522-2206 \(with OpenSSL [^\r\n]*\)$")
        self.assertTrue(lines[2])
        self.assertEqual(lines[3:], [
            b"",
            b"\tUsage:  " + file_name + b" [options]",
            b"",
            b"\t\t/?\t\t\tShow this screen.",
            b"\t\t/install\t\tInstall Kovra as a service.",
            b"\t\t/remove\t\t\tRemove Kovra service.",
            b"\t\t/v\t\t\tShow Kovra version.",
            b"",
        ])

    def test_version_is_the_identity_alone(self):
        for args in (["/v"], ["/V"], ["/verbose"], ["/install", "/v"]):
            with self.subTest(args=args):
                result = self.inst.run(*args)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout, IDENTITY)
        self.assertTrue(os.path.isfile(self.inst.path("error.log")))

    def test_usage_without_a_switch(self):
        for args in ([], ["/?"], ["install"], ["/v" + "a" * 600]):
            with self.subTest(args=args[:1]):
                self.assert_usage(self.inst.run(*args))

    def test_usage_names_the_executable_file(self):
        shutil.copy2(self.inst.path("Kovra"), self.inst.path("WebServer"))
        self.assert_usage(self.run_program("WebServer"), b"WebServer")

    def test_files_are_found_beside_the_executable_from_any_directory(self):
        elsewhere = tempfile.mkdtemp(prefix="kovra-cwd-")
        self.addCleanup(shutil.rmtree, elsewhere, True)
        result = self.run_program("Kovra", "/v", cwd=elsewhere)
        self.assertEqual(result.stdout, IDENTITY)
        self.assertTrue(os.path.isfile(self.inst.path("error.log")))
        self.assertEqual(os.listdir(elsewhere), [])

    def test_existing_error_log_is_kept(self):
        self.inst.write("error.log", b"2017-05-30 08:55:44 - - [ Core ] Kovra/0.4.6\r\n")
        self.inst.run("/v")
        self.assertEqual(self.inst.read("error.log"), b"2017-05-30 08:55:44 - - [ Core ] Kovra/0.4.6\r\n")


if __name__ == "__main__":
    unittest.main()
