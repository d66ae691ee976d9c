"""Writes the upload packages of the install table into OUTDIR, one <case>.zip each: make_zips.py OUTDIR"""

import io
import json
import os
import sys
import zipfile

SOURCE = "function chat_completion(m, o) { return '{}'; }\n"


def manifest(id="tool", type="llm", **extra):
    document = {"id": id, "name": "Tool", "description": "d", "author": "a", "email": "e", "date": "2025-05-01",
                "type": type}
    document.update(extra)
    return json.dumps(document)


def package(entries, compression=zipfile.ZIP_DEFLATED):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", compression) as archive:
        for name, data in entries:
            archive.writestr(name, data)
    return buffer.getvalue()


def corrupt_crc(data, needle):
    """Flips one byte of a stored entry's data, so that its CRC no longer matches."""
    at = data.index(needle)
    return data[:at] + bytes([data[at] ^ 0x20]) + data[at + 1:]


def bomb():
    """A source that inflates to 256 MiB from a few hundred KiB: streamed, never held whole."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("big.json", manifest("big"))
        with archive.open("big.js", "w", force_zip64=True) as entry:
            chunk = b"/" * (1 << 20)
            for _ in range(256):
                entry.write(chunk)
    return buffer.getvalue()


CASES = {
    "good": package([("tool.json", manifest(config_fields=[{"key": "timeout", "label": "T", "default": "9"}])),
                     ("tool.js", SOURCE)]),
    "nested_only": package([("dir/tool.json", manifest()), ("dir/tool.js", SOURCE)]),
    "nested_source": package([("tool.json", manifest()), ("sub/tool.js", SOURCE)]),
    "case_mixed": package([("Tool.JSON", manifest("Tool_Mixed-1")), ("Tool.js", SOURCE)]),
    "two_manifests": package([("tool.json", manifest("first")), ("tool.js", SOURCE),
                              ("other.json", manifest("second"))]),
    "different_stems": package([("one.json", manifest()), ("two.js", SOURCE)]),
    "bad_json": package([("tool.json", "{\"id\": "), ("tool.js", SOURCE)]),
    "bad_field_type": package([("tool.json", manifest(config_fields=[{"key": "k", "label": "l",
                                                                        "field_type": "Text"}])),
                               ("tool.js", SOURCE)]),
    "id_64": package([("tool.json", manifest("a" * 64)), ("tool.js", SOURCE)]),
    "id_65": package([("tool.json", manifest("a" * 65)), ("tool.js", SOURCE)]),
    "id_empty": package([("tool.json", manifest("")), ("tool.js", SOURCE)]),
    "id_dot": package([("tool.json", manifest("my.addon")), ("tool.js", SOURCE)]),
    "id_traversal": package([("tool.json", manifest("../evil")), ("tool.js", SOURCE)]),
    "type_tool": package([("tool.json", manifest(type="tool")), ("tool.js", SOURCE)]),
    "type_case": package([("tool.json", manifest(type="LLM")), ("tool.js", SOURCE)]),
    "builtin_id": package([("codex.json", manifest("codex", "app")), ("codex.js", "// uploaded codex\n")]),
    "bad_utf8": package([("tool.json", manifest()), ("tool.js", b"var x = '\xff';")]),
    "crc_error": corrupt_crc(package([("tool.json", manifest()), ("tool.js", "var marker = 'CRCMARK';\n")],
                                     zipfile.ZIP_STORED), b"CRCMARK"),
    "bomb": bomb(),
    "not_zip": b"this is not a zip archive at all",
    "no_source": package([("tool.json", manifest())]),
}


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, data in CASES.items():
        with open(os.path.join(out, name + ".zip"), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
