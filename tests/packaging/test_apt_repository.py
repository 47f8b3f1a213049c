#!/usr/bin/env python3
"""The signed APT repository that ervo-release writes, as apt sees it: this version's package and the next one's,
made with the repository's address and key, put into a repository by `ervo-release apt` and served over loopback
HTTPS (inside with-test-net: studio.test is this run's loopback address, the test CA is trusted). apt installs the
older version from it, `apt-get update && apt-get upgrade` through the package's own source brings the newer one,
tampered indices and signatures make `apt-get update` refuse, and a purge leaves nothing of the package, its source
and key included.

  test_apt_repository.py --release-tool ERVO_RELEASE --build BUILD --version V --next-build NEXT_BUILD
                         --next-version NEXT_V --scratch FOLDER

Needs root (exits 77, CTest's skip, otherwise). The machine is never changed: the test runs again in a private mount
namespace where /etc, /usr and /var are overlays whose changes live in a tmpfs, and /tmp is a tmpfs of its own, so
that apt and dpkg change only the test's view and everything is gone when the test ends, however it ends. Its files
are in FOLDER. Around that run it checks that the machine's /etc/apt and the package's state in dpkg's database are
as they were.
"""

import argparse
import contextlib
import gzip
import hashlib
import lzma
import os
import re
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from https_server import TestServer  # noqa: E402
from machine_lock import INSTALL_LOCK, machine_wide_lock  # noqa: E402
import private_tmp  # noqa: E402

PACKAGE = "ervo-studio"
SOURCE_FILE = "/etc/apt/sources.list.d/ervo-studio.sources"
KEYRING_FILE = "/usr/share/keyrings/ervo-studio-archive-keyring.gpg"
BOOTSTRAP_SOURCE = "/etc/apt/sources.list.d/ervo-test-bootstrap.sources"
REPOSITORY_ADDRESS = "https://studio.test/apt"
REPOSITORY_PATH = "/apt"
ARCH = subprocess.run(["dpkg", "--print-architecture"], stdout=subprocess.PIPE, text=True).stdout.strip()
PACKAGES_INDEX = "dists/stable/main/binary-%s/Packages" % ARCH
INSIDE = "ERVO_APT_TEST_INSIDE"
OVERLAID = ("/etc", "/usr", "/var")
# Every worktree's suite on this machine installs the same package (test_deb.py's Installed case): while this test
# holds INSTALL_LOCK, none of them changes the package's state underneath the overlay.
PASSWORD = "apt repository test password\n"
PROXY_VARIABLES = ("HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy",
                   "NO_PROXY", "no_proxy")


def parse_arguments(argv):
    parser = argparse.ArgumentParser()
    for name in ("release-tool", "build", "version", "next-build", "next-version", "scratch"):
        parser.add_argument("--" + name, required=True)
    return parser.parse_known_args(argv)


ARGS, TEST_NAMES = parse_arguments(sys.argv[1:])


def run(args, **kwargs):
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=900, **kwargs)


def must(args, **kwargs):
    result = run(args, **kwargs)
    if result.returncode != 0:
        raise AssertionError("%r failed (%d): %s%s" % (args, result.returncode, result.stdout, result.stderr))
    return result


def dpkg_version(name):
    """The installed version of `name`, or None."""
    result = run(["dpkg-query", "--show", "--showformat", "${db:Status-Status} ${Version}", name])
    if result.returncode != 0:
        return None
    status, _, version = result.stdout.strip().partition(" ")
    return version if status == "installed" else (None if status in ("", "not-installed") else status)


def known_to_dpkg(name):
    result = run(["dpkg-query", "--show", "--showformat", "${db:Status-Status}", name])
    return result.returncode == 0 and result.stdout.strip() not in ("", "not-installed")


# --- outside: the machine's state around the isolated run ------------------------------------------------------

def machine_apt_state():
    """Every entry under /etc/apt (type, mode, link target or content digest) and the package's dpkg state."""
    entries = {}
    for folder, folders, files in os.walk("/etc/apt"):
        folders.sort()
        for name in sorted(folders + files):
            path = os.path.join(folder, name)
            info = os.lstat(path)
            if os.path.islink(path):
                what = "link " + os.readlink(path)
            elif os.path.isfile(path):
                with open(path, "rb") as data:
                    what = hashlib.sha256(data.read()).hexdigest()
            else:
                what = "dir"
            entries[path] = (info.st_mode, what)
    entries["dpkg " + PACKAGE] = run(["dpkg-query", "--show", "--showformat", "${db:Status-Abbrev} ${Version}",
                                      PACKAGE]).stdout
    return entries


def run_isolated():
    """Runs this file again in a private mount namespace; returns its exit status after checking the machine."""
    if os.geteuid() != 0:
        print("skipped: apt and dpkg in a private mount namespace need root (as in CI)")
        return 77
    if not os.environ.get("ERVO_TEST_ADDR"):
        print("needs tests/support/with-test-net")
        return 1
    with machine_wide_lock(INSTALL_LOCK):
        if known_to_dpkg(PACKAGE):
            print("skipped: %s is installed on this machine; its files would hide the test's" % PACKAGE)
            return 77
        before = machine_apt_state()
        status = subprocess.call(["unshare", "--mount", "--propagation", "private", sys.executable,
                                  os.path.abspath(__file__)] + sys.argv[1:], env=dict(os.environ, **{INSIDE: "1"}))
        after = machine_apt_state()
    if before != after:
        changed = sorted(set(before.items()) ^ set(after.items()))
        print("the machine's apt configuration or package state changed: %r" % changed)
        return 1
    return status


# --- inside: the private view of the system --------------------------------------------------------------------

def mount(*args):
    must(["mount"] + list(args))


def isolate_system(layers):
    """Overlays /etc, /usr and /var with changes kept in the tmpfs `layers`, gives /tmp a tmpfs, and keeps the test
    network's host names and trusted authority (bind-mounted files that the overlay of /etc would hide)."""
    with open("/etc/hosts", "rb") as hosts:
        test_hosts = hosts.read()
    with open("/etc/ssl/certs/ca-certificates.crt", "rb") as bundle:
        test_bundle = bundle.read()
    os.makedirs(layers, exist_ok=True)
    mount("-t", "tmpfs", "-o", "mode=0755", "ervo-apt-test-layers", layers)
    for folder in OVERLAID:
        upper = os.path.join(layers, "upper" + folder)
        work = os.path.join(layers, "work" + folder)
        os.makedirs(upper)
        os.makedirs(work)
        mount("-t", "overlay", "ervo-apt-test-" + folder[1:], "-o",
              "lowerdir=%s,upperdir=%s,workdir=%s" % (folder, upper, work), folder)
    # A checkout under /tmp (a clone, say) keeps its build, its release tool and this test's scratch files.
    in_use = [os.path.abspath(__file__), ARGS.release_tool, ARGS.build, ARGS.next_build, ARGS.scratch]
    in_use += [os.environ[name] for name in ("ERVO_TEST_CA_DIR",) if os.environ.get(name)]
    private_tmp.mount_tmpfs_keeping("/tmp", in_use, "mode=1777", source="ervo-apt-test-tmp")
    with open("/etc/hosts", "wb") as hosts:
        hosts.write(test_hosts)
    with open("/etc/ssl/certs/ca-certificates.crt", "wb") as bundle:
        bundle.write(test_bundle)


def apt_sees_only_the_test_repository():
    """The view's apt: no source of the machine's, no cached lists, no proxy; one language, no extra indices."""
    with contextlib.suppress(FileNotFoundError):
        os.remove("/etc/apt/sources.list")
    for name in os.listdir("/etc/apt/sources.list.d"):
        os.remove(os.path.join("/etc/apt/sources.list.d", name))
    clear_lists()
    with open("/etc/apt/apt.conf.d/99ervo-apt-test", "w") as config:
        config.write('Acquire::http::Proxy "DIRECT";\nAcquire::https::Proxy "DIRECT";\n'
                     'Acquire::Languages "none";\n')


def clear_lists():
    """Drops the lists apt fetched, so that the next update fetches the repository's files anew."""
    lists = "/var/lib/apt/lists"
    for name in os.listdir(lists):
        path = os.path.join(lists, name)
        if os.path.isfile(path) and name != "lock":
            os.remove(path)


def apt_environment():
    env = {name: value for name, value in os.environ.items() if name not in PROXY_VARIABLES}
    env.update(DEBIAN_FRONTEND="noninteractive", TMPDIR="/tmp")
    return env


def apt_get(*args):
    result = subprocess.run(["apt-get", "-y"] + list(args), env=apt_environment(), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=900)
    return result


def warnings_and_errors(apt_output):
    return [line for line in apt_output.splitlines() if line.startswith(("W:", "E:", "Err:"))]


def packages_in(apt_output, action):
    return [line[len(action):].split()[0].split(":")[0] for line in apt_output.splitlines() if line.startswith(action)]


def offered_versions():
    result = run(["apt-cache", "madison", PACKAGE], env=apt_environment())
    return sorted(line.split("|")[1].strip() for line in result.stdout.splitlines() if "|" in line)


def compress_like(path, data):
    """Writes the Packages index `data` to `path` and its .gz and .xz forms beside it."""
    with open(path, "wb") as plain:
        plain.write(data)
    with open(path + ".gz", "wb") as packed:
        packed.write(gzip.compress(data, mtime=0))
    with open(path + ".xz", "wb") as packed:
        packed.write(lzma.compress(data))


class AptRepository(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = os.path.abspath(ARGS.scratch)
        shutil.rmtree(cls.scratch, ignore_errors=True)
        os.makedirs(cls.scratch)
        isolate_system(os.path.join(cls.scratch, "layers"))
        cls.tool_env = dict(os.environ, TMPDIR="/tmp")
        cls.keys = os.path.join(cls.scratch, "keys")
        os.makedirs(cls.keys)
        cls.secret_key = cls.make_key("apt.key", "keyring.gpg")
        cls.keyring = os.path.join(cls.keys, "keyring.gpg")
        cls.debs = [cls.make_package(ARGS.build, ARGS.version), cls.make_package(ARGS.next_build, ARGS.next_version)]
        cls.repository = os.path.join(cls.scratch, "repository")
        cls.write_repository(cls.repository, cls.secret_key)
        cls.pristine = os.path.join(cls.scratch, "repository-as-made")
        shutil.copytree(cls.repository, cls.pristine, symlinks=True)
        apt_sees_only_the_test_repository()
        addr, ca = os.environ["ERVO_TEST_ADDR"], os.environ["ERVO_TEST_CA_DIR"]
        cls.server = TestServer(cls.routes(), addr, 443, os.path.join(ca, "server.pem"),
                                os.path.join(ca, "server.key")).start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    @classmethod
    def with_password(cls, args):
        reading, writing = os.pipe()
        os.write(writing, PASSWORD.encode())
        os.close(writing)
        try:
            return run(args + ["--password-fd", str(reading)], env=cls.tool_env, pass_fds=(reading,))
        finally:
            os.close(reading)

    @classmethod
    def make_key(cls, secret_name, keyring_name):
        secret = os.path.join(cls.keys, secret_name)
        made = cls.with_password([ARGS.release_tool, "apt-keygen", "-s", secret, "-k",
                                  os.path.join(cls.keys, keyring_name)])
        assert made.returncode == 0, made.stderr
        return secret

    @classmethod
    def make_package(cls, build, version):
        env = dict(cls.tool_env, ERVO_BUILD_DIR=build, ERVO_APT_REPOSITORY=REPOSITORY_ADDRESS,
                   ERVO_APT_KEYRING=cls.keyring)
        made = run([os.path.join(HERE, "..", "..", "scripts", "package-deb.sh"), version,
                    os.path.join(cls.scratch, "packages")], env=env)
        assert made.returncode == 0, made.stderr
        return made.stdout.strip()

    @classmethod
    def write_repository(cls, folder, secret_key):
        made = cls.with_password([ARGS.release_tool, "apt", "--repository", folder, "-s", secret_key] + cls.debs)
        assert made.returncode == 0, made.stderr

    @classmethod
    def routes(cls):
        table = {}
        for folder, _, files in os.walk(cls.repository):
            for name in files:
                path = os.path.join(folder, name)
                table[REPOSITORY_PATH + "/" + os.path.relpath(path, cls.repository)] = {"body_file": path}
        return table

    def restore_repository(self):
        shutil.rmtree(self.repository)
        shutil.copytree(self.pristine, self.repository, symlinks=True)
        self.server.set_routes(self.routes())

    def requested(self):
        return [request["path"] for request in self.server.requests]

    def pool_request(self, version):
        return "%s/pool/main/e/%s/%s_%s_%s.deb" % (REPOSITORY_PATH, PACKAGE, PACKAGE, version, ARCH)

    # --- the cycle ------------------------------------------------------------------------------------------------

    def test_install_upgrade_tamper_purge(self):
        with open(self.keyring, "rb") as key:
            published_key = key.read()
        with open(os.path.join(self.repository, "ervo-studio-archive-keyring.gpg"), "rb") as key:
            self.assertEqual(key.read(), published_key)
        self.install_older_version_from_the_repository(published_key)
        self.upgrade_through_the_package_source()
        self.tampered_repositories_are_refused()
        self.purge_leaves_nothing()

    def install_older_version_from_the_repository(self, published_key):
        # The source a user adds by hand before the first install; the package brings the same one.
        with open(BOOTSTRAP_SOURCE, "w") as source:
            source.write("Types: deb\nURIs: %s\nSuites: stable\nComponents: main\nSigned-By: %s\n"
                         % (REPOSITORY_ADDRESS, self.keyring))
        updated = apt_get("update")
        self.assertEqual((updated.returncode, warnings_and_errors(updated.stdout)), (0, []), updated.stdout)
        self.assertIn(REPOSITORY_PATH + "/dists/stable/InRelease", self.requested())
        self.assertEqual(offered_versions(), sorted([ARGS.version, ARGS.next_version]))
        installed = apt_get("install", "--no-install-recommends", "%s=%s" % (PACKAGE, ARGS.version))
        self.assertEqual(installed.returncode, 0, installed.stdout)
        self.assertEqual(packages_in(installed.stdout, "Unpacking "), [PACKAGE], installed.stdout)
        self.assertEqual(dpkg_version(PACKAGE), ARGS.version)
        self.assertIn(self.pool_request(ARGS.version), self.requested())
        with open(SOURCE_FILE) as source:
            fields = dict(line.split(": ", 1) for line in source.read().splitlines()
                          if line and not line.startswith("#"))
        self.assertEqual(fields, {"Types": "deb", "URIs": REPOSITORY_ADDRESS, "Suites": "stable",
                                  "Components": "main", "Signed-By": KEYRING_FILE})
        with open(KEYRING_FILE, "rb") as key:
            self.assertEqual(key.read(), published_key)
        os.remove(BOOTSTRAP_SOURCE)

    def upgrade_through_the_package_source(self):
        updated = apt_get("update")
        self.assertEqual((updated.returncode, warnings_and_errors(updated.stdout)), (0, []), updated.stdout)
        upgraded = apt_get("upgrade")
        self.assertEqual(upgraded.returncode, 0, upgraded.stdout)
        self.assertEqual(packages_in(upgraded.stdout, "Unpacking "), [PACKAGE], upgraded.stdout)
        self.assertEqual(dpkg_version(PACKAGE), ARGS.next_version)
        self.assertIn(self.pool_request(ARGS.next_version), self.requested())
        self.assertTrue(os.path.isfile(SOURCE_FILE))

    def tampered_repositories_are_refused(self):
        index = os.path.join(self.repository, PACKAGES_INDEX)
        in_release = os.path.join(self.repository, "dists/stable/InRelease")
        release = os.path.join(self.repository, "dists/stable/Release")
        offered = "9.9.9"

        def offer_another_version():
            with open(index, "rb") as plain:
                data = plain.read()
            tampered = data.replace(b"Version: " + ARGS.next_version.encode(), b"Version: " + offered.encode())
            self.assertNotEqual(tampered, data)
            compress_like(index, tampered)
            return data, tampered

        def packages_only():
            offer_another_version()

        def packages_and_the_hashes_in_release(keep_signature=True):
            data, tampered = offer_another_version()
            # The hashes and sizes of the tampered indices written into Release and the signed text of InRelease:
            # what an attacker who cannot sign would serve.
            replacements = {}
            for suffix in ("", ".gz", ".xz"):
                with open(index + suffix, "rb") as now:
                    new = now.read()
                with open(os.path.join(self.pristine, PACKAGES_INDEX + suffix), "rb") as before:
                    old = before.read()
                for algorithm in ("md5", "sha1", "sha256", "sha512"):
                    replacements[hashlib.new(algorithm, old).hexdigest()] = hashlib.new(algorithm, new).hexdigest()
                replacements[b"%16d main" % len(old)] = b"%16d main" % len(new)
            for path in (release, in_release):
                with open(path, "rb") as signed:
                    text = signed.read()
                for old_text, new_text in replacements.items():
                    if isinstance(old_text, str):
                        old_text, new_text = old_text.encode(), new_text.encode()
                    text = text.replace(old_text, new_text)
                with open(path, "wb") as signed:
                    signed.write(text)

        def signed_by_another_key():
            other = os.path.join(self.scratch, "other-repository")
            shutil.rmtree(other, ignore_errors=True)
            self.write_repository(other, self.make_key("other.key", "other-keyring.gpg"))
            for name in ("Release", "InRelease", "Release.gpg"):
                shutil.copyfile(os.path.join(other, "dists/stable", name), os.path.join(self.repository,
                                                                                        "dists/stable", name))

        cases = [
            ("Packages", packages_only, ("Hash Sum mismatch", "File has unexpected size")),
            ("InRelease and Release", packages_and_the_hashes_in_release, ("BADSIG",)),
            ("signed by another key", signed_by_another_key, ("NO_PUBKEY",)),
        ]
        for name, tamper, expected in cases:
            with self.subTest(name):
                self.restore_repository()
                tamper()
                clear_lists()
                updated = apt_get("update")
                self.assertNotEqual(updated.returncode, 0, updated.stdout)
                self.assertTrue(any(text in updated.stdout for text in expected), updated.stdout)
                self.assertNotIn(offered, offered_versions())
        self.restore_repository()
        clear_lists()
        updated = apt_get("update")
        self.assertEqual((updated.returncode, warnings_and_errors(updated.stdout)), (0, []), updated.stdout)

    def purge_leaves_nothing(self):
        listing = must(["dpkg-deb", "--contents", self.debs[1]]).stdout
        paths = [re.sub(r" -> .*$", "", line.split(None, 5)[5])[1:].rstrip("/") for line in listing.splitlines()]
        files = [path for path, line in zip(paths, listing.splitlines()) if not line.startswith("d")]
        self.assertIn(SOURCE_FILE, files)
        self.assertIn(KEYRING_FILE, files)
        purged = apt_get("purge", PACKAGE)
        self.assertEqual(purged.returncode, 0, purged.stdout)
        self.assertEqual(packages_in(purged.stdout, "Removing "), [PACKAGE], purged.stdout)
        self.assertFalse(known_to_dpkg(PACKAGE))
        self.assertEqual([path for path in files if os.path.lexists(path)], [])
        self.assertFalse(os.path.lexists("/usr/lib/" + PACKAGE))


if __name__ == "__main__":
    if os.environ.get(INSIDE) != "1":
        sys.exit(run_isolated())
    program = unittest.main(argv=[sys.argv[0]] + TEST_NAMES, exit=False, verbosity=2)
    sys.exit(0 if program.result.wasSuccessful() else 1)
