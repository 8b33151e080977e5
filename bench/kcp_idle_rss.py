#!/usr/bin/env python3
"""Client RSS with many idle relayed connections over KCP.

whole_bench measures idle connections over TCP only, because obfs4proxy's own
client has no KCP to compare with. This measures corvane-client alone with
-kcp: a local echo service, Debian's obfs4proxy as the obfs4 server in front
of it, the kcp-go peer (tests/peers/kcp_peer) piping each KCP session to that
server, and corvane-client in SOCKS mode dialing the peer over KCP.

For each client binary given (alternating, --runs times) it opens N SOCKS
connections, passes one byte each way on each, waits one second and reads
VmRSS; "per connection" is (RSS - RSS at start) / N, as whole_bench reports.

    bench/kcp_idle_rss.py --client build/corvane-client --client OLD/corvane-client
"""

import argparse
import os
import re
import select
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError(f"no VmRSS for {pid}")


def wait_line(proc, pattern, limit):
    """The first line of proc's standard output that matches, or an error."""
    end = time.monotonic() + limit
    seen = []
    while time.monotonic() < end:
        ready, _, _ = select.select([proc.stdout], [], [], 0.2)
        if not ready:
            if proc.poll() is not None:
                break
            continue
        line = proc.stdout.readline()
        if not line:
            break
        seen.append(line)
        m = re.search(pattern, line)
        if m:
            return m
    raise RuntimeError(f"no line matching {pattern!r}; got: {''.join(seen)}")


def stop(proc):
    """Ends a process this script started, by its own handle."""
    proc.terminate()
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def echo_service():
    """A TCP echo on 127.0.0.1, one thread per connection; returns its port."""
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(1024)

    def serve(c):
        with c:
            while True:
                b = c.recv(65536)
                if not b:
                    return
                c.sendall(b)

    def accept():
        while True:
            c, _ = srv.accept()
            threading.Thread(target=serve, args=(c,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    return srv.getsockname()[1]


def socks_connect(port, host, target_port, timeout):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.sendall(b"\x05\x01\x00")
    if s.recv(2) != b"\x05\x00":
        raise RuntimeError("SOCKS greeting refused")
    s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton(host) + struct.pack(">H", target_port))
    reply = b""
    while len(reply) < 10:
        chunk = s.recv(10 - len(reply))
        if not chunk:
            raise RuntimeError("SOCKS reply cut short")
        reply += chunk
    if reply[1] != 0:
        raise RuntimeError(f"SOCKS reply {reply[1]}")
    return s


def measure(client, cert, kcp_port, count, timeout):
    port = free_port()
    proc = subprocess.Popen([client, "-kcp", "-c", cert, "-i", "127.0.0.1", "-p", str(port)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    conns = []
    try:
        end = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > end or proc.poll() is not None:
                    raise RuntimeError(f"{client} is not listening on {port}")
                time.sleep(0.05)
        base = rss_kib(proc.pid)
        for i in range(count):
            s = socks_connect(port, "127.0.0.1", kcp_port, timeout)
            s.sendall(b"\x42")
            if s.recv(1) != b"\x42":
                raise RuntimeError(f"connection {i + 1}: no echo")
            conns.append(s)
        time.sleep(1)
        rss = rss_kib(proc.pid)
        return base, rss
    finally:
        for s in conns:
            s.close()
        stop(proc)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--client", action="append", required=True, help="corvane-client binary (repeatable)")
    ap.add_argument("--kcp-peer", default="build/tests/peers/kcp_peer/kcp_peer")
    ap.add_argument("--connections", type=int, default=200)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--timeout", type=float, default=20.0, help="seconds per SOCKS step")
    a = ap.parse_args()

    echo_port = echo_service()
    procs = []
    with tempfile.TemporaryDirectory(prefix="kcp-idle-") as state:
        try:
            env = dict(os.environ,
                       TOR_PT_MANAGED_TRANSPORT_VER="1",
                       TOR_PT_STATE_LOCATION=state,
                       TOR_PT_SERVER_TRANSPORTS="obfs4",
                       TOR_PT_SERVER_BINDADDR="obfs4-127.0.0.1:0",
                       TOR_PT_ORPORT=f"127.0.0.1:{echo_port}")
            server = subprocess.Popen(["obfs4proxy"], env=env, stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, text=True)
            procs.append(server)
            m = wait_line(server, r"^SMETHOD obfs4 127\.0\.0\.1:(\d+) ARGS:cert=([^,\s]+)", 10)
            obfs4_port, cert = int(m.group(1)), m.group(2)

            # The peer serves until its standard input closes.
            peer = subprocess.Popen([a.kcp_peer, "-listen", "127.0.0.1:0", "-target", f"127.0.0.1:{obfs4_port}"],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            procs.append(peer)
            kcp_port = int(wait_line(peer, r"^LISTEN 127\.0\.0\.1:(\d+)", 20).group(1))

            print(f"{a.connections} idle relayed KCP connections, {a.runs} runs per client")
            results = {c: [] for c in a.client}
            for run in range(a.runs):
                for c in a.client:
                    base, rss = measure(c, cert, kcp_port, a.connections, a.timeout)
                    per = (rss - base) / a.connections
                    results[c].append((base, rss, per))
                    print(f"run {run + 1} {c}: RSS {rss / 1024:.1f} MiB, at start {base / 1024:.1f} MiB, "
                          f"{per:.1f} KiB per connection", flush=True)
            for c, rows in results.items():
                pers = sorted(r[2] for r in rows)
                rss = sorted(r[1] for r in rows)
                print(f"{c}: median RSS {rss[len(rss) // 2] / 1024:.1f} MiB, "
                      f"median {pers[len(pers) // 2]:.1f} KiB per connection "
                      f"(range {pers[0]:.1f}-{pers[-1]:.1f})")
        finally:
            for p in procs:
                stop(p)
    return 0


if __name__ == "__main__":
    sys.exit(main())
