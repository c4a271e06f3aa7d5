#!/usr/bin/env bash
# Builds the Debian package from a Release build and checks it with lintian.
# Usage: scripts/package.sh   -> build-package/quolentest_<version>_amd64.deb
# Then: apt-get install ./build-package/quolentest_<version>_amd64.deb
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
quolen_need_packages "${QUOLEN_BUILD_PACKAGES[@]}" dpkg-dev file lintian desktop-file-utils

build=${QUOLEN_PACKAGE_DIR:-build-package}
# Everything of the build goes to stderr: stdout carries only the package's path. Warnings fail
# the build here too: the optimiser of a Release build finds some that the test build does not.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DQUOLEN_WERROR=ON \
  -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >&2
cmake --build "$build" --target quolentest quolen_docs >&2
desktop-file-validate packaging/quolentest.desktop >&2
(cd "$build" && cpack -G DEB >&2)
deb=$(ls -t "$build"/quolentest_*.deb | head -n 1)
# Errors fail the package; warnings are shown.
lintian --fail-on error --no-tag-display-limit "$deb" >&2
realpath "$deb"
