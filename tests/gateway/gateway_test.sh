#!/usr/bin/env bash
# End-to-end tests of `tarnix gateway` through one transport, against the simulated module it
# starts in-process (and, for forwarded messages, against tarnix-modsim on its pseudo-terminal).
# usage: gateway_test.sh TARNIX GATEWAY_CLIENT MODSIM stdio|socket|tcp
set -u
TARNIX=$1
CLIENT=$2
MODSIM=$3
TRANSPORT=$4
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d)
unset TARNIX_COM0
passed=0
failed=0
gateway_pid=
modsim_pid=

cleanup() {
  [ -n "$gateway_pid" ] && kill -KILL "$gateway_pid" 2>/dev/null
  [ -n "$modsim_pid" ] && kill -TERM "$modsim_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

check() { # check NAME COMMAND...: one result line, the gateway's stderr shown when it fails
  local name=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
    echo "ok - $name"
  else
    failed=$((failed + 1))
    echo "not ok - $name"
    [ -f "$WORK/gateway.err" ] && sed 's/^/  gateway: /' "$WORK/gateway.err"
  fi
}
err_has() { grep -qE -- "$1" "$WORK/gateway.err"; }

# start_gateway ARGS...: the gateway in the background, stderr to gateway.err, until it says
# where it serves (at most 10 s); sets gateway_pid and, for TCP, tcp_port.
start_gateway() {
  "$TARNIX" "$@" </dev/null >"$WORK/gateway.out" 2>"$WORK/gateway.err" &
  gateway_pid=$!
  for _ in $(seq 200); do
    grep -q '^tarnix gateway: serving' "$WORK/gateway.err" && break
    kill -0 "$gateway_pid" 2>/dev/null || break
    sleep 0.05
  done
  tcp_port=$(sed -n 's/^tarnix gateway: serving TCP 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$WORK/gateway.err")
  grep -q '^tarnix gateway: serving' "$WORK/gateway.err"
}

# stop_gateway SIGNAL: sends it and waits at most 10 s for the end; sets status.
stop_gateway() {
  kill -"$1" "$gateway_pid" 2>/dev/null
  ended "$gateway_pid"
  gateway_pid=
}

# ended PID: waits at most 10 s for the process to end; sets status (137 when it had to be killed).
ended() {
  for _ in $(seq 200); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.05
  done
  if kill -0 "$1" 2>/dev/null; then
    kill -KILL "$1"
    wait "$1" 2>/dev/null
    status=137
  else
    wait "$1" 2>/dev/null
    status=$?
  fi
}

play() { "$CLIENT" "$@" >"$WORK/client.out" 2>&1 || { cat "$WORK/client.out"; return 1; }; }

# play_lines ADDRESS: the commented file of requests sent line by line as the common client
# does; its responses are exactly the expected ones, an empty line for each blank or comment.
play_lines() {
  "$CLIENT" "$1" --lines "$HERE/commented.requests" >"$WORK/lines.out" 2>"$WORK/client.out" &&
    diff -u "$HERE/commented.expected" "$WORK/lines.out"
}

# A malformed option is a usage error: status 2, the reason on stderr, nothing served.
usage_tests() {
  local long_path
  long_path=$WORK/$(printf 'd%.0s' $(seq 120)).sock
  local rows=(
    "--listen localhost|--tcp 0 --listen localhost|--listen: 'localhost' is no numeric address"
    "--listen of a name that is no address|--tcp 0 --listen ::1x|--listen: '::1x' is no numeric address"
    "an empty --listen|--tcp 0 --listen=|--listen: '' is no numeric address"
    "--listen without --tcp|--listen 0.0.0.0|--listen goes with --tcp"
    "a socket path longer than a UNIX socket takes|--socket $long_path|--socket: the path is longer than 107 bytes"
    "--events on a socket|--socket $WORK/e.sock --events|--events is for standard input and output"
    "--events on TCP|--events --tcp 0|--events is for standard input and output"
    "a port out of range|--tcp 70000|--tcp: .70000. is out of range"
    "--idle-timeout without a socket|--idle-timeout 5|--idle-timeout goes with --socket or --tcp"
    "an idle timeout of 0|--tcp 0 --idle-timeout 0|--idle-timeout: 0 seconds would close every client at once"
    "an idle timeout above a day|--tcp 0 --idle-timeout 86401|--idle-timeout: .86401. is out of range"
  )
  local row name args text
  for row in "${rows[@]}"; do
    IFS='|' read -r name args text <<<"$row"
    # shellcheck disable=SC2086
    "$TARNIX" gateway $args </dev/null >"$WORK/gateway.out" 2>"$WORK/gateway.err"
    status=$?
    check "$name is a usage error" \
      eval '[ "$status" -eq 2 ] && err_has "^tarnix: gateway: $text|^tarnix: $text" &&
            ! err_has "serving" && [ ! -e "$long_path" ]'
  done
}

stdio_tests() {
  check "requests over standard input and output, exit 0 at the end of input" \
    play stdio "$HERE/requests.script" "$TARNIX" gateway

  mkfifo "$WORK/in"
  "$TARNIX" gateway <"$WORK/in" >"$WORK/gateway.out" 2>"$WORK/gateway.err" &
  gateway_pid=$!
  exec 8>"$WORK/in"
  for _ in $(seq 200); do
    grep -q '^tarnix gateway: serving standard input' "$WORK/gateway.err" && break
    sleep 0.05
  done
  echo '[1] 5 r 0x1018 1 u32' >&8
  for _ in $(seq 200); do
    [ -s "$WORK/gateway.out" ] && break
    sleep 0.05
  done
  stop_gateway INT
  exec 8>&-
  check "SIGINT ends the gateway with its input still open, the link shut down" \
    eval '[ "$status" -eq 0 ] && [ "$(cat "$WORK/gateway.out")" = "$(printf "[1] 5526094\r")" ] &&
          err_has "stopped by a signal"'

  printf '[1] 5 w 0x6200 1 u8 1' | "$TARNIX" gateway >"$WORK/gateway.out" 2>"$WORK/gateway.err"
  status=$?
  check "a last line without its LF is not run" \
    eval '[ "$status" -eq 0 ] && [ ! -s "$WORK/gateway.out" ] && err_has "ended in the middle of a request; that request is dropped"'

  local row name args
  for row in "requests|" "requests with --events|--events"; do
    IFS='|' read -r name args <<<"$row"
    # shellcheck disable=SC2086
    printf '[1] info version\n[2] 5 r 0x1018 1 u32\n' |
      "$TARNIX" gateway $args >/dev/full 2>"$WORK/gateway.err"
    status=${PIPESTATUS[1]}
    check "$name answered to a full standard output: the reason, exit 1" \
      eval '[ "$status" -eq 1 ] &&
            err_has "^tarnix gateway: writing standard output: No space left on device; the client is dropped$"'
  done
  "$TARNIX" gateway --help >/dev/full 2>"$WORK/gateway.err"
  status=$?
  check "--help to a full standard output: the reason, exit 1" \
    eval '[ "$status" -eq 1 ] && err_has "^tarnix gateway: writing standard output: No space left on device$"'

  usage_tests
  "$TARNIX" gateway --help >"$WORK/help" 2>&1
  status=$?
  check "--help says that TCP has no login" \
    eval '[ "$status" -eq 0 ] && grep -q "TCP HAS NO LOGIN" "$WORK/help"'
}

socket_tests() {
  local sock=$WORK/gw.sock
  start_gateway gateway --socket "$sock"
  check "the socket is made with mode 0600" eval '[ "$(stat -c "%a %F" "$sock")" = "600 socket" ]'
  check "requests over a UNIX socket" play "unix:$sock" "$HERE/requests.script"
  stop_gateway TERM
  check "SIGTERM ends the gateway with 0 and removes its socket" \
    eval '[ "$status" -eq 0 ] && [ ! -e "$sock" ] && err_has "stopped by a signal"'

  start_gateway gateway --socket "$sock"
  check "a file of requests with comments and blank lines, one response line each" \
    play_lines "unix:$sock"
  check "32 clients at once, and one that does not read costs only itself" \
    play "unix:$sock" "$HERE/limits.script"
  check "the gateway said whom it turned away, whom it closed and whom it dropped" \
    eval 'err_has "a client beyond the limit of 32, none of them idle, was turned away" &&
          err_has "the client idle the longest \([0-9]+ s\) was closed to make room for another" &&
          err_has "a client did not take its responses; it is dropped"'
  check "60 clients connecting at once are all taken" play "unix:$sock" "$HERE/backlog.script"
  check "two clients interleaving, one leaving in the middle of a request" \
    play "unix:$sock" "$HERE/clients.script"
  check "the client that left is dropped and said so" err_has "left in the middle of a request; that request is dropped"
  "$TARNIX" gateway --socket "$sock" </dev/null >/dev/null 2>"$WORK/second.err"
  status=$?
  check "a second gateway does not take a socket that is served" \
    eval '[ "$status" -eq 1 ] && grep -q "a server already answers on" "$WORK/second.err" &&
          [ -S "$sock" ]'
  check "the first gateway serves on" play "unix:$sock" "$HERE/clients.script"
  stop_gateway KILL
  check "a gateway that is killed leaves its socket behind" eval '[ -S "$sock" ]'
  start_gateway gateway --socket "$sock"
  check "a stale socket is replaced" play "unix:$sock" "$HERE/clients.script"
  stop_gateway TERM
  idle_tests "unix:$sock" --socket "$sock"

  echo "keep me" >"$WORK/file"
  "$TARNIX" gateway --socket "$WORK/file" </dev/null >/dev/null 2>"$WORK/gateway.err"
  status=$?
  check "a file that is no socket is left alone" \
    eval '[ "$status" -eq 1 ] && err_has "exists and is not a socket" &&
          [ "$(cat "$WORK/file")" = "keep me" ]'
  ln -s "$WORK/file" "$WORK/link"
  "$TARNIX" gateway --socket "$WORK/link" </dev/null >/dev/null 2>"$WORK/gateway.err"
  status=$?
  check "a symbolic link is left alone" \
    eval '[ "$status" -eq 1 ] && [ -L "$WORK/link" ] && [ "$(cat "$WORK/file")" = "keep me" ]'

  events_tests
}

# idle_tests ADDRESS TRANSPORT-OPTIONS...: a gateway with an idle timeout of 1 s closes the
# clients idle that long, and no other.
idle_tests() {
  local address=$1
  shift
  start_gateway gateway "$@" --idle-timeout 1
  [ -n "$tcp_port" ] && address=tcp:$tcp_port
  check "idle clients are closed after the idle timeout, busy ones and those taking forwarded messages are not" \
    play "$address" "$HERE/idle.script"
  check "the gateway said whom it closed as idle" err_has "^tarnix gateway: a client idle for 1 s was closed$"
  stop_gateway TERM
}

# Forwarded messages against tarnix-modsim, with polling lists set up by the tarnix tool first.
events_tests() {
  local sock=$WORK/events.sock
  mkfifo "$WORK/control"
  "$MODSIM" --trace <"$WORK/control" >"$WORK/modsim.out" 2>"$WORK/trace" &
  modsim_pid=$!
  exec 9>"$WORK/control"
  local dev=
  for _ in $(seq 200); do
    dev=$(head -n 1 "$WORK/modsim.out")
    [ -n "$dev" ] && break
    sleep 0.05
  done
  printf '%s\n' 'node add 5' 'poll pdo add 0x185 200 0' 'poll sdo add 5 0x1017 0 200 0' |
    "$TARNIX" --port "$dev" --bitrate 5 shell >/dev/null 2>"$WORK/shell.err"
  status=${PIPESTATUS[1]}
  check "the polling lists are set up" eval '[ "$status" -eq 0 ]'
  start_gateway --port "$dev" --bitrate 5 gateway --socket "$sock"
  check "PDO, SDO, EMCY and boot-up lines reach the clients that asked, and no other" \
    play "unix:$sock" "$HERE/events.script"
  stop_gateway TERM
  check "the gateway on a device shuts the link down at the end" \
    eval '[ "$status" -eq 0 ] && [ "$(grep -c "host>   Q00" "$WORK/trace")" -eq 2 ]'
  check "standard input and output with --events takes forwarded messages from the start" \
    play stdio "$HERE/events_stdio.script" "$TARNIX" --port "$dev" --bitrate 5 gateway --events
  echo quit >&9
  exec 9>&-
  ended "$modsim_pid"
  modsim_pid=
}

tcp_tests() {
  start_gateway gateway --tcp 0
  check "TCP binds 127.0.0.1 and says it has no login" \
    eval '[ -n "$tcp_port" ] && err_has "serving TCP 127\.0\.0\.1:[0-9]+ \(no login"'
  check "requests over TCP" play "tcp:$tcp_port" "$HERE/requests.script"
  stop_gateway INT
  check "SIGINT ends the TCP gateway with 0" eval '[ "$status" -eq 0 ]'
  start_gateway gateway --tcp 0
  check "a file of requests with comments and blank lines over TCP" play_lines "tcp:$tcp_port"
  check "32 clients at once over TCP, and one that does not read costs only itself" \
    play "tcp:$tcp_port" "$HERE/limits.script"
  check "two clients interleaving over TCP" play "tcp:$tcp_port" "$HERE/clients.script"
  check "60 clients connecting at once over TCP are all taken" play "tcp:$tcp_port" "$HERE/backlog.script"
  stop_gateway TERM
  check "SIGTERM ends it with 0" eval '[ "$status" -eq 0 ]'
  idle_tests tcp --tcp 0
}

case "$TRANSPORT" in
  stdio) stdio_tests ;;
  socket) socket_tests ;;
  tcp) tcp_tests ;;
  *) echo "unknown transport $TRANSPORT"; exit 2 ;;
esac
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
