#!/usr/bin/env bash
# The demo: the set-up of test.sh, then a small chain made from schema/ and demo/ (a rep base,
# two tills, a local kasa etalon), a run folder with the programs and their INI files, and
# ferrolt in the foreground with its logs on the terminal. Ctrl-C stops it and leaves the
# bases for inspection; running again starts clean.
#
#   bash scripts/demo.sh             set up, build, make the chain and run
#   bash scripts/demo.sh --prepare   only make the chain and the run folder (for tests; needs
#                                    a build and a running Firebird)
#
# FERROLT_DEMO_DIR (default /var/lib/ferrolt-demo) holds run/ and db/; FERROLT_DEMO_PORT and
# FERROLT_DEMO_TCP_PORT are the ports of the two bases (5001, 5002); FERROLT_DEMO_SLEEP is the
# pause between two replication runs in seconds (30).
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

DEMO_DIR="${FERROLT_DEMO_DIR:-/var/lib/ferrolt-demo}"
DEMO_PORT="${FERROLT_DEMO_PORT:-5001}"
DEMO_TCP_PORT="${FERROLT_DEMO_TCP_PORT:-5002}"
DEMO_SLEEP="${FERROLT_DEMO_SLEEP:-30}"
DEMO_RUN="$DEMO_DIR/run"
DEMO_DB="$DEMO_DIR/db"
DEMO_DATA="$FERROLT_ROOT/demo"
# The account the rep base uses on its tills, with its built-in password.
DEMO_KASA_USER=RSKASA
DEMO_KASA_PASSWORD=pundrelvask
DEMO_UUID1=6F1E2D3C-0001-4A5B-8C7D-00000000D001
DEMO_UUID2=6F1E2D3C-0002-4A5B-8C7D-00000000D002

# Ends every program started from the run folder (a demo left running, a guard, a restart).
stop_demo_programs() {
  local p exe pids=()
  for p in /proc/[0-9]*; do
    exe="$(readlink "$p/exe" 2>/dev/null)" || continue
    case "$exe" in "$DEMO_RUN"/*) pids+=("${p#/proc/}") ;; esac
  done
  [ ${#pids[@]} -gt 0 ] || return 0
  say "stopping ${pids[*]} (still running from $DEMO_RUN)"
  kill "${pids[@]}" 2>/dev/null || true
  for _ in $(seq 1 20); do
    kill -0 "${pids[@]}" 2>/dev/null || return 0
    sleep 0.5
  done
  kill -9 "${pids[@]}" 2>/dev/null || true
}

# A template with its @KEY@ marks replaced: fill <template> <output> KEY=value...
# (patsub_replacement off: an "&" in a value stays an "&").
shopt -u patsub_replacement 2>/dev/null || true
fill() {
  local template="$1" out="$2" key value text
  shift 2
  text="$(cat "$template")"
  for pair in "$@"; do
    key="${pair%%=*}"
    value="${pair#*=}"
    text="${text//@$key@/$value}"
  done
  printf '%s\n' "$text" >"$out"
}

# SQL files run into a base through the SQL tool; the files are UTF-8.
run_sql() { # base file...
  local base="$1" file
  shift
  for file in "$@"; do
    isql_sysdba "$FERROLT_SYSDBA_PASSWORD" -q -b -ch UTF8 -i "$file" "127.0.0.1:$base" >/dev/null ||
      { echo "loading $file into $base failed" >&2; return 1; }
  done
}

# A fresh WIN1251 base from one schema family and more SQL files.
make_base() { # base family file...
  local base="$1" family="$2"
  shift 2
  printf "CREATE DATABASE '127.0.0.1:%s' USER 'SYSDBA' PASSWORD '%s' PAGE_SIZE 8192 DEFAULT CHARACTER SET WIN1251;\nCOMMIT;\n" \
    "$base" "$FERROLT_SYSDBA_PASSWORD" | isql-fb -q -b >/dev/null
  run_sql "$base" "$FERROLT_ROOT"/schema/"$family"/*.sql "$@"
}

prepare_demo() {
  stop_demo_programs
  local sql="$DEMO_DIR/sql"
  rm -rf "$DEMO_RUN" "$DEMO_DB" "$sql"
  mkdir -p "$DEMO_DB" "$DEMO_RUN/kasa_dbs/clean" "$DEMO_RUN/updates" "$sql"
  chmod 755 "$DEMO_DIR" "$DEMO_RUN"
  chown firebird:firebird "$DEMO_DB"
  chmod 770 "$DEMO_DB"

  local bin="$FERROLT_BUILD/bin"
  [ -x "$bin/ferrolt" ] || { echo "$bin/ferrolt is missing: build first" >&2; return 1; }
  cp -a "$bin"/ferrolt "$bin"/quellmar "$bin"/lib*.so* "$bin"/sqldrivers "$DEMO_RUN"/

  # The data with this chain's paths and identities filled in.
  fill "$DEMO_DATA/grants.sql" "$sql/grants_rs.sql" GRANTEE=RS
  fill "$DEMO_DATA/grants.sql" "$sql/grants_kasa.sql" GRANTEE="$DEMO_KASA_USER"
  fill "$DEMO_DATA/rep.sql" "$sql/rep.sql" KASA1="127.0.0.1:$DEMO_DB/kasa1.fdb" KASA2="127.0.0.1:$DEMO_DB/kasa2.fdb" \
    UUID1="$DEMO_UUID1" UUID2="$DEMO_UUID2" KASA_USER="$DEMO_KASA_USER" KASA_PASSWORD="$DEMO_KASA_PASSWORD" \
    UPDATES="$DEMO_RUN/updates"
  fill "$DEMO_DATA/kasa.sql" "$sql/kasa1.sql" ID=1 UUID="$DEMO_UUID1"
  fill "$DEMO_DATA/kasa.sql" "$sql/kasa2.sql" ID=2 UUID="$DEMO_UUID2"

  say "making the demo bases in $DEMO_DB"
  make_base "$DEMO_DB/rep.fdb" server "$sql/rep.sql" "$sql/grants_rs.sql"
  make_base "$DEMO_DB/kasa1.fdb" kasa "$sql/kasa1.sql" "$sql/grants_kasa.sql"
  make_base "$DEMO_DB/kasa2.fdb" kasa "$sql/kasa2.sql" "$sql/grants_kasa.sql"
  make_base "$DEMO_DB/kasa_etalon.fdb" kasa "$sql/grants_kasa.sql"
  # The etalon stays a clean till base; the program copies it for the rep base's local kasa.
  cp "$DEMO_DB/kasa_etalon.fdb" "$DEMO_RUN/kasa_dbs/clean/kasa_etalon.fdb"
  cp "$DEMO_DATA/version.ini" "$DEMO_RUN/kasa_dbs/clean/version.ini"

  fill "$DEMO_DATA/rep_srv.ini" "$DEMO_RUN/rep_srv.ini" SLEEP="$DEMO_SLEEP" PORT="$DEMO_PORT" REP="$DEMO_DB/rep.fdb"
  if [ "$FERROLT_SYSDBA_PASSWORD" != trobanexil ]; then
    printf '\n[Credentials]\nSysdbaPassword=%s\n' "$FERROLT_SYSDBA_PASSWORD" >>"$DEMO_RUN/rep_srv.ini"
  fi
  fill "$DEMO_DATA/slv_srv.ini" "$DEMO_RUN/slv_srv.ini" TCP_PORT="$DEMO_TCP_PORT" REP="$DEMO_DB/rep.fdb"
  cp "$DEMO_DATA/rs_start_once.sh" "$DEMO_RUN/"
  rm -rf "$sql"
  say "run folder $DEMO_RUN ready"
}

# Prints what the log files below a folder gain, each line headed by its sub-folder
# (main, local/<port>, kasa/<port>, slv/tcp/<port>); new files (rotation) are picked up.
follow_logs() { # folder
  local dir="$1" file size tag
  declare -A seen=()
  while :; do
    while IFS= read -r -d '' file; do
      size="$(stat -c %s "$file" 2>/dev/null)" || continue
      [ "$size" -gt "${seen[$file]:-0}" ] || continue
      tag="${file#"$dir"/}"
      tag="${tag%/*}"
      [[ "$tag" == *.log ]] && tag=main
      tail -c +"$((${seen[$file]:-0} + 1))" "$file" | head -c "$((size - ${seen[$file]:-0}))" |
        sed "s|^|[$tag] |"
      seen[$file]="$size"
    done < <(find "$dir" -name '*.log' -type f -print0 2>/dev/null | sort -z)
    sleep 1
  done
}

where_to_look() {
  cat <<EOF

== The bases stay for inspection. As SYSDBA (its password: /etc/firebird/3.0/SYSDBA.password):
   set -a; . /etc/firebird/3.0/SYSDBA.password; set +a
   isql-fb -ch UTF8 127.0.0.1:$DEMO_DB/kasa1.fdb
     select goods_id, goods_name, goods_price from t_goods;
   isql-fb -ch UTF8 127.0.0.1:$DEMO_DB/rep.fdb
     select * from kassa_sales;
     select document_id, kassa_id, doc_num, summa from documents;
     select rep_kassa_id, scenario_id, step_id, status, error_count from t_rep_logs;
   the local kasa: 127.0.0.1:$DEMO_RUN/kasa_dbs/$DEMO_PORT/kassa.fdb
== Logs: $DEMO_RUN/logs (main), logs/local/$DEMO_PORT, logs/kasa/$DEMO_PORT, logs/slv/tcp/$DEMO_TCP_PORT
== Run again: bash scripts/demo.sh (starts clean)
EOF
}

# Ctrl-C: the program is asked to stop (SIGTERM) and given ten seconds; batches not yet
# committed roll back, committed rows stay.
stop_demo() {
  trap - INT TERM
  kill "$DEMO_FOLLOWER" 2>/dev/null || true
  wait "$DEMO_FOLLOWER" 2>/dev/null || true
  if kill -0 "$DEMO_PROGRAM" 2>/dev/null; then
    kill -TERM "$DEMO_PROGRAM" 2>/dev/null || true
    for _ in $(seq 1 20); do
      kill -0 "$DEMO_PROGRAM" 2>/dev/null || break
      sleep 0.5
    done
    kill -9 "$DEMO_PROGRAM" 2>/dev/null || true
  fi
  where_to_look
}

run_demo() {
  cd "$DEMO_RUN"
  say "ferrolt runs in $DEMO_RUN: replication of port $DEMO_PORT every ${DEMO_SLEEP} s, HTTP service on" \
    "port $DEMO_TCP_PORT (try: curl http://127.0.0.1:$DEMO_TCP_PORT/mon/hello). Ctrl-C stops it."
  # Its own session: Ctrl-C reaches this script, which then ends the program.
  setsid ./ferrolt </dev/null >>"$DEMO_RUN/ferrolt.out" 2>&1 &
  DEMO_PROGRAM=$!
  follow_logs "$DEMO_RUN/logs" &
  DEMO_FOLLOWER=$!
  trap 'stop_demo; exit 130' INT TERM
  local status=0
  wait "$DEMO_PROGRAM" || status=$?
  sleep 1
  stop_demo
  echo "ferrolt ended by itself with status $status (see $DEMO_RUN/ferrolt.out)" >&2
  return 1
}

main() {
  if [ "${1:-}" = "--prepare" ]; then
    prepare_demo
    return
  fi
  ensure_packages
  ensure_firebird
  build_all
  prepare_demo
  if pgrep -x ferrolt >/dev/null; then
    echo "another ferrolt runs on this machine (pid $(pgrep -x ferrolt | tr '\n' ' ')): it allows one copy only" >&2
    return 1
  fi
  run_demo
}

[ "${BASH_SOURCE[0]}" != "$0" ] || main "$@"
