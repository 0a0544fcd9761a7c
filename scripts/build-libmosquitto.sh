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
# CORVANTA_DEPS_DIR overrides where prefixes live (default ~/.cache/corvanta-edge),
# beside the source lists kept from run to run (apt-lists/).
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
        elif line[0] in " \t":
            # A multi-line value (an inline key); a line of blanks goes on with
            # it, as it does not end the stanza.
            if key:
                fields[key][1] += "\n" + line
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

# Reads the source index of each entry made by deb_src_entries ($1) on its own,
# into lists kept from run to run under $2 (one folder for each entry, named
# by a hash of it), so that apt fetches only what changed: the Release file,
# or a 304 for it, when nothing did. A source from which nothing arrives for
# STALL seconds is ended, and the whole read at WHOLE seconds, each without
# losing what the others read (apt keeps nothing of a read it did not finish);
# the lists from before stand in for it. $3 gets a view of all the lists for
# apt-cache and apt-get source (the entries, and links to the kept files), and
# $3/unread names the sources of which no index is at hand. The rest of the
# arguments are apt's options.
read_sources() {
  python3 - "$@" <<'EOF'
import glob, hashlib, os, re, shutil, subprocess, sys, time

ENTRIES, KEPT, VIEW, *APT = sys.argv[1:]
# apt waits 10 s on a connection that sends nothing, then tries it again; a
# first read of some 10 MB of indices keeps sending all the while, and is done
# in 120 s on a link down to 0.7 Mbit/s (a download cut short goes on from
# where it stopped at the next run).
STALL, WHOLE = 15, 120

with open(ENTRIES, "rb") as f:
    entries = [e + b"\n" for e in f.read().split(b"\n\n") if e.strip()]
sources = {hashlib.sha256(e).hexdigest()[:16]: e for e in entries}
os.makedirs(KEPT, exist_ok=True)
for key in set(os.listdir(KEPT)) - set(sources):
    shutil.rmtree(os.path.join(KEPT, key))  # a source the machine no longer has


def field(entry, name):
    for line in entry.decode("utf-8", "replace").splitlines():
        if line.startswith(name + ":"):
            return line.partition(":")[2].strip()


def seen(lists):
    """What apt has written so far: it writes a download as it arrives."""
    found = []
    for folder in (lists, os.path.join(lists, "partial")):
        for e in os.scandir(folder):
            try:
                found.append((e.name, e.stat().st_size, e.stat().st_mtime_ns))
            except FileNotFoundError:
                pass  # moved into place meanwhile
    return sorted(found)


reads = {}
for key, entry in sources.items():
    folder = os.path.join(KEPT, key)
    lists = os.path.join(folder, "lists")
    os.makedirs(os.path.join(lists, "partial"), exist_ok=True)
    with open(os.path.join(folder, "source.sources"), "wb") as f:
        f.write(entry)
    log = open(os.path.join(VIEW, key + ".log"), "w+")
    apt = subprocess.Popen(
        ["apt-get", *APT, "-o", f"Dir::Etc::SourceParts={folder}",
         "-o", f"Dir::State::Lists={lists}", "-o", "Acquire::Retries::Delay=false", "-q", "update"],
        stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    reads[key] = {"apt": apt, "log": log, "lists": lists, "seen": seen(lists),
                  "last": time.monotonic()}
start = time.monotonic()
try:
    while any(r["apt"].poll() is None for r in reads.values()):
        time.sleep(0.25)
        now = time.monotonic()
        for r in reads.values():
            if r["apt"].poll() is not None:
                continue
            now_seen = seen(r["lists"])
            if now_seen != r["seen"]:
                r["seen"], r["last"] = now_seen, now
            if now - r["last"] > STALL:
                r["ended"] = f"nothing came for {STALL} s"
            elif now - start > WHOLE:
                r["ended"] = f"not done in {WHOLE} s"
            else:
                continue
            r["apt"].terminate()
            try:
                r["apt"].wait(5)
            except subprocess.TimeoutExpired:
                r["apt"].kill()
                r["apt"].wait()
finally:
    for r in reads.values():
        if r["apt"].poll() is None:
            r["apt"].kill()

os.makedirs(os.path.join(VIEW, "lists", "partial"), exist_ok=True)
with open(os.path.join(VIEW, "deb-src.sources"), "wb") as f:
    f.write(b"".join(e + b"\n" for e in sources.values()))
unread = []
for key, r in reads.items():
    r["log"].seek(0)
    said = r["log"].read()
    failed = [re.sub(r"^.: (Failed to fetch \S+ +)?", "", line) for line in said.splitlines()
              if line.startswith(("W: Failed", "E: "))]
    indices = [p for p in glob.glob(os.path.join(r["lists"], "*"))
               if os.path.isfile(p) and os.path.basename(p) != "lock"]
    for p in indices:
        link = os.path.join(VIEW, "lists", os.path.basename(p))
        if not os.path.lexists(link):  # two entries of one suite share its Release
            os.symlink(p, link)
    name = f'{field(sources[key], "URIs")} {field(sources[key], "Suites")}'
    why = r.get("ended") or (failed[0] if failed else "")
    if not any("_Sources" in os.path.basename(p) for p in indices):
        unread.append(f"{name} ({why or 'its Release names no source index'})")
    stands_in = "; the index read before stands in" if why and indices else ""
    print(f"== {name}: {'not read: ' + why if why else 'read'}{stands_in}")
    print(said, end="")
with open(os.path.join(VIEW, "unread"), "w") as f:
    f.writelines(u + "\n" for u in unread)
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
  user=$(id -un 2>/dev/null || id -u)
  use_built "$DEPS_DIR cannot be written by $user, so nothing can be built there"
fi
[ -e "$DEPS_DIR/.libmosquitto.lock" ] || : >"$DEPS_DIR/.libmosquitto.lock"
exec 9<"$DEPS_DIR/.libmosquitto.lock"
flock 9

# A run that was killed leaves its work folder; none is in use while the lock
# is held. One that another user left, and this one cannot remove, stays.
rm -rf "$DEPS_DIR"/.build.* 2>/dev/null || true
work=$(mktemp -d "$DEPS_DIR/.build.XXXXXX")
trap 'rm -rf "$work"' EXIT
log=$work/log

# The source index, read through private lists kept in the deps folder: the
# system's apt sources, lists and caches stay as they are. A source that cannot
# be read (a host out of reach, no source index) is passed over; short
# time-outs keep a machine without the network from waiting long. A download
# that breaks off is tried again as apt does (a mirror that drops a connection
# now and then); an index at once, so that a host out of reach is not waited
# for. apt checks the files against the signed index.
mkdir -p "$work/apt" "$work/archives/partial"
eval "$(apt-config shell LIST Dir::Etc::SourceList/f PARTS Dir::Etc::SourceParts/d)"
deb_src_entries "$LIST" "$PARTS" >"$work/deb-src.sources"
apt=(-o Dir::Etc::SourceList=/dev/null -o Dir::Cache::archives="$work/archives"
  -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache= -o APT::Sandbox::User=root
  -o Acquire::http::Timeout=10 -o Acquire::https::Timeout=10)
read_sources "$work/deb-src.sources" "$DEPS_DIR/apt-lists" "$work/apt" "${apt[@]}" >"$log" 2>&1 ||
  fail "could not read the source indices"
apt+=(-o Dir::Etc::SourceParts="$work/apt" -o Dir::State::Lists="$work/apt/lists")
# apt-cache asks for deb-src lines in sources.list when it has no source index:
# it is not asked then, as that would invite editing the system's lists.
indices=("$work"/apt/lists/*_Sources*)
offered=
if [ ${#indices[@]} -gt 0 ]; then
  offered=$(
    { apt-cache "${apt[@]}" showsrc --only-source mosquitto 2>>"$log" || true; } |
      sed -n 's/^Version: //p' | sort -uV
  )
fi
revision=$(newest_revision <<<"$offered")
if [ -z "$revision" ]; then
  if [ ! -s "$work/deb-src.sources" ]; then
    why="the machine's apt sources ($LIST, $PARTS) have no deb entries to make deb-src entries of"
  elif [ ${#indices[@]} -eq 0 ]; then
    why="no source index could be read through the deb-src entries made from the deb entries of"
    why+=" the machine's apt sources ($LIST, $PARTS)"
  elif [ -z "$offered" ]; then
    why="the source indices read offer no mosquitto"
  else
    why="the source indices read offer mosquitto ${offered//$'\n'/, }, not $UPSTREAM"
  fi
  unread=$(<"$work/apt/unread")
  use_built "$why${unread:+; not read: ${unread//$'\n'/; }}"
fi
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
