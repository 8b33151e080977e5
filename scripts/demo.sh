#!/usr/bin/env bash
# Fetches a web page through corvane-client and a real obfs4 server, all on
# this machine:
#
#   curl --socks5 -> corvane-client (SOCKS) -> obfs4proxy (obfs4 server)
#        -> python3 http.server (127.0.0.1, a temp dir with one index page)
#
# Every process it starts is stopped again by its PID, also when a step
# fails or the user presses Ctrl-C. Exit status 0 only when the page came
# through intact.
#
#   BUILD=build scripts/demo.sh     (make demo runs it after building)
set -uo pipefail

BUILD=${BUILD:-build}
CLIENT=${CLIENT:-$BUILD/corvane-client}
LIMIT=${LIMIT:-20}   # seconds any one step may take

if [ -t 1 ]; then
    say() { printf '\033[1m==> %s\033[0m\n' "$*"; }
else
    say() { printf '==> %s\n' "$*"; }
fi
fail() { printf 'demo failed: %s\n' "$*" >&2; exit 1; }

for tool in python3 obfs4proxy curl ss; do
    command -v "$tool" >/dev/null || fail "$tool is not installed (make deps installs it)"
done
[ -x "$CLIENT" ] || fail "$CLIENT is not built (make build)"

work=$(mktemp -d /tmp/corvane-demo.XXXXXX) || fail "cannot make a temp dir"
pids=()     # started by this script and not yet reaped
cleanup() {
    local pid
    for pid in "${pids[@]}"; do
        kill -TERM "$pid" 2>/dev/null
    done
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits until the file holds a line matching the pattern (extended regex) and
# prints that line; fails after LIMIT seconds or when the process died.
wait_line() {
    local file=$1 pattern=$2 pid=$3 i line
    for ((i = 0; i < LIMIT * 10; i++)); do
        line=$(grep -E -m1 "$pattern" "$file" 2>/dev/null) && { printf '%s\n' "$line"; return 0; }
        kill -0 "$pid" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}

# True when a socket listens on 127.0.0.1:$1. It asks the kernel (ss) rather
# than connecting, so the proxy's log shows no probe that hung up at once.
listening() {
    ss -Htln "sport = :$1" 2>/dev/null | grep -q .
}

# 8080 when nothing holds it, else a port the system picks for us.
pick_port() {
    python3 - <<'EOF'
import socket
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # as the proxy binds
try:
    s.bind(("127.0.0.1", 8080))
except OSError:
    s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
EOF
}

say "A small web site on 127.0.0.1"
mkdir -p "$work/www" "$work/obfs4"
marker="corvane demo page $(date +%s)-$$"
cat >"$work/www/index.html" <<EOF
<!doctype html>
<html><head><title>corvane demo</title></head>
<body><p>$marker</p><p>This page came through corvane-client and obfs4proxy.</p></body></html>
EOF
python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$work/www" >"$work/http.log" 2>&1 &
pids+=($!)
line=$(wait_line "$work/http.log" 'port [0-9]+' "${pids[-1]}") || fail "http.server did not start: $(cat "$work/http.log")"
http_port=$(sed -E 's/.*port ([0-9]+).*/\1/' <<<"$line")
echo "http.server on 127.0.0.1:$http_port"

say "obfs4proxy as a managed obfs4 server in front of it"
TOR_PT_MANAGED_TRANSPORT_VER=1 \
TOR_PT_STATE_LOCATION="$work/obfs4" \
TOR_PT_SERVER_TRANSPORTS=obfs4 \
TOR_PT_SERVER_BINDADDR=obfs4-127.0.0.1:0 \
TOR_PT_ORPORT="127.0.0.1:$http_port" \
    obfs4proxy -enableLogging -logLevel INFO >"$work/obfs4.out" 2>&1 &
pids+=($!)
line=$(wait_line "$work/obfs4.out" '^SMETHOD obfs4 ' "${pids[-1]}") || fail "obfs4proxy did not start: $(cat "$work/obfs4.out")"
# SMETHOD obfs4 127.0.0.1:PORT ARGS:cert=...,iat-mode=0
obfs4_addr=$(awk '{print $3}' <<<"$line")
cert=$(sed -E 's/.*cert=([^,]+).*/\1/' <<<"$line")
echo "$line"

say "corvane-client in SOCKS mode with that server's certificate"
socks_port=$(pick_port)
"$CLIENT" -i 127.0.0.1 -p "$socks_port" -c "$cert" >"$work/client.out" 2>"$work/client.log" &
client_pid=$!
pids+=("$client_pid")
ready=
for ((i = 0; i < LIMIT * 10; i++)); do
    kill -0 "$client_pid" 2>/dev/null || break
    if listening "$socks_port"; then ready=1; break; fi
    sleep 0.1
done
[ -n "$ready" ] || fail "corvane-client is not listening on 127.0.0.1:$socks_port; its log:
$(cat "$work/client.log")"
echo "SOCKS5 proxy on 127.0.0.1:$socks_port"

say "curl --socks5 127.0.0.1:$socks_port http://$obfs4_addr/"
status=0
curl -sS --max-time "$LIMIT" --socks5 "127.0.0.1:$socks_port" "http://$obfs4_addr/" -o "$work/page.html" || status=$?

say "The page"
cat "$work/page.html" 2>/dev/null

say "Stopping corvane-client with Ctrl-C (SIGINT)"
kill -INT "$client_pid" 2>/dev/null
client_status=
for ((i = 0; i < LIMIT * 10; i++)); do
    kill -0 "$client_pid" 2>/dev/null || break
    sleep 0.1
done
if ! kill -0 "$client_pid" 2>/dev/null; then
    wait "$client_pid"
    client_status=$?
    # Reaped: its PID is no longer ours to signal.
    left=()
    for pid in "${pids[@]}"; do
        [ "$pid" = "$client_pid" ] || left+=("$pid")
    done
    pids=("${left[@]}")
fi

say "corvane-client's standard output and log"
cat "$work/client.out" "$work/client.log"
echo "corvane-client exit status: ${client_status:-still running}"

[ "$status" -eq 0 ] || fail "curl failed with status $status"
grep -qF "$marker" "$work/page.html" || fail "the page did not come through"
say "The page came through obfs4"
exit 0
