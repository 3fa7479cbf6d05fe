#!/usr/bin/env bash
# Installs the Debian 12 packages needed to build, test and benchmark sechttp.
# Runs apt-get through sudo when not root. Safe to run again: it installs only what is missing.
set -euo pipefail

packages=(
  build-essential cmake git pkg-config ca-certificates
  g++-multilib                       # -m32 layout build
  clang libclang-rt-14-dev           # libFuzzer and sanitizer runtimes
  googletest libbenchmark-dev        # GoogleTest sources, Google Benchmark
  libcurl4-openssl-dev zlib1g-dev    # host runtime HTTP client; benchmark peers
  libssl-dev                         # host runtime: Digest hashes (libcrypto)
  libgumbo-dev                       # host runtime: reading login forms (HTML parser)
  openssl                            # test certificates of the TLS tests
  libmicrohttpd-dev                  # embedded demo/test repository server
  nginx-light                        # real server of the integration tests
  libtomlplusplus-dev libcli11-dev   # gwhost: repository config files, command line
  dpkg-dev file                      # cpack -G DEB: dpkg-shlibdeps, and finding the ELF files
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}"
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
