# Sourced by the scripts that set up a fresh machine: installs the Debian packages
# named (those found missing), as root; nothing when none are named.
install_missing() {
  [ $# -gt 0 ] || return 0
  echo "Installing: $*"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "$@" >/dev/null
}
