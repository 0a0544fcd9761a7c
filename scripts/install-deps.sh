#!/usr/bin/env bash
# The one list of Debian packages corvanta-edge needs to build, test and run,
# then the patched MQTT client library (scripts/build-libmosquitto.sh).
# Idempotent: installs only what is missing.
set -euo pipefail

PACKAGES=(
  # toolchain
  g++ cmake ninja-build make pkg-config clang-format-14 git ccache lld
  # libraries
  libboost1.81-dev libssl-dev libcurl4-openssl-dev
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  nlohmann-json3-dev libtomlplusplus-dev libcli11-dev libfmt-dev libsystemd-dev
  # libmosquitto, built from Debian's source package with our patches
  gcc dpkg-dev patch debian-archive-keyring
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  mosquitto mosquitto-clients openssl dbus python3 python3-grpcio python3-protobuf gdb
  python3-paho-mqtt
  python3-dbus python3-gi python3-h2
  # fuzz targets (libFuzzer)
  clang-14 libclang-rt-14-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

bash "$(dirname "$0")/build-libmosquitto.sh"
