#!/usr/bin/env bash
# tarnix gateway beside a crowd of idle clients, on TCP and on a UNIX socket: a normal client's
# answer time while 200 connections that send nothing are open (the idle ones make room).
# Usage: bench/gateway_idle.sh TARNIX CLIENT
set -euo pipefail
tarnix=$1
client=$2
dir=$(mktemp -d)
trap 'kill "${pid:-}" 2>/dev/null || true; rm -rf "$dir"' EXIT

serve() { # serve ARGS...: starts the gateway, waits for its "serving" line
  "$tarnix" gateway "$@" </dev/null 2>"$dir/gw.err" &
  pid=$!
  for _ in $(seq 200); do
    grep -q '^tarnix gateway: serving' "$dir/gw.err" && return 0
    sleep 0.05
  done
  echo "gateway_idle: the gateway did not start: $(cat "$dir/gw.err")" >&2
  return 1
}

echo "== gateway beside 200 idle clients   cores: $(nproc)   command: bench/gateway_idle.sh $tarnix $client"
serve --tcp 0
port=$(sed -n 's/^tarnix gateway: serving TCP 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$dir/gw.err")
echo "TCP:"
"$client" "tcp:$port" --idle-clients 200 --rounds 50 || echo "  (a normal client went unanswered: goal missed)"
kill "$pid"; wait "$pid" 2>/dev/null || true
serve --socket "$dir/gw.sock"
echo "UNIX socket:"
"$client" "unix:$dir/gw.sock" --idle-clients 200 --rounds 50 || echo "  (a normal client went unanswered: goal missed)"
