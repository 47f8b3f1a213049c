#!/usr/bin/env python3
"""The update helper's peak resident size (the kernel's peak of the ended helper, ru_maxrss) for what an update
server may hand it beside a plain update: a signed ZIP of many entries, and manifests of the largest size the
helper reads in several shapes. Runs the real helper through the bench driver against a loopback HTTPS server.

  with-test-net -- helper_peak.py DRIVER HELPER [ENTRIES]        (default entries: 300000)

Goal: every peak <= 64 MiB, whatever the update holds. Prints one line per case with the helper's peak and how the
update ended.
"""

import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile

sys.path.insert(0, os.environ.get("ERVO_TEST_SUPPORT_DIR", os.path.join(os.path.dirname(__file__), "..", "..",
                                                                        "tests", "support")))
from https_server import TestServer  # noqa: E402

MANIFEST_BYTES = 16 * 1024 * 1024
URL = "https://studio.test/artifact.zip"


def manifest_of_size(shape, signature):
    """A manifest of exactly MANIFEST_BYTES bytes: the offer, padded by `shape`."""
    head = {"version": "0.2.0", "pub_date": "2026-12-01T10:00:00Z", "url": URL, "signature": signature}
    base = json.dumps(dict(head, notes=""))
    if shape in ("notes", "version", "pub_date", "url", "signature"):
        # One member holds nearly all of it.
        padded = dict(head, notes="")
        start = padded[shape] + ("#" if shape == "url" else "")
        padded[shape] = start
        padded[shape] = start + "n" * (MANIFEST_BYTES - len(json.dumps(padded)))
        return json.dumps(padded)
    if shape == "extra members":
        members, size = [], len(base)
        i = 0
        while size < MANIFEST_BYTES - 64:
            member = ',"k%d":"%s"' % (i, "v" * 40)
            members.append(member)
            size += len(member)
            i += 1
        text = base[:-1] + "".join(members) + "}"
        return text[:-1] + " " * (MANIFEST_BYTES - len(text)) + "}"
    if shape == "platforms":
        entries, size = [], len(base) + len(',"platforms":{}')
        i = 0
        while size < MANIFEST_BYTES - 128:
            entry = '"p%d":{"url":"%s","signature":"%s"}' % (i, URL, "s" * 20)
            entries.append(entry)
            size += len(entry) + 1
            i += 1
        platforms = dict(head)
        platforms.pop("url")
        platforms.pop("signature")
        entries.append('"linux-x86_64":{"url":"%s","signature":"%s"}' % (URL, signature))
        text = json.dumps(platforms)[:-1] + ',"platforms":{' + ",".join(entries) + "}}"
        return text[:-1] + " " * max(0, MANIFEST_BYTES - len(text)) + "}"
    if shape == "platform key":
        platforms = dict(head)
        url, signature = platforms.pop("url"), platforms.pop("signature")
        platforms["platforms"] = {"linux-x86_64": {"url": url, "signature": signature}, "": {"url": url,
                                                                                            "signature": "s"}}
        text = json.dumps(platforms)
        return text.replace('"": {', '"%s": {' % ("k" * (MANIFEST_BYTES - len(text))))
    raise ValueError(shape)


def main():
    driver, helper = sys.argv[1:3]
    entries = int(sys.argv[3]) if len(sys.argv) > 3 else 300000
    work = tempfile.mkdtemp(prefix="ervo-bench-helper-peak.", dir=os.environ.get("ERVO_BENCH_DIR", "/var/tmp"))
    try:
        subprocess.run(["minisign", "-G", "-W", "-p", work + "/bench.pub", "-s", work + "/bench.key"], check=True,
                       stdout=subprocess.DEVNULL)
        with open(work + "/bench.pub", "rb") as key:
            pubkey = base64.b64encode(key.read()).decode()

        def sign(path):
            subprocess.run(["minisign", "-S", "-s", work + "/bench.key", "-m", path, "-x", path + ".minisig", "-t",
                            "version:0.2.0"], check=True, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
            with open(path + ".minisig", "rb") as signature:
                return base64.b64encode(signature.read()).decode()

        small = work + "/small.zip"
        with zipfile.ZipFile(small, "w") as archive:
            archive.writestr(zipfile.ZipInfo("installer.exe", (2026, 1, 1, 0, 0, 0)), b"#!/bin/sh\nexit 0\n")
        many = work + "/many.zip"
        with zipfile.ZipFile(many, "w", zipfile.ZIP_STORED) as archive:
            archive.writestr(zipfile.ZipInfo("installer.exe", (2026, 1, 1, 0, 0, 0)), b"#!/bin/sh\nexit 0\n")
            for i in range(entries - 1):
                archive.writestr(zipfile.ZipInfo("files/%d" % i, (2026, 1, 1, 0, 0, 0)), b"")
        small_signature, many_signature = sign(small), sign(many)

        cases = [("plain update", {"json": {"version": "0.2.0", "url": URL, "signature": small_signature}}, small),
                 ("ZIP of %d entries" % entries, {"json": {"version": "0.2.0", "url": URL,
                                                           "signature": many_signature}}, many)]
        for shape in ("notes", "version", "pub_date", "url", "signature", "platform key", "extra members",
                      "platforms"):
            text = manifest_of_size(shape, small_signature)
            assert len(text) == MANIFEST_BYTES, (shape, len(text))
            cases.append(("16 MiB manifest, " + shape, {"body": text, "headers": {"Content-Type":
                                                                                   "application/json"}}, small))
        addr, ca = os.environ["ERVO_TEST_ADDR"], os.environ["ERVO_TEST_CA_DIR"]
        with TestServer({}, addr, 443, os.path.join(ca, "server.pem"), os.path.join(ca, "server.key")) as server:
            for name, manifest_route, artifact in cases:
                server.set_routes({"/latest.json": manifest_route, "/artifact.zip": {"body_file": artifact}})
                home = os.path.join(work, "home")
                shutil.rmtree(home, ignore_errors=True)
                for folder in ("tmp", "run"):
                    os.makedirs(os.path.join(home, folder), mode=0o700)
                env = dict(os.environ, TMPDIR=home + "/tmp", XDG_RUNTIME_DIR=home + "/run", HOME=home,
                           XDG_DATA_HOME=home + "/data", XDG_CACHE_HOME=home + "/cache")
                done = subprocess.run([driver, helper, "https://studio.test/latest.json", pubkey], env=env,
                                      capture_output=True, text=True)
                result = json.loads(done.stdout)
                outcome = "installer started" if result["ok"] else "refused: " + result["message"][:150]
                print("%-40s helper peak %6.1f MiB (goal <= 64)  %s" % (name, result["helper_max_rss_kib"] / 1024,
                                                                       outcome), flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
