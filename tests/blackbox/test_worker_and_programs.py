"""The worker beside the programs it starts: FastCGI traffic while CGI programs start, programs that
end with a killed worker, and the core's next worker serving after its predecessor died with CGI
programs running."""

import os
import re
import shutil
import signal
import socket
import threading
import time
import unittest

from kovra_harness import (Installation, RawClient, free_port, php_fpm_command, start_peer, stop_peer,
                            wait_for_port, wait_until)
from test_service import process_ended, service_env

PHP_PAGE = b"<?php echo str_repeat('p', 1000 + (int)($_GET['n'] ?? 0));"
HELLO_CGI = b"#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\nhello %s' \"$QUERY_STRING\"\n"


def sleeping_cgi(pid_folder, command):
    """A program that notes its process id and then runs command."""
    return f"#!/bin/sh\necho $$ > {pid_folder}/$QUERY_STRING.pid\n{command}\n".encode()


def session_members(session):
    """The running processes of a session."""
    members = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if fields[0] != "Z" and int(fields[3]) == session:
            members.append(int(entry))
    return members


def close_on_exec_missing(pid):
    """The worker's descriptors above standard error that a program it started would keep."""
    missing = []
    for name in os.listdir(f"/proc/{pid}/fdinfo"):
        try:
            with open(f"/proc/{pid}/fdinfo/{name}") as f:
                flags = int(re.search(r"^flags:\s+([0-7]+)", f.read(), re.M).group(1), 8)
            target = os.readlink(f"/proc/{pid}/fd/{name}")
        except (FileNotFoundError, AttributeError):
            continue  # closed meanwhile
        if int(name) > 2 and not flags & os.O_CLOEXEC:
            missing.append((int(name), target))
    return missing


class ProgramSite:
    """An installation with one site whose .php pages go to php-fpm and whose .cgi files are CGI
    programs."""

    def __init__(self, test, fpm_port=None, more_plugins=""):
        self.inst = Installation(sites=False)
        test.addCleanup(self.inst.cleanup)
        os.chmod(self.inst.root, 0o755)  # the programs run as www-data when the worker runs as root
        self.port = free_port()
        self.pids = self.inst.path("pids")
        os.makedirs(self.pids)
        os.chmod(self.pids, 0o777)
        self.inst.write("site/x.php", PHP_PAGE)
        self.inst.write("site/hello.cgi", HELLO_CGI, mode=0o755)
        # The first becomes the sleep; the second starts it as a program of its own.
        self.inst.write("site/sleep.cgi", sleeping_cgi(self.pids, "exec sleep 600"), mode=0o755)
        self.inst.write("site/parent.cgi", sleeping_cgi(self.pids, "sleep 600"), mode=0o755)
        self.inst.write_settings(LoadedPlugins="kvFCGI.so,kvCGI.so" + more_plugins,
                                 sections="[Handler]\nreg_ext=php,cgi\nphp=FastCGI\ncgi=CGI\n")
        self.inst.write_site("site.ini", "127.0.0.1", self.port, doc_root=self.inst.path("site"), run_level="Exec",
                             extra=f"[FastCGI]\nIP=127.0.0.1\nPort={fpm_port or 0}\n"
                                   '[CGI]\napp=/bin/sh -c "exec $SCRIPT_FILENAME"\n')

    def start_sleeping_programs(self, test, count, script="sleep.cgi"):
        """count requests whose programs wait; their process ids once every one runs."""
        for name in os.listdir(self.pids):
            os.remove(os.path.join(self.pids, name))
        for index in range(count):
            client = socket.create_connection(("127.0.0.1", self.port), timeout=30)
            test.addCleanup(client.close)
            client.sendall(f"GET /{script}?{index} HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\n\r\n".encode())
        names = [os.path.join(self.pids, f"{index}.pid") for index in range(count)]

        def noted():
            try:
                pids = []
                for name in names:
                    with open(name) as f:
                        pids.append(int(f.read()))
                return pids
            except (FileNotFoundError, ValueError):
                return None

        test.assertTrue(wait_until(lambda: noted() is not None, 30), os.listdir(self.pids))
        return noted()

    def answers(self, path, expected):
        try:
            client = RawClient(self.port, timeout=30)
            try:
                r = client.request("GET", path, f"127.0.0.1:{self.port}")
            finally:
                client.close()
            return r.status == 200 and r.body == expected
        except OSError:
            return False


class MixedTrafficTest(unittest.TestCase):
    def test_php_through_php_fpm_beside_cgi_programs(self):
        # Every CGI start copies the worker's descriptors into a child until it executes; the
        # FastCGI sockets closed meanwhile must not bring events to exchanges that have ended.
        fpm_port = free_port()
        site = ProgramSite(self, fpm_port)
        fpm = start_peer(php_fpm_command(site.inst, fpm_port, 4), fpm_port)
        self.addCleanup(stop_peer, fpm)
        worker = site.inst.start_worker(site.port)

        stop_at = time.monotonic() + 20
        counts = {"php": 0, "cgi": 0}
        wrong = []

        def loop(kind, index):
            round_number = 0
            while time.monotonic() < stop_at and not wrong and worker.poll() is None:
                round_number += 1
                if kind == "php":
                    path, expected = f"/x.php?n={index}", b"p" * (1000 + index)
                else:
                    path, expected = f"/hello.cgi?{index}-{round_number}", f"hello {index}-{round_number}".encode()
                if site.answers(path, expected):
                    counts[kind] += 1
                else:
                    wrong.append(path)

        threads = [threading.Thread(target=loop, args=(kind, index)) for kind in ("php", "cgi") for index in range(10)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertIsNone(worker.poll(), site.inst.error_log()[-3000:])
        self.assertEqual(wrong, [])
        self.assertGreater(counts["php"], 0)
        self.assertGreater(counts["cgi"], 0)


class ProgramsEndWithTheWorkerTest(unittest.TestCase):
    def test_a_killed_worker_takes_its_cgi_programs_along(self):
        # Every plug-in loaded, so that the check of the worker's descriptors covers theirs as well.
        site = ProgramSite(self, more_plugins=",Kovra_FPM.so,Kovra_Status.so,Kovra_Rewrite.so,Kovra_ISAPI.so")
        site.inst.write("Plugins/Kovra_FPM.ini", f"[Kovra-FPM]\r\napplications=php\r\n[php]\r\n"
                                                 f"process={shutil.which('php-cgi')}\r\nnumberofprocess=1\r\n"
                                                 f"port={free_port()}\r\n".encode())
        worker = site.inst.start_worker(site.port)
        self.assertTrue(wait_until(lambda: "Initialization Sequence Completed." in site.inst.error_log(), 30))
        programs = site.start_sleeping_programs(self, 3)
        self.assertTrue(site.answers("/hello.cgi?x", b"hello x"))
        # Nothing of the worker's own stays open in a program it starts.
        self.assertEqual(close_on_exec_missing(worker.pid), [])
        worker.kill()
        worker.wait(10)
        time.sleep(2)
        self.assertEqual([pid for pid in programs if not process_ended(pid)], [])


class CoreRestartsAfterAWorkerDiesTest(unittest.TestCase):
    def test_the_next_worker_serves_although_cgi_programs_ran(self):
        site = ProgramSite(self)
        env = service_env(site.inst)
        self.assertEqual(site.inst.run("/install", env=env).returncode, 0)
        core = site.inst.start("/service", env=env)
        wait_for_port(site.port, 30, core)
        started = re.compile(r"PID: (\d+)\r\n")
        for round_number, signal_number in enumerate((signal.SIGSEGV, signal.SIGKILL), start=1):
            with self.subTest(signal=signal_number.name):
                worker = int(started.findall(site.inst.error_log())[-1])
                self.assertTrue(wait_until(lambda: site.answers("/hello.cgi?up", b"hello up"), 30),
                                site.inst.error_log())
                # Programs that started programs of their own.
                site.start_sleeping_programs(self, 3, "parent.cgi")
                self.assertTrue(wait_until(lambda: len(session_members(worker)) >= 7), session_members(worker))
                os.kill(worker, signal_number)
                self.assertTrue(wait_until(lambda: len(started.findall(site.inst.error_log())) > round_number, 30),
                                site.inst.error_log())
                self.assertTrue(wait_until(lambda: site.answers("/hello.cgi?again", b"hello again"), 30),
                                site.inst.error_log())
                self.assertEqual(session_members(worker), [])
                self.assertNotIn("Unable to start server", site.inst.error_log())
                self.assertIsNone(core.poll())
        core.send_signal(signal.SIGTERM)
        self.assertEqual(core.wait(30), 0)


if __name__ == "__main__":
    unittest.main()
