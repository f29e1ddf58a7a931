#!/usr/bin/env bash
# Allocation-failure stress driver.  Runs each program again and again with
# QUELM_FAIL_ALLOC=N, so that the Nth allocation after start-up fails, for
# N = 1, 2, ... (the step grows with N) until the program finishes before
# its Nth allocation.  Every run must end with exit status 0 or 1 (or the
# status in NAME.status beside the program), within the time limit, with no
# sanitizer report, no fatal error and no death by a signal.
#
#   alloc_failures.sh [-q] [-j JOBS] [-m MAXRUNS] [-t SECONDS] [-k RUN] QUELM [PROGRAM.qm ...]
#
#   -q        quick: the programs in tests/stress/programs only, at most
#             60 runs each (the CTest variant)
#   -j JOBS   parallel runs (default: number of processors)
#   -m N      at most N runs per program (default 2000)
#   -t S      time limit of one run in seconds (default 20)
#   -k K      make K allocations in a row fail from the Nth on (default 1)
#   -s STEP   growth of the step: step = N / STEP (default 40; larger is denser)
# Without programs: tests/stress/programs/*.qm, then every tests/lang script.
# A program stops after 20 failing runs.  Prints one line per failing run
# and exits 1 when any run failed.
set -u
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$(dirname "$here")")
jobs=$(nproc 2>/dev/null || echo 4)
maxruns=2000
limit=20
run=1
density=40
quick=0
while getopts "qj:m:t:k:s:" opt; do
  case $opt in
    q) quick=1; maxruns=60; density=10 ;;
    j) jobs=$OPTARG ;;
    m) maxruns=$OPTARG ;;
    t) limit=$OPTARG ;;
    k) run=$OPTARG ;;
    s) density=$OPTARG ;;
    *) sed -n '2,19p' "$0"; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
if [ $# -lt 1 ]; then sed -n '2,19p' "$0"; exit 2; fi
quelm=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
shift
programs=("$@")
if [ ${#programs[@]} -eq 0 ]; then
  programs=("$here"/programs/*.qm)
  if [ $quick -eq 0 ]; then
    while IFS= read -r f; do
      b=${f%.qm}
      # Only scripts that are tests themselves (fixtures have no expectations).
      [ -f "$b.out" ] || [ -f "$b.err" ] || [ -f "$b.status" ] || continue
      programs+=("$f")
    done < <(find "$top/tests/lang" -name '*.qm' | sort)
  fi
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
export QUELMPATH=

# one PROGRAM N ID: runs once; writes ID.verdict ("ok", "done" when no
# failure was injected, or a description of the fault).
one() {
  local prog=$1 n=$2 id=$3
  local base=${prog%.qm} dir name want=0 args=() input=/dev/null
  dir=$(dirname "$prog"); name=$(basename "$prog")
  [ -f "$base.status" ] && want=$(cat "$base.status")
  [ -f "$base.args" ] && read -r -a args < "$base.args"
  [ -f "$base.in" ] && input="$base.in"
  (cd "$dir" && QUELM_FAIL_ALLOC="$n,$run" timeout -s KILL "$limit" \
     "$quelm" "${args[@]}" "$name" <"$input" >/dev/null 2>"$tmp/$id.err")
  local status=$? verdict=ok
  local err="$tmp/$id.err"
  if [ $status -eq 137 ]; then verdict="hang (killed after ${limit}s)"
  elif grep -q -e 'AddressSanitizer' -e 'LeakSanitizer' -e 'runtime error:' "$err"; then
    verdict="sanitizer: $(grep -m1 -e 'SUMMARY' -e 'runtime error:' "$err")"
  elif grep -q 'Fatal Quelm error' "$err"; then verdict="$(grep -m1 'Fatal Quelm error' "$err")"
  elif [ $status -ne 0 ] && [ $status -ne 1 ] && [ "$status" != "$want" ]; then
    verdict="exit status $status"
  elif ! grep -q 'quelm: injected allocation failure' "$err"; then verdict=done
  fi
  echo "$verdict" >"$tmp/$id.verdict"
  if [ "$verdict" != ok ] && [ "$verdict" != done ]; then cp "$err" "$tmp/$id.keep"; fi
}

failed=0
total_runs=0
for prog in "${programs[@]}"; do
  case $prog in /*) ;; *) prog=$(pwd)/$prog ;; esac
  # A program that fails without injection is reported once and skipped.
  one "$prog" 0 base
  v=$(cat "$tmp/base.verdict")
  if [ "$v" != done ]; then
    echo "FAIL ${prog#"$top"/} without injected failures: $v"
    sed -n '1,20p' "$tmp/base.keep" 2>/dev/null | sed 's/^/    /'
    rm -f "$tmp"/base.*
    failed=1
    continue
  fi
  rm -f "$tmp"/base.*
  n=1; runs=0; finished=0; bad=0
  while [ $finished -eq 0 ] && [ $runs -lt "$maxruns" ] && [ $bad -lt 20 ]; do
    ns=()
    for ((j = 0; j < jobs && runs < maxruns; j++)); do
      ns+=("$n"); runs=$((runs + 1))
      step=$((n / density)); [ $step -lt 1 ] && step=1
      n=$((n + step))
    done
    for m in "${ns[@]}"; do one "$prog" "$m" "r$m" & done
    wait
    for m in "${ns[@]}"; do
      v=$(cat "$tmp/r$m.verdict")
      case $v in
        ok) ;;
        done) finished=1 ;;
        *)
          bad=$((bad + 1))
          echo "FAIL ${prog#"$top"/} QUELM_FAIL_ALLOC=$m,$run: $v"
          if [ $bad -le 2 ]; then sed -n '1,40p' "$tmp/r$m.keep" | sed 's/^/    /'; fi
          ;;
      esac
      rm -f "$tmp/r$m".*
    done
  done
  total_runs=$((total_runs + runs))
  [ $bad -gt 0 ] && failed=1
  printf '%-60s %5d runs, %d failed%s\n' "${prog#"$top"/}" "$runs" "$bad" \
    "$([ $finished -eq 0 ] && [ $bad -lt 20 ] && echo ' (run limit reached)')"
done
echo "$total_runs runs"
exit $failed
