"""The FastCGI client (kvFCGI) and the FastCGI process pool (Kovra_FPM) through the real worker, with
php-cgi, spawn-fcgi, php-fpm and fcgiwrap as back ends and a scripted back end for byte-level checks."""

import hashlib
import os
import pwd
import re
import shutil
import signal
import socket
import struct
import threading
import time
import unittest

from kovra_harness import (Installation, RawClient, answers_200, free_port, open_answer_files, php_fpm_command,
                           programs_parent, start_peer, stop_peer, wait_until)

PHP_PAGE = rb"""<?php
$in = file_get_contents('php://input');
if (isset($_GET['status'])) http_response_code((int)$_GET['status']);
setcookie('c1', 'v1');
header('X-Method: ' . $_SERVER['REQUEST_METHOD']);
header('X-Agent: ' . ($_SERVER['HTTP_USER_AGENT'] ?? ''));
header('X-Cookie: ' . ($_COOKIE['a'] ?? '') . ',' . ($_COOKIE['b'] ?? ''));
header('X-Query: ' . $_SERVER['QUERY_STRING']);
echo strlen($in), ' ', md5($in);
"""

# What PHP made of the request's long headers.
HEADERS_PAGE = rb"""<?php
header('X-Cookies: ' . count($_COOKIE));
header('X-Field: ' . ($_POST['field'] ?? ''));
echo $_SERVER['HTTP_COOKIE'] ?? '', "\n", $_SERVER['CONTENT_TYPE'] ?? '';
"""

# n bytes of a fixed pattern; with "declare", the length named in the head.
SIZED_PAGE = rb"""<?php
$n = (int)($_GET['n'] ?? 0);
if (isset($_GET['declare'])) header('Content-Length: ' . $n);
echo substr(str_repeat('0123456789abcdef', intdiv($n, 16) + 1), 0, $n);
"""

# An answer with a body it must not carry; the body is a whole answer of its own, so a body that gets
# through is read as the answer to the next request.
FORGING_PAGE = rb"""<?php
if (isset($_GET['status'])) http_response_code((int)$_GET['status']);
echo "HTTP/1.1 299 Forged\r\nContent-Length: 0\r\n\r\n", str_repeat('x', (int)($_GET['n'] ?? 0));
"""


# A code without a reason phrase, as PHP scripts commonly write it.
STATUS_ONLY_PAGE = rb"""<?php
header('Status: 404');
echo 'missing';
"""


def sized(n):
    return (b"0123456789abcdef" * (n // 16 + 1))[:n]


# fcgiwrap relays a CGI program's output as it is: a head ending in LF LF.
CGI_SCRIPT = b"""#!/bin/sh
printf 'Content-Type: text/plain\\nX-Method: %s\\n\\n' "$REQUEST_METHOD"
printf '%s %s' "$CONTENT_LENGTH" "$(head -c "${CONTENT_LENGTH:-0}" | md5sum | cut -d' ' -f1)"
"""

BODY_SIZES = (0, 1, 40961, 1_000_000)
FASTCGI_STDOUT, FASTCGI_STDERR, FASTCGI_END = 6, 7, 3


def record(kind, content=b""):
    padding = (8 - len(content) % 8) % 8
    return struct.pack(">BBHHBB", 1, kind, 1, len(content), padding, 0) + content + b"\0" * padding


def stdout_records(data):
    """data as STDOUT records of at most 65535 bytes."""
    return b"".join(record(FASTCGI_STDOUT, data[i:i + 65535]) for i in range(0, len(data), 65535))


def short_answer(declared, sent):
    """A head that declares declared bytes, then sent bytes and END_REQUEST."""
    return (record(FASTCGI_STDOUT, b"Content-Length: %d\r\n\r\n" % declared) + stdout_records(sized(sent)) +
            record(FASTCGI_END, bytes(8)))


# Answers that break the record rules, each with the reason of the gateway's line; every one is 502.
MALFORMED_ANSWERS = {
    "raw-http": (b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
                 "an answer that is not FastCGI records (a record header of version 72)"),
    "end-first": (record(FASTCGI_END, bytes(8)) + record(FASTCGI_STDOUT, b"X-A: 1\r\n\r\nlate"),
                  "END_REQUEST before any output"),
    "stderr-only": (record(FASTCGI_STDERR, b"PHP Fatal error: nothing") + record(FASTCGI_END, bytes(8)),
                    "END_REQUEST before any output"),
    "type-0": (record(FASTCGI_STDOUT, b"X-A: 1\r\n\r\nok") + record(0) + record(FASTCGI_END, bytes(8)),
               "a record of type 0, which no back end sends"),
    "cut-in-record": (record(FASTCGI_STDOUT, b"X-A: 1\r\n\r\nbody")[:16],
                      "the connection was closed inside a record of type 6"),
    "no-end-request": (record(FASTCGI_STDOUT, b"X-A: 1\r\n\r\nbody"),
                       "the connection was closed before END_REQUEST"),
    "endless-head": (stdout_records(b"X-A: " + b"a" * 70000) + record(FASTCGI_END, bytes(8)),
                     "no end of the head within 65536 bytes"),
}


def parse_records(data):
    """[(type, request id, content, padding)] of a record stream."""
    records, offset = [], 0
    while offset + 8 <= len(data):
        _, kind, request_id, length, padding, _ = struct.unpack(">BBHHBB", data[offset:offset + 8])
        records.append((kind, request_id, data[offset + 8:offset + 8 + length], padding))
        offset += 8 + length + padding
    return records


def parse_pairs(data):
    pairs, offset = [], 0

    def length():
        nonlocal offset
        if data[offset] < 128:
            offset += 1
            return data[offset - 1]
        offset += 4
        return struct.unpack(">I", data[offset - 4:offset])[0] & 0x7FFFFFFF

    while offset < len(data):
        name_length, value_length = length(), length()
        name = data[offset:offset + name_length].decode()
        offset += name_length
        pairs.append((name, data[offset:offset + value_length].decode()))
        offset += value_length
    return pairs


class ScriptedBackEnd:
    """A FastCGI back end on a loopback port: keeps the bytes of every request and answers as the
    request's QUERY_STRING names."""

    ANSWERS = {
        "lf": record(FASTCGI_STDOUT, b"Status: 202 Accepted Here\nX-A: 1\n\nbody") +
              record(FASTCGI_STDERR, b"warn one\r\nwarn two") + record(FASTCGI_END, bytes(8)),
        "split": record(FASTCGI_STDOUT, b"X-B: 2\r\n\r\nfirst") + record(FASTCGI_STDOUT) +
                 record(FASTCGI_STDOUT, b" ignored") + record(FASTCGI_END, bytes(8)) +
                 record(FASTCGI_STDOUT, b" after the end"),
        "no-head": record(FASTCGI_STDOUT, b"no head here") + record(FASTCGI_END, bytes(8)),
        "short": short_answer(1_048_576, 600_000),
        "short-large": short_answer(10_485_760, 6_000_000),
    }

    def __init__(self, answers=None):
        """answers: QUERY_STRING -> the bytes sent back, in place of ANSWERS."""
        self.answers = self.ANSWERS if answers is None else answers
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.requests = []
        self.stopping = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.stopping:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(connection,), daemon=True).start()

    def _serve(self, connection):
        with connection:
            data = b""
            while True:
                records = parse_records(data)
                if any(kind == 5 and not content for kind, _, content, _ in records):
                    break
                chunk = connection.recv(1 << 20)
                if not chunk:
                    return
                data += chunk
            self.requests.append(data)
            params = dict(parse_pairs(b"".join(c for kind, _, c, _ in records if kind == 4)))
            answer = self.answers.get(params.get("QUERY_STRING"))
            if answer is None:  # silent: holds the connection until the client gives up
                while connection.recv(65536):
                    pass
                return
            connection.sendall(answer)

    def close(self):
        self.stopping = True
        self.listener.close()


class ClosingBackEnd:
    """Accepts each connection and closes it at once, the request unread."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            connection.close()

    def close(self):
        self.listener.close()


class FastCgiClientTest(unittest.TestCase):
    """One worker, one site per back end, told apart by the Host header."""

    @classmethod
    def setUpClass(cls):
        cls.inst = Installation(sites=False)
        cls.port = free_port()
        cls.peers = []
        cls.scripted = ScriptedBackEnd()
        cls.closing = ClosingBackEnd()
        # One back end for each malformed answer, so that each has a line of its own in the log.
        cls.malformed = {name: ScriptedBackEnd({name: answer}) for name, (answer, _) in MALFORMED_ANSWERS.items()}
        site = cls.inst.path("site")
        cls.inst.write("site/t.php", PHP_PAGE)
        cls.inst.write("site/sized.php", SIZED_PAGE)
        cls.inst.write("site/headers.php", HEADERS_PAGE)
        cls.inst.write("site/forge.php", FORGING_PAGE)
        cls.inst.write("site/status-only.php", STATUS_ONLY_PAGE)
        cls.inst.write("site/t.cgi", CGI_SCRIPT, mode=0o755)
        cls.inst.write_settings(LoadedPlugins="kvFCGI.so", LimitBodySize=4096,
                                sections="[Handler]\nreg_ext=php,cgi,fake\nphp=FastCGI\ncgi=FastCGI\nfake=FastCGI\n")
        ports = {name: free_port() for name in ("php-cgi", "spawn-fcgi", "php-fpm", "fcgiwrap", "down")}
        ports["fake"] = cls.scripted.port
        ports["closing"] = cls.closing.port
        ports.update({name: backend.port for name, backend in cls.malformed.items()})
        cls.ports = ports
        for name, backend_port in ports.items():
            cls.inst.write_site(f"{name}.ini", name, cls.port, doc_root=site, run_level="Exec",
                                extra=f"[FastCGI]\nIP=127.0.0.1\nPort={backend_port}\n")
        cls.inst.write_site("empty.ini", "empty", cls.port, doc_root=site, run_level="Exec")
        cls.inst.write_site("noport.ini", "noport", cls.port, doc_root=site, run_level="Exec",
                            extra="[FastCGI]\nIP=127.0.0.1\nPort=\n")
        cls.inst.write_site("nowhere.ini", "nowhere", cls.port, doc_root=site, run_level="Exec",
                            extra="[FastCGI]\nIP=no-such-back-end.invalid\nPort=9000\n")
        try:
            cls.peers.append(start_peer(["php-cgi", "-b", f"127.0.0.1:{ports['php-cgi']}"], ports["php-cgi"]))
            cls.peers.append(start_peer(["spawn-fcgi", "-n", "-a", "127.0.0.1", "-p", str(ports["spawn-fcgi"]), "--",
                                         shutil.which("php-cgi")], ports["spawn-fcgi"]))
            cls.peers.append(start_peer(php_fpm_command(cls.inst, ports["php-fpm"], 2), ports["php-fpm"]))
            cls.peers.append(start_peer(["fcgiwrap", "-s", f"tcp:127.0.0.1:{ports['fcgiwrap']}"], ports["fcgiwrap"]))
            cls.worker = cls.inst.start_worker(cls.port)
            assert wait_until(lambda: "Initialization Sequence Completed" in cls.inst.error_log())
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for process in cls.peers:
            stop_peer(process)
        cls.scripted.close()
        cls.closing.close()
        for backend in cls.malformed.values():
            backend.close()
        cls.inst.cleanup()

    def client(self):
        c = RawClient(self.port, timeout=90)
        self.addCleanup(c.close)
        return c

    def test_php_pages_through_every_back_end(self):
        for backend in ("php-cgi", "spawn-fcgi", "php-fpm"):
            with self.subTest(backend=backend):
                host = f"{backend}:{self.port}"
                c = self.client()  # one keep-alive connection: every answer must be framed exactly
                r = c.request("GET", "/t.php?x=1&y=a%20b", host, [("User-Agent", "agent/1"), ("Cookie", "a=1; b=2")])
                self.assertEqual(r.status, 200)
                self.assertEqual(r.header("X-Method"), "GET")
                self.assertEqual(r.header("X-Agent"), "agent/1")
                self.assertEqual(r.header("X-Cookie"), "1,2")
                self.assertEqual(r.header("X-Query"), "x=1&y=a%20b")
                self.assertTrue(any(n == "Set-Cookie" and v.startswith("c1=v1") for n, v in r.headers), r.headers)
                self.assertEqual(r.body, b"0 " + hashlib.md5(b"").hexdigest().encode())
                for size in BODY_SIZES:
                    body = os.urandom(size)
                    r = c.request("POST", "/t.php", host, [("Content-Type", "application/octet-stream")], body)
                    self.assertEqual((r.status, r.header("X-Method")), (200, "POST"), size)
                    self.assertEqual(r.body, f"{size} {hashlib.md5(body).hexdigest()}".encode(), size)
                r = c.request("GET", "/t.php?status=404", host)
                self.assertEqual((r.status, r.reason), (404, "Not Found"))
                self.assertEqual(r.body, b"0 " + hashlib.md5(b"").hexdigest().encode())

    def test_status_code_without_a_reason_phrase(self):
        for backend in ("php-cgi", "php-fpm"):
            with self.subTest(backend=backend):
                c = self.client()
                r = c.request("GET", "/status-only.php", f"{backend}:{self.port}")
                self.assertEqual((r.status, r.reason, r.body), (404, "Not Found", b"missing"))
                self.assertEqual(c.request("GET", "/t.php", f"{backend}:{self.port}").status, 200)

    def test_head_carries_the_declared_length_or_none(self):
        c = self.client()  # one connection: a HEAD answer must leave nothing behind it
        host = f"php-fpm:{self.port}"
        r = c.request("HEAD", "/sized.php?n=10572", host)
        self.assertEqual((r.status, r.header("Content-Length"), r.header("Transfer-Encoding")), (200, None, None))
        r = c.request("HEAD", "/sized.php?n=10572&declare", host)
        self.assertEqual((r.status, r.header("Content-Length"), r.header("Transfer-Encoding")), (200, "10572", None))
        r = c.request("GET", "/sized.php?n=10572", host)
        self.assertEqual((r.header("Content-Length"), r.body), ("10572", sized(10572)))

    def test_answers_without_a_body_leave_nothing_for_the_next_request(self):
        # (request, status); the back end's body is read to its end and dropped, whether it arrives
        # whole or past the streaming bound.
        cases = [
            (("GET", "/forge.php?status=204"), 204),
            (("GET", "/forge.php?status=304"), 304),
            (("GET", "/forge.php?status=304&n=3000000"), 304),
            (("HEAD", "/forge.php"), 200),
            (("HEAD", "/forge.php?n=3000000"), 200),
        ]
        for backend in ("php-cgi", "php-fpm"):
            host = f"{backend}:{self.port}"
            for request, status in cases:
                with self.subTest(backend=backend, request=request):
                    answer, following = self.client().pipelined(host, [request, ("GET", "/t.php?next")])
                    self.assertEqual(answer.status, status)
                    self.assertIsNone(answer.header("Transfer-Encoding"))
                    if status != 200:
                        self.assertIsNone(answer.header("Content-Length"))
                    self.assertEqual((following.status, following.header("X-Query")), (200, "next"))
                    self.assertEqual(following.body, b"0 " + hashlib.md5(b"").hexdigest().encode())

    def test_large_answers_go_out_while_they_arrive(self):
        c = self.client()
        host = f"php-fpm:{self.port}"
        size = 3_000_000
        r = c.request("GET", f"/sized.php?n={size}", host)  # past the bound: chunked as it arrives
        self.assertEqual((r.header("Transfer-Encoding"), r.header("Content-Length")), ("chunked", None))
        self.assertEqual(r.body, sized(size))
        r = c.request("GET", f"/sized.php?n={size}&declare", host)  # the back end's own length frames it
        self.assertEqual((r.header("Transfer-Encoding"), r.header("Content-Length")), (None, str(size)))
        self.assertEqual(r.body, sized(size))
        data = b""  # an HTTP/1.0 client cannot take chunks: the connection's close ends the body
        with socket.create_connection(("127.0.0.1", self.port), timeout=60) as s:
            s.sendall(f"GET /sized.php?n={size} HTTP/1.0\r\nHost: {host}\r\nConnection: keep-alive\r\n\r\n".encode())
            while chunk := s.recv(1 << 20):
                data += chunk
        head, body = data.split(b"\r\n\r\n", 1)
        self.assertNotIn(b"content-length", head.lower())
        self.assertNotIn(b"chunked", head)
        self.assertIn(b"\r\nConnection: close", head)
        self.assertEqual(body, sized(size))

    def test_long_headers_reach_the_back_end_whole(self):
        # A 4 KiB cookie and a multipart type whose boundary stands past 2 KiB.
        cookie = "; ".join(f"c{i:02}=" + "v" * 85 for i in range(45))
        content_type = "multipart/form-data; note=" + "n" * 2100 + "; boundary=b0und"
        body = b'--b0und\r\nContent-Disposition: form-data; name="field"\r\n\r\nfilled\r\n--b0und--\r\n'
        for backend in ("php-fpm", "php-cgi"):
            with self.subTest(backend=backend):
                r = self.client().request("POST", "/headers.php", f"{backend}:{self.port}",
                                          [("User-Agent", "Mozilla/5.0 " + "u" * 200), ("Cookie", cookie),
                                           ("Content-Type", content_type)], body)
                self.assertEqual(r.status, 200)
                self.assertEqual((r.header("X-Cookies"), r.header("X-Field")), ("45", "filled"))
                self.assertEqual(r.body.decode(), cookie + "\n" + content_type)

    def test_headers_with_underscores_never_become_variables(self):
        self.scripted.requests.clear()
        self.client().request("GET", "/r.fake?lf", f"fake:{self.port}",
                              [("X_Remote_User", "forged"), ("X-Remote-User", "proxy")])
        records = parse_records(self.scripted.requests[0])
        pairs = parse_pairs(b"".join(c for kind, _, c, _ in records if kind == 4))
        self.assertEqual([value for name, value in pairs if name == "HTTP_X_REMOTE_USER"], ["proxy"])

    def test_chunked_request_body_reaches_the_back_end_whole(self):
        # The STDIN records carry the whole body and CONTENT_LENGTH its size, though the client sent
        # no Content-Length.
        body = os.urandom(300_001)
        chunks = b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + 7000]), body[i:i + 7000])
                          for i in range(0, len(body), 7000))
        for backend in ("php-fpm", "php-cgi"):
            with self.subTest(backend=backend):
                c = self.client()
                c.send(f"POST /t.php HTTP/1.1\r\nHost: {backend}:{self.port}\r\n"
                       "Transfer-Encoding: chunked\r\n\r\n".encode() + chunks + b"0\r\n\r\n")
                r = c.read_response()
                self.assertEqual((r.status, r.header("X-Method")), (200, "POST"))
                self.assertEqual(r.body, f"{len(body)} {hashlib.md5(body).hexdigest()}".encode())

    def test_cgi_scripts_through_fcgiwrap(self):
        c = self.client()
        host = f"fcgiwrap:{self.port}"
        r = c.request("GET", "/t.cgi", host)
        self.assertEqual((r.status, r.header("Content-Type"), r.header("X-Method")), (200, "text/plain", "GET"))
        for size in BODY_SIZES:
            body = os.urandom(size)
            r = c.request("POST", "/t.cgi", host, body=body)
            self.assertEqual(r.body, f"{size} {hashlib.md5(body).hexdigest()}".encode(), size)

    def test_records_as_bytes(self):
        self.scripted.requests.clear()
        body = os.urandom(40961)
        r = self.client().request("POST", "/r.fake?lf", f"fake:{self.port}", [("X-Custom", "a:b")], body)
        self.assertEqual(r.status, 202)
        records = parse_records(self.scripted.requests[0])
        self.assertEqual(self.scripted.requests[0][:16], bytes([1, 1, 0, 1, 0, 8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0]))
        self.assertEqual([(kind, len(content), padding) for kind, _, content, padding in records[2:]],
                         [(4, 0, 0), (5, 40960, 0), (5, 1, 7), (5, 0, 0)])
        self.assertEqual({request_id for _, request_id, _, _ in records}, {1})
        self.assertEqual(records[1][0], 4)
        self.assertEqual((len(records[1][2]) + records[1][3]) % 8, 0)
        self.assertEqual(records[3][2] + records[4][2], body)
        names = [name for name, _ in parse_pairs(records[1][2])]
        params = dict(parse_pairs(records[1][2]))
        self.assertEqual(names[0], "SERVER_NAME")
        self.assertEqual(names[-21:], [
            "SERVER_SOFTWARE", "SERVER_PORT", "GATEWAY_INTERFACE", "CONTENT_TYPE", "CONTENT_LENGTH", "SCRIPT_NAME",
            "SCRIPT_FILENAME", "REQUEST_METHOD", "SERVER_PROTOCOL", "QUERY_STRING", "REDIRECT_STATUS", "REMOTE_ADDR",
            "REMOTE_HOST", "DOCUMENT_ROOT", "SERVER_ADMIN", "REMOTE_PORT", "LOCAL_ADDR", "SERVER_ADDR",
            "PATH_TRANSLATED", "REQUEST_URI", "HTTPS"])
        self.assertEqual(params["HTTP_X_CUSTOM"], "a:b")
        self.assertEqual(params["HTTP_HOST"], f"fake:{self.port}")
        self.assertEqual((params["REQUEST_METHOD"], params["CONTENT_LENGTH"], params["QUERY_STRING"]),
                         ("POST", "40961", "lf"))
        self.assertEqual((params["SCRIPT_NAME"], params["REQUEST_URI"]), ("/r.fake", "/r.fake?lf"))
        self.assertEqual(params["SCRIPT_FILENAME"], self.inst.path("site", "r.fake"))

    def test_answers_of_the_scripted_back_end(self):
        c = self.client()
        host = f"fake:{self.port}"
        r = c.request("GET", "/r.fake?lf", host)  # head ending in LF LF, error output
        self.assertEqual((r.status, r.reason, r.header("X-A"), r.body), (202, "Accepted Here", "1", b"body"))
        # Each line of the error output names the back end and the script.
        naming = (f"[Plugin] FastCGI: gateway [127.0.0.1:{self.scripted.port}] "
                  f"for [{self.inst.path('site', 'r.fake')}]: ")
        self.assertTrue(wait_until(lambda: naming + "warn two\r\n" in self.inst.error_log()))
        self.assertIn(naming + "warn one\r\n", self.inst.error_log())
        r = c.request("GET", "/r.fake?split", host)  # an empty STDOUT record ends the output
        self.assertEqual((r.header("X-B"), r.body), ("2", b"first"))
        r = c.request("GET", "/r.fake?no-head", host)
        self.assertEqual((r.status, r.header("Content-Length"), r.body), (200, "12", b"no head here"))
        self.scripted.requests.clear()
        r = c.request("GET", "/r.fake?lf", host)
        self.assertEqual(parse_records(self.scripted.requests[0])[-1][:3], (5, 1, b""))  # empty STDIN always sent

    def test_malformed_answers_are_502(self):
        for name, (_, reason) in MALFORMED_ANSWERS.items():
            with self.subTest(answer=name):
                address = f"127.0.0.1:{self.ports[name]}"
                r = self.client().request("GET", f"/r.fake?{name}", f"{name}:{self.port}")
                self.assertEqual(r.status, 502)
                self.assertIn(f"FastCGI 网关 [{address}] 的响应无效！", r.body.decode())
                self.assertTrue(wait_until(lambda: self.gateway_lines(address)), address)
                self.assertEqual(self.gateway_lines(address), [reason])
        self.assertIn(f"[Plugin] FastCGI: gateway [127.0.0.1:{self.ports['stderr-only']}] "
                      f"for [{self.inst.path('site', 'r.fake')}]: PHP Fatal error: nothing\r\n", self.inst.error_log())

    def answer_files(self):
        return open_answer_files(self.worker.pid)

    def test_answer_short_of_its_length_is_delivered_before_the_close(self):
        # The back end declares more than it sends, then ends: the client gets every byte sent and
        # then the close, so the short body cannot pass for a whole one. A client that reads late
        # gets them from the answer file.
        for answer, declared, sent, slow in (("short", 1_048_576, 600_000, False),
                                             ("short-large", 10_485_760, 6_000_000, True)):
            with self.subTest(answer=answer):
                s = socket.socket()
                self.addCleanup(s.close)
                if slow:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
                s.settimeout(60)
                s.connect(("127.0.0.1", self.port))
                s.sendall(f"GET /r.fake?{answer} HTTP/1.1\r\nHost: fake:{self.port}\r\n\r\n".encode())
                if slow:
                    self.assertTrue(wait_until(self.answer_files, timeout=30))
                    time.sleep(0.5)  # the back end has ended meanwhile: the connection is to be released
                data = b""
                while chunk := s.recv(1 << 20):
                    data += chunk
                head, body = data.split(b"\r\n\r\n", 1)
                self.assertIn(f"\r\nContent-Length: {declared}".encode(), head)
                self.assertEqual(len(body), sent)
                self.assertEqual(body, sized(sent))

    def test_back_end_down_or_not_configured(self):
        for host, text in ((f"down:{self.port}", None), (f"empty:{self.port}", "连接到 FastCGI 网关 [:] 失败！")):
            with self.subTest(host=host):
                r = self.client().request("GET", "/t.php", host)
                self.assertEqual(r.status, 502)
                page = r.body.decode()
                if text:
                    self.assertIn(text, page)
                else:
                    self.assertRegex(page, r"连接到 FastCGI 网关 \[127\.0\.0\.1:\d+\] 失败！")

    def gateway_lines(self, address, since=0):
        """The reasons of the log lines about a back end, from the log's offset since on."""
        prefix = f"[Plugin] FastCGI: gateway [{address}]: "
        return [line[line.index(prefix) + len(prefix):] for line in self.inst.error_log()[since:].splitlines()
                if prefix in line]

    def test_unreachable_back_ends_are_logged_once_a_second(self):
        # Host, back end address, reasons (None: the resolver's text, which differs between machines).
        # The request may reach the closing back end before or after its close.
        cases = (("down", f"127.0.0.1:{self.ports['down']}", {"Connection refused"}),
                 ("closing", f"127.0.0.1:{self.ports['closing']}",
                  {"Connection reset by peer", "the connection was closed without an answer"}),
                 ("nowhere", "no-such-back-end.invalid:9000", None),
                 ("noport", "127.0.0.1:", {"no valid Port in the site's [FastCGI] settings"}))
        burst = 6
        since = len(self.inst.error_log())  # other tests' requests fail too
        for name, _, _ in cases:
            for _ in range(burst):
                self.assertEqual(self.client().request("GET", "/t.php", f"{name}:{self.port}").status, 502, name)
        time.sleep(1.1)  # the next failure of each reports how many lines were left out
        for name, _, _ in cases:
            self.assertEqual(self.client().request("GET", "/t.php", f"{name}:{self.port}").status, 502, name)
        for name, address, reason in cases:
            with self.subTest(back_end=name):
                self.assertTrue(wait_until(lambda: len(self.gateway_lines(address, since)) >= 2),
                                self.gateway_lines(address, since))
                lines = self.gateway_lines(address, since)
                # The burst takes well under two seconds: two lines at most, then the one after the pause.
                self.assertLessEqual(len(lines), 3, lines)
                counted = 0
                for line in lines:
                    cause, more = re.fullmatch(r"(.*?)(?: \((\d+) more since the last report\))?", line).groups()
                    self.assertIn(cause, reason or {cause}, line)
                    self.assertTrue(cause, line)
                    counted += 1 + int(more or 0)
                self.assertEqual(counted, burst + 1, lines)
                self.assertRegex(lines[-1], r"\(\d+ more since the last report\)$")

    def test_silent_back_end_gets_504(self):
        r = self.client().request("GET", "/r.fake?silent", f"fake:{self.port}")
        self.assertEqual(r.status, 504)
        self.assertIn(f"FastCGI 网关 [127.0.0.1:{self.scripted.port}] 响应超时！", r.body.decode())
        self.assertIn("no answer within 60 s", self.gateway_lines(f"127.0.0.1:{self.scripted.port}"))


def php_programs(worker_pid):
    """Process ids of the php-cgi programs the worker started (through its launcher, if it has one)."""
    parent_pid = programs_parent(worker_pid)
    found = set()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        if ppid == parent_pid and name.startswith("php-cgi"):
            found.add(int(entry))
    return found


def process_user(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Uid:"):
                return int(line.split()[1])
    return None


def bind_as(account, port):
    """In a child that has dropped to account: tries to listen on port with every option that asks to share
    it, on the pool's address and on all addresses. "<address>:bound" or "<address>:refused" for each."""
    read_end, write_end = os.pipe()
    child = os.fork()
    if child == 0:
        outcome = []
        try:
            os.setgroups([])
            os.setgid(account.pw_gid)
            os.setuid(account.pw_uid)
            for address in ("127.0.0.1", "0.0.0.0"):
                with socket.socket() as s:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
                    try:
                        s.bind((address, port))
                        s.listen()
                        outcome.append(address + ":bound")
                    except OSError:
                        outcome.append(address + ":refused")
        except OSError as error:
            outcome.append(f"no drop: {error}")
        finally:
            os.write(write_end, " ".join(outcome).encode())
            os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as pipe:
        text = pipe.read().decode()
    os.waitpid(child, 0)
    return text.split(" ")


class ProcessPoolTest(unittest.TestCase):
    def setUp(self):
        self.inst = Installation(sites=False)
        self.addCleanup(self.inst.cleanup)
        os.chmod(self.inst.root, 0o755)  # the programs may run as www-data

    def start(self, pool_ini, sites_port=None, fastcgi_port=None):
        self.inst.write("Plugins/Kovra_FPM.ini", pool_ini)
        self.inst.write("site/t.php", PHP_PAGE)
        port = free_port()
        self.inst.write_settings(LoadedPlugins="Kovra_FPM.so,kvFCGI.so",
                                 sections="[Handler]\nreg_ext=php,fpm\nphp=FastCGI\nfpm=FastCGI 进程池\n")
        self.inst.write_site("pool.ini", "pool", port, doc_root=self.inst.path("site"), run_level="Exec",
                             extra=f"[FastCGI]\nIP=127.0.0.1\nPort={fastcgi_port or 0}\n")
        worker = self.inst.start_worker(port)
        self.assertTrue(wait_until(lambda: "Initialization Sequence Completed" in self.inst.error_log()))
        return worker, port

    def test_pool_keeps_its_programs_running(self):
        app_port = free_port()
        worker, port = self.start(
            f"[Kovra-FPM]\r\napplications=php\r\n[php]\r\nprocess={shutil.which('php-cgi')}\r\n"
            f"numberofprocess=3\r\nport={app_port}\r\n", fastcgi_port=app_port)
        self.assertIn("[Plugin] Kovra FPM Plugin v2.3", self.inst.error_log())
        self.assertTrue(wait_until(lambda: len(php_programs(worker.pid)) == 3), php_programs(worker.pid))
        programs = php_programs(worker.pid)
        if os.geteuid() == 0:
            self.assertEqual({process_user(pid) for pid in programs}, {33})  # www-data
        for pid in programs:
            self.assertEqual(os.getpgid(pid), pid)

        c = RawClient(port)
        self.addCleanup(c.close)
        body = os.urandom(40961)
        r = c.request("POST", "/t.php", f"pool:{port}", body=body)
        self.assertEqual(r.body, f"40961 {hashlib.md5(body).hexdigest()}".encode())
        r = c.request("GET", "/x.fpm", f"pool:{port}")
        self.assertEqual(r.status, 500)
        self.assertIn("<li>本插件仅仅用于维护 FastCGI 进程池。</li><li>要使用 FastCGI 运行您的程序，请选用 FastCGI 插件。</li>",
                      r.body.decode())

        killed = min(programs)
        os.kill(killed, signal.SIGKILL)
        self.assertTrue(wait_until(lambda: len(php_programs(worker.pid)) == 3 and killed not in php_programs(worker.pid)))

        programs = php_programs(worker.pid)
        os.killpg(worker.pid, signal.SIGTERM)
        worker.wait(10)
        self.assertTrue(wait_until(lambda: not any(os.path.exists(f"/proc/{pid}") for pid in programs)),
                        "the programs end with the worker")

    def test_application_without_programs_keeps_its_port(self):
        app_port = free_port()
        worker, port = self.start(f"[Kovra-FPM]\napplications=php\n[php]\nprocess={shutil.which('php-cgi')}\n"
                                  f"numberofprocess=0\nport={app_port}\n", fastcgi_port=app_port)
        self.assertTrue(wait_until(lambda: self.port_is_taken(app_port)), "the port is bound")
        self.assert_port_kept_from_others(app_port)
        self.assert_refused_at_once(port)
        self.assertIn(f"[Plugin] FastCGI: gateway [127.0.0.1:{app_port}]: Connection reset by peer\r\n",
                      self.inst.error_log())
        self.assertEqual(php_programs(worker.pid), set())

    @staticmethod
    def port_is_taken(app_port):
        with socket.socket() as probe:
            try:
                probe.bind(("127.0.0.1", app_port))
            except OSError:
                return True
        return False

    def test_mixed_traffic_while_the_programs_come_and_go(self):
        # Static files, CGI programs and PHP through the pool while its programs are killed again and
        # again: between their starts the pool's acceptor answers PHP (502 at once), and from each start
        # on the programs take every connection.
        app_port = free_port()
        self.inst.write("Plugins/Kovra_FPM.ini", f"[Kovra-FPM]\napplications=php\n[php]\n"
                        f"process={shutil.which('php-cgi')}\nnumberofprocess=2\nport={app_port}\n")
        self.inst.write("site/t.php", b"<?php echo 'php ', $_GET['n'];")
        self.inst.write("site/s.html", b"static")
        self.inst.write("site/hello.cgi", b"#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\ncgi %s' \"$QUERY_STRING\"\n",
                        mode=0o755)
        port = free_port()
        self.inst.write_settings(LoadedPlugins="Kovra_FPM.so,kvFCGI.so,kvCGI.so",
                                 sections="[Handler]\nreg_ext=php,cgi\nphp=FastCGI\ncgi=CGI\n")
        self.inst.write_site("pool.ini", "pool", port, doc_root=self.inst.path("site"), run_level="Exec",
                             extra=f"[FastCGI]\nIP=127.0.0.1\nPort={app_port}\n"
                                   '[CGI]\napp=/bin/sh -c "exec $SCRIPT_FILENAME"\n')
        worker = self.inst.start_worker(port)
        self.assertTrue(wait_until(lambda: len(php_programs(worker.pid)) == 2, 15))

        stop_at = time.monotonic() + 15
        php_statuses = {200: 0, 502: 0}
        wrong = []

        def ask(path, expected):
            client = RawClient(port, timeout=30)
            try:
                return client.request("GET", path, f"pool:{port}")
            finally:
                client.close()

        def traffic(kind, index):
            round_number = 0
            while time.monotonic() < stop_at and not wrong and worker.poll() is None:
                round_number += 1
                tag = f"{index}-{round_number}"
                path, expected = {"static": ("/s.html", b"static"), "cgi": (f"/hello.cgi?{tag}", f"cgi {tag}".encode()),
                                  "php": (f"/t.php?n={tag}", f"php {tag}".encode())}[kind]
                try:
                    r = ask(path, expected)
                except OSError as error:
                    wrong.append((path, repr(error)))
                    continue
                if kind == "php" and r.status == 502:
                    php_statuses[502] += 1
                elif r.status == 200 and r.body == expected:
                    php_statuses[200] += kind == "php"
                else:
                    wrong.append((path, r.status, r.body[:200]))

        killed = []

        def kill_programs():
            while time.monotonic() < stop_at and worker.poll() is None:
                time.sleep(1.5)
                for pid in php_programs(worker.pid):
                    try:
                        os.kill(pid, signal.SIGKILL)
                        killed.append(pid)
                    except ProcessLookupError:
                        pass

        threads = [threading.Thread(target=traffic, args=(kind, index))
                   for kind, count in (("static", 3), ("cgi", 3), ("php", 6)) for index in range(count)]
        threads.append(threading.Thread(target=kill_programs))
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertIsNone(worker.poll(), self.inst.error_log()[-3000:])
        self.assertEqual(wrong, [])
        self.assertGreater(php_statuses[200], 0)
        # Whether a kill meets a request in flight (502) is up to the scheduler; that kills happened is not.
        self.assertGreater(len(killed), 0)

    def test_two_applications_on_one_port(self):
        app_port = free_port()
        worker, _ = self.start(
            f"[Kovra-FPM]\napplications=first,second\n[first]\nprocess={shutil.which('php-cgi')}\nport={app_port}\n"
            f"[second]\nprocess={shutil.which('php-cgi')}\nport={app_port}\n")
        self.assertTrue(wait_until(
            lambda: f"[Plugin] FastCGI 进程池: second : An Error occurred at bind(). 127.0.0.1:{app_port}: "
                    "Address already in use\r\n" in self.inst.error_log()))
        self.assertEqual(php_programs(worker.pid), set())
        with socket.socket() as probe:  # the first application's socket is not kept either
            probe.bind(("127.0.0.1", app_port))

    def test_port_taken_at_start_is_tried_again_until_it_is_free(self):
        # An earlier worker's programs may still hold the port for a while.
        app_port = free_port()
        holder = socket.socket()
        self.addCleanup(holder.close)
        holder.bind(("127.0.0.1", app_port))
        holder.listen()
        bind_line = (f"[Plugin] FastCGI 进程池: php : An Error occurred at bind(). 127.0.0.1:{app_port}: "
                     "Address already in use\r\n")
        worker, port = self.start(
            f"[Kovra-FPM]\napplications=php\n[php]\nprocess={shutil.which('php-cgi')}\nnumberofprocess=2\n"
            f"port={app_port}\n", fastcgi_port=app_port)
        self.assertTrue(wait_until(lambda: bind_line in self.inst.error_log()), self.inst.error_log())
        time.sleep(2.5)  # several tries meet the taken port
        self.assertEqual(php_programs(worker.pid), set())
        holder.close()

        self.assertTrue(wait_until(lambda: answers_200(port, "/t.php", f"pool:{port}"), 15, 0.2), self.inst.error_log())
        self.assertTrue(wait_until(lambda: len(php_programs(worker.pid)) == 2))
        self.assertEqual(self.inst.error_log().count(bind_line), 1)
        self.assertIsNone(worker.poll())

    def test_program_that_fails_at_once_is_started_again_after_growing_pauses(self):
        # Three copies of a program that dies during its start-up, as one with a missing library does.
        starts = self.inst.write("starts.txt", b"", mode=0o666)
        program = self.inst.write("failing/fail.sh", f"#!/bin/sh\necho start >> {starts}\n"
                                  f"echo 'PHP Fatal error: broken setting' >&2\nexit 3\n".encode(), mode=0o755)
        app_port = free_port()
        _, port = self.start(f"[Kovra-FPM]\napplications=failing\n[failing]\nprocess={program}\nnumberofprocess=3\n"
                             f"port={app_port}\n", fastcgi_port=app_port)
        self.assertTrue(wait_until(lambda: self.inst.read("starts.txt")))
        # No program takes the connections: PHP is refused at once rather than left waiting, and the port
        # stays the pool's between the starts.
        self.assert_refused_at_once(port)
        self.assert_port_kept_from_others(app_port)
        time.sleep(4.5)  # pauses of 1 s and 2 s: three starts per copy (at 100 ms each it was about 40)
        count = self.inst.read("starts.txt").count(b"start")
        self.assertGreaterEqual(count, 6)
        self.assertLessEqual(count, 12)
        log = self.inst.error_log()
        ended = f'[Plugin] FastCGI 进程池: failing : "{program}" ended '
        self.assertRegex(log, re.escape(ended) + r"\d+\.\d s after its start \(exit status 3\); started again in 1 s\.\r\n")
        self.assertIn(" s after its start (exit status 3); started again in 2 s.", log)
        # The copies fail together: their ends share one line a second.
        self.assertLess(log.count(ended), count)
        self.assertIn("more such ends not logged)", log)
        # The programs' error output, line by line.
        errors = log.count("[Plugin] FastCGI 进程池: failing : PHP Fatal error: broken setting\r\n")
        self.assertGreaterEqual(errors, count - 3)
        self.assertLessEqual(errors, count)

    def assert_port_kept_from_others(self, app_port):
        """No other local account can take the pool's port, not even by asking to share it."""
        if os.geteuid() != 0:
            return  # another account is only to be had as root
        try:
            nobody = pwd.getpwnam("nobody")
        except KeyError:
            self.skipTest("no account nobody to bind as")
        self.assertEqual(bind_as(nobody, app_port), ["127.0.0.1:refused", "0.0.0.0:refused"])

    def assert_refused_at_once(self, port):
        began = time.monotonic()
        client = RawClient(port)
        self.addCleanup(client.close)
        r = client.request("GET", "/t.php", f"pool:{port}")
        self.assertEqual(r.status, 502)
        # Well short of the 60 s a connection that is never answered would wait.
        self.assertLess(time.monotonic() - began, 20)

    def test_program_that_cannot_start_is_tried_again(self):
        # A program missing at first, put in place while the worker runs.
        os.makedirs(self.inst.path("php"))
        program = self.inst.path("php/php-cgi")
        app_port = free_port()
        worker, port = self.start(f"[Kovra-FPM]\napplications=broken\n[broken]\nprocess={program} -d x=1\n"
                                  f"port={app_port}\n", fastcgi_port=app_port)
        failed = f'[Plugin] FastCGI 进程池: broken : Cannot start "{program} -d x=1": No such file or directory; '
        self.assertTrue(wait_until(lambda: failed + "tried again in 1 s.\r\n" in self.inst.error_log()),
                        self.inst.error_log())
        self.assert_port_kept_from_others(app_port)
        self.assert_refused_at_once(port)
        second = re.escape(failed) + r"tried again in 2 s\. \(\d more such failures not logged\)\r\n"
        self.assertTrue(wait_until(lambda: re.search(second, self.inst.error_log())), self.inst.error_log())

        os.symlink(shutil.which("php-cgi"), program)
        self.assertTrue(wait_until(lambda: answers_200(port, "/t.php", f"pool:{port}"), 40, 0.2), self.inst.error_log())
        self.assertTrue(wait_until(lambda: len(php_programs(worker.pid)) == 5))
        # The five copies fail together: one line per pause, not one per copy and try.
        self.assertLessEqual(self.inst.error_log().count(failed), 6)


if __name__ == "__main__":
    unittest.main()
