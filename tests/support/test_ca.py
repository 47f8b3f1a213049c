#!/usr/bin/env python3
"""Throwaway certificate authorities and server certificates for the loopback test servers.

Usage: test_ca.py DIR

Creates, in DIR (kept when already complete, so parallel tests can share one directory):
  ca.pem, ca.key                   trusted test CA (with-test-net adds it to the CA bundle)
  server.pem, server.key           server certificate signed by the test CA
  untrusted-ca.pem, untrusted-ca.key   a second CA that nobody trusts
  untrusted.pem, untrusted.key     server certificate with the same names, signed by the untrusted CA
  wronghost.pem, wronghost.key     signed by the trusted test CA, but only for the name wrong-host.invalid
  bundle.pem                       the system CA bundle followed by ca.pem

The server certificates (except wronghost) carry the subject alternative names of the test hosts:
studio.test, sub.studio.test, other.test, localhost, every address 127.0.0.1 to 127.0.0.254, and ::1.
"""

import fcntl
import os
import subprocess
import sys
import tempfile

TEST_NAMES = ["studio.test", "sub.studio.test", "other.test", "localhost"]
# Servers bind one loopback address per test run (127.0.0.X); every such address is named so that a test may also
# connect by address.
TEST_ADDRESSES = ["127.0.0.%d" % x for x in range(1, 255)] + ["::1"]
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
# RSA throughout: wine's certificate code (which WinHTTP under wine uses) refuses an ECDSA signature whose r or s has
# a leading zero byte, which a fresh P-256 key gives about once in a hundred and thirty signatures. An RSA signature
# is always as long as its modulus.
KEY = "rsa:2048"
OUTPUTS = ["ca.pem", "ca.key", "server.pem", "server.key", "untrusted-ca.pem", "untrusted-ca.key", "untrusted.pem",
           "untrusted.key", "wronghost.pem", "wronghost.key", "bundle.pem"]


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_ca(directory, stem, common_name):
    key = os.path.join(directory, stem + ".key")
    cert = os.path.join(directory, stem + ".pem")
    openssl("req", "-x509", "-newkey", KEY, "-nodes", "-keyout", key,
            "-out", cert, "-days", "3650", "-subj", "/CN=" + common_name, "-addext",
            "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    return cert, key


def make_server(directory, stem, ca_cert, ca_key, names, addresses):
    key = os.path.join(directory, stem + ".key")
    csr = os.path.join(directory, stem + ".csr")
    cert = os.path.join(directory, stem + ".pem")
    ext = os.path.join(directory, stem + ".ext")
    san = ",".join(["DNS:" + n for n in names] + ["IP:" + a for a in addresses])
    with open(ext, "w") as f:
        f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
        f.write("subjectAltName=" + san + "\n")
    openssl("req", "-newkey", KEY, "-nodes", "-keyout", key, "-out", csr,
            "-subj", "/CN=" + names[0])
    openssl("x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key, "-CAcreateserial", "-out", cert, "-days",
            "825", "-extfile", ext)
    os.remove(csr)
    os.remove(ext)


def complete(directory):
    return all(os.path.exists(os.path.join(directory, name)) for name in OUTPUTS)


def make_all(directory):
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if complete(directory):
            return
        # Build in a scratch directory and move the files in, so a half-made set is never seen.
        with tempfile.TemporaryDirectory(dir=directory) as scratch:
            ca_cert, ca_key = make_ca(scratch, "ca", "ERVO test CA")
            make_server(scratch, "server", ca_cert, ca_key, TEST_NAMES, TEST_ADDRESSES)
            other_cert, other_key = make_ca(scratch, "untrusted-ca", "ERVO untrusted test CA")
            make_server(scratch, "untrusted", other_cert, other_key, TEST_NAMES, TEST_ADDRESSES)
            make_server(scratch, "wronghost", ca_cert, ca_key, ["wrong-host.invalid"], [])
            with open(os.path.join(scratch, "bundle.pem"), "w") as bundle:
                if os.path.exists(SYSTEM_BUNDLE):
                    with open(SYSTEM_BUNDLE) as system:
                        bundle.write(system.read())
                with open(ca_cert) as ca:
                    bundle.write(ca.read())
            for name in OUTPUTS:
                os.replace(os.path.join(scratch, name), os.path.join(directory, name))


def main():
    if len(sys.argv) != 2:
        print("usage: test_ca.py DIR", file=sys.stderr)
        return 2
    make_all(sys.argv[1])
    return 0


if __name__ == "__main__":
    sys.exit(main())
