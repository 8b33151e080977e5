#!/usr/bin/env bash
# `make install` into a DESTDIR, as a packager runs it: the programs land
# stripped, the example units name the installed program, and each unit's
# command line, expanded the way systemd expands it, is one the program
# accepts and serves with until SIGINT ends it with status 0.
# Usage: install_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2
dest=$(mktemp -d /tmp/corvane-install-XXXXXX)
trap 'rm -rf "$dest"' EXIT
prefix=/opt/corvane
fail() {
  echo "FAIL: $*"
  exit 1
}

make -s -C "$src" install BUILD="$build" DESTDIR="$dest/root" PREFIX="$prefix" JOBS=2 >"$dest/make.log" 2>&1 ||
  fail "make install: $(cat "$dest/make.log")"

for program in corvane-client corvane-server; do
  bin=$dest/root$prefix/bin/$program
  [ -x "$bin" ] || fail "no executable $bin"
  sections=$(readelf -S -W "$bin")
  if grep -q '\.symtab' <<<"$sections"; then fail "$bin keeps its symbol table"; fi
  if grep -q '\.debug_' <<<"$sections"; then fail "$bin keeps its debug information"; fi
  "$bin" -help >/dev/null 2>"$dest/help.txt" || true
  grep -q -- '-kcp' "$dest/help.txt" || fail "the installed $program does not list its flags: $(cat "$dest/help.txt")"
  echo "$program: installed $(stat -c %s "$bin") bytes (built: $(stat -c %s "$build/$program"))"
done

# What the units read from their EnvironmentFile.
cert=$(printf 'A%.0s' $(seq 70))
mkdir -m 0700 "$dest/state"
declare -A env=(
  [CORVANE_CERT]=$cert [CORVANE_FLAGS]="-v" [CORVANE_REMOTES]=127.0.0.1 [CORVANE_CERTS]=$cert
  [CORVANE_SEED]=1 [CORVANE_PORTS]=4 [CORVANE_LISTEN]=127.0.0.1:8443 [CORVANE_TARGET]=127.0.0.1:1194
  [CORVANE_OPENVPN]=127.0.0.1:1194 [CORVANE_SERVER_FLAGS]="-kcp" [STATE_DIRECTORY]=$dest/state
)
# The line each unit's program logs once it serves.
declare -A serving=(
  [corvane-client.service]="[+] Starting socks5 proxy at 127.0.0.1:1080"
  [corvane-hop.service]="obfs4 endpoints: [127.0.0.1:"
  [corvane-server.service]="listening on tcp 127.0.0.1:8443"
  [corvane-server-hop.service]="hopping: listening on 4 tcp and kcp ports of 127.0.0.1"
)

units=("$src"/contrib/systemd/*.service)
[ ${#units[@]} -ge 2 ] || fail "fewer than two example units in contrib/systemd"
for unit in "${units[@]}"; do
  name=$(basename "$unit")
  installed=$dest/root$prefix/lib/systemd/system/$name
  [ -f "$installed" ] || fail "$name not installed"
  grep -qx 'KillSignal=SIGINT' "$installed" || fail "$name: no KillSignal=SIGINT"
  exec_line=$(sed -n 's/^ExecStart=//p' "$installed")
  read -r -a words <<<"$exec_line"
  program=$(basename "${words[0]}")
  case $program in
    corvane-client | corvane-server) ;;
    *) fail "$name runs ${words[0]}, not one of the programs" ;;
  esac
  [ "${words[0]}" = "$prefix/bin/$program" ] || fail "$name runs ${words[0]}, not $prefix/bin/$program"
  [ -n "${serving[$name]:-}" ] || fail "$name: no expected start line in this test"
  # ${X} is one word, $X splits at whitespace, as in systemd's ExecStart;
  # ${X} inside a word is replaced in place.
  argv=("$dest/root$prefix/bin/$program")
  for w in "${words[@]:1}"; do
    if [[ $w =~ ^\$\{([A-Z_]+)\}$ ]]; then
      argv+=("${env[${BASH_REMATCH[1]}]}")
    elif [[ $w =~ ^(.*)\$\{([A-Z_]+)\}(.*)$ ]]; then
      argv+=("${BASH_REMATCH[1]}${env[${BASH_REMATCH[2]}]}${BASH_REMATCH[3]}")
    elif [[ $w =~ ^\$([A-Z_]+)$ ]]; then
      read -r -a split <<<"${env[${BASH_REMATCH[1]}]}"
      argv+=("${split[@]}")
    else
      argv+=("$w")
    fi
  done
  if [ "$(id -u)" != 0 ]; then
    echo "$name: command line not run (its ports need a network namespace of its own, and that needs root)"
    continue
  fi
  # In a network namespace of its own, the unit's fixed ports meet nobody.
  status=0
  unshare -n sh -c 'ip link set lo up && exec timeout --preserve-status -s INT 2 "$@"' sh "${argv[@]}" \
    >"$dest/out.txt" 2>"$dest/err.txt" || status=$?
  grep -qF "${serving[$name]}" "$dest/err.txt" || fail "$name: no \"${serving[$name]}\" in: $(cat "$dest/err.txt")"
  [ "$status" = 0 ] || fail "$name: status $status after SIGINT: $(cat "$dest/err.txt")"
  echo "$name: serves, and SIGINT ends it with status 0"
done
