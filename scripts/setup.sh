# Shared set-up for test.sh and demo.sh: packages, the Firebird server, the build.
# Sourced, not run. Idempotent; meant for root on Debian 12.

FERROLT_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
FERROLT_BUILD="${FERROLT_BUILD:-$FERROLT_ROOT/build}"
FERROLT_DB_DIR="${FERROLT_DB_DIR:-/var/lib/ferrolt-test}"
# Must match the built-in default of the administrator password (credentials record).
FERROLT_SYSDBA_PASSWORD="${FERROLT_SYSDBA_PASSWORD:-trobanexil}"

FERROLT_PACKAGES=(build-essential cmake pkg-config qtbase5-dev libqt5sql5-ibase libquazip5-dev zlib1g-dev
  firebird3.0-server firebird3.0-utils firebird-dev libfbclient2 procps openssl)
# Only for scripts/sanitize.sh: the compiler, its sanitizer run-times and the symbolizer.
FERROLT_SANITIZE_PACKAGES=(clang-14 libclang-rt-14-dev llvm-14)

say() { echo "== $*"; }

ensure_packages() { # [package...] (default: FERROLT_PACKAGES)
  local wanted=("$@") missing=() p
  [ $# -gt 0 ] || wanted=("${FERROLT_PACKAGES[@]}")
  for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    say "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

fb_listening() { (exec 3<>/dev/tcp/127.0.0.1/3050) 2>/dev/null; }

# The text as an SQL string literal: in single quotes, each one inside doubled.
sql_quoted() { # text
  local q="'"
  printf "'%s'" "${1//$q/$q$q}"
}

# The text as a shell word: in single quotes, each one inside closed, escaped and reopened.
shell_quoted() { # text
  local q="'"
  printf "'%s'" "${1//$q/$q\\$q$q}"
}

# isql as SYSDBA with the password in the environment, where other users' ps cannot see it.
isql_sysdba() { # password isql-arguments...
  local pw="$1"
  shift
  ISC_USER=SYSDBA ISC_PASSWORD="$pw" isql-fb "$@"
}

fb_login_ok() { # password
  echo "select 1 from rdb\$database;" | isql_sysdba "$1" -q "127.0.0.1:$FERROLT_DB_DIR/admin.fdb" >/dev/null 2>&1
}

fb_create_admin_db() { # password
  printf "create database %s user 'SYSDBA' password %s;\ncommit;\n" \
    "$(sql_quoted "127.0.0.1:$FERROLT_DB_DIR/admin.fdb")" "$(sql_quoted "$1")" | isql-fb -q >/dev/null 2>&1 || true
}

ensure_firebird() {
  mkdir -p "$FERROLT_DB_DIR"
  chown firebird:firebird "$FERROLT_DB_DIR"
  chmod 770 "$FERROLT_DB_DIR"
  if ! fb_listening; then
    say "starting Firebird"
    su -s /bin/sh firebird -c '/usr/sbin/fbguard -daemon -forever'
    for _ in $(seq 1 60); do fb_listening && break; sleep 1; done
    fb_listening || { echo "Firebird did not start on 127.0.0.1:3050" >&2; return 1; }
  fi
  # The administrator password must be the programs' default; the package sets a random one.
  if ! fb_login_ok "$FERROLT_SYSDBA_PASSWORD"; then
    local old=""
    if [ -r /etc/firebird/3.0/SYSDBA.password ]; then
      old="$(. /etc/firebird/3.0/SYSDBA.password; echo "${ISC_PASSWORD:-}")"
    fi
    local pw
    for pw in "$old" masterkey "$FERROLT_SYSDBA_PASSWORD"; do
      [ -n "$pw" ] || continue
      [ -e "$FERROLT_DB_DIR/admin.fdb" ] || fb_create_admin_db "$pw"
      if fb_login_ok "$pw"; then
        printf "alter user SYSDBA password %s;\ncommit;\n" "$(sql_quoted "$FERROLT_SYSDBA_PASSWORD")" |
          isql_sysdba "$pw" -q "127.0.0.1:$FERROLT_DB_DIR/admin.fdb" >/dev/null
        break
      fi
    done
    [ -e "$FERROLT_DB_DIR/admin.fdb" ] || fb_create_admin_db "$FERROLT_SYSDBA_PASSWORD"
    fb_login_ok "$FERROLT_SYSDBA_PASSWORD" || { echo "cannot set the SYSDBA password" >&2; return 1; }
    # The file is read by the shell: the value is shell-quoted, then escaped for sed's replacement.
    local line
    line="$(printf 'ISC_PASSWORD=%s' "$(shell_quoted "$FERROLT_SYSDBA_PASSWORD")" | sed -e 's/[\\/&]/\\&/g')"
    sed -i "s/^ISC_PASSWORD=.*/$line/" /etc/firebird/3.0/SYSDBA.password 2>/dev/null || true
  fi
  # The script runner expects the SQL tool at its classic path.
  mkdir -p /opt/firebird/bin
  ln -sf /usr/bin/isql-fb /opt/firebird/bin/isql
  say "Firebird ready on 127.0.0.1:3050"
}

build_all() {
  say "building in $FERROLT_BUILD"
  cmake -S "$FERROLT_ROOT" -B "$FERROLT_BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$FERROLT_BUILD" -j"$(nproc)"
}
