"""scripts/build-libmosquitto.sh without the network: the private source list it makes from the
machine's apt sources, the revision it builds and the prefix it gives CMake."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "..", "scripts", "build-libmosquitto.sh")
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
