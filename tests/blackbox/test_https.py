"""HTTPS sites: certificates from Config/Kovra.ini, SNI selection, static files over TLS, and the
failures of the TLS set-up."""

import errno
import gzip
import hashlib
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import unittest

from kovra_harness import Installation, RawClient, TlsClient, free_port, make_certificates, wait_until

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
                certificate_section("NoCA", "beta.test", PASS_PHRASE, CA=""),
                certificate_section("Spare", "beta.test", PASS_PHRASE)))
        write_site(cls.inst, "Alpha.ini", "alpha.test", cls.port, root, "Alpha", run_level="Exec")
        write_site(cls.inst, "Beta.ini", "beta.test", cls.port, root, "Beta")
        write_site(cls.inst, "Gone.ini", "gone.test", cls.port, root, "Gone")   # section not in Cert
        write_site(cls.inst, "NoCa.ini", "noca.test", cls.port, root, "NoCA")   # section left out
        write_site(cls.inst, "Spare.ini", "spare.test", cls.port, root, "Spare")  # section not listed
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
            ("spare.test", "alpha.test"),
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
        # The section's line says what becomes of its sites, so it agrees with theirs.
        self.assertIn("[Worker] Error while loading SSL certificate: NoCA (CA is empty); sites that name this "
                      "section are served with the default certificate (section Alpha).\r\n", log)
        # Each site served with the default certificate in place of its own says which and why.
        fallbacks = [line.split(" - - ", 1)[1] for line in log.split("\r\n") if "Warning in vhost" in line]
        self.assertEqual(sorted(fallbacks), [
            f"[Vhosts] Warning in vhost: {file}, certificate section {section}: {reason}; "
            "the default certificate (section Alpha) is used in its place."
            for file, section, reason in [("Gone.ini", "Gone", "the section is missing"),
                                          ("NoCa.ini", "NoCA", "CA is empty"),
                                          ("Spare.ini", "Spare", "the section is not listed in [SSL] Cert")]])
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
    """A certificate that cannot be used leaves out the sites that need it, each with one line that
    names the site file, its section and why; every other site serves. Each case starts a worker on a
    fresh installation with its HTTPS sites and one plain site."""

    def start_worker(self, sections, https_sites):
        inst = Installation(sites=False)
        self.addCleanup(inst.cleanup)
        plain_port, tls_port = free_port(), free_port()
        inst.write("WebRoot/index.html", b"plain")
        inst.write_settings(sections=sections)
        inst.write_site("Plain.ini", "plain.test", plain_port)
        for file_name, host, section in https_sites:
            write_site(inst, file_name, host, tls_port, inst.path("WebRoot"), section)
        worker = inst.start_worker(plain_port)
        self.assertTrue(wait_until(lambda: "Initialization Sequence Completed" in inst.error_log()), inst.error_log())
        client = RawClient(plain_port)
        self.addCleanup(client.close)
        self.assertEqual(client.request("GET", "/", "plain.test").status, 200)
        self.assertIsNone(worker.poll())
        return inst, tls_port

    def test_sites_whose_certificate_cannot_be_used_are_left_out(self):
        def loading(reason):
            return (f"[Worker] Error while loading SSL certificate: Shop ({reason}); "
                    "sites that name this section are left out.\r\n")

        initializing = "[Worker] Error while initializing SSL environment.\r\n"
        beta_key = cert("beta.test.key")
        cases = [
            # (name, SSL sections, section-level lines, reason in the site's line)
            ("section missing", ssl_settings("Shop", "Shop"), [loading("the section is missing")],
             "the section is missing"),
            ("no Cert and Default", "", [], "[SSL] Cert is empty"),
            ("CA empty", ssl_settings("Shop", "Shop", certificate_section("Shop", "alpha.test", CA="")),
             [loading("CA is empty")], "CA is empty"),
            ("key of another certificate", ssl_settings(
                "Shop", "Shop", certificate_section("Shop", "alpha.test", Secret=beta_key, Key=PASS_PHRASE)),
             [initializing], f"private key {beta_key} does not belong to the certificate"),
            ("wrong pass phrase", ssl_settings("Shop", "Shop", certificate_section("Shop", "beta.test", "nope-7431")),
             [initializing], f"private key {beta_key} cannot be loaded: bad decrypt"),
            ("pass phrase longer than any buffer", ssl_settings(
                "Shop", "Shop", certificate_section("Shop", "beta.test", "q" * 2000)), [initializing],
             f"private key {beta_key} cannot be loaded: "),
            ("deleted certificate file", ssl_settings(
                "Shop", "Shop", certificate_section("Shop", "alpha.test", File="/nonexistent/a.pem")), [initializing],
             "certificate file /nonexistent/a.pem cannot be loaded: No such file or directory"),
            ("Default's file not among the accepted", ssl_settings(
                "Shop", "Other", certificate_section("Shop", "alpha.test", CA=""),
                certificate_section("Other", "beta.test", PASS_PHRASE)), [loading("CA is empty")],
             "CA is empty, and no default certificate is usable"),
        ]
        for name, sections, section_lines, reason in cases:
            with self.subTest(name):
                inst, tls_port = self.start_worker(sections, [("Shop.ini", "shop.test", "Shop")])
                log = inst.error_log()
                for line in section_lines:
                    self.assertIn(line, log)
                site_lines = [line for line in log.split("\r\n") if "Shop.ini" in line]
                self.assertEqual(len(site_lines), 1, log)
                self.assertIn(" - - [Vhosts] Error while loading vhost: Shop.ini, certificate section Shop: " + reason,
                              site_lines[0])
                self.assertTrue(site_lines[0].endswith("."))
                self.assertNotIn("SSL configuration failed", log)
                for secret in (PASS_PHRASE, "nope-7431", "q" * 2000):
                    self.assertNotIn(secret, log)
                with self.assertRaises(OSError):  # no server was left for the HTTPS port
                    socket.create_connection(("127.0.0.1", tls_port), timeout=2).close()

    def test_other_sites_on_the_https_port_keep_serving(self):
        cases = [
            # (name, SSL sections, sites, expected: server name -> common name, or None for no handshake)
            ("a further certificate is broken", ssl_settings(
                "Alpha,Beta", "Alpha", certificate_section("Alpha", "alpha.test"),
                certificate_section("Beta", "beta.test", "nope-7431")),
             [("Alpha.ini", "alpha.test", "Alpha"), ("Beta.ini", "beta.test", "Beta")],
             {"alpha.test": "alpha.test", "beta.test": "alpha.test", None: "alpha.test"}, "Beta.ini",
             "[Worker] Error while loading SSL-SNI certificate.\r\n"),
            ("the default certificate is broken", ssl_settings(
                "Alpha,Beta", "Alpha", certificate_section("Alpha", "alpha.test", Secret=cert("beta.test.key"),
                                                           Key=PASS_PHRASE),
                certificate_section("Beta", "beta.test", PASS_PHRASE)),
             [("Alpha.ini", "alpha.test", "Alpha"), ("Beta.ini", "beta.test", "Beta")],
             {"beta.test": "beta.test", "alpha.test": None, None: None}, "Alpha.ini",
             "[Worker] Error while initializing SSL environment.\r\n"),
        ]
        for name, sections, sites, expected, skipped, section_line in cases:
            with self.subTest(name):
                inst, tls_port = self.start_worker(sections, sites)
                log = inst.error_log()
                self.assertIn(section_line, log)
                self.assertEqual(log.count("[Vhosts] Error while loading vhost: "), 1, log)
                self.assertIn(f"[Vhosts] Error while loading vhost: {skipped}, certificate section ", log)
                for server_name, common_name in expected.items():
                    if common_name is None:
                        with self.assertRaises(ssl.SSLError):
                            TlsClient(tls_port, server_name, cafile=cert("ca.pem")).close()
                        continue
                    c = TlsClient(tls_port, server_name, cafile=cert("ca.pem"))
                    self.addCleanup(c.close)
                    self.assertEqual(c.peer_common_name(), common_name)
                    self.assertEqual(c.request("GET", "/", common_name).status, 200)

    def test_a_port_serves_either_http_or_https(self):
        inst = Installation(sites=False)
        self.addCleanup(inst.cleanup)
        port = free_port()
        inst.write_settings(sections=ssl_settings("Alpha", "Alpha", certificate_section("Alpha", "alpha.test")))
        for file_name, use_ssl in [("A.ini", 1), ("B.ini", 0), ("C.ini", 1)]:
            write_site(inst, file_name, file_name.lower() + ".test", port, inst.path("WebRoot"), "Alpha", use_ssl)
        result = inst.run("/worker")
        log = inst.error_log()
        self.assertEqual(result.returncode, 23, log)
        # The line names the sites on both sides of the clash, not only the system's reason.
        self.assertIn(f"[Worker] Error(10007) - Unable to start server #2 : {os.strerror(errno.EADDRINUSE)} "
                      f"(0.0.0.0:{port} for HTTP, asked for by Hosts/B.ini; server #1 listens there for HTTPS, "
                      "asked for by Hosts/A.ini)\r\n", log)

    def test_exit_codes_when_nothing_is_left(self):
        cases = [
            ("no usable certificate for the only site", ssl_settings(
                "Alpha", "Alpha", certificate_section("Alpha", "alpha.test", CA=None)), [(1, "Alpha")],
             ["[Worker] Error while loading SSL certificate: Alpha (CA is empty); "
              "sites that name this section are left out.\r\n",
              "[Vhosts] Error while loading vhost: Site0.ini, certificate section Alpha: CA is empty.\r\n",
              "[Worker] No configured server. Shutting down...\r\n"]),
            ("no site at all", "", [], ["[Worker] No configured server. Shutting down...\r\n"]),
        ]
        for name, sections, sites, lines in cases:
            with self.subTest(name):
                inst = Installation(sites=False)
                self.addCleanup(inst.cleanup)
                port = free_port()
                inst.write_settings(sections=sections)
                for i, (use_ssl, section) in enumerate(sites):
                    write_site(inst, f"Site{i}.ini", f"site{i}.test", port, inst.path("WebRoot"), section, use_ssl)
                result = inst.run("/worker")
                log = inst.error_log()
                self.assertEqual(result.returncode, 23, log)
                for line in lines:
                    self.assertIn(line, log)
                self.assertNotIn("Initialization Sequence Completed", log)


if __name__ == "__main__":
    unittest.main()
