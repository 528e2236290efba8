"""The worker started as root serves under an account of its own, kovra (made when missing), once its
ports are bound and its plug-ins loaded; the programs it starts run as www-data and reach neither the
worker nor its folders. What runs as root never writes where those accounts may: WebLogs stays root's,
and an access log that is not the site's own regular file is refused, not followed."""

import ctypes
import gzip
import grp
import os
import pwd
import re
import signal
import subprocess
import unittest

from kovra_harness import Installation, RawClient, free_port, free_port_below_1024, wait_for_port, wait_until
from test_service import service_env

TEXT = b"served to everyone " * 200
WORKER_ACCOUNT = "kovra"
PHP_CGI = "/usr/bin/php-cgi"


def programs_account():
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


def run_as(account, args):
    """Runs args under account (its own group only, as a program of the worker); the CompletedProcess."""
    return subprocess.run(args, user=account.pw_uid, group=account.pw_gid, extra_groups=[], capture_output=True)


def messages(log):
    """error.log's lines without their time stamps."""
    return [line[24:] for line in log.splitlines()]


def skip_unless_root():
    if os.geteuid() != 0:
        raise unittest.SkipTest("the worker changes its account only when it starts as root")
    if programs_account() is None:
        raise unittest.SkipTest("no www-data or nobody here")


class WorkerAccountTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        skip_unless_root()
        cls.programs = programs_account()
        cls.inst = Installation(sites=False)
        try:
            cls.port = free_port_below_1024()
            cls.host = f"main:{cls.port}"
            cls.inst.write("site/public.txt", TEXT)
            cls.inst.write("site/root-only.txt", b"root's secret", mode=0o600)
            cls.inst.write_settings()  # access log and gzip on
            cls.inst.write_site("Main.ini", "main", cls.port, doc_root=cls.inst.path("site"))
            # As an earlier worker left them: every run-time folder the programs' account's.
            for name in ("WebLogs", "WebCache", "UploadTemp"):
                os.chown(cls.inst.path(name), cls.programs.pw_uid, cls.programs.pw_gid)
                os.chmod(cls.inst.path(name), 0o775)
            cls.worker = cls.inst.start_worker(cls.port)
            assert wait_until(lambda: "Initialization Sequence Completed." in cls.inst.error_log())
            cls.account = pwd.getpwnam(WORKER_ACCOUNT)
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

    def test_every_id_of_the_worker_is_its_own_accounts(self):
        self.assertEqual(self.account.pw_shell, "/usr/sbin/nologin")
        self.assertEqual(self.account.pw_dir, "/nonexistent")
        self.assertEqual(status_fields(self.worker.pid, "Uid"), [self.account.pw_uid] * 4)
        self.assertEqual(status_fields(self.worker.pid, "Gid"), [self.account.pw_gid] * 4)
        groups = status_fields(self.worker.pid, "Groups")
        self.assertNotIn(0, groups)
        self.assertIn(grp.getgrnam("www-data").gr_gid, groups)  # serves what its programs made group-readable
        self.assertNotIn(0, [self.account.pw_uid, self.account.pw_gid])
        self.assertNotEqual(self.account.pw_uid, self.programs.pw_uid)

    def test_the_run_time_folders_belong_to_whom_they_should(self):
        logs = os.stat(self.inst.path("WebLogs"))
        self.assertEqual((logs.st_uid, logs.st_gid, logs.st_mode & 0o777), (0, 0, 0o755))
        self.assertIn(f"[Worker] The folder {self.inst.path('WebLogs')} is root's again: no other account may write "
                      "in it.", messages(self.inst.error_log()))
        for name in ("WebCache", "UploadTemp"):
            info = os.stat(self.inst.path(name))
            self.assertEqual((info.st_uid, info.st_gid, info.st_mode & 0o777),
                             (self.account.pw_uid, self.account.pw_gid, 0o700), name)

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
        self.assertEqual(os.stat(self.inst.path("WebLogs", "Main.log")).st_uid, 0)


# What a CGI program tries on the worker: one word per attempt, "refused" or what it managed.
PROBE_CGI = """#!/bin/sh
printf 'Content-Type: text/plain\\r\\n\\r\\n'
echo "ids $(id -u) $(id -g)"
if (echo planted > {cache}/planted) 2>/dev/null; then echo "cache written"; else echo "cache refused"; fi
if ls {upload} >/dev/null 2>&1; then echo "upload read"; else echo "upload refused"; fi
if kill -0 "$QUERY_STRING" 2>/dev/null; then echo "worker signalled"; else echo "worker refused"; fi
if (: >> /dev/shm{memory}) 2>/dev/null; then echo "memory written"; else echo "memory refused"; fi
"""


class ProgramsOfTheWorkerTest(unittest.TestCase):
    """A CGI program, as www-data, beside a worker that serves as kovra with the status monitor."""

    @classmethod
    def setUpClass(cls):
        skip_unless_root()
        cls.programs = programs_account()
        cls.memory = f"/kovra-account-test-{os.getpid()}"
        cls.inst = Installation(sites=False)
        try:
            cls.port = free_port()
            cls.host = f"main:{cls.port}"
            cls.inst.write("site/probe.cgi", PROBE_CGI.format(cache=cls.inst.path("WebCache"),
                                                              upload=cls.inst.path("UploadTemp"),
                                                              memory=cls.memory).encode(), mode=0o755)
            cls.inst.write("site/count.cgi", b"#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\nwc -c\n",
                           mode=0o755)
            cls.inst.write("site/page.php", b"<?php echo 'php ' . strlen(file_get_contents('php://input'));")
            cls.inst.write("site/public.txt", TEXT)
            cls.inst.write_settings(LoadedPlugins="kvCGI.so,Kovra_Status.so", LimitBodySize="1000000",
                                    sections="[Handler]\nreg_ext=cgi,php\ncgi=CGI\nphp=CGI\n")
            cls.inst.write_site("Main.ini", "main", cls.port, doc_root=cls.inst.path("site"), run_level="exec",
                                extra='[CGI]\napp=/bin/sh -c "exec $SCRIPT_FILENAME"\n')
            cls.inst.write_site("Php.ini", "php", cls.port, doc_root=cls.inst.path("site"), run_level="exec",
                                extra=f"[CGI]\napp={PHP_CGI}\n")
            cls.worker = cls.inst.start("/worker", env=dict(os.environ, KOVRA_STATUS_MEMORY_NAME=cls.memory))
            wait_for_port(cls.port, 15, cls.worker)
            assert wait_until(lambda: "Initialization Sequence Completed." in cls.inst.error_log(), 30)
            cls.account = pwd.getpwnam(WORKER_ACCOUNT)
        except BaseException:
            cls.inst.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.inst.cleanup()
        if os.path.exists("/dev/shm" + cls.memory):
            os.unlink("/dev/shm" + cls.memory)

    def request(self, method, path, host=None, headers=(), body=b""):
        client = RawClient(self.port, timeout=60)
        self.addCleanup(client.close)
        return client.request(method, path, host or self.host, headers, body)

    def test_a_cgi_program_runs_as_www_data_and_reaches_nothing_of_the_worker(self):
        # Needs the program launcher: a worker that left root cannot start programs as www-data itself.
        r = self.request("GET", f"/probe.cgi?{self.worker.pid}")
        self.assertEqual(r.status, 200, r.body)
        self.assertEqual(r.body.decode().splitlines(),
                         [f"ids {self.programs.pw_uid} {self.programs.pw_gid}", "cache refused", "upload refused",
                          "worker refused", "memory refused"])
        self.assertFalse(os.path.exists(self.inst.path("WebCache", "planted")))

    def test_the_programs_account_reaches_nothing_of_the_worker(self):
        # The same attempts made directly, not through the worker.
        probe = PROBE_CGI.format(cache=self.inst.path("WebCache"), upload=self.inst.path("UploadTemp"),
                                 memory=self.memory)
        result = subprocess.run(["/bin/sh", "-c", probe.split("\n", 1)[1]], user=self.programs.pw_uid,
                                group=self.programs.pw_gid, extra_groups=[], capture_output=True,
                                env={"QUERY_STRING": str(self.worker.pid), "PATH": "/usr/bin:/bin"})
        self.assertEqual(result.stdout.decode().splitlines()[3:],
                         ["cache refused", "upload refused", "worker refused", "memory refused"])
        self.assertEqual(status_fields(self.worker.pid, "Uid"), [self.account.pw_uid] * 4)
        memory = os.stat("/dev/shm" + self.memory)  # made by the worker, not by the probe
        self.assertEqual((memory.st_uid, memory.st_mode & 0o777), (0, 0o644))

    def test_gzip_copies_uploads_and_php_still_work(self):
        r = self.request("GET", "/public.txt", headers=[("Accept-Encoding", "gzip")])
        self.assertEqual((r.status, r.header("Content-Encoding")), (200, "gzip"))
        self.assertEqual(gzip.decompress(r.body), TEXT)
        # Needs the program launcher: a worker that left root cannot start programs as www-data itself.
        body = b"u" * 300000  # kept in UploadTemp while the program reads it
        r = self.request("POST", "/count.cgi", body=body)
        self.assertEqual((r.status, r.body.strip()), (200, str(len(body)).encode()))
        r = self.request("POST", "/page.php", host=f"php:{self.port}", body=body)
        self.assertEqual((r.status, r.body), (200, f"php {len(body)}".encode()))
        self.assertNotIn("could not be", self.inst.error_log())


class AccessLogLinkTest(unittest.TestCase):
    def test_a_log_replaced_by_a_link_is_refused_when_the_core_starts_the_next_worker(self):
        skip_unless_root()
        programs = programs_account()
        inst = Installation(sites=False)
        self.addCleanup(inst.cleanup)
        port = free_port()
        inst.write("site/index.html", b"<p>served</p>")
        inst.write_settings()
        inst.write_site("Main.ini", "main", port, doc_root=inst.path("site"))
        secret = inst.path("root-only")
        os.mkdir(secret, 0o700)
        target = os.path.join(secret, "created-by-root")
        env = service_env(inst)
        self.assertEqual(inst.run("/install", env=env).returncode, 0)
        core = inst.start("/service", env=env)
        wait_for_port(port, 30, core)
        started = re.compile(r"PID: (\d+)\r\n")
        self.assertTrue(wait_until(lambda: "Initialization Sequence Completed." in inst.error_log(), 30),
                        inst.error_log())
        worker = int(started.findall(inst.error_log())[-1])
        log = inst.path("WebLogs", "Main.log")
        self.assertTrue(os.path.isfile(log))

        # The programs' account can neither replace the log nor end the worker.
        self.assertNotEqual(run_as(programs, ["ln", "-sfn", target, log]).returncode, 0)
        self.assertNotEqual(run_as(programs, ["kill", "-KILL", str(worker)]).returncode, 0)
        self.assertFalse(os.path.islink(log))

        # Had it managed both, the next worker would meet the link.
        os.remove(log)
        os.symlink(target, log)
        os.kill(worker, signal.SIGKILL)
        self.assertTrue(wait_until(lambda: len(started.findall(inst.error_log())) == 2, 30), inst.error_log())
        self.assertTrue(wait_until(lambda: inst.error_log().count("Initialization Sequence Completed.") == 2, 30), inst.error_log())
        client = RawClient(port)
        self.addCleanup(client.close)
        self.assertEqual(client.request("GET", "/", f"main:{port}").status, 200)
        self.assertFalse(os.path.exists(target))
        refused = [line for line in messages(inst.error_log()) if "Main.log" in line]
        self.assertEqual(len(refused), 1, refused)
        self.assertRegex(refused[0], rf"^\[Vhosts\] Access log {re.escape(log)} refused \(refuse the symbolic link "
                                     r"Main.log: Too many levels of symbolic links\): the site Main.ini is served "
                                     r"without it\.$")
        core.send_signal(signal.SIGTERM)
        self.assertEqual(core.wait(30), 0)


class InstallationOpenToTheProgramsTest(unittest.TestCase):
    def test_root_changes_nothing_in_an_installation_folder_the_programs_may_write(self):
        skip_unless_root()
        programs = programs_account()
        inst = Installation(sites=False)
        self.addCleanup(inst.cleanup)
        port = free_port()
        inst.write("site/index.html", b"<p>served</p>")
        inst.write_settings()
        inst.write_site("Main.ini", "main", port, doc_root=inst.path("site"))
        os.chown(inst.root, programs.pw_uid, programs.pw_gid)
        inst.start_worker(port)
        self.assertTrue(wait_until(lambda: "Initialization Sequence Completed." in inst.error_log()))
        client = RawClient(port)
        self.addCleanup(client.close)
        self.assertEqual(client.request("GET", "/", f"main:{port}").status, 200)
        self.assertEqual([line for line in messages(inst.error_log()) if "installation folder" in line],
                         [f"[Worker] The installation folder {inst.root} may be written by an account other than "
                          "root: the worker neither writes nor changes anything in it while it runs as root."])
        self.assertEqual(os.listdir(inst.path("WebLogs")), [])
        for name in ("WebLogs", "WebCache", "UploadTemp"):
            self.assertEqual(os.stat(inst.path(name)).st_uid, 0, name)


def hide_accounts(files):
    """A preexec_fn: in a mount namespace of its own, the child sees each of files (a dict from a file of
    /etc to a stand-in) in its place, so that no name service makes an account up and the account
    tools change nothing of the machine's."""
    libc = ctypes.CDLL(None, use_errno=True)
    clone_newns, ms_bind, ms_rec, ms_private = 0x20000, 0x1000, 0x4000, 0x40000

    def prepare():
        if libc.unshare(clone_newns) != 0 or libc.mount(b"none", b"/", None, ms_rec | ms_private, None) != 0:
            raise OSError(ctypes.get_errno(), "hiding the accounts")
        for real, stand_in in files.items():
            if libc.mount(stand_in.encode(), real.encode(), None, ms_bind, None) != 0:
                raise OSError(ctypes.get_errno(), "hiding " + real)
    return prepare


class WithoutTheWorkersAccountTest(unittest.TestCase):
    """Where kovra cannot be made (here: the account files cannot be replaced), one line says so and the
    worker serves as before: as www-data, or as root when there is none either."""

    CASES = [
        ("www-data stands in", "www-data:x:33:33:www-data:/var/www:/usr/sbin/nologin\n", "www-data:x:33:\n",
         ["[Worker] Unable to make the account kovra ({tool} ended with status 1): the worker serves as www-data, "
          "as its programs do."], 33, 403),
        ("no account at all", "", "",
         ["[Worker] Unable to make the account kovra ({tool} ended with status 1): the worker has no account of "
          "its own.",
          "[Worker] No account www-data or nobody exists: the worker keeps running as root and serves every file "
          "root may read."], 0, 200),
    ]

    def test_the_worker_says_so_and_serves_as_before(self):
        if os.geteuid() != 0:
            self.skipTest("the worker changes its account only when it starts as root")
        tool = "/usr/sbin/adduser" if os.access("/usr/sbin/adduser", os.X_OK) else "/usr/sbin/useradd"
        for name, passwd_lines, group_lines, expected_lines, user_id, root_only_status in self.CASES:
            with self.subTest(name):
                inst = Installation(sites=False)
                self.addCleanup(inst.cleanup)
                port = free_port()
                inst.write("site/root-only.txt", b"root's secret", mode=0o600)
                inst.write_site("Main.ini", "main", port, doc_root=inst.path("site"))
                files = {
                    "/etc/passwd": inst.write("etc/passwd", b"root:x:0:0:root:/root:/bin/sh\n" + passwd_lines.encode()),
                    "/etc/group": inst.write("etc/group", b"root:x:0:\n" + group_lines.encode()),
                    "/etc/shadow": inst.write("etc/shadow", b"root:*:19000:0:99999:7:::\n", mode=0o600),
                    "/etc/gshadow": inst.write("etc/gshadow", b"root:*::\n", mode=0o600),
                    "/etc/nsswitch.conf": inst.write("etc/nsswitch.conf", b"passwd: files\ngroup: files\n"),
                }
                try:
                    worker = subprocess.Popen([inst.path("Kovra"), "/worker"], cwd=inst.root,
                                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                              stderr=subprocess.DEVNULL, start_new_session=True,
                                              preexec_fn=hide_accounts(files))
                except (OSError, subprocess.SubprocessError) as refusal:
                    self.skipTest(f"no mount namespace here: {refusal}")
                inst.processes.append(worker)
                wait_for_port(port, 30, worker)
                self.assertTrue(wait_until(lambda: "Initialization Sequence Completed." in inst.error_log(), 30))
                lines = [line for line in messages(inst.error_log()) if "account" in line]
                self.assertEqual(lines, [line.format(tool=tool) for line in expected_lines])
                self.assertEqual(status_fields(worker.pid, "Uid"), [user_id] * 4)
                client = RawClient(port)
                self.addCleanup(client.close)
                self.assertEqual(client.request("GET", "/root-only.txt", f"main:{port}").status, root_only_status)
                self.assertNotIn(b"kovra", inst.read("etc/passwd") + inst.read("etc/group"))


if __name__ == "__main__":
    unittest.main()
