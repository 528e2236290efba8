#!/usr/bin/env python3
"""Kovra side by side with nginx, lighttpd and h2o on loopback.

Starts every server on the same demo files and the same CPU set (taskset) with the same number of
worker threads or processes, over HTTP and HTTPS (one self-signed certificate for all), drives each
in turn with wrk from a separate CPU set, and prints one table: the median of each figure per server,
the server's CPU time per request, and the ratio Kovra / best peer.

    bench/kovra_bench.py --dist build/bench/dist            full run (about 20 minutes)
    bench/kovra_bench.py --dist build/test/dist --smoke     about a minute; checks that the tooling works

Exit status: 0 when every run completed (targets missed or not), 1 on a failure of the harness or
of a server (an answer that is wrong, a server that does not start), 77 when a tool is missing.
"""

import argparse
import gzip
import json
import os
import re
import resource
import shutil
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPORT_LUA = os.path.join(HERE, "report.lua")
SKIP_EXIT = 77

SMALL_SIZE = 1024
PHP_REPLY = b"Hello from PHP through FastCGI\n"

# key, title, unit, which way is better, target on Kovra / best peer (None: shown, no target).
FIGURES = [
    ("small64", "1. 1 KiB keep-alive, 64 conn", "req/s", "higher", (">=", 1.0)),
    ("small64_p99", "1. 1 KiB keep-alive, 64 conn, p99", "ms", "lower", ("<=", 1.0)),
    ("small512", "1. 1 KiB keep-alive, 512 conn", "req/s", "higher", (">=", 1.0)),
    ("small512_p99", "1. 1 KiB keep-alive, 512 conn, p99", "ms", "lower", ("<=", 1.0)),
    ("small64_cpu", "   server CPU per request, 64 conn", "us", "lower", None),
    ("small512_cpu", "   server CPU per request, 512 conn", "us", "lower", None),
    ("large", "2. 100 MiB file", "MiB/s", "higher", (">=", 0.95)),
    ("large_cpu", "   server CPU per request (100 MiB)", "us", "lower", None),
    ("gzip", "3. gzip copy of 1 KiB file", "req/s", "higher", (">=", 1.0)),
    ("gzip_cpu", "   server CPU per request", "us", "lower", None),
    ("memory", "4. idle keep-alive conn", "B/conn", "lower", ("<=", 1.0)),
    ("newconn", "5. new connection per request", "req/s", "higher", (">=", 1.0)),
    ("newconn_cpu", "   server CPU per request", "us", "lower", None),
    ("newconn_busy", "   server CPUs busy", "%", "higher", None),
    ("php", "6. PHP through FastCGI (php-fpm)", "req/s", "higher", (">=", 1.0)),
    ("php_cpu", "   server CPU per request (php-fpm not counted)", "us", "lower", None),
    ("https", "7. 1 KiB keep-alive over TLS 1.3, 64 conn", "req/s", "higher", (">=", 1.0)),
    ("https_cpu", "   server CPU per request", "us", "lower", None),
    ("tlsnew", "8. new TLS 1.3 connection per request", "req/s", "higher", (">=", 1.0)),
    ("tlsnew_cpu", "   server CPU per request", "us", "lower", None),
    ("tlsnew_busy", "   server CPUs busy", "%", "higher", None),
]
ALL_FIGURES = "memory,small,large,gzip,newconn,php,https,tlsnew"


class BenchError(Exception):
    pass


# --- small helpers -----------------------------------------------------------------------------------

def log(text):
    print(text, file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def parse_cpu_list(text):
    cpus = set()
    for part in text.split(","):
        part = part.strip()
        if not part:
            continue
        if "-" in part:
            first, last = part.split("-")
            cpus.update(range(int(first), int(last) + 1))
        else:
            cpus.add(int(part))
    return sorted(cpus)


def cpu_list_text(cpus):
    return ",".join(str(c) for c in cpus)


def wait_for_port(port, process, deadline_seconds, what):
    deadline = time.monotonic() + deadline_seconds
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise BenchError(f"{what} ended at start with status {process.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise BenchError(f"{what} did not listen on port {port} within {deadline_seconds} s")


def descendants(pid):
    """pid and every process below it (nginx and lighttpd fork their workers)."""
    found = [pid]
    index = 0
    while index < len(found):
        current = found[index]
        index += 1
        try:
            for task in os.listdir(f"/proc/{current}/task"):
                with open(f"/proc/{current}/task/{task}/children") as f:
                    found.extend(int(child) for child in f.read().split())
        except OSError:
            continue
    return found


def resident_bytes(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1]) * 1024
        except OSError:
            pass
    return total


def cpu_seconds(pids):
    """User and system CPU time used so far by the processes (threads included)."""
    ticks = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            ticks += int(fields[11]) + int(fields[12])
        except (OSError, IndexError, ValueError):
            pass
    return ticks / os.sysconf("SC_CLK_TCK")


def tls_client_context():
    """What wrk does: no certificate check, the highest version both sides speak."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


def http_exchange(port, path, headers=None, timeout=10, tls=False):
    """One GET on a fresh connection; returns (status, headers dict lower-cased, body). Over TLS the
    headers get the negotiated protocol version as "tls-version"."""
    lines = [f"GET {path} HTTP/1.1", f"Host: 127.0.0.1:{port}", "Connection: close"]
    lines += [f"{name}: {value}" for name, value in (headers or {}).items()]
    request = ("\r\n".join(lines) + "\r\n\r\n").encode()
    version = None
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as plain:
        s = tls_client_context().wrap_socket(plain, server_hostname="127.0.0.1") if tls else plain
        version = s.version() if tls else None
        s.sendall(request)
        data = bytearray()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                chunk = s.recv(1 << 20)
            except ssl.SSLError:
                break  # a peer that closes without close_notify
            if not chunk:
                break
            data += chunk
    head, _, body = bytes(data).partition(b"\r\n\r\n")
    head_lines = head.decode("latin-1").split("\r\n")
    status = int(head_lines[0].split()[1]) if head_lines and len(head_lines[0].split()) > 1 else 0
    fields = {}
    for line in head_lines[1:]:
        name, _, value = line.partition(":")
        fields[name.strip().lower()] = value.strip()
    if version:
        fields["tls-version"] = version
    if fields.get("transfer-encoding", "").lower() == "chunked":
        body = dechunk(body)
    return status, fields, body


def resumes_tls_session(port, timeout=10):
    """Whether a second connection that offers the first one's TLS session is resumed. wrk offers it
    on every reconnect (it keeps its SSL object), so figure 8 measures resumed handshakes where the
    server resumes and full ones where it does not."""
    context = tls_client_context()
    request = f"GET /small.html HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()
    session = None
    for attempt in range(2):
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as plain:
            with context.wrap_socket(plain, server_hostname="127.0.0.1", session=session) as s:
                if attempt == 1:
                    return s.session_reused
                s.sendall(request)
                read_one_response(s)  # TLS 1.3 tickets come after the handshake: read past them
                session = s.session
    return False


def dechunk(body):
    out = b""
    while body:
        size_line, _, rest = body.partition(b"\r\n")
        size = int(size_line.split(b";")[0], 16)
        if size == 0:
            break
        out += rest[:size]
        body = rest[size + 2:]
    return out


# --- servers -----------------------------------------------------------------------------------------

class Server:
    """One server under test, started in its own folder under the bench folder."""

    name = ""
    # Seconds the configuration files are left alone after they are written, before start() returns:
    # a server that keeps what it read from its files only once they have stood still that long would
    # otherwise re-read them on every request of the first measurement.
    settle_seconds = 0

    def __init__(self, bench):
        self.bench = bench
        self.folder = os.path.join(bench.work, self.name)
        os.makedirs(self.folder, exist_ok=True)
        self.port = 0
        self.tls_port = 0  # 0: no HTTPS figures asked for
        self.process = None

    def command(self):
        raise NotImplementedError

    def write_configuration(self):
        raise NotImplementedError

    def error_log_path(self):
        return os.path.join(self.folder, "error.log")

    def supports_php(self):
        return False

    def environment(self):
        """The server's environment; None: this process's."""
        return None

    def start(self):
        for attempt in range(3):
            self.port = free_port()
            self.tls_port = free_port() if self.bench.tls else 0
            while self.tls_port == self.port:
                self.tls_port = free_port()
            self.write_configuration()
            written = time.monotonic()
            command = ["taskset", "-c", cpu_list_text(self.bench.server_cpus)] + self.command()
            output = open(os.path.join(self.folder, "console.log"), "ab")
            self.process = subprocess.Popen(command, cwd=self.folder, stdin=subprocess.DEVNULL, stdout=output,
                                            stderr=subprocess.STDOUT, start_new_session=True,
                                            env=self.environment())
            output.close()
            try:
                wait_for_port(self.port, self.process, 15, self.name)
                if self.tls_port:
                    wait_for_port(self.tls_port, self.process, 15, self.name)
                time.sleep(max(0.0, self.settle_seconds - (time.monotonic() - written)))
                return
            except BenchError:
                self.stop()
                if attempt == 2:
                    raise BenchError(f"{self.name} did not start; see {self.folder}:\n{self.log_tail()}")

    def log_tail(self):
        texts = []
        for path in (self.error_log_path(), os.path.join(self.folder, "console.log")):
            try:
                with open(path, "rb") as f:
                    texts.append(f.read()[-2000:].decode("utf-8", "replace"))
            except OSError:
                pass
        return "\n".join(texts)

    def stop(self):
        if self.process is None:
            return
        if self.process.poll() is None:
            # The session holds the server and the workers it forked, and only them.
            try:
                os.killpg(self.process.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(self.process.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                self.process.wait(timeout=10)
        # Workers of a master that was killed may linger for a moment.
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            try:
                os.killpg(self.process.pid, 0)
            except ProcessLookupError:
                break
            time.sleep(0.05)
        else:
            try:
                os.killpg(self.process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.process = None

    def pids(self):
        return descendants(self.process.pid)

    def worker_count(self):
        """Worker threads or processes that serve connections, as seen in /proc."""
        raise NotImplementedError

    def url(self, path, tls=False):
        if tls:
            return f"https://127.0.0.1:{self.tls_port}{path}"
        return f"http://127.0.0.1:{self.port}{path}"


class KovraServer(Server):
    name = "Kovra"
    # The site-setting cache keeps nothing of a site file changed within the last 3 s.
    settle_seconds = 4

    def __init__(self, bench):
        super().__init__(bench)
        self.tree = os.path.join(self.folder, "tree")
        for entry in os.listdir(bench.dist):
            if entry in ("error.log", "WebLogs", "WebCache", "UploadTemp"):
                continue
            source = os.path.join(bench.dist, entry)
            target = os.path.join(self.tree, entry)
            if os.path.isdir(source):
                shutil.copytree(source, target, symlinks=True)
            else:
                os.makedirs(self.tree, exist_ok=True)
                shutil.copy2(source, target)
        for entry in ("WebLogs", "WebCache", "UploadTemp"):
            os.makedirs(os.path.join(self.tree, entry), exist_ok=True)
        self.has_fastcgi = os.path.exists(os.path.join(self.tree, "Plugins", "kvFCGI.so"))
        # The status monitor's shared memory under a name of this run, so a worker running beside the
        # benchmark keeps its own.
        self.status_memory = f"/kovra-bench-status-{os.getpid()}"
        if bench.status_plugin and not os.path.exists(os.path.join(self.tree, "Plugins", "Kovra_Status.so")):
            raise BenchError("--status-plugin: Plugins/Kovra_Status.so is not built")

    def supports_php(self):
        return self.has_fastcgi and self.bench.fpm_port != 0

    def error_log_path(self):
        return os.path.join(self.tree, "error.log")

    def write_configuration(self):
        on_off = "True" if self.bench.access_log else "False"
        php = self.supports_php()
        plugins = (["kvFCGI.so"] if php else []) + (["Kovra_Status.so"] if self.bench.status_plugin else [])
        extensions = (["php"] if php else []) + (["status"] if self.bench.status_plugin else [])
        settings = ["[Settings]", "MaxConn=30000", "LimitBodySize=8192", f"WriteAccessLog={on_off}",
                    "EnableGZIP=True", "ServerAdmin=webmaster", "DirectoryListing=False",
                    "LoadedPlugins=" + ",".join(plugins), "[Handler]", "reg_ext=" + ",".join(extensions)]
        if php:
            settings.append("php=FastCGI")
        if self.bench.status_plugin:
            settings.append("status=状态监视器")
        if self.tls_port:
            b = self.bench
            settings += ["[SSL]", "Cert=BenchCert", "Default=BenchCert",
                         "[BenchCert]", f"File={b.certificate}", f"CA={b.certificate}", f"Secret={b.private_key}",
                         "Key="]
        else:
            settings += ["[SSL]", "Cert=", "Default="]
        write_crlf(os.path.join(self.tree, "Config", "Kovra.ini"), settings)
        hosts = os.path.join(self.tree, "Hosts")
        for entry in os.listdir(hosts):
            os.remove(os.path.join(hosts, entry))
        # One site per port, the same document root; the TLS one has the same settings but TLS.
        sites = [("Bench.ini", self.port, False)]
        if self.tls_port:
            sites.append(("BenchTls.ini", self.tls_port, True))
        for file_name, port, tls in sites:
            site = ["[VirtualHost]", "host=127.0.0.1", f"port={port}", f"doc_root={self.bench.doc_root}",
                    "default_pages=index.html",
                    "run_level=" + ("exec" if php or self.bench.status_plugin else "static"),
                    "use_ssl=" + ("1" if tls else "0"), "ssl_section=" + ("BenchCert" if tls else "")]
            if php:
                site += ["[FastCGI]", "IP=127.0.0.1", f"Port={self.bench.fpm_port}"]
            write_crlf(os.path.join(hosts, file_name), site)

    def command(self):
        return [os.path.join(self.tree, "Kovra"), "/worker"]

    def environment(self):
        return dict(os.environ, KOVRA_STATUS_MEMORY_NAME=self.status_memory)

    def stop(self):
        super().stop()
        try:
            os.unlink("/dev/shm" + self.status_memory)
        except OSError:
            pass

    def worker_count(self):
        count = 0
        for task in os.listdir(f"/proc/{self.process.pid}/task"):
            try:
                with open(f"/proc/{self.process.pid}/task/{task}/comm") as f:
                    if f.read().startswith("kovra-io-"):
                        count += 1
            except OSError:
                pass
        return count


class NginxServer(Server):
    name = "nginx"

    def supports_php(self):
        return self.bench.fpm_port != 0

    def write_configuration(self):
        b = self.bench
        d = self.folder
        access = f"access_log {d}/access.log;" if b.access_log else "access_log off;"
        user = "user root root;" if os.geteuid() == 0 else ""
        php = ""
        if self.supports_php():
            php = f"""
        location ~ \\.php$ {{
            fastcgi_pass 127.0.0.1:{b.fpm_port};
            fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;
            fastcgi_param QUERY_STRING $query_string;
            fastcgi_param REQUEST_METHOD $request_method;
            fastcgi_param CONTENT_TYPE $content_type;
            fastcgi_param CONTENT_LENGTH $content_length;
            fastcgi_param SCRIPT_NAME $fastcgi_script_name;
            fastcgi_param REQUEST_URI $request_uri;
            fastcgi_param DOCUMENT_URI $document_uri;
            fastcgi_param DOCUMENT_ROOT $document_root;
            fastcgi_param SERVER_PROTOCOL $server_protocol;
            fastcgi_param GATEWAY_INTERFACE CGI/1.1;
            fastcgi_param SERVER_SOFTWARE nginx;
            fastcgi_param REMOTE_ADDR $remote_addr;
            fastcgi_param REMOTE_PORT $remote_port;
            fastcgi_param SERVER_ADDR $server_addr;
            fastcgi_param SERVER_PORT $server_port;
            fastcgi_param SERVER_NAME $server_name;
            fastcgi_param REDIRECT_STATUS 200;
        }}"""
        tls = ""
        if self.tls_port:
            tls = f"""
        listen 127.0.0.1:{self.tls_port} ssl backlog=4096;
        ssl_certificate {b.certificate};
        ssl_certificate_key {b.private_key};
        ssl_protocols TLSv1.2 TLSv1.3;"""
        text = f"""{user}
daemon off;
master_process on;
worker_processes {b.workers};
worker_rlimit_nofile 65536;
pid {d}/nginx.pid;
error_log {d}/error.log warn;
events {{
    worker_connections 30000;
}}
http {{
    types {{
        text/html html;
        application/octet-stream bin;
    }}
    default_type application/octet-stream;
    {access}
    sendfile on;
    tcp_nopush on;
    keepalive_timeout 120s;
    keepalive_requests 100000000;
    client_body_temp_path {d}/client_body;
    proxy_temp_path {d}/proxy;
    fastcgi_temp_path {d}/fastcgi;
    uwsgi_temp_path {d}/uwsgi;
    scgi_temp_path {d}/scgi;
    server {{
        listen 127.0.0.1:{self.port} backlog=4096;{tls}
        server_name 127.0.0.1;
        root {b.doc_root};
        gzip_static on;{php}
    }}
}}
"""
        with open(os.path.join(d, "nginx.conf"), "w") as f:
            f.write(text)

    def command(self):
        return [self.bench.tools["nginx"], "-p", self.folder, "-c", os.path.join(self.folder, "nginx.conf"),
                "-e", self.error_log_path()]

    def worker_count(self):
        return len(self.pids()) - 1  # the master serves no connection


class LighttpdServer(Server):
    name = "lighttpd"

    def write_configuration(self):
        b = self.bench
        d = self.folder
        os.makedirs(os.path.join(d, "deflate-cache"), exist_ok=True)
        modules = ["mod_deflate"] + (["mod_accesslog"] if b.access_log else [])
        access = f'accesslog.filename = "{d}/access.log"\n' if b.access_log else ""
        tls = ""
        if self.tls_port:
            modules.append("mod_openssl")
            tls = f"""$SERVER["socket"] == "127.0.0.1:{self.tls_port}" {{
    ssl.engine = "enable"
    ssl.pemfile = "{b.certificate}"
    ssl.privkey = "{b.private_key}"
}}
"""
        text = f"""server.modules = ({", ".join(f'"{m}"' for m in modules)})
server.document-root = "{b.doc_root}"
server.bind = "127.0.0.1"
server.port = {self.port}
server.errorlog = "{d}/error.log"
server.max-worker = {b.workers}
server.max-fds = 65535
server.max-connections = 30000
server.listen-backlog = 4096
server.max-keep-alive-requests = 65535
server.max-keep-alive-idle = 120
server.max-read-idle = 120
index-file.names = ("index.html")
mimetype.assign = (".html" => "text/html", ".bin" => "application/octet-stream")
deflate.cache-dir = "{d}/deflate-cache"
deflate.mimetypes = ("text/html")
deflate.allowed-encodings = ("gzip")
{access}{tls}"""
        with open(os.path.join(d, "lighttpd.conf"), "w") as f:
            f.write(text)

    def command(self):
        return [self.bench.tools["lighttpd"], "-D", "-f", os.path.join(self.folder, "lighttpd.conf")]

    def worker_count(self):
        pids = self.pids()
        return len(pids) - 1 if len(pids) > 1 else 1  # with workers the first process only watches them


class H2oServer(Server):
    name = "h2o"

    def write_configuration(self):
        b = self.bench
        d = self.folder
        # h2o's default access-log format is the combined one; the same file-per-line writes as nginx.
        access = f"access-log: {d}/access.log" if b.access_log else ""
        user = "user: root" if os.geteuid() == 0 else ""
        tls = ""
        if self.tls_port:
            tls = f"""listen:
  host: 127.0.0.1
  port: {self.tls_port}
  ssl:
    certificate-file: {b.certificate}
    key-file: {b.private_key}
    minimum-version: TLSv1.2
    ocsp-update-interval: 0
"""
        # file.send-compressed serves small.html.gz beside the file, like nginx's gzip_static.
        text = f"""num-threads: {b.workers}
max-connections: 30000
http1-request-timeout: 120
pid-file: {d}/h2o.pid
error-log: {d}/error.log
{access}
{user}
listen:
  host: 127.0.0.1
  port: {self.port}
{tls}file.mime.addtypes:
  text/html: .html
  application/octet-stream: .bin
hosts:
  "127.0.0.1":
    paths:
      "/":
        file.dir: {b.doc_root}
        file.send-compressed: ON
"""
        with open(os.path.join(d, "h2o.conf"), "w") as f:
            f.write(text)

    def command(self):
        return [self.bench.tools["h2o"], "-m", "worker", "-c", os.path.join(self.folder, "h2o.conf")]

    def worker_count(self):
        # Threads of the h2o process: the main one and, with TLS, one that renews session-ticket keys
        # serve no connection (h2o's key process for TLS, a child, does not show here).
        tasks = len(os.listdir(f"/proc/{self.process.pid}/task"))
        return tasks - 1 - (1 if self.tls_port else 0)


class PhpFpm:
    """The one php-fpm pool that Kovra's kvFCGI and nginx's fastcgi_pass both talk to."""

    def __init__(self, bench):
        self.bench = bench
        self.folder = os.path.join(bench.work, "php-fpm")
        os.makedirs(self.folder, exist_ok=True)
        self.port = 0
        self.process = None

    def start(self):
        self.port = free_port()
        d = self.folder
        text = f"""[global]
pid = {d}/php-fpm.pid
error_log = {d}/error.log
daemonize = no
[bench]
listen = 127.0.0.1:{self.port}
listen.backlog = 4096
pm = static
pm.max_children = {self.bench.php_children}
pm.max_requests = 0
"""
        if os.geteuid() == 0:
            text += "user = root\ngroup = root\n"
        config = os.path.join(d, "php-fpm.conf")
        with open(config, "w") as f:
            f.write(text)
        command = ["taskset", "-c", cpu_list_text(self.bench.server_cpus), self.bench.tools["php-fpm"], "-F", "-y",
                   config]
        if os.geteuid() == 0:
            command.append("-R")
        output = open(os.path.join(d, "console.log"), "ab")
        self.process = subprocess.Popen(command, cwd=d, stdin=subprocess.DEVNULL, stdout=output,
                                        stderr=subprocess.STDOUT, start_new_session=True)
        output.close()
        wait_for_port(self.port, self.process, 15, "php-fpm")

    def stop(self):
        if self.process and self.process.poll() is None:
            try:
                os.killpg(self.process.pid, signal.SIGTERM)
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait(timeout=10)
            except ProcessLookupError:
                pass
        self.process = None


def write_crlf(path, lines):
    with open(path, "wb") as f:
        f.write(("\r\n".join(lines) + "\r\n").encode())


# --- measuring ---------------------------------------------------------------------------------------

class Bench:
    def __init__(self, args):
        self.args = args
        self.dist = os.path.abspath(args.dist)
        self.access_log = args.access_log == "on"
        self.status_plugin = args.status_plugin
        self.tools = {}
        self.fpm_port = 0
        allowed = sorted(os.sched_getaffinity(0))
        if args.server_cpus:
            self.server_cpus = parse_cpu_list(args.server_cpus)
        else:
            half = max(1, len(allowed) // 2)
            self.server_cpus = allowed[:half]
        if args.client_cpus:
            self.client_cpus = parse_cpu_list(args.client_cpus)
        else:
            rest = [c for c in allowed if c not in self.server_cpus]
            self.client_cpus = rest or allowed
        self.workers = len(self.server_cpus)
        self.php_children = max(2, 2 * self.workers)
        self.client_threads = max(1, len(self.client_cpus))
        self.work = tempfile.mkdtemp(prefix="kovra-bench-")
        os.chmod(self.work, 0o755)
        self.doc_root = os.path.join(self.work, "htdocs")
        # Every server listens on a second port for HTTPS when an HTTPS figure is asked for.
        self.tls = any(f in args.figures for f in ("https", "tlsnew"))
        self.certificate = os.path.join(self.work, "tls", "cert.pem")
        self.private_key = os.path.join(self.work, "tls", "key.pem")
        self.servers = []
        self.php = None
        self.results = {}  # figure key -> server name -> list of values
        self.tls_resumption = {}  # server name -> whether it resumed an offered TLS session
        self.notes = []

    # Set-up.
    def find_tools(self):
        wanted = {"wrk": ["wrk"], "taskset": ["taskset"]}
        for server in self.args.servers:
            if server != "kovra":
                wanted[server] = [server]
        if self.tls:
            wanted["openssl"] = ["openssl"]
        for tool, names in wanted.items():
            for name in names:
                path = shutil.which(name) or shutil.which(name, path="/usr/sbin:/sbin:/usr/local/sbin")
                if path:
                    self.tools[tool] = path
                    break
        missing = [tool for tool in wanted if tool not in self.tools]
        if self.tls and "lighttpd" in self.args.servers and not os.path.exists("/usr/lib/lighttpd/mod_openssl.so"):
            missing.append("lighttpd-mod-openssl")
        if missing:
            return missing
        for directory in ("/usr/sbin", "/usr/local/sbin", "/usr/bin"):
            if not os.path.isdir(directory):
                continue
            for entry in sorted(os.listdir(directory), reverse=True):
                if re.fullmatch(r"php-fpm[0-9.]*", entry):
                    self.tools["php-fpm"] = os.path.join(directory, entry)
                    break
            if "php-fpm" in self.tools:
                break
        if not os.access(os.path.join(self.dist, "Kovra"), os.X_OK):
            raise BenchError(f"no Kovra program in {self.dist}")
        return []

    def make_documents(self):
        os.makedirs(self.doc_root)
        os.chmod(self.doc_root, 0o755)
        small = (b"<!DOCTYPE html><title>bench</title><p>" +
                 b"Kovra benchmark page. " * 64)[:SMALL_SIZE - 5] + b"</p>\n"
        assert len(small) == SMALL_SIZE
        self.small = small
        with open(os.path.join(self.doc_root, "small.html"), "wb") as f:
            f.write(small)
        with open(os.path.join(self.doc_root, "small.html.gz"), "wb") as f:
            f.write(gzip.compress(small, 9))  # the precompressed copy for nginx's gzip_static
        with open(os.path.join(self.doc_root, "index.html"), "wb") as f:
            f.write(small)
        with open(os.path.join(self.doc_root, "index.php"), "wb") as f:
            f.write(b'<?php echo "' + PHP_REPLY.rstrip(b"\n") + b'\\n";\n')
        block = os.urandom(1 << 20)
        with open(os.path.join(self.doc_root, "large.bin"), "wb") as f:
            for _ in range(self.args.large_mib):
                f.write(block)
        self.large_size = self.args.large_mib << 20
        for entry in os.listdir(self.doc_root):
            os.chmod(os.path.join(self.doc_root, entry), 0o644)

    def make_certificate(self):
        """One self-signed ECDSA P-256 certificate for 127.0.0.1 that every server uses (Kovra names it
        as its own CA too)."""
        folder = os.path.dirname(self.certificate)
        os.makedirs(folder, exist_ok=True)
        command = [self.tools["openssl"], "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                   "-nodes", "-keyout", self.private_key, "-out", self.certificate, "-days", "30",
                   "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"]
        completed = subprocess.run(command, capture_output=True, text=True)
        if completed.returncode != 0:
            raise BenchError(f"openssl could not make the certificate: {completed.stderr}")
        os.chmod(self.private_key, 0o600)

    def start_servers(self):
        if "php-fpm" in self.tools and "php" in self.args.figures:
            self.php = PhpFpm(self)
            try:
                self.php.start()
                self.fpm_port = self.php.port
            except BenchError as error:
                self.notes.append(f"php-fpm did not start ({error}): no PHP row")
                self.php.stop()
                self.php = None
        elif "php" in self.args.figures:
            self.notes.append("php-fpm is not installed: no PHP row")
        classes = {"kovra": KovraServer, "nginx": NginxServer, "lighttpd": LighttpdServer, "h2o": H2oServer}
        for name in self.args.servers:
            server = classes[name](self)
            self.servers.append(server)
            server.start()
        kovra = next((s for s in self.servers if s.name == "Kovra"), None)
        if kovra and not kovra.has_fastcgi and "php" in self.args.figures:
            self.notes.append("Plugins/kvFCGI.so is not built: no Kovra PHP figure")

    def stop_servers(self):
        for server in self.servers:
            server.stop()
        if self.php:
            self.php.stop()

    def check_answers(self):
        """Every server answers each benchmark URL as it should before anything is measured."""
        for server in self.servers:
            status, headers, body = http_exchange(server.port, "/small.html")
            if status != 200 or body != self.small:
                raise BenchError(f"{server.name}: /small.html gave {status} with {len(body)} bytes")
            status, headers, body = http_exchange(server.port, "/small.html", {"Accept-Encoding": "gzip"})
            if status != 200 or headers.get("content-encoding") != "gzip" or gzip.decompress(body) != self.small:
                # lighttpd and Kovra make the cached copy on the first request: ask once more.
                status, headers, body = http_exchange(server.port, "/small.html", {"Accept-Encoding": "gzip"})
                if status != 200 or headers.get("content-encoding") != "gzip" or gzip.decompress(body) != self.small:
                    raise BenchError(f"{server.name}: no gzip answer for /small.html ({status}, {headers})")
            status, headers, body = http_exchange(server.port, "/large.bin", timeout=60)
            if status != 200 or len(body) != self.large_size:
                raise BenchError(f"{server.name}: /large.bin gave {status} with {len(body)} bytes")
            if isinstance(server, KovraServer) and self.status_plugin:
                status, headers, body = http_exchange(server.port, "/kovra.status")
                if status != 200 or "监听器: #1 @ 端口(".encode() not in body:
                    raise BenchError(f"{server.name}: /kovra.status gave {status}: {body[:200]!r}")
            if self.php and server.supports_php():
                status, headers, body = http_exchange(server.port, "/index.php")
                if status != 200 or body != PHP_REPLY:
                    raise BenchError(f"{server.name}: /index.php gave {status}: {body[:200]!r}")
            if server.tls_port:
                status, headers, body = http_exchange(server.tls_port, "/small.html", tls=True)
                if status != 200 or body != self.small or headers.get("tls-version") != "TLSv1.3":
                    raise BenchError(f"{server.name}: /small.html over TLS gave {status} with {len(body)} bytes "
                                     f"({headers.get('tls-version')})")
                self.tls_resumption[server.name] = resumes_tls_session(server.tls_port)

    def wrk(self, server, path, connections, duration, headers=(), tls=False):
        threads = min(self.client_threads, connections)
        command = ["taskset", "-c", cpu_list_text(self.client_cpus), self.tools["wrk"], "-t", str(threads), "-c",
                   str(connections), "-d", f"{duration}s", "--timeout", "10s", "-s", REPORT_LUA]
        for header in headers:
            command += ["-H", header]
        command.append(server.url(path, tls))
        pids = server.pids()
        cpu_before = cpu_seconds(pids)
        try:
            completed = subprocess.run(command, capture_output=True, text=True, timeout=duration + 60)
        except subprocess.TimeoutExpired:
            raise BenchError(f"wrk against {server.name} did not end")
        match = re.search(r"^KOVRA-BENCH (\{.*\})$", completed.stdout, re.M)
        if completed.returncode != 0 or not match:
            raise BenchError(f"wrk against {server.name} failed: {completed.stdout}{completed.stderr}")
        result = json.loads(match.group(1))
        failures = result["status_errors"] + result["timeouts"] + result["connect_errors"] + result["write_errors"]
        if failures or result["requests"] == 0:
            self.notes.append(f"{server.name} {path} c={connections}: {result['requests']} requests, "
                              f"{result['status_errors']} non-2xx, {result['timeouts']} timeouts, "
                              f"{result['connect_errors']} connect and {result['write_errors']} write errors")
        if server.process.poll() is not None:
            raise BenchError(f"{server.name} ended during the run:\n{server.log_tail()}")
        seconds = result["duration_us"] / 1e6
        result["rps"] = result["requests"] / seconds
        result["bps"] = result["bytes"] / seconds
        # The server's own CPU cost per request: steadier than the rate on a machine that is busy.
        cpu_used = cpu_seconds(pids) - cpu_before
        result["cpu_us"] = cpu_used * 1e6 / max(1, result["requests"])
        # How much of its CPU set the server kept busy: below 100% it waited for something.
        result["busy_percent"] = 100.0 * cpu_used / (seconds * len(self.server_cpus))
        return result

    def record(self, key, server, value):
        self.results.setdefault(key, {}).setdefault(server.name, []).append(value)

    def run_load(self, keys, path, connections, headers=(), servers=None, per_result=None, tls=False):
        servers = servers or self.servers
        duration = self.args.duration
        if not self.args.smoke:
            for server in servers:
                self.wrk(server, path, connections, max(1, duration // 3), headers, tls)
        for run in range(self.args.runs):
            for server in servers:
                log(f"  {keys[0]}: run {run + 1}/{self.args.runs} on {server.name}")
                result = self.wrk(server, path, connections, duration, headers, tls)
                for key, value in per_result(result).items():
                    self.record(key, server, value)
                self.record(keys[0] + "_cpu", server, result["cpu_us"])
                self.record(keys[0] + "_busy", server, result["busy_percent"])

    def measure_memory(self):
        count = self.idle_connections
        settle = 0.2 if self.args.smoke else 1.0
        for server in self.servers:
            for run in range(self.args.runs):
                log(f"  memory: run {run + 1}/{self.args.runs} on {server.name}")
                # A fresh server each time: memory freed by the last round stays resident and would
                # hide what the next round's connections take.
                server.stop()
                server.start()
                http_exchange(server.port, "/small.html")
                time.sleep(settle)
                before = resident_bytes(server.pids())
                sockets = open_idle_connections(server.port, count)
                try:
                    time.sleep(settle)
                    after = resident_bytes(server.pids())
                finally:
                    for s in sockets:
                        s.close()
                if len(sockets) < count:
                    self.notes.append(f"{server.name}: only {len(sockets)} of {count} idle connections were served")
                self.record("memory", server, (after - before) / max(1, len(sockets)))
                # Let the server see the closes before the next round.
                time.sleep(settle)

    def run(self):
        figures = self.args.figures
        self.idle_connections = self.args.idle_connections
        # The idle connections are this process's descriptors too.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        wanted = self.idle_connections + 256
        if soft < wanted:
            new_soft = wanted if hard == resource.RLIM_INFINITY else min(wanted, hard)
            resource.setrlimit(resource.RLIMIT_NOFILE, (new_soft, hard))
            if new_soft < wanted:
                self.idle_connections = new_soft - 256
                self.notes.append(f"descriptor limit {hard}: {self.idle_connections} idle connections")
        self.load_at_start = os.getloadavg()[0]
        self.make_documents()
        if self.tls:
            self.make_certificate()
        self.start_servers()
        self.check_answers()
        for server in self.servers:
            count = server.worker_count()
            if count != self.workers:
                self.notes.append(f"{server.name} runs {count} worker threads/processes, not {self.workers}")
        if "memory" in figures:
            log("figure 4: memory of idle keep-alive connections")
            self.measure_memory()
            # The other figures start from fresh servers, not from ones that just held 10,000
            # connections (freed memory left fragmented, grown tables).
            for server in self.servers:
                server.stop()
                server.start()
            self.check_answers()
        if "small" in figures:
            for connections in (64, 512):
                log(f"figure 1: 1 KiB file, keep-alive, {connections} connections")
                self.run_load([f"small{connections}"], "/small.html", connections,
                              per_result=lambda r, c=connections: {f"small{c}": r["rps"],
                                                                   f"small{c}_p99": r["p99_us"] / 1000.0})
        if "large" in figures:
            log("figure 2: large file")
            self.run_load(["large"], "/large.bin", self.args.large_connections,
                          per_result=lambda r: {"large": r["bps"] / (1 << 20)})
        if "gzip" in figures:
            log("figure 3: gzip copy")
            self.run_load(["gzip"], "/small.html", 64, headers=("Accept-Encoding: gzip",),
                          per_result=lambda r: {"gzip": r["rps"]})
        if "newconn" in figures:
            log("figure 5: new connection per request")
            self.run_load(["newconn"], "/small.html", 64, headers=("Connection: close",),
                          per_result=lambda r: {"newconn": r["rps"]})
        if "php" in figures and self.php:
            php_servers = [s for s in self.servers if s.supports_php()]
            if php_servers:
                log("figure 6: PHP through FastCGI")
                self.run_load(["php"], "/index.php", 64, servers=php_servers,
                              per_result=lambda r: {"php": r["rps"]})
        if "https" in figures:
            log("figure 7: 1 KiB file over TLS, keep-alive")
            self.run_load(["https"], "/small.html", 64, tls=True, per_result=lambda r: {"https": r["rps"]})
        if "tlsnew" in figures:
            log("figure 8: new TLS connection per request")
            self.run_load(["tlsnew"], "/small.html", 64, headers=("Connection: close",), tls=True,
                          per_result=lambda r: {"tlsnew": r["rps"]})

    # Output.
    def table(self):
        names = [s.name for s in self.servers]
        peers = [n for n in names if n != "Kovra"]
        rows = []
        met = missed = 0
        for key, title, unit, better, target in FIGURES:
            if key not in self.results:
                continue
            medians = {n: statistics.median(v) for n, v in self.results[key].items()}
            cells = [f"{title} ({unit})"] + [format_value(medians.get(n)) for n in names]
            ratio_text = status = "-"
            peer_values = [medians[p] for p in peers if p in medians]
            if "Kovra" in medians and peer_values:
                best = max(peer_values) if better == "higher" else min(peer_values)
                if best > 0:
                    ratio = medians["Kovra"] / best
                    ratio_text = f"{ratio:.2f}"
                    if target:
                        op, bound = target
                        ok = ratio >= bound if op == ">=" else ratio <= bound
                        status = "met" if ok else "MISSED"
                        met += ok
                        missed += not ok
            cells += [ratio_text, f"{target[0]} {target[1]:.2f}" if target else "(info)", status]
            rows.append(cells)
        header = ["figure (median of %d)" % self.args.runs] + names + ["Kovra/best", "target", ""]
        widths = [max(len(str(row[i])) for row in rows + [header]) for i in range(len(header))]
        lines = []
        lines.append(f"Kovra benchmark: {os.cpu_count()} CPUs on this machine; servers on CPUs "
                     f"{cpu_list_text(self.server_cpus)} with {self.workers} workers each, wrk on CPUs "
                     f"{cpu_list_text(self.client_cpus)} with {self.client_threads} threads; access logs "
                     f"{'on' if self.access_log else 'off'} for all; {self.args.runs} runs of "
                     f"{self.args.duration} s; {self.idle_connections} idle connections; large file "
                     f"{self.args.large_mib} MiB." +
                     (" Kovra with its status monitor plug-in loaded." if self.status_plugin else ""))
        lines.append(f"Load average (1 min) of the machine at start {self.load_at_start:.2f}, at the end "
                     f"{os.getloadavg()[0]:.2f}.")
        if self.tls_resumption:
            lines.append("HTTPS: one self-signed ECDSA P-256 certificate for all, TLS 1.3; a returning client's "
                         "session resumed by: " + ", ".join(f"{name} {'yes' if resumed else 'no'}"
                                                            for name, resumed in self.tls_resumption.items()) + ".")
        lines.append("")
        fmt = "| " + " | ".join("{:<%d}" % w for w in widths) + " |"
        lines.append(fmt.format(*header))
        lines.append("|" + "|".join("-" * (w + 2) for w in widths) + "|")
        for row in rows:
            lines.append(fmt.format(*row))
        lines.append("")
        lines.append(f"Targets met: {met}, missed: {missed}.")
        for note in self.notes:
            lines.append(f"Note: {note}")
        return "\n".join(lines)


def format_value(value):
    if value is None:
        return "-"
    if value >= 100:
        return f"{value:,.0f}"
    return f"{value:.2f}"


def open_idle_connections(port, count):
    """count keep-alive connections that have each had one answered request, left open."""
    request = f"GET /small.html HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()
    sockets = []
    deadline = time.monotonic() + 120
    for _ in range(count):
        if time.monotonic() > deadline:
            break
        s = socket.socket()
        s.settimeout(10)
        try:
            s.connect(("127.0.0.1", port))
            s.sendall(request)
            if not read_one_response(s):
                s.close()
                continue
        except OSError:
            s.close()
            continue
        sockets.append(s)
    return sockets


def read_one_response(s):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            return False
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    match = re.search(rb"(?im)^content-length:\s*(\d+)", head)
    length = int(match.group(1)) if match else 0
    while len(body) < length:
        chunk = s.recv(65536)
        if not chunk:
            return False
        body += chunk
    return head.startswith(b"HTTP/1.1 200")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dist", required=True, help="Kovra installation tree (build/<config>/dist)")
    parser.add_argument("--smoke", action="store_true", help="a run of seconds that only checks the tooling")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--duration", type=int, default=5, help="seconds per wrk run")
    parser.add_argument("--idle-connections", type=int, default=10000)
    parser.add_argument("--large-mib", type=int, default=100)
    parser.add_argument("--large-connections", type=int, default=0, help="default: one per server worker")
    parser.add_argument("--server-cpus", help="CPU list for the servers (default: first half of this process's)")
    parser.add_argument("--client-cpus", help="CPU list for wrk (default: the other CPUs)")
    parser.add_argument("--access-log", choices=("on", "off"), default="on")
    parser.add_argument("--servers", default="kovra,nginx,lighttpd,h2o")
    parser.add_argument("--figures", default=ALL_FIGURES)
    parser.add_argument("--keep", action="store_true", help="keep the bench folder (logs, configurations)")
    parser.add_argument("--json", help="also write the raw results to this file")
    parser.add_argument("--status-plugin", action="store_true",
                        help="Kovra loads Kovra_Status.so (the status monitor, mapped to .status) as well")
    args = parser.parse_args()
    if args.smoke:
        args.runs, args.duration, args.idle_connections, args.large_mib = 1, 1, 200, 8
    args.servers = [s.strip().lower() for s in args.servers.split(",") if s.strip()]
    args.figures = [s.strip().lower() for s in args.figures.split(",") if s.strip()]

    bench = Bench(args)
    if not args.large_connections:
        args.large_connections = bench.workers
    missing = bench.find_tools()
    if missing:
        print(f"missing tools: {', '.join(missing)} (bench/run.sh installs them)", file=sys.stderr)
        return SKIP_EXIT

    def on_signal(number, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, on_signal)
    status = 0
    try:
        bench.run()
        print(bench.table(), flush=True)
        if args.json:
            with open(args.json, "w") as f:
                json.dump({"results": bench.results, "notes": bench.notes}, f, indent=1)
    except BenchError as error:
        print(f"bench failed: {error}", file=sys.stderr)
        status = 1
    except KeyboardInterrupt:
        print("bench interrupted", file=sys.stderr)
        status = 1
    finally:
        bench.stop_servers()
        if args.keep or status != 0:
            print(f"bench folder kept: {bench.work}", file=sys.stderr)
        else:
            shutil.rmtree(bench.work, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
