#!/usr/bin/env bash
# Sanitizer runs, by hand and not in CI: the set-up of test.sh, a clang build in its own folder
# and the tests under AddressSanitizer with UndefinedBehaviorSanitizer, or under
# ThreadSanitizer.
#
#   bash scripts/sanitize.sh asan [regex]   build-asan: every test, or those whose name matches
#   bash scripts/sanitize.sh tsan [regex]   build-tsan: the tests of threads that share objects
#                                           (HTTP services, their stop, replication peers), or
#                                           those whose name matches
#
# A report fails the test it comes from: AddressSanitizer, UndefinedBehaviorSanitizer and
# LeakSanitizer end the process with an error, ThreadSanitizer with status 66. The programs the
# end-to-end tests start are sanitizer builds too, and their reports end them the same way.
# Qt and the Firebird client are not built with the sanitizers. ThreadSanitizer cannot see the
# locks Qt takes without the C library (QMutex waits on a futex): scripts/sanitizers/qtsync.cpp,
# preloaded, tells it what the programs' own calls to Qt's locks and threads order, and the
# accesses inside those libraries are not checked. scripts/sanitizers/lsan.supp passes over what
# the Firebird client keeps until the process ends.
# LeakSanitizer's own tracer now and then dies with "Tracer caught signal 11" while the Firebird
# client's threads end: that is no finding; run that test again.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

# The threads that share objects; the whole suite under ThreadSanitizer takes too long.
TSAN_TESTS='^(tst_httpserver|tst_networkclient|tst_replservice|tst_replclient|tst_serverreplication|tst_directconnectionpeer|tst_directconnectionmanager|tst_stopunderload)$'

case "${1:-}" in
  asan) mode=address tests="${2:-}" jobs="$(nproc)" ;;
  tsan) mode=thread tests="${2:-$TSAN_TESTS}" jobs=4 ;;
  *) echo "usage: $0 asan|tsan [test name regex]" >&2; exit 2 ;;
esac

ensure_packages
ensure_packages "${FERROLT_SANITIZE_PACKAGES[@]}"
ensure_firebird

build="$FERROLT_ROOT/build-$1"
supp="$FERROLT_ROOT/scripts/sanitizers"
say "building with -fsanitize=$mode in $build"
CC=clang-14 CXX=clang++-14 cmake -S "$FERROLT_ROOT" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DFERROLT_SANITIZE="$mode" >/dev/null
cmake --build "$build" -j"$(nproc)"

export ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer-14 TSAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer-14
# A small quarantine of freed memory: the memory bounds of the end-to-end tests still hold.
export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:quarantine_size_mb=16"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# Accesses that Qt and the C library make themselves are not checked: what they order is not seen.
export TSAN_OPTIONS="ignore_noninstrumented_modules=1:second_deadlock_stack=1:history_size=4"
if [ "$mode" = thread ]; then
  # What the programs' calls to Qt's locks and threads order (see qtsync.cpp); inherited by the
  # programs the tests start.
  clang++-14 -std=c++17 -shared -fPIC -O1 $(pkg-config --cflags Qt5Core) "$supp/qtsync.cpp" \
    -o "$build/libqtsync.so" $(pkg-config --libs Qt5Core) -ldl
  export LD_PRELOAD="$build/libqtsync.so"
fi

say "running tests under -fsanitize=$mode"
cd "$build"
ctest --output-on-failure -j"$jobs" ${tests:+-R "$tests"}
