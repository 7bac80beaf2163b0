#!/bin/sh
# Runs a program against tarnix-modsim: starts the module, takes the terminal it prints as its
# first line, runs the program with TARNIX_COM0 set to it, then stops the module.
# usage: run_against_modsim.sh MODSIM PROGRAM
set -eu
modsim=$1
program=$2
work=$(mktemp -d)
mkfifo "$work/terminal"
"$modsim" </dev/null >"$work/terminal" &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
exec 3<"$work/terminal"
if ! IFS= read -r device <&3; then
  echo "tarnix-modsim printed no terminal" >&2
  exit 1
fi
TARNIX_COM0=$device "$program"
