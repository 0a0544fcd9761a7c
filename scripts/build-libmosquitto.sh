#!/usr/bin/env bash
# The MQTT client library the daemon links: libmosquitto from Debian's source
# package of one pinned version, with Debian's patches and then ours
# (third_party/libmosquitto/*.patch, in sorted order), built as a static
# archive into a prefix whose name carries a hash of this script and the
# patches. A prefix that is there is used as it is; a changed patch or recipe
# builds a new one.
#   build-libmosquitto.sh           builds the prefix unless it is there
#   build-libmosquitto.sh --prefix  prints the prefix (CMake asks this)
# CORVANTA_DEPS_DIR overrides where prefixes live (default ~/.cache/corvanta-edge).
set -euo pipefail
shopt -s nullglob
export LC_ALL=C  # the order of the patches

# The patches are made for this version and no other.
VERSION=2.0.11-1.2+deb12u2
UPSTREAM=2.0.11

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SELF=$ROOT/scripts/build-libmosquitto.sh
PATCHES=$ROOT/third_party/libmosquitto
DEPS_DIR=${CORVANTA_DEPS_DIR:-${XDG_CACHE_HOME:-${HOME:?}/.cache}/corvanta-edge}
patches=("$PATCHES"/*.patch)

hash=$(
  {
    echo "$VERSION"
    sha256sum <"$SELF"
    for p in "${patches[@]}"; do
      basename "$p"
      sha256sum <"$p"
    done
  } | sha256sum | cut -c1-16
)
PREFIX=$DEPS_DIR/libmosquitto-$VERSION-$hash

if [ "${1:-}" = "--prefix" ]; then
  echo "$PREFIX"
  exit 0
fi
[ -e "$PREFIX/.complete" ] && exit 0

mkdir -p "$DEPS_DIR"
exec 9>"$DEPS_DIR/.libmosquitto.lock"
flock 9
[ -e "$PREFIX/.complete" ] && exit 0

echo "install-deps: building libmosquitto $VERSION with our patches into $PREFIX"
work=$(mktemp -d "$DEPS_DIR/.build.XXXXXX")
trap 'rm -rf "$work"' EXIT
log=$work/log
fail() {
  echo "build-libmosquitto: $1 (log follows)" >&2
  tail -40 "$log" >&2 || true
  exit 1
}

# The source package, from a private list of Debian's source index: the
# system's apt sources and caches stay as they are. apt checks the files
# against the signed index.
mkdir -p "$work/apt/lists/partial" "$work/apt/archives/partial"
cat >"$work/apt/debian-src.sources" <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
apt=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$work/apt"
  -o Dir::State::Lists="$work/apt/lists" -o Dir::Cache::archives="$work/apt/archives"
  -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache= -o APT::Sandbox::User=root)
apt-get "${apt[@]}" -qq update >"$log" 2>&1 || fail "could not read Debian's source index"
(cd "$work" && apt-get "${apt[@]}" -qq source --download-only "mosquitto=$VERSION") >>"$log" 2>&1 ||
  fail "could not fetch the source package mosquitto $VERSION"
dsc=$work/mosquitto_$VERSION.dsc
[ -f "$dsc" ] || fail "no $dsc after the fetch"
grep -qx "Version: $VERSION" "$dsc" || fail "the fetched source is not mosquitto $VERSION"

# Debian's patches first (dpkg-source applies its series), then ours.
dpkg-source -x "$dsc" "$work/src" >>"$log" 2>&1 || fail "could not unpack $dsc"
for p in "${patches[@]}"; do
  echo "applying $p" >>"$log"
  patch -d "$work/src" -p1 --forward --batch <"$p" >>"$log" 2>&1 ||
    fail "$(basename "$p") does not apply to mosquitto $VERSION"
done

# Only the client library, built as Debian builds it (its compiler flags,
# TLS, threads), as a static archive; the broker, the clients, the C++
# wrapper and the documentation are left out. The list macros come from the
# copy in the source (Debian takes the same header from uthash-dev).
eval "$(cd "$work/src" && dpkg-buildflags --export=sh 2>/dev/null)"
cmake -S "$work/src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=None \
  -DWITH_STATIC_LIBRARIES=ON -DWITH_PIC=OFF -DWITH_TLS=ON -DWITH_TLS_PSK=ON -DWITH_EC=ON \
  -DWITH_THREADING=ON -DWITH_SOCKS=ON -DWITH_SRV=OFF -DWITH_BUNDLED_DEPS=ON -DWITH_CJSON=OFF \
  -DWITH_BROKER=OFF -DWITH_CLIENTS=OFF -DWITH_APPS=OFF -DWITH_PLUGINS=OFF -DWITH_LIB_CPP=OFF \
  -DDOCUMENTATION=OFF >>"$log" 2>&1 || fail "configuring the library failed"
cmake --build "$work/build" --target libmosquitto_static -j "${JOBS:-4}" >>"$log" 2>&1 ||
  fail "building the library failed"

stage=$work/prefix
install -D -m 644 "$work/build/lib/libmosquitto_static.a" "$stage/lib/libmosquitto_static.a"
install -D -m 644 -t "$stage/include" "$work/src/include/mosquitto.h" \
  "$work/src/include/mqtt_protocol.h"
printf 'mosquitto %s (upstream %s)\n' "$VERSION" "$UPSTREAM" >"$stage/.complete"
for p in "${patches[@]}"; do basename "$p"; done >>"$stage/.complete"
rm -rf "$PREFIX"
mv "$stage" "$PREFIX"
echo "install-deps: libmosquitto ready in $PREFIX"
