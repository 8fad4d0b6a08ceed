#!/usr/bin/env bash
# Runs the end-to-end tests (tests/e2e) N times each and reports, per test, how often it failed
# and where its failing output is kept. Same set-up as the test command; exits non-zero when any
# run failed. A race that shows once in many runs shows here, not in one green suite.
#   bash scripts/e2e-repeat.sh [--rounds N] [--jobs N] [name-pattern]
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

usage() { echo "usage: $0 [--rounds N] [--jobs N] [name-pattern]" >&2; exit 2; }

rounds=10 jobs="$(nproc)" pattern=""
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) [ $# -ge 2 ] || usage; rounds="$2"; shift ;;
    --jobs) [ $# -ge 2 ] || usage; jobs="$2"; shift ;;
    -*) usage ;;
    *) [ -z "$pattern" ] || usage; pattern="$1" ;;
  esac
  shift
done
[[ "$rounds" =~ ^[1-9][0-9]*$ && "$jobs" =~ ^[1-9][0-9]*$ ]] || usage

# The tests registered in tests/e2e, by the name they are registered under.
mapfile -t tests < <(sed -n 's/^ferrolt_test(\([a-z_0-9]*\) .*/\1/p' "$FERROLT_ROOT/tests/e2e/CMakeLists.txt")
if [ -n "$pattern" ]; then
  mapfile -t tests < <(printf '%s\n' "${tests[@]}" | grep -E -- "$pattern" || true)
fi
[ ${#tests[@]} -gt 0 ] || { echo "no end-to-end test matches '$pattern'" >&2; exit 2; }

ensure_packages
ensure_firebird
build_all
cd "$FERROLT_BUILD"
# The built-in accounts come first, as in the whole suite.
selection="^($(IFS='|'; echo "tst_builtinaccounts|${tests[*]}"))\$"
out="$FERROLT_BUILD/e2e-repeat"
rm -rf "$out"
mkdir -p "$out"

declare -A failed
for t in "${tests[@]}"; do failed[$t]=0; done
# Rounds that failed without naming a test (ctest itself, the build).
unnamed=0
begin=$(date +%s)
for round in $(seq 1 "$rounds"); do
  start=$(date +%s)
  rm -f Testing/Temporary/LastTestsFailed*.log
  status=0
  CI=true ctest -R "$selection" -j"$jobs" --output-on-failure >"$out/round-$round.log" 2>&1 || status=$?
  names=""
  if [ "$status" != 0 ]; then
    for t in "${tests[@]}"; do
      if grep -q ":$t\$" Testing/Temporary/LastTestsFailed*.log 2>/dev/null; then
        failed[$t]=$(( failed[$t] + 1 ))
        names+=" $t"
      fi
    done
    if [ -z "$names" ]; then
      unnamed=$(( unnamed + 1 ))
      names=" (ctest ended with $status)"
    fi
  fi
  say "round $round of $rounds: $(( $(date +%s) - start )) s, failed:${names:- none}"
done

say "${#tests[@]} end-to-end tests, $rounds rounds, $(( $(date +%s) - begin )) s; output in $out"
total=0
for t in "${tests[@]}"; do
  printf '  %-22s failed %d of %d\n' "$t" "${failed[$t]}" "$rounds"
  total=$(( total + failed[$t] ))
done
[ "$unnamed" = 0 ] || echo "  $unnamed round(s) failed without naming a test"
[ "$total" = 0 ] && [ "$unnamed" = 0 ]
