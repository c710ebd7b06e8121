#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need.
# Idempotent: packages already present are left alone and nothing is
# downloaded from anywhere but the system's package archive.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang-16 libclang-rt-16-dev
  libsqlite3-dev sqlite3
  libprotobuf-dev protobuf-compiler zlib1g-dev
  libqrencode-dev
  libfmt-dev
  nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-jsonschema netcat-openbsd
  zbar-tools tmux tzdata
  libsodium-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

sudo=""
if [[ $(id -u) -ne 0 ]]; then
  sudo="sudo"
fi
echo "installing: ${missing[*]}" >&2
$sudo apt-get update
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
