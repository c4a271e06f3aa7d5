#!/usr/bin/env bash
# The package as a user gets it: builds it (scripts/package.sh), installs it with apt-get, tries
# the installed program (version, manual page, menu entry, the headless checks, the window from
# its installed module), removes it.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
quolen_need_packages man-db

deb=$(scripts/package.sh)
version=$(sed -n 's/^project(quolentest VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
echo "package: $deb"
DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$deb" >&2
trap 'DEBIAN_FRONTEND=noninteractive apt-get remove -y -q quolentest >&2' EXIT

fail=0
check() {  # name, then a command that must succeed
  local name=$1
  shift
  if "$@" >/dev/null 2>&1; then echo "ok    $name"; else echo "FAIL  $name"; fail=1; fi
}
check "quolentest --version prints the package's version" \
  test "$(/usr/bin/quolentest --version)" = "quolentest $version"
check "the installed package carries that version" \
  test "$(dpkg-query -W -f='${Version}' quolentest)" = "$version"
# OpenSSL is opened by name, so no linked library makes the package depend on it.
check "the package depends on OpenSSL's libssl3" sh -c \
  "dpkg-query -W -f='\${Depends}' quolentest | grep -Eq '(^|, )libssl3 \(>= 3\.0\.0\)'"
check "man quolentest shows the page" sh -c 'man -P cat quolentest | grep -q -- "--read-timeout"'
check "the menu entry is valid and starts the program" sh -c \
  'desktop-file-validate /usr/share/applications/quolentest.desktop &&
   grep -qx "Exec=quolentest" /usr/share/applications/quolentest.desktop &&
   test -f /usr/share/icons/hicolor/scalable/apps/quolentest.svg'
check "the copyright file is in place" test -f /usr/share/doc/quolentest/copyright
QUOLEN_APP=/usr/bin/quolentest scripts/headless_e2e.sh || fail=1
# The window comes from the module the package installs beside the program's lib folder.
QUOLEN_APP=/usr/bin/quolentest scripts/e2e.sh || fail=1
[ "$fail" -eq 0 ] && echo "package: every check passed" || echo "package: checks failed"
exit "$fail"
