# Sourced by run.sh, test.sh and .ci/run: installs what the build needs, only when it is missing.
# Usage: quolen_need_packages pkg...
quolen_need_packages() {
  local missing=()
  local p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing missing packages: ${missing[*]}" >&2
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then
      sudo=(sudo)
    else
      echo "Packages ${missing[*]} are missing and this user cannot install them (no root, no sudo)." >&2
      return 1
    fi
  fi
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q >&2 || return 1
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
}

# Everything needed to build the library, the window and the tests.
QUOLEN_BUILD_PACKAGES=(g++ cmake ninja-build pkg-config libgtest-dev libgmock-dev qt6-base-dev
  libgl-dev fonts-dejavu-core fonts-wine ccache media-types nlohmann-json3-dev
  libssl-dev openssl libpcre2-dev libnghttp2-dev)
