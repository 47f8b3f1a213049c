#!/usr/bin/env python3
"""Writes a small seed corpus for the URL and IDNA fuzzers from the web-platform-tests data: one file per input.
Usage: make_seeds.py WPT_DIR OUT_DIR"""
import json
import os
import sys


def write(directory, index, text):
    with open(os.path.join(directory, f"seed-{index:04d}"), "wb") as out:
        out.write(text.encode("utf-8", "surrogatepass"))


def main():
    wpt, out = sys.argv[1], sys.argv[2]
    url_dir, pattern_dir = os.path.join(out, "url"), os.path.join(out, "url_pattern")
    idna_dir = os.path.join(out, "idna")
    os.makedirs(url_dir, exist_ok=True)
    os.makedirs(pattern_dir, exist_ok=True)
    os.makedirs(idna_dir, exist_ok=True)
    with open(os.path.join(wpt, "urltestdata.json"), encoding="utf-8") as f:
        cases = [c for c in json.load(f) if isinstance(c, dict)]
    for index, case in enumerate(cases[::6]):
        base = case.get("base")
        write(url_dir, index, (base + "\n" if base else "") + case["input"])
    with open(os.path.join(wpt, "urlpatterntestdata.json"), encoding="utf-8") as f:
        cases = json.load(f)
    index = 0
    for case in cases[::3]:
        first = case["pattern"][0] if case["pattern"] else None
        if isinstance(first, str):
            write(pattern_dir, index, first)
        elif isinstance(first, dict) and isinstance(first.get("pathname"), str):
            write(pattern_dir, index, first["pathname"])
        else:
            continue
        index += 1
    index = 0
    for name, step in (("toascii.json", 1), ("IdnaTestV2.json", 8)):
        with open(os.path.join(wpt, name), encoding="utf-8") as f:
            cases = [c for c in json.load(f) if isinstance(c, dict)]
        for case in cases[::step]:
            write(idna_dir, index, case["input"])
            index += 1
    open(os.path.join(out, "stamp"), "w").close()


if __name__ == "__main__":
    main()
