#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demonstration need.
# Does nothing when they are all present already.
set -euo pipefail
pkgs=(cmake ninja-build g++ make pkg-config python3
      libgtest-dev libgmock-dev libbenchmark-dev
      zlib1g-dev libssl-dev openssl ncompress icu-devtools locales perl
      coreutils tzdata libc-bin util-linux
      # The fuzz targets: clang, and its runtimes for -fsanitize=fuzzer,address,undefined (only
      # recommended by clang's packages, so not pulled in by --no-install-recommends).
      clang libclang-rt-14-dev)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
