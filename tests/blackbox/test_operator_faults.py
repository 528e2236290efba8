"""What a careless operator or a full disk does to the real worker: each fault gets its line in
error.log (one, not one per request) and the server goes on serving."""

import gzip
import os
import pwd
import resource
import shutil
import subprocess
import unittest

from kovra_harness import (Installation, RawClient, free_port, mount_small_disk, unmount_after_processes,
                            wait_for_port, wait_until)

TEXT = b"compress me please " * 500


class OperatorFaultsTest(unittest.TestCase):

    def setUp(self):
        self.inst = Installation(sites=False)
        self.addCleanup(self.inst.cleanup)

    def start_site(self, settings=None, **site):
        self.port = free_port()
        self.inst.write("site/page.txt", TEXT)
        if settings is not None:
            self.inst.write_settings(**settings)
        self.inst.write_site("Main.ini", "main", self.port, doc_root=self.inst.path("site"), **site)

    def start(self, preexec_fn=None):
        process = subprocess.Popen([self.inst.path("Kovra"), "/worker"], cwd=self.inst.root,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   start_new_session=True, preexec_fn=preexec_fn)
        self.inst.processes.append(process)
        wait_for_port(self.port, 15, process)
        self.assertTrue(wait_until(lambda: "Initialization Sequence Completed." in self.inst.error_log()))
        return process

    def get(self, path, headers=(), method="GET", body=b""):
        client = RawClient(self.port)
        self.addCleanup(client.close)
        return client.request(method, path, f"main:{self.port}", headers, body)

    def log_lines(self, text):
        return [line for line in self.inst.error_log().splitlines() if text in line]

    def test_gzip_request_with_the_cache_folder_removed(self):
        self.start_site()
        self.start()
        shutil.rmtree(self.inst.path("WebCache"))
        r = self.get("/page.txt", [("Accept-Encoding", "gzip")])
        if os.geteuid() == 0:
            # Started as root, the worker serves as an unprivileged account, which may not write in the root's
            # installation folder: the file goes uncompressed, and the line says why.
            self.assertEqual((r.status, r.header("Content-Encoding"), r.body), (200, None, TEXT))
            lines = self.log_lines("Error creating gzip cache file.")
            self.assertEqual(len(lines), 1, self.inst.error_log())
            self.assertIn("Permission denied", lines[0])
            return
        self.assertEqual((r.status, r.header("Content-Encoding")), (200, "gzip"))
        self.assertEqual(gzip.decompress(r.body), TEXT)
        self.assertTrue(os.path.isdir(self.inst.path("WebCache")))  # made again
        self.assertEqual(self.log_lines("gzip cache"), [])

    def test_gzip_request_with_a_cache_folder_that_cannot_be_written(self):
        self.start_site()
        self.start()
        # Root writes into any folder: a file in the folder's place stands for one that is unwritable.
        shutil.rmtree(self.inst.path("WebCache"))
        self.inst.write("WebCache", b"not a folder")
        for _ in range(5):
            r = self.get("/page.txt", [("Accept-Encoding", "gzip")])
            self.assertEqual((r.status, r.header("Content-Encoding"), r.body), (200, None, TEXT))
        lines = self.log_lines("Error creating gzip cache file.")
        self.assertEqual(len(lines), 1, self.inst.error_log())
        self.assertIn("Not a directory", lines[0])

    def test_access_log_on_a_full_disk(self):
        self.start_site()
        logs = self.inst.path("WebLogs")
        refusal = mount_small_disk(logs, "size=64k")
        if refusal:
            self.skipTest(refusal)
        self.addCleanup(unmount_after_processes, self.inst, logs)
        self.inst.write("WebLogs/Main.log", b"")
        with open(os.path.join(logs, "filler"), "wb", buffering=0) as filler:
            try:
                while True:
                    filler.write(b"f" * 4096)
            except OSError:
                pass
        self.start()
        for _ in range(5):
            self.assertEqual(self.get("/page.txt").status, 200)
        self.assertTrue(wait_until(lambda: self.log_lines("Error writing log file")), self.inst.error_log())
        for _ in range(5):
            self.assertEqual(self.get("/page.txt").status, 200)
        lines = self.log_lines("Error writing log file")
        self.assertEqual(len(lines), 1, self.inst.error_log())
        self.assertIn("/WebLogs/Main.log (No space left on device)", lines[0])

    def test_mime_file_saved_with_lf_line_ends(self):
        shipped = self.inst.read("Config/MimeTypes.ini")
        self.assertIn(b"\r\nhtml=text/html\r\n", shipped)
        cases = [
            ("every line LF", shipped.replace(b"\r\n", b"\n") + b"kvx=text/x-kovra\n"),
            ("one LF line added to the shipped file", shipped + b"kvx=text/x-kovra\n"),
        ]
        self.inst.write("site/index.html", b"<p>page</p>")
        self.inst.write("site/new.kvx", b"x")
        for name, mime_file in cases:
            with self.subTest(name):
                self.inst.write("Config/MimeTypes.ini", mime_file)
                self.start_site()
                process = self.start()
                self.assertEqual(self.get("/").header("Content-Type"), "text/html")
                self.assertEqual(self.get("/new.kvx").header("Content-Type"), "text/x-kovra")
                self.assertNotIn("Error loading mime types", self.inst.error_log())
                process.terminate()
                process.wait(10)
                os.remove(self.inst.path("error.log"))

    def test_site_and_settings_mistakes_are_logged_once_at_start(self):
        self.start_site(settings={"MaxConn": "0", "LimitBodySize": "-1"})
        self.inst.write("not-a-folder", b"x")
        extra_sites = {
            "BigPort.ini": ("big", "84836", None),  # once wrapped to port 19300
            "NegativePort.ini": ("neg", "-1", None),  # once wrapped to port 65535
            "NoRoot.ini": ("noroot", str(self.port), self.inst.path("missing")),
            "FileRoot.ini": ("fileroot", str(self.port), self.inst.path("not-a-folder")),
            "Same.ini": ("main", str(self.port), None),
        }
        for file_name, (host, port, doc_root) in extra_sites.items():
            self.inst.write_site(file_name, host, port, doc_root=doc_root)
        self.start()
        expected = {
            "[Settings] Invalid MaxConn \"0\": using 30000.": 1,
            "[Settings] Invalid LimitBodySize \"-1\": using 8192.": 1,
            "[Vhosts] Error while loading vhost: BigPort.ini, invalid port.": 1,
            "[Vhosts] Error while loading vhost: NegativePort.ini, invalid port.": 1,
            f"[Vhosts] Warning in vhost: NoRoot.ini, doc_root {self.inst.path('missing')} is missing or not a "
            "folder.": 1,
            f"[Vhosts] Warning in vhost: FileRoot.ini, doc_root {self.inst.path('not-a-folder')} is missing or "
            "not a folder.": 1,
            f"[Vhosts] Warning in vhost: Same.ini, host main on port {self.port} is already served by Main.ini, "
            "which answers its requests.": 1,
        }
        for line, count in expected.items():
            self.assertEqual(len(self.log_lines(line)), count, line + "\n" + self.inst.error_log())
        # The defaults are in force: connections are taken and a small body is not too large.
        self.assertEqual(self.get("/page.txt").body, TEXT)
        self.assertNotEqual(self.get("/page.txt", method="POST", body=b"0123456789").status, 413)
        # The sites whose folder is missing still start, and answer as such.
        client = RawClient(self.port)
        self.addCleanup(client.close)
        self.assertEqual(client.request("GET", "/", f"noroot:{self.port}").status, 404)

    def serving_account(self, process):
        """The name of the account whose ids the started worker has."""
        with open(f"/proc/{process.pid}/status") as f:
            uid = next(int(line.split()[2]) for line in f if line.startswith("Uid:"))  # the effective id
        return pwd.getpwuid(uid).pw_name

    def start_as_serving_account(self):
        """Starts the worker; skips the test when it stays root (no account to serve as)."""
        account = self.serving_account(self.start())
        if account == "root":
            self.skipTest("no unprivileged account to serve as")
        return account

    @unittest.skipUnless(os.geteuid() == 0, "the worker changes its account only when it starts as root")
    def test_folder_the_workers_account_may_not_open_is_refused_not_listed_empty(self):
        self.start_site(settings={"DirectoryListing": "True"})
        os.makedirs(self.inst.path("site", "open"))
        os.makedirs(self.inst.path("site", "closed"), mode=0o700)
        self.inst.write("site/closed/secret.txt", TEXT)
        self.start_as_serving_account()
        client = RawClient(self.port)
        self.addCleanup(client.close)
        for path, status in (("/open/", 200), ("/closed/", 403), ("/closed/secret.txt", 403)):
            for method in ("GET", "HEAD"):
                with self.subTest(path=path, method=method):
                    r = client.request(method, path, f"main:{self.port}")
                    self.assertEqual(r.status, status)
                    self.assertEqual("总共" in r.body.decode("utf-8", "replace"), status == 200 and method == "GET")

    @unittest.skipUnless(os.geteuid() == 0, "the worker changes its account only when it starts as root")
    def test_doc_root_the_workers_account_cannot_reach_is_warned_of_at_start(self):
        self.start_site()
        # A site whose folder lies in a folder only root may enter, as a site under /root would.
        self.inst.write("private/site/page.txt", TEXT)
        os.chmod(self.inst.path("private"), 0o700)
        self.inst.write_site("Private.ini", "private", self.port, doc_root=self.inst.path("private", "site"))
        account = self.start_as_serving_account()
        line = (f"[Vhosts] Warning in vhost: Private.ini, doc_root {self.inst.path('private', 'site')} cannot be "
                f"reached by {account}, the account the worker serves as: Permission denied.")
        self.assertEqual(len(self.log_lines(line)), 1, self.inst.error_log())
        self.assertEqual(self.log_lines("Main.ini, doc_root"), [])
        client = RawClient(self.port)
        self.addCleanup(client.close)
        self.assertEqual(client.request("GET", "/page.txt", f"private:{self.port}").status, 403)
        self.assertEqual(client.request("GET", "/page.txt", f"main:{self.port}").status, 200)

    @unittest.skipUnless(os.geteuid() == 0, "the worker changes its account only when it starts as root")
    def test_site_file_the_workers_account_may_not_read(self):
        self.port = free_port()
        self.inst.write("site/t.php", b"<?php echo 1;")
        self.inst.write_settings(LoadedPlugins="kvFCGI.so", sections="[Handler]\nreg_ext=php\nphp=FastCGI\n")
        site_file = self.inst.write_site("Main.ini", "main", self.port, doc_root=self.inst.path("site"),
                                         run_level="exec", extra="[FastCGI]\nIP=127.0.0.1\nPort=9\n")
        os.chmod(site_file, 0o600)  # root reads it at the start; the worker's account, asked on each request, not
        self.start_as_serving_account()
        for _ in range(3):
            self.assertEqual(self.get("/t.php").status, 502)
        line = f"[Worker] Error: site file {site_file} could not be read for a plug-in's setting: Permission denied"
        self.assertTrue(wait_until(lambda: self.log_lines(line)), self.inst.error_log())
        self.assertEqual(len(self.log_lines(line)), 1, self.inst.error_log())
        self.assertEqual(self.log_lines("FastCGI: gateway"), [])

    def test_missing_settings_file(self):
        self.start_site()
        os.remove(self.inst.path("Config", "Kovra.ini"))
        self.start()
        lines = self.log_lines("Kovra.ini not found: every setting has its default value.")
        self.assertEqual(len(lines), 1, self.inst.error_log())
        self.assertEqual(self.get("/page.txt").body, TEXT)

    def test_descriptor_limit_is_raised_and_its_ceiling_logged(self):
        self.start_site(settings={"MaxConn": "30000"})
        # 30000 connections want 61,024 descriptors; a hard limit of 20,000 cannot give them.
        process = self.start(lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 20000)))
        lines = self.log_lines("[Worker] MaxConn 30000 needs 61024 file descriptors, but their hard limit is "
                               "20000: about 9488 connections per server can be served.")
        self.assertEqual(len(lines), 1, self.inst.error_log())
        self.assertEqual(self.open_file_limits(process.pid), (20000, 20000))  # the soft limit raised to it

    def test_descriptor_limit_is_raised_without_a_word_when_the_hard_limit_allows(self):
        self.start_site(settings={"MaxConn": "2000"})
        process = self.start(lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 20000)))
        self.assertEqual(self.open_file_limits(process.pid), (5024, 20000))
        self.assertEqual(self.log_lines("file descriptors"), [])

    @staticmethod
    def open_file_limits(pid):
        """(soft, hard) from /proc: asking with prlimit needs the worker's account or a capability
        that a container's root may lack, once the worker serves as an account of its own."""
        with open(f"/proc/{pid}/limits") as f:
            for line in f:
                if line.startswith("Max open files"):
                    soft, hard = line.split()[3:5]
                    return int(soft), int(hard)
        return None


if __name__ == "__main__":
    unittest.main()
