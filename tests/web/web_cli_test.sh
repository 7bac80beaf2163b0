#!/usr/bin/env bash
# `tarnix web` as a process: its help and usage errors, the address line with the token, a
# request, a port that is taken, and SIGTERM, which shuts the link down and exits 0.
#   web_cli_test.sh TARNIX
set -uo pipefail
tarnix=$1
work=$(mktemp -d)
server=
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
unset TARNIX_COM0
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Usage errors: status 2, the reason on stderr, nothing served.
expect_usage() { # expect_usage <stderr text> <args...>
  local expected=$1
  shift
  "$tarnix" web "$@" >"$work/out" 2>"$work/err"
  local status=$?
  [ "$status" -eq 2 ] || fail "tarnix web $*: status $status, not 2"
  grep -qF -- "$expected" "$work/err" || fail "tarnix web $*: stderr '$(cat "$work/err")' lacks '$expected'"
  [ -s "$work/out" ] && fail "tarnix web $*: printed '$(cat "$work/out")'"
}
expect_usage "tarnix: web: unknown option '--bogus' (tarnix web --help)" --bogus
expect_usage "tarnix: --listen 'localhost:8080': the address is no numeric IPv4 address" --listen localhost:8080
expect_usage "tarnix: --listen '127.0.0.1': give ADDRESS:PORT" --listen 127.0.0.1
expect_usage "tarnix: web: --nodes: node IDs are 1 to 127" --nodes 2,0
expect_usage "tarnix: web: --sample-ms: at least 20" --sample-ms 5
expect_usage "tarnix: web: --listen needs a value" --listen

"$tarnix" web --help >"$work/help" || fail "web --help: status $?"
grep -qF 'ANY OTHER ADDRESS EXPOSES THE PAGE AND THE' "$work/help" || fail "web --help does not say what --listen exposes"
"$tarnix" --help | grep -qE '^  tool .*\bweb\b' || fail "tarnix --help does not list web"

# A file that is no device file: status 1, and why.
printf '[FileInfo]\nFileName=none.eds\n' >"$work/none.eds"
"$tarnix" web --listen 127.0.0.1:0 --eds "$work/none.eds" >"$work/out" 2>"$work/err"
status=$?
[ "$status" -eq 1 ] || fail "no device file: status $status, not 1"
grep -qF "none.eds: error: no object sections" "$work/err" || fail "no device file: stderr '$(cat "$work/err")' says not why"

# Served, with a file whose one bad value is set aside and said with its line: the address
# line with a token of 64 hex digits, then a request.
printf '[1000]\nDataType=0x0007\nAccessType=ro\nDefaultValue=0x1000000000\n' >"$work/bad.eds"
"$tarnix" web --listen 127.0.0.1:0 --eds "$work/bad.eds" >"$work/out" 2>"$work/err" &
server=$!
for _ in $(seq 1 150); do
  grep -q 'tarnix web: open http' "$work/out" && break
  sleep 0.1
done
line=$(cat "$work/out")
grep -qF "tarnix web: --eds $work/bad.eds:4: error: [1000] DefaultValue=0x1000000000" "$work/err" ||
  fail "a value set aside: stderr '$(cat "$work/err")' names not its line"
[[ $line =~ ^tarnix\ web:\ open\ http://127\.0\.0\.1:([0-9]+)/\?token=([0-9a-f]{64})$ ]] ||
  fail "the address line: '$line'"
port=${BASH_REMATCH[1]:-0}
exec 3<>"/dev/tcp/127.0.0.1/$port" || fail "no connection to port $port"
printf 'GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nConnection: close\r\n\r\n' "$port" >&3
answer=$(cat <&3)
exec 3<&-
[[ $answer == "HTTP/1.1 200 OK"* ]] || fail "GET /api/status: '$answer'"
[[ $answer == *'"simulated":true'* ]] || fail "GET /api/status says no simulated module: '$answer'"

# The same port again: status 1 and why.
"$tarnix" web --listen "127.0.0.1:$port" >"$work/out2" 2>"$work/err2"
status=$?
[ "$status" -eq 1 ] || fail "a port in use: status $status, not 1"
grep -qF "tarnix web: cannot listen on 127.0.0.1:$port: Address already in use" "$work/err2" ||
  fail "a port in use: '$(cat "$work/err2")'"
# An address that is not this machine's: the system's reason.
"$tarnix" web --listen "192.0.2.1:0" >"$work/out3" 2>"$work/err3"
status=$?
[ "$status" -eq 1 ] || fail "an address not of this machine: status $status, not 1"
grep -qF "tarnix web: cannot listen on 192.0.2.1:0: Cannot assign requested address" "$work/err3" ||
  fail "an address not of this machine: '$(cat "$work/err3")'"

# SIGTERM with 64 connections that have begun a request and not finished it: the server ends
# at once, waiting for none of them.
slow=()
for _ in $(seq 1 64); do
  exec {fd}<>"/dev/tcp/127.0.0.1/$port" || break
  printf 'GET /api/status HTTP/1.1\r\nX-Slow: 1\r\n' >&$fd
  slow+=("$fd")
done
[ "${#slow[@]}" -eq 64 ] || fail "only ${#slow[@]} of 64 slow connections opened"
began=$(date +%s%N)
kill -TERM "$server"
wait "$server"
status=$?
took_ms=$((($(date +%s%N) - began) / 1000000))
server=
for fd in "${slow[@]}"; do exec {fd}<&-; done
[ "$status" -eq 0 ] || fail "SIGTERM: status $status, not 0"
[ "$took_ms" -lt 2500 ] || fail "SIGTERM with 64 slow connections took $took_ms ms"
grep -qF 'tarnix web: stopped by a signal; shutting the link down' "$work/err" || fail "SIGTERM: '$(cat "$work/err")'"

if [ "$failures" -eq 0 ]; then
  echo "web_cli: all passed"
  exit 0
fi
echo "web_cli: $failures failed"
exit 1
