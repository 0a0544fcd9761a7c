#!/usr/bin/env bash
# The MQTT client library the daemon links: libmosquitto from Debian's source
# package of the newest revision of one upstream version that the machine's
# own apt sources carry, with Debian's patches and then ours
# (third_party/libmosquitto/*.patch, in sorted order), built as a static
# archive into a prefix whose name carries the revision and a hash of this
# script and the patches. A prefix that is there is used as it is; a new
# revision, a changed patch or recipe builds a new one.
#   build-libmosquitto.sh           builds the newest revision unless it is there
#   build-libmosquitto.sh --prefix  prints the prefix of the newest revision
#                                   built (CMake asks this; no network)
# For the tests, without the network:
#   build-libmosquitto.sh --sources-from DIR  the private source list made
#                                   from DIR/sources.list and DIR/sources.list.d
#   build-libmosquitto.sh --pick    the newest revision among the versions on stdin
# CORVANTA_DEPS_DIR overrides where prefixes live (default ~/.cache/corvanta-edge).
set -euo pipefail
shopt -s nullglob
export LC_ALL=C  # the order of the patches

# The patches are made for this upstream version and no other.
UPSTREAM=2.0.11

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SELF=$ROOT/scripts/build-libmosquitto.sh
PATCHES=$ROOT/third_party/libmosquitto
DEPS_DIR=${CORVANTA_DEPS_DIR:-${XDG_CACHE_HOME:-${HOME:?}/.cache}/corvanta-edge}
# From the working folder: apt would take a relative path from its own folders
# (/var/lib/apt, /etc/apt), and CMake needs the prefix whole.
[[ $DEPS_DIR == /* ]] || DEPS_DIR=$PWD/$DEPS_DIR
patches=("$PATCHES"/*.patch)

# A deb-src entry for every deb and deb-src entry of the apt sources given (a
# one-line list and a directory of *.list and *.sources files, as apt reads
# them), one for each URI and suite, in deb822 form: the same URIs, suites,
# components and options (Signed-By, Trusted, ...), so that a mirror, a proxy
# and the keyrings of the machine serve the source index too. The options that
# name binary indices (architectures, languages, targets) are left out. What
# apt passes over is passed over here too: a file it cannot read, a name it
# ignores, a stanza whose Enabled is one of its words for false.
deb_src_entries() {
  python3 - "$@" <<'EOF'
import os, re, sys

LIST, PARTS = sys.argv[1:]
BINARY_ONLY = ("arch", "lang", "target")  # Architectures, Languages, Targets
# The bytes go through as they are: apt does not decode a sources file.
sys.stdout.reconfigure(encoding="utf-8", errors="surrogateescape")


def lines(path):
    try:
        with open(path, "rb") as f:
            text = f.read().decode("utf-8", "surrogateescape")
    except OSError as e:
        print(f"build-libmosquitto: passing over {path}, as apt does: {e.strerror}", file=sys.stderr)
        return []
    return text.replace("\r\n", "\n").split("\n")


def false(value):
    # apt's booleans: a number that is 0, or no, false, without, off, disable;
    # anything else leaves the default.
    value = value.strip()
    return (re.fullmatch(r"[+-]?(0+|0[xX]0+)", value) is not None
            or value.lower() in ("no", "false", "without", "off", "disable"))


def one_line(path):
    for line in lines(path):
        words = line.split("#", 1)[0].split(None, 1)
        if len(words) < 2 or words[0] not in ("deb", "deb-src"):
            continue
        options, rest = [], words[1]
        if rest.startswith("["):
            inside, _, rest = rest[1:].partition("]")
            for option in inside.split():
                key, _, value = option.partition("=")
                if not key.startswith(BINARY_ONLY):
                    options.append((key.title(), value))
        uri, suite, *components = rest.split()
        yield [uri], [suite], components, options


def deb822(path):
    stanzas, fields, key = [], {}, None
    for line in lines(path) + [""]:
        if line.startswith("#"):
            continue
        if not line:
            if fields:
                stanzas.append(fields)
            fields, key = {}, None
        elif not line.strip():
            if key:  # a line of blanks inside a stanza goes on with the value
                fields[key][1] += "\n" + line
        elif line[0] in " \t" and key:
            fields[key][1] += "\n" + line  # a multi-line value: an inline key
        else:
            name, _, value = line.partition(":")
            key = name.strip().lower()
            fields[key] = [name.strip(), value.strip()]
    for fields in stanzas:
        words = lambda key: fields.get(key, ["", ""])[1].split()
        if false(fields.get("enabled", ["", "yes"])[1]):
            continue
        if not {"deb", "deb-src"} & set(words("types")):
            continue
        options = [tuple(v) for k, v in fields.items()
                   if k not in ("types", "uris", "suites", "components", "enabled")
                   and not k.startswith(BINARY_ONLY)]
        yield words("uris"), words("suites"), words("components"), options


def read_by_apt(name):
    # apt reads the names of letters, digits and _-.: alone that do not start
    # with a dot, and only files.
    return (re.fullmatch(r"[A-Za-z0-9_.:-]+\.(list|sources)", name) and not name.startswith(".")
            and os.path.isfile(os.path.join(PARTS, name)))


try:
    parts = [os.path.join(PARTS, name) for name in sorted(os.listdir(PARTS)) if read_by_apt(name)]
except OSError:
    parts = []
entries = []
for path in ([LIST] if os.path.isfile(LIST) else []) + parts:
    entries += (deb822 if path.endswith(".sources") else one_line)(path)
seen = set()
for uris, suites, components, options in entries:
    for uri in uris:
        for suite in suites:
            key = (uri.rstrip("/"), suite, tuple(components),
                   tuple((name.lower(), value) for name, value in options))
            if key in seen:
                continue
            seen.add(key)
            print(f"Types: deb-src\nURIs: {uri}\nSuites: {suite}")
            if components:
                print("Components:", " ".join(components))
            for name, value in options:
                gap = "" if value.startswith("\n") else " "  # an inline key starts below
                print(f"{name}:{gap}{value}")
            print()
EOF
}

# The newest revision of the upstream version among the versions on stdin
# (nothing when there is none).
newest_revision() {
  local v best=
  while read -r v; do
    [[ $v == "$UPSTREAM"-* ]] || continue
    if [ -z "$best" ] || dpkg --compare-versions "$v" gt "$best"; then best=$v; fi
  done
  [ -z "$best" ] || echo "$best"
}

hash=$(
  {
    sha256sum <"$SELF"
    for p in "${patches[@]}"; do
      basename "$p"
      sha256sum <"$p"
    done
  } | sha256sum | cut -c1-16
)
prefix_of() { echo "$DEPS_DIR/libmosquitto-$1-$hash"; }

# The revisions built for this script and these patches.
built_revisions() {
  local complete revision
  for complete in "$DEPS_DIR"/libmosquitto-*-"$hash"/.complete; do
    read -r _ revision _ <"$complete"
    echo "$revision"
  done
}

case "${1:-}" in
--prefix)
  # Before the first build, a prefix that is not there: CMake says to run `make deps`.
  revision=$(built_revisions | newest_revision)
  prefix_of "${revision:-none}"
  exit 0
  ;;
--sources-from)
  deb_src_entries "$2/sources.list" "$2/sources.list.d"
  exit 0
  ;;
--pick)
  newest_revision
  exit 0
  ;;
esac

log=
fail() {
  if [ -n "$log" ]; then
    echo "build-libmosquitto: $1 (log follows)" >&2
    tail -40 "$log" >&2 || true
  else
    echo "build-libmosquitto: $1" >&2
  fi
  exit 1
}
# The newest prefix built, used as it is when no newer one can be built now.
use_built() {
  local built
  built=$(built_revisions | newest_revision)
  [ -n "$built" ] || fail "$1, and none is built in $DEPS_DIR"
  echo "install-deps: $1; using libmosquitto $built in $(prefix_of "$built") as it is"
  exit 0
}

# The lock is needed only to build: a prefix that root built (in a container
# image, a shared cache) serves a user who cannot write beside it as it is.
if ! mkdir -p "$DEPS_DIR" 2>/dev/null || [ ! -w "$DEPS_DIR" ]; then
  use_built "$DEPS_DIR cannot be written by $(id -un 2>/dev/null || id -u), so nothing can be built there"
fi
[ -e "$DEPS_DIR/.libmosquitto.lock" ] || : >"$DEPS_DIR/.libmosquitto.lock"
exec 9<"$DEPS_DIR/.libmosquitto.lock"
flock 9

work=$(mktemp -d "$DEPS_DIR/.build.XXXXXX")
trap 'rm -rf "$work"' EXIT
log=$work/log

# The source index, read through a private list and state: the system's apt
# sources, lists and caches stay as they are. A source that cannot be read (a
# host out of reach, no source index) is passed over; short time-outs keep a
# machine without the network from waiting long. A download that breaks off is
# tried again as apt does (a mirror that drops a connection now and then);
# an index at once, so that a host out of reach is not waited for. apt checks
# the files against the signed index.
mkdir -p "$work/apt/lists/partial" "$work/apt/archives/partial"
eval "$(apt-config shell LIST Dir::Etc::SourceList/f PARTS Dir::Etc::SourceParts/d)"
deb_src_entries "$LIST" "$PARTS" >"$work/apt/deb-src.sources"
apt=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$work/apt"
  -o Dir::State::Lists="$work/apt/lists" -o Dir::Cache::archives="$work/apt/archives"
  -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache= -o APT::Sandbox::User=root
  -o Acquire::http::Timeout=10 -o Acquire::https::Timeout=10)
apt-get "${apt[@]}" -o Acquire::Retries::Delay=false -qq update >"$log" 2>&1 || true
revision=$(
  { apt-cache "${apt[@]}" showsrc --only-source mosquitto 2>>"$log" || true; } |
    sed -n 's/^Version: //p' | newest_revision
)
[ -n "$revision" ] || use_built "no source index offering mosquitto $UPSTREAM could be read"
PREFIX=$(prefix_of "$revision")
[ -e "$PREFIX/.complete" ] && exit 0

# An index can list a revision whose files are not there (a mirror in the
# middle of a sync, a proxy that serves indices and not the pool, the network
# gone since): the prefix built stays in use until they are.
(cd "$work" && apt-get "${apt[@]}" -qq source --download-only "mosquitto=$revision") >>"$log" 2>&1 ||
  use_built "mosquitto $revision is listed, but its source package could not be fetched"
echo "install-deps: building libmosquitto $revision with our patches into $PREFIX"
dsc=$work/mosquitto_$revision.dsc
[ -f "$dsc" ] || fail "no $dsc after the fetch"
grep -qx "Version: $revision" "$dsc" || fail "the fetched source is not mosquitto $revision"

# Debian's patches first (dpkg-source applies its series), then ours.
dpkg-source -x "$dsc" "$work/src" >>"$log" 2>&1 ||
  fail "could not unpack mosquitto $revision with Debian's patches"
for p in "${patches[@]}"; do
  echo "applying $p" >>"$log"
  patch -d "$work/src" -p1 --forward --batch <"$p" >>"$log" 2>&1 ||
    fail "$(basename "$p") does not apply to mosquitto $revision"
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
printf 'mosquitto %s (upstream %s)\n' "$revision" "$UPSTREAM" >"$stage/.complete"
for p in "${patches[@]}"; do basename "$p"; done >>"$stage/.complete"
rm -rf "$PREFIX"
mv "$stage" "$PREFIX"
echo "install-deps: libmosquitto ready in $PREFIX"
