#!/usr/bin/env bash
# Prepares this Debian 12 host to run the Windows test programs under Wine: 64-bit ones
# natively, 32-bit ones through qemu's user-mode emulation, since the kernel has no IA-32
# support. Safe to run again: every step skips what is already in place.
# As root it installs the packages, qemu from bookworm-backports and its binfmt_misc entry;
# anyone else gets the Wine prefixes of their own and is told what only root can add.
# The last line printed names the mode that works: wine32, wine64 or none.
# Exit status is 0 when at least one works.
set -euo pipefail

SCRIPT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
readonly SCRIPT_DIR
# shellcheck source=scripts/packages.sh
source "$SCRIPT_DIR/packages.sh"

CACHE_DIR=$("$SCRIPT_DIR/wine-run.sh" --cache-dir)
readonly CACHE_DIR
# Debian 12's own qemu (7.2) cannot run 32-bit Wine; the backported one (8 and later) can.
readonly QEMU_PACKAGE=qemu-user-static
readonly QEMU_MIN_MAJOR=8
readonly BACKPORTS_SOURCES=/etc/apt/sources.list.d/pinnix-bookworm-backports.sources
readonly BINFMT_DIR=/proc/sys/fs/binfmt_misc
readonly BINFMT_NAME=qemu-i386
readonly QEMU_I386=/usr/bin/qemu-i386-static
# Which qemu binary our registration opened, to tell when an upgrade replaced it. Kept where
# root keeps it, whoever asks.
readonly BINFMT_STAMP=/var/cache/pinnix/binfmt-qemu-i386.stamp
# 32-bit x86 ELF executables and shared objects (PIE), as the kernel sees them.
readonly I386_ELF_MAGIC='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
readonly I386_ELF_MASK='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
# Marks a prefix folder this script made, until its boot is done.
readonly BOOT_MARK=.pinnix-boot-unfinished
# Marks the window test's prefix, which this script makes and renews.
readonly WINDOW_MARK=.pinnix-window-prefix
ROOT=false
[ "$(id -u)" -eq 0 ] && ROOT=true
readonly ROOT

log() { echo "setup-wine: $*" >&2; }

# Says what this user cannot do and the command that does it.
needs_root() {
  log "$*: only root can fix that; as root, run: bash scripts/setup-wine.sh"
}

qemu_major_version() {
  local version
  version=$(dpkg-query -W -f='${Version}' "$QEMU_PACKAGE" 2>/dev/null) || return 1
  version=${version#*:} # epoch
  echo "${version%%.*}"
}

# The mirror of the machine's own Debian entry (deb822 or one-line format).
debian_mirror() {
  local file
  for file in /etc/apt/sources.list.d/*.sources; do
    if [ ! -f "$file" ] || [ "$file" = "$BACKPORTS_SOURCES" ]; then continue; fi
    awk 'BEGIN { RS = ""; FS = "\n" }
             /(^|\n)Suites:[^\n]*[[:space:]]bookworm([[:space:]]|$)/ && !/Enabled: *no/ {
                 for (i = 1; i <= NF; i++) if ($i ~ /^URIs:/) { split($i, u, " "); print u[2]; exit }
             }' "$file"
  done
  cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
    awk '$1 == "deb" && $3 == "bookworm" { print $2 }'
}

# The backported qemu, from a sources entry of its own. Backports are never picked by
# default, so nothing else on the machine changes.
install_backported_qemu() {
  local major
  major=$(qemu_major_version) || major=0
  [ "$major" -ge "$QEMU_MIN_MAJOR" ] && return 0
  if ! $ROOT; then
    needs_root "32-bit Wine needs $QEMU_PACKAGE $QEMU_MIN_MAJOR or later (installed: ${major})"
    return 1
  fi

  if [ ! -f "$BACKPORTS_SOURCES" ]; then
    local mirror
    mirror=$(debian_mirror | head -n 1)
    [ -n "$mirror" ] || {
      log "no Debian bookworm entry in the apt sources"
      return 1
    }
    log "adding bookworm-backports from $mirror"
    printf '%s\n' "Types: deb" "URIs: $mirror" "Suites: bookworm-backports" \
      "Components: main" "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg" \
      >"$BACKPORTS_SOURCES"
  fi
  log "installing $QEMU_PACKAGE from bookworm-backports"
  unset PINNIX_APT_UPDATED # the lists must now include the new entry
  apt_install -t bookworm-backports "$QEMU_PACKAGE"
}

# What the stamp records of the interpreter: its version and the file it is (a package
# install makes a new file, with a new change time even where the inode is reused).
interpreter_identity() {
  echo "$("$QEMU_I386" --version | head -n 1) $(stat -L -c '%d:%i:%Z' "$QEMU_I386")"
}

# An entry with the F flag keeps the binary it opened at registration, also after an upgrade
# replaced the file; so ours is current only while the stamp names the binary now installed.
registration_is_current() {
  local entry=$BINFMT_DIR/$BINFMT_NAME
  [ -f "$entry" ] && grep -qx "interpreter $QEMU_I386" "$entry" &&
    grep -qx "flags: F" "$entry" &&
    [ "$(cat "$BINFMT_STAMP" 2>/dev/null)" = "$(interpreter_identity)" ]
}

# Removes every binfmt_misc entry that hands 32-bit programs to qemu, ours or a package's.
unregister_qemu_i386() {
  local entry
  for entry in "$BINFMT_DIR"/*; do
    case ${entry##*/} in register | status) continue ;; esac
    if grep -q "^interpreter .*qemu-i386" "$entry" 2>/dev/null; then
      log "removing the binfmt_misc entry ${entry##*/} ($(sed -n 's/^interpreter //p' "$entry"))"
      echo -1 >"$entry"
    fi
  done
}

register_qemu_i386() {
  local major
  major=$(qemu_major_version) || major=0
  if [ "$major" -lt "$QEMU_MIN_MAJOR" ] || [ ! -x "$QEMU_I386" ]; then
    # An older qemu takes a minute to start each 32-bit Wine program, then often fails.
    if $ROOT && [ -e "$BINFMT_DIR/register" ]; then unregister_qemu_i386; fi
    return 1
  fi
  if ! registration_is_current || ! grep -qx enabled "$BINFMT_DIR/$BINFMT_NAME"; then
    if ! $ROOT; then
      needs_root "$QEMU_I386 is not registered (or not current) for 32-bit programs"
      return 1
    fi
    if [ ! -e "$BINFMT_DIR/register" ]; then
      mount -t binfmt_misc binfmt_misc "$BINFMT_DIR" || return 1
    fi
    if ! registration_is_current; then
      unregister_qemu_i386
      log "registering $QEMU_I386 for 32-bit x86 programs"
      # F: the kernel opens the interpreter now, so it works in other mount namespaces too.
      printf '%s' ":$BINFMT_NAME:M::$I386_ELF_MAGIC:$I386_ELF_MASK:$QEMU_I386:F" \
        >"$BINFMT_DIR/register"
      mkdir -p "$(dirname "$BINFMT_STAMP")"
      interpreter_identity >"$BINFMT_STAMP"
    fi
    # update-binfmts may have left it disabled.
    grep -qx enabled "$BINFMT_DIR/$BINFMT_NAME" || echo 1 >"$BINFMT_DIR/$BINFMT_NAME"
  fi
  log "32-bit programs run through $("$QEMU_I386" --version | head -n 1)"
}

# Environment of every Wine process started here; wine-run.sh sets the same.
wine_env() {
  local prefix=$1
  echo "WINEPREFIX=$prefix"
  echo "WINEDEBUG=-all"
  echo "WINEDLLOVERRIDES=mscoree,mshtml=;winemenubuilder.exe=d;winedbg.exe=d"
}

prefix_is_current() {
  local prefix=$1
  [ -f "$prefix/system.reg" ] &&
    [ "$(tr -d '\r\n' <"$prefix/.update-timestamp" 2>/dev/null)" = "$(stat -c %Y /usr/share/wine/wine.inf)" ]
}

# Creates (or brings up to date) the prefix for one architecture: win32 or win64.
prepare_prefix() {
  local arch=$1 prefix=$CACHE_DIR/wine${1#win} loader
  case $arch in
    win32) loader=/usr/lib/wine/wine ;;
    win64) loader=/usr/lib/wine/wine64 ;;
  esac
  prefix_is_current "$prefix" && return 0

  # A folder without system.reg is a leftover of a boot of ours only if it bears the mark
  # made before the boot; anything else at that name is someone else's.
  if [ -e "$prefix" ] && [ ! -f "$prefix/system.reg" ]; then
    if [ ! -f "$prefix/$BOOT_MARK" ]; then
      log "$prefix is not a Wine prefix; left as it is (move it, or set PINNIX_WINE_CACHE to another folder)"
      return 1
    fi
    rm -rf "$prefix"
  fi
  log "creating $prefix (log: $CACHE_DIR/$arch-boot.log)"
  mkdir -p "$CACHE_DIR"
  local started=$SECONDS
  if [ ! -e "$prefix" ]; then
    mkdir "$prefix"
    : >"$prefix/$BOOT_MARK"
  fi
  local -a environment
  mapfile -t environment < <(wine_env "$prefix")
  env "${environment[@]}" WINEARCH="$arch" "$loader" wineboot --init \
    </dev/null >"$CACHE_DIR/$arch-boot.log" 2>&1 || true
  env "${environment[@]}" wineserver -w
  if prefix_is_current "$prefix"; then
    rm -f "$prefix/$BOOT_MARK"
    log "$prefix ready after $((SECONDS - started)) s"
  else
    log "$prefix could not be created"
    return 1
  fi
}

# Whether the window prefix $2 is a whole copy of the prefix $1 as it is now.
window_prefix_is_current() {
  [ -f "$2/$WINDOW_MARK" ] && [ ! -e "$2/$BOOT_MARK" ] &&
    cmp -s "$2/.update-timestamp" "$1/.update-timestamp"
}

# The window test's prefix for wine32 or wine64: a copy of that prefix whose windows Wine
# does not hand to a window manager, as the test's X server has none (a managed window waits
# for one at every close). Made once, and renewed when Wine updated the prefix; the test
# holds $prefix.lock while it uses the prefix, so that only between tests.
prepare_window_prefix() {
  local shared=$CACHE_DIR/$1 prefix=$CACHE_DIR/$1-window lock status=0
  window_prefix_is_current "$shared" "$prefix" && return 0
  exec {lock}>>"$prefix.lock"
  if ! flock -w 300 "$lock"; then
    log "$prefix is in use by a window test; not renewed"
    status=1
  elif window_prefix_is_current "$shared" "$prefix"; then
    : # renewed while this waited
  elif [ -e "$prefix" ] && [ ! -f "$prefix/$WINDOW_MARK" ]; then
    log "$prefix is not a window prefix of this script's; left as it is (move it, or set PINNIX_WINE_CACHE to another folder)"
    status=1
  else
    log "creating $prefix, a copy of $shared for the window test"
    rm -rf "$prefix"
    mkdir "$prefix"
    : >"$prefix/$BOOT_MARK"
    : >"$prefix/$WINDOW_MARK"
    if cp -a "$shared/." "$prefix/" &&
      printf '\n[Software\\\\Wine\\\\X11 Driver] 0\n"Managed"="N"\n' >>"$prefix/user.reg"; then
      rm "$prefix/$BOOT_MARK"
    else
      # No part copy stays behind: it would hold gigabytes on a disk that may be full.
      log "$prefix could not be made; removed"
      rm -rf "$prefix"
      status=1
    fi
  fi
  exec {lock}>&-
  return $status
}

# Builds a tiny program for the given mingw target and runs it once through wine-run.sh.
check_mode() {
  local target=$1 workdir=$2
  local program=$workdir/check-$target.exe
  printf '#include <stdio.h>\nint main(void) { puts("pinnix wine check"); return 42; }\n' \
    >"$workdir/check.c"
  "$target-gcc-posix" -O2 -o "$program" "$workdir/check.c" || return 1
  local output status=0
  output=$(cd "$workdir" && timeout 300 "$SCRIPT_DIR/wine-run.sh" "$program" </dev/null) || status=$?
  # The Windows C runtime ends lines with CR LF.
  [ "$status" -eq 42 ] && [ "$output" = $'pinnix wine check\r' ]
}

main() {
  if ! ensure_packages "${WINE_PACKAGES[@]}" "${WINDOWS_BUILD_PACKAGES[@]}"; then
    echo none
    return 1
  fi
  install_backported_qemu || log "no qemu $QEMU_MIN_MAJOR or later; only wine64 can work"
  register_qemu_i386 || log "no qemu registered for 32-bit programs; only wine64 can work"
  local arch
  for arch in win32 win64; do
    if prepare_prefix "$arch"; then
      prepare_window_prefix "wine${arch#win}" || log "no $arch window prefix; the window test cannot run there"
    fi
  done

  local mode=none
  workdir=$(mktemp -d)
  trap 'rm -rf "$workdir"' EXIT
  if check_mode i686-w64-mingw32 "$workdir"; then
    mode=wine32
  elif check_mode x86_64-w64-mingw32 "$workdir"; then
    mode=wine64
  fi
  echo "$mode"
  [ "$mode" != none ]
}

main "$@"
