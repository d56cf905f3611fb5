# Sourced by the scripts: installs Debian packages that are missing, as root.

# ensure_packages PACKAGE...: installs those not installed yet, updating the lists once.
ensure_packages() {
  local missing=()
  local package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" ||
      missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "== installing ${missing[*]}"
  if [ -z "${PINNIX_APT_UPDATED:-}" ]; then
    apt-get update -qq
    PINNIX_APT_UPDATED=1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# What every Linux build needs.
LINUX_BUILD_PACKAGES=(cmake make g++ googletest python3)
