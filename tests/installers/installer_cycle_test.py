#!/usr/bin/env python3
"""The test-site shell's real installers under wine, each class in a fresh prefix, inside with-test-net (a loopback
HTTPS site https://studio.test with the test CA) and under Xvfb:

- the NSIS cycle: a silent install of VERSION; the installed shell, started with arguments that need escaping, is
  offered NEXT_VERSION as a signed NSIS update installer (the uncompressed one the manifest names) with a delta from
  VERSION's update installer, which is put where the shell keeps its base: it downloads the patch alone, rebuilds the
  installer, hands off and exits 0; the installer replaces the files and starts
  the new shell, whose update request says NEXT_VERSION and which, offered a further release (a ZIP holding the argv
  recorder), rebuilds that ZIP from the artifact it was installed from (kept at its first start) and a patch, and
  hands the recorder exactly the arguments the first shell had; then VERSION installs over NEXT_VERSION,
  and the uninstaller removes the program and keeps the profile folder;
- the same cycle with the MSI packages through wine's msiexec;
- the WebView2 Runtime missing (as under wine): the NSIS installer fetches the bootstrapper from the test site and
  runs it with "/silent /install" when its Authenticode signature is the expected signer's (a signed copy of the
  argv recorder stands in), and runs neither an unsigned one nor one of another signer;
- a shell that keeps running: the installer waits for its files, then ends with exit code 4 and replaces nothing.

    installer_cycle_test.py --nsis SETUP.exe --nsis-update UPDATE.exe --next-nsis SETUP.exe
                            --next-nsis-update UPDATE.exe
                            --msi PACKAGE.msi --next-msi PACKAGE.msi
                            --version V --next-version V --recorder ARGV_RECORDER.exe --secret-key TESTSITE_KEY
                            --runtime-setup ERVO_WEBVIEW2_SETUP.exe
"""

import argparse
import base64
import contextlib
import glob
import io
import json
import os
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

sys.path.insert(0, os.environ.get("ERVO_TEST_SUPPORT_DIR", os.path.join(os.path.dirname(__file__), "..", "support")))
from https_server import TestServer  # noqa: E402

parser = argparse.ArgumentParser()
for name in ("nsis", "nsis-update", "next-nsis", "next-nsis-update", "msi", "next-msi", "version", "next-version",
             "recorder", "secret-key", "runtime-setup"):
    parser.add_argument("--" + name, required=True)
# Anything else names the cases to run (unittest's names), for running one at a time.
ARGS, CASES = parser.parse_known_args()

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts")
GUARD_SECONDS = 180  # a hang guard only; nothing is asserted about time
MANIFEST_PATH = "/downloads/studio/latest.json"
BOOTSTRAPPER_PATH = "/webview2/MicrosoftEdgeWebview2Setup.exe"
BOOTSTRAPPER_SIGNER = "ERVO Test Bootstrapper"
RUNTIME_KEY = r"HKCU\Software\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\ERVO Studio"
# Arguments that would be installer options if the installer read them (silent mode, a folder, a second "/ARGS"),
# first, where nothing before them can change how they are read; then spaces, double quotes, backslashes, a trailing
# backslash, a "/", an option with "=".
EVIL_FOLDER = "C:\\evil x"
SHELL_ARGS = ['b" /S y', 'a" /D=' + EVIL_FOLDER, "c /ARGS d", "/ARGS", "two words", 'say "hi"', "C:\\some dir\\",
              "back\\slash", "/flag", "--opt=a b"]
# Wine's msiexec drops every double quote of its command line (LAUNCHAPPARGS="""two words""" arrives as two words),
# so through it only arguments without spaces and quotes keep their bounds; the quoted forms of LAUNCHAPPARGS are
# read back in launch_arguments_test.cpp.
MSI_SHELL_ARGS = ["C:\\dir\\", "back\\slash", "/flag", "--opt=1", "a=b"]
FURTHER_VERSION = "9.0.0"
DELTA_PATH = "/artifacts/further.patch"
NEXT_DELTA_PATH = "/artifacts/next.patch"


def windows_path(unix_path):
    return "Z:" + unix_path.replace("/", "\\")


def file_version(path):
    """The file version of a Windows executable's version resource (VS_FIXEDFILEINFO), as "a.b.c.d"."""
    with open(path, "rb") as executable:
        data = executable.read()
    at = data.find(struct.pack("<I", 0xFEEF04BD))
    if at < 0:
        return None
    most, least = struct.unpack_from("<II", data, at + 8)
    return f"{most >> 16}.{most & 0xFFFF}.{least >> 16}.{least & 0xFFFF}"


class WinePrefix:
    """A fresh prefix made inside the test network, so that wine takes the test CA into its trusted roots. Wine runs
    with a home folder of the test's own, which must stay empty: whatever wine writes about the prefix's shortcuts
    (desktop entries, menus, icons) would otherwise land in the real home of whoever runs the tests."""

    def __init__(self, scratch, windows_version):
        self.path = os.path.join(scratch, "wineprefix")
        self.home = os.path.join(scratch, "home")
        os.makedirs(self.home)
        subprocess.run([os.path.join(SCRIPTS, "wine-prefix.sh"), "create", self.path], check=True,
                       env=self.private_home_env())
        # A new prefix says it is Windows 7; the installers need Windows 10 version 1607 or later.
        assert self.run(["reg", "add", r"HKCU\Software\Wine", "/v", "Version", "/d", windows_version, "/f"]) == 0
        users = [u for u in glob.glob(os.path.join(self.path, "drive_c", "users", "*")) if not u.endswith("Public")]
        self.local_app_data = os.path.join(users[0], "AppData", "Local")
        self.start_menu = os.path.join(users[0], "AppData", "Roaming", "Microsoft", "Windows", "Start Menu", "Programs")
        self.install_dir = os.path.join(self.local_app_data, "Programs", "ERVO Studio")
        self.profile_dir = os.path.join(self.local_app_data, "com.halvette.studio")

    def private_home_env(self):
        env = dict(os.environ, HOME=self.home)
        for name in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DESKTOP_DIR"):
            env.pop(name, None)
        return env

    def env(self, **extra):
        env = dict(self.private_home_env(), WINEPREFIX=self.path, WINEDEBUG="-all",
                   WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d", **extra)
        env.pop("ERVO_STUDIO_URL", None)
        env.pop("ERVO_WINEPREFIX", None)
        return env

    def files_in_home(self):
        return sorted(os.path.relpath(os.path.join(folder, name), self.home)
                      for folder, _, names in os.walk(self.home) for name in names)

    def run(self, argv, **extra):
        """Runs a Windows program to its end; its exit status."""
        return subprocess.run(["wine"] + argv, env=self.env(**extra), stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              timeout=GUARD_SECONDS).returncode

    def registry(self, key):
        """The values of a registry key (name -> data text), or None when the key is missing."""
        result = subprocess.run(["wine", "reg", "query", key], env=self.env(), stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, errors="replace", timeout=GUARD_SECONDS)
        if result.returncode != 0:
            return None
        values = {}
        for line in result.stdout.splitlines():
            parts = line.strip().split(None, 2)
            if len(parts) >= 2 and parts[1].startswith("REG_"):
                values[parts[0]] = parts[2] if len(parts) == 3 else ""
        return values

    def stop(self):
        subprocess.run([os.path.join(SCRIPTS, "wine-prefix.sh"), "stop", self.path], check=False)


def windows_install_dir(prefix):
    """The install folder as Windows names it."""
    user = os.path.basename(os.path.dirname(os.path.dirname(prefix.local_app_data)))
    return "C:\\users\\%s\\AppData\\Local\\Programs\\ERVO Studio" % user


def wait_until(predicate, what):
    deadline = time.monotonic() + GUARD_SECONDS
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.2)
    raise AssertionError("never happened: " + what)


class PrefixCase(unittest.TestCase):
    runtime_installed = True
    windows_version = "win10"

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="ervo-installers-")
        cls.ca = os.environ["ERVO_TEST_CA_DIR"]
        cls.server = TestServer({}, os.environ["ERVO_TEST_ADDR"], 443, os.path.join(cls.ca, "server.pem"),
                                os.path.join(cls.ca, "server.key")).start()
        cls.prefix = WinePrefix(cls.scratch, cls.windows_version)
        if cls.runtime_installed:
            assert cls.prefix.run(["reg", "add", RUNTIME_KEY, "/v", "pv", "/d", "120.0.2210.91", "/f"]) == 0

    @classmethod
    def tearDownClass(cls):
        cls.prefix.stop()
        cls.server.stop()
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def signature_of(self, path, version):
        subprocess.run(["minisign", "-S", "-s", ARGS.secret_key, "-m", path, "-x", path + ".minisig",
                        "-t", "version:" + version], check=True, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        with open(path + ".minisig", "rb") as signature:
            return base64.b64encode(signature.read()).decode()

    def recorder_zip(self):
        path = os.path.join(self.scratch, "further.zip")
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
            info = zipfile.ZipInfo("ERVO Studio_%s_x64-setup.exe" % FURTHER_VERSION, date_time=(2026, 1, 1, 0, 0, 0))
            info.external_attr = (stat.S_IFREG | 0o755) << 16
            with open(ARGS.recorder, "rb") as recorder:
                archive.writestr(info, recorder.read())
        return path

    def make_patch(self, old, new, name, version):
        """A patch that rebuilds `new` from `old` (zstd --patch-from, the format ervo-release delta writes), signed
        for `version` with the test-site key: (path, signature)."""
        patch = os.path.join(self.scratch, name)
        subprocess.run(["zstd", "-q", "-f", "-19", "--patch-from=" + old, new, "-o", patch], check=True,
                       stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return patch, self.signature_of(patch, version)

    def offer_update(self, platform_key, installer, delta_from=None):
        """The first manifest request gets the next version (`installer`), the second a further one whose artifact
        is a ZIP holding the argv recorder; both signed with the test-site key, both only under `platform_key`. The
        further one also lists a delta from the next version: a patch that rebuilds its ZIP from `installer`, which
        the new shell keeps at its first start; with `delta_from` (this version's artifact), so does the next one."""
        further = self.recorder_zip()
        addresses = {installer: "/artifacts/next" + os.path.splitext(installer)[1], further: "/artifacts/further.zip"}
        versions = {installer: ARGS.next_version, further: FURTHER_VERSION}
        patches = {further: (ARGS.next_version, DELTA_PATH) + self.make_patch(installer, further, "further.patch",
                                                                            FURTHER_VERSION)}
        if delta_from:
            patches[installer] = (ARGS.version, NEXT_DELTA_PATH) + self.make_patch(delta_from, installer, "next.patch",
                                                                                 ARGS.next_version)
        routes, manifests = {}, []
        for path, address in addresses.items():
            served = [(address, path)]
            if path in patches:
                served.append((patches[path][1], patches[path][2]))
            for served_address, served_path in served:
                with open(served_path, "rb") as artifact:
                    routes[served_address] = {"body_base64": base64.b64encode(artifact.read()).decode(),
                                              "headers": {"Content-Type": "application/octet-stream"}}
            entry = {"url": "https://studio.test" + address, "signature": self.signature_of(path, versions[path])}
            if path in patches:
                from_version, patch_address, _, patch_signature = patches[path]
                entry["deltas"] = [{"from": from_version, "url": "https://studio.test" + patch_address,
                                    "signature": patch_signature}]
            manifests.append({"json": {"version": versions[path], "pub_date": "2026-12-01T10:00:00Z",
                                       "platforms": {platform_key: entry}}})
        routes[MANIFEST_PATH] = manifests
        routes["*"] = {"body": "<!doctype html><title>studio</title>"}
        self.server.set_routes(routes)

    def start_installed_shell(self, record, shell_args):
        """Starts the installed shell with `shell_args` and waits for its end: (exit status, its update lines)."""
        err_path = os.path.join(self.scratch, "shell-stderr.txt")
        with open(err_path, "wb") as err:
            process = subprocess.Popen(["wine", os.path.join(self.prefix.install_dir, "ervo-studio.exe")] + shell_args,
                                       env=self.prefix.env(ERVO_RECORD_TO=windows_path(record)),
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
            status = process.wait(timeout=GUARD_SECONDS)
        with open(err_path, encoding="utf-8", errors="replace") as seen:
            return status, [line for line in seen.read().splitlines() if line.startswith("[update] ")]

    @contextlib.contextmanager
    def running_shell(self):
        """The installed shell, started and running (it has asked for updates) until the block ends."""
        # An earlier case's hand-off to a newer release holds off updates for some minutes: this one starts without.
        for folder in glob.glob(os.path.join(self.prefix.path, "drive_c", "users", "**", "*-updater-*"), recursive=True):
            shutil.rmtree(folder, ignore_errors=True)
        self.server.set_routes({MANIFEST_PATH: {"status": 204}, "*": {"body": "<!doctype html><title>studio</title>"}})
        asked = self.requests_to(MANIFEST_PATH)
        shell = subprocess.Popen(["wine", os.path.join(self.prefix.install_dir, "ervo-studio.exe")],
                                 env=self.prefix.env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        try:
            wait_until(lambda: self.requests_to(MANIFEST_PATH) > asked, "the shell's start")
            yield shell
        finally:
            subprocess.run(["wineserver", "-k"], env=self.prefix.env(), check=False)
            shell.wait(timeout=GUARD_SECONDS)

    def setup_window(self, installer, name="^ERVO Studio Setup *$"):
        """Waits until the installer shows a window named "ERVO Studio Setup" (its pages' and dialogs' title) and
        gives its id; fails when the installer ends first, having shown nothing."""
        deadline = time.monotonic() + GUARD_SECONDS
        while time.monotonic() < deadline:
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name],
                                   capture_output=True, text=True)
            if found.stdout.split():
                return found.stdout.split()[0]
            self.assertIsNone(installer.poll(), "the installer ended without showing anything")
            time.sleep(0.2)
        raise AssertionError("no setup window")

    def press_enter(self, window):
        subprocess.run(["xdotool", "windowfocus", "--sync", window, "key", "Return"], check=True, timeout=GUARD_SECONDS)

    def requests_to(self, path):
        return sum(1 for r in self.server.requests if r["path"] == path)

    def manifest_agents(self):
        return [r["headers"].get("user-agent") for r in self.server.requests if r["path"] == MANIFEST_PATH]

    def installed_version(self):
        return file_version(os.path.join(self.prefix.install_dir, "ervo-studio.exe"))

    def keep_base(self, artifact):
        """The base that this version's first start would have kept, had an update installed it: `artifact` in the
        data folder with its record, for the installed shell's path as Windows names it."""
        folder = os.path.join(self.prefix.profile_dir, "update-base")
        os.makedirs(folder)
        shutil.copyfile(artifact, os.path.join(folder, "artifact"))
        installation = (windows_install_dir(self.prefix) + "\\ervo-studio.exe").encode().hex()
        with open(os.path.join(folder, "record"), "w") as record:
            record.write("version %s\ninstallation %s\nlength %d\n" % (ARGS.version, installation,
                                                                     os.path.getsize(artifact)))

    def run_update_cycle(self, platform_key, next_installer, shell_args, delta_from=None):
        record = os.path.join(self.scratch, "further-installer.json")
        self.offer_update(platform_key, next_installer, delta_from)
        status, lines = self.start_installed_shell(record, shell_args)
        self.assertEqual(lines, [])
        self.assertEqual(status, 0, "the shell exits 0 after handing off")
        # The new shell, started by the installer, asks for updates as the next version and hands off again.
        wait_until(lambda: os.path.exists(record), "the new shell's hand-off to the further release")
        with open(record, encoding="utf-8") as recorded:
            run = json.load(recorded)
        self.assertEqual(run["argv"][1:], ["/P", "/UPDATE", "/R", "/ARGS"] + shell_args, run["command_line"])
        self.assertEqual(self.manifest_agents(),
                         ["ervo-updater/" + ARGS.version, "ervo-updater/" + ARGS.next_version])
        self.assertEqual(self.installed_version(), ARGS.next_version + ".0")
        # The new shell's first start kept the artifact it was installed from, and its update was rebuilt from that
        # and the patch: the further release's ZIP itself was never asked for.
        with open(next_installer, "rb") as artifact, \
                open(os.path.join(self.prefix.profile_dir, "update-base", "artifact"), "rb") as base:
            self.assertTrue(artifact.read() == base.read(), "the base is the next version's artifact")
        self.assertEqual((self.requests_to(DELTA_PATH), self.requests_to("/artifacts/further.zip")), (1, 0))
        # With the base of this version, the next version came as a patch alone, a few percent of its installer.
        next_address = "/artifacts/next" + os.path.splitext(next_installer)[1]
        if delta_from:
            sent = [r["sent"] for r in self.server.requests if r["path"] == NEXT_DELTA_PATH]
            full = os.path.getsize(next_installer)
            sys.stderr.write("\n[delta] %s: %d of %d bytes (%.2f %%)\n" % (os.path.basename(next_installer), sum(sent),
                                                                          full, 100.0 * sum(sent) / full))
            self.assertEqual((len(sent), self.requests_to(next_address)), (1, 0))
            self.assertLessEqual(sum(sent), 0.05 * full)
        else:
            self.assertEqual((self.requests_to(NEXT_DELTA_PATH), self.requests_to(next_address)), (0, 1))

    def assert_installed(self, version):
        for name in ("ervo-studio.exe", "WebView2Loader.dll"):
            self.assertTrue(os.path.isfile(os.path.join(self.prefix.install_dir, name)), name)
        self.assertTrue(os.path.isfile(os.path.join(self.prefix.start_menu, "ERVO Studio.lnk")))
        self.assertEqual(self.installed_version(), version + ".0")

    def keep_profile(self):
        os.makedirs(self.prefix.profile_dir, exist_ok=True)
        kept = os.path.join(self.prefix.profile_dir, "kept.txt")
        with open(kept, "w") as out:
            out.write("the user's data")
        return kept

    def assert_uninstalled(self, kept):
        # No program file stays. (Under wine the emptied folder itself sometimes stays after an update cycle: the
        # uninstaller removes it only when nothing holds it.)
        wait_until(lambda: not os.path.exists(self.prefix.install_dir) or not os.listdir(self.prefix.install_dir),
                   "the removal of every program file")
        self.assertFalse(os.path.exists(os.path.join(self.prefix.start_menu, "ERVO Studio.lnk")))
        self.assertTrue(os.path.isfile(kept), "the profile folder stays")


class NsisCycle(PrefixCase):
    def test_handed_on_arguments_are_never_options(self):
        # Runs first, on a prefix where nothing is installed: a folder in the arguments after /ARGS would be taken.
        self.assertIsNone(self.prefix.registry(UNINSTALL_KEY))
        self.assertEqual(self.prefix.run([ARGS.nsis, "/S", "/ARGS"] + SHELL_ARGS[:2]), 0)
        self.assert_installed(ARGS.version)
        self.assertFalse(glob.glob(os.path.join(self.prefix.path, "drive_c", "evil*")), "no folder from an argument")
        kept = self.keep_profile()
        self.assertEqual(self.prefix.run([windows_path(os.path.join(self.prefix.install_dir, "uninstall.exe")), "/S"]),
                         0)
        self.assert_uninstalled(kept)

    def test_install_update_downgrade_uninstall(self):
        self.assertEqual(self.prefix.run([ARGS.nsis, "/S"]), 0)
        self.assert_installed(ARGS.version)
        entry = self.prefix.registry(UNINSTALL_KEY)
        install_dir = windows_install_dir(self.prefix)
        self.assertEqual({k: entry.get(k) for k in ("DisplayName", "DisplayVersion", "Publisher", "InstallLocation",
                                                     "DisplayIcon", "UninstallString", "QuietUninstallString")},
                         {"DisplayName": "ERVO Studio", "DisplayVersion": ARGS.version, "Publisher": "halvette",
                          "InstallLocation": install_dir, "DisplayIcon": install_dir + "\\ervo-studio.exe,0",
                          "UninstallString": '"%s\\uninstall.exe"' % install_dir,
                          "QuietUninstallString": '"%s\\uninstall.exe" /S' % install_dir})
        self.assertGreater(int(entry["EstimatedSize"], 16), 0)

        # Installed by the setup program, this version kept no base of its own; one is put where an update to it
        # would have kept it, its real update installer, so that the update is the delta of two real releases.
        self.keep_base(ARGS.nsis_update)
        self.run_update_cycle("windows-x86_64-nsis", ARGS.next_nsis_update, SHELL_ARGS, delta_from=ARGS.nsis_update)
        updated = self.prefix.registry(UNINSTALL_KEY)
        self.assertEqual((updated["DisplayVersion"], updated["InstallLocation"]), (ARGS.next_version, install_dir),
                         "the update stays in the registered folder")
        self.assertFalse(glob.glob(os.path.join(self.prefix.path, "drive_c", "evil*")), "no folder from an argument")

        self.assertEqual(self.prefix.run([ARGS.nsis, "/S"]), 0, "an older version installs over a newer one")
        self.assert_installed(ARGS.version)
        self.assertEqual(self.prefix.registry(UNINSTALL_KEY)["DisplayVersion"], ARGS.version)

        kept = self.keep_profile()
        self.assertEqual(self.prefix.run([windows_path(os.path.join(self.prefix.install_dir, "uninstall.exe")), "/S"]),
                         0)
        self.assert_uninstalled(kept)
        self.assertIsNone(self.prefix.registry(UNINSTALL_KEY))
        self.assertEqual(self.prefix.files_in_home(), [], "wine wrote into the home folder")


    def test_running_shell_keeps_its_files_and_the_installer_says_so(self):
        self.assertEqual(self.prefix.run([ARGS.nsis, "/S"]), 0)
        with self.running_shell():
            # Exit code 4 after the bounded wait, and nothing replaced.
            self.assertEqual(self.prefix.run([ARGS.next_nsis, "/S"]), 4)
            self.assertEqual(self.installed_version(), ARGS.version + ".0")


class MsiCycle(PrefixCase):
    def msiexec(self, *words):
        return self.prefix.run(["msiexec"] + list(words))

    def product_entries(self):
        """The MSI package's Programs and Features entries (per user or per machine): key -> values."""
        entries = {}
        for root in ("HKCU", "HKLM"):
            result = subprocess.run(["wine", "reg", "query", root + UNINSTALL_KEY[4:].rsplit("\\", 1)[0], "/s"],
                                    env=self.prefix.env(), stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                    errors="replace", timeout=GUARD_SECONDS)
            key = None
            for line in result.stdout.splitlines():
                if line.startswith("HKEY_"):
                    key = line.strip()
                    entries[key] = {}
                    continue
                parts = line.strip().split(None, 2)
                if key and len(parts) >= 2 and parts[1].startswith("REG_"):
                    entries[key][parts[0]] = parts[2] if len(parts) == 3 else ""
        # An MSI product's entry is named by its product code; the NSIS installer's is "ERVO Studio".
        return {k: v for k, v in entries.items() if v.get("DisplayName") == "ERVO Studio" and k.endswith("}")}

    def test_double_click_shows_a_welcome_and_a_finish(self):
        # msiexec /i with its full user interface, as a double-click on the package starts it.
        installer = subprocess.Popen(["wine", "msiexec", "/i", windows_path(ARGS.msi)], env=self.prefix.env(),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            welcome = self.setup_window(installer)
            self.assertFalse(os.path.exists(os.path.join(self.prefix.install_dir, "ervo-studio.exe")),
                             "nothing is installed before Install is clicked")
            self.press_enter(welcome)
            wait_until(lambda: len(self.product_entries()) == 1, "the installation")
            # The finish dialog waits for its button.
            wait_until(lambda: installer.poll() is None and subprocess.run(
                ["xdotool", "search", "--onlyvisible", "--name", "^ERVO Studio Setup *$"],
                capture_output=True).returncode == 0 and os.path.exists(
                os.path.join(self.prefix.install_dir, "ervo-studio.exe")), "the finish dialog")
            self.press_enter(self.setup_window(installer))
            self.assertEqual(installer.wait(timeout=GUARD_SECONDS), 0)
        finally:
            if installer.poll() is None:
                installer.kill()
                installer.wait()
        self.assert_installed(ARGS.version)
        self.assertEqual(self.msiexec("/x", windows_path(ARGS.msi), "/qn"), 0)

    def test_install_update_downgrade_uninstall(self):
        self.assertEqual(self.msiexec("/i", windows_path(ARGS.msi), "/qn"), 0)
        self.assert_installed(ARGS.version)
        entries = list(self.product_entries().values())
        self.assertEqual(len(entries), 1, entries)
        self.assertEqual((entries[0].get("InstallLocation", "").rstrip("\\"), entries[0].get("Publisher"),
                          entries[0].get("DisplayVersion")),
                         (windows_install_dir(self.prefix), "halvette", ARGS.version), entries[0])

        self.run_update_cycle("windows-x86_64-msi", ARGS.next_msi, MSI_SHELL_ARGS)

        self.assertEqual(self.msiexec("/i", windows_path(ARGS.msi), "/qn"), 0,
                         "an older package replaces a newer one")
        self.assert_installed(ARGS.version)

        kept = self.keep_profile()
        self.assertEqual(self.msiexec("/x", windows_path(ARGS.msi), "/qn"), 0)
        self.assert_uninstalled(kept)


    def test_kinds_never_share_the_folder(self):
        # The NSIS installation first: the MSI package refuses and changes nothing.
        self.assertEqual(self.prefix.run([ARGS.nsis, "/S"]), 0)
        self.assertNotEqual(self.msiexec("/i", windows_path(ARGS.msi), "/qn"), 0)
        self.assertEqual(self.product_entries(), {})
        self.assertIsNotNone(self.prefix.registry(UNINSTALL_KEY))
        self.assertEqual(self.prefix.run([windows_path(os.path.join(self.prefix.install_dir, "uninstall.exe")), "/S"]),
                         0)
        # The MSI installation first: the NSIS installer refuses with exit code 5 and changes nothing.
        self.assertEqual(self.msiexec("/i", windows_path(ARGS.msi), "/qn"), 0)
        self.assertEqual(self.prefix.run([ARGS.nsis, "/S"]), 5)
        self.assertIsNone(self.prefix.registry(UNINSTALL_KEY))
        self.assertFalse(os.path.exists(os.path.join(self.prefix.install_dir, "uninstall.exe")))
        self.assertEqual(self.msiexec("/x", windows_path(ARGS.msi), "/qn"), 0)

    def test_running_shell_keeps_its_files_on_uninstall(self):
        self.assertEqual(self.msiexec("/i", windows_path(ARGS.msi), "/qn"), 0)
        with self.running_shell():
            # The removal waits for the shell's files, then fails before anything changed.
            self.assertNotEqual(self.msiexec("/x", windows_path(ARGS.msi), "/qn"), 0)
            self.assert_installed(ARGS.version)
            self.assertEqual(len(self.product_entries()), 1)
        self.assertEqual(self.msiexec("/x", windows_path(ARGS.msi), "/qn"), 0)
        self.assertEqual(self.product_entries(), {})


class OlderWindows(PrefixCase):
    """A prefix that says it is Windows 8.1: both installers refuse before anything is installed."""
    windows_version = "win81"

    def test_both_installers_refuse(self):
        self.assertEqual(self.prefix.run([ARGS.nsis, "/S"]), 6)
        self.assertNotEqual(self.prefix.run(["msiexec", "/i", windows_path(ARGS.msi), "/qn"]), 0)
        self.assertFalse(os.path.exists(self.prefix.install_dir))
        self.assertIsNone(self.prefix.registry(UNINSTALL_KEY))


class RuntimeBootstrapper(PrefixCase):
    runtime_installed = False

    def stand_in(self, signer):
        """The argv recorder as the bootstrapper, signed by `signer` under the test CA, or unsigned (None)."""
        path = os.path.join(self.scratch, "bootstrapper-%s.exe" % (signer or "unsigned").replace(" ", "-"))
        if signer is None:
            shutil.copy(ARGS.recorder, path)
            return path
        if os.path.exists(path):
            os.remove(path)  # an earlier case's copy (osslsigncode writes no file that exists)
        key, csr, cert, ext = (os.path.join(self.scratch, "signer." + s) for s in ("key", "csr", "pem", "ext"))
        subprocess.run(["openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-subj",
                        "/CN=" + signer, "-out", csr], check=True, capture_output=True)
        with open(ext, "w") as out:
            out.write("basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=codeSigning\n")
        subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", os.path.join(self.ca, "ca.pem"), "-CAkey",
                        os.path.join(self.ca, "ca.key"), "-set_serial", "0x" + os.urandom(8).hex(), "-days", "2",
                        "-extfile", ext, "-out", cert], check=True, capture_output=True)
        subprocess.run(["osslsigncode", "sign", "-certs", cert, "-key", key, "-h", "sha256", "-in", ARGS.recorder,
                        "-out", path], check=True, capture_output=True)
        return path

    def serve_bootstrapper(self, path):
        with open(path, "rb") as stand_in:
            body = base64.b64encode(stand_in.read()).decode()
        self.server.set_routes({BOOTSTRAPPER_PATH: {"body_base64": body,
                                                    "headers": {"Content-Type": "application/octet-stream"}}})

    def install(self, record):
        return self.prefix.run([ARGS.nsis, "/S"], ERVO_RECORD_TO=windows_path(record))

    def test_signed_bootstrapper_runs_silently(self):
        record = os.path.join(self.scratch, "bootstrapper-signed.json")
        self.serve_bootstrapper(self.stand_in(BOOTSTRAPPER_SIGNER))
        fetched = self.requests_to(BOOTSTRAPPER_PATH)
        self.assertEqual(self.install(record), 0)
        with open(record, encoding="utf-8") as recorded:
            run = json.load(recorded)
        self.assertEqual(run["argv"][1:], ["/silent", "/install"], run["command_line"])
        self.assertEqual(self.requests_to(BOOTSTRAPPER_PATH), fetched + 1)
        self.assert_installed(ARGS.version)

    def test_bootstrapper_of_another_signer_or_none_is_not_run(self):
        for signer in (None, "Someone Else"):
            with self.subTest(signer=signer):
                record = os.path.join(self.scratch, "bootstrapper-%s.json" % signer)
                self.serve_bootstrapper(self.stand_in(signer))
                fetched = self.requests_to(BOOTSTRAPPER_PATH)
                # Exit code 3: ERVO Studio is installed, the runtime is not.
                self.assertEqual(self.install(record), 3)
                self.assertFalse(os.path.exists(record), "the bootstrapper must not run")
                self.assertEqual(self.requests_to(BOOTSTRAPPER_PATH), fetched + 1)
                self.assert_installed(ARGS.version)

    def test_failed_step_with_pages_offers_no_run(self):
        # The pages: Enter on the folder page installs; the runtime step fails (an unsigned bootstrapper); Enter on
        # the finish page ends the installer, which, with nothing ticked, starts no shell.
        self.serve_bootstrapper(self.stand_in(None))
        installer = subprocess.Popen(["wine", ARGS.nsis], env=self.prefix.env(), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            self.press_enter(self.setup_window(installer))
            deadline = time.monotonic() + GUARD_SECONDS
            while installer.poll() is None and time.monotonic() < deadline:
                # The progress page ignores it; the finish page ends with it.
                found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^ERVO Studio Setup *$"],
                                       capture_output=True, text=True).stdout.split()
                if found:
                    subprocess.run(["xdotool", "windowfocus", "--sync", found[0], "key", "Return"],
                                   timeout=GUARD_SECONDS, check=False)
                time.sleep(0.5)
            self.assertEqual(installer.wait(timeout=GUARD_SECONDS), 3, "exit code 3: installed without the runtime")
        finally:
            if installer.poll() is None:
                installer.kill()
                installer.wait()
        self.assert_installed(ARGS.version)
        # A shell that Finish had started would hold its files, and the uninstaller would end with exit code 4.
        self.assertEqual(self.prefix.run([windows_path(os.path.join(self.prefix.install_dir, "uninstall.exe")), "/S"]),
                         0, "no shell was started")

    def test_msi_package_installs_the_runtime_or_refuses(self):
        # One installation per user: an earlier case's NSIS installation goes first.
        uninstaller = os.path.join(self.prefix.install_dir, "uninstall.exe")
        if os.path.exists(uninstaller):
            self.assertEqual(self.prefix.run([windows_path(uninstaller), "/S"]), 0)
        record = os.path.join(self.scratch, "bootstrapper-msi.json")
        self.serve_bootstrapper(self.stand_in(BOOTSTRAPPER_SIGNER))
        self.assertEqual(self.prefix.run(["msiexec", "/i", windows_path(ARGS.msi), "/qn"],
                                         ERVO_RECORD_TO=windows_path(record)), 0)
        with open(record, encoding="utf-8") as recorded:
            run = json.load(recorded)
        self.assertEqual(run["argv"][1:], ["/silent", "/install"], run["command_line"])
        self.assert_installed(ARGS.version)
        self.assertEqual(self.prefix.run(["msiexec", "/x", windows_path(ARGS.msi), "/qn"]), 0)
        # A bootstrapper that is not genuine is not run, and the package refuses before anything is installed.
        unsigned_record = os.path.join(self.scratch, "bootstrapper-msi-unsigned.json")
        self.serve_bootstrapper(self.stand_in(None))
        self.assertNotEqual(self.prefix.run(["msiexec", "/i", windows_path(ARGS.msi), "/qn"],
                                            ERVO_RECORD_TO=windows_path(unsigned_record)), 0)
        self.assertFalse(os.path.exists(unsigned_record), "the bootstrapper must not run")
        self.assertFalse(os.path.exists(os.path.join(self.prefix.install_dir, "ervo-studio.exe")))

    def test_cancel_ends_a_download_that_waits(self):
        # The step's own window, as the installer's pages and progress show it, over a download that waits for a
        # stalled server: Cancel (its default button) ends the step at once.
        self.server.set_routes({BOOTSTRAPPER_PATH: {"body_base64": base64.b64encode(b"MZ" + bytes(1 << 20)).decode(),
                                                    "stall": 64}})
        folder = tempfile.mkdtemp(dir=self.scratch)
        step = subprocess.Popen(["wine", ARGS.runtime_setup, "https://studio.test" + BOOTSTRAPPER_PATH,
                                 BOOTSTRAPPER_SIGNER, windows_path(folder), "--window"], env=self.prefix.env(),
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            self.press_enter(self.setup_window(step, "^ERVO Studio Setup: WebView2 Runtime$"))
            self.assertEqual(step.wait(timeout=GUARD_SECONDS), 1)
        finally:
            if step.poll() is None:
                step.kill()
                step.wait()
        with open(os.path.join(folder, "webview2-setup.txt"), encoding="ascii") as told:
            person, _ = told.read().splitlines()
        self.assertEqual(person, "Could not download the WebView2 Runtime: the download was cancelled.")

    def test_download_that_cannot_go_on_ends_with_words_for_a_person(self):
        # The runtime step itself, as the installer runs it: it ends (the installer waits for it) and says why.
        big = base64.b64encode(b"MZ" + bytes(1 << 20)).decode()
        cases = [("a stalled server", "https://studio.test" + BOOTSTRAPPER_PATH, {"body_base64": big, "stall": 64},
                  "the download server stopped answering for 30 seconds"),
                 ("64 bytes a second", "https://studio.test" + BOOTSTRAPPER_PATH, {"body_base64": big, "trickle": 64},
                  "the connection is too slow"),
                 ("no network", "https://nowhere.invalid/setup.exe", {}, "no network connection")]
        for what, url, route, cause in cases:
            with self.subTest(what):
                self.server.set_routes({BOOTSTRAPPER_PATH: route})
                folder = tempfile.mkdtemp(dir=self.scratch)
                self.assertEqual(self.prefix.run([ARGS.runtime_setup, url, BOOTSTRAPPER_SIGNER, windows_path(folder)]),
                                 1)
                with open(os.path.join(folder, "webview2-setup.txt"), encoding="ascii") as told:
                    person, detail = told.read().splitlines()
                self.assertEqual(person, "Could not download the WebView2 Runtime: %s." % cause, detail)
                self.assertIn(url, detail)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + CASES, verbosity=2)
