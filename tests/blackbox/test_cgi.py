"""The CGI plug-in through the real worker: shell, Python and PHP programs behind mapped extensions."""

import hashlib
import os
import socket
import threading
import unittest

from kovra_harness import Installation, RawClient, free_port, program_launcher, wait_until

PHP_CGI = "/usr/bin/php-cgi"

ENV_SCRIPT = r"""#!/bin/sh
printf 'Content-Type: text/plain\r\n\r\n'
/bin/cat /proc/$$/environ
"""

# Reports the sha256 of its input in a header and answers with QUERY_STRING bytes of a fixed pattern.
HASH_SCRIPT = r"""#!/usr/bin/python3
import hashlib, os, sys
data = sys.stdin.buffer.read()
size = int(os.environ.get("QUERY_STRING") or 0)
body = bytes((i * 7) % 251 for i in range(size))
sys.stdout.buffer.write(b"Content-Type: application/octet-stream\r\nX-Input-Sha256: "
                        + hashlib.sha256(data).hexdigest().encode() + b"\r\n\r\n" + body)
"""

# Writes QUERY_STRING bytes behind its own length in blocks led by their number, noting after each
# block how much it has written.
FLOOD_SCRIPT = r"""#!/usr/bin/python3
import os, sys
scratch = sys.argv[1]
total = int(os.environ["QUERY_STRING"])
out = sys.stdout.buffer
out.write(b"Content-Type: application/octet-stream\r\nContent-Length: %d\r\n\r\n" % total)
written = 0
while written < total:
    out.write((b"%08d" % (written // 65536) + b"x" * 65528)[:total - written])
    out.flush()
    written += min(65536, total - written)
    with open(scratch + "/flood.tmp", "w") as f:
        f.write(str(written))
    os.replace(scratch + "/flood.tmp", scratch + "/flood.progress")
"""

PHP_PAGE = """<?php
header('X-Kovra-Test: yes');
echo $_GET['q'] ?? '', '|', ($_POST['a'] ?? 0) + ($_POST['b'] ?? 0), '|', $_SERVER['REQUEST_METHOD'];
"""


PHP_HASH_PAGE = """<?php
$in = file_get_contents('php://input');
echo strlen($in), ' ', md5($in);
"""

# An answer with a body it must not carry; the body is a whole answer of its own, so a body that gets
# through is read as the answer to the next request.
PHP_FORGING_PAGE = """<?php
if (isset($_GET['status'])) http_response_code((int)$_GET['status']);
echo "HTTP/1.1 299 Forged\\r\\nContent-Length: 0\\r\\n\\r\\n", str_repeat('x', (int)($_GET['n'] ?? 0));
"""


def pattern(size):
    return bytes((i * 7) % 251 for i in range(size))


def chunked_post(path, host, body, piece=1000):
    """A POST whose body is sent in chunks of piece bytes, without Content-Length."""
    chunks = b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + piece]), body[i:i + piece])
                      for i in range(0, len(body), piece))
    return (f"POST {path} HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding: chunked\r\n\r\n").encode() + \
        chunks + b"0\r\n\r\n"


class CgiTest(unittest.TestCase):
    """One worker for the class; the sites share one port and differ by host name."""

    @classmethod
    def setUpClass(cls):
        cls.inst = Installation(sites=False)
        os.chmod(cls.inst.root, 0o755)  # the programs run as www-data when the worker runs as root
        cls.port = free_port()
        root = cls.inst.path("site")
        cls.root = root
        scripts = {
            "env.cgi": ENV_SCRIPT,
            "hash.cgi": HASH_SCRIPT,
            "flood.cgi": FLOOD_SCRIPT,
            "hello.cgi": "#!/bin/sh\nprintf 'Content-type:text/html\\r\\n\\r\\nhello'\n",
            "lf.cgi": "#!/bin/sh\nprintf 'Status: 201 Created\\nX-A: 1\\n\\nlf body'\n",
            "stderr.cgi": "#!/bin/sh\nprintf 'first problem\\nsecond problem\\r\\n' >&2\n"
                          "printf 'Content-Type: text/plain\\r\\n\\r\\nok'\n",
            "nohead.cgi": "#!/bin/sh\nprintf 'no blank line after this'\n",
            "interim.cgi": "#!/bin/sh\nprintf 'Status: 100 Continue\\r\\n\\r\\n'\n",
            # A code without a reason phrase, and a body that would pass for the next answer.
            "nocontent.cgi": "#!/bin/sh\nprintf 'Status: 204\\r\\nX-A: 1\\r\\n\\r\\n"
                             "HTTP/1.1 299 Forged\\r\\nContent-Length: 0\\r\\n\\r\\n'\n",
            "length.cgi": "#!/bin/sh\nprintf 'Content-Length: 5\\r\\n\\r\\nhello'\n",
            "both.cgi": "#!/bin/sh\nprintf 'Content-Length: 99\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n"
                        "5\\r\\nhello\\r\\n0\\r\\n\\r\\n'\n",
            "silent.cgi": "#!/bin/sh\necho $$ > " + cls.inst.path("scratch", "silent.pid") + "\nexec sleep 600\n",
        }
        for name, text in scripts.items():
            cls.inst.write(os.path.join("site", name), text.encode(), mode=0o755)
        cls.inst.write("site/page.php", PHP_PAGE.encode())
        # An uploaded "picture" that holds PHP code.
        cls.inst.write("site/avatar.jpg", b"<?php echo 'executed ' . 'as php';")
        cls.inst.write("site/hash.php", PHP_HASH_PAGE.encode())
        cls.inst.write("site/forge.php", PHP_FORGING_PAGE.encode())
        cls.inst.write("site/status-only.php", b"<?php\nheader('Status: 404');\necho 'missing';\n")
        os.makedirs(cls.inst.path("scratch"))
        os.chmod(cls.inst.path("scratch"), 0o777)
        cls.inst.write_settings(LoadedPlugins="kvCGI.so",
                                sections="[Handler]\nreg_ext=cgi,php\ncgi=CGI\nphp=CGI\n")
        # The administrator's choice of program: a shell that runs the requested script itself.
        cls.inst.write_site("Cgi.ini", "cgi.test", cls.port, doc_root=root, run_level="exec",
                            extra='[CGI]\napp=/bin/sh -c "exec $SCRIPT_FILENAME"\n')
        # The environment is seen as the runner gives it only when nothing stands between.
        cls.inst.write_site("Env.ini", "env.test", cls.port, doc_root=root, run_level="exec",
                            extra=f"[CGI]\napp={os.path.join(root, 'env.cgi')}\n")
        cls.inst.write_site("Php.ini", "php.test", cls.port, doc_root=root, run_level="exec",
                            extra=f"[CGI]\napp={PHP_CGI}\n")
        cls.inst.write_site("Flood.ini", "flood.test", cls.port, doc_root=root, run_level="exec",
                            extra=f'[CGI]\napp={os.path.join(root, "flood.cgi")} {cls.inst.path("scratch")}\n')
        cls.inst.write_site("Missing.ini", "missing.test", cls.port, doc_root=root, run_level="exec",
                            extra="[CGI]\napp=/nonexistent/cgi-program --flag\n")
        cls.worker = cls.inst.start_worker(cls.port)
        # The servers listen before the plug-ins are loaded.
        if not wait_until(lambda: "Initialization Sequence Completed." in cls.inst.error_log(), timeout=30):
            cls.inst.cleanup()
            raise AssertionError("the worker did not finish starting:\n" + cls.inst.error_log())

    @classmethod
    def tearDownClass(cls):
        cls.inst.cleanup()

    def client(self):
        c = RawClient(self.port, timeout=120)
        self.addCleanup(c.close)
        return c

    def get(self, path, site="cgi.test", method="GET", headers=(), body=b"", version="HTTP/1.1"):
        return self.client().request(method, path, f"{site}:{self.port}", headers, body, version)

    def raw_exchange(self, request, until):
        with socket.create_connection(("127.0.0.1", self.port), timeout=30) as s:
            s.sendall(request)
            data = b""
            while until not in data:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
            return data

    def test_environment_is_the_cgi_variables_in_order(self):
        r = self.get("/env.cgi?x=1&y=a=b", site="env.test", headers=[("X-Test", " spaced"), ("Proxy", "http://evil:3128"),
                                                     ("Cookie", "c=d")])
        self.assertEqual(r.status, 200)
        entries = r.body.split(b"\0")[:-1]
        names = [entry.split(b"=", 1)[0].decode() for entry in entries]
        self.assertEqual(names, [
            "SERVER_NAME", "HTTP_HOST", "HTTP_X_TEST", "HTTP_COOKIE", "SERVER_SOFTWARE", "SERVER_PORT",
            "GATEWAY_INTERFACE", "CONTENT_TYPE", "CONTENT_LENGTH", "SCRIPT_NAME", "SCRIPT_FILENAME",
            "REQUEST_METHOD", "SERVER_PROTOCOL", "QUERY_STRING", "REDIRECT_STATUS", "REMOTE_ADDR", "REMOTE_HOST",
            "DOCUMENT_ROOT", "SERVER_ADMIN", "REMOTE_PORT", "LOCAL_ADDR", "SERVER_ADDR", "PATH_TRANSLATED",
            "REQUEST_URI", "HTTPS", "SYSTEMROOT"])
        env = dict(entry.decode().split("=", 1) for entry in entries)
        self.assertEqual(env["SERVER_NAME"], f"env.test:{self.port}")
        self.assertEqual(env["HTTP_X_TEST"], "spaced")
        self.assertEqual(env["HTTP_COOKIE"], "c=d")
        self.assertEqual(env["QUERY_STRING"], "x=1&y=a=b")
        self.assertEqual(env["SCRIPT_NAME"], "/env.cgi")
        self.assertEqual(env["SCRIPT_FILENAME"], os.path.join(self.root, "env.cgi"))
        self.assertEqual(env["SERVER_PORT"], str(self.port))
        self.assertEqual(env["SERVER_PROTOCOL"], "HTTP/1.1")
        self.assertEqual(env["REDIRECT_STATUS"], "200")
        self.assertEqual(env["REMOTE_ADDR"], "127.0.0.1")
        self.assertEqual(env["HTTPS"], "off")

    def test_bodies_in_and_out(self):
        for size in (0, 1, 100_000):
            with self.subTest(size=size):
                data = os.urandom(size)
                r = self.get(f"/hash.cgi?{size}", method="POST", body=data,
                             headers=[("Content-Length", "0")] if size == 0 else ())
                self.assertEqual(r.status, 200)
                self.assertEqual(r.header("X-Input-Sha256"), hashlib.sha256(data).hexdigest())
                self.assertEqual(hashlib.sha256(r.body).hexdigest(), hashlib.sha256(pattern(size)).hexdigest())

    def test_chunked_request_body_reaches_the_program_whole(self):
        # Stored as it arrives, the body's size is known only at its end: CONTENT_LENGTH and the
        # program's input must still be the whole body.
        body = os.urandom(100_000)
        c = self.client()
        c.send(chunked_post("/hash.cgi?0", f"cgi.test:{self.port}", body, piece=4093))
        r = c.read_response()
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("X-Input-Sha256"), hashlib.sha256(body).hexdigest())
        if os.access(PHP_CGI, os.X_OK):
            c.send(chunked_post("/hash.php", f"php.test:{self.port}", body))
            r = c.read_response()
            self.assertEqual(r.body, f"{len(body)} {hashlib.md5(body).hexdigest()}".encode())

    def test_chunked_framing_as_bytes(self):
        data = self.raw_exchange(f"GET /hello.cgi HTTP/1.1\r\nHost: cgi.test:{self.port}\r\n\r\n".encode(),
                                 b"0\r\n\r\n")
        head, body = data.split(b"\r\n\r\n", 1)
        self.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\n"), head)
        self.assertIn(b"\r\nTransfer-Encoding: chunked\r\n", head + b"\r\n")
        self.assertIn(b"\r\nContent-type: text/html", head)
        self.assertNotIn(b"Content-Length", head)
        self.assertEqual(body, b"05\r\nhello\r\n0\r\n\r\n")

    def test_head_ending_in_lf_lf(self):
        r = self.get("/lf.cgi")
        self.assertEqual((r.status, r.reason), (201, "Created"))
        self.assertEqual(r.header("X-A"), "1")
        self.assertEqual(r.body, b"lf body")

    def test_head_request_gets_no_body_and_the_connection_goes_on(self):
        c = self.client()
        host = f"cgi.test:{self.port}"
        r = c.request("HEAD", "/hello.cgi", host)
        self.assertEqual(r.status, 200)
        r = c.request("GET", "/hello.cgi", host)
        self.assertEqual(r.body, b"hello")

    def test_http10_client_gets_the_body_unchunked_and_the_connection_closes(self):
        data = self.raw_exchange(f"GET /hello.cgi HTTP/1.0\r\nHost: cgi.test:{self.port}\r\n"
                                 "Connection: keep-alive\r\n\r\n".encode(), b"\0never")
        head, body = data.split(b"\r\n\r\n", 1)
        self.assertNotIn(b"chunked", head)
        self.assertIn(b"\r\nConnection: close", head)
        self.assertIn(b"\r\nContent-Length: 5\r\n", head + b"\r\n")  # never the host's length of 0
        self.assertEqual(body, b"hello")
        # A body too large to hold goes out as it comes; the connection's close ends it.
        data = self.raw_exchange(f"GET /hash.cgi?1000000 HTTP/1.0\r\nHost: cgi.test:{self.port}\r\n\r\n".encode(),
                                 b"\0never")
        head, body = data.split(b"\r\n\r\n", 1)
        self.assertNotIn(b"content-length", head.lower())
        self.assertIn(b"\r\nConnection: close", head)
        self.assertEqual(body, pattern(1000000))

    def test_error_output_lines_reach_the_error_log(self):
        r = self.get("/stderr.cgi")
        self.assertEqual(r.body, b"ok")
        lines = lambda: self.inst.error_log().splitlines()
        # Each line names the program and the script.
        naming = f"[Plugin] CGI: program [/bin/sh] for [{os.path.join(self.root, 'stderr.cgi')}]: "
        self.assertTrue(wait_until(lambda: any(l.endswith(naming + "second problem") for l in lines())))
        self.assertTrue(any(l.endswith(naming + "first problem") for l in lines()))

    def test_head_request_carries_the_declared_length_or_none(self):
        c = self.client()
        host = f"cgi.test:{self.port}"
        r = c.request("HEAD", "/length.cgi", host)
        self.assertEqual((r.status, r.header("Content-Length"), r.header("Transfer-Encoding")), (200, "5", None))
        r = c.request("HEAD", "/hello.cgi", host)
        self.assertEqual((r.status, r.header("Content-Length"), r.header("Transfer-Encoding")), (200, None, None))
        self.assertEqual(c.request("GET", "/length.cgi", host).body, b"hello")  # nothing was left between

    @unittest.skipUnless(os.access(PHP_CGI, os.X_OK), "php-cgi is not installed")
    def test_answers_without_a_body_leave_nothing_for_the_next_request(self):
        host = f"php.test:{self.port}"
        # (request, status); the body that php-cgi writes anyway never reaches the client.
        cases = [
            (("GET", "/forge.php?status=204"), 204),
            (("GET", "/forge.php?status=304"), 304),
            (("GET", "/forge.php?status=204&n=1000000"), 204),
            (("HEAD", "/forge.php"), 200),
        ]
        for request, status in cases:
            with self.subTest(request=request):
                answer, following = self.client().pipelined(host, [request, ("GET", "/page.php?q=next")])
                self.assertEqual(answer.status, status)
                self.assertIsNone(answer.header("Transfer-Encoding"))
                if status != 200:
                    self.assertIsNone(answer.header("Content-Length"))
                self.assertEqual((following.status, following.body), (200, b"next|0|GET"))

    def test_status_code_without_a_reason_phrase(self):
        answer, following = self.client().pipelined(f"cgi.test:{self.port}",
                                                    [("GET", "/nocontent.cgi"), ("GET", "/hello.cgi")])
        self.assertEqual((answer.status, answer.reason, answer.header("X-A")), (204, "No Content", "1"))
        self.assertIsNone(answer.header("Transfer-Encoding"))
        self.assertIsNone(answer.header("Content-Length"))
        self.assertEqual((following.status, following.body), (200, b"hello"))
        if os.access(PHP_CGI, os.X_OK):
            r = self.get("/status-only.php", site="php.test")
            self.assertEqual((r.status, r.reason, r.body), (404, "Not Found", b"missing"))

    def test_interim_status_is_a_bad_gateway(self):
        c = self.client()
        r = c.request("GET", "/interim.cgi", f"cgi.test:{self.port}")
        self.assertEqual(r.status, 502)
        self.assertEqual(c.request("GET", "/hello.cgi", f"cgi.test:{self.port}").body, b"hello")

    def test_never_both_lengths(self):
        data = self.raw_exchange(f"GET /both.cgi HTTP/1.1\r\nHost: cgi.test:{self.port}\r\n\r\n".encode(),
                                 b"0\r\n\r\n")
        head, body = data.split(b"\r\n\r\n", 1)
        self.assertIn(b"\r\nTransfer-Encoding: chunked", head)
        self.assertNotIn(b"content-length", head.lower())
        self.assertEqual(body, b"5\r\nhello\r\n0\r\n\r\n")

    def test_long_headers_reach_the_program_whole(self):
        # Browser-like headers, a 4 KiB cookie and a multipart type whose boundary stands past 2 KiB.
        cookie = "; ".join(f"c{i:02}=" + "v" * 85 for i in range(45))
        content_type = "multipart/form-data; note=" + "n" * 2100 + "; boundary=b0und"
        headers = [("User-Agent", "Mozilla/5.0 " + "u" * 200), ("Accept", "text/html," + "a" * 300),
                   ("Accept-Language", "zh-CN,zh;q=0.9"), ("Cookie", cookie), ("Content-Type", content_type)]
        r = self.get("/env.cgi", site="env.test", headers=headers)
        self.assertEqual(r.status, 200)
        env = dict(entry.decode().split("=", 1) for entry in r.body.split(b"\0")[:-1])
        self.assertEqual(env["HTTP_COOKIE"], cookie)
        self.assertEqual(env["CONTENT_TYPE"], content_type)
        self.assertEqual(env["HTTP_CONTENT_TYPE"], content_type)
        self.assertEqual(env["HTTP_USER_AGENT"], headers[0][1])
        self.assertEqual(env["HTTP_ACCEPT"], headers[1][1])
        self.assertEqual(env["HTTP_ACCEPT_LANGUAGE"], "zh-CN,zh;q=0.9")

    def test_headers_with_underscores_never_become_variables(self):
        r = self.get("/env.cgi", site="env.test", headers=[("X_Remote_User", "forged"), ("X-Remote-User", "proxy"),
                                                           ("Only_Underscore", "x")])
        entries = [entry.decode() for entry in r.body.split(b"\0")[:-1]]
        self.assertIn("HTTP_X_REMOTE_USER=proxy", entries)
        self.assertEqual([e for e in entries if e.startswith(("HTTP_X_REMOTE_USER=", "HTTP_ONLY_UNDERSCORE="))],
                         ["HTTP_X_REMOTE_USER=proxy"])

    @unittest.skipUnless(os.access(PHP_CGI, os.X_OK), "php-cgi is not installed")
    def test_path_after_a_file_never_reaches_php_cgi(self):
        for path in ("/avatar.jpg/x.php", "/avatar.jpg/x.php?q=1", "/missing.php", "/page.php/extra.php"):
            with self.subTest(path=path):
                r = self.get(path, site="php.test")
                self.assertEqual(r.status, 404)
                self.assertNotIn(b"executed", r.body)
        self.assertEqual(self.get("/page.php?q=ok", site="php.test").body, b"ok|0|GET")

    def worker_rss_kib(self):
        with open(f"/proc/{self.worker.pid}/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))

    def flood_progress(self):
        return int(self.inst.read("scratch/flood.progress") or b"0")

    def test_output_a_client_does_not_read_waits_in_the_worker(self):
        total = 96 << 20
        self.get("/hello.cgi")  # warm-up: threads and buffers of a first request
        before = self.worker_rss_kib()
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32768)
            s.settimeout(60)
            s.connect(("127.0.0.1", self.port))
            s.sendall(f"GET /flood.cgi?{total} HTTP/1.1\r\nHost: flood.test:{self.port}\r\n\r\n".encode())
            data = s.recv(4096)
            self.assertTrue(data.startswith(b"HTTP/1.1 200"), data)
            # The client reads nothing more: the program still writes its answer to the end, and what
            # waits for the client waits on disk, not in the worker's memory.
            self.assertTrue(wait_until(lambda: self.flood_progress() == total, timeout=60), self.flood_progress())
            grown_mib = (self.worker_rss_kib() - before) / 1024
            self.assertLess(grown_mib, 32)
            # Reading now gets every byte, in order.
            digest = hashlib.sha256(data[data.index(b"\r\n\r\n") + 4:])
            received = len(data) - data.index(b"\r\n\r\n") - 4
            while received < total:
                chunk = s.recv(1 << 20)
                if not chunk:
                    break
                digest.update(chunk)
                received += len(chunk)
            self.assertEqual(received, total)
            expected = hashlib.sha256()
            for block in range(total // 65536):
                expected.update(b"%08d" % block + b"x" * 65528)
            self.assertEqual(digest.hexdigest(), expected.hexdigest())

    def test_output_without_a_head(self):
        r = self.get("/nohead.cgi")
        self.assertEqual(r.status, 502)

    def test_missing_program(self):
        r = self.get("/page.php", site="missing.test")
        self.assertEqual(r.status, 502)
        self.assertIn("无法启动 CGI 进程：/nonexistent/cgi-program --flag</li><li>错误代码：2",
                      r.body.decode("utf-8"))

    @unittest.skipUnless(os.access(PHP_CGI, os.X_OK), "php-cgi is not installed")
    def test_php_pages_through_php_cgi(self):
        r = self.get("/page.php?q=kovra", site="php.test")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("X-Kovra-Test"), "yes")
        self.assertEqual(r.body, b"kovra|0|GET")
        r = self.get("/page.php", site="php.test", method="POST", body=b"a=2&b=40",
                     headers=[("Content-Type", "application/x-www-form-urlencoded")])
        self.assertEqual(r.body, b"|42|POST")

    def test_gateway_timeout_kills_a_silent_program(self):
        r = self.get("/silent.cgi")
        self.assertEqual(r.status, 504)
        self.assertIn("网关超时时间已到，强行终止程序。", r.body.decode("utf-8"))
        pid = int(self.inst.read("scratch/silent.pid") or b"0")
        self.assertGreater(pid, 0)
        # Killed and reaped right after the page went out.
        self.assertTrue(wait_until(lambda: not os.path.exists(f"/proc/{pid}")))
        # The operator learns which program, for which script, and what became of it.
        script = os.path.join(self.root, "silent.cgi")
        line = f"[Plugin] CGI: program [/bin/sh] for [{script}]: no answer within 60 s; the program was ended\r\n"
        self.assertTrue(wait_until(lambda: line in self.inst.error_log()), self.inst.error_log())

    def worker_children(self):
        """The worker's programs, whichever of the worker and its launcher is their parent."""
        launcher = program_launcher(self.worker.pid)
        parents = {self.worker.pid, launcher}
        children = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) in parents and int(entry) != launcher:
                children.append((int(entry), fields[0]))
        return children

    def worker_descriptors(self):
        return len(os.listdir(f"/proc/{self.worker.pid}/fd"))

    def test_many_requests_at_once_leave_nothing_behind(self):
        self.get("/hash.cgi?10", method="POST", body=b"warm-up")
        self.assertTrue(wait_until(lambda: not self.worker_children()))
        baseline = self.worker_descriptors()
        failures = []

        def one(index):
            try:
                data = pattern(1000 * index + 1)
                c = RawClient(self.port, timeout=120)
                try:
                    r = c.request("POST", f"/hash.cgi?{20000 + index}", f"cgi.test:{self.port}", body=data)
                finally:
                    c.close()
                if r.header("X-Input-Sha256") != hashlib.sha256(data).hexdigest() or r.body != pattern(20000 + index):
                    failures.append(index)
            except Exception as error:  # reported below, not lost in the thread
                failures.append((index, error))

        threads = [threading.Thread(target=one, args=(i,)) for i in range(24)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(failures, [])
        self.assertTrue(wait_until(lambda: not self.worker_children()), self.worker_children())
        self.assertTrue(wait_until(lambda: self.worker_descriptors() <= baseline),
                        (self.worker_descriptors(), baseline))


if __name__ == "__main__":
    unittest.main()
