"""Writes a C++ source that holds files as texts behind one function:
embed_files.py --include H --namespace NS --type T --function F [--stem] OUTPUT FILE...
Each entry is {name, {bytes, size}}: the file's name, or with --stem its name without the extension."""

import argparse
import os


def main():
    parser = argparse.ArgumentParser()
    for option in ("--include", "--namespace", "--type", "--function"):
        parser.add_argument(option, required=True)
    parser.add_argument("--stem", action="store_true")
    parser.add_argument("output")
    parser.add_argument("files", nargs="*")
    args = parser.parse_args()

    lines = [f'#include "{args.include}"', "", f"namespace {args.namespace} {{", "", "namespace {", ""]
    entries = []
    for index, path in enumerate(sorted(args.files)):
        with open(path, "rb") as f:
            data = f.read()
        # Bytes past 127 as their signed values: a braced initializer of char may not narrow.
        body = ",".join(str(b if b < 128 else b - 256) for b in data)
        lines.append(f"const char kFile{index}[] = {{{body}{',' if data else ''}0}};")
        name = os.path.basename(path)
        if args.stem:
            name = os.path.splitext(name)[0]
        entries.append(f'    {{"{name}", {{kFile{index}, {len(data)}}}}},')
    lines += ["", f"const {args.type} kFiles[] = {{"] + entries + ["};", "", "}  // namespace", "",
              f"std::span<const {args.type}> {args.function}() {{", "    return kFiles;", "}", "",
              f"}}  // namespace {args.namespace}", ""]
    text = "\n".join(lines)
    if not os.path.exists(args.output) or open(args.output).read() != text:
        with open(args.output, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
