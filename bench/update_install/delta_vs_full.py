#!/usr/bin/env python3
"""A delta update against the full update of the same release, side by side, in the real update helper.

Both rounds run the whole flow as the shell does (lock, check, download, signature checks, extraction, installer
start) from one loopback HTTPS server: the full round downloads the release's artifact; the delta round has the
running version's artifact kept as its base in the data folder, downloads the release's patch, rebuilds the artifact
from the two and verifies it with the release's signature. Printed: the bytes the server sent in each round (from
its request log), the best and median time of each (on loopback, and with the bytes' time over a 20 and a
100 Mbit/s link added), the helper's peak resident size, and the time `ervo-release
delta` took to make the patch.

  with-test-net -- delta_vs_full.py DRIVER HELPER ERVO_RELEASE [OLD_FILE NEW_FILE]

OLD_FILE and NEW_FILE (default: 8 MiB of random bytes and a copy with a few small changes) become the payload of the
two versions' artifacts: each a stored ZIP holding an installer script followed by the file, so that the installer
start at the end of the flow succeeds.
"""

import base64
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile

sys.path.insert(0, os.environ.get("ERVO_TEST_SUPPORT_DIR", os.path.join(os.path.dirname(__file__), "../../tests/support")))
from https_server import TestServer  # noqa: E402

ROUNDS = int(os.environ.get("ERVO_BENCH_ROUNDS", "5"))
IDENTIFIER = "com.example.bench"  # the driver's
RUNNING_VERSION = "0.1.1"  # the driver's
RELEASE = "0.2.0"


def artifact(path, payload):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as archive:
        info = zipfile.ZipInfo("installer.exe", date_time=(2026, 1, 1, 0, 0, 0))
        info.external_attr = 0o100755 << 16
        with archive.open(info, "w") as entry:
            entry.write(b"#!/bin/sh\nexit 0\n")
            with open(payload, "rb") as source:
                shutil.copyfileobj(source, entry)


def sign(key, path):
    subprocess.run(["minisign", "-S", "-s", key, "-m", path, "-x", path + ".minisig", "-t", "version:" + RELEASE],
                   check=True, stdout=subprocess.DEVNULL, input=b"")
    with open(path + ".minisig", "rb") as signature:
        return base64.b64encode(signature.read()).decode()


def main():
    if len(sys.argv) not in (4, 6):
        sys.exit(__doc__)
    driver, helper, release_tool = sys.argv[1:4]
    work = tempfile.mkdtemp(prefix="ervo-bench-delta.", dir=os.environ.get("ERVO_BENCH_DIR", "/var/tmp"))
    try:
        if len(sys.argv) == 6:
            old_payload, new_payload = sys.argv[4:6]
        else:
            old_payload, new_payload = os.path.join(work, "old.bin"), os.path.join(work, "new.bin")
            data = bytearray(os.urandom(8 << 20))
            with open(old_payload, "wb") as out:
                out.write(data)
            for at in range(1 << 20, len(data), 2 << 20):  # a few small changes, one shifting what follows
                data[at:at + 16] = os.urandom(16)
            data[3 << 20:3 << 20] = b"inserted"
            with open(new_payload, "wb") as out:
                out.write(data)
        old, new, patch = (os.path.join(work, name) for name in ("old.zip", "new.zip", "new.patch"))
        artifact(old, old_payload)
        artifact(new, new_payload)
        started = time.monotonic()
        subprocess.run([release_tool, "delta", "--from", old, "--to", new, "-o", patch], check=True,
                       stdout=subprocess.DEVNULL)
        make_seconds = time.monotonic() - started

        key, pub = os.path.join(work, "bench.key"), os.path.join(work, "bench.pub")
        subprocess.run(["minisign", "-G", "-W", "-p", pub, "-s", key], check=True, stdout=subprocess.DEVNULL)
        with open(pub, "rb") as public:
            pubkey = base64.b64encode(public.read()).decode()
        base_url = "https://studio.test"
        entry = {"url": base_url + "/new.zip", "signature": sign(key, new),
                 "deltas": [{"from": RUNNING_VERSION, "url": base_url + "/new.patch", "signature": sign(key, patch)}]}
        routes = {"/latest.json": {"json": {"version": RELEASE, "platforms": {"linux-x86_64": entry}}},
                  "/new.zip": {"body_file": new}, "/new.patch": {"body_file": patch}}
        server = TestServer(routes, bind=os.environ["ERVO_TEST_ADDR"], port=443,
                            cert=os.path.join(os.environ["ERVO_TEST_CA_DIR"], "server.pem"),
                            key=os.path.join(os.environ["ERVO_TEST_CA_DIR"], "server.key"))
        with server:
            home = os.path.join(work, "home")

            def run(with_base):
                shutil.rmtree(home, ignore_errors=True)
                for folder in ("tmp", "run", "data", "cache"):
                    os.makedirs(os.path.join(home, folder), mode=0o700)
                if with_base:
                    base = os.path.join(home, "data", IDENTIFIER, "update-base")
                    os.makedirs(base, mode=0o700)
                    shutil.copyfile(old, os.path.join(base, "artifact"))
                    installation = os.fsencode(helper).hex()  # the driver names the helper as its executable
                    with open(os.path.join(base, "record"), "w") as record:
                        record.write(f"version {RUNNING_VERSION}\ninstallation {installation}\n"
                                     f"length {os.path.getsize(old)}\n")
                env = dict(os.environ, TMPDIR=os.path.join(home, "tmp"), XDG_RUNTIME_DIR=os.path.join(home, "run"),
                           HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                           XDG_CACHE_HOME=os.path.join(home, "cache"))
                before = len(server.requests)
                started = time.monotonic()
                result = subprocess.run([driver, helper, base_url + "/latest.json", pubkey], env=env,
                                        capture_output=True, text=True)
                seconds = time.monotonic() - started
                outcome = json.loads(result.stdout)
                if not outcome["ok"]:
                    sys.exit("the update failed: " + outcome["message"])
                requests = server.requests[before:]
                paths = [r["path"] for r in requests if r["path"] != "/latest.json"]
                expected = ["/new.patch"] if with_base else ["/new.zip"]
                if paths != expected:
                    sys.exit(f"the {'delta' if with_base else 'full'} round asked for {paths}, not {expected}")
                return seconds, sum(r.get("sent", 0) for r in requests if r["path"] != "/latest.json"), \
                    outcome["helper_vm_hwm_kib"]

            run(False), run(True)  # warm-up
            rounds = {"full": [], "delta": []}
            for _ in range(ROUNDS):
                rounds["full"].append(run(False))
                rounds["delta"].append(run(True))
        size = os.path.getsize(new)
        print(f"artifact {size} bytes, patch {os.path.getsize(patch)} bytes "
              f"({100 * os.path.getsize(patch) / size:.2f} %); ervo-release delta made it in {make_seconds:.2f} s")
        for name, results in rounds.items():
            times = [r[0] for r in results]
            print(f"{name:5s} update: {results[0][1]} bytes sent, best {min(times):.3f} s, median "
                  f"{statistics.median(times):.3f} s, helper peak RSS {max(r[2] for r in results) / 1024:.1f} MiB")
        # Loopback moves bytes for free; on a user's link the bytes cost what the link takes for them.
        for mbit in (20, 100):
            full, delta = (min(r[0] for r in rounds[n]) + rounds[n][0][1] * 8 / (mbit * 1e6) for n in ("full", "delta"))
            print(f"at {mbit} Mbit/s (best loopback time + bytes over the link): full {full:.2f} s, delta {delta:.2f} s")
        print(f"delta / full: bytes {rounds['delta'][0][1] / rounds['full'][0][1]:.4f}, best time "
              f"{min(r[0] for r in rounds['delta']) / min(r[0] for r in rounds['full']):.2f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
