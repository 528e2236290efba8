"""The worker serving static sites over HTTP: request road, status pages, logs, large files."""

import errno
import hashlib
import os
import re
import socket
import subprocess
import unittest

from kovra_harness import Installation, RawClient, free_port, wait_until

SEND_BLOCK_LIMIT = 4194303


class StaticSiteTest(unittest.TestCase):
    """One worker per class on a fixture site; every test uses its own paths."""

    @classmethod
    def setUpClass(cls):
        cls.inst = Installation(sites=False)
        cls.port = free_port()
        cls.host = f"alpha:{cls.port}"
        root = cls.inst.path("site")
        cls.root = root
        cls.inst.write("site/index.html", b"<h1>home</h1>")
        cls.inst.write("site/sub/index.html", b"sub index")
        cls.inst.write("site/docs/a b c.txt", b"spaced")
        cls.inst.write("site/docs/c++.txt", b"plus signs")
        cls.inst.write("site/note.txt", b"<script>alert(1)</script>")
        cls.inst.write("site/README", b"no dot")
        cls.inst.write("site/style.CSS", b"body{}")
        os.makedirs(cls.inst.path("site/empty"))
        os.mkfifo(cls.inst.path("site/pipe.txt"))
        cls.inst.write("outside.txt", b"secret")
        cls.files = {}
        for size in (SEND_BLOCK_LIMIT - 1, SEND_BLOCK_LIMIT, SEND_BLOCK_LIMIT + 1, 10_000_000):
            data = os.urandom(size)
            cls.inst.write(f"site/big{size}.bin", data)
            cls.files[size] = hashlib.sha256(data).hexdigest()
        cls.inst.write_settings(LimitBodySize=1,
                                sections="[Handler]\nreg_ext=php,,cgi,\nphp=FastCGI\n")
        cls.inst.write_site("Alpha.INI", "alpha", cls.port, doc_root=root)
        cls.inst.write_site("Beta.ini", "127.0.0.1", cls.port, doc_root=root, default_pages="missing.html")
        cls.worker = cls.inst.start_worker(cls.port)

    @classmethod
    def tearDownClass(cls):
        cls.inst.cleanup()

    def client(self):
        c = RawClient(self.port)
        self.addCleanup(c.close)
        return c

    def get(self, path, method="GET", host=None, headers=(), version="HTTP/1.1", body=b""):
        return self.client().request(method, path, self.host if host is None else host, headers, body, version)

    def test_whole_file_head_in_order(self):
        r = self.get("/index.html")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.body, b"<h1>home</h1>")
        self.assertEqual(r.names(), ["Server", "Date", "Content-Type", "Last-Modified", "ETag", "Content-Length",
                                     "Accept-Ranges", "Connection"])
        self.assertEqual(r.header("Server"), "Kovra/0.4.6")
        self.assertEqual(r.header("Content-Type"), "text/html")
        self.assertEqual(r.header("Connection"), "Keep-Alive")
        self.assertRegex(r.header("Date"), r"^[A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT$")
        self.assertRegex(r.header("ETag"), r'^"[0-9a-f]{24}-[0-9a-f]+-[0-9a-f]+"$')
        head = self.get("/index.html", method="HEAD")
        self.assertEqual(head.names(), r.names())
        self.assertEqual(head.header("Content-Length"), "13")

    def test_head_gets_no_body_even_for_status_pages(self):
        c = self.client()
        r = c.request("HEAD", "/nothing-here", self.host)
        self.assertEqual(r.status, 404)
        self.assertGreater(int(r.header("Content-Length")), 0)
        # The next answer on the same connection starts right away: no stray body bytes came.
        r2 = c.request("GET", "/index.html", self.host)
        self.assertEqual((r2.status, r2.body), (200, b"<h1>home</h1>"))

    def test_status_page(self):
        r = self.get("/nothing-here")
        self.assertEqual((r.status, r.reason), (404, "Not Found"))
        self.assertEqual(r.header("Content-Type"), "text/html; charset=utf-8")
        page = r.body.decode("utf-8")
        self.assertIn("<title>404 - Not Found</title>", page)
        self.assertIn("<li>您所请求的资源在本服务器上无法找到。</li>", page)
        self.assertIn("<h2>HTTP错误 404 - Not Found<br/>Kovra Web Server</h2>", page)

    def test_content_types_and_default_pages(self):
        cases = [
            ("/", 200, "text/html", b"<h1>home</h1>"),
            ("/sub/", 200, "text/html", b"sub index"),
            ("/docs/a%20b%20c.txt", 200, "text/plain", b"spaced"),
            # "+" in a path is a plus sign, not a blank.
            ("/docs/c++.txt", 200, "text/plain", b"plus signs"),
            ("/docs/c%2B%2B.txt", 200, "text/plain", b"plus signs"),
            ("/docs/a+b+c.txt", 404, "text/html; charset=utf-8", None),
            # The type is that of the file served, not of the request's text.
            ("/note%2etxt", 200, "text/plain", b"<script>alert(1)</script>"),
            ("/note%2Etxt?x=.html", 200, "text/plain", b"<script>alert(1)</script>"),
            ("/README", 200, "text/html", b"no dot"),
            ("/style.CSS", 200, "text/css", b"body{}"),
        ]
        for path, status, content_type, body in cases:
            with self.subTest(path=path):
                r = self.get(path)
                self.assertEqual((r.status, r.header("Content-Type")), (status, content_type))
                if body is not None:
                    self.assertEqual(r.body, body)

    def test_directory_redirect_and_listing(self):
        self.assertEqual(self.get("/sub").body, b"sub index")  # a default page needs no redirect
        r = self.get("/empty")
        self.assertEqual(r.status, 301)
        self.assertEqual(r.header("Location"), f"http://{self.host}/empty/")
        self.assertEqual(r.header("Content-Length"), "0")
        self.assertEqual(self.get("/empty", host="evil.example/x:1").status, 400)
        listing = self.get("/empty/")
        self.assertEqual(listing.status, 200)
        self.assertEqual(listing.header("Content-Type"), "text/html; charset=utf-8")

    def test_site_choice(self):
        self.assertEqual(self.get("/", host="").status, 400)
        self.assertEqual(self.get("/", host="Alpha.").status, 200)  # DNS names: no case, trailing dot optional
        self.assertEqual(self.get("/", host="alpha2").status, 400)
        self.assertEqual(self.get("/", host="alpha").status, 200)  # the port part is not compared
        c = self.client()
        c.send("GET / HTTP/1.1\r\n\r\n")
        self.assertEqual(c.read_response().status, 400)
        # The second site lists the root: its default page does not exist.
        self.assertEqual(self.get("/", host=f"127.0.0.1:{self.port}").status, 200)

    def test_request_paths_stay_inside_the_root(self):
        for path in ("/../outside.txt", "/..%2f..%2foutside.txt", "/%2e%2e/outside.txt", "/..%5coutside.txt",
                     "/sub/../../outside.txt", "/....//outside.txt"):
            with self.subTest(path=path):
                r = self.get(path)
                self.assertNotEqual(r.body, b"secret")
                self.assertIn(r.status, (403, 404))
        self.assertEqual(self.get("/index.html%00.png").status, 400)  # never cut at the zero byte

    def test_refusals(self):
        cases = [
            ("GET", "/index.html.", "HTTP/1.1", 403),
            ("PUT", "/index.html", "HTTP/1.1", 501),
            ("get", "/index.html", "HTTP/1.1", 501),
            ("BREW", "/index.html", "HTTP/1.1", 501),
            ("GET", "/pipe.txt", "HTTP/1.1", 403),
            ("GET", "/x.php", "HTTP/1.1", 500),
            ("GET", "/x.PHP", "HTTP/1.1", 500),
            ("GET", "/README?" + "q" * 2040, "HTTP/1.1", 414),  # uri_path of 2048 bytes
            ("GET", "/README?" + "q" * 2039, "HTTP/1.1", 200),  # 2047 bytes
        ]
        for method, path, version, status in cases:
            with self.subTest(method=method, path=path[:30]):
                self.assertEqual(self.get(path, method=method, version=version).status, status)
        self.assertTrue(wait_until(lambda: '[Worker] Error: No available handler for "php"' in self.inst.error_log()))

    def test_versions_and_keep_alive(self):
        c = self.client()
        r = c.request("GET", "/index.html", self.host, version="HTTP/1.0")
        self.assertEqual(r.raw_head.split(b"\r\n")[0], b"HTTP/1.1 200 OK")
        self.assertEqual(r.header("Connection"), "close")
        self.assertTrue(c.closed_by_peer())
        c = self.client()
        r = c.request("GET", "/index.html", self.host, headers=[("Connection", "keep-alive")], version="HTTP/1.0")
        self.assertEqual(r.header("Connection"), "Keep-Alive")
        self.assertEqual(c.request("GET", "/README", self.host).body, b"no dot")
        c = self.client()
        r = c.request("GET", "/index.html", self.host, version="HTTP/2.0")
        self.assertEqual((r.status, r.header("Connection")), (505, "close"))
        self.assertTrue(c.closed_by_peer())

    def test_malformed_requests_get_an_answer(self):
        for raw in (b"GARBAGE\r\n\r\n", b"GET /\r\n\r\n", b"GET / HTTP/1.1\r\nHost: a\r\nBad Header\r\n\r\n",
                    b"GET / HTTP/1.1\r\nHost: x\r\n" + b"X-Big: " + b"a" * 100000 + b"\r\n\r\n"):
            with self.subTest(raw=raw[:30]):
                c = self.client()
                c.send(raw)
                r = c.read_response()
                self.assertIn(r.status, (400, 431, 501, 505))
                self.assertEqual(r.header("Connection"), "close")
                self.assertTrue(c.closed_by_peer())

    def test_pipelined_requests_answer_in_order(self):
        c = self.client()
        c.send(f"GET /README HTTP/1.1\r\nHost: {self.host}\r\n\r\n"
               f"GET /nothing HTTP/1.1\r\nHost: {self.host}\r\n\r\n"
               f"GET /index.html HTTP/1.1\r\nHost: {self.host}\r\n\r\n")
        self.assertEqual(c.read_response().body, b"no dot")
        self.assertEqual(c.read_response().status, 404)
        self.assertEqual(c.read_response().body, b"<h1>home</h1>")

    def test_body_limit(self):
        ok = self.get("/index.html", method="POST", body=b"x" * 1024)
        self.assertEqual(ok.status, 200)
        c = self.client()
        r = c.request("POST", "/index.html", self.host, body=b"x" * 1025)
        self.assertEqual((r.status, r.header("Connection")), (413, "close"))
        self.assertTrue(c.closed_by_peer())
        c = self.client()
        c.send(f"POST /index.html HTTP/1.1\r\nHost: {self.host}\r\nTransfer-Encoding: chunked\r\n\r\n"
               "400\r\n" + "y" * 1024 + "\r\n1\r\nz\r\n0\r\n\r\n")
        self.assertEqual(c.read_response().status, 413)
        self.assertTrue(wait_until(lambda: os.listdir(self.inst.path("UploadTemp")) == []))

    def test_large_files_byte_for_byte(self):
        for size, digest in self.files.items():
            with self.subTest(size=size):
                c = self.client()
                r = c.request("GET", f"/big{size}.bin", self.host)
                self.assertEqual(int(r.header("Content-Length")), size)
                self.assertEqual(hashlib.sha256(r.body).hexdigest(), digest)
                # The connection takes the next request after the last window.
                self.assertEqual(c.request("GET", "/README", self.host).body, b"no dot")
        head = self.get(f"/big{10_000_000}.bin", method="HEAD")
        self.assertEqual(head.header("Content-Length"), "10000000")

    def test_client_leaving_mid_transfer_keeps_the_worker(self):
        for _ in range(5):
            s = socket.create_connection(("127.0.0.1", self.port))
            s.sendall(f"GET /big10000000.bin HTTP/1.1\r\nHost: {self.host}\r\n\r\n".encode())
            s.recv(1000)
            s.close()
        self.assertEqual(self.get("/README").body, b"no dot")
        self.assertIsNone(self.worker.poll())

    def test_many_connections_at_once(self):
        clients = [RawClient(self.port) for _ in range(300)]
        try:
            for c in clients:
                c.send(f"GET /README HTTP/1.1\r\nHost: {self.host}\r\n\r\n")
            for c in clients:
                self.assertEqual(c.read_response().body, b"no dot")
        finally:
            for c in clients:
                c.close()

    def test_real_client(self):
        out = subprocess.run(["curl", "-s", "-o", "-", "-w", "%{http_code}", "--resolve",
                              f"alpha:{self.port}:127.0.0.1", f"http://alpha:{self.port}/docs/a%20b%20c.txt"],
                             capture_output=True, timeout=20)
        self.assertEqual(out.stdout, b"spaced200")

    def test_access_log_lines(self):
        self.get("/README?x=1&y=%20")
        self.get("/nothing")
        self.get("/", host="nobody")  # no site chosen: no line
        pattern = (r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d - - 127\.0\.0\.1:\d+ GET /README\?x=1&y=%20 200 OK\r$")
        # A line is written once its answer has gone out, so it may follow the answer by a moment.
        self.assertTrue(wait_until(lambda: re.search(pattern, self.inst.read("WebLogs/Alpha.log").decode(), re.M)))
        self.assertTrue(wait_until(lambda: "GET /nothing 404 Not Found\r\n" in self.inst.read("WebLogs/Alpha.log").decode()))
        log = self.inst.read("WebLogs/Alpha.log").decode()
        self.assertNotIn("nobody", log)


class StartupTest(unittest.TestCase):
    def setUp(self):
        self.inst = Installation(sites=False)
        self.addCleanup(self.inst.cleanup)

    def test_start_up_log_lines(self):
        port = free_port()
        self.inst.write_site("MyWeb.ini", "localhost", port)
        self.inst.start_worker(port)
        self.assertTrue(wait_until(lambda: "[Worker] Initialization Sequence Completed." in self.inst.error_log()))
        steps = ["[Worker] Loading MIME Types...", "[Worker] Loading Virtual Hosts...", "[Worker] Loading Handlers...",
                 "[Worker] Loading SSL...", "[Worker] Loading Server...", "[Worker] Loading Plugins...",
                 "[Worker] Initialization Sequence Completed."]
        lines = [line[24:] for line in self.inst.error_log().split("\r\n") if len(line) >= 24]
        self.assertEqual([l for l in lines if l in steps], steps)

    def test_no_site_ends_with_10007(self):
        result = self.inst.run("/worker")
        self.assertEqual(result.returncode, 10007 & 0xFF)
        self.assertIn("[Worker] No configured server. Shutting down...\r\n\r\n", self.inst.error_log())

    def test_invalid_sites_are_skipped(self):
        self.inst.write("Hosts/a.ini", "[VirtualHost]\nport=1\ndoc_root=/tmp\ndefault_pages=x\n")
        self.inst.write("Hosts/b.ini", "[VirtualHost]\nhost=b\nport=0\ndoc_root=/tmp\ndefault_pages=x\n")
        self.inst.write("Hosts/c.ini", "[VirtualHost]\nhost=c\nport=1\ndefault_pages=x\n")
        self.assertEqual(self.inst.run("/worker").returncode, 23)
        log = self.inst.error_log()
        self.assertIn("[Vhosts] Error while loading vhost: a.ini, invalid host.", log)
        self.assertIn("[Vhosts] Error while loading vhost: c.ini, invalid doc_root.", log)
        self.assertIn("b.ini", log)

    def test_port_in_use(self):
        """Whoever holds the port, the worker does not start: a plain listening socket, a group of
        sockets that share the port through SO_REUSEPORT, or another worker (whose own sockets
        share it among its threads)."""
        def plain_socket():
            taken = socket.socket()
            taken.bind(("0.0.0.0", 0))
            taken.listen()
            return taken, taken.getsockname()[1], taken.close

        def reuse_port_group():
            taken = socket.socket()
            taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
            taken.bind(("0.0.0.0", 0))
            taken.listen()
            return taken, taken.getsockname()[1], taken.close

        def running_worker():
            other = Installation(sites=False)
            port = free_port()
            other.write_site("MyWeb.ini", "localhost", port)
            other.start_worker(port)
            return other, port, other.cleanup

        reason = os.strerror(errno.EADDRINUSE)
        for holder in (plain_socket, reuse_port_group, running_worker):
            with self.subTest(holder=holder.__name__):
                _, port, release = holder()
                try:
                    inst = Installation(sites=False)
                    self.addCleanup(inst.cleanup)
                    inst.write_site("MyWeb.ini", "localhost", port)
                    inst.write_site("Shop.ini", "shop.test", port)
                    result = inst.run("/worker")
                finally:
                    release()
                self.assertEqual(result.returncode, 23)
                # The reason is the system's own text, followed by where the server was to listen and
                # which site file asked for it.
                where = f"(0.0.0.0:{port} for HTTP, asked for by Hosts/MyWeb.ini and 1 other site)"
                self.assertRegex(inst.error_log(), r"(?m)\[Worker\] Error\(10007\) - Unable to start server #1 : " +
                                 re.escape(f"{reason} {where}") + r"\r?$")

if __name__ == "__main__":
    unittest.main()
