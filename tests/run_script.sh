#!/usr/bin/env bash
# Runs one script test: QUELM SCRIPT.qm
# Compares standard output with SCRIPT.out, standard error with SCRIPT.err
# (when present) and the exit status with SCRIPT.status (0 when absent).
# SCRIPT.in, when present, is fed to standard input; SCRIPT.args holds extra
# command-line words placed before the script (one line, split on spaces).
set -u
quelm=$(realpath "$1")
script=$(realpath "$2")
base=${script%.qm}
dir=$(dirname "$script")
name=$(basename "$script")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

args=()
if [ -f "$base.args" ]; then read -r -a args < "$base.args"; fi
input=/dev/null
[ -f "$base.in" ] && input="$base.in"

cd "$dir" || exit 1
QUELMPATH= timeout 60 "$quelm" "${args[@]}" "$name" <"$input" >"$tmp/out" 2>"$tmp/err"
status=$?

fail=0
if [ -f "$base.out" ]; then
  if ! diff -u "$base.out" "$tmp/out" >"$tmp/d"; then echo "--- stdout differs:"; cat "$tmp/d"; fail=1; fi
elif [ -s "$tmp/out" ]; then
  echo "--- unexpected stdout:"; head -50 "$tmp/out"; fail=1
fi
if [ -f "$base.err" ]; then
  if ! diff -u "$base.err" "$tmp/err" >"$tmp/d"; then echo "--- stderr differs:"; cat "$tmp/d"; fail=1; fi
elif [ ! -f "$base.status" ] && [ -s "$tmp/err" ]; then
  echo "--- unexpected stderr:"; head -50 "$tmp/err"; fail=1
fi
want=0
[ -f "$base.status" ] && want=$(cat "$base.status")
if [ "$status" != "$want" ]; then echo "--- exit status $status, expected $want"; fail=1; fi
exit $fail
