"""Writes a C++ source that holds the tool schemas as texts: embed.py OUTPUT FILE..."""

import os
import sys


def main():
    output, files = sys.argv[1], sys.argv[2:]
    lines = ['#include "server/mcp/schema.hpp"', "", "namespace quarn::server::mcp {", "", "namespace {", ""]
    entries = []
    for index, path in enumerate(sorted(files)):
        with open(path, "rb") as f:
            data = f.read()
        body = ",".join(str(b if b < 128 else b - 256) for b in data)
        lines.append(f"const char kSchema{index}[] = {{{body}{',' if data else ''}0}};")
        name = os.path.splitext(os.path.basename(path))[0]
        entries.append(f'    {{"{name}", {{kSchema{index}, {len(data)}}}}},')
    lines += ["", "const SchemaFile kSchemas[] = {"] + entries + ["};", "", "}  // namespace", "",
              "std::span<const SchemaFile> schema_files() {", "    return kSchemas;", "}", "",
              "}  // namespace quarn::server::mcp", ""]
    text = "\n".join(lines)
    if not os.path.exists(output) or open(output).read() != text:
        with open(output, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
