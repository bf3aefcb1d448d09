#!/usr/bin/env bash
# Installs what building, running and testing kilnworth needs on Debian 12.
# Safe to run again: packages already present are skipped, npm installs from the lock file.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

apt_packages=(
  build-essential cmake ninja-build pkg-config git ccache iproute2
  nftables vde2  # the cluster test bed (tests/cluster): link faults between its hosts
  libboost1.81-dev libcurl4-openssl-dev nlohmann-json3-dev libyaml-cpp-dev
  libre2-dev libsqlite3-dev libssl-dev libfmt-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  gopls golang-go clangd
  chromium
)
# Node may come from another source than Debian (whose npm would conflict with it).
if ! command -v npm >/dev/null 2>&1; then apt_packages+=(nodejs npm); fi
if [ "${KW_BOOTSTRAP_BENCH:-0}" = "1" ]; then apt_packages+=(wrk); fi

missing=()
for p in "${apt_packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "bootstrap: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Browser libraries for the embedded web client, pinned by web/package-lock.json.
if [ ! -f web/node_modules/.package-lock.json ] || [ web/package-lock.json -nt web/node_modules/.package-lock.json ]; then
  echo "bootstrap: installing web vendor libraries"
  (cd web && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error)
fi

# Real clients and servers for the tests (the openai and MCP SDKs, a Prometheus text-format
# parser, playwright-core driving Debian's Chromium, the MCP servers everything and
# filesystem), pinned by tests/e2e/package-lock.json.
if [ ! -f tests/e2e/node_modules/.package-lock.json ] || [ tests/e2e/package-lock.json -nt tests/e2e/node_modules/.package-lock.json ]; then
  echo "bootstrap: installing end-to-end test clients"
  (cd tests/e2e && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error)
fi

# Language servers from npm for TypeScript/JavaScript and Python folders, pinned by
# tools/language-servers/package-lock.json (typescript stays on 5.x: 7.x ships no tsserver.js,
# which the language server needs). The coordinator finds them on PATH: add
# tools/language-servers/node_modules/.bin to it. rust-analyzer is not installed here
# (rustup component add rust-analyzer).
if [ ! -f tools/language-servers/node_modules/.package-lock.json ] || [ tools/language-servers/package-lock.json -nt tools/language-servers/node_modules/.package-lock.json ]; then
  echo "bootstrap: installing language servers"
  (cd tools/language-servers && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error)
fi
