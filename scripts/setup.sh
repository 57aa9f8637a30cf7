#!/usr/bin/env bash
# Installs what building, testing and the demo need on Debian 12 (run as root, or with sudo).
#   scripts/setup.sh            everything
#   scripts/setup.sh --no-npm   without Node.js and the blob storage emulator (npm), which the demo does not use
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=needroot.sh
source "$ROOT/scripts/needroot.sh"
WITH_NPM=1
for arg in "$@"; do
  case "$arg" in
    --no-npm) WITH_NPM=0 ;;
    *) echo "usage: $0 [--no-npm]" >&2; exit 2 ;;
  esac
done

PACKAGES=(
  build-essential cmake pkg-config git ca-certificates openssl locales
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  firebird3.0-server firebird3.0-utils firebird-dev
  libcurl4-openssl-dev libgmime-3.0-dev nettle-dev libpugixml-dev
  libqpdf-dev qpdf libpoppler-cpp-dev libpoppler-private-dev libpng-dev poppler-utils libmagick++-dev imagemagick libtiff-tools
  libjpeg-dev libtiff-dev libdeflate-dev
  clang libclang-rt-14-dev
  dovecot-core dovecot-pop3d dovecot-imapd python3-aiosmtpd
  qt6-base-dev libxlsxwriter-dev python3-openpyxl python3-xlrd
  qt6-translations-l10n xdg-utils libdw-dev
  # systemd-analyze rates the service's unit; unshare and setpriv run its worker confined in the tests
  systemd util-linux
)
# Node.js and npm (for the blob storage emulator): Debian's packages unless the machine has them already.
if [ $WITH_NPM = 1 ] && { ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; }; then
  PACKAGES+=(nodejs npm)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  # Keep the packages' own scripts from starting servers: the project starts its own on loopback.
  created_policy=0
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | tee /usr/sbin/policy-rc.d >/dev/null
    chmod +x /usr/sbin/policy-rc.d
    created_policy=1
  fi
  apt-get update -q
  env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
  if [ $created_policy = 1 ]; then rm -f /usr/sbin/policy-rc.d; fi
fi

# Project-local npm packages (the blob storage emulator), pinned by package-lock.json.
if [ $WITH_NPM = 1 ] && [ -f "$ROOT/package-lock.json" ] && [ ! -x "$ROOT/node_modules/.bin/azurite-blob" ]; then
  (cd "$ROOT" && npm ci --no-audit --no-fund --loglevel=error)
fi
