#!/usr/bin/env python3
"""The test certificates are ones wine's certificate code accepts, on every machine whatever keys it draws.

Wine refuses an ECDSA certificate signature whose r or s is shorter than the curve's size (a leading zero byte, once
in some hundred and thirty signatures), so a test CA made anew on a fresh machine would now and then fail every
WinHTTP request of the Windows tests. The certificates are RSA, whose signatures are always as long as the modulus:
this makes the whole set many times and checks every signature, and that no certificate is left to chance.
"""

import concurrent.futures
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_ca  # noqa: E402

ROUNDS = 24
CERTIFICATES = {"ca.pem": "ca.pem", "server.pem": "ca.pem", "wronghost.pem": "ca.pem",
                "untrusted-ca.pem": "untrusted-ca.pem", "untrusted.pem": "untrusted-ca.pem"}
RSA_WITH_SHA256 = bytes.fromhex("2a864886f70d01010b")
ECDSA_WITH_SHA256 = bytes.fromhex("2a8648ce3d040302")


def der_element(data, offset):
    """(tag, content start, content end) of the DER element at offset."""
    tag = data[offset]
    length = data[offset + 1]
    start = offset + 2
    if length & 0x80:
        count = length & 0x7F
        length = int.from_bytes(data[start:start + count], "big")
        start += count
    return tag, start, start + length


def der_children(data, start, end):
    children = []
    while start < end:
        child = der_element(data, start)
        children.append(child)
        start = child[2]
    return children


def certificate_der(path):
    return subprocess.run(["openssl", "x509", "-in", path, "-outform", "DER"], check=True,
                          stdout=subprocess.PIPE).stdout


def modulus_bytes(path):
    text = subprocess.run(["openssl", "x509", "-in", path, "-noout", "-modulus"], check=True, text=True,
                          stdout=subprocess.PIPE).stdout
    return len(text.strip().split("=", 1)[1]) // 2


def signature_of(der):
    """(algorithm OID bytes, signature bytes) of a certificate."""
    _, start, end = der_element(der, 0)
    _, algorithm, signature = der_children(der, start, end)
    _, oid_start, oid_end = der_children(der, algorithm[1], algorithm[2])[0]
    # A BIT STRING's first content byte counts its unused bits (0 here).
    return der[oid_start:oid_end], der[signature[1] + 1:signature[2]]


def signature_problem(certificate, issuer):
    """Why wine would refuse the certificate's signature, or None."""
    algorithm, signature = signature_of(certificate_der(certificate))
    if algorithm == ECDSA_WITH_SHA256:
        _, start, end = der_element(signature, 0)
        for name, (_, value_start, value_end) in zip("rs", der_children(signature, start, end)):
            value = signature[value_start:value_end].lstrip(b"\0")
            if len(value) < 32:
                return "ECDSA %s of %d bytes" % (name, len(value))
        return "ECDSA, whose r or s is short once in a while"
    if algorithm != RSA_WITH_SHA256:
        return "signature algorithm %s" % algorithm.hex()
    if len(signature) != modulus_bytes(issuer):
        return "RSA signature of %d bytes, the modulus has %d" % (len(signature), modulus_bytes(issuer))
    return None


def problems_of_one_set(scratch, round_number):
    directory = os.path.join(scratch, "set-%d" % round_number)
    test_ca.make_all(directory)
    found = []
    for certificate, issuer in CERTIFICATES.items():
        problem = signature_problem(os.path.join(directory, certificate), os.path.join(directory, issuer))
        if problem:
            found.append("set %d, %s: %s" % (round_number, certificate, problem))
    return found


class TestCertificates(unittest.TestCase):
    def test_every_signature_of_many_fresh_sets_is_full_length_rsa(self):
        with tempfile.TemporaryDirectory(prefix="ervo-test-ca-") as scratch:
            with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
                found = sum(pool.map(lambda n: problems_of_one_set(scratch, n), range(ROUNDS)), [])
        self.assertEqual(found, [])

    def test_an_ecdsa_certificate_is_refused_by_the_check(self):
        with tempfile.TemporaryDirectory(prefix="ervo-test-ca-") as scratch:
            certificate = os.path.join(scratch, "ec.pem")
            test_ca.openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                            "-keyout", os.path.join(scratch, "ec.key"), "-out", certificate, "-subj", "/CN=ec")
            self.assertIn("ECDSA", signature_problem(certificate, certificate))


if __name__ == "__main__":
    unittest.main()
