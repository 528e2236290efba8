"""The worker started as root serves as the unprivileged account once its ports are bound and its
plug-ins loaded: a file only root may read is refused, none of its ids is root's, and what it writes
at run time (access log, gzip copies, request bodies) is still written. Its site listens on a port below
1024, which only root may bind."""

import ctypes
import gzip
import os
import pwd
import subprocess
import unittest

from kovra_harness import Installation, RawClient, free_port, free_port_below_1024, wait_for_port, wait_until

TEXT = b"served to everyone " * 200


def service_account():
    for name in ("www-data", "nobody"):
        try:
            return pwd.getpwnam(name)
        except KeyError:
            continue
    return None


def status_fields(pid, name):
    """The numbers of a line of /proc/<pid>/status ("Uid", "Gid", "Groups")."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return [int(field) for field in line.split()[1:]]
    return None


class WorkerAccountTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("the worker changes its account only when it starts as root")
        cls.account = service_account()
        if cls.account is None:
            raise unittest.SkipTest("no www-data or nobody here")
        cls.inst = Installation(sites=False)
        try:
            cls.port = free_port_below_1024()
            cls.host = f"main:{cls.port}"
            cls.inst.write("site/public.txt", TEXT)
            cls.inst.write("site/root-only.txt", b"root's secret", mode=0o600)
            cls.inst.write_settings()  # access log and gzip on
            cls.inst.write_site("Main.ini", "main", cls.port, doc_root=cls.inst.path("site"))
            cls.worker = cls.inst.start_worker(cls.port)
            assert wait_until(lambda: "Initialization Sequence Completed." in cls.inst.error_log())
        except BaseException:
            cls.inst.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.inst.cleanup()

    def request(self, method, path, headers=(), body=b""):
        client = RawClient(self.port)
        self.addCleanup(client.close)
        return client.request(method, path, self.host, headers, body)

    def test_every_id_of_the_worker_is_the_accounts(self):
        self.assertEqual(status_fields(self.worker.pid, "Uid"), [self.account.pw_uid] * 4)
        self.assertEqual(status_fields(self.worker.pid, "Gid"), [self.account.pw_gid] * 4)
        self.assertNotIn(0, status_fields(self.worker.pid, "Groups"))
        self.assertNotIn(0, [self.account.pw_uid, self.account.pw_gid])

    def test_a_file_only_root_may_read_is_refused_on_the_port_below_1024(self):
        self.assertEqual(self.request("GET", "/root-only.txt").status, 403)
        r = self.request("GET", "/public.txt")
        self.assertEqual((r.status, r.body), (200, TEXT))

    def test_access_log_gzip_copy_and_request_body_are_written(self):
        r = self.request("GET", "/public.txt", [("Accept-Encoding", "gzip")])
        self.assertEqual((r.status, r.header("Content-Encoding")), (200, "gzip"))
        self.assertEqual(gzip.decompress(r.body), TEXT)
        copies = os.listdir(self.inst.path("WebCache"))
        self.assertEqual(len(copies), 1, copies)
        self.assertEqual(os.stat(self.inst.path("WebCache", copies[0])).st_uid, self.account.pw_uid)

        r = self.request("POST", "/public.txt", body=b"x" * 4000)  # the body goes to UploadTemp
        self.assertEqual(r.status, 200)
        self.assertNotIn("could not be", self.inst.error_log())

        self.assertTrue(wait_until(lambda: b"GET /public.txt 200" in self.inst.read("WebLogs/Main.log")))
        self.assertTrue(wait_until(lambda: b"POST /public.txt 200" in self.inst.read("WebLogs/Main.log")))


def hide_service_accounts(passwd, nsswitch):
    """A preexec_fn: in a mount namespace of its own, the child sees passwd and nsswitch in place of
    /etc/passwd and /etc/nsswitch.conf, so that no name service makes www-data or nobody up."""
    libc = ctypes.CDLL(None, use_errno=True)
    clone_newns, ms_bind, ms_rec, ms_private = 0x20000, 0x1000, 0x4000, 0x40000

    def prepare():
        if (libc.unshare(clone_newns) != 0 or libc.mount(b"none", b"/", None, ms_rec | ms_private, None) != 0
                or libc.mount(passwd.encode(), b"/etc/passwd", None, ms_bind, None) != 0
                or libc.mount(nsswitch.encode(), b"/etc/nsswitch.conf", None, ms_bind, None) != 0):
            raise OSError(ctypes.get_errno(), "hiding the accounts")
    return prepare


class WithoutServiceAccountTest(unittest.TestCase):
    def test_the_worker_says_so_and_keeps_running_as_root(self):
        if os.geteuid() != 0:
            self.skipTest("the worker changes its account only when it starts as root")
        inst = Installation(sites=False)
        self.addCleanup(inst.cleanup)
        port = free_port()
        inst.write("site/root-only.txt", b"root's secret", mode=0o600)
        inst.write_site("Main.ini", "main", port, doc_root=inst.path("site"))
        passwd = inst.write("etc/passwd", b"root:x:0:0:root:/root:/bin/sh\n")
        nsswitch = inst.write("etc/nsswitch.conf", b"passwd: files\ngroup: files\n")
        try:
            worker = subprocess.Popen([inst.path("Kovra"), "/worker"], cwd=inst.root, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True,
                                      preexec_fn=hide_service_accounts(passwd, nsswitch))
        except (OSError, subprocess.SubprocessError) as refusal:
            self.skipTest(f"no mount namespace here: {refusal}")
        inst.processes.append(worker)
        wait_for_port(port, 15, worker)
        self.assertTrue(wait_until(lambda: "Initialization Sequence Completed." in inst.error_log()))
        lines = [line for line in inst.error_log().splitlines() if "No account" in line]
        self.assertEqual([line[24:] for line in lines],
                         ["[Worker] No account www-data or nobody exists: the worker keeps running as root and "
                          "serves every file root may read."])
        self.assertEqual(status_fields(worker.pid, "Uid"), [0, 0, 0, 0])
        client = RawClient(port)
        self.addCleanup(client.close)
        self.assertEqual(client.request("GET", "/root-only.txt", f"main:{port}").status, 200)


if __name__ == "__main__":
    unittest.main()
