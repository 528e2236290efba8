"""Back ends' error output and broken-off answers through the real worker: a scripted FastCGI back end
and CGI programs that flood their error output or end in the middle of their answer, with curl as the
client."""

import os
import re
import socket
import subprocess
import threading
import unittest

from kovra_harness import Installation, free_port, wait_until
from test_fastcgi import parse_pairs, parse_records, record

FASTCGI_STDOUT, FASTCGI_STDERR, FASTCGI_END = 6, 7, 3

# About 64 KiB of error output: one line far past the cut (first, so that it is among the lines
# logged), then short lines.
ERROR_BLOCK = b"L" * 5000 + b"\n" + (b"E" * 99 + b"\n") * 600
FASTCGI_FLOOD_BLOCKS = 1600  # about 100 MiB
CGI_FLOOD_BLOCKS = 160       # about 10 MiB

# Writes its error output in blocks and then a small whole answer; with "once", one error line.
CGI_FLOOD_SCRIPT = f"""#!/usr/bin/python3
import os, sys
err = sys.stderr.buffer
if os.environ.get("QUERY_STRING") == "once":
    err.write(b"after the flood\\n")
else:
    block = b"L" * 5000 + b"\\n" + (b"E" * 99 + b"\\n") * 600
    for _ in range({CGI_FLOOD_BLOCKS}):
        err.write(block)
err.flush()
sys.stdout.buffer.write(b"Content-Type: text/plain\\r\\n\\r\\nwhole answer")
""".encode()

# Writes a part of its answer and is killed, or (exit) ends short of its declared length; nohead: is
# killed inside its head; small: only 1000 body bytes.
CGI_BREAKING_SCRIPT = rb"""#!/bin/sh
printf 'Content-Type: text/plain\r\n'
case "$QUERY_STRING" in *nohead*) kill -9 $$;; esac
case "$QUERY_STRING" in *length*) printf 'Content-Length: 1966080\r\n';; esac
printf '\r\n'
case "$QUERY_STRING" in *small*) head -c 1000 /dev/zero;; *) head -c 655360 /dev/zero;; esac
case "$QUERY_STRING" in *exit*) exit 0;; esac
kill -9 $$
"""


def fastcgi_flood(connection):
    block = record(FASTCGI_STDERR, ERROR_BLOCK)
    for _ in range(FASTCGI_FLOOD_BLOCKS):
        connection.sendall(block)
    connection.sendall(record(FASTCGI_STDOUT, b"Content-Type: text/plain\r\n\r\nwhole answer") +
                       record(FASTCGI_END, bytes(8)))


def fastcgi_one_line(connection):
    connection.sendall(record(FASTCGI_STDERR, b"after the flood\n") + record(FASTCGI_STDOUT, b"X-A: 1\r\n\r\nok") +
                       record(FASTCGI_END, bytes(8)))


def fastcgi_closing_early(body_size):
    """An answer with body_size body bytes, no length, and a close in place of END_REQUEST."""
    def answer(connection):
        body = b"p" * body_size
        connection.sendall(b"".join(record(FASTCGI_STDOUT, piece) for piece in
                                    [b"X-A: 1\r\n\r\n"] + [body[i:i + 65535] for i in range(0, len(body), 65535)]))
    return answer


class FastCgiBackEnd:
    """A FastCGI back end on a loopback port that answers as the request's QUERY_STRING names."""

    def __init__(self, answers):
        self.answers = answers
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(connection,), daemon=True).start()

    def _serve(self, connection):
        with connection:
            data = b""
            while not any(kind == 5 and not content for kind, _, content, _ in parse_records(data)):
                chunk = connection.recv(1 << 16)
                if not chunk:
                    return
                data += chunk
            params = dict(parse_pairs(b"".join(c for kind, _, c, _ in parse_records(data) if kind == 4)))
            try:
                self.answers[params.get("QUERY_STRING")](connection)
            except OSError:
                pass  # the worker gave up on the answer

    def close(self):
        self.listener.close()


class BackEndStreamsTest(unittest.TestCase):
    """One worker; a site per back end, told apart by the Host header."""

    @classmethod
    def setUpClass(cls):
        cls.inst = Installation(sites=False)
        os.chmod(cls.inst.root, 0o755)  # the programs run as www-data when the worker runs as root
        cls.port = free_port()
        cls.root = cls.inst.path("site")
        cls.inst.write("site/flood.cgi", CGI_FLOOD_SCRIPT, mode=0o755)
        # One copy for each case, so that each has its own line in the log.
        for name in ("chunked", "length", "exit", "nohead", "small"):
            cls.inst.write(f"site/{name}.cgi", CGI_BREAKING_SCRIPT, mode=0o755)
        cls.flooding = FastCgiBackEnd({"flood": fastcgi_flood, "once": fastcgi_one_line})
        cls.closing = {"small": FastCgiBackEnd({"": fastcgi_closing_early(100)}),
                       "large": FastCgiBackEnd({"": fastcgi_closing_early(1 << 20)})}
        cls.inst.write_settings(LoadedPlugins="kvFCGI.so,kvCGI.so",
                                sections="[Handler]\nreg_ext=cgi,fake\ncgi=CGI\nfake=FastCGI\n")
        cls.inst.write_site("cgi.ini", "cgi", cls.port, doc_root=cls.root, run_level="exec",
                            extra='[CGI]\napp=/bin/sh -c "exec $SCRIPT_FILENAME"\n')
        for name, backend in [("flood", cls.flooding)] + [(f"closing-{k}", b) for k, b in cls.closing.items()]:
            cls.inst.write_site(f"{name}.ini", name, cls.port, doc_root=cls.root, run_level="exec",
                                extra=f"[FastCGI]\nIP=127.0.0.1\nPort={backend.port}\n")
        try:
            cls.worker = cls.inst.start_worker(cls.port)
            assert wait_until(lambda: "Initialization Sequence Completed." in cls.inst.error_log(), timeout=30)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.flooding.close()
        for backend in cls.closing.values():
            backend.close()
        cls.inst.cleanup()

    def curl(self, site, path, http10=False):
        """(curl's exit code, status, body) of one GET."""
        result = subprocess.run(
            ["curl", "-sS", "--max-time", "120", "-o", "-", "-w", "\n%{http_code}", "-H", f"Host: {site}"] +
            (["--http1.0"] if http10 else []) + [f"http://127.0.0.1:{self.port}{path}"],
            capture_output=True, timeout=150)
        body, _, status = result.stdout.rpartition(b"\n")
        return result.returncode, int(status or 0), body

    def peak_memory_kib(self):
        with open(f"/proc/{self.worker.pid}/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))

    def log_lines(self, since, marker):
        return [line for line in self.inst.error_log()[since:].splitlines() if marker in line]

    def test_error_floods_are_logged_bounded_and_named_while_the_answers_stay_whole(self):
        # Warm-up: the threads and buffers of a first request of each kind.
        self.assertEqual(self.curl("cgi", "/flood.cgi?once")[:2], (0, 200))
        self.assertEqual(self.curl("flood", "/x.fake?once")[:2], (0, 200))
        before_memory = self.peak_memory_kib()
        before_log = len(self.inst.read("error.log"))
        results = {}
        threads = [threading.Thread(target=lambda k=k, s=s, p=p: results.__setitem__(k, self.curl(s, p)))
                   for k, s, p in (("fastcgi", "flood", "/x.fake?flood"), ("cgi", "cgi", "/flood.cgi"))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(results["fastcgi"], (0, 200, b"whole answer"))
        self.assertEqual(results["cgi"], (0, 200, b"whole answer"))
        grown_mib = (self.peak_memory_kib() - before_memory) / 1024
        self.assertLess(grown_mib, 32)
        self.assertLess(len(self.inst.read("error.log")) - before_log, 1 << 20)

        # Every line names the back end and the script, and is cut; a later line counts those left out.
        threading.Event().wait(1.1)
        self.assertEqual(self.curl("flood", "/x.fake?once")[:2], (0, 200))
        self.assertEqual(self.curl("cgi", "/flood.cgi?once")[:2], (0, 200))
        namings = {"fastcgi": f"[Plugin] FastCGI: gateway [127.0.0.1:{self.flooding.port}] "
                              f"for [{os.path.join(self.root, 'x.fake')}]: ",
                   "cgi": f"[Plugin] CGI: program [/bin/sh] for [{os.path.join(self.root, 'flood.cgi')}]: "}
        blocks = {"fastcgi": FASTCGI_FLOOD_BLOCKS, "cgi": CGI_FLOOD_BLOCKS}
        for road, naming in namings.items():
            with self.subTest(road=road):
                self.assertTrue(wait_until(lambda: any("after the flood" in line
                                                       for line in self.log_lines(before_log, naming))))
                lines = [line[line.index(naming) + len(naming):] for line in self.log_lines(before_log, naming)]
                self.assertIn("E" * 99, lines)
                self.assertIn("L" * 2048 + " [cut]", lines)
                # Each line of the output was either logged or counted in a later line.
                counted = 0
                for line in lines:
                    match = re.fullmatch(r"(E{99}|L{2048} \[cut\]|after the flood)"
                                         r"(?: \((\d+) more since the last report\))?", line)
                    self.assertTrue(match, line[:200])
                    counted += 1 + int(match.group(2) or 0)
                self.assertEqual(counted, blocks[road] * ERROR_BLOCK.count(b"\n") + 1)

    def test_answers_broken_off_by_their_back_end_are_502_or_cut(self):
        def program_line(name):
            return f"[Plugin] CGI: program [/bin/sh] for [{os.path.join(self.root, name + '.cgi')}]: "

        def gateway_line(key):
            return f"[Plugin] FastCGI: gateway [127.0.0.1:{self.closing[key].port}]: "

        # (what, site, path, HTTP/1.0, status, whether curl sees the answer whole, the log line's
        # naming and what it says happened)
        cases = (
            ("chunked, killed", "cgi", "/chunked.cgi", False, 200, False, program_line("chunked"),
             "ended by signal 9 (SIGKILL) after 655360 body bytes; the answer was cut"),
            ("declared length, killed", "cgi", "/length.cgi?length", False, 200, False, program_line("length"),
             "ended by signal 9 (SIGKILL) after 655360 body bytes; the answer was cut"),
            ("declared length, exits short", "cgi", "/exit.cgi?length,exit", False, 200, False, program_line("exit"),
             "ended after 655360 of the 1966080 body bytes its head declared; the answer was cut"),
            ("killed inside the head", "cgi", "/nohead.cgi?nohead", False, 502, True, program_line("nohead"),
             "ended by signal 9 (SIGKILL); 502 sent"),
            ("HTTP/1.0, held body, killed", "cgi", "/small.cgi?small", True, 502, True, program_line("small"),
             "ended by signal 9 (SIGKILL); 502 sent"),
            ("FastCGI close before END_REQUEST, head held", "closing-small", "/x.fake", False, 502, True,
             gateway_line("small"), "the connection was closed before END_REQUEST"),
            ("FastCGI close before END_REQUEST, head sent", "closing-large", "/x.fake", False, 200, False,
             gateway_line("large"), "the connection was closed before END_REQUEST"),
        )
        for what, site, path, http10, status, whole, naming, happened in cases:
            with self.subTest(case=what):
                code, got_status, body = self.curl(site, path, http10)
                self.assertEqual(got_status, status)
                if whole:
                    self.assertEqual(code, 0)
                else:
                    # "transfer closed with outstanding read data remaining" (or a reset).
                    self.assertIn(code, (18, 56), body[-200:])
                self.assertTrue(wait_until(lambda: self.log_lines(0, naming)), naming)
                self.assertEqual([line[line.index(naming) + len(naming):] for line in self.log_lines(0, naming)],
                                 [happened])


if __name__ == "__main__":
    unittest.main()
