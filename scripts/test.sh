#!/usr/bin/env bash
# Installs what is missing, starts Firebird, builds and runs every test.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

ensure_packages
ensure_firebird
build_all
say "running tests"
cd "$FERROLT_BUILD"
ctest --output-on-failure -j"$(nproc)"
