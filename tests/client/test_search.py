"""End-to-end tests of quarn-server's two searches with the independent client: find in files and
path-name search over the request connection, their edge cases as tables, cancellation by a newer
search, limits, and errors that end a search after what it already sent.
Run: test_search.py --server PATH [unittest options]."""

import os
import shutil
import subprocess
import tempfile
import unittest
import uuid

from server_fixture import run_tests
from test_files import ServerCase, git, run_as_nobody, write
from vrq_client import RequestConnection


def find(c, query, **fields):
    """Every FindFilesResult of one search, in order."""
    request = {"session_id": c.session, "request_id": fields.pop("request_id", "r"), "root_path": "", "query": query,
               "include": "", "exclude": "", "case_sensitive": False, "whole_word": False, "use_regex": False,
               "max_results": 0}
    request.update(fields)
    return [body for _, body, _ in c.answers(c.rc.call({"FindFiles": request}))]


def hits(chunks):
    """{path: [line numbers]} of a search's chunks."""
    out = {}
    for chunk in chunks:
        for result in chunk.get("results", []):
            out.setdefault(result["path"], []).extend(m["line"] for m in result["matches"])
    return out


def names(c, root, query, max_results=0):
    [(_, answer, _)] = c.answers(c.rc.call({"SearchPathNames": {
        "session_id": c.session, "request_id": "n", "root_path": root, "query": query, "max_results": max_results}}))
    return answer


class FindFilesTest(ServerCase):
    @classmethod
    def prepare(cls):
        tree = {
            "src/a.rs": "fn needle() {}\n", "src/docs/x.md": "needle\n", "docs/guide.md": "needle\n",
            "lib/b.rs": "x\nneedle\n", "tests/t.c": "needle\n", "testsuite.txt": "needle\n",
            "node_modules/m.js": "needle\n", "build/out.txt": "needle\n", "words.txt": "Foo_bar\nFoo_bar foo\n",
            "multi.txt": "the END\r\nStart here\n", "many.txt": "needle\n" * 5,
            "exact.bin": "needle\n" + "x" * (2097152 - 7), "over.bin": "needle\n" + "x" * (2097152 - 6),
            "umlaut.txt": "drüber\nÜber alles\n", "long.txt": "a" * 30000 + "b\n",
            "wide.txt": "x" * 1000000 + "needle" + "y" * 1000000 + "\n"}
        tree.update({f"runaway/f{i:02}.txt": "aaa\n" for i in range(21)})
        tree["runaway/long.txt"] = "a" * 30000 + "b\n"
        for path, text in tree.items():
            write(os.path.join(cls.work, path), text.encode())
        outside = os.path.join(cls.work, "..", os.path.basename(cls.work) + "-outside")
        write(os.path.join(outside, "far.txt"), b"needle\n")
        os.symlink(os.path.join(outside, "far.txt"), os.path.join(cls.work, "link.txt"))
        os.symlink(outside, os.path.join(cls.work, "link-dir"))
        cls.outside = outside

    @classmethod
    def cleanup(cls):
        shutil.rmtree(cls.outside, ignore_errors=True)

    def test_edge_cases(self):
        base = {"src/a.rs": [1], "src/docs/x.md": [1], "docs/guide.md": [1], "lib/b.rs": [2], "tests/t.c": [1],
                "testsuite.txt": [1], "many.txt": [1, 2, 3, 4, 5], "exact.bin": [1], "wide.txt": [1]}
        without = lambda *paths: {p: l for p, l in base.items() if p not in paths}
        cases = [
            ({"query": "needle"}, base),
            ({"query": "needle", "include": "src, docs/*.md"}, {}),
            ({"query": "needle", "include": "*.rs"}, {"src/a.rs": [1], "lib/b.rs": [2]}),
            ({"query": "needle", "exclude": "tests, build"}, without("tests/t.c", "testsuite.txt")),
            ({"query": "needle", "include": "node_modules"}, {"node_modules/m.js": [1]}),
            ({"query": "needle", "max_results": 3, "include": "many.txt"}, {"many.txt": [1, 2, 3]}),
            ({"query": "foo", "whole_word": True}, {"words.txt": [2]}),
            ({"query": "end\nstart"}, {"multi.txt": [1]}),
            ({"query": "über", "whole_word": True}, {"umlaut.txt": [2]}),
            ({"query": "   "}, {}),
        ]
        for fields, expected in cases:
            chunks = find(self.c, **fields)
            self.assertEqual(hits(chunks), expected, fields)
            self.assertEqual([c.get("error") for c in chunks if c["is_final"]], [None], fields)
            self.assertEqual([c["chunk_index"] for c in chunks], list(range(len(chunks))), fields)
        [multi] = [r for c in find(self.c, "end\nstart") for r in c.get("results", [])]
        self.assertEqual(multi["matches"], [{"line": 1, "text": "END\\nStart"}])

    def test_long_lines_come_as_a_window_and_runaway_patterns_skip_the_file(self):
        [wide] = [r for c in find(self.c, "needle", include="wide.txt") for r in c.get("results", [])]
        text = wide["matches"][0]["text"]
        self.assertTrue(text.startswith("…") and text.endswith("…") and "needle" in text, text[:40])
        self.assertLessEqual(len(text.encode()), 1024 + 6)
        # The one file the expression cannot decide on is reported as skipped; the 21 others keep their hits.
        chunks = find(self.c, "(a+)+$", use_regex=True, include="runaway")
        self.assertNotIn("error", chunks[-1])
        results = [r for c in chunks for r in c.get("results", [])]
        self.assertEqual(hits(chunks), {**{f"runaway/f{i:02}.txt": [1] for i in range(21)}, "runaway/long.txt": []})
        self.assertEqual([(r["path"], r["matches"], r["skipped"]) for r in results if "skipped" in r],
                         [("runaway/long.txt", [], "Regex match limit exceeded")])

    def test_roots_and_refusals(self):
        sub = os.path.join(self.work, "src")
        self.assertEqual(hits(find(self.c, "needle", root_path=sub)), {"a.rs": [1], "docs/x.md": [1]})
        self.assertEqual(find(self.c, "needle", root_path=os.path.join(self.work, "none"))[-1]["error"],
                         "Search root is not a directory")
        self.assertEqual(find(self.c, "(", use_regex=True)[-1]["error"],
                         "Invalid regex: missing closing parenthesis at offset 1")
        unknown = str(uuid.uuid4())
        [answer] = find(self.c, "x", session_id=unknown)
        self.assertEqual((answer["chunk_index"], answer["is_final"], answer.get("results", []), answer["error"]),
                         (0, True, [], f"Session not found: {unknown}"))


class CancelTest(ServerCase):
    @classmethod
    def prepare(cls):
        # Enough work for the first search to be running when the second arrives: in every file a line
        # that costs the expression of the first search about a million steps before the line it matches.
        big = os.path.join(cls.work, "big")
        os.makedirs(big)
        for i in range(20000):
            with open(os.path.join(big, f"f{i}.txt"), "w") as f:
                f.write("a" * 19 + "b\naaaa\n")

    def start(self, kind, **fields):
        """A search that has sent its first chunk."""
        fields.update(session_id=self.c.session)
        request = self.c.rc.request({kind: fields})
        self.c.rc.wait(request, until="message")
        return request

    def test_a_newer_search_cancels_the_running_one(self):
        for second in ({"FindFiles": {"session_id": self.c.session, "request_id": "2", "root_path": "",
                                      "query": "zzz", "include": "", "exclude": "", "case_sensitive": False,
                                      "whole_word": False, "use_regex": False, "max_results": 0}},
                       {"SearchPathNames": {"session_id": self.c.session, "request_id": "2", "root_path": self.work,
                                            "query": "zzz", "max_results": 0}}):
            first = self.start("FindFiles", request_id="1", root_path="", query="^(a+)+$", include="", exclude="",
                               case_sensitive=False, whole_word=False, use_regex=True, max_results=100000)
            self.c.answers(self.c.rc.call(second))
            chunks = [body for _, body, _ in self.c.answers(self.c.rc.wait(first))]
            self.assertEqual(chunks[-1].get("error"), "Search cancelled")
            self.assertTrue(chunks[-1]["is_final"])
            self.assertLess(sum(len(c.get("results", [])) for c in chunks), 20000)

        # A name search answers once, at its end: start the second once the server has started the first.
        # The first walks /usr (about 200,000 entries) for a name no entry has, so it is still walking when
        # the second arrives even on a fast machine; the 20,000 files here can be walked before that.
        first = self.c.rc.request({"SearchPathNames": {"session_id": self.c.session, "request_id": "names-1",
                                                       "root_path": "/usr", "query": "zq-no-such-name-qz",
                                                       "max_results": 99999}})
        self.assertTrue(self.server.wait_for("max_results=99999 root="))
        self.c.answers(self.c.rc.call(second))
        # A name search answers once: cancelled, with what it found so far.
        [(_, answer, _)] = self.c.answers(self.c.rc.wait(first))
        self.assertEqual(answer["error"], "Search cancelled")


def rss_bytes(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


class StoppedReaderTest(ServerCase):
    """A search of 100,000 hits whose reader stops until the server has queued its last chunk."""

    HITS = 100000

    @classmethod
    def prepare(cls):
        for i in range(cls.HITS // 100):
            write(os.path.join(cls.work, f"hits/f{i:04}.txt"), b"".join(b"a needle %d\n" % n for n in range(100)))

    def test_every_hit_arrives_once_it_reads_on(self):
        server = self.server.process.pid
        find(self.c, "needle", request_id="warm", max_results=10)
        idle = rss_bytes(server)
        request = self.c.rc.request({"FindFiles": {
            "session_id": self.c.session, "request_id": "all", "root_path": "", "query": "needle", "include": "",
            "exclude": "", "case_sensitive": True, "whole_word": False, "use_regex": False,
            "max_results": self.HITS}})
        # Nothing is read until the search has handed its final chunk to the connection (the warm-up's
        # is the first).
        self.assertTrue(self.server.wait_for_count("final=true", 2))
        held = rss_bytes(server) - idle
        # Chunks are messages of their own, which may end in another order than they started.
        chunks = sorted((body for _, body, _ in self.c.answers(self.c.rc.wait(request))),
                        key=lambda c: c["chunk_index"])
        self.assertEqual([c["chunk_index"] for c in chunks], list(range(len(chunks))))
        self.assertTrue(chunks[-1]["is_final"])
        self.assertNotIn("error", chunks[-1])
        found = hits(chunks)
        self.assertEqual(sum(len(lines) for lines in found.values()), self.HITS)
        self.assertEqual(len(found), self.HITS // 100)
        self.assertTrue(all(sorted(lines) == list(range(1, 101)) for lines in found.values()))
        # What waited for the reader stays well under a connection's bound of unsent answers (64 MiB).
        self.assertLess(held, 64 << 20)


class PathNamesTest(ServerCase):
    @classmethod
    def prepare(cls):
        cls.root = os.path.join(cls.work, "read-project")
        os.makedirs(cls.root)
        git(cls.root, "init", "-q")
        for path in ("readme.md", "Readme.txt", "docs/READ/x.txt", ".hidden-readme", ".config/readme", "ignored/readme",
                     "notes/thread.txt", "a/b/c/d/e/spread.txt", "more1read", "more2read", "more3read"):
            write(os.path.join(cls.root, path))
        write(os.path.join(cls.root, ".gitignore"), b"ignored/\n")
        os.symlink(os.path.join(cls.root, "readme.md"), os.path.join(cls.root, "readme-link"))


    def test_edge_cases(self):
        r = self.root
        everything = {(r, True), (f"{r}/readme.md", False), (f"{r}/Readme.txt", False), (f"{r}/docs/READ", True),
                      (f"{r}/notes/thread.txt", False), (f"{r}/a/b/c/d/e/spread.txt", False),
                      (f"{r}/more1read", False), (f"{r}/more2read", False), (f"{r}/more3read", False)}
        answer = names(self.c, r, " READ ")
        self.assertEqual({(m["path"], m["is_dir"]) for m in answer["results"]}, everything)
        self.assertNotIn("error", answer)
        self.assertEqual(len(names(self.c, r, "read", max_results=5)["results"]), 5)
        self.assertEqual(names(self.c, r, "x.txt")["results"],
                         [{"path": f"{r}/docs/READ/x.txt", "name": "x.txt", "is_dir": False}])
        blank = names(self.c, r, "  ")
        self.assertEqual((blank.get("results", []), blank.get("error")), ([], None))
        self.assertEqual(names(self.c, os.path.join(r, "none"), "x")["error"], "Search root is not a directory")


@unittest.skipUnless(shutil.which("setpriv"), "setpriv is needed to drop root's right to read any folder")
class UnreadableFolderSearchTest(ServerCase):
    """Root reads folders of mode 000: the server runs as nobody when the tests run as root."""

    @classmethod
    def prepare(cls):
        for i in range(120):
            write(os.path.join(cls.work, "open", f"f{i}.txt"), b"needle\n")
        write(os.path.join(cls.work, "locked", "f.txt"), b"needle\n")
        options = run_as_nobody(cls.work)
        os.chmod(os.path.join(cls.work, "locked"), 0)
        return options

    @classmethod
    def cleanup(cls):
        os.chmod(os.path.join(cls.work, "locked"), 0o700)

    def test_the_search_ends_with_the_folders_error(self):
        chunks = find(self.c, "needle", root_path=self.work)
        self.assertEqual(chunks[-1]["error"], "Permission denied")
        self.assertEqual([c["chunk_index"] for c in chunks], list(range(len(chunks))))
        # The name search passes over what it cannot read.
        self.assertNotIn("error", names(self.c, self.work, "f1"))


if __name__ == "__main__":
    run_tests()
