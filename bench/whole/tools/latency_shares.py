#!/usr/bin/env python3
"""Where the time of a round trip goes, process by process, from a packet capture.

Runs one latency measurement of the whole-process harness under tcpdump on the
loopback interface and splits each round trip at the packets between the
processes:

  connect  CONNECT request -> client's SYN -> client's handshake -> server's
           response -> client's SOCKS reply       (--only=handshakes)
  echo     harness byte -> client -> server -> (service) -> server -> client
           -> harness                             (--only=echo)
  hop      harness datagram -> corvane -> server -> echo -> server -> corvane
           -> harness                             (--only=hop, corvane only)

Needs tcpdump and the right to capture (root). Usage:
  bench/whole/tools/latency_shares.py connect|echo|hop [corvane|obfs4proxy] [BUILD_DIR]
"""
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time

LINE = re.compile(r'^(\d+\.\d+) IP 127\.0\.0\.1\.(\d+) > 127\.0\.0\.1\.(\d+): (UDP|Flags \[([^\]]*)\]).*length (\d+)')


def capture(only, client, build):
    out = tempfile.NamedTemporaryFile('w+', suffix='.txt', delete=False)
    dump = subprocess.Popen(['tcpdump', '-i', 'lo', '-n', '-tt', '-s', '128'], stdout=out,
                            stderr=subprocess.DEVNULL)
    try:
        time.sleep(1)
        args = [f'{build}/bench/whole/whole_bench', f'--only={only}', '--pairs=1']
        if only != 'hop':
            args += [f'--clients={client}', '--hop=0']
        else:
            args += ['--hop-datagrams=1000']
        bench = subprocess.run(args, capture_output=True, text=True, timeout=600)
        time.sleep(0.5)
    finally:
        dump.send_signal(signal.SIGINT)
        dump.wait(timeout=10)
    for line in bench.stdout.splitlines():
        if 'p50' in line and ('CONNECT' in line or 'echo' in line or 'round trip' in line):
            print('harness:', ' '.join(line.split()))
    packets = []
    for line in open(out.name):
        m = LINE.match(line)
        if m:
            udp = m[4] == 'UDP'
            packets.append((float(m[1]), int(m[2]), int(m[3]), udp, '' if udp else m[5], int(m[6])))
    return packets


def listening_ports(packets):
    """Ports that received SYNs, with the length of the first payload each got."""
    ports = {p[2] for p in packets if p[4] == 'S'}
    first = {}
    for t, s, d, udp, flags, n in packets:
        if d in ports and n > 0 and d not in first:
            first[d] = n
    socks = next(p for p, n in first.items() if n in (3, 4))  # a SOCKS greeting
    server = next(p for p, n in first.items() if n > 64)      # an obfs4 request
    return socks, server


def report(title, shares):
    print(title)
    for name, values in shares:
        if not values:
            continue
        v = sorted(x * 1e6 for x in values)
        p50 = v[len(v) // 2]
        p90 = v[int(0.9 * (len(v) - 1))]
        print(f'  {name:36s} p50 {p50:8.1f} us   p90 {p90:8.1f} us   mean {statistics.mean(v):8.1f}')
    print(f'  ({len(shares[0][1])} round trips)')


def connect_shares(packets):
    socks, server = listening_ports(packets)
    data = [p for p in packets if p[5] > 0]
    syns = [(p[0], p[1]) for p in packets if p[2] == server and p[4] == 'S']
    rows = {k: [] for k in ('total', 'req-syn', 'syn-hs', 'server', 'resp-reply')}
    for t, s, d, udp, flags, n in data:
        if d != socks or n != 10:
            continue  # the CONNECT request is 10 bytes for an IPv4 target
        harness = s
        up = next((sp for st, sp in syns if st >= t), None)
        if up is None:
            continue
        ev = {'req': t}
        for q in packets:
            if q[0] < t:
                continue
            if 'syn' not in ev and q[1] == up and q[2] == server and q[4] == 'S':
                ev['syn'] = q[0]
            elif 'hs' not in ev and q[1] == up and q[2] == server and q[5] > 0:
                ev['hs'] = q[0]
            elif 'resp' not in ev and q[1] == server and q[2] == up and q[5] > 0:
                ev['resp'] = q[0]
            elif q[1] == socks and q[2] == harness and q[5] == 10:
                ev['reply'] = q[0]
                break
        if len(ev) == 5:
            rows['total'].append(ev['reply'] - ev['req'])
            rows['req-syn'].append(ev['syn'] - ev['req'])
            rows['syn-hs'].append(ev['hs'] - ev['syn'])
            rows['server'].append(ev['resp'] - ev['hs'])
            rows['resp-reply'].append(ev['reply'] - ev['resp'])
    return [('CONNECT request -> SOCKS reply', rows['total']),
            ('client: request -> SYN', rows['req-syn']),
            ('client: SYN -> handshake sent', rows['syn-hs']),
            ('server: handshake -> response', rows['server']),
            ('client: response -> SOCKS reply', rows['resp-reply'])]


def echo_shares(packets):
    socks, server = listening_ports(packets)
    data = [p for p in packets if p[5] > 0]
    ones = {}
    for p in data:
        if p[2] == socks and p[5] == 1:
            ones[p[1]] = ones.get(p[1], 0) + 1
    harness = max(ones, key=ones.get)
    span = [p[0] for p in data if p[1] == harness and p[5] == 1]
    ups = {}
    for p in data:
        if p[2] == server and span[0] <= p[0] <= span[-1]:
            ups[p[1]] = ups.get(p[1], 0) + 1
    up = max(ups, key=ups.get)
    legs = [p for p in data if (p[1], p[2]) in ((harness, socks), (up, server), (server, up), (socks, harness))]
    out, far, back, total = [], [], [], []
    i = 0
    while i + 3 < len(legs):
        a, b, c, d = legs[i:i + 4]
        if (a[1], b[1], c[1], d[1]) == (harness, up, server, socks):
            out.append(b[0] - a[0])
            far.append(c[0] - b[0])
            back.append(d[0] - c[0])
            total.append(d[0] - a[0])
            i += 4
        else:
            i += 1
    return [('byte in at the client -> byte out', total), ('client: toward the server', out),
            ('server + service', far), ('client: back toward the harness', back)]


def hop_shares(packets):
    data = [p for p in packets if p[5] > 0]
    probes = {}
    for p in data:
        if p[3] and p[5] == 1200:
            probes[p[2]] = probes.get(p[2], 0) + 1
    relay = max(probes, key=probes.get)  # corvane's UDP port gets most of them
    names = ('corvane: datagram -> stream', 'server: -> echo', 'echo', 'server: -> corvane', 'corvane: stream -> datagram')
    rows = [[] for _ in names]
    total = []
    for k, p in enumerate(data):
        if not (p[3] and p[2] == relay and p[5] == 1200):
            continue
        chain = [p]
        for q in data[k + 1:k + 60]:
            if q[0] - p[0] > 0.005:
                break
            n = len(chain)
            if n == 1 and not q[3] and q[5] > 1202:
                chain.append(q)
            elif n == 2 and not q[3] and q[5] == 1202:
                chain.append(q)
            elif n == 3 and not q[3] and q[5] == 1202 and q[1] == chain[2][2]:
                chain.append(q)
            elif n == 4 and not q[3] and q[5] > 1202:
                chain.append(q)
            elif n == 5 and q[3] and q[1] == relay and q[5] == 1200:
                chain.append(q)
                break
        if len(chain) == 6:
            for j in range(5):
                rows[j].append(chain[j + 1][0] - chain[j][0])
            total.append(chain[5][0] - chain[0][0])
    return [('datagram in -> datagram out', total)] + list(zip(names, rows))


def main():
    what = sys.argv[1] if len(sys.argv) > 1 else 'connect'
    client = sys.argv[2] if len(sys.argv) > 2 else 'corvane'
    build = sys.argv[3] if len(sys.argv) > 3 else 'build'
    only = {'connect': 'handshakes', 'echo': 'echo', 'hop': 'hop'}[what]
    packets = capture(only, client, build)
    shares = {'connect': connect_shares, 'echo': echo_shares, 'hop': hop_shares}[what](packets)
    report(f'{what}, {client if what != "hop" else "corvane"}:', shares)


if __name__ == '__main__':
    main()
