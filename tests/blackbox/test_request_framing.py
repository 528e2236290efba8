"""Request framing through the real worker: what a lenient parser would let through is refused with
400 (414 for an over-long target, 501 for a transfer coding other than chunked) and the connection
closed; a path that decodes to a zero byte is refused with 400; host names choose sites without regard
to case or a trailing dot, and an absolute-form target's host wins over the Host header; a client that
half-closes after its answer is closed at once."""

import socket
import unittest

from kovra_harness import Installation, RawClient, free_port

# In place of a body: a status page, after which the connection goes on.
STATUS_PAGE = object()


class RequestFramingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.inst = Installation(sites=False)
        cls.port = free_port()
        for name in ("alpha", "beta"):
            cls.inst.write(f"{name}/index.html", f"{name} home".encode())
            cls.inst.write(f"{name}/page.txt", f"{name} page".encode())
        cls.inst.write_settings()
        cls.inst.write_site("Alpha.ini", "Alpha.Example", cls.port, doc_root=cls.inst.path("alpha"))
        cls.inst.write_site("Beta.ini", "beta.example", cls.port, doc_root=cls.inst.path("beta"))
        cls.inst.start_worker(cls.port)

    @classmethod
    def tearDownClass(cls):
        cls.inst.cleanup()

    def exchange(self, request):
        c = RawClient(self.port)
        self.addCleanup(c.close)
        c.send(request)
        return c, c.read_response()

    def test_framing_table(self):
        host = f"alpha.example:{self.port}"
        chunked_head = f"POST /page.txt HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding: chunked\r\n\r\n"
        post_head = f"POST /page.txt HTTP/1.1\r\nHost: {host}\r\n"
        # (what, request, status, body or None when refused)
        cases = [
            ("plain request", f"GET /page.txt HTTP/1.1\r\nHost: {host}\r\n\r\n", 200, b"alpha page"),
            ("target beyond the parser's 16-bit fields",
             f"GET /{'a' * 65535} HTTP/1.1\r\nHost: {host}\r\n\r\n", 414, None),
            ("blank before the colon",
             f"POST /page.txt HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding : chunked\r\n\r\n0\r\n\r\n", 400, None),
            ("blank inside a name", f"GET / HTTP/1.1\r\nHost: {host}\r\nX Y: 1\r\n\r\n", 400, None),
            ("non-token byte in a name", f"GET / HTTP/1.1\r\nHost: {host}\r\nX[1]: 1\r\n\r\n", 400, None),
            ("folded header line", f"GET / HTTP/1.1\r\nHost: {host}\r\nX-A: 1\r\n\tmore\r\n\r\n", 400, None),
            ("blank before the first header", f"GET / HTTP/1.1\r\n Host: {host}\r\n\r\n", 400, None),
            ("chunk data without CR LF", chunked_head + "3\r\nabcXY0\r\n\r\n", 400, None),
            ("chunk data with CR LF", chunked_head + "3\r\nabc\r\n0\r\n\r\n", 200, b"alpha page"),
            ("second Host header", f"GET / HTTP/1.1\r\nHost: {host}\r\nHost: beta.example\r\n\r\n", 400, None),
            ("chunked from an HTTP/1.0 client",
             f"POST /page.txt HTTP/1.0\r\nHost: {host}\r\nConnection: keep-alive\r\n"
             "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400, None),
            ("chunked twice in one header", post_head + "Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n",
             400, None),
            ("chunked in two headers",
             post_head + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400, None),
            ("Transfer-Encoding beside Content-Length",
             post_head + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", 400, None),
            ("another coding before chunked", post_head + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
             501, None),
            ("another coding alone", post_head + "Transfer-Encoding: gzip\r\n\r\n", 501, None),
            ("identity", post_head + "Transfer-Encoding: identity\r\n\r\n", 501, None),
            ("zero byte in the path", f"GET /page.txt%00.html HTTP/1.1\r\nHost: {host}\r\n\r\n", 400, STATUS_PAGE),
            ("zero byte at the end of the path", f"GET /page.txt%00 HTTP/1.1\r\nHost: {host}\r\n\r\n", 400,
             STATUS_PAGE),
            ("host in other letter case with a trailing dot",
             f"GET /page.txt HTTP/1.1\r\nHost: ALPHA.example.:{self.port}\r\n\r\n", 200, b"alpha page"),
            ("absolute-form target wins over Host",
             f"GET http://Beta.Example:{self.port}/page.txt HTTP/1.1\r\nHost: {host}\r\n\r\n", 200, b"beta page"),
            ("absolute-form target without a port",
             f"GET http://beta.example./ HTTP/1.1\r\nHost: {host}\r\n\r\n", 200, b"beta home"),
        ]
        for what, request, status, body in cases:
            with self.subTest(what):
                c, r = self.exchange(request.encode())
                self.assertEqual(r.status, status)
                if body is None:
                    self.assertEqual(r.header("Connection"), "close")
                    self.assertTrue(c.closed_by_peer())
                else:
                    if body is STATUS_PAGE:
                        self.assertIn(str(status).encode(), r.body)
                    else:
                        self.assertEqual(r.body, body)
                    # The connection goes on: a second request on it is answered.
                    c.send(f"GET /page.txt HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
                    self.assertEqual(c.read_response().body, b"alpha page")

    def test_half_closed_client_is_closed_once_answered(self):
        # The end of stream often arrives with the last request's bytes: a read that takes the bytes
        # must not leave it unseen until the idle timeout (a minute) closes the connection.
        request = f"GET /page.txt HTTP/1.1\r\nHost: beta.example:{self.port}\r\n\r\n".encode()
        for attempt in range(30):
            with self.subTest(attempt=attempt):
                c = RawClient(self.port, timeout=10)
                try:
                    c.send(request)
                    self.assertEqual(c.read_response().status, 200)
                    c.send(request)
                    c.sock.shutdown(socket.SHUT_WR)
                    self.assertEqual(c.read_response().body, b"beta page")
                    self.assertTrue(c.closed_by_peer(timeout=10))
                finally:
                    c.close()


if __name__ == "__main__":
    unittest.main()
