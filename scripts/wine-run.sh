#!/usr/bin/env bash
# Runs a Windows program under Wine; meant as CMAKE_CROSSCOMPILING_EMULATOR.
#   wine-run.sh PROGRAM.exe [ARGS...]   stdin, stdout, stderr and exit status pass through
#   wine-run.sh --stop                  ends the lingering Wine sessions that no program uses
#   wine-run.sh --cache-dir             prints the folder that holds the prefixes
# The prefix (32- or 64-bit) follows the program's PE header; PINNIX_WINE_ARCH=win32|win64
# overrides it. The prefixes wine32 and wine64 come from setup-wine.sh, under
# $PINNIX_WINE_CACHE: by default /var/cache/pinnix for root, and for anyone else
# ~/.cache/pinnix (Wine uses only a prefix its user owns). PINNIX_WINE_PREFIX=DIR runs in DIR
# instead (a private copy of the prefix for the program's architecture; --stop leaves its
# session alone). Programs run headless, unless PINNIX_WINE_DISPLAY names the X display for
# their windows.
#
# Starting a Wine session (wineserver plus services) takes a few seconds under the 32-bit
# emulation, so the session is kept for PINNIX_WINE_LINGER seconds (default 60) after the
# last program ends, then exits by itself; starting one is said on stderr when that is a
# terminal. It is started with its output on /dev/null:
# services started by a test program would inherit the test's pipes and keep CTest waiting.
# Several test runs of one user share the session of a prefix, so --stop ends a session only
# while no program runs in it; with PINNIX_WINE_RUN=ID (scripts/test.sh sets one for each
# run), programs started under that ID mark the sessions they start, and --stop ends only those.
#
# Wine maps / to drive Z:, so Unix paths work as arguments: /work/x.ini opens Z:\work\x.ini.
set -euo pipefail

if [ "$(id -u)" -eq 0 ]; then
  readonly CACHE_DIR=${PINNIX_WINE_CACHE:-/var/cache/pinnix}
else
  readonly CACHE_DIR=${PINNIX_WINE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/pinnix}
fi
readonly LINGER=${PINNIX_WINE_LINGER:-60}
# In a prefix: locked shared by each program for as long as it runs (the loader keeps the
# descriptor), and exclusively by --stop; and the ID of the run that started its session.
readonly IN_USE_LOCK=.pinnix-in-use.lock
readonly SESSION_RUN=.pinnix-session-run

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

loader_for() {
  case $1 in
    win32) echo /usr/lib/wine/wine ;;
    win64) echo /usr/lib/wine/wine64 ;;
    *) die "unknown Wine architecture '$1' (win32 or win64)" ;;
  esac
}

use_prefix() {
  local arch=$1
  export WINEPREFIX=${PINNIX_WINE_PREFIX:-$CACHE_DIR/wine${arch#win}}
  [ -f "$WINEPREFIX/system.reg" ] || die "no $arch prefix at $WINEPREFIX; run scripts/setup-wine.sh"
  export WINEDEBUG=${WINEDEBUG:--all}
  # No Mono/Gecko prompts, no desktop menu entries, and no winedbg on a crash: it hangs
  # under the emulation, while without it the program ends with the exception code.
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d;winedbg.exe=d${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}"
  # Headless unless asked: no attempt to reach an X or Wayland display of the caller's.
  unset DISPLAY WAYLAND_DISPLAY
  if [ -n "${PINNIX_WINE_DISPLAY:-}" ]; then
    export DISPLAY=$PINNIX_WINE_DISPLAY
  fi
}

# A running wineserver sits in its server directory, named after the prefix's device and inode.
session_running() {
  local suffix proc
  suffix=$(stat -c '%d %i' "$WINEPREFIX" | {
    read -r dev ino
    printf '/server-%x-%x' "$dev" "$ino"
  })
  for proc in /proc/[0-9]*; do
    case $(readlink "$proc/cwd" 2>/dev/null) in
      *"$suffix") [[ $(readlink "$proc/exe" 2>/dev/null) == */wineserver* ]] && return 0 ;;
    esac
  done
  return 1
}

# Starts the session unless it runs; the caller holds the in-use lock on descriptor $2.
ensure_session() {
  local loader=$1 in_use=$2 lock
  exec {lock}>"$WINEPREFIX/.pinnix-session.lock"
  flock "$lock" # parallel tests start the session once
  if ! session_running; then
    # The program waits for this, about 4 s under the 32-bit emulation on a 2-core machine,
    # longer when it is busy, and nothing else would say why. Said only to someone at a terminal: a test compares what it reads from a
    # pipe or a file, and would find the line only when no session was left running.
    if [ -t 2 ]; then
      echo "wine-run: starting Wine for $WINEPREFIX first, which takes a while; it stays ${LINGER} s after the last program" >&2
    fi
    printf '%s\n' "${PINNIX_WINE_RUN:-}" >"$WINEPREFIX/$SESSION_RUN"
    # wineserver detaches once it listens; booting the session then starts the services.
    # Neither may inherit a lock, or it would stay held while the session lingers.
    wineserver -p"$LINGER" </dev/null >/dev/null 2>&1 {lock}>&- {in_use}>&- || true
    "$loader" cmd.exe /c exit </dev/null >/dev/null 2>&1 {lock}>&- {in_use}>&- || true
  fi
  exec {lock}>&-
}

# Ends the session of each shared prefix where no program runs, of this run or another's,
# and which the run named by PINNIX_WINE_RUN started, if that is set. The lock keeps any
# program from starting until the session has ended.
stop_sessions() {
  local prefix lock
  for prefix in "$CACHE_DIR"/wine32 "$CACHE_DIR"/wine64; do
    [ -f "$prefix/system.reg" ] || continue
    exec {lock}>>"$prefix/$IN_USE_LOCK"
    if flock -n -x "$lock" && { [ -z "${PINNIX_WINE_RUN:-}" ] ||
      [ "$(cat "$prefix/$SESSION_RUN" 2>/dev/null)" = "$PINNIX_WINE_RUN" ]; }; then
      WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
    fi
    exec {lock}>&-
  done
}

main() {
  [ $# -ge 1 ] || die "usage: wine-run.sh PROGRAM.exe [ARGS...] | --stop | --cache-dir"
  case $1 in
    --stop)
      stop_sessions
      return 0
      ;;
    --cache-dir)
      echo "$CACHE_DIR"
      return 0
      ;;
  esac
  local program=$1 arch loader
  shift
  [ -f "$program" ] || die "no such program: $program"
  arch=${PINNIX_WINE_ARCH:-$(pe_arch "$program")} || die "not a 32- or 64-bit PE program: $program"
  loader=$(loader_for "$arch")
  use_prefix "$arch"
  local in_use
  exec {in_use}>>"$WINEPREFIX/$IN_USE_LOCK"
  flock -s "$in_use"
  ensure_session "$loader" "$in_use"
  exec "$loader" "$program" "$@"
}

main "$@"
