#!/usr/bin/env python3
"""Seeded broken catalogues: check_catalogues.py rejects each and names the language and the key."""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PO_DIR = os.path.join(HERE, "..", "..", "..", "po", "app")
CHECKER = os.path.join(HERE, "check_catalogues.py")

STAGE = 'msgctxt "git.stage"\nmsgid "Stage"\nmsgstr ""\n'


def remove_entry(text: str, key: str) -> str:
    start = text.index(f'msgctxt "{key}"\n')
    end = text.index("\n\n", start) + 2
    return text[:start] + text[end:]


class SeededCatalogues(unittest.TestCase):
    def setUp(self) -> None:
        with open(os.path.join(PO_DIR, "de.po"), encoding="utf-8") as file:
            self.original = file.read()
        self.assertIn(STAGE, self.original)

    def check(self, text: str) -> tuple[int, list[str]]:
        with tempfile.TemporaryDirectory() as folder:
            po = os.path.join(folder, "de.po")
            with open(po, "w", encoding="utf-8") as file:
                file.write(text)
            result = subprocess.run(
                [sys.executable, CHECKER, "--pot", os.path.join(PO_DIR, "quarn.pot"), po],
                capture_output=True, text=True)
        return result.returncode, result.stdout.splitlines()[:-1]

    def test_the_real_catalogue_passes(self) -> None:
        self.assertEqual(self.check(self.original), (0, []))

    def test_each_broken_rule_names_language_and_key(self) -> None:
        extra = '\nmsgctxt "tab_menu.no_such_entry"\nmsgid "Nothing"\nmsgstr ""\n'
        cases = {
            "missing key": (remove_entry(self.original, "tab_menu.rename"),
                            "de: key `tab_menu.rename` is missing"),
            "extra key": (self.original + extra, "de: key `tab_menu.no_such_entry` is not in the English template"),
            "stale msgid": (self.original.replace(STAGE, STAGE.replace('"Stage"', '"Stage it"')),
                            "de: key `git.stage` has a stale msgid 'Stage it'"),
            "fuzzy entry": (self.original.replace(STAGE, "#, fuzzy\n" + STAGE.replace('""', '"Vormerken"')),
                            "de: key `git.stage` is fuzzy"),
        }
        for rule, (text, message) in cases.items():
            with self.subTest(rule):
                status, problems = self.check(text)
                self.assertEqual(status, 1)
                self.assertEqual(len(problems), 1, problems)
                self.assertTrue(problems[0].startswith(message), problems)

    def test_a_key_given_twice_is_named(self) -> None:
        status, problems = self.check(self.original + '\nmsgctxt "git.stage"\nmsgid "Stage twice"\nmsgstr ""\n')
        self.assertEqual(status, 1)
        self.assertIn("de: key `git.stage` appears twice", problems)

    def test_a_catalogue_msgfmt_refuses_is_reported(self) -> None:
        status, problems = self.check(self.original + '\nmsgctxt "git.stage"\nmsgid "Stage"\nmsgstr "x"\n')
        self.assertEqual(status, 1)
        self.assertTrue(problems and problems[0].startswith("de: "), problems)


if __name__ == "__main__":
    unittest.main()
