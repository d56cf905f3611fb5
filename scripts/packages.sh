# shellcheck shell=bash disable=SC2034  # the lists are for the scripts that source this
# Sourced by the scripts: the one place that installs Debian packages. Each script asks for
# what it needs; only what is missing is installed, as root. Someone who is not root is told
# what is missing and the command that installs it.

# What each kind of work needs.
LINUX_BUILD_PACKAGES=(cmake make g++ googletest)
SANITIZE_PACKAGES=(clang libclang-rt-14-dev)
CHECK_PACKAGES=(clang-format shellcheck shfmt)
# The DLL check and the release zip run on Debian's own Python, which sees python3-pefile.
WINDOWS_BUILD_PACKAGES=(cmake make g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix
  python3 python3-pefile)
WINE_PACKAGES=(wine wine64 wine32:i386)
BENCH_PACKAGES=(libbenchmark-dev python3)
# The window-mode test: a private X server, input through it, and the screenshot (xwd, netpbm).
WINDOW_TEST_PACKAGES=(xvfb xdotool x11-apps netpbm)

# Debian's own interpreter: a python3 found first on PATH (pyenv, a virtualenv) would not see
# the python3-* packages.
DEBIAN_PYTHON=/usr/bin/python3

package_installed() {
  [ "$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null)" = installed ]
}

# apt_install [APT-GET OPTION...] PACKAGE...: installs as root, reading the package lists
# once per run of the scripts (a script that adds an apt source unsets PINNIX_APT_UPDATED).
apt_install() {
  if [ -z "${PINNIX_APT_UPDATED:-}" ]; then
    apt-get update -qq || return 1
    export PINNIX_APT_UPDATED=1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@" >/dev/null
}

# ensure_packages PACKAGE...: installs those not installed yet (NAME or NAME:ARCH). Fails,
# saying what is missing and how to install it, when that needs root and this is not root.
ensure_packages() {
  local missing=() package
  for package in "$@"; do
    package_installed "$package" || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local add_architecture=false
  for package in "${missing[@]}"; do
    if [[ $package == *:i386 ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
      add_architecture=true
    fi
  done
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing Debian packages: ${missing[*]}" >&2
    echo "run this script as root, which installs them, or install them as root:" >&2
    if $add_architecture; then echo "  dpkg --add-architecture i386" >&2; fi
    echo "  apt-get update && apt-get install ${missing[*]}" >&2
    return 1
  fi
  echo "== installing ${missing[*]}" >&2
  if $add_architecture; then
    dpkg --add-architecture i386
    unset PINNIX_APT_UPDATED
  fi
  apt_install "${missing[@]}"
}
