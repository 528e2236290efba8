#!/usr/bin/env python3
"""Static latency during a burst of CGI requests.

Starts a real worker with the CGI plug-in in a temporary installation (copied from --dist), fires
--requests concurrent CGI requests at once (from a separate process, so that the measuring side is
not slowed by the burst's own threads), and meanwhile asks for a small static file on new connections
one after the other. Prints the static latency before and during the burst, how long the burst took
and its CGI rate. --cgi small answers a few bytes, --cgi large writes --large-bytes per answer.

    bench/cgi_burst.py --dist build/bench/dist
    bench/cgi_burst.py --dist build/bench/dist --cgi large --rounds 3
"""

import argparse
import multiprocessing
import os
import socket
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "blackbox"))
import kovra_harness  # noqa: E402  (after the path is set)

SMALL_CGI = "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\nhello from cgi\\n'\n"
LARGE_CGI = "#!/bin/sh\nprintf 'Content-Type: application/octet-stream\\r\\n\\r\\n'\nexec head -c {size} /dev/zero\n"


def exchange(port, host, path, timeout):
    """One HTTP/1.0 request on a new connection; the status code and the number of bytes received."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(f"GET {path} HTTP/1.0\r\nHost: {host}:{port}\r\n\r\n".encode())
        received = b""
        total = 0
        while True:
            chunk = s.recv(262144)
            if not chunk:
                break
            if len(received) < 64:
                received += chunk[:64]
            total += len(chunk)
    status = int(received.split(b" ", 2)[1]) if received.startswith(b"HTTP/") else 0
    return status, total


def burst(port, requests, path, results):
    """Runs in its own process: requests concurrent CGI requests; puts (seconds, failures) in results."""
    barrier = threading.Barrier(requests + 1)
    failures = []

    def one():
        barrier.wait()
        try:
            status, _ = exchange(port, "cgi.bench", path, 300)
            if status != 200:
                failures.append(status)
        except OSError as error:
            failures.append(str(error))

    threads = [threading.Thread(target=one) for _ in range(requests)]
    for t in threads:
        t.start()
    barrier.wait()
    started = time.monotonic()
    for t in threads:
        t.join()
    results.put((time.monotonic() - started, failures))


def probe_until(port, done, interval):
    """Static latencies (ms) of GET /a.txt, one after the other, until done() is true."""
    latencies = []
    while not done():
        started = time.monotonic()
        status, _ = exchange(port, "static.bench", "/a.txt", 120)
        latencies.append((time.monotonic() - started) * 1000)
        if status != 200:
            raise SystemExit(f"GET /a.txt answered {status}")
        time.sleep(interval)
    return latencies


def summary(latencies):
    ordered = sorted(latencies)
    p90 = ordered[min(len(ordered) - 1, int(len(ordered) * 0.9))]
    return (f"n={len(ordered)} median={statistics.median(ordered):.1f} ms p90={p90:.1f} ms "
            f"max={ordered[-1]:.1f} ms")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dist", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build",
                                                      "bench", "dist"), help="the installation tree to copy")
    parser.add_argument("--requests", type=int, default=250, help="concurrent CGI requests per burst")
    parser.add_argument("--cgi", choices=("small", "large"), default="small")
    parser.add_argument("--large-bytes", type=int, default=4 * 1024 * 1024)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--server-cpus", help="taskset CPU list for the worker, e.g. 0,1")
    args = parser.parse_args()

    kovra_harness.DIST_DIR = os.path.abspath(args.dist)
    inst = kovra_harness.Installation(sites=False)
    try:
        os.chmod(inst.root, 0o755)  # CGI programs run as www-data under a root worker
        port = kovra_harness.free_port()
        inst.write("static/a.txt", b"a" * 100)
        script = SMALL_CGI if args.cgi == "small" else LARGE_CGI.format(size=args.large_bytes)
        inst.write("cgi/run.cgi", script.encode(), mode=0o755)
        inst.write_settings(LoadedPlugins="kvCGI.so", WriteAccessLog="False",
                            sections="[Handler]\nreg_ext=cgi\ncgi=CGI\n")
        inst.write_site("Static.ini", "static.bench", port, doc_root=inst.path("static"))
        inst.write_site("Cgi.ini", "cgi.bench", port, doc_root=inst.path("cgi"), run_level="exec",
                        extra='[CGI]\napp=/bin/sh -c "exec $SCRIPT_FILENAME"\n')
        command = [inst.path("Kovra"), "/worker"]
        if args.server_cpus:
            command = ["taskset", "-c", args.server_cpus] + command
        worker = subprocess.Popen(command, cwd=inst.root, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, start_new_session=True)
        inst.processes.append(worker)
        kovra_harness.wait_for_port(port, 15, worker)
        if not kovra_harness.wait_until(lambda: "Initialization Sequence Completed." in inst.error_log(), 30):
            raise SystemExit("the worker did not finish starting:\n" + inst.error_log())
        if exchange(port, "cgi.bench", "/run.cgi", 30)[0] != 200:
            raise SystemExit("the CGI program does not answer:\n" + inst.error_log())

        idle = [time.monotonic() + 1.0]
        quiet = probe_until(port, lambda: time.monotonic() > idle[0], 0.01)
        print(f"static GET /a.txt, no burst:     {summary(quiet)}")
        for round_number in range(1, args.rounds + 1):
            results = multiprocessing.Queue()
            process = multiprocessing.Process(target=burst, args=(port, args.requests, "/run.cgi", results))
            process.start()
            time.sleep(0.2)  # the burst's threads are connecting
            latencies = probe_until(port, lambda: not process.is_alive() or not results.empty(), 0.01)
            seconds, failures = results.get()
            process.join()
            print(f"round {round_number}: {args.requests} CGI ({args.cgi}) in {seconds:.2f} s = "
                  f"{args.requests / seconds:.0f} req/s, {len(failures)} failed; "
                  f"static during the burst: {summary(latencies)}")
            time.sleep(1)
    finally:
        inst.cleanup()


if __name__ == "__main__":
    main()
