#!/usr/bin/env python3
"""`ervo-release authenticode` with a throwaway certificate authority (RSA) made here: Windows programs (built with
mingw-w64), the NSIS installer of packaging/nsis/installer.nsi with its uninstaller signed through makensis's
!uninstfinalize and itself through !finalize, and the MSI package of packaging/msi/ervo-studio.wxs; `osslsigncode
verify` against that authority passes on each installer and on every program taken out of it (the NSIS installer's
by installing it under wine, the MSI package's with msiextract and msiinfo), with the certificate as PKCS#12 and as
PEM key and chain.

    authenticode_test.py ERVO_RELEASE INSTALLER.nsi PACKAGE.wxs ICON.ico
"""

import glob
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ERVO_RELEASE, NSI, WXS, ICON = sys.argv[1:5]
SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts")
GUARD_SECONDS = 180  # a hang guard only


def run(argv, **kwargs):
    return subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=GUARD_SECONDS,
                          **kwargs)


class Authenticode(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="ervo-authenticode-")
        cls.ca = cls.path("ca.pem")
        ca_key, signer_key, csr, cert, ext = (cls.path(n) for n in ("ca.key", "signer.key", "signer.csr",
                                                                     "signer.pem", "signer.ext"))
        cls.openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-subj",
                    "/CN=ERVO Throwaway Code Signing CA", "-days", "2", "-out", cls.ca,
                    "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
        cls.openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", signer_key, "-subj", "/CN=halvette",
                    "-out", csr)
        with open(ext, "w") as out:
            out.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n")
        cls.openssl("x509", "-req", "-in", csr, "-CA", cls.ca, "-CAkey", ca_key, "-set_serial",
                    "0x" + os.urandom(8).hex(), "-days", "2", "-extfile", ext, "-out", cert)
        cls.password_file = cls.path("password.txt")
        with open(cls.password_file, "w") as out:
            out.write(os.urandom(12).hex() + "\n")
        cls.pkcs12 = cls.path("signer.p12")
        cls.openssl("pkcs12", "-export", "-inkey", signer_key, "-in", cert, "-certfile", cls.ca, "-passout",
                    "file:" + cls.password_file, "-out", cls.pkcs12)
        cls.chain = cls.path("chain.pem")
        with open(cls.chain, "w") as out:
            for part in (cert, cls.ca):
                with open(part) as pem:
                    out.write(pem.read())
        cls.signer_key = signer_key
        # Windows programs of our own to sign: a program and a DLL.
        source = cls.path("program.c")
        with open(source, "w") as out:
            out.write("__declspec(dllexport) int ervo_probe(void) { return 0; }\nint main(void) { return 0; }\n")
        cls.program = cls.path("program.exe")
        cls.library = cls.path("library.dll")
        for output, extra in ((cls.program, []), (cls.library, ["-shared"])):
            built = run(["x86_64-w64-mingw32-gcc", "-O1", "-s", "-o", output, source] + extra)
            assert built.returncode == 0, built.stderr

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    @classmethod
    def path(cls, name):
        return os.path.join(cls.scratch, name)

    @classmethod
    def openssl(cls, *words):
        made = run(["openssl"] + list(words))
        assert made.returncode == 0, made.stderr

    def pkcs12_signer(self):
        return [ERVO_RELEASE, "authenticode", "--pkcs12", self.pkcs12, "--password-file", self.password_file]

    def pem_signer(self):
        return [ERVO_RELEASE, "authenticode", "--key", self.signer_key, "--certs", self.chain]

    def sign(self, signer, *files):
        signed = run(signer + list(files))
        self.assertEqual(signed.returncode, 0, signed.stderr)

    def assert_signed(self, path):
        checked = run(["osslsigncode", "verify", "-CAfile", self.ca, "-in", path])
        self.assertEqual(checked.returncode, 0, path + ": " + checked.stdout + checked.stderr)

    def copy(self, source, name):
        target = self.path(name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy(source, target)
        return target

    def test_an_unsigned_program_fails_the_check(self):
        checked = run(["osslsigncode", "verify", "-CAfile", self.ca, "-in", self.program])
        self.assertNotEqual(checked.returncode, 0)

    def test_certificate_in_two_forms_is_a_usage_error(self):
        used = run([ERVO_RELEASE, "authenticode", "--pkcs12", self.pkcs12, "--key", self.signer_key,
                    self.copy(self.program, "twice.exe")])
        self.assertEqual(used.returncode, 2, used.stderr)

    def test_nsis_installer_and_every_program_in_it(self):
        shell = self.copy(self.program, "nsis/ervo-studio.exe")
        setup = self.copy(self.program, "nsis/ervo-webview2-setup.exe")
        self.sign(self.pkcs12_signer(), shell, setup)
        installer = self.path("nsis/setup.exe")
        sign_command = "".join('"%s" ' % word for word in self.pkcs12_signer())
        made = run(["makensis", "-V2", "-INPUTCHARSET", "UTF8", "-DVERSION=1.2.3", "-DSHELL_EXE=" + shell,
                    "-DLOADER_DLL=" + self.library, "-DRUNTIME_SETUP=" + setup,
                    "-DBOOTSTRAPPER_URL=https://studio.test/setup.exe", "-DBOOTSTRAPPER_SIGNER=ERVO Test",
                    "-DICON=" + ICON, "-DOUTFILE=" + installer, "-DSIGN_COMMAND=" + sign_command, NSI])
        self.assertEqual(made.returncode, 0, made.stdout + made.stderr)
        self.assert_signed(installer)
        # The programs as the installer writes them, the uninstaller among them.
        prefix = self.path("wineprefix")
        home = self.path("home")
        os.makedirs(home)
        env = dict(os.environ, HOME=home, WINEPREFIX=prefix, WINEDEBUG="-all",
                   WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d")
        for name in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"):
            env.pop(name, None)
        subprocess.run([os.path.join(SCRIPTS, "wine-prefix.sh"), "create", prefix], check=True, env=env)
        try:
            self.assertEqual(run(["wine", "reg", "add", r"HKCU\Software\Wine", "/v", "Version", "/d", "win10", "/f"],
                                 env=env).returncode, 0)
            self.assertEqual(run(["wine", installer, "/S"], env=env).returncode, 0)
            installed = glob.glob(os.path.join(prefix, "drive_c", "users", "*", "AppData", "Local", "Programs",
                                               "ERVO Studio"))
            self.assertEqual(len(installed), 1)
            for name in ("ervo-studio.exe", "uninstall.exe"):
                self.assert_signed(os.path.join(installed[0], name))
        finally:
            subprocess.run([os.path.join(SCRIPTS, "wine-prefix.sh"), "stop", prefix], check=False, env=env)
        self.assertEqual(os.listdir(home), [], "wine wrote into the home folder")

    def test_msi_package_and_every_program_in_it(self):
        stage = os.path.dirname(self.copy(self.program, "msi/ervo-studio.exe"))
        self.copy(self.library, "msi/WebView2Loader.dll")
        self.copy(self.library, "msi/ervo-msi-actions.dll")
        self.copy(self.program, "msi/ervo-webview2-setup.exe")
        self.copy(ICON, "msi/icon.ico")
        self.sign(self.pem_signer(), *(os.path.join(stage, name) for name in ("ervo-studio.exe", "ervo-msi-actions.dll",
                                                                              "ervo-webview2-setup.exe")))
        package = self.path("package.msi")
        made = run(["wixl", "-a", "x64", "-D", "Version=1.2.3", "-D", "ShellExe=ervo-studio.exe", "-D",
                    "LoaderDll=WebView2Loader.dll", "-D", "LaunchAction=ervo-msi-actions.dll", "-D",
                    "RuntimeSetup=ervo-webview2-setup.exe", "-D", "BootstrapperUrl=https://studio.test/setup.exe", "-D",
                    "BootstrapperSigner=ERVO Test", "-D", "Icon=icon.ico", "-o", package, WXS], cwd=stage)
        self.assertEqual(made.returncode, 0, made.stderr)
        self.sign(self.pem_signer(), package)
        self.assert_signed(package)
        extracted = self.path("extracted")
        os.makedirs(extracted)
        self.assertEqual(run(["msiextract", "-C", extracted, package]).returncode, 0)
        shells = glob.glob(os.path.join(extracted, "**", "ervo-studio.exe"), recursive=True)
        self.assertEqual(len(shells), 1)
        self.assert_signed(shells[0])
        # The programs of the Binary table: the custom actions and the runtime step.
        for stream in ("Binary.LaunchAction", "Binary.RuntimeSetup"):
            taken_path = self.path(stream)
            with open(taken_path, "wb") as out:
                taken = subprocess.run(["msiinfo", "extract", package, stream], stdout=out,
                                       stdin=subprocess.DEVNULL, timeout=GUARD_SECONDS)
            self.assertEqual(taken.returncode, 0, stream)
            self.assert_signed(taken_path)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
