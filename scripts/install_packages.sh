#!/usr/bin/env bash
# Sourced by build.sh and scripts/fuzz.sh: install_packages <package...> installs with apt-get
# those of the Debian packages that are not installed yet (with sudo when not root).
install_packages() {
  local missing=() p sudo=""
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  # A new machine's package lists may be stale.
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y "${missing[@]}"
}
