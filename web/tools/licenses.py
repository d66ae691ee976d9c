#!/usr/bin/env python3
"""Writes the licence files of the Web UI: licenses.json, third-party-notices.txt and one
licenses/<first 12 hex digits of its SHA-256>.txt per distinct licence text.
Usage: licenses.py MANIFEST NODE_MODULES OUT_DIR"""

import hashlib
import json
import os
import sys


def read_text(spec, manifest_dir, node_modules):
    kind, _, name = spec.partition(":")
    if kind == "repo":
        path = os.path.join(manifest_dir, name)
    elif kind == "deb":
        path = os.path.join("/usr/share/doc", name, "copyright")
    elif kind == "npm":
        folder = os.path.join(node_modules, name)
        candidates = [f for f in sorted(os.listdir(folder)) if f.upper().startswith(("LICENSE", "LICENCE"))]
        if not candidates:
            sys.exit(f"no licence file in {folder}")
        path = os.path.join(folder, candidates[0])
    else:
        sys.exit(f"unknown licence source {spec}")
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read().replace("\r\n", "\n").rstrip("\n") + "\n"


def main():
    manifest_path, node_modules, out_dir = sys.argv[1:4]
    with open(manifest_path) as f:
        manifest = json.load(f)
    os.makedirs(os.path.join(out_dir, "licenses"), exist_ok=True)
    entries, notices = [], []
    for component in manifest["components"]:
        text = read_text(component["text"], os.path.dirname(manifest_path), node_modules)
        digest = hashlib.sha256(text.encode()).hexdigest()[:12]
        relative = f"licenses/{digest}.txt"
        with open(os.path.join(out_dir, relative), "w", encoding="utf-8") as f:
            f.write(text)
        entries.append({"name": component["name"], "license": component["license"],
                        "usedBy": component["used_by"], "file": relative})
        notices.append(f"{component['name']} ({component['license']}, {component['used_by']})\n"
                       f"{'=' * 72}\n{text}")
    with open(os.path.join(out_dir, "licenses.json"), "w", encoding="utf-8") as f:
        json.dump(entries, f, indent=2)
        f.write("\n")
    with open(os.path.join(out_dir, "third-party-notices.txt"), "w", encoding="utf-8") as f:
        f.write("Third-party software in quarn-server and its Web UI\n\n" + "\n\n".join(notices))


if __name__ == "__main__":
    main()
