#!/usr/bin/env python3
"""The unity batch planner (cmake/unity_batches.py) on small source trees: which files it keeps apart, and
how a build moves a file that changed."""
import os
import re
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "cmake", "unity_batches.py")


class Tree:
    def __init__(self, files):
        self.dir = tempfile.TemporaryDirectory()
        self.root = os.path.join(self.dir.name, "src")
        self.out = os.path.join(self.dir.name, "out")
        for name, text in files.items():
            self.write(name, text)

    def write(self, name, text):
        path = os.path.join(self.root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)

    def plan(self, names, slots=None):
        listing = os.path.join(self.dir.name, "list.txt")
        with open(listing, "w") as f:
            f.write("".join(os.path.join(self.root, n) + "\n" for n in names))
        args = [sys.executable, SCRIPT, "t", self.root, self.out, "6", listing]
        if slots is not None:
            args += ["--slots", str(slots)]
        done = subprocess.run(args, capture_output=True, text=True)
        lines = done.stdout.split("\n")
        alone = [os.path.relpath(l.split("|", 1)[1], self.root) for l in lines if l.startswith("alone|")]
        slot_count = next((int(l.split("|")[1]) for l in lines if l.startswith("slots|")), None)
        return done.returncode, slot_count, alone

    def batches(self):
        found = {}
        for name in os.listdir(self.out):
            m = re.fullmatch(r"t_unity_(\d+)\.cpp", name)
            if m:
                with open(os.path.join(self.out, name)) as f:
                    members = re.findall(r'#include "(.+)"', f.read())
                if members:
                    found[int(m.group(1))] = members
        return found

    def batch_of(self, name):
        return next((i for i, members in self.batches().items() if name in members), None)


def anon(*names):
    return "namespace {\n" + "".join(f"int {n}() {{ return 0; }}\n" for n in names) + "}\n"


class UnityBatches(unittest.TestCase):
    def tree(self, files):
        tree = Tree(files)
        self.addCleanup(tree.dir.cleanup)
        return tree

    def test_private_names_keep_files_apart(self):
        # Each case: two files that must not share a batch, and the reason in their text.
        cases = {
            "anonymous function": (anon("helper"), anon("helper")),
            "static function": ("static int helper() { return 1; }\n", "static int helper(int) { return 2; }\n"),
            "constant": ("namespace q { constexpr int kLimit = 1; }\n", "namespace q { const int kLimit = 2; }\n"),
            "alias naming another type": ("using Clock = A;\n", "using Clock = B;\n"),
            "class of a test": ("class Fixture : public Base {};\n", "struct Fixture {};\n"),
            "enumerator": ("namespace { enum Kind { kOne, kTwo }; }\n", "namespace { int kTwo = 2; }\n"),
            "macro": ("#define LIMIT 1\n#undef LIMIT\n", "#define LIMIT 2\n#undef LIMIT\n"),
            # The anonymous to_web would hide the namespace's own that the second file calls.
            "name another file uses": (anon("to_web"), "namespace q { int f(V v) { return to_web(v); } }\n"),
        }
        for reason, (first, second) in cases.items():
            with self.subTest(reason):
                tree = self.tree({"m/a.cpp": first, "m/b.cpp": second})
                rc, _, alone = tree.plan(["m/a.cpp", "m/b.cpp"])
                self.assertEqual(rc, 0)
                batches = tree.batches()
                self.assertFalse(any("m/a.cpp" in b and "m/b.cpp" in b for b in batches.values()), batches)

    def test_shared_names_that_mean_the_same_batch_together(self):
        same = "namespace fs = std::filesystem;\nusing Clock = std::chrono::steady_clock;\n"
        tree = self.tree({"m/a.cpp": same + anon("one"), "m/b.cpp": same + anon("two"),
                     "m/c.cpp": "// a comment with namespace { int one() }\nconst char* t = \"static int one;\";\n"})
        rc, _, alone = tree.plan(["m/a.cpp", "m/b.cpp", "m/c.cpp"])
        self.assertEqual((rc, alone), (0, []))
        self.assertEqual(list(tree.batches().values()), [["m/a.cpp", "m/b.cpp", "m/c.cpp"]])

    def test_what_would_reach_a_later_file_ends_its_batch(self):
        tree = self.tree({"m/a.cpp": "namespace q { using namespace r; }\n", "m/b.cpp": "int b();\n",
                     "m/c.cpp": "#define WIDTH 8\n", "m/d.cpp": "#include <X11/Xlib.h>\n",
                     "m/e.cpp": "using namespace std::chrono_literals;\n", "m/f.cpp": "int f();\n"})
        rc, _, _ = tree.plan(["m/a.cpp", "m/b.cpp", "m/c.cpp", "m/d.cpp", "m/e.cpp", "m/f.cpp"])
        self.assertEqual(rc, 0)
        for batch in tree.batches().values():
            for ender in ("m/a.cpp", "m/c.cpp", "m/d.cpp"):
                if ender in batch:
                    self.assertEqual(batch[-1], ender, batch)
        self.assertEqual(tree.batch_of("m/e.cpp"), tree.batch_of("m/f.cpp"))

    def test_a_macro_set_for_a_header_compiles_alone(self):
        tree = self.tree({"m/a.cpp": "int a();\n", "m/b.cpp": "#define PCRE2_CODE_UNIT_WIDTH 8\n#include <pcre2.h>\n",
                          "m/c.cpp": "int c();\n", "m/d.cpp": "int d();\n"})
        rc, _, alone = tree.plan(["m/a.cpp", "m/b.cpp", "m/c.cpp", "m/d.cpp"])
        self.assertEqual((rc, alone), (0, ["m/b.cpp"]))

    def test_a_path_another_root_also_holds_compiles_alone(self):
        # The batch's include would find the other root's file first on the include path.
        tree = self.tree({"m/a.cpp": "int a();\n", "m/b.cpp": "int b();\n", "m/c.cpp": "int c();\n"})
        os.makedirs(os.path.join(tree.dir.name, "tests", "m"))
        open(os.path.join(tree.dir.name, "tests", "m", "b.cpp"), "w").close()
        rc, _, alone = tree.plan(["m/a.cpp", "m/b.cpp", "m/c.cpp"])
        self.assertEqual((rc, alone), (0, ["m/b.cpp"]))

    def test_a_namespace_that_would_hide_another_keeps_its_declarer_apart(self):
        # Once q::app::ui exists, `ui::Color` written inside q::app finds it instead of q::ui.
        headers = {
            "ui/types.hpp": "namespace q::ui { struct Color {}; }\n",
            "app/widgets/theme.hpp": '#include "ui/types.hpp"\nnamespace q::app::widgets { ui::Color accent(); }\n',
            "app/panel.hpp": "namespace q::app::ui { struct Panel {}; }\n",
        }
        declarer = '#include "app/panel.hpp"\nnamespace q::app::ui { Panel* make(); }\n'
        cases = {
            # first file, second file, whether they may share a batch
            "a header read after the declaration": (
                declarer, '#include "app/widgets/theme.hpp"\nint use();\n', False),
            "the file's own code": (
                declarer, '#include "ui/types.hpp"\nnamespace q::app::input { ui::Color pick(); }\n', False),
            # Also for a third file that reads it: the batch has read that header already.
            "a header read before the declaration": (
                '#include "app/widgets/theme.hpp"\nint use();\n', declarer, True),
            "code that means the declared namespace": (
                declarer, '#include "app/panel.hpp"\nnamespace q::app::ui { void f(ui::Panel*); }\n', True),
        }
        for reason, (first, second, together) in cases.items():
            with self.subTest(reason):
                third = '#include "app/widgets/theme.hpp"\nint third();\n'
                tree = self.tree({**headers, "m/a.cpp": first, "m/b.cpp": second, "m/c.cpp": third})
                rc, _, _ = tree.plan(["m/a.cpp", "m/b.cpp", "m/c.cpp"])
                self.assertEqual(rc, 0)
                self.assertEqual(tree.batch_of("m/a.cpp") == tree.batch_of("m/b.cpp"), together, tree.batches())
                if reason == "a header read before the declaration":
                    self.assertEqual(tree.batch_of("m/c.cpp"), tree.batch_of("m/a.cpp"), tree.batches())

    def test_a_build_moves_only_the_file_that_now_clashes(self):
        names = [f"m/f{i}.cpp" for i in range(8)]
        tree = self.tree({n: anon(f"own{i}") for i, n in enumerate(names)})
        rc, slots, alone = tree.plan(names)
        self.assertEqual((rc, alone), (0, []))
        before = tree.batches()
        stamps = {i: os.stat(os.path.join(tree.out, f"t_unity_{i}.cpp")).st_mtime_ns for i in before}
        # f3 takes f1's private name: it leaves f1's batch, and every other file stays where it was.
        tree.write("m/f3.cpp", anon("own1"))
        rc, _, _ = tree.plan(names, slots)
        self.assertEqual(rc, 0)
        after = tree.batches()
        self.assertNotEqual(tree.batch_of("m/f3.cpp"), tree.batch_of("m/f1.cpp"))
        for n in names:
            if n != "m/f3.cpp":
                self.assertEqual(tree.batch_of(n), next(i for i, b in before.items() if n in b), n)
        # A batch the move did not touch keeps its file as it was, so its object is not rebuilt.
        for i in before:
            if before[i] == after.get(i):
                self.assertEqual(os.stat(os.path.join(tree.out, f"t_unity_{i}.cpp")).st_mtime_ns, stamps[i])

    def test_a_build_that_outgrows_its_batches_asks_for_a_new_configure(self):
        names = [f"m/f{i}.cpp" for i in range(4)]
        tree = self.tree({n: anon("same") for n in names})
        rc, slots, _ = tree.plan(names)
        self.assertEqual(rc, 0)
        stamp = os.path.join(tree.out, "t_unity.stamp")
        old = os.stat(stamp).st_mtime_ns
        os.utime(stamp, ns=(old - 10**9, old - 10**9))
        more = [f"m/g{i}.cpp" for i in range(slots)]
        for n in more:
            tree.write(n, anon("same"))
        rc, _, _ = tree.plan(names + more, slots)
        self.assertNotEqual(rc, 0)
        self.assertGreater(os.stat(stamp).st_mtime_ns, old - 10**9)


if __name__ == "__main__":
    unittest.main()
