"""The host side of the plug-in interface through the real worker and test plug-ins."""

import hashlib
import os
import shutil
import socket
import time
import unittest

from kovra_harness import Installation, RawClient, free_port, wait_until

PLUGIN_DIR = os.environ.get("KOVRA_TEST_PLUGIN_DIR", "")
LIMIT_BODY_KIB = 1024


def chunk(data):
    return f"{len(data):x}\r\n".encode() + data + b"\r\n"


def until_closed(client):
    """What the server sends until it closes the connection (after what was read already)."""
    data, client.buffer = client.buffer, b""
    client.sock.settimeout(10)
    try:
        while True:
            piece = client.sock.recv(65536)
            if not piece:
                return data
            data += piece
    except ConnectionResetError:
        return data


class PluginHostTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.inst = Installation(sites=False)
        for variant in ("full", "refuse", "no_descriptor", "throw", "never_waits"):
            shutil.copy(os.path.join(PLUGIN_DIR, f"test_{variant}.so"), cls.inst.path("Plugins"))
        cls.port = free_port()
        cls.host = f"plug:{cls.port}"
        cls.inst.write("site/index.html", b"home")
        cls.inst.write_settings(
            LoadedPlugins="test_refuse.so,test_full.so,missing.so,,../evil.so,test_no_descriptor.so,test_throw.so,"
                          "test_never_waits.so",
            LimitBodySize=LIMIT_BODY_KIB,
            sections="[Handler]\nreg_ext=tp,nop,tt,qk\ntp=TestPlugin\nnop=NoSuchPlugin\ntt=ThrowPlugin\nqk=QuickPlugin\n")
        cls.inst.write_site("Plug.ini", "plug", cls.port, doc_root=cls.inst.path("site"), run_level="Exec",
                            extra="[Test]\nvalue=" + "v" * 400 + "\n")
        cls.inst.write_site("Static.ini", "static", cls.port, doc_root=cls.inst.path("site"))
        cls.worker = cls.inst.start_worker(cls.port)
        wait_until(lambda: "Initialization Sequence Completed" in cls.inst.error_log())

    @classmethod
    def tearDownClass(cls):
        cls.inst.cleanup()

    def request(self, query, method="GET", body=b"", headers=(), host=None, path="/x.tp"):
        c = RawClient(self.port)
        self.addCleanup(c.close)
        return c, c.request(method, f"{path}?{query}", host or self.host, headers, body)

    def test_loading_log_lines(self):
        log = self.inst.error_log()
        self.assertIn("[Plugin] Error loading Plugin: missing.so\r\n", log)
        self.assertIn("[Plugin] Error loading Plugin: \r\n", log)
        self.assertIn("[Plugin] Error loading Plugin: ../evil.so\r\n", log)
        self.assertIn("[Plugin] Error loading Plugin: test_no_descriptor.so, Cannot locate GetPluginDesc().", log)
        # Plug-in text is split into lines of its own: nothing can forge a line.
        self.assertIn("- - [Plugin] test plugin version 4\r\n", log)
        self.assertRegex(log, r"- - \[Plugin\] 2020-01-01 00:00:00 - - \[ Core \] forged\r\n")

    def test_dispatch_rules(self):
        _, r = self.request("hooks", host=f"static:{self.port}")
        self.assertEqual(r.status, 403)  # run_level static
        _, r = self.request("", path="/x.nop")
        self.assertEqual(r.status, 500)
        self.assertIn('[Worker] Error: No available handler for "nop"', self.inst.error_log())

    def test_procedures_that_never_wait_run_on_the_io_thread(self):
        # A plug-in that may block gets a plug-in thread; one that said it never waits is called at once.
        for path, thread in (("/x.tp", "kovra-plugin"), ("/x.qk", "kovra-io-")):
            with self.subTest(path=path):
                _, r = self.request("thread", path=path)
                self.assertEqual(r.status, 200)
                self.assertTrue(r.body.decode().startswith(thread), r.body)
        _, r = self.request("vars", path="/x.qk")
        self.assertEqual(r.status, 200)

    def test_server_variables(self):
        _, r = self.request("vars", headers=[("User-Agent", "ua/1"), ("Cookie", "a=1; b=2"),
                                              ("X-Long", "L" * 5000)])
        values = dict(line.split("=", 1) for line in r.body.decode().splitlines() if "=" in line)
        self.assertEqual(values["SERVER_PORT[1]"], str(self.port))
        self.assertEqual(values["HTTPS[1]"], "off")
        self.assertEqual(values["GATEWAY_INTERFACE[1]"], "CGI/1.1")
        self.assertEqual(values["SERVER_SOFTWARE[1]"], "Kovra/0.4.6")
        self.assertEqual(values["HTTP_COOKIE[1]"], "a=1; b=2")
        self.assertEqual(values["HTTP_USER_AGENT[1]"], "ua/1")
        self.assertEqual(values["http_user_agent[0]"], "")
        self.assertEqual(values["SCRIPT_NAME[1]"], "/x.tp")
        self.assertEqual(values["QUERY_STRING[1]"], "vars")
        self.assertEqual(values["REQUEST_URI[1]"], "/x.tp?vars")
        self.assertEqual(values["CONTENT_LENGTH[1]"], "0")
        self.assertEqual(values["SERVER_PROTOCOL[1]"], "HTTP/1.1")
        self.assertEqual(values["SERVER_NAME[1]"], self.host)
        self.assertEqual(values["REMOTE_ADDR[1]"], "127.0.0.1")
        self.assertTrue(values["SCRIPT_FILENAME[1]"].endswith("/site/x.tp"))
        self.assertEqual(values["AUTH_TYPE[0]"], "")
        self.assertIn("HTTP_COOKIE[1]", values)
        self.assertEqual(len(values["HTTP_X_LONG[1]"]), 2047)  # bounded, never past the buffer
        self.assertNotIn("!", "".join(values))
        all_http = r.body.decode().split("ALL_HTTP[1]=", 1)[1]
        self.assertTrue(all_http.startswith("HTTP_HOST:" + self.host))

    def test_variable_set_in_one_call(self):
        cookie = "; ".join(f"c{i}=" + "v" * 85 for i in range(45))  # 4 KiB, past the 2047 of a by-name call
        headers = [("User-Agent", "ua/1"), ("Cookie", cookie), ("X-Long", "L" * 5000), ("X_Under", "no"),
                   ("Content-Type", "multipart/form-data; note=" + "n" * 2100 + "; boundary=b0und")]
        _, by_name = self.request("vars", headers=headers)
        _, r = self.request("varset", headers=headers)
        self.assertEqual(r.status, 200)
        size = len(r.body)
        # Too small (16 bytes, then one byte short): 0 and the size needed; room for it: 1 and the set.
        self.assertEqual(r.header("X-Set"), f"0 {size} 0 {size} 1 {size}")
        self.assertTrue(r.body.endswith(b"\n\n"))  # the NUL after the last entry
        entries = [line.split("=", 1) for line in r.body.decode()[:-1].split("\n")[:-1]]
        names = [name for name, _ in entries]
        self.assertEqual(len(set(n for n in names if not n.startswith("HTTP_"))), len(
            [n for n in names if not n.startswith("HTTP_")]), "each named variable once")
        values = dict(entries)
        # Every header whole, in arrival order, the cookies last; a name with "_" gives none.
        self.assertEqual([entry for entry in entries if entry[0].startswith("HTTP_")], [
            ["HTTP_HOST", self.host], ["HTTP_USER_AGENT", "ua/1"], ["HTTP_X_LONG", "L" * 5000],
            ["HTTP_CONTENT_TYPE", headers[4][1]], ["HTTP_COOKIE", cookie]])
        self.assertEqual(values["CONTENT_TYPE"], headers[4][1])
        # The other variables as a call by name gives them.
        named = dict(line.split("=", 1) for line in by_name.body.decode().splitlines() if "=" in line)
        for name in ("SERVER_PORT", "HTTPS", "GATEWAY_INTERFACE", "SERVER_ADMIN", "SERVER_SOFTWARE", "SERVER_NAME",
                     "SCRIPT_NAME", "SCRIPT_FILENAME", "DOCUMENT_URI", "REQUEST_FILENAME", "REQUEST_METHOD",
                     "SERVER_PROTOCOL", "REDIRECT_STATUS", "REMOTE_ADDR", "REMOTE_HOST", "PATH_TRANSLATED",
                     "LOCAL_ADDR", "SERVER_ADDR", "DOCUMENT_ROOT", "CONTENT_LENGTH"):
            self.assertEqual(values[name], named[f"{name}[1]"], name)
        self.assertEqual((values["QUERY_STRING"], values["REQUEST_URI"], values["URL"]),
                         ("varset", "/x.tp?varset", "/x.tp?varset"))
        self.assertEqual(values["Kovra_ClientProtocol"], "HTTP/1.1")
        self.assertTrue(values["REMOTE_PORT"].isdigit())

    def test_body_reading(self):
        for size, query in ((0, "echo"), (1, "echo"), (100_000, "echo"), (30, "echo-small")):
            with self.subTest(size=size):
                body = os.urandom(size)
                _, r = self.request(query, method="POST", body=body)
                self.assertEqual(hashlib.sha256(r.body).digest(), hashlib.sha256(body).digest())
        _, r = self.request("echo", method="POST", body=b"x" * 100_000)
        self.assertEqual(r.header("X-Reads"), "3")

    def test_plugin_heads(self):
        _, r = self.request("head")
        self.assertEqual((r.status, r.reason), (404, "Not Found Here"))
        self.assertEqual(r.names(), ["Server", "Date", "X-A", "content-length", "X-Ctl", "Connection"])
        self.assertEqual(r.header("X-A"), "one ")
        self.assertEqual(r.body, b"hello")
        _, r = self.request("bad-status")
        self.assertEqual(r.status, 502)
        c, r = self.request("chunked")
        self.assertEqual(r.body, b"hello world")
        self.assertEqual(c.request("GET", "/index.html", self.host).body, b"home")  # keep-alive goes on
        c, r = self.request("close", headers=[("Connection", "keep-alive")])
        self.assertEqual(r.header("Connection"), "CLOSE")
        self.assertEqual([n for n in r.names() if n == "Connection"], ["Connection"])
        self.assertTrue(c.closed_by_peer())

    def test_status_pages_from_plugins(self):
        _, r = self.request("status")
        self.assertEqual(r.status, 418)
        self.assertIn("<li>teapot 418 - Unknown</li>", r.body.decode())
        _, r = self.request("empty-status")
        self.assertEqual((r.status, r.reason, r.body), (999, "Unknown", b""))

    def test_answers_without_a_body_leave_nothing_for_the_next_request(self):
        # (query, method, status): a page, a length or bytes written after the head never go out.
        cases = [
            ("status-204", "GET", 204),
            ("head-204", "GET", 204),
            ("chunked", "HEAD", 200),
        ]
        for query, method, status in cases:
            with self.subTest(query=query, method=method):
                c = RawClient(self.port)
                self.addCleanup(c.close)
                answer, following = c.pipelined(self.host, [(method, f"/x.tp?{query}"), ("GET", "/index.html")])
                self.assertEqual(answer.status, status)
                self.assertIsNone(answer.header("Transfer-Encoding"))
                self.assertIsNone(answer.header("Content-Length"))
                self.assertEqual((following.status, following.body), (200, b"home"))

    def test_ending_a_request_twice_leaves_the_next_request_alone(self):
        big = b"b" * 3_000_000
        self.inst.write("site/big.bin", big)
        for _ in range(5):
            c = RawClient(self.port)
            self.addCleanup(c.close)
            c.send(f"GET /x.tp?double-end HTTP/1.1\r\nHost: {self.host}\r\n\r\n"
                   f"GET /big.bin HTTP/1.1\r\nHost: {self.host}\r\n\r\n")
            self.assertEqual(c.read_response().status, 404)
            r = c.read_response()
            self.assertEqual((r.status, len(r.body)), (200, len(big)))
            self.assertEqual(c.request("GET", "/index.html", self.host).body, b"home")

    def test_site_setting_and_connection_count(self):
        _, r = self.request("setting")
        self.assertEqual(r.body.decode(), "259:" + "v" * 20 + "|")
        _, r = self.request("count")
        self.assertGreaterEqual(int(r.body), 1)

    def test_hooks(self):
        for path in ("/hook-answer.html", "/hook-answer-continue.html"):
            c, r = self.request("", path=path)
            self.assertEqual(r.status, 403, path)
            self.assertIn("<li>hooked</li>", r.body.decode())
            # Nothing more follows on the connection: the next request gets its own answer.
            c.send(f"GET /hook-answer.html HTTP/1.1\r\nHost: {self.host}\r\n\r\n")
            self.assertEqual(c.read_response().status, 403)
        c = RawClient(self.port)
        self.addCleanup(c.close)
        c.send(f"GET /hook-disconnect HTTP/1.1\r\nHost: {self.host}\r\n\r\n")
        self.assertTrue(c.closed_by_peer())
        _, r = self.request("hooks")
        counts = [int(n) for n in r.body.split()]
        self.assertTrue(all(n > 0 for n in counts[:5]), counts)  # accept, close, request, finish, send

    def test_body_hook_answer_is_the_requests_only_answer(self):
        # The body hook answers at the mark in the body's first piece, which ends the request. The
        # rest of the body is passed over and the next request on the connection is answered, or
        # the connection closes (the answer said so, or the rest outgrows LimitBodySize): never a
        # second answer to the ended request.
        over_limit = (LIMIT_BODY_KIB + 64) * 1024
        cases = [  # (framing, bytes after the mark, extra header, the connection goes on)
            ("length", 200_000, None, True),
            ("chunked", 200_000, None, True),
            ("chunked", over_limit, None, False),
            ("length", 200_000, ("Connection", "close"), False),
        ]
        for framing, rest, header, goes_on in cases:
            with self.subTest(framing=framing, rest=rest, header=header):
                c = RawClient(self.port)
                self.addCleanup(c.close)
                mark = b"!answer!"
                head = f"POST /index.html HTTP/1.1\r\nHost: {self.host}\r\n"
                if header:
                    head += f"{header[0]}: {header[1]}\r\n"
                head += (f"Content-Length: {len(mark) + rest}\r\n" if framing == "length"
                         else "Transfer-Encoding: chunked\r\n")
                c.send(head.encode() + b"\r\n" + (mark if framing == "length" else chunk(mark)))
                r = c.read_response()
                self.assertEqual(r.status, 403)
                self.assertIn("<li>body hook</li>", r.body.decode())
                piece = b"r" * 65536
                try:
                    for sent in range(0, rest, len(piece)):
                        part = piece[:rest - sent]
                        c.send(part if framing == "length" else chunk(part))
                    if framing == "chunked":
                        c.send(b"0\r\n\r\n")
                except (BrokenPipeError, ConnectionResetError):
                    self.assertFalse(goes_on)
                if goes_on:
                    self.assertEqual(c.request("GET", "/index.html", self.host).body, b"home")
                else:
                    self.assertEqual(until_closed(c), b"")

    def test_exceptions_from_a_plugin_stop_at_the_host(self):
        # A C++ plug-in lets exceptions out of its hooks and its request procedure: the request ends
        # with 500 (or, once its answer has begun, the connection closes), error.log gets one line,
        # and the worker goes on serving.
        cases = [  # (what throws, method, target, body, status; None: cut after the head)
            ("the request hook", "GET", "/hook-throw.html", b"", 500),
            ("the body hook", "POST", "/index.html", b"!throw!" + b"b" * 1000, 500),
            ("the request procedure", "GET", "/x.tt?now", b"", 500),
            ("the request procedure", "GET", "/x.tt?after-head", b"", None),
        ]
        for subject, method, target, body, status in cases:
            with self.subTest(target=target):
                lines_before = self.inst.error_log().count(" threw: ")
                c = RawClient(self.port)
                self.addCleanup(c.close)
                if status is not None:
                    self.assertEqual(c.request(method, target, self.host, body=body).status, status)
                else:
                    c.send(f"{method} {target} HTTP/1.1\r\nHost: {self.host}\r\n\r\n")
                    head, _, rest = until_closed(c).partition(b"\r\n\r\n")
                    self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
                    self.assertEqual(rest, b"partial")  # and no page after it
                self.assertTrue(wait_until(lambda: self.inst.error_log().count(" threw: ") > lines_before))
                time.sleep(0.2)
                log = self.inst.error_log()
                self.assertEqual(log.count(" threw: "), lines_before + 1)
                self.assertIn(f"[Worker] Error: {subject} of test_throw.so threw: ", log)
                self.assertIsNone(self.worker.poll())
                _, r = self.request("", path="/index.html")
                self.assertEqual(r.body, b"home")

    def test_client_gone_while_the_plugin_works(self):
        # The plug-in keeps asking for path variables while the client goes away: the close event
        # frees the request's buffers meanwhile, and the connection's slot is given back.
        for _ in range(5):
            c = RawClient(self.port)
            c.send(f"GET /x.tp?vars-until-gone HTTP/1.1\r\nHost: {self.host}\r\n\r\n")
            time.sleep(0.2)  # lets the plug-in start; the test holds without it, only weaker
            c.close()

        def connection_count():
            c = RawClient(self.port)
            try:
                return int(c.request("GET", "/x.tp?count", self.host).body)
            finally:
                c.close()

        self.assertTrue(wait_until(lambda: connection_count() == 1, timeout=30))
        _, r = self.request("", path="/index.html")
        self.assertEqual(r.body, b"home")

    def test_send_hook_ending_a_file_transfer(self):
        # The hook ends the request when the head of a large file has gone out, while the file's
        # first window is still being sent. The next request's file must never leak into it.
        size = 5 * 1024 * 1024
        stopped = bytes(range(256)) * (size // 256)
        self.inst.write("site/send-stop.bin", stopped)
        self.inst.write("site/other.bin", b"\xee" * size)
        c = RawClient(self.port)
        self.addCleanup(c.close)
        c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 * 1024)
        c.send(f"GET /send-stop.bin HTTP/1.1\r\nHost: {self.host}\r\n\r\n"
               f"GET /other.bin HTTP/1.1\r\nHost: {self.host}\r\n\r\n")
        time.sleep(0.5)  # lets the worker take up the second request, when it would; not needed to pass
        received = b""
        c.sock.settimeout(10)
        while True:
            chunk = c.sock.recv(65536)
            if not chunk:
                break
            received += chunk
        head, _, body = received.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 200"), head[:40])
        self.assertEqual(body, stopped[:len(body)])  # bytes of the file asked for, and nothing else

    def test_misbehaving_plugin_never_crashes_the_host(self):
        c = RawClient(self.port)
        self.addCleanup(c.close)
        c.send(f"GET /x.tp?misbehave HTTP/1.1\r\nHost: {self.host}\r\n\r\n")
        self.assertTrue(c.closed_by_peer())
        _, r = self.request("", path="/index.html")
        self.assertEqual(r.body, b"home")


if __name__ == "__main__":
    unittest.main()
