#!/bin/sh
# Starts the server program of this folder in the background, once. A copy that still runs
# from here (one that fell silent) is stopped first, also when an update has since moved a
# new program file over the one it runs. The guard quellmar runs this script from the same
# folder when the program is not running or its logs went stale.
cd "$(dirname "$0")" || exit 1
here="$(pwd -P)"
program=ferrolt

zombie() { # pid: it has ended and waits for its parent to reap it
    case "$(ps -o stat= -p "$1" 2>/dev/null)" in Z*) return 0 ;; esac
    return 1
}

gone() { # pid, seconds
    for _ in $(seq "$2"); do
        kill -0 "$1" 2>/dev/null || return 0
        # Ended: give its parent a moment to reap it, then it counts as gone either way.
        if zombie "$1"; then sleep 1; return 0; fi
        sleep 1
    done
    return 1
}

ours() { # pid: runs this folder's program, the file it was started from may be replaced since
    exe="$(readlink "/proc/$1/exe")"
    [ "$exe" = "$here/$program" ] || [ "$exe" = "$here/$program (deleted)" ] ||
        [ "$(readlink "/proc/$1/cwd")" = "$here" ]
}

for pid in $(pgrep -x "$program"); do
    zombie "$pid" && continue
    ours "$pid" || continue
    kill "$pid" 2>/dev/null
    gone "$pid" 10 || { kill -9 "$pid" 2>/dev/null; gone "$pid" 5; }
done

# Its own session: the program outlives the guard and this script.
setsid "./$program" >>"$here/$program.out" 2>&1 </dev/null &
