#!/usr/bin/env python3
"""Checks translation catalogues against the English template with the gettext tools.

For each catalogue: `msgfmt --check` must accept it and `msgcmp --use-untranslated` must find every
entry of the template in it, with the same msgid and not fuzzy. Each failure is then named by language
and key: a key missing from the catalogue, one that the template lacks, a msgid that is not the current
English text (a stale translation), a fuzzy entry, a key given twice. Exit status 1 on any problem.

The texts themselves (markers, line breaks, absent keys) are checked on the compiled tables by the
i18n tests.
"""

import argparse
import gettext
import os
import subprocess
import sys
import tempfile


def run(args: list[str]) -> subprocess.CompletedProcess:
    return subprocess.run(args, capture_output=True, text=True)


def read_pairs(po: str, work: str, only_fuzzy: bool = False) -> tuple[dict[str, str], list[str]]:
    """Every entry's key and msgid, translated or not (msgen fills the empty msgstr, msgfmt compiles
    fuzzy entries too, and the compiled catalogue's own keys are msgctxt and msgid)."""
    source = po
    if only_fuzzy:
        source = os.path.join(work, "fuzzy.po")
        result = run(["msgattrib", "--only-fuzzy", "--no-obsolete", "-o", source, po])
        if result.returncode != 0:
            raise RuntimeError(result.stderr)
        if not os.path.exists(source):
            return {}, []
    english = os.path.join(work, "english.po")
    compiled = os.path.join(work, "english.mo")
    for args in (["msgen", "-o", english, source], ["msgfmt", "--use-fuzzy", "-o", compiled, english]):
        result = run(args)
        if result.returncode != 0:
            raise RuntimeError(result.stderr)
    with open(compiled, "rb") as file:
        catalogue = gettext.GNUTranslations(file)
    pairs: dict[str, str] = {}
    twice: list[str] = []
    for source_text in catalogue._catalog:  # the module offers no public iteration
        if isinstance(source_text, tuple) or source_text == "":
            continue
        key, _, msgid = source_text.partition("\x04")
        if key in pairs:
            twice.append(key)
        pairs[key] = msgid
    return pairs, twice


def check(po: str, pot: str, template: dict[str, str]) -> list[str]:
    language = os.path.splitext(os.path.basename(po))[0]
    problems: list[str] = []
    tools = []
    result = run(["msgfmt", "--check", "-o", os.devnull, po])
    if result.returncode != 0 or "warning" in result.stderr:
        tools.append(f"msgfmt --check: {result.stderr.strip()}")
    result = run(["msgcmp", "--use-untranslated", po, pot])
    if result.returncode != 0:
        tools.append(f"msgcmp: {result.stderr.strip()}")
    with tempfile.TemporaryDirectory() as work:
        try:
            pairs, twice = read_pairs(po, work)
            fuzzy, _ = read_pairs(po, work, only_fuzzy=True)
        except RuntimeError as error:
            return [f"{language}: {tool}" for tool in tools] or [f"{language}: {error}"]
    for key in twice:
        problems.append(f"{language}: key `{key}` appears twice")
    for key, msgid in template.items():
        if key not in pairs:
            problems.append(f"{language}: key `{key}` is missing from the catalogue")
        elif pairs[key] != msgid:
            problems.append(f"{language}: key `{key}` has a stale msgid {pairs[key]!r}; the English text is {msgid!r}")
    for key in pairs:
        if key not in template:
            problems.append(f"{language}: key `{key}` is not in the English template")
    for key in fuzzy:
        problems.append(f"{language}: key `{key}` is fuzzy: review the translation, then drop the flag")
    if tools and not problems:
        problems = [f"{language}: {tool}" for tool in tools]
    return problems


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--pot", required=True, help="the English template")
    parser.add_argument("catalogues", nargs="+")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as work:
        template, twice = read_pairs(args.pot, work)
    problems = [f"template: key `{key}` appears twice" for key in twice]
    for po in args.catalogues:
        problems += check(po, args.pot, template)
    for line in problems:
        print(line)
    print(f"{len(args.catalogues)} catalogues checked, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
