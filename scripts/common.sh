# Sourced by the scripts beside it: works from the top of the tree, and offers what they share.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
script=$(basename "$0" .sh)

# Exits with one line on standard error unless this is root or a user who can use sudo.
require_root() {
  if [[ $(id -u) -ne 0 ]] && ! command -v sudo >/dev/null; then
    echo "$script: needs root: run it as root, or as a user who may use sudo" >&2
    exit 1
  fi
}

# Runs a command as root: as it is when this is root, else through sudo (which may ask for the
# user's password).
as_root() {
  require_root
  if [[ $(id -u) -eq 0 ]]; then "$@"; else sudo "$@"; fi
}

# Installs the Debian packages that are missing, configures build/ and builds `targets` there.
install_and_build() {  # targets...
  bash scripts/install-deps.sh
  cmake -S . -B build >/dev/null
  cmake --build build -j"$(nproc)" --target "$@" >/dev/null
}
