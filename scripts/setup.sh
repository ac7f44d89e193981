#!/usr/bin/env bash
# Installs what building and testing pelva needs on Debian 12, skipping what is there.
set -euo pipefail
cd "$(dirname "$0")/.."

# clang and its runtime (libclang-rt-dev carries libFuzzer) build the fuzz targets;
# haproxy is the load balancer of the scale-out test.
packages=(cmake ninja-build g++ clang libclang-rt-dev qt6-base-dev libssl-dev openssl gettext doxygen pkg-config nodejs npm haproxy)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js may come from elsewhere than Debian's package; accept a working one.
if command -v node >/dev/null && command -v npm >/dev/null; then
    missing=("${missing[@]/nodejs}"); missing=("${missing[@]/npm}")
fi
read -r -a missing <<< "${missing[*]:-}"
if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Independent MCP peers for the interop tests and benchmarks, pinned by the lock file.
if [ "${PELVA_SKIP_NPM:-0}" != 1 ] && [ -f tests/interop/package-lock.json ]; then
    if [ ! -d tests/interop/node_modules ] || [ tests/interop/package-lock.json -nt tests/interop/node_modules ]; then
        (cd tests/interop && npm ci --no-audit --no-fund --loglevel=error)
    fi
fi
