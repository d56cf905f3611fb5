#!/usr/bin/env bash
# Runs a Windows program under Wine; meant as CMAKE_CROSSCOMPILING_EMULATOR.
#   wine-run.sh PROGRAM.exe [ARGS...]   stdin, stdout, stderr and exit status pass through
#   wine-run.sh --stop                  ends the Wine sessions left lingering
# The prefix (32- or 64-bit) follows the program's PE header; PINNIX_WINE_ARCH=win32|win64
# overrides it. The prefixes wine32 and wine64 come from setup-wine.sh, under
# $PINNIX_WINE_CACHE (default /var/cache/pinnix).
#
# Starting a Wine session (wineserver plus services) costs seconds under the 32-bit
# emulation, so the session is kept for PINNIX_WINE_LINGER seconds (default 60) after the
# last program ends, then exits by itself. It is started with its output on /dev/null:
# services started by a test program would inherit the test's pipes and keep CTest waiting.
# Unix paths work as arguments while the working directory is under / (drive Z:): a path
# like /work/x.ini resolves to Z:\work\x.ini.
set -euo pipefail

readonly CACHE_DIR=${PINNIX_WINE_CACHE:-/var/cache/pinnix}
readonly LINGER=${PINNIX_WINE_LINGER:-60}

die() {
    echo "wine-run: $*" >&2
    exit 125
}

# Prints win32 or win64 from the Machine field of the PE header.
pe_arch() {
    local program=$1 pe_offset signature machine
    pe_offset=$(od -An -t u4 -j 60 -N 4 "$program" 2>/dev/null | tr -d ' ')
    [ -n "$pe_offset" ] || return 1
    signature=$(od -An -t x4 -j "$pe_offset" -N 4 "$program" | tr -d ' ')
    machine=$(od -An -t x2 -j $((pe_offset + 4)) -N 2 "$program" | tr -d ' ')
    [ "$signature" = 00004550 ] || return 1 # "PE\0\0"
    case $machine in
    014c) echo win32 ;;
    8664) echo win64 ;;
    *) return 1 ;;
    esac
}

use_prefix() {
    local arch=$1
    # Headless: no attempt to reach an X or Wayland display.
    unset DISPLAY WAYLAND_DISPLAY
    export WINEPREFIX=$CACHE_DIR/wine${arch#win}
    export WINEDEBUG=${WINEDEBUG:--all}
    # No Mono/Gecko prompts, no desktop menu entries, and no winedbg on a crash: it hangs
    # under the emulation, while without it the program ends with the exception code.
    export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d;winedbg.exe=d${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}"
    # $LIB is expanded by the dynamic loader: the i386 build fixes Wine under qemu, the
    # x86_64 one is empty (see setup-wine.sh).
    local fix="$CACHE_DIR/\$LIB/libpinnix-qemufix.so"
    if [ -f "$CACHE_DIR/lib/i386-linux-gnu/libpinnix-qemufix.so" ]; then
        export LD_PRELOAD="$fix${LD_PRELOAD:+ $LD_PRELOAD}"
    fi
    case $arch in
    win32) loader=/usr/lib/wine/wine ;;
    win64) loader=/usr/lib/wine/wine64 ;;
    esac
    [ -f "$WINEPREFIX/system.reg" ] || die "no $arch prefix in $CACHE_DIR; run scripts/setup-wine.sh"
}

# A running wineserver sits in its server directory, named after the prefix's device and inode.
session_running() {
    local suffix proc
    suffix=$(stat -c '%d %i' "$WINEPREFIX" | { read -r dev ino; printf '/server-%x-%x' "$dev" "$ino"; })
    for proc in /proc/[0-9]*; do
        case $(readlink "$proc/cwd" 2>/dev/null) in
        *"$suffix") [[ $(readlink "$proc/exe" 2>/dev/null) == */wineserver* ]] && return 0 ;;
        esac
    done
    return 1
}

ensure_session() {
    local lock
    exec {lock}>"$WINEPREFIX/.pinnix-session.lock"
    flock "$lock" # parallel tests start the session once
    if ! session_running; then
        # wineserver detaches once it listens; booting the session then starts the services.
        # Neither may inherit the lock, or it would stay held while the session lingers.
        wineserver -p"$LINGER" </dev/null >/dev/null 2>&1 {lock}>&- || true
        "$loader" cmd.exe /c exit </dev/null >/dev/null 2>&1 {lock}>&- || true
    fi
    exec {lock}>&-
}

stop_sessions() {
    local prefix
    for prefix in "$CACHE_DIR"/wine32 "$CACHE_DIR"/wine64; do
        [ -d "$prefix" ] && WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
    done
}

main() {
    [ $# -ge 1 ] || die "usage: wine-run.sh PROGRAM.exe [ARGS...] | --stop"
    if [ "$1" = --stop ]; then
        stop_sessions
        return 0
    fi
    local program=$1 arch loader
    [ -f "$program" ] || die "no such program: $program"
    arch=${PINNIX_WINE_ARCH:-$(pe_arch "$program")} || die "not a 32- or 64-bit PE program: $program"
    use_prefix "$arch"
    ensure_session
    shift
    exec "$loader" "$program" "$@"
}

main "$@"
