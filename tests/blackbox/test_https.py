"""HTTPS sites: certificates from Config/Kovra.ini, SNI selection, static files over TLS, and the
failures of the TLS set-up."""

import gzip
import hashlib
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import unittest

from kovra_harness import Installation, TlsClient, free_port, make_certificates, wait_until

SEND_BLOCK_LIMIT = 4194303
PASS_PHRASE = "beta pass phrase 5521"
PLUGIN_DIR = os.environ.get("KOVRA_TEST_PLUGIN_DIR", "")
CERTS = ""


def setUpModule():
    global CERTS
    CERTS = tempfile.mkdtemp(prefix="kovra-certs-")
    make_certificates(CERTS, ["alpha.test", "beta.test"], {"beta.test": PASS_PHRASE})


def tearDownModule():
    shutil.rmtree(CERTS, ignore_errors=True)


def cert(name):
    return os.path.join(CERTS, name)


def certificate_section(section, name, key="", **overrides):
    """A certificate section for the files of name; overrides replace or (with None) leave out keys."""
    values = {"File": cert(f"{name}.pem"), "CA": cert("ca.pem"), "Secret": cert(f"{name}.key"), "Key": key}
    values.update(overrides)
    return f"[{section}]\n" + "".join(f"{k}={v}\n" for k, v in values.items() if v is not None)


def ssl_settings(cert_list, default, *sections):
    return f"[SSL]\nCert={cert_list}\nDefault={default}\n" + "".join(sections)


def write_site(inst, file_name, host, port, doc_root, ssl_section, use_ssl=1, run_level="static"):
    inst.write(os.path.join("Hosts", file_name),
               f"[VirtualHost]\nhost={host}\nport={port}\ndoc_root={doc_root}\ndefault_pages=index.html\n"
               f"run_level={run_level}\nuse_ssl={use_ssl}\nssl_section={ssl_section}\n")


class HttpsSiteTest(unittest.TestCase):
    """One worker with four HTTPS sites on one port; every test uses its own connections."""

    @classmethod
    def setUpClass(cls):
        cls.inst = Installation(sites=False)
        cls.port = free_port()
        root = cls.inst.path("site")
        cls.inst.write("site/index.html", b"<h1>secure</h1>")
        cls.inst.write("site/sub/index.html", b"sub")
        cls.inst.write("site/docs/readme.txt", b"docs")
        cls.page = b"<p>compress me</p>\n" * 4000
        cls.inst.write("site/page.html", cls.page)
        cls.files = {}
        for size in (SEND_BLOCK_LIMIT - 1, SEND_BLOCK_LIMIT, SEND_BLOCK_LIMIT + 1, 10_000_000):
            data = os.urandom(size)
            cls.inst.write(f"site/big{size}.bin", data)
            cls.files[size] = data
        plugin = ""
        if PLUGIN_DIR:
            shutil.copy(os.path.join(PLUGIN_DIR, "test_full.so"), cls.inst.path("Plugins"))
            plugin = "[Handler]\nreg_ext=tp\ntp=TestPlugin\n"
        cls.inst.write_settings(
            LoadedPlugins="test_full.so" if PLUGIN_DIR else "",
            sections=plugin + ssl_settings(
                "Alpha,Beta,NoCA", "Alpha", certificate_section("Alpha", "alpha.test"),
                certificate_section("Beta", "beta.test", PASS_PHRASE),
                certificate_section("NoCA", "beta.test", PASS_PHRASE, CA=None)))
        write_site(cls.inst, "Alpha.ini", "alpha.test", cls.port, root, "Alpha", run_level="Exec")
        write_site(cls.inst, "Beta.ini", "beta.test", cls.port, root, "Beta")
        write_site(cls.inst, "Gone.ini", "gone.test", cls.port, root, "Gone")   # section not in Cert
        write_site(cls.inst, "NoCa.ini", "noca.test", cls.port, root, "NoCA")   # section left out
        cls.worker = cls.inst.start_worker(cls.port)
        wait_until(lambda: "Initialization Sequence Completed" in cls.inst.error_log())

    @classmethod
    def tearDownClass(cls):
        cls.inst.cleanup()

    def client(self, server_name="beta.test", **kwargs):
        c = TlsClient(self.port, server_name, cafile=cert("ca.pem"), **kwargs)
        self.addCleanup(c.close)
        return c

    def test_certificate_chosen_by_server_name(self):
        cases = [
            ("beta.test", "beta.test"),
            ("alpha.test", "alpha.test"),
            ("BETA.TEST", "alpha.test"),    # names compare with case: the default
            ("unknown.test", "alpha.test"),
            ("gone.test", "alpha.test"),
            ("noca.test", "alpha.test"),
            (None, "alpha.test"),           # no server name sent
        ]
        for server_name, common_name in cases:
            with self.subTest(server_name=server_name):
                c = self.client(server_name)
                self.assertEqual(c.peer_common_name(), common_name)
                r = c.request("GET", "/", "beta.test")
                self.assertEqual((r.status, r.body), (200, b"<h1>secure</h1>"))

    def test_set_up_log_lines(self):
        log = self.inst.error_log()
        self.assertIn("[Worker] Error while loading SSL certificate: NoCA\r\n", log)
        self.assertNotIn("SSL configuration failed", log)
        self.assertNotIn(PASS_PHRASE, log)

    def test_real_client_checks_the_chosen_certificate(self):
        url = f"https://beta.test:{self.port}"
        base = ["curl", "-sS", "--cacert", cert("ca.pem"), "--resolve", f"beta.test:{self.port}:127.0.0.1"]
        out = subprocess.run(base + ["-w", "%{http_code}", f"{url}/index.html"], capture_output=True, timeout=30)
        self.assertEqual(out.stdout, b"<h1>secure</h1>200", out.stderr)
        big = self.files[10_000_000]
        out = subprocess.run(base + ["-r", "4194290-4194310", f"{url}/big10000000.bin"], capture_output=True,
                             timeout=30)
        self.assertEqual(out.stdout, big[4194290:4194311], out.stderr)

    def test_static_answers_on_one_connection(self):
        big = self.files[10_000_000]
        c = self.client()
        cases = [
            ("GET", "/index.html", [], 200, b"<h1>secure</h1>", {}),
            ("HEAD", "/index.html", [], 200, b"", {"Content-Length": "15"}),
            ("GET", "/nothing", [], 404, None, {}),
            ("GET", "/docs", [], 301, b"", {"Location": f"https://beta.test:{self.port}/docs/"}),
            ("GET", "/big10000000.bin", [("Range", "bytes=100-199")], 206, big[100:200],
             {"Content-Range": "bytes 100-199/10000000"}),
            ("GET", "/big10000000.bin", [("Range", f"bytes={SEND_BLOCK_LIMIT - 10}-{SEND_BLOCK_LIMIT + 10}")], 206,
             big[SEND_BLOCK_LIMIT - 10:SEND_BLOCK_LIMIT + 11], {}),
            ("GET", "/big10000000.bin", [("Range", "bytes=5000000-")], 206, big[5000000:], {}),
            ("GET", "/big10000000.bin", [("Range", "bytes=20000000-")], 416, None,
             {"Content-Range": "bytes */10000000"}),
            ("GET", "/page.html", [("Accept-Encoding", "gzip")], 200, self.page, {}),
        ]
        for method, path, headers, status, body, expected_headers in cases:
            with self.subTest(method=method, path=path, headers=headers):
                r = c.request(method, path, f"beta.test:{self.port}", headers)
                self.assertEqual(r.status, status)
                received = gzip.decompress(r.body) if r.header("Content-Encoding") == "gzip" else r.body
                if body is not None:
                    self.assertEqual(hashlib.sha256(received).hexdigest(), hashlib.sha256(body).hexdigest())
                for name, value in expected_headers.items():
                    self.assertEqual(r.header(name), value)

    def test_large_files_byte_for_byte(self):
        c = self.client()
        for size, data in self.files.items():
            with self.subTest(size=size):
                r = c.request("GET", f"/big{size}.bin", "beta.test")
                self.assertEqual(int(r.header("Content-Length")), size)
                self.assertEqual(hashlib.sha256(r.body).hexdigest(), hashlib.sha256(data).hexdigest())
        self.assertEqual(c.request("GET", "/", "beta.test").body, b"<h1>secure</h1>")

    def test_pipelined_requests(self):
        c = self.client()
        c.send("".join(f"GET {path} HTTP/1.1\r\nHost: beta.test\r\n\r\n"
                       for path in ("/index.html", "/nothing", "/big4194304.bin", "/sub/")))
        self.assertEqual(c.read_response().body, b"<h1>secure</h1>")
        self.assertEqual(c.read_response().status, 404)
        self.assertEqual(c.read_response().body, self.files[SEND_BLOCK_LIMIT + 1])
        self.assertEqual(c.read_response().body, b"sub")

    def test_clients_leaving_or_speaking_plain_http_keep_the_worker(self):
        for _ in range(3):
            c = TlsClient(self.port, "beta.test")
            c.send(b"GET /big10000000.bin HTTP/1.1\r\nHost: beta.test\r\n\r\n")
            c.sock.recv(1000)
            c.close()
        plain = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        self.addCleanup(plain.close)
        plain.sendall(b"GET / HTTP/1.1\r\nHost: beta.test\r\n\r\n")
        try:
            while plain.recv(65536):
                pass  # a TLS alert at most; then the server closes
        except ConnectionResetError:
            pass
        self.assertEqual(self.client().request("GET", "/", "beta.test").status, 200)
        self.assertIsNone(self.worker.poll())

    def test_protocol_versions(self):
        old = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        old.check_hostname = False
        old.verify_mode = ssl.CERT_NONE
        old.set_ciphers("DEFAULT:@SECLEVEL=0")
        old.minimum_version = ssl.TLSVersion.TLSv1
        old.maximum_version = ssl.TLSVersion.TLSv1_1
        with self.assertRaisesRegex(ssl.SSLError, "(?i)protocol.version|unsupported.protocol"):
            TlsClient(self.port, "beta.test", context=old).close()
        tls12 = ssl.create_default_context(cafile=cert("ca.pem"))
        tls12.check_hostname = False
        tls12.maximum_version = ssl.TLSVersion.TLSv1_2
        c = self.client(context=tls12)
        self.assertEqual(c.sock.version(), "TLSv1.2")
        self.assertEqual(c.peer_common_name(), "beta.test")
        self.assertEqual(c.request("GET", "/", "beta.test").status, 200)

    @unittest.skipUnless(PLUGIN_DIR, "needs the test plug-ins")
    def test_https_server_variable(self):
        r = self.client("alpha.test").request("GET", "/x.tp?vars", "alpha.test")
        values = dict(line.split("=", 1) for line in r.body.decode().splitlines() if "=" in line)
        self.assertEqual(values["HTTPS[1]"], "on")


class HttpsSetUpFailureTest(unittest.TestCase):
    """Each case starts a worker on a fresh installation and checks its exit status and log lines."""

    def run_worker(self, sections, sites):
        inst = Installation(sites=False)
        self.addCleanup(inst.cleanup)
        port = free_port()
        inst.write_settings(sections=sections)
        for i, (use_ssl, section) in enumerate(sites):
            write_site(inst, f"Site{i}.ini", f"site{i}.test", port, inst.path("WebRoot"), section, use_ssl)
        result = inst.run("/worker")
        return result, inst.error_log()

    def test_failures(self):
        failed = "[Worker] SSL configuration failed. Shutting down...\r\n"
        initializing = "[Worker] Error while initializing SSL environment.\r\n"
        alpha = certificate_section("Alpha", "alpha.test")
        cases = [
            ("HTTPS site without Cert and Default", "", [(1, "Alpha")], 27, [failed]),
            ("Default's file not among the accepted", ssl_settings(
                "Alpha", "Other", alpha, certificate_section("Other", "beta.test", PASS_PHRASE)),
             [(1, "Alpha")], 27, ["[Worker] Error while loading default SSL certificate.\r\n", failed]),
            ("wrong pass phrase", ssl_settings("Beta", "Beta", certificate_section("Beta", "beta.test", "nope-7431")),
             [(1, "Beta")], 27, [initializing, failed]),
            ("pass phrase longer than any buffer", ssl_settings(
                "Beta", "Beta", certificate_section("Beta", "beta.test", "q" * 2000)),
             [(1, "Beta")], 27, [initializing, failed]),
            ("missing certificate file", ssl_settings(
                "Alpha", "Alpha", certificate_section("Alpha", "alpha.test", File="/nonexistent/a.pem")),
             [(1, "Alpha")], 27, [initializing, failed]),
            ("key of another certificate", ssl_settings(
                "Alpha", "Alpha", certificate_section("Alpha", "alpha.test", Secret=cert("beta.test.key"),
                                                      Key=PASS_PHRASE)),
             [(1, "Alpha")], 27, [initializing, failed]),
            ("further certificate fails", ssl_settings(
                "Alpha,Beta", "Alpha", alpha, certificate_section("Beta", "beta.test", "nope-7431")),
             [(1, "Alpha")], 27, ["[Worker] Error while loading SSL-SNI certificate.\r\n", failed]),
            ("certificates are set up without any HTTPS site", ssl_settings(
                "Beta", "Beta", certificate_section("Beta", "beta.test", "nope-7431")),
             [(0, "")], 27, [initializing, failed]),
            ("no usable certificate section", ssl_settings(
                "Alpha", "Alpha", certificate_section("Alpha", "alpha.test", CA=None)),
             [(1, "Alpha")], 23, ["[Worker] Error while loading SSL certificate: Alpha\r\n",
                                  "[Worker] Error(10007) - Unable to start server #1 : "]),
            ("no site at all comes first", "", [], 23, ["[Worker] No configured server. Shutting down...\r\n"]),
        ]
        for name, sections, sites, status, lines in cases:
            with self.subTest(name):
                result, log = self.run_worker(sections, sites)
                self.assertEqual(result.returncode, status, log)
                for line in lines:
                    self.assertIn(line, log)
                if status == 23:
                    self.assertNotIn("SSL configuration failed", log)
                for secret in (PASS_PHRASE, "nope-7431", "q" * 2000):
                    self.assertNotIn(secret, log)
                    self.assertNotIn(secret.encode(), result.stdout + result.stderr)
                self.assertNotIn("Initialization Sequence Completed", log)


if __name__ == "__main__":
    unittest.main()
