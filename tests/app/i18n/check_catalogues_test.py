#!/usr/bin/env python3
"""Seeded broken catalogues: check_catalogues.py rejects each and names the language and the key."""

import os
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PO_DIR = os.path.join(HERE, "..", "..", "..", "po", "app")
CHECKER = os.path.join(HERE, "check_catalogues.py")


def read_catalogue(language: str) -> str:
    with open(os.path.join(PO_DIR, f"{language}.po"), encoding="utf-8") as file:
        return file.read()


def entry_span(text: str, key: str) -> tuple[int, int]:
    start = text.index(f'msgctxt "{key}"\n')
    end = text.find("\n\n", start)
    return start, len(text) if end < 0 else end + 2


def remove_entry(text: str, key: str) -> str:
    start, end = entry_span(text, key)
    return text[:start] + text[end:]


def set_translation(text: str, key: str, translation: str) -> str:
    """The catalogue with the msgstr of `key` replaced (escaped for the PO format)."""
    start, end = entry_span(text, key)
    escaped = translation.replace("\\", "\\\\").replace('"', '\\"')
    entry = re.sub(r'^msgstr ".*"(\n".*")*', lambda _: f'msgstr "{escaped}"', text[start:end], flags=re.M)
    return text[:start] + entry + text[end:]


def translation(text: str, key: str) -> str:
    start, end = entry_span(text, key)
    lines = text[start:end].split("msgstr ", 1)[1].strip().splitlines()
    return "".join(line[1:-1] for line in lines).replace('\\"', '"').replace("\\\\", "\\")


class SeededCatalogues(unittest.TestCase):
    def check(self, language: str, text: str) -> tuple[int, list[str]]:
        with tempfile.TemporaryDirectory() as folder:
            po = os.path.join(folder, f"{language}.po")
            with open(po, "w", encoding="utf-8") as file:
                file.write(text)
            result = subprocess.run(
                [sys.executable, CHECKER, "--pot", os.path.join(PO_DIR, "quarn.pot"), po],
                capture_output=True, text=True)
        return result.returncode, result.stdout.splitlines()[:-1]

    def assert_named(self, language: str, text: str, key: str, message: str) -> None:
        """The checker fails, every problem names this language and key, and one says `message`."""
        status, problems = self.check(language, text)
        self.assertEqual(status, 1, problems)
        prefix = f"{language}: key `{key}` "
        self.assertTrue(problems and all(line.startswith(prefix) for line in problems), problems)
        self.assertTrue(any(line.startswith(prefix + message) for line in problems), problems)

    def test_the_real_catalogues_pass(self) -> None:
        for language in ("ar", "de", "ja", "ms", "th", "zh_CN", "zh_TW"):
            with self.subTest(language):
                self.assertEqual(self.check(language, read_catalogue(language)), (0, []))

    def test_each_broken_catalogue_rule_names_language_and_key(self) -> None:
        german = read_catalogue("de")
        stage = 'msgctxt "git.stage"\nmsgid "Stage"\nmsgstr "Stagen"\n'
        self.assertIn(stage, german)
        extra = '\nmsgctxt "tab_menu.no_such_entry"\nmsgid "Nothing"\nmsgstr ""\n'
        cases = {
            "missing key": (remove_entry(german, "tab_menu.rename"), "tab_menu.rename", "is missing"),
            "extra key": (german + extra, "tab_menu.no_such_entry", "is not in the English template"),
            "stale msgid": (german.replace(stage, stage.replace('"Stage"', '"Stage it"')), "git.stage",
                            "has a stale msgid 'Stage it'"),
            "fuzzy entry": (german.replace(stage, "#, fuzzy\n" + stage), "git.stage", "is fuzzy"),
        }
        for rule, (text, key, message) in cases.items():
            with self.subTest(rule):
                self.assert_named("de", text, key, message)

    def test_each_broken_text_rule_names_language_and_key(self) -> None:
        catalogues = {language: read_catalogue(language)
                      for language in ("ar", "de", "es", "fr", "ja", "ko", "ms", "nl", "pl", "ru", "th", "vi", "zh_CN")}
        force_hint = translation(catalogues["ar"], "rebase.done.force_hint")
        self.assertEqual(len(force_hint.encode()), 140)
        cases = [
            # language, key, seeded translation, the problem named
            ("de", "tab_menu.rename", "Rename", "is the English text 'Rename'"),
            ("de", "git.stashes", "Stashes", "is 'Stashes', but equal_to_english.tsv keeps it"),
            ("fr", "rebase.banner.progress", "{0} fichiers à résoudre", "has the placeholders {0}, in English {0} {1}"),
            ("de", "rebase.banner.progress", "{1} von {0} Dateien", "moves its placeholders"),
            ("es", "rebase.banner.conflict_applying", "Conflicto al aplicar", "drops the trailing space"),
            ("ko", "rebase.banner.no_changes_in", "변경 사항 없음 ", "does not end with ': '"),
            ("ar", "rebase.done.force_hint", force_hint.replace("\u200e", ""), "must hold exactly one U+200E"),
            ("ar", "git.discard", "\u200fتجاهل التغييرات", "holds the direction control U+200F"),
            ("ja", "tab_menu.rename", "Rename tab", "holds no character of its script"),
            ("fr", "status.error", "{0}: {1}", "is '{0}: {1}', not the quoted text '{0} : {1}'"),
            ("fr", "rebase.skip.title", "Ignorer ce commit?", "has no space before '?'"),
            ("de", "git.delete_branch_message", 'Branch "{0}" löschen?', "holds '\"', which this language does not use"),
            ("ms", "rebase.ai.failed_hunks_one", "{0} hunk gagal", "differs from `rebase.ai.failed_hunks_many`"),
            ("fr", "rebase.ai.failed_hunks_one", translation(catalogues["fr"], "rebase.ai.failed_hunks_many"),
             "equals `rebase.ai.failed_hunks_many`"),
            ("ms", "git.discard", "Buang commit", "holds 'commit' where the table's own term was expected"),
            ("de", "tab_menu.envs", "", "has no translation and is not listed as absent"),
            ("zh_CN", "dock_menu.new_window", "", "has no translation and is not listed as absent"),
            ("th", "tab_menu.rename", "Rename", "is the English text 'Rename'"),
            ("ru", "rebase.banner.progress", "{1} из {0} файлов", "moves its placeholders to {1} {0}"),
            ("pl", "git.changes", "Zmiany", "is a heading and must be upper case"),
            ("nl", "tab_menu.rename", "HERNOEMEN", "is upper case, which only the headings are"),
            ("th", "git.local_branches", "Branch ในเครื่อง", "holds an upper-case Latin letter"),
            ("vi", "rebase.banner.empty_hint", "Commit này không tạo thay đổi nào, hãy bỏ qua hoặc hủy.",
             "drops a dash"),
            ("zh_CN", "rebase.ai.no_hunks", "此文件中没有冲突块—已全部自动合并。", "drops a dash"),
            ("zh_CN", "git_menu.push", "推送 {0}…", "does not hold \"'{0}'\""),
            ("zh_CN", "rebase.banner.no_changes_in", "此提交内无变更： ", "does not end with '：'"),
            ("th", "git.show_tags", "แสดงกิ่ง", "holds 'กิ่ง' where the table's own term was expected"),
            ("de", "translate.tip.title", "Übersetzung", "is translated but listed as absent"),
        ]
        for language, key, seeded, message in cases:
            with self.subTest(f"{language} {key} {message}"):
                text = set_translation(catalogues[language], key, seeded)
                self.assert_named(language, text, key, message)

    def test_a_key_given_twice_is_named(self) -> None:
        german = read_catalogue("de")
        status, problems = self.check("de", german + '\nmsgctxt "git.stage"\nmsgid "Stage twice"\nmsgstr ""\n')
        self.assertEqual(status, 1)
        self.assertIn("de: key `git.stage` appears twice", problems)

    def test_a_catalogue_msgfmt_refuses_is_reported(self) -> None:
        german = read_catalogue("de")
        status, problems = self.check("de", german + '\nmsgctxt "git.stage"\nmsgid "Stage"\nmsgstr "x"\n')
        self.assertEqual(status, 1)
        self.assertTrue(problems and problems[0].startswith("de: "), problems)


if __name__ == "__main__":
    unittest.main()
