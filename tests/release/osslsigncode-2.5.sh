#!/usr/bin/env bash
# Debian 12's own osslsigncode, 2.5, unpacked from its package into DEST, so
# that the signing tests run on it as well as on the installed one. Nothing
# is installed: the package is only unpacked.
#
#   osslsigncode-2.5.sh DEST     then DEST/usr/bin/osslsigncode is 2.5
set -euo pipefail
dest=$1
version=2.5-4
program=$dest/usr/bin/osslsigncode
if "$program" --version 2>/dev/null | grep -q '^osslsigncode 2\.5,'; then
  echo "osslsigncode 2.5 is unpacked in $dest"
  exit 0
fi
rm -rf "$dest"
mkdir -p "$dest/deb"
cd "$dest/deb"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
if ! apt-cache show "osslsigncode=$version" >/dev/null 2>&1; then
  "${sudo[@]}" apt-get update -qq </dev/null >/dev/null 2>&1 || true
fi
# apt-get warns that it downloads as root, unsandboxed; that is all it says.
if ! apt-get download -qq "osslsigncode=$version" </dev/null 2>"$dest/download.log"; then
  echo "osslsigncode-2.5.sh: Debian's package osslsigncode=$version cannot be had here, so the" \
       "signing tests cannot run on 2.5:" >&2
  cat "$dest/download.log" >&2
  exit 1
fi
dpkg-deb -x osslsigncode_*.deb "$dest"
"$program" --version | head -n 1
