#!/usr/bin/env python3
"""Checks translation catalogues against the English template with the gettext tools.

For each catalogue: `msgfmt --check` must accept it and `msgcmp --use-untranslated` must find every
entry of the template in it, with the same msgid and not fuzzy. Each failure is then named by language
and key: a key missing from the catalogue, one that the template lacks, a msgid that is not the current
English text (a stale translation), a fuzzy entry, a key given twice. Exit status 1 on any problem.

Then the texts of each translated language against its rules in data/ (see `LanguageRules`): the
exact set of texts equal to English, the keys left untranslated on purpose, the quoted texts byte for
byte, placeholders, banner prefixes that end in a space, the script a text must be written in, texts that
must match or differ, direction marks, and English terms where the table's own term was expected. A
language with no rules (its catalogue not translated yet) skips this part.

The markers, line breaks and absent keys of the compiled tables are checked again by the i18n tests.
"""

import argparse
import dataclasses
import gettext
import os
import re
import subprocess
import sys
import tempfile
import unicodedata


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


DATA_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")

# Characters that change the direction of text, none of which a table holds unless its rules say so.
DIRECTION_CONTROLS = set("\u200e\u200f\u061c\u202a\u202b\u202c\u202d\u202e\u2066\u2067\u2068\u2069")
MARKERS = re.compile(r"\{[012]\}")


@dataclasses.dataclass
class LanguageRules:
    equal: set[str] = dataclasses.field(default_factory=set)  # texts equal to English, exactly these
    absent: set[str] = dataclasses.field(default_factory=set)  # keys left untranslated on purpose
    quoted: dict[str, str] = dataclasses.field(default_factory=dict)  # key -> its text, byte for byte
    free_marker_order: bool = False
    scripts: list[str] = dataclasses.field(default_factory=list)  # Unicode name prefixes, any of them
    same: list[tuple[str, str]] = dataclasses.field(default_factory=list)
    differ: list[tuple[str, str]] = dataclasses.field(default_factory=list)
    endings: dict[str, str] = dataclasses.field(default_factory=dict)  # key -> the text's last characters
    marks: dict[str, str] = dataclasses.field(default_factory=dict)  # key -> what follows its one U+200E
    terms: list[tuple[str, set[str]]] = dataclasses.field(default_factory=list)  # word, keys allowed it
    script_exempt: set[str] = dataclasses.field(default_factory=set)  # keys written without the script
    upper: set[str] = dataclasses.field(default_factory=set)  # the only texts in upper case
    latin_lower: set[str] = dataclasses.field(default_factory=set)  # texts whose Latin words are lower case
    dash: str = ""  # what each "—" of an English text becomes ("—", or "——" in Chinese)
    holds: list[tuple[str, str]] = dataclasses.field(default_factory=list)  # key, text it holds
    spaced: str = ""  # punctuation that always has a space before it
    never: str = ""  # characters no text holds (quotation marks of other languages)


def read_rows(name: str) -> list[list[str]]:
    """Tab-separated rows of a data file; '#' starts a comment line. Fields keep their spaces."""
    rows = []
    with open(os.path.join(DATA_DIR, name), encoding="utf-8") as file:
        for line in file:
            line = line.rstrip("\n")
            if line and not line.startswith("#"):
                rows.append(line.split("\t"))
    return rows


def read_rules() -> dict[str, LanguageRules]:
    """The rules of every language that has any; absent_keys.tsv's "*" marks an untranslated one."""
    rules: dict[str, LanguageRules] = {}
    untranslated = set()
    for language, key in read_rows("absent_keys.tsv"):
        if key == "*":
            untranslated.add(language)
        elif key == "-":
            rules.setdefault(language, LanguageRules())
        else:
            rules.setdefault(language, LanguageRules()).absent.add(key)
    for language, key in read_rows("equal_to_english.tsv"):
        rules.setdefault(language, LanguageRules()).equal.add(key)
    for language, key, text in read_rows("quoted_texts.tsv"):
        rules.setdefault(language, LanguageRules()).quoted[key] = text
    for language, key in read_rows("free_marker_order.tsv"):
        if key == "*":
            rules.setdefault(language, LanguageRules()).free_marker_order = True
    for language, rule, *args in read_rows("language_rules.tsv"):
        entry = rules.setdefault(language, LanguageRules())
        if rule == "script":
            entry.scripts = args[0].split()
            entry.script_exempt = set(filter(None, args[1].split(","))) if len(args) > 1 else set()
        elif rule in ("upper", "latin_lower"):
            setattr(entry, rule, set(args[0].split(",")))
        elif rule == "dash":
            entry.dash = args[0]
        elif rule == "holds":
            entry.holds.append((args[0], args[1]))
        elif rule in ("same", "differ"):
            getattr(entry, rule).append((args[0], args[1]))
        elif rule == "ends":
            entry.endings[args[0]] = args[1]
        elif rule == "mark":
            entry.marks[args[0]] = args[1]
        elif rule == "spaced":
            entry.spaced = args[0]
        elif rule == "never":
            entry.never = args[0]
        elif rule == "term":
            entry.terms.append((args[0], set(filter(None, args[1].split(","))) if len(args) > 1 else set()))
        else:
            raise ValueError(f"language_rules.tsv: unknown rule {rule!r}")
    return {language: entry for language, entry in rules.items() if language not in untranslated}


def read_texts(po: str, work: str) -> dict[str, str]:
    """The translated texts of a catalogue as the build compiles them: no empty and no fuzzy entries."""
    compiled = os.path.join(work, "texts.mo")
    result = run(["msgfmt", "-o", compiled, po])
    if result.returncode != 0:
        raise RuntimeError(result.stderr)
    with open(compiled, "rb") as file:
        catalogue = gettext.GNUTranslations(file)
    texts = {}
    for source, text in catalogue._catalog.items():
        if isinstance(source, str) and "\x04" in source:
            texts[source.partition("\x04")[0]] = text
    return texts


def term_pattern(word: str) -> re.Pattern:
    """A whole word in any letter case; "commit*" also matches the words that start with it, and
    "~word" the text anywhere (for scripts that write no spaces between words)."""
    if word.startswith("~"):
        return re.compile(re.escape(word[1:]), re.IGNORECASE)
    stem = word.endswith("*")
    body = re.escape(word.rstrip("*"))
    return re.compile(rf"(?<![^\W\d_]){body}" + ("" if stem else r"(?![^\W\d_])"), re.IGNORECASE)


def in_script(text: str, scripts: list[str]) -> bool:
    for char in text:
        try:
            name = unicodedata.name(char)
        except ValueError:
            continue
        if any(name.startswith(script) for script in scripts):
            return True
    return False


def check_texts(language: str, texts: dict[str, str], template: dict[str, str], rules: LanguageRules) -> list[str]:
    """Every broken text rule of one translated language, each naming the language and the key."""
    problems: list[str] = []

    def problem(key: str, what: str) -> None:
        problems.append(f"{language}: key `{key}` {what}")

    for key, english in template.items():
        text = texts.get(key)
        if key in rules.absent:
            if text is not None:
                problem(key, "is translated but listed as absent in absent_keys.tsv")
            continue
        if text is None:
            problem(key, "has no translation and is not listed as absent in absent_keys.tsv")
            continue
        if text == english and key not in rules.equal:
            problem(key, f"is the English text {english!r}, which equal_to_english.tsv does not list")
        elif text != english and key in rules.equal:
            problem(key, f"is {text!r}, but equal_to_english.tsv keeps it as the English {english!r}")
        if key in rules.quoted and text != rules.quoted[key]:
            problem(key, f"is {text!r}, not the quoted text {rules.quoted[key]!r}")
        own, wanted = MARKERS.findall(text), MARKERS.findall(english)
        if sorted(own) != sorted(wanted):
            problem(key, f"has the placeholders {' '.join(own) or 'none'}, in English {' '.join(wanted)}")
        elif own != wanted and not rules.free_marker_order:
            problem(key, f"moves its placeholders to {' '.join(own)}; this language keeps the English order")
        if key in rules.endings:
            if not text.endswith(rules.endings[key]):
                problem(key, f"does not end with {rules.endings[key]!r}")
        elif english.endswith(" ") and not text.endswith(" "):
            problem(key, f"drops the trailing space of {english!r}: the name that follows would join it")
        if (rules.scripts and key not in rules.equal and key not in rules.script_exempt and
                not in_script(text, rules.scripts)):
            problem(key, f"holds no character of its script ({', '.join(rules.scripts)}): {text!r}")
        controls = [char for char in text if char in DIRECTION_CONTROLS]
        follows = rules.marks.get(key)
        if follows is None and controls:
            problem(key, f"holds the direction control U+{ord(controls[0]):04X}")
        elif follows is not None and (controls != ["\u200e"] or "\u200e" + follows not in text):
            problem(key, f"must hold exactly one U+200E, directly before {follows!r}")
        if rules.upper:
            upper_case = text.upper() == text and sum(char.isalpha() for char in text) > 3  # not "ИИ"
            if key in rules.upper and not upper_case:
                problem(key, "is a heading and must be upper case")
            elif key not in rules.upper and upper_case and text != english:
                problem(key, "is upper case, which only the headings are")
        if key in rules.latin_lower and re.search(r"[A-Z]", text):
            problem(key, "holds an upper-case Latin letter; the Latin words of headings are lower case")
        if rules.dash and text.count(rules.dash) < english.count("—"):
            problem(key, f"drops a dash: its English text has {english.count('—')} \"—\"")
        for holder, part in rules.holds:
            if key == holder and part not in text:
                problem(key, f"does not hold {part!r}")
        for at, char in enumerate(text):
            if char in rules.spaced and (at == 0 or text[at - 1] != " "):
                problem(key, f"has no space before {char!r}")
                break
            if char in rules.never:
                problem(key, f"holds {char!r}, which this language does not use")
                break
        for word, allowed in rules.terms:
            if key not in allowed and term_pattern(word).search(text):
                problem(key, f"holds {word.lstrip('~').rstrip('*')!r} where the table's own term was expected")
    for first, second in rules.same:
        if texts.get(first) != texts.get(second):
            problem(first, f"differs from `{second}`; this language words them alike")
    for first, second in rules.differ:
        if first in texts and texts.get(first) == texts.get(second):
            problem(first, f"equals `{second}`; this language words them apart")
    return problems


def check(po: str, pot: str, template: dict[str, str], rules: LanguageRules | None = None) -> list[str]:
    """The template's pairs are its keys with their msgids, which are the English texts."""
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
    if rules is not None and not tools:
        with tempfile.TemporaryDirectory() as work:
            problems += check_texts(language, read_texts(po, work), template, rules)
    return problems


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--pot", required=True, help="the English template")
    parser.add_argument("catalogues", nargs="+")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as work:
        template, twice = read_pairs(args.pot, work)
    problems = [f"template: key `{key}` appears twice" for key in twice]
    rules = read_rules()
    for po in args.catalogues:
        language = os.path.splitext(os.path.basename(po))[0]
        problems += check(po, args.pot, template, rules.get(language))
    for line in problems:
        print(line)
    print(f"{len(args.catalogues)} catalogues checked, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
