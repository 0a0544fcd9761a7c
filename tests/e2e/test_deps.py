"""scripts/build-libmosquitto.sh without the network: the private source list it makes from the
machine's apt sources, the revision it builds and the prefix it gives CMake, and how it reads and
fetches from an archive served on 127.0.0.1, whole or with faults."""
import email.utils
import gzip
import hashlib
import http.server
import io
import os
import random
import re
import shutil
import socket
import subprocess
import tarfile
import tempfile
import threading
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
SCRIPT = os.path.join(ROOT, "scripts", "build-libmosquitto.sh")
APT_SOURCES = os.path.join(HERE, "..", "fixtures", "apt")

KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"


def machine_archives():
    """The first two archives this machine's own apt sources name (one twice when it names one),
    for the fixtures' @ARCHIVE@ and @SECURITY@: nothing is fetched from them."""
    uris = subprocess.run(["apt-get", "indextargets", "--no-release-info", "--format",
                           "$(REPO_URI)"], capture_output=True, text=True).stdout.split()
    uris = list(dict.fromkeys(u.rstrip("/") for u in uris))
    return (uris + uris)[:2]


ARCHIVES = machine_archives()
ARCHIVE, SECURITY = ARCHIVES if ARCHIVES else ("", "")
DEB_SRC_ENTRIES = f"""\
Types: deb-src
URIs: https://vendor.example/apt
Suites: stable
Components: main extra
Signed-By: /etc/apt/keyrings/vendor.gpg

Types: deb-src
URIs: http://local.example/apt
Suites: ./

Types: deb-src
URIs: http://ci.example/apt
Suites: bookworm
Components: main
Trusted: yes

Types: deb-src
URIs: {ARCHIVE}
Suites: bookworm
Components: main non-free-firmware
Signed-By: {KEYRING}

Types: deb-src
URIs: {ARCHIVE}
Suites: bookworm-updates
Components: main non-free-firmware
Signed-By: {KEYRING}

Types: deb-src
URIs: {SECURITY}
Suites: bookworm-security
Components: main non-free-firmware
Signed-By: {KEYRING}

Types: deb-src
URIs: https://tools.example/apt
Suites: bookworm
Components: main
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mDMEZmVrZXRvb2xzLmV4YW1wbGUgaXMgbm90IGEga2V5
 =AAAA
 -----END PGP PUBLIC KEY BLOCK-----

"""


def script(*args, stdin="", deps_dir=None):
    env = dict(os.environ)
    if deps_dir:
        env["CORVANTA_DEPS_DIR"] = deps_dir
    return subprocess.run(["bash", SCRIPT, *args], input=stdin, env=env, capture_output=True,
                          text=True, check=True).stdout


# Where permissions must bite, a run as root steps down to an unprivileged user; any other user
# is one already.
ROOT_USER = os.geteuid() == 0
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] if ROOT_USER else []
# The system's apt configuration and state, which no run of the script may change.
SYSTEM_APT = ("/etc/apt", "/var/lib/apt", "/var/cache/apt")


def listing(*roots):
    """Every path under the roots with its type, size, owner and modification time."""
    found = set()
    for root in roots:
        for folder, dirs, names in os.walk(root):
            for name in dirs + names:
                path = os.path.join(folder, name)
                st = os.lstat(path)
                found.add((path, st.st_mode, st.st_size, st.st_uid, st.st_mtime_ns))
    return found


class LeavesSystemAptAlone(unittest.TestCase):
    def setUp(self):
        before = listing(*SYSTEM_APT)
        self.addCleanup(lambda: self.assertEqual(listing(*SYSTEM_APT) ^ before, set(),
                                                 "the system's apt configuration or state changed"))


def open_to_all(path):
    """A temporary folder that the unprivileged user can read too (mkdtemp makes it 0700)."""
    os.chmod(path, 0o755)
    return path


LINK, FOLDER = object(), object()


def deb822(host, more=""):
    return (f"Types: deb\nURIs: http://{host}.example/apt\nSuites: bookworm\nComponents: main\n"
            + more).encode()


def lay_out(root, files):
    """Files under root: bytes (or bytes and a mode) are written, LINK makes a dangling symlink,
    FOLDER a folder."""
    for name, content in files.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if content is LINK:
            os.symlink(os.path.join(root, "nowhere"), path)
        elif content is FOLDER:
            os.mkdir(path)
        else:
            content, mode = content if isinstance(content, tuple) else (content, 0o644)
            with open(path, "wb") as f:
                f.write(content)
            os.chmod(path, mode)


def script_for_all(folder):
    """A copy of the script and the patches (the same recipe hash) that any user can run."""
    tree = os.path.join(folder, "tree")
    if not os.path.exists(tree):
        shutil.copytree(os.path.join(ROOT, "third_party", "libmosquitto"),
                        os.path.join(tree, "third_party", "libmosquitto"))
        os.makedirs(os.path.join(tree, "scripts"))
        shutil.copy(SCRIPT, os.path.join(tree, "scripts"))
    return os.path.join(tree, "scripts", "build-libmosquitto.sh")


def apt_reads(sources_list, source_parts, user=()):
    """The archive, suite and component of every index apt reads from these sources."""
    with tempfile.TemporaryDirectory() as lists:
        open_to_all(lists)
        out = subprocess.run(
            [*user, "apt-get", "-o", f"Dir::Etc::SourceList={sources_list}",
             "-o", f"Dir::Etc::SourceParts={source_parts}", "-o", f"Dir::State::Lists={lists}",
             "-o", "Dir::Cache::pkgcache=", "-o", "Dir::Cache::srcpkgcache=", "indextargets",
             "--no-release-info", "--format", "$(IDENTIFIER) $(REPO_URI) $(RELEASE) $(COMPONENT)"],
            capture_output=True, text=True, check=True).stdout
    targets = [line.split(None, 1)[1] for line in out.splitlines()
               if line.split()[0] in ("Packages", "Sources")]
    return list(dict.fromkeys(t.replace(" $(COMPONENT)", "") for t in targets))


@unittest.skipUnless(ARCHIVES, "the machine's apt sources name no archive")
class DebSrcEntries(unittest.TestCase):
    def setUp(self):
        # The fixtures with the machine's archives in them.
        self.sources = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.sources)
        shutil.copytree(APT_SOURCES, self.sources, dirs_exist_ok=True)
        for folder, _, names in os.walk(self.sources):
            for name in names:
                path = os.path.join(folder, name)
                with open(path) as f:
                    text = f.read().replace("@ARCHIVE@", ARCHIVE).replace("@SECURITY@", SECURITY)
                with open(path, "w") as f:
                    f.write(text)

    def test_one_entry_per_uri_and_suite_with_the_same_keyrings_and_options(self):
        # One-line and deb822 files, comments, a deb-src already there (not twice), a flat
        # repository, a key inline; a disabled stanza and a file apt does not read are left out.
        self.assertEqual(script("--sources-from", self.sources), DEB_SRC_ENTRIES)

    def test_apt_reads_the_list_as_meant(self):
        with tempfile.TemporaryDirectory() as d:
            os.mkdir(os.path.join(d, "lists"))
            with open(os.path.join(d, "deb-src.sources"), "w") as f:
                f.write(DEB_SRC_ENTRIES)
            private = ["-o", "Dir::Etc::SourceList=/dev/null", "-o", f"Dir::Etc::SourceParts={d}",
                       "-o", f"Dir::State::Lists={d}/lists", "-o", "Dir::Cache::pkgcache=",
                       "-o", "Dir::Cache::srcpkgcache="]
            got = subprocess.run(["apt-get", *private, "indextargets", "--no-release-info",
                                  "--format", "$(DESCRIPTION)"],
                                 capture_output=True, text=True, check=True).stdout
        self.assertEqual(got.splitlines(), [
            "https://vendor.example/apt stable/main Sources",
            "https://vendor.example/apt stable/extra Sources",
            "http://local.example/apt ./ Sources",
            "http://ci.example/apt bookworm/main Sources",
            f"{ARCHIVE} bookworm/main Sources",
            f"{ARCHIVE} bookworm/non-free-firmware Sources",
            f"{ARCHIVE} bookworm-updates/main Sources",
            f"{ARCHIVE} bookworm-updates/non-free-firmware Sources",
            f"{SECURITY} bookworm-security/main Sources",
            f"{SECURITY} bookworm-security/non-free-firmware Sources",
            "https://tools.example/apt bookworm/main Sources",
        ])

    def test_no_sources_list_and_no_parts(self):
        with tempfile.TemporaryDirectory() as d:
            self.assertEqual(script("--sources-from", d), "")


class SourceFiles(LeavesSystemAptAlone):
    """The deb-src entries cover what apt itself reads from the machine's sources, no more, no less:
    apt is asked what it reads from each fixture and from the entries made of it."""
    CASES = [
        ("a Latin-1 byte in a comment",
         {"sources.list": b"# Caf\xe9 du Nord mirror\ndeb http://cafe.example/apt bookworm main\n"},
         ["http://cafe.example/apt/ bookworm main"], ()),
        ("a dangling link, a folder and an unreadable file are passed over",
         {"sources.list": LINK, "sources.list.d/gone.list": LINK,
          "sources.list.d/dir.sources": FOLDER,
          "sources.list.d/secret.list": (b"deb http://secret.example/apt bookworm main\n", 0o000),
          "sources.list.d/read.sources": deb822("read")},
         ["http://read.example/apt/ bookworm main"], NOBODY),
        ("names apt does not read",
         {"sources.list.d/with space.sources": deb822("space"),
          "sources.list.d/.hidden.sources": deb822("hidden"),
          "sources.list.d/old.sources.save": deb822("save"),
          "sources.list.d/LOUD.SOURCES": deb822("loud"),
          "sources.list.d/backup~.sources": deb822("backup"),
          "sources.list.d/a+b.sources": deb822("plus"),
          "sources.list.d/caf\u00e9.sources": deb822("accent"),
          "sources.list.d/a:b_c-d.1.sources": deb822("read")},
         ["http://read.example/apt/ bookworm main"], ()),
        ("a line of blanks inside a stanza",
         {"sources.list.d/blanks.sources":
          b"Types: deb\nURIs: http://blanks.example/apt\n \t\nSuites: bookworm\nComponents: main\n\n"
          b"Types: deb\nURIs: http://off.example/apt\nSuites: bookworm\nComponents: main\n  \n"
          b"Enabled: no\n"},
         ["http://blanks.example/apt/ bookworm main"], ()),
        ("apt's words for false and for true",
         {"sources.list.d/enabled.sources": b"\n".join(
             deb822(word, f"Enabled: {value}\n") for word, value in [
                 ("false", "false"), ("off", "Off"), ("without", "without"), ("disable", "disable"),
                 ("zero", "0"), ("hex-zero", "0x0"), ("no", "NO"), ("true", "true"), ("on", "on"),
                 ("one", "1"), ("not-a-word", "maybe")])},
         [f"http://{word}.example/apt/ bookworm main"
          for word in ["true", "on", "one", "not-a-word"]], ()),
    ]

    def test_what_apt_reads(self):
        for name, files, want, user in self.CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as d:
                machine, made = os.path.join(open_to_all(d), "machine"), os.path.join(d, "made")
                os.makedirs(os.path.join(machine, "sources.list.d"))
                os.mkdir(made)
                lay_out(machine, files)
                self.assertEqual(apt_reads(f"{machine}/sources.list", f"{machine}/sources.list.d",
                                           user), want, "the fixture")
                entries = subprocess.run(
                    [*user, "bash", script_for_all(d), "--sources-from", machine],
                    capture_output=True, check=True).stdout
                with open(os.path.join(made, "deb-src.sources"), "wb") as f:
                    f.write(entries)
                self.assertEqual(apt_reads("/dev/null", made), want)


class Revision(unittest.TestCase):
    CASES = [
        ("the newest Debian revision, compared as versions",
         ["2.0.11-1.2+deb12u1", "2.0.11-1.2+deb12u2", "2.0.11-1.2+deb12u10", "2.0.18-1"],
         "2.0.11-1.2+deb12u10"),
        ("a backport sorts before its release", ["2.0.11-1.2~bpo11+1", "2.0.11-1.2"], "2.0.11-1.2"),
        ("other upstream versions only", ["2.0.18-1", "2.0.110-1"], ""),
        ("nothing offered", [], ""),
    ]

    def test_newest_revision_of_the_upstream_version(self):
        for name, offered, want in self.CASES:
            with self.subTest(name):
                got = script("--pick", stdin="".join(v + "\n" for v in offered))
                self.assertEqual(got.strip(), want)


class Prefix(unittest.TestCase):
    def test_newest_complete_revision_of_this_recipe(self):
        with tempfile.TemporaryDirectory() as deps:
            unbuilt = script("--prefix", deps_dir=deps).strip()
            m = re.fullmatch(re.escape(deps) + r"/libmosquitto-none-([0-9a-f]{16})", unbuilt)
            self.assertIsNotNone(m, unbuilt)
            self.assertFalse(os.path.exists(unbuilt))
            recipe = m.group(1)

            def build(revision, hash_=recipe, complete=True):
                prefix = os.path.join(deps, f"libmosquitto-{revision}-{hash_}")
                os.makedirs(prefix)
                if complete:
                    with open(os.path.join(prefix, ".complete"), "w") as f:
                        f.write(f"mosquitto {revision} (upstream 2.0.11)\n0001-a.patch\n")
                return prefix

            build("2.0.11-1.2+deb12u9")
            want = build("2.0.11-1.2+deb12u10")
            cut_short = build("2.0.11-1.2+deb12u11", complete=False)
            build("2.0.11-1.2+deb12u12", hash_="0123456789abcdef")  # other patches
            self.assertEqual(script("--prefix", deps_dir=deps).strip(), want)
            # The build finishes: the next configure takes it.
            with open(os.path.join(cut_short, ".complete"), "w") as f:
                f.write("mosquitto 2.0.11-1.2+deb12u11 (upstream 2.0.11)\n")
            self.assertEqual(script("--prefix", deps_dir=deps).strip(), cut_short)


def tarball(members, compression):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:" + compression) as t:
        for name, data in members.items():
            info = tarfile.TarInfo(name)
            info.size, info.mtime = len(data), 1700000000
            t.addfile(info, io.BytesIO(data))
    return out.getvalue()


def checksums(files):
    """The Files and Checksums-Sha256 fields of a .dsc or a Sources stanza."""
    md5 = "".join(f" {hashlib.md5(d).hexdigest()} {len(d)} {n}\n" for n, d in files.items())
    sha256 = "".join(f" {hashlib.sha256(d).hexdigest()} {len(d)} {n}\n" for n, d in files.items())
    return f"Files:\n{md5}Checksums-Sha256:\n{sha256}"


# How long the script waits on a source from which nothing arrives.
STALL = 15
ORIG = "pool/main/m/mosquitto/mosquitto_2.0.11.orig.tar.gz"
# Of a few hundred kB, so that a download cut after 100 kB is cut in the middle.
ORIG_TARBALL = tarball({"mosquitto-2.0.11/README": random.Random(11).randbytes(300_000)}, "gz")


def source_package(version):
    """The Sources stanza and the pool files of a mosquitto source package that dpkg-source
    unpacks; our patches do not apply to it."""
    upstream = version.split("-")[0]
    orig = (ORIG_TARBALL if upstream == "2.0.11"
            else tarball({f"mosquitto-{upstream}/README": b""}, "gz"))
    changelog = (f"mosquitto ({version}) bookworm; urgency=medium\n\n  * A test package.\n\n"
                 f" -- Test <test@example.org>  Mon, 01 Jan 2024 00:00:00 +0000\n").encode()
    tarballs = {f"mosquitto_{upstream}.orig.tar.gz": orig,
                f"mosquitto_{version}.debian.tar.xz": tarball(
                    {"debian/source/format": b"3.0 (quilt)\n", "debian/changelog": changelog}, "xz")}
    dsc = (f"Format: 3.0 (quilt)\nSource: mosquitto\nBinary: mosquitto\nArchitecture: any\n"
           f"Version: {version}\nMaintainer: Test <test@example.org>\n{checksums(tarballs)}")
    files = {f"mosquitto_{version}.dsc": dsc.encode(), **tarballs}
    stanza = (f"Package: mosquitto\nBinary: mosquitto\nVersion: {version}\n"
              f"Maintainer: Test <test@example.org>\nArchitecture: any\nFormat: 3.0 (quilt)\n"
              f"Directory: pool/main/m/mosquitto\n{checksums(files)}")
    return stanza, {f"pool/main/m/mosquitto/{name}": data for name, data in files.items()}


def entry(uri, *suites):
    """A deb entry of the machine's sources, trusted: the test archives are not signed."""
    return f"Types: deb\nURIs: {uri}\nSuites: {' '.join(suites)}\nComponents: main\nTrusted: yes\n"


class Archive:
    """A Debian archive on 127.0.0.1 holding mosquitto source packages, unsigned (its sources are
    trusted), with Last-Modified and If-Modified-Since as mirrors have them. Faults on demand: a
    path cut once after some bytes, path prefixes answered 404. Every request is recorded."""

    def __init__(self, test):
        self.files, self.mtimes, self.requests = {}, {}, []
        self.cut, self.missing = {}, ()
        archive = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *_):
                pass

            def do_GET(self):
                path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path).lstrip("/")
                data, mtime = archive.files.get(path), archive.mtimes.get(path)
                since = self.headers.get("If-Modified-Since")
                if data is None or path.startswith(archive.missing):
                    status, data = 404, b""
                elif since and email.utils.parsedate_to_datetime(since).timestamp() >= mtime:
                    status, data = 304, b""
                else:
                    status = 200
                # Once: the rest of the file is lost with the connection.
                sent = archive.cut.pop(path, len(data)) if status == 200 else 0
                archive.requests.append((path, status, sent))
                self.send_response(status)
                if status != 304:
                    self.send_header("Content-Length", str(len(data)))
                if mtime:
                    self.send_header("Last-Modified", email.utils.formatdate(mtime, usegmt=True))
                self.end_headers()
                self.wfile.write(data[:sent])
                if sent < len(data):
                    self.wfile.flush()
                    self.connection.shutdown(socket.SHUT_RDWR)
                    self.close_connection = True

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        test.addCleanup(self.server.server_close)
        test.addCleanup(self.server.shutdown)
        self.uri = f"http://127.0.0.1:{self.server.server_port}/apt"

    def publish(self, suite, versions, mtime=1700000000):
        """The suite's Release and Sources index listing these versions, and their pool files."""
        stanzas, files = [], {}
        for version in versions:
            stanza, pool = source_package(version)
            stanzas.append(stanza)
            files.update(pool)
        sources = "\n".join(stanzas).encode()
        # Served compressed alone, as Debian's mirrors do: a cut download has no other form to
        # fall back on.
        indices = {"main/source/Sources": sources, "main/source/Sources.gz": gzip.compress(sources)}
        sha256 = "".join(f" {hashlib.sha256(d).hexdigest()} {len(d)} {n}\n"
                         for n, d in indices.items())
        date = email.utils.formatdate(mtime, usegmt=True)
        files[f"dists/{suite}/Release"] = (f"Suite: {suite}\nCodename: {suite}\nDate: {date}\n"
                                           f"Components: main\nSHA256:\n{sha256}").encode()
        files[f"dists/{suite}/main/source/Sources.gz"] = indices["main/source/Sources.gz"]
        for name, data in files.items():
            self.files["apt/" + name], self.mtimes["apt/" + name] = data, mtime

    def entry(self, *suites):
        return entry(self.uri, *suites)

    def fetched(self, path):
        """What was sent of a path in each request for it."""
        return [(status, sent) for p, status, sent in self.requests if p == "apt/" + path]


class Machine:
    """The apt configuration the script is run under: the sources it reads from a folder of its
    own, and a state and a cache of its own, where a path the script left relative would land
    instead of in the system's; with a deps folder."""

    def __init__(self, test, entries=""):
        self.dir = open_to_all(tempfile.mkdtemp())
        test.addCleanup(shutil.rmtree, self.dir)
        self.deps = os.path.join(self.dir, "deps")
        os.makedirs(os.path.join(self.dir, "sources.list.d"))
        self.apt_conf = os.path.join(self.dir, "apt.conf")
        with open(self.apt_conf, "w") as f:
            f.write(f'Dir::Etc::SourceList "{self.dir}/sources.list";\n'
                    f'Dir::Etc::SourceParts "{self.dir}/sources.list.d";\n'
                    f'Dir::State "{self.dir}/state/";\nDir::Cache "{self.dir}/cache/";\n')
        self.sources(entries)

    def sources(self, entries):
        with open(os.path.join(self.dir, "sources.list.d", "test.sources"), "w") as f:
            f.write(entries)

    def run(self, *args, deps=None, cwd=None, user=(), timeout=60, **env):
        """The script's exit code and its stdout and stderr together."""
        env = dict(os.environ, APT_CONFIG=self.apt_conf, CORVANTA_DEPS_DIR=deps or self.deps, **env)
        script = script_for_all(self.dir) if user else SCRIPT
        p = subprocess.run([*user, "bash", script, *args], env=env, cwd=cwd or self.dir,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                           timeout=timeout)
        return p.returncode, p.stdout

    def built(self, revision):
        """A complete prefix of this recipe, as a build leaves it."""
        with tempfile.TemporaryDirectory() as empty:
            unbuilt = os.path.basename(self.run("--prefix", deps=empty)[1].strip())
        prefix = os.path.join(self.deps, unbuilt.replace("-none-", f"-{revision}-"))
        os.makedirs(prefix)
        with open(os.path.join(prefix, ".complete"), "w") as f:
            f.write(f"mosquitto {revision} (upstream 2.0.11)\n")
        return prefix


class Stalled:
    """A source on 127.0.0.1 that takes connections and never answers."""

    def __init__(self, test):
        self.socket = socket.create_server(("127.0.0.1", 0), backlog=64)
        test.addCleanup(self.socket.close)
        self.uri = f"http://127.0.0.1:{self.socket.getsockname()[1]}/apt"

    def entry(self, *suites):
        return entry(self.uri, *suites)


def unpacked(revision):
    """What the script says when it fetched and unpacked the fake package."""
    return f"does not apply to mosquitto {revision}"


class Fetch(LeavesSystemAptAlone):
    def setUp(self):
        super().setUp()
        self.archive = Archive(self)
        self.archive.publish("bookworm", ["2.0.11-1.2+deb12u8", "2.0.11-1.2+deb12u9"])
        self.machine = Machine(self, self.archive.entry("bookworm"))

    def test_a_download_cut_once_is_tried_again(self):
        for name, path in [("the orig tarball", ORIG),
                           ("the source index", "dists/bookworm/main/source/Sources.gz")]:
            with self.subTest(name):
                shutil.rmtree(self.machine.deps, ignore_errors=True)
                self.archive.requests.clear()
                cut = min(100_000, len(self.archive.files["apt/" + path]) // 2)
                self.archive.cut["apt/" + path] = cut
                code, out = self.machine.run()
                self.assertIn(unpacked("2.0.11-1.2+deb12u9"), out)
                self.assertEqual(self.archive.fetched(path)[0], (200, cut), "cut")

    def test_a_listed_revision_whose_files_cannot_be_fetched(self):
        # A mirror in the middle of a sync, or a proxy that serves the indices and not the pool.
        self.archive.missing = ("apt/pool/",)
        code, out = self.machine.run()
        self.assertNotEqual(code, 0)
        self.assertIn("mosquitto 2.0.11-1.2+deb12u9 is listed, but its source package could not be "
                      "fetched, and none is built", out)
        self.machine.built("2.0.11-1.2+deb12u7")
        newest = self.machine.built("2.0.11-1.2+deb12u8")
        code, out = self.machine.run()
        self.assertEqual(code, 0, out)
        # One line: which prefix, and why.
        self.assertRegex(out, rf"\A[^\n]*deb12u9[^\n]*; using libmosquitto 2\.0\.11-1\.2\+deb12u8 "
                              rf"in {re.escape(newest)} as it is\n\Z")

    def test_a_relative_deps_folder_is_taken_from_the_working_folder(self):
        here = self.machine.dir
        code, out = self.machine.run(deps="reldeps", cwd=here)
        self.assertIn(unpacked("2.0.11-1.2+deb12u9"), out)
        # apt takes a relative path from its own folders: nothing may land there.
        self.assertEqual(listing(os.path.join(here, "state"), os.path.join(here, "cache")), set())
        prefix = self.machine.run("--prefix", deps="reldeps", cwd=here)[1].strip()
        self.assertEqual(os.path.dirname(prefix), os.path.join(here, "reldeps"))

    @unittest.skipUnless(ROOT_USER, "the deps folder is root's")
    def test_a_prefix_in_a_folder_the_user_cannot_write(self):
        # Built by root (in a container image, a shared cache) and used by a user.
        os.mkdir(self.machine.deps)
        open(os.path.join(self.machine.deps, ".libmosquitto.lock"), "w").close()
        home = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, home)
        os.chown(home, 65534, 65534)
        code, out = self.machine.run(user=NOBODY, HOME=home)
        self.assertNotEqual(code, 0)
        self.assertIn(f"{self.machine.deps} cannot be written", out)
        self.assertIn("none is built", out)
        prefix = self.machine.built("2.0.11-1.2+deb12u8")
        code, out = self.machine.run(user=NOBODY, HOME=home)
        self.assertEqual(code, 0, out)
        self.assertRegex(out, rf"\A[^\n]*cannot be written[^\n]*; using libmosquitto "
                              rf"2\.0\.11-1\.2\+deb12u8 in {re.escape(prefix)} as it is\n\Z")

    def test_the_lists_are_kept_and_only_what_changed_is_fetched(self):
        self.machine.run()
        self.archive.requests.clear()
        code, out = self.machine.run()
        self.assertIn(unpacked("2.0.11-1.2+deb12u9"), out)
        indices = [(path, status) for path, status, _ in self.archive.requests if "/dists/" in path]
        self.assertEqual(sorted(indices), [("apt/dists/bookworm/InRelease", 404),
                                           ("apt/dists/bookworm/Release", 304),
                                           ("apt/dists/bookworm/Release.gpg", 404)])
        self.archive.publish("bookworm", ["2.0.11-1.2+deb12u10"], mtime=1700000100)
        code, out = self.machine.run()
        self.assertIn(unpacked("2.0.11-1.2+deb12u10"), out)

    def test_a_stalled_source_is_passed_over(self):
        stalled = Stalled(self)
        self.machine.sources(stalled.entry("bookworm", "bookworm-updates", "bookworm-security")
                             + "\n" + self.archive.entry("bookworm"))
        start = time.monotonic()
        code, out = self.machine.run(timeout=120)
        self.assertIn(unpacked("2.0.11-1.2+deb12u9"), out)
        # Three suites of 20 s each without the bound; under a loaded machine, room to spare.
        self.assertLess(time.monotonic() - start, 3 * STALL)

    def test_the_work_folder_of_a_killed_run_is_removed(self):
        killed = os.path.join(self.machine.deps, ".build.Killed")
        os.makedirs(os.path.join(killed, "src"))
        self.machine.run()
        self.assertEqual([n for n in os.listdir(self.machine.deps) if n.startswith(".build")], [])


class Makefile(unittest.TestCase):
    def test_make_test_runs_the_deps_step_once(self):
        # The sanitizer build comes after the plain one in the same run. Not the variables of a
        # make this test may run under.
        env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
        steps = subprocess.run(["make", "-n", "-C", ROOT, "test"], env=env, capture_output=True,
                               text=True, check=True).stdout
        self.assertEqual(steps.count("scripts/install-deps.sh"), 1, steps)


class Unbuildable(LeavesSystemAptAlone):
    """What the script says when it finds nothing to build and none is built."""

    def test_what_was_read_and_what_was_not(self):
        archive = Archive(self)
        archive.publish("bookworm", ["2.0.18-1"])
        with socket.create_server(("127.0.0.1", 0)) as s:
            refused = f"http://127.0.0.1:{s.getsockname()[1]}/apt"
        unreachable = entry(refused, "bookworm")
        for name, entries, said, unsaid in [
            ("nothing can be reached", unreachable,
             ["no source index could be read through the deb-src entries made from the deb entries "
              "of the machine's apt sources", f"not read: {refused} bookworm (", "none is built"],
             ["'deb-src' URIs"]),
            ("another upstream version alone", archive.entry("bookworm") + "\n" + unreachable,
             ["the source indices read offer mosquitto 2.0.18-1, not 2.0.11",
              f"not read: {refused} bookworm ("],
             ["could be read"]),
        ]:
            with self.subTest(name):
                code, out = Machine(self, entries).run()
                self.assertNotEqual(code, 0)
                first = out.splitlines()[0]
                for words in said:
                    self.assertIn(words, first)
                for words in unsaid:
                    self.assertNotIn(words, out)
