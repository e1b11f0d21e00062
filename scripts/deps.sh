#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when they are missing.
# Run as root it installs them; otherwise it prints the one line to run and fails.
set -euo pipefail

packages=(build-essential cmake ninja-build pkg-config libzstd-dev libgtest-dev libgmock-dev
          googletest libcli11-dev libsodium-dev minisign libdivsufsort-dev
          liblzma-dev fusefat dosfstools exfat-fuse exfatprogs)
if [[ "${MENDKIT_EXTRA_PACKAGES:-}" != "" ]]; then
    read -r -a extra <<<"$MENDKIT_EXTRA_PACKAGES"
    packages+=("${extra[@]}")
fi

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -eq 0 ]]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
    echo "Missing packages. Run this once, then try again:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    exit 1
fi
