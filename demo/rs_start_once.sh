#!/bin/sh
# Starts the server program of this folder in the background, once. A copy that still runs
# from here (one that fell silent) is stopped first. The guard quellmar runs this script from
# the same folder when the program is not running or its logs went stale.
cd "$(dirname "$0")" || exit 1
here="$(pwd -P)"
program=ferrolt

gone() { # pid, seconds
    for _ in $(seq "$2"); do
        kill -0 "$1" 2>/dev/null || return 0
        sleep 1
    done
    return 1
}

for pid in $(pgrep -x "$program"); do
    [ "$(readlink "/proc/$pid/exe")" = "$here/$program" ] || continue
    kill "$pid" 2>/dev/null
    gone "$pid" 10 || { kill -9 "$pid" 2>/dev/null; gone "$pid" 5; }
done

# Its own session: the program outlives the guard and this script.
setsid "./$program" >>"$here/$program.out" 2>&1 </dev/null &
