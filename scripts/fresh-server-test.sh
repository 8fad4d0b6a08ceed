#!/usr/bin/env bash
# Runs the suite as a fresh Firebird server and a first run see it: the programs' built-in
# accounts dropped, CTest's timing data forgotten (so the tests start in a new order).
# It changes the server, so it asks for --drop-accounts. Meant for a test machine, as root.
#   bash scripts/fresh-server-test.sh --drop-accounts [--rounds N] [--jobs N]
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

usage() { echo "usage: $0 --drop-accounts [--rounds N] [--jobs N]" >&2; exit 2; }

drop=0 rounds=1 jobs="$(nproc)"
while [ $# -gt 0 ]; do
  case "$1" in
    --drop-accounts) drop=1 ;;
    --rounds) [ $# -ge 2 ] || usage; rounds="$2"; shift ;;
    --jobs) [ $# -ge 2 ] || usage; jobs="$2"; shift ;;
    *) usage ;;
  esac
  shift
done
[ "$drop" = 1 ] || usage
[[ "$rounds" =~ ^[1-9][0-9]*$ && "$jobs" =~ ^[1-9][0-9]*$ ]] || usage

BUILTIN_ACCOUNTS=(RSKASA RS RSSLV SS ADMIN REVISION REVIZOR BUHGALTER DB_CLEANER)

# The accounts of that list the server still holds, one per line.
builtin_left() {
  local names
  names="$(printf "'%s'," "${BUILTIN_ACCOUNTS[@]}")"
  printf "set heading off;\nselect trim(sec\$user_name) from sec\$users where sec\$user_name in (%s);\n" "${names%,}" |
    isql_sysdba "$FERROLT_SYSDBA_PASSWORD" -q "127.0.0.1:$FERROLT_DB_DIR/admin.fdb" | sed '/^[[:space:]]*$/d'
}

drop_builtin_accounts() {
  local name
  for name in $(builtin_left); do
    printf "drop user \"%s\";\ncommit;\n" "$name" |
      isql_sysdba "$FERROLT_SYSDBA_PASSWORD" -q "127.0.0.1:$FERROLT_DB_DIR/admin.fdb"
  done
  if [ -n "$(builtin_left)" ]; then
    echo "still on the server: $(builtin_left | tr '\n' ' ')" >&2
    return 1
  fi
}

ensure_packages
ensure_firebird
build_all
cd "$FERROLT_BUILD"
for round in $(seq 1 "$rounds"); do
  say "round $round of $rounds: dropping the built-in accounts, forgetting CTest's timing data"
  drop_builtin_accounts
  rm -f Testing/Temporary/CTestCostData.txt Testing/Temporary/LastTestsFailed*.log
  start=$(date +%s)
  status=0
  CI=true ctest --output-on-failure -j"$jobs" || status=$?
  say "round $round: ctest -j$jobs ended with $status after $(( $(date +%s) - start )) s"
  [ "$status" = 0 ] || exit "$status"
done
