#!/usr/bin/env python3
"""Authenticode under wine with a throwaway RSA code-signing authority: makes the authority and its certificates
with openssl, signs copies of a small test program with osslsigncode, signs the test program itself, and runs it
under wine on them.

  code_signature_test.py --wine-run scripts/wine-run.sh --test TEST.exe --program PROGRAM.exe

Everything is made afresh in a folder of its own, removed afterwards; nothing is installed anywhere.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def authority(folder, name):
    """A self-signed RSA authority that may sign code-signing certificates."""
    key, cert = os.path.join(folder, name + ".key"), os.path.join(folder, name + ".pem")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "2",
            "-subj", "/CN=ERVO throwaway code-signing authority %s" % name,
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    return key, cert


def signer(folder, name, subject, ca_key, ca_cert):
    key, csr, cert, ext = (os.path.join(folder, name + suffix) for suffix in (".key", ".csr", ".pem", ".ext"))
    openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-subj", subject, "-out", csr)
    with open(ext, "w") as out:
        out.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n")
    openssl("x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key, "-set_serial", "0x" + os.urandom(8).hex(),
            "-days", "2", "-extfile", ext, "-out", cert)
    return key, cert


def sign(program, out, key, cert):
    subprocess.run(["osslsigncode", "sign", "-certs", cert, "-key", key, "-h", "sha256", "-in", program, "-out", out],
                   check=True, capture_output=True)


def flip_a_code_byte(path):
    """Changes one byte inside the first section (the code), which the signed hash covers."""
    with open(path, "r+b") as f:
        data = bytearray(f.read())
        pe = int.from_bytes(data[0x3C:0x40], "little")
        optional_size = int.from_bytes(data[pe + 20:pe + 22], "little")
        first_section = pe + 24 + optional_size
        raw_offset = int.from_bytes(data[first_section + 20:first_section + 24], "little")
        data[raw_offset + 64] ^= 0xFF
        f.seek(0)
        f.write(data)


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine-run", required=True)
    parser.add_argument("--test", required=True)
    parser.add_argument("--program", required=True)
    args = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="ervo-code-signing-")
    try:
        ca_key, ca_cert = authority(folder, "trusted")
        openssl("x509", "-in", ca_cert, "-outform", "DER", "-out", os.path.join(folder, "authority.der"))
        stranger_key, stranger_cert = authority(folder, "untrusted")
        publisher = signer(folder, "publisher", "/CN=ERVO-Test-Publisher/O=halvette", ca_key, ca_cert)
        other = signer(folder, "other", "/CN=Someone-Else/O=elsewhere", ca_key, ca_cert)
        lookalike = signer(folder, "lookalike", "/CN=ERVO-Test-Publisher/O=halvette", stranger_key, stranger_cert)

        shutil.copy(args.program, os.path.join(folder, "unsigned.exe"))
        sign(args.program, os.path.join(folder, "publisher.exe"), *publisher)
        sign(args.program, os.path.join(folder, "other-publisher.exe"), *other)
        sign(args.program, os.path.join(folder, "untrusted-authority.exe"), *lookalike)
        sign(args.program, os.path.join(folder, "tampered.exe"), *publisher)
        flip_a_code_byte(os.path.join(folder, "tampered.exe"))
        signed_test = os.path.join(folder, "signed-" + os.path.basename(args.test))
        sign(args.test, signed_test, *publisher)

        env = dict(os.environ, ERVO_CODE_SIGNING_DIR=windows_path(folder))
        return subprocess.run([args.wine_run, signed_test], env=env).returncode
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
