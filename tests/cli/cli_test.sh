#!/usr/bin/env bash
# End-to-end tests of the tarnix program as a process, one family a run: against the simulated
# module it starts in-process, or against tarnix-modsim on its pseudo-terminal with --port.
# usage: cli_test.sh TARNIX MODSIM FAMILY
set -u
TARNIX=$1
MODSIM=$2
FAMILY=$3
CHECK_JSON=$(dirname "$0")/json_fields.cmake
WORK=$(mktemp -d)
unset TARNIX_COM0
passed=0
failed=0
modsim_pid=

cleanup() {
  stop_modsim
  rm -rf "$WORK"
}
trap cleanup EXIT

# tarnix ARGS...: runs the program with standard input from $STDIN; sets rc, out and err.
tarnix() {
  "$TARNIX" "$@" <"${STDIN:-/dev/null}" >"$WORK/out" 2>"$WORK/err"
  rc=$?
  out=$(<"$WORK/out")
  announced=$(grep -c "$ANNOUNCEMENT" "$WORK/err")
  err=$(grep -v "$ANNOUNCEMENT" "$WORK/err")
}

# shell LINE...: runs the lines through "tarnix shell" on one link (global options in $GLOBAL).
shell() {
  printf '%s\n' "$@" >"$WORK/in"
  STDIN=$WORK/in tarnix ${GLOBAL:-} shell
}

check() { # check NAME COMMAND...: one result line, the output shown when it fails
  local name=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
    echo "ok - $name"
  else
    failed=$((failed + 1))
    echo "not ok - $name"
    echo "  exit status: $rc"
    sed 's/^/  stdout: /' <<<"$out"
    sed 's/^/  stderr: /' "$WORK/err"
  fi
}

status_is() { [ "$rc" -eq "$1" ]; }
out_has() { grep -qE -- "$1" <<<"$out"; }
err_has() { grep -qE -- "$1" <<<"$err"; }
out_is() { [ "$out" = "$1" ]; }
err_is() { [ "$err" = "$1" ]; }
err_empty() { [ -z "$err" ]; }
out_empty() { [ -z "$out" ]; }
not() { ! "$@"; }
# The one line that says the simulated module was started; err holds the rest of stderr.
ANNOUNCEMENT='^tarnix: no --port and no TARNIX_COM0: using the simulated module on /dev/'
sim_line() { [ "$announced" -eq 1 ]; }

# start_modsim ARGS...: tarnix-modsim on a pseudo-terminal; $dev is its device, its trace (with
# --trace) goes to $WORK/trace.
start_modsim() {
  mkfifo "$WORK/control"
  "$MODSIM" "$@" <"$WORK/control" >"$WORK/modsim.out" 2>"$WORK/trace" &
  modsim_pid=$!
  exec 9>"$WORK/control"
  dev=
  for _ in $(seq 100); do
    dev=$(head -n 1 "$WORK/modsim.out")
    [ -n "$dev" ] && break
    sleep 0.05
  done
  [ -n "$dev" ] || { echo "tarnix-modsim printed no device"; exit 1; }
}

control() { echo "$1" >&9; } # a control command for tarnix-modsim

stop_modsim() {
  [ -n "$modsim_pid" ] || return 0
  control quit
  exec 9>&-
  wait "$modsim_pid"
  modsim_pid=
  rm -f "$WORK/control"
}

sent() { grep -c 'host>' "$WORK/trace"; } # commands tarnix-modsim received so far

json_fields() { # json_fields FIELD...: the fields of each line of the last output, or failure
  printf '%s\n' "$out" >"$WORK/json"
  cmake -DFILE="$WORK/json" -DFIELDS="$(IFS=';'; echo "$*")" -P "$CHECK_JSON"
}

family_link() {
  tarnix version
  check "version needs no module" eval 'status_is 0 && out_is "tarnix library 1.01" && err_empty'
  tarnix --help
  check "--help prints the usage" eval 'status_is 0 && out_has "^usage: tarnix \[--port DEVICE\]"'
  tarnix
  check "no command is a usage error" eval 'status_is 2 && err_has "^usage: tarnix" && out_empty'
  tarnix help sdo
  check "help of a family" eval 'status_is 0 && out_has "^  tarnix sdo read NODE INDEX SUB" &&
                                 out_has "Tarnix_ReadSDO"'
  shell "configure 3" "shutdown" "version"
  check "configure and shutdown in the shell" eval 'status_is 0 && sim_line &&
      out_has "^link configured, bit-rate index 3$" && out_has "^link shut down$"'

  start_modsim --no-line-rate --trace
  # A module named without its bit-rate index is refused before anything is sent: configuring
  # it with a default would set the bit rate of a real bus.
  local needs="needs its CAN bit-rate index: give --bitrate INDEX or TARNIX_BITRATE (0 to 7); configuring the link sets the bus's bit rate, and only the simulated module has a default"
  local bitrate_cases=(
    "--port $dev state 5|tarnix: the module on --port $dev $needs"
    "--port $dev shell|tarnix: the module on --port $dev $needs"
    "--port $dev gateway|tarnix: the module on --port $dev $needs"
    "gateway --port $dev|tarnix: the module on gateway --port $needs"
    "--port $dev web|tarnix: web: the module on --port $dev $needs"
    "web --port $dev|tarnix: web: the module on --port $dev $needs"
    "--port $dev dcf apply 5 $(cd "$(dirname "$0")/../od" && pwd)/io_device.dcf|tarnix: the module on --port $dev $needs"
  )
  local args
  for row in "${bitrate_cases[@]}"; do
    args=${row%%|*}
    # shellcheck disable=SC2086
    tarnix $args
    check "a named module needs its bit-rate index: $args" eval \
      'status_is 2 && out_empty && not sim_line && err_is "${row#*|}"'
  done
  for args in "gateway --help" "web --help"; do
    # shellcheck disable=SC2086
    tarnix --port "$dev" $args
    check "the usage needs no index: $args" eval 'status_is 0 && out_has "^usage: tarnix " && err_empty'
  done
  TARNIX_COM0=$dev tarnix state 5
  check "so does one named by TARNIX_COM0" eval 'status_is 2 && out_empty &&
      err_is "tarnix: the module on TARNIX_COM0=$dev $needs"'
  TARNIX_BITRATE=8 tarnix --port "$dev" state 5
  check "TARNIX_BITRATE out of range is a usage error" eval 'status_is 2 && out_empty &&
      err_is "tarnix: TARNIX_BITRATE: '"'"'8'"'"' is out of range 0 to 7 (0x7)"'
  check "nothing reached the module without its index" eval '[ "$(sent)" -eq 0 ]'
  tarnix --port "$dev" version
  check "a command that opens no port needs no index" eval 'status_is 0 && out_is "tarnix library 1.01"'
  TARNIX_BITRATE=3 tarnix --port "$dev" scan
  check "TARNIX_BITRATE gives the index" eval 'status_is 0 && out_is "scan finished (module 00)" &&
      [ "$(grep -o "host>.*" "$WORK/trace" | tr -s " " | head -n 1)" = "host> C03" ]'
  local before
  before=$(sent)
  TARNIX_BITRATE=3 TARNIX_COM0=$dev tarnix --bitrate 5 scan
  check "TARNIX_COM0 names the module; --bitrate is configured, before TARNIX_BITRATE" eval 'status_is 0 &&
      out_is "scan finished (module 00)" && not sim_line'
  check "the scan ran between configure and shutdown" eval \
    '[ "$(grep -o "host>.*" "$WORK/trace" | tail -n +$((before + 1)) | tr -s " ")" = "$(printf "host> C05\nhost> Ea\nhost> Q00")" ]'
  tarnix --port "$dev" --bitrate 0 state 5
  check "--port names the module" eval 'status_is 0 && out_is "node 5: pre-operational (0x7F)"'
  stop_modsim

  mkdir "$WORK/dir"
  : >"$WORK/file"
  local device_cases=(
    "/dev/tarnix-no-such-device|cannot use the module's device /dev/tarnix-no-such-device: No such file or directory"
    "$WORK/dir|cannot use the module's device $WORK/dir: Is a directory"
    "$WORK/file|cannot use the module's device $WORK/file: a regular file, not a terminal"
    "/dev/null|cannot open the module's device /dev/null: a device, but not a terminal"
  )
  local row path message
  for row in "${device_cases[@]}"; do
    path=${row%%|*}
    message=${row#*|}
    tarnix --port "$path" --bitrate 0 state 5
    check "the device and the system's reason: $path" eval \
      'status_is 1 && out_empty && err_is "tarnix: state: $message"'
  done
  tarnix --json --port "$WORK/dir" --bitrate 0 state 5
  json_fields ok result result_name problem >"$WORK/fields"
  check "a device refused, as JSON" eval 'status_is 1 && grep -qx -- "-- 1 ok=OFF" "$WORK/fields" &&
      grep -qx -- "-- 1 result=2" "$WORK/fields" &&
      grep -qx -- "-- 1 result_name=RES_OPEN_FAILED" "$WORK/fields" &&
      grep -qx -- "-- 1 problem=cannot use the module'"'"'s device $WORK/dir: Is a directory" "$WORK/fields"'
  TARNIX_COM0= tarnix state 5
  check "an empty TARNIX_COM0 is a usage error" eval 'status_is 2 && out_empty && not sim_line &&
      err_is "tarnix: TARNIX_COM0: the device is empty (unset it for the simulated module)"'

  "$TARNIX" state 5 </dev/null >/dev/full 2>"$WORK/err"
  rc=$?
  out=
  err=$(grep -v "$ANNOUNCEMENT" "$WORK/err")
  check "a failed write on standard output exits 1" eval \
    'status_is 1 && err_is "tarnix: writing standard output: No space left on device"'
  "$TARNIX" --help </dev/null >/dev/full 2>"$WORK/err"
  rc=$?
  err=$(<"$WORK/err")
  check "so does a help that cannot be written" eval \
    'status_is 1 && err_is "tarnix: writing standard output: No space left on device"'

  tarnix --version
  check "--version" eval 'status_is 0 && out_is "tarnix 1.01" && err_empty'
  tarnix --json --version
  json_fields program version ok >"$WORK/fields"
  check "--version as JSON" eval 'status_is 0 && err_empty && [ "$(cat "$WORK/fields")" = "$(printf "%s\n" \
      "-- 1 program=tarnix" "-- 1 version=1.01" "-- 1 ok=ON")" ]'
  "$MODSIM" --version </dev/null >"$WORK/out" 2>"$WORK/err"
  rc=$?
  out=$(<"$WORK/out")
  err=$(<"$WORK/err")
  check "tarnix-modsim --version" eval 'status_is 0 && out_is "tarnix-modsim 1.01" && err_empty'
  # The end of its control input stops it only when asked: a program that started it holds it.
  timeout 5 "$MODSIM" --end-with-input </dev/null >"$WORK/out" 2>"$WORK/err"
  rc=$?
  check "tarnix-modsim --end-with-input stops at the end of its input" eval 'status_is 0'
  timeout 1 "$MODSIM" </dev/null >"$WORK/out" 2>"$WORK/err"
  rc=$?
  check "tarnix-modsim serves on after the end of its input" eval 'status_is 124'
  tarnix --json help nmt
  json_fields command topic ok >"$WORK/fields"
  check "--json help is one JSON object" eval 'status_is 0 && [ "$(wc -l <<<"$out")" -eq 1 ] &&
      [ "$(cat "$WORK/fields")" = "$(printf "%s\n" "-- 1 command=help" "-- 1 topic=nmt" "-- 1 ok=ON")" ] &&
      out_has "\"text\":\"Network management:\\\\n"'
  tarnix --json --help
  check "so is --json --help" eval 'status_is 0 && json_fields command >"$WORK/fields" &&
      [ "$(cat "$WORK/fields")" = "-- 1 command=help" ]'
  tarnix help web
  check "help web is the web server's usage" eval 'status_is 0 && out_has "^usage: tarnix .*web \[--listen ADDRESS:PORT\]"'
  shell "web" "gateway --socket $WORK/s"
  check "web and gateway in the shell are not shell commands" eval 'status_is 2 && out_empty &&
      err_is "$(printf "%s\n" "tarnix: web is not a shell command: it runs as tarnix web, on a link of its own" \
        "tarnix: gateway is not a shell command: it runs as tarnix gateway, on a link of its own")"'

  tarnix help gateway
  check "help gateway is the gateway's usage" eval 'status_is 0 && out_has "^usage: tarnix .*gateway \[--socket PATH"'
  tarnix sdo --help
  check "FAMILY --help" eval 'status_is 0 && out_has "^SDO transfers:$" &&
      out_has "^  tarnix sdo write NODE INDEX SUB\|NAME \[TYPE\] VALUE "'
  tarnix pdo install --help
  check "COMMAND --help" eval 'status_is 0 && out_has "^PDO services:$"'
  tarnix help tool
  check "help tool lists the tool's commands" eval 'status_is 0 && out_has "^  tarnix shell$" &&
      out_has "^  tarnix demo$" && out_has "^  tarnix gateway " && out_has "^  tarnix web " &&
      out_has "^  tarnix help "'
  tarnix --help
  check "the overview lists every command" eval 'status_is 0 &&
      out_has "^  tool    shell, demo, gateway, web, help$" && out_has "^  sim     sim fault, sim unplug, sim plug, sim di$"'
}

family_nmt() {
  shell "state 5" "nmt 5 start" "state 5" "nmt 0 stop" "state 2" "nmt 0 preop" "state 2" \
    "guard 5 100 3" "sync 0x80" "sync 0x80 100" "scan" "node remove 2" "state 2" "node add 2" \
    "state 2"
  check "the shell's status is its worst line" status_is 1
  check "NMT states by name" eval 'out_has "^node 5: pre-operational \(0x7F\)$" &&
      out_has "^node 5: operational \(0x05\)$" && out_has "^node 2: stopped \(0x04\)$" &&
      out_has "^node 2: pre-operational \(0x7F\)$"'
  check "NMT commands" eval 'out_has "^NMT start sent to node 5$" &&
      out_has "^NMT stop sent to all nodes$"'
  check "guarding, SYNC and scan" eval 'out_has "^node 5 guarded: guard time 100, life time factor 3$" &&
      out_has "^SYNC on 0x080, no period$" && out_has "^SYNC on 0x080, period 100$" &&
      out_has "^scan finished \(module 00\)$"'
  check "a removed node is named by the module's error" eval \
    'err_is "tarnix: state: module error 04: node not in node list" &&
     out_has "^node 2 removed from the module.s node list$" && out_has "^node 2 added"'
  tarnix nmt 5 start
  check "one command, one link" eval 'status_is 0 && out_is "NMT start sent to node 5" && sim_line'

  # What ends with the link holds a command of its own open: for --seconds, or until a signal.
  local hold_cases=(
    "sync 0x80 100|SYNC on 0x080, period 100|SYNC production on 0x080"
    "guard 5 100 3|node 5 guarded: guard time 100, life time factor 3|guarding of node 5"
  )
  local row args shown what started
  for row in "${hold_cases[@]}"; do
    IFS='|' read -r args shown what <<<"$row"
    started=$(date +%s%N)
    # shellcheck disable=SC2086
    tarnix $args --seconds 0.4
    check "held for --seconds: $args" eval 'status_is 0 && out_is "$shown" &&
        [ $(($(date +%s%N) - started)) -ge 400000000 ] && [ "$(wc -l <<<"$err")" -eq 2 ] &&
        err_has "^tarnix: ${args%% *}: $what lasts as long as the link: holding it open for 0.4 s$" &&
        err_has "^tarnix: ${args%% *}: held 0\.[4-9] s; the link shuts down, and $what with it$"'
  done
  for args in "sync 0x80" "sync 0x80 0" "guard 5 0 3"; do
    # shellcheck disable=SC2086
    tarnix $args
    check "nothing to hold: $args" eval 'status_is 0 && sim_line && err_empty'
  done
  local signal
  for signal in INT TERM; do
    "$TARNIX" sync 0x80 100 </dev/null >"$WORK/out" 2>"$WORK/err" &
    local held=$!
    for _ in $(seq 200); do
      grep -q "holding it open until" "$WORK/err" && break
      sleep 0.05
    done
    kill -"$signal" "$held"
    wait "$held"
    rc=$?
    out=$(<"$WORK/out")
    err=$(grep -v "$ANNOUNCEMENT" "$WORK/err")
    check "SIG$signal ends the hold, and the link is shut down" eval 'status_is 0 &&
        out_is "SYNC on 0x080, period 100" && [ "$(wc -l <<<"$err")" -eq 2 ] &&
        err_has "^tarnix: sync: SYNC production on 0x080 lasts as long as the link: holding it open until Ctrl-C or SIGTERM \(--seconds S for a time\)$" &&
        err_has "^tarnix: sync: held [0-9.]+ s; the link shuts down, and SYNC production on 0x080 with it$"'
  done
  shell "nmt 9 start" "node remove 9" "guard 9 100 3" "sdo abort 9 0x1008 0"
  check "a failed command prints no success line" eval 'status_is 1 && out_empty &&
      err_is "$(printf "tarnix: %s: module error 04: node not in node list\n" nmt "node remove" guard "sdo abort")"'
}

family_sdo() {
  tarnix sdo read 5 0x1018 1
  check "expedited upload, typed by its size" eval \
    'status_is 0 && out_has "^node 5  0x1018:01  u32 [0-9]+ \(0x[0-9A-F]{8}\)$"'
  tarnix sdo read 5 0x1008 0
  check "segmented upload of the device name" eval \
    'status_is 0 && out_has "^node 5  0x1008:00  str \".+\"  \(segmented, [0-9]+ segments\)$"'
  tarnix sdo read 5 0x1018 9
  check "an abort exits with 1 and says what it means" eval 'status_is 1 && out_empty &&
      err_is "tarnix: sdo read: node 5  0x1018:09  aborted: 0x06090011 sub-index does not exist"'
  tarnix sdo read 5 0x2345 0
  check "object does not exist" eval 'status_is 1 &&
      err_has "aborted: 0x06020000 object does not exist in the object dictionary$"'
  tarnix sdo write 5 0x1000 0 u32 1
  check "a read-only object refuses a download" eval 'status_is 1 && out_empty && err_is \
      "tarnix: sdo write: node 5  0x1000:00  aborted: 0x06010002 attempt to write a read-only object"'
  tarnix sdo write 5 0x1017 0 u32 1000
  check "a download of the wrong length" eval 'status_is 1 && err_is \
      "tarnix: sdo write: node 5  0x1017:00  aborted: 0x06070010 data type does not match, length of service parameter does not match"'
  shell "sdo write 5 0x1017 0 u16 1500" "sdo read 5 0x1017 0" "sdo read 5 0x1017 0 --type hex" \
    "sdo read 5 0x1017 0 --type i16" "sdo abort 5 0x1008 0"
  check "write, read back in three types, abort" eval 'status_is 0 &&
      out_has "^node 5  0x1017:00  written: DC 05$" && out_has "^node 5  0x1017:00  u16 1500 \(0x05DC\)$" &&
      out_has "^node 5  0x1017:00  hex DC 05$" && out_has "^node 5  0x1017:00  i16 1500 \(0x05DC\)$" &&
      out_has "^SDO transfer with node 5 0x1008:00 aborted$"'
  local size_cases=(
    "sdo read 5 0x1000 0 --type u16|node 5  0x1000:00  4 bytes, not the 2 of u16: 91 01 0F 00"
    "sdo read 5 0x1017 0 --type i32|node 5  0x1017:00  2 bytes, not the 4 of i32: DC 05"
    "sdo read 5 0x1017 0 --type u8|node 5  0x1017:00  2 bytes, not the 1 of u8: DC 05"
  )
  local row message args
  for row in "${size_cases[@]}"; do
    message=${row#*|}
    args=${row%%|*}
    shell "sdo write 5 0x1017 0 u16 1500" "$args"
    check "a value of another size than its type is refused: $args" eval \
      'status_is 1 && out_is "node 5  0x1017:00  written: DC 05" && err_is "tarnix: sdo read: $message"'
  done
  tarnix sdo read 7 0x1018 1
  check "a node not in the list" eval \
    'status_is 1 && err_is "tarnix: sdo read: module error 04: node not in node list"'
  shell "state 5" "sim unplug 5" "sdo read 5 0x1018 1"
  check "a node off the bus" eval \
    'status_is 1 && err_is "tarnix: sdo read: module error 05: node does not answer"'
}

family_pdo() {
  start_modsim --no-line-rate --trace
  tarnix --port "$dev" --bitrate 0 node add 5
  tarnix --port "$dev" --bitrate 0 nmt 5 start
  tarnix --port "$dev" --bitrate 0 pdo install 5 0x185 tx 1 0x60000108 --seconds 0.1
  check "install a transmit PDO mapping the digital inputs" eval 'status_is 0 &&
      out_is "PDO 0x185 (tx) installed on node 5" && grep -q "host>   D05185t108010060" "$WORK/trace"'
  check "an installed PDO holds the link, for --seconds" eval 'err_has \
      "^tarnix: pdo install: PDO 0x185 on node 5 lasts as long as the link: holding it open for 0.1 s$" &&
      err_has "^tarnix: pdo install: held 0\.[1-9] s; the link shuts down, and PDO 0x185 on node 5 with it$"'
  check "no spinner when stderr is no terminal" eval '! grep -q $'"'"'\r'"'"' "$WORK/err"'
  control "di 5 0xA5"
  tarnix --port "$dev" --bitrate 0 pdo remote 0x185
  check "request the PDO" eval 'status_is 0 && out_is "PDO 0x185  [1]  A5"'
  tarnix --port "$dev" --bitrate 0 pdo txtype 5 0x185 1
  check "transmission type" eval \
    'status_is 0 && out_is "transmission type of PDO 0x185 of node 5 set to 1"'
  tarnix --port "$dev" --bitrate 0 pdo response 5 0x185 0
  check "response flag" eval \
    'status_is 0 && out_is "response flag of PDO 0x185 of node 5 set to 0"'
  tarnix --port "$dev" --bitrate 0 pdo install 5 0x205 rx 1 08010062 --seconds 0.1
  check "install a receive PDO mapping the digital outputs" eval \
    'status_is 0 && out_is "PDO 0x205 (rx) installed on node 5"'
  tarnix --port "$dev" --bitrate 0 pdo write 0x205 0 3C
  check "send the PDO" eval 'status_is 0 && out_is "PDO 0x205 sent  [1]  3C" &&
      grep -q "host>   p205013C" "$WORK/trace"'
  tarnix --port "$dev" --bitrate 0 sdo read 5 0x6200 1
  check "the node took it on its outputs" eval 'status_is 0 && out_is "node 5  0x6200:01  u8 60 (0x3C)"'
  tarnix --port "$dev" --bitrate 0 pdo remove 5 0x205 rx
  check "remove the PDO" eval 'status_is 0 && out_is "PDO 0x205 (rx) removed from node 5"'
  tarnix --port "$dev" --bitrate 0 pdo remove 5 0x205 rx
  check "remove it again" eval \
    'status_is 1 && out_empty && err_is "tarnix: pdo remove: module error 07: entry not found"'
  stop_modsim
}

family_events() {
  shell "nmt 5 start" "guard 2 100 3" "pdo install 5 0x185 tx 1 0x60000108" "pdo txtype 5 0x185 1" \
    "sync 0x80 50" "events --seconds 0.5" "sync 0x80 0" "sim fault 5 0x2310" "sim unplug 2" \
    "events --seconds 1"
  check "the monitor ran" status_is 0
  check "PDO events on SYNC, time-stamped" \
    out_has '^\( *0\.[0-9]{6}\) PDO   0x185          \[1\]  [0-9A-F]{2}$'
  check "an emergency with its meaning" out_has \
    '^\( *[0-9]+\.[0-9]{6}\) EMCY  0x085 node 5   \[8\]  10 23 [0-9A-F]{2} .*  0x2310 current, device output side; register 0x[0-9A-F]{2} .*current'
  check "a module event by name" out_has \
    '^\( *[0-9]+\.[0-9]{6}\) EVENT node 2         0x01 node guarding lost$'
  check "each monitor counts what it took" err_has '^tarnix: events: [0-9]+ messages$'
  "$TARNIX" events --seconds 30 </dev/null >"$WORK/out" 2>"$WORK/err" &
  local monitor=$! started=$SECONDS
  for _ in $(seq 100); do # Ctrl-C until it is taken: the monitor takes it once it watches
    kill -INT "$monitor" 2>/dev/null || break
    sleep 0.1
  done
  wait "$monitor"
  rc=$?
  out=$(<"$WORK/out")
  err=$(<"$WORK/err")
  check "Ctrl-C ends the monitor, and the link is shut down" eval 'status_is 0 &&
      [ $((SECONDS - started)) -lt 20 ] && err_has "^tarnix: events: [0-9]+ messages?$"'
  shell "events --count 1 --seconds 3" "sim plug 2" "events --count 2 --seconds 3"
  check "--count ends the monitor" eval 'status_is 0 &&
      [ "$(grep -c "^tarnix: events: " <<<"$err")" -eq 2 ]'
}

family_io() {
  shell "do 5 0 0x55" "sdo read 5 0x6200 1" "sim di 5 0xA5" "di 5 0" "ao 5 1 -1000" \
    "sdo read 5 0x6411 2 --type i16" "ai 5 0" "syncid 5 0x80" "sdo read 5 0x1005 0" \
    "emcyid 5 0x95" "sdo read 5 0x1014 0"
  check "every helper answered" eval 'status_is 0 && sim_line'
  check "digital output and input" eval 'out_has "^node 5  DO channel 0 set to 0x55$" &&
      out_has "^node 5  0x6200:01  u8 85 \(0x55\)$" &&
      out_has "^node 5  DI channel 0 \(0x6000:01\): 0xA5 = 10100101$"'
  check "analogue output and input" eval 'out_has "^node 5  AO channel 1 set to -1000$" &&
      out_has "^node 5  0x6411:02  i16 -1000 \(0xFC18\)$" &&
      out_has "^node 5  AI channel 0 \(0x6401:01\): -?[0-9]+ \(0x[0-9A-F]{4}\)$"'
  check "SYNC and EMCY identifiers" eval 'out_has "^node 5  SYNC COB-ID set to 0x080 and read back$" &&
      out_has "^node 5  0x1005:00  u32 128 \(0x00000080\)$" &&
      out_has "^node 5  EMCY COB-ID set to 0x095 and read back$" &&
      out_has "^node 5  0x1014:00  u32 149 \(0x00000095\)$"'
}

family_poll() {
  start_modsim --no-line-rate --eeprom "$WORK/eeprom"
  tarnix --port "$dev" --bitrate 0 node add 5
  tarnix --port "$dev" --bitrate 0 poll sdo add 5 0x6000 1 100 1
  check "add an SDO polling entry" eval 'status_is 0 &&
      out_is "0x6000:01 of node 5 added to the SDO polling list"'
  tarnix --port "$dev" --bitrate 0 poll pdo add 0x185 200 0
  check "add a PDO polling entry" status_is 0
  tarnix --port "$dev" --bitrate 0 poll sdo list 5
  check "the SDO polling list" eval \
    'status_is 0 && out_is "$(printf "SDO polling list of node 5: 1 entry\n  0x6000:01")"'
  tarnix --port "$dev" --bitrate 0 poll pdo list
  check "the PDO polling list" eval \
    'status_is 0 && out_is "$(printf "PDO polling list: 1 entry\n  0x185")"'
  tarnix --port "$dev" --bitrate 0 poll cobids 0
  check "the COB-ID list" eval 'status_is 0 && out_has "^COB-ID list 0: [0-9]+ entr"'
  tarnix --port "$dev" --bitrate 0 eeprom save
  check "save to the EEPROM" eval 'status_is 0 && out_has "^polling lists saved to the module.s EEPROM$" &&
      [ -s "$WORK/eeprom" ]'
  stop_modsim

  start_modsim --no-line-rate --eeprom "$WORK/eeprom"
  tarnix --port "$dev" --bitrate 0 node add 5
  tarnix --port "$dev" --bitrate 0 poll sdo del 5 0x6000 1
  check "the saved entry survived the restart" eval 'status_is 0 &&
      out_is "0x6000:01 of node 5 deleted from the SDO polling list"'
  tarnix --port "$dev" --bitrate 0 poll sdo list 5
  check "deleted" eval 'status_is 0 && out_is "SDO polling list of node 5: 0 entries"'
  tarnix --port "$dev" --bitrate 0 eeprom load
  tarnix --port "$dev" --bitrate 0 poll sdo list 5
  check "loaded back from the EEPROM" eval \
    'status_is 0 && out_is "$(printf "SDO polling list of node 5: 1 entry\n  0x6000:01")"'
  tarnix --port "$dev" --bitrate 0 poll pdo del 0x7FF
  check "deleting what is not there" eval \
    'status_is 1 && out_empty && err_is "tarnix: poll pdo del: module error 07: entry not found"'
  stop_modsim
}

family_json() {
  tarnix --json sdo read 5 0x1018 1
  json_fields command call result result_name ok node index subindex type >"$WORK/fields"
  check "an upload as one JSON object" eval 'status_is 0 && [ "$(wc -l <<<"$out")" -eq 1 ] &&
      grep -qx -- "-- 1 command=sdo read" "$WORK/fields" &&
      grep -qx -- "-- 1 call=Tarnix_ReadSDO(5, 0x1018, 1)" "$WORK/fields" &&
      grep -qx -- "-- 1 result=0" "$WORK/fields" && grep -qx -- "-- 1 result_name=RES_OK" "$WORK/fields" &&
      grep -qx -- "-- 1 ok=ON" "$WORK/fields" && grep -qx -- "-- 1 index=4120" "$WORK/fields" &&
      grep -qx -- "-- 1 type=u32" "$WORK/fields"'
  tarnix --json sdo read 5 0x1018 9
  json_fields ok abort_code meaning >"$WORK/fields"
  check "an abort as JSON" eval 'status_is 1 && grep -qx -- "-- 1 ok=OFF" "$WORK/fields" &&
      grep -qx -- "-- 1 abort_code=101253137" "$WORK/fields" &&
      grep -qx -- "-- 1 meaning=sub-index does not exist" "$WORK/fields"'
  tarnix --json sdo read 5 0x1000 0 --type u16
  json_fields ok result error problem value received >"$WORK/fields"
  check "a value of another size than its type is refused in JSON too" eval 'status_is 1 &&
      [ "$(cat "$WORK/fields")" = "$(printf "%s\n" "-- 1 ok=OFF" "-- 1 result=0" \
        "-- 1 error=the value'"'"'s size is not the size of its type" \
        "-- 1 problem=node 5  0x1000:00  4 bytes, not the 2 of u16: 91 01 0F 00" \
        "-- 1 received=[ \"S05100000\" ]")" ]'
  tarnix --json sdo read 5 0x1018 0x100
  json_fields ok usage_error usage >"$WORK/fields"
  check "a usage error under --json is JSON" eval 'status_is 2 && not sim_line && err_empty &&
      grep -qx -- "-- 1 ok=OFF" "$WORK/fields" &&
      grep -qx -- "-- 1 usage_error=sdo read: subindex: '"'"'0x100'"'"' is out of range 0 to 255 (0xFF)" "$WORK/fields" &&
      grep -qx -- "-- 1 usage=tarnix sdo read NODE INDEX SUB|NAME \[--type TYPE\]" "$WORK/fields"'
  tarnix --frob --json state 5
  json_fields usage_error >"$WORK/fields"
  check "so is one in the options" eval 'status_is 2 && err_empty &&
      grep -qx -- "-- 1 usage_error=unknown option '"'"'--frob'"'"' (tarnix --help lists the options)" "$WORK/fields"'
  tarnix --json state 7
  json_fields result result_name module_error >"$WORK/fields"
  check "a module error as JSON" eval 'status_is 1 && grep -qx -- "-- 1 result=4" "$WORK/fields" &&
      grep -qx -- "-- 1 module_error=node not in node list" "$WORK/fields" &&
      ! grep -q result_name "$WORK/fields"'
  GLOBAL=--json shell "sdo read 5 0x1008 0" "sim fault 5 0x2310" "events --seconds 0.5" \
    "sdo read 5 0x2000 0"
  json_fields command event error_code value meaning >"$WORK/fields"
  check "every line of a JSON shell is a JSON object" eval 'json_fields >/dev/null'
  check "results and events" eval 'grep -qx -- "-- 1 value=Tarnix simulated I/O node" "$WORK/fields" &&
      grep -q -- "event=emcy" "$WORK/fields" && grep -q -- "error_code=8976" "$WORK/fields" &&
      grep -q -- "meaning=attempt to read a write-only object" "$WORK/fields"'
  GLOBAL=--json shell "syncid 5 0x80" "sim fault 5 0x2310" "events --seconds 0.2"
  json_fields command received >"$WORK/fields"
  check "what the simulated module received, command by command" eval 'status_is 0 &&
      [ "$(grep received "$WORK/fields")" = "$(printf "%s\n" \
        "-- 1 received=[ \"s0510050004d80000000\", \"S05100500\" ]" "-- 2 received=[]" "-- 4 received=[]")" ]'
}

family_usage() {
  start_modsim --no-line-rate --trace
  local cases=(
    "unknown command 'frobnicate'|frobnicate"
    "unknown command 'sdo reed' \(sdo takes: read, write, abort\)|sdo reed 5 0x1018 1"
    "node ID: '128' is out of range 0 to 127|sdo read 128 0x1018 1"
    "sdo read: missing SUB|sdo read 5 0x1018"
    "u16 value: '65536' is out of range 0 to 65535|sdo write 5 0x1017 0 u16 65536"
    "u16 value: '12x' is not a number|sdo write 5 0x1017 0 u16 12x"
    "PDO data: 'XYZ' is not hex bytes|pdo write 0x205 0 XYZ"
    "NMT command: 'jump' is not a number|nmt 5 jump"
    "COB-ID: '0x800' is out of range 0 to 2047|pdo remote 0x800"
    "--bitrate: '8' is out of range 0 to 7|--bitrate 8 scan"
    "unknown option '--frob'|--frob state 5"
    "--count: '0' is out of range|events --count 0"
    "sim fault: only with the simulated module|sim fault 5 0x2310"
    "sdo read: option '--type' given twice|sdo read 5 0x1000 0 --type u8 --type u16"
    "option '--bitrate' given twice|--bitrate 1 --bitrate=2 scan"
    "demo: it runs against the simulated module|demo"
  )
  local row message args
  for row in "${cases[@]}"; do
    message=${row%%|*}
    args=${row#*|}
    # shellcheck disable=SC2086
    TARNIX_BITRATE=0 tarnix --port "$dev" $args
    check "refused before sending: $args" eval 'status_is 2 && out_empty && err_has "$message"'
  done
  check "nothing reached the module" eval '[ "$(sent)" -eq 0 ]'
  # Input is echoed with its control bytes as \xNN, and cut at 400 bytes a line.
  local long
  long=$(printf 'a%.0s' $(seq 1000))
  tarnix $'fro\e[2Jb'
  check "a control byte in a word is shown as \\xNN" eval 'status_is 2 &&
      err_is "tarnix: unknown command '"'"'fro\\x1B[2Jb'"'"' (tarnix --help lists the commands)"'
  tarnix "$long"
  check "a long word is cut" eval 'status_is 2 &&
      err_is "tarnix: unknown command '"'"'$(printf "a%.0s" $(seq 383))... (1053 bytes, cut)"'
  printf 'state \a5\n' >"$WORK/in"
  STDIN=$WORK/in tarnix shell
  check "so is one in a line of the shell" eval 'status_is 2 && out_empty && err_is "$(printf "%s\n" \
      "tarnix: state: node ID: '"'"'\\x075'"'"' is not a number (decimal or 0x hex)" "usage: tarnix state NODE")"'
  tarnix --json $'\x1b[0m'
  json_fields usage_error >"$WORK/fields"
  check "and in a JSON usage error" eval 'status_is 2 &&
      [ "$(cat "$WORK/fields")" = "-- 1 usage_error=unknown command '"'"'\\x1B[0m'"'"' (tarnix --help lists the commands)" ]'
  printf '%s\n' $'bogus\e[2J' $'fault\t5\t1' "$long" quit | timeout 10 "$MODSIM" --no-line-rate \
    >"$WORK/out" 2>"$WORK/err"
  rc=$?
  out=$(tail -n +2 "$WORK/out")
  err=$(<"$WORK/err")
  check "tarnix-modsim shows control bytes of its input as \\xNN, and cuts a long line" eval 'status_is 0 &&
      out_is "ok: fault\\x095\\x091" && err_is "$(printf "%s\n" \
        "tarnix-modsim: unknown control command '"'"'bogus\\x1B[2J'"'"' (try help)" \
        "tarnix-modsim: unknown control command '"'"'$(printf "a%.0s" $(seq 400))... (1000 bytes, cut)'"'"' (try help)")"'

  tarnix sdo read 5 0x1018 0x100
  check "refused before the simulated module starts" eval 'status_is 2 && not sim_line &&
      err_is "$(printf "tarnix: sdo read: subindex: '"'"'0x100'"'"' is out of range 0 to 255 (0xFF)\nusage: tarnix sdo read NODE INDEX SUB|NAME [--type TYPE]")"'
  GLOBAL="--port $dev --bitrate 0" shell "state 5" "state 500" "scan"
  check "a malformed shell line is skipped" eval 'status_is 2 && out_is "scan finished (module 00)" &&
      err_has "^tarnix: state: module error 04" && err_has "node ID: .500. is out of range"'
  # The module's error 04 puts the link out of step: the scan follows the barrier.
  check "only the good lines were sent" eval \
    '[ "$(grep -o "host>.*" "$WORK/trace" | tr -s " " | tr "\n" " ")" = "host> C00 host> M05 host> Egp host> Ea host> Q00 " ]'
  stop_modsim
}

family_waiting() {
  script -qfec "$TARNIX pdo install 5 0x185 tx 1 0x60000108 --seconds 0.1" /dev/null </dev/null >"$WORK/tty"
  rc=$?
  out=$(tr '\r\033' '^E' <"$WORK/tty")
  err=
  check "on a terminal a long wait shows a spinner, then erases it" eval 'status_is 0 &&
      out_has "\^tarnix: installing\.\.\. [|/\\-]\^" && out_has "\^E\[K" &&
      out_has "PDO 0x185 \(tx\) installed on node 5"'
  script -qfec "$TARNIX state 5" /dev/null </dev/null >"$WORK/tty"
  out=$(tr '\r\033' '^E' <"$WORK/tty")
  check "a short wait shows none" eval 'status_is 0 && not out_has "tarnix: reading" &&
      out_has "node 5: pre-operational"'
}

family_od() {
  local eds
  eds=$(cd "$(dirname "$0")/../od" && pwd)/io_device.eds
  # A session by name against node 5, which the in-process module builds from the file.
  GLOBAL="--eds 5=$eds" shell 'sdo read 5 "Producer heartbeat time"' \
    'sdo write 5 "producer HEARTBEAT time" 1000' 'sdo read 5 "Producer heartbeat time"' \
    'sdo read 5 "Identity object.Vendor-ID"' 'sdo read 5 "Manufacturer device name"' \
    'sdo read 2 0x1008 0'
  check "objects by name, typed by the file, on a node built from it" eval 'status_is 0 &&
      err_empty && [ "$out" = "$(printf "%s\n" \
      "node 5  0x1017:00  Producer heartbeat time  UNSIGNED16 0x0000 (0)" \
      "node 5  0x1017:00  Producer heartbeat time  written 0x03E8 (1000): E8 03" \
      "node 5  0x1017:00  Producer heartbeat time  UNSIGNED16 0x03E8 (1000)" \
      "node 5  0x1018:01  Identity object.Vendor-ID  UNSIGNED32 0x0054524E (5526094)" \
      "node 5  0x1008:00  Manufacturer device name  VISIBLE_STRING \"TX-401 I/O node; 8 DI, 8 DO\"" \
      "node 2  0x1008:00  str \"Tarnix simulated I/O node\"  (segmented, 4 segments)")" ]'

  start_modsim --no-line-rate --trace --eds "5=$eds"
  for refused in "sdo write 5 \"Blink period\" 10|0x000A is outside its limits 0x0032 to 0x1388" \
                 "sdo write 5 \"Device type\" 1|is read-only \(ro\): it cannot be written" \
                 "sdo write 5 \"Producer heartbeat time\" 65536|'65536' is out of range 0 to 65535" \
                 "sdo read 5 \"Mapping entry 1\"|'Mapping entry 1' names 2 entries" \
                 "sdo read 5 \"No such object\"|'No such object' names no entry of "; do
    eval "set -- ${refused%%|*}"
    tarnix --port "$dev" --bitrate 0 --eds "5=$eds" "$@"
    check "refused before anything is sent: ${refused%%|*}" eval 'status_is 2 && out_empty &&
        err_has "${refused#*|}" && err_has "^usage: tarnix sdo " && [ "$(sent)" -eq 0 ]'
  done
  tarnix --port "$dev" --bitrate 0 dcf apply 5 "${eds%.eds}.dcf" --dry-run
  check "dcf apply --dry-run lists the writes and sends nothing" eval 'status_is 0 &&
      out_has "^to write  0x1017:00  Producer heartbeat time  1000: E8 03$" &&
      out_has "^to write  0x6411:02  Analogue outputs.Analogue outputs2  -500: 0C FE$" &&
      out_has "^node 5: 8 to write, 1 skipped, 0 refused$" && [ "$(sent)" -eq 0 ]'
  stop_modsim

  # The gateway takes the datatype of a node's entries from its file when a request leaves it out.
  printf '%s\n' '[1] 5 r 0x1017 0' '[2] 5 w 0x1017 0 1500' '[3] 5 r 0x1017 0' \
    '[4] 5 r 0x1008 0' '[5] 2 r 0x1017 0' '[6] 5 w 0x1017 0 70000' >"$WORK/requests"
  STDIN=$WORK/requests tarnix --eds "5=$eds" gateway
  check "the gateway types a node's entries by its file" eval 'status_is 0 &&
      [ "$(tr -d "\r" <<<"$out")" = "$(printf "%s\n" "[1] 0" "[2] OK" "[3] 1500" \
        "[4] \"TX-401 I/O node; 8 DI, 8 DO\"" "[5] 00 00" \
        "[6] ERROR:101 #syntax error: u16 value: '"'"'70000'"'"' is out of range 0 to 65535 (0xFFFF)")" ]'

  tarnix --eds "5=$WORK/missing.eds" version
  check "a device file that cannot be read is a usage error" eval 'status_is 2 &&
      err_has "^tarnix: --eds 5=$WORK/missing.eds: .*missing.eds"'

  # What is no regular file is refused at once, by every reader, with the system's reason: a
  # FIFO without a writer would hold it for ever.
  mkfifo "$WORK/fifo"
  local unreadable_cases=(
    "$WORK/fifo|a FIFO, not a regular file: not read"
    "/dev/full|a character device, not a regular file: not read"
    "$WORK|cannot be opened: Is a directory"
    "$WORK/missing.eds|cannot be opened: No such file or directory"
  )
  local path reason
  for row in "${unreadable_cases[@]}"; do
    path=${row%%|*}
    reason=${row#*|}
    tarnix od show "$path"
    check "od show refuses $path" eval 'status_is 1 && out_empty &&
        err_is "tarnix: od show: $path: error: $reason"'
    tarnix od check "$path"
    check "od check refuses $path" eval 'status_is 1 && out_is "$path: error: $reason"'
    tarnix --eds "5=$path" version
    check "--eds refuses $path" eval 'status_is 2 && out_empty &&
        err_is "tarnix: --eds 5=$path: $path: error: $reason"'
    tarnix dcf apply 5 "$path"
    check "dcf apply refuses $path" eval 'status_is 2 && out_empty && not sim_line && err_is "$(printf "%s\n" \
        "tarnix: dcf apply: $path: error: $reason" "usage: tarnix dcf apply NODE FILE [--force] [--dry-run]")"'
    timeout 10 "$MODSIM" --eds "$path" </dev/null >"$WORK/out" 2>"$WORK/err"
    rc=$?
    out=$(<"$WORK/out")
    err=$(<"$WORK/err")
    check "tarnix-modsim --eds refuses $path" eval 'status_is 2 && out_empty &&
        err_is "tarnix-modsim: --eds: $path: error: $reason"'
  done
  local target_cases=(
    "$WORK/fifo|2|tarnix: dcf save: $WORK/fifo: a FIFO, not a regular file: a DCF is written to a regular file or a new name"
    "/dev/full|2|tarnix: dcf save: /dev/full: a character device, not a regular file: a DCF is written to a regular file or a new name"
    "$WORK|2|tarnix: dcf save: $WORK: Is a directory: a DCF is written to a regular file or a new name"
    "$WORK/no-dir/x.dcf|1|tarnix: dcf save: the DCF could not be written: $WORK/no-dir/x.dcf: No such file or directory"
  )
  local want
  for row in "${target_cases[@]}"; do
    IFS='|' read -r path want reason <<<"$row"
    tarnix --eds "5=$eds" dcf save 5 "$path"
    check "dcf save refuses the target $path" eval 'status_is $want && out_empty &&
        [ "$(head -n 1 <<<"$err")" = "$reason" ]'
  done

  tarnix od show "$eds"
  check "od show lists every entry" eval 'status_is 0 && [ "$(wc -l <<<"$out")" -eq 38 ] &&
      out_has "^0x0005:00  UNSIGNED8  UNSIGNED8  wo  PDO$" &&
      out_has "^0x1017:00  Producer heartbeat time  UNSIGNED16  rw  default 0$" &&
      out_has "^0x2000:00  Blink period  UNSIGNED16  rw  default 500  limits 50 to 5000$"'
  tarnix od show "$eds" --json
  check "od show --json: one object a line with its fields" eval 'status_is 0 &&
      json_fields index subindex object name type access default >"$WORK/fields" &&
      out_has "^\{\"index\":4120,\"subindex\":1,\"object\":\"Identity object\",\"name\":\"Vendor-ID\",\"object_type\":\"RECORD\",\"type\":\"UNSIGNED32\",\"access\":\"ro\","'

  # Values typed as the file's type reads them, each beside its text as written; objects named
  # with a number first are names, on the command line and in the shell alike.
  local digits=${eds%/*}/digit_names.eds
  tarnix od show "$digits" --json
  check "od show --json: defaults and limits typed, their text beside them" eval 'status_is 0 &&
      json_fields default default_text low_limit high_limit >"$WORK/fields" &&
      out_has "^\{\"index\":8194,.*\"type\":\"INTEGER8\",.*\"default\":-10,\"default_text\":\"0xF6\",\"low_limit\":-100,\"low_limit_text\":\"-100\",\"high_limit\":100,\"high_limit_text\":\"0x64\"," &&
      out_has "^\{\"index\":8195,.*\"default\":\"1311768467294899695\",\"default_text\":\"0x1234567890ABCDEF\"," &&
      out_has "^\{\"index\":8196,.*\"default\":1\.5,\"default_text\":\"1\.5\",\"low_limit\":-10\.0," &&
      out_has "^\{\"index\":8198,.*\"default\":\"0102AB\",\"default_text\":\"01 02 AB\"," &&
      out_has "^\{\"index\":5120,\"subindex\":1,.*\"default\":null,\"default_text\":\"\\\$NODEID\+0x200\","'
  GLOBAL="--eds 5=$digits" shell 'sdo read 5 "1. Receive PDO parameter.COB-ID used by PDO"' \
    'sdo write 5 "3 second timer" 100' 'sdo read 5 "3 second timer"' 'sdo read 5 10' \
    'sdo read 5 "2. Receive PDO parameter.Transmission type"'
  check "names that begin with a digit name the node's entries" eval 'status_is 0 &&
      [ "$(grep "^node" <<<"$out")" = "$(printf "%s\n" \
      "node 5  0x1400:01  1. Receive PDO parameter.COB-ID used by PDO  UNSIGNED32 0x00000205 (517)" \
      "node 5  0x2000:00  3 second timer  written 0x0064 (100): 64 00" \
      "node 5  0x2000:00  3 second timer  UNSIGNED16 0x0064 (100)" \
      "node 5  0x2001:00  10  UNSIGNED8 0x07 (7)" \
      "node 5  0x1401:02  2. Receive PDO parameter.Transmission type  UNSIGNED8 0xFF (255)")" ]'

  tarnix od check "$eds"
  check "od check of a clean file" eval 'status_is 0 &&
      out_is "$eds: 0 errors, 0 warnings, 38 entries"'
  printf '%s\r\n' '[DeviceInfo]' 'VendorNumber=1' '[OptionalObjects]' 'SupportedObjects=2' \
    '1=0x1017' '2=0x1018' '[1017]' 'ParameterName=Heartbeat' 'DataType=0x0006' 'AccessType=rw' \
    >"$WORK/warned.eds"
  tarnix od check "$WORK/warned.eds"
  check "od check with warnings only exits 0" eval 'status_is 0 && out_is "$(printf "%s\n" \
      "$WORK/warned.eds:6: warning: [OptionalObjects] 2=0x1018 names object 0x1018, which has no section: skipped" \
      "$WORK/warned.eds: 0 errors, 1 warning, 1 entry")"'
  printf '%s\n' '[1017]' 'ParameterName=Heartbeat' 'DataType=0x0006' 'AccessType=rw' \
    'DefaultValue=0x10000' >"$WORK/broken.eds"
  tarnix od check "$WORK/broken.eds"
  check "od check with an error exits 1 and names its line" eval 'status_is 1 &&
      out_has "^$WORK/broken.eds:5: error: \[1017\] DefaultValue=0x10000: .*: set aside, the entry has no default$" &&
      err_is "tarnix: od check: $WORK/broken.eds: 1 error, 2 warnings, 1 entry; loaded, what the errors name set aside"'
  tarnix od show "$WORK/broken.eds"
  check "od show of a file with something set aside lists the rest" eval 'status_is 0 &&
      out_is "0x1017:00  Heartbeat  UNSIGNED16  rw" &&
      err_is "tarnix: od show: $WORK/broken.eds: loaded with 1 error, what it names set aside (tarnix od check lists it)"'
  printf '%s\n' '[FileInfo]' 'FileName=none.eds' >"$WORK/none.eds"
  tarnix od check "$WORK/none.eds"
  check "od check of what is no device file exits 1 and says why" eval 'status_is 1 &&
      out_is "$WORK/none.eds: error: no object sections ([1000], [6000], ...): no device file; not read" &&
      err_is "tarnix: od check: $WORK/none.eds: 1 error, 0 warnings, 0 entries; no device file, not loaded"'

  tarnix dcf save 5 "$WORK/unsaved.dcf"
  check "dcf save without a file for the node is a usage error" eval 'status_is 2 &&
      err_has "^tarnix: dcf save: node 5 has no device file: give --eds EDS here" &&
      not sim_line && [ ! -e "$WORK/unsaved.dcf" ]'
  local no_values="holds no values to write: none of its entries has a ParameterValue (an EDS describes a device; a DCF, as dcf save writes one, holds its values)"
  local file
  for file in "$eds" "$WORK/broken.eds"; do
    tarnix dcf apply 5 "$file"
    check "dcf apply of a file without ParameterValues says so: ${file##*/}" eval 'status_is 2 &&
        out_empty && not sim_line && err_is "$(printf "%s\n" "tarnix: dcf apply: $file $no_values" \
        "usage: tarnix dcf apply NODE FILE [--force] [--dry-run]")"'
  done
  tarnix --json dcf apply 5 "${eds%.eds}.dcf" --dry-run
  json_fields to_write written skipped refused set_aside_count >"$WORK/fields"
  check "the JSON summary has the counts of the text" eval 'status_is 0 &&
      [ "$(cat "$WORK/fields")" = "$(printf "%s\n" "-- 1 to_write=8" "-- 1 skipped=1" "-- 1 refused=0" \
        "-- 1 set_aside_count=0")" ]'
  tarnix dcf apply 5 "$WORK/none.eds"
  check "dcf apply of what is no device file is a usage error" eval 'status_is 2 && not sim_line &&
      err_has "^tarnix: dcf apply: $WORK/none.eds: error: no object sections"'

  # A DCF round trip: values saved from one node, applied to a fresh one and saved again.
  GLOBAL="--eds 5=$eds" shell 'sdo write 5 "Producer heartbeat time" 1000' \
    'sdo write 5 "TPDO communication parameter.Transmission type" 1' \
    'sdo write 5 "Blink period" 250' "dcf save 5 $WORK/saved.dcf"
  check "dcf save reads every readable entry" eval 'status_is 0 &&
      out_has "^node 5: 32 entries read, 0 not read; DCF written to $WORK/saved.dcf$"'
  GLOBAL="--eds 5=$eds" shell "dcf apply 5 $WORK/saved.dcf" "dcf save 5 $WORK/again.dcf"
  check "dcf apply writes every writable value of a fresh node" eval 'status_is 0 &&
      out_has "^node 5: 15 written, 17 skipped, 0 refused$" && [ "$(grep -c "^written  " <<<"$out")" -eq 15 ] &&
      out_has "^written  0x1017:00  Producer heartbeat time  0x03E8: E8 03$" &&
      out_has "^prepared  0x1800:01  TPDO communication parameter.COB-ID used by TPDO  invalid" &&
      out_has "^skipped  0x1000:00  Device type  0x000F0191  not writable \(ro\)$"'
  # A DCF saved from node 5 holds node 5's COB-IDs: another node takes it only with --force.
  GLOBAL="--eds $eds" shell "dcf apply 2 $WORK/saved.dcf" "dcf apply 2 $WORK/saved.dcf --force"
  check "dcf apply refuses the DCF of another node, naming both, but with --force" eval 'status_is 2 &&
      err_is "$(printf "%s\n" "tarnix: dcf apply: $WORK/saved.dcf is the DCF of node 5 (NodeID=5), not of node 2: its values are node 5'"'"'s, and COB-IDs resolved for it would clash on the bus (--force applies it to node 2 all the same)" \
        "usage: tarnix dcf apply NODE FILE [--force] [--dry-run]")" &&
      out_has "^node 2: 15 written, 17 skipped, 0 refused$" &&
      out_has "^written  0x1800:01  TPDO communication parameter.COB-ID used by TPDO  0x00000185: 85 01 00 00$"'
  # The analogue inputs move by themselves; every other value is the same.
  tarnix od show "$WORK/saved.dcf"
  local saved=$out
  tarnix od show "$WORK/again.dcf"
  check "saved, applied and saved again: the same values" eval 'status_is 0 &&
      [ "$(grep -v "Analogue input " <<<"$saved")" = "$(grep -v "Analogue input " <<<"$out")" ] &&
      out_has "^0x1017:00  Producer heartbeat time  UNSIGNED16  rw  default 0  value 0x03E8$" &&
      out_has "^0x2000:00  Blink period .* value 0x00FA$" &&
      out_has "^0x1800:02  TPDO communication parameter.Transmission type .* value 0x01$"'

  # One value below its limits (refused, never sent), one the node aborts (a reserved type).
  sed -e '/^\[2000\]/,/^\[/ s/^ParameterValue=.*/ParameterValue=10/' \
    -e '/^\[1800sub2\]/,/^\[/ s/^ParameterValue=.*/ParameterValue=245/' \
    "$WORK/saved.dcf" >"$WORK/refused.dcf"
  start_modsim --no-line-rate --trace --eds "5=$eds"
  tarnix --port "$dev" --bitrate 0 node add 5
  tarnix --port "$dev" --bitrate 0 dcf apply 5 "$WORK/refused.dcf"
  check "dcf apply sums up what was refused and set aside, and exits 1" eval 'status_is 1 &&
      out_has "^set aside  $WORK/refused.dcf:[0-9]+: error: \[2000\] ParameterValue=10 is outside the limits 50 to 5000: set aside, the entry has no value$" &&
      out_has "^refused  0x1800:02  TPDO communication parameter.Transmission type  245: F5  aborted: 0x06090030 " &&
      err_is "tarnix: dcf apply: node 5: 13 written, 17 skipped, 1 refused, 1 set aside in $WORK/refused.dcf" &&
      not grep -qE "host> +s0520000" "$WORK/trace" && grep -qE "host> +s0518000201dF5" "$WORK/trace"'
  stop_modsim

  sed 's/^VendorNumber=.*/VendorNumber=0x1234/' "$WORK/saved.dcf" >"$WORK/other.dcf"
  GLOBAL="--eds 5=$eds" shell "dcf apply 5 $WORK/other.dcf" "dcf apply 5 $WORK/other.dcf --force"
  check "dcf apply refuses another device's file, but with --force" eval 'status_is 1 &&
      err_has "^tarnix: dcf apply: node 5 is vendor 0x0054524E, product 0x00000191; .*other.dcf is for vendor 0x00001234, product 0x00000191 \(--force applies it all the same\)$" &&
      out_has "^node 5: 15 written, 17 skipped, 0 refused$"'
}

family_demo() {
  tarnix demo
  check "every step of the demo passes" eval 'status_is 0 &&
      out_has "^demo: [0-9]+ steps, [0-9]+ passed, 0 failed, in [0-9.]+ s$"'
  check "the demo shows what the module received" eval 'out_has \
      "^ 20 sdo    Tarnix_ReadSDO\(5, 0x1008, 0\) +S05100800 +ok   RES_OK  node 5  0x1008:00  str" &&
      out_has "^ 31 io     Tarnix_ChaneSYNCID\(5, 0x080\) +s0510050004d80000000 +ok " &&
      out_has "^ {60}S05100500$"'
  # Each step's ok (or FAIL) stands in one column, and each further command text under the first.
  local columns
  columns=$(grep -E "^ *[0-9]+ [a-z]+ " <<<"$out" | awk '{ print index($0, " ok   ") }' | sort -u)
  check "the columns line up on every step" eval '[ "$columns" = 83 ] &&
      [ "$(grep -cE "^ {60}[A-Za-z]" <<<"$out")" -eq 3 ]'
  check "an emergency arrives in the demo's monitor" out_has ' EMCY  0x085 node 5 '
}

"family_$FAMILY"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
