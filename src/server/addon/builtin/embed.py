"""Writes a C++ source that holds the given files as byte arrays: embed.py OUTPUT FILE..."""

import os
import sys


def main():
    output, files = sys.argv[1], sys.argv[2:]
    lines = ['#include "server/addon/builtin_files.hpp"', "", "namespace quarn::server::addon {", "",
             "namespace {", ""]
    entries = []
    for index, path in enumerate(sorted(files)):
        with open(path, "rb") as f:
            data = f.read()
        body = ",".join(str(b) for b in data)
        lines.append(f"const char kFile{index}[] = {{{body}{',' if data else ''}0}};")
        entries.append(f'    {{"{os.path.basename(path)}", {{kFile{index}, {len(data)}}}}},')
    lines += ["", "const BuiltinFile kFiles[] = {"] + entries + ["};", "", "}  // namespace", "",
              "std::span<const BuiltinFile> builtin_files() {", "    return kFiles;", "}", "",
              "}  // namespace quarn::server::addon", ""]
    text = "\n".join(lines)
    if not os.path.exists(output) or open(output).read() != text:
        with open(output, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
