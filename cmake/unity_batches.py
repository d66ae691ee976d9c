#!/usr/bin/env python3
"""Groups a target's sources into unity batches whose files cannot see each other's private names.

    unity_batches.py <target> <source root> <output folder> <batch size> <list of sources>
        At configure time: plans the batches (keeping the last plan where it still holds), writes them
        with room for more as <target>_unity_<n>.cpp and prints "slots|<n>", then "alone|<source>" for
        each source to compile by itself.
    unity_batches.py ... <list of the batched sources> --slots <n>
        At build time: the same plan checked against the sources as they are now; a file that now
        clashes moves to a batch where it fits, every other file stays, and unchanged batches keep their
        time stamps. Without room it fails and touches <target>_unity.stamp, so that the next build
        configures again.

A batch includes its members by their path under the source root (which is on the include path), so the
generated files hold no absolute path and ccache hits survive a clone in another folder.

Files of one translation unit share what each file meant to keep to itself: names in an anonymous
namespace, static functions and variables, namespace-scope constants, the classes a source defines,
aliases and macros. Two files never share a batch when one declares such a name and the other declares or
uses it, so neither a redefinition, nor an overload taken from the other file, nor a name hidden behind the
other file's can arise. A file that opens a namespace with a using-directive, leaves a macro defined or
includes X11's headers ends its batch, so none of that reaches a file after it. A file that defines a
macro before an include (to change what a header declares) is compiled alone.

Namespaces a batch declares change what a later file's qualified names mean: once quarn::app::ui exists,
`ui::Color` written inside quarn::app finds it and no longer quarn::ui. A file joins a batch only when
neither its own code nor a project header that it is the first of the batch to read qualifies a name by a
namespace that an earlier member (or a header it read) declared inside the enclosing namespaces.
"""
import bisect
import os
import re
import sys

IDENT = re.compile(r"[A-Za-z_]\w*")
KEYWORDS = {
    "alignas", "auto", "bool", "char", "class", "concept", "const", "consteval", "constexpr", "constinit",
    "decltype", "double", "enum", "explicit", "extern", "float", "friend", "inline", "int", "long",
    "noexcept", "operator", "requires", "short", "signed", "static", "struct", "template", "thread_local",
    "typename", "union", "unsigned", "using", "virtual", "void", "volatile", "namespace", "return",
}
HARMLESS_USING = re.compile(r"using\s+namespace\s+std(::\w+)*_literals\b|using\s+namespace\s+std::literals\b")


def strip(text):
    """The text with comments, string and character literals blanked (newlines kept)."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c == "/" and text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif c == "/" and text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")
                                                       or text[i - 1] in "u8LU"):
            m = re.match(r'R"([^()\\ ]{0,16})\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i)
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append('""' + re.sub(r"[^\n]", " ", text[i + 2:j]))
            i = j
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum():  # a digit separator
                out.append(" ")
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (min(j, n) - i - 1) + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


_FAST_STRIP = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)
_INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.M)
_SCOPE = re.compile(r"\bnamespace\s+([\w:]+)\s*\{|\bnamespace\s*\{|[{}]")
_COLONS = re.compile(r"(?<!:)::(?!:)")


def blank(match):
    return re.sub(r"[^\n]", " ", match.group())


def namespace_use(code):
    """(namespaces the code declares, {(enclosing namespace, first qualifier)} it names a name by)."""
    declared, qualified = set(), set()
    stack = []  # per brace: the namespace path to return to, or None for any other brace
    path = ()
    marks, paths = [0], [()]  # where each stretch of code starts, and the namespace it is in
    for m in _SCOPE.finditer(code):
        if m.group() == "}":
            if stack:
                opened = stack.pop()
                if opened is not None:
                    path = opened
        elif m.group(1) is not None:
            stack.append(path)
            path = path + tuple(p for p in m.group(1).split("::") if p and p != "inline")
            for depth in range(2, len(path) + 1):
                declared.add(path[:depth])
        else:  # an anonymous namespace or any other brace
            stack.append(None)
        marks.append(m.end())
        paths.append(path)
    # A leading qualifier: an identifier before "::" that is not itself qualified or a member.
    for m in _COLONS.finditer(code):
        end = m.start()
        while end > 0 and code[end - 1] in " \t\n":
            end -= 1
        begin = end
        while begin > 0 and (code[begin - 1].isalnum() or code[begin - 1] == "_"):
            begin -= 1
        if begin == end or code[begin].isdigit() or (begin > 0 and code[begin - 1] in ".:>"):
            continue
        name = code[begin:end]
        if name not in KEYWORDS:
            qualified.add((paths[bisect.bisect_right(marks, begin) - 1], name))
    return declared, qualified


class Headers:
    """The project headers a file reads (transitively) and the namespaces each declares and qualifies by."""

    def __init__(self, roots):
        self.roots = roots
        self.read = {}
        self.closures = {}

    def scan(self, path):
        if path not in self.read:
            try:
                with open(path, encoding="utf-8", errors="replace") as f:
                    raw = f.read()
            except OSError:
                raw = ""
            code = _FAST_STRIP.sub(blank, raw)
            # The include's name is a literal, which the stripped code no longer holds.
            includes = [self.resolve(name, os.path.dirname(path)) for name in _INCLUDE.findall(raw)]
            code = re.sub(r"^\s*#.*$", "", code, flags=re.M)
            declared, qualified = namespace_use(code)
            self.read[path] = ([i for i in includes if i], declared, qualified)
        return self.read[path]

    def resolve(self, name, here):
        for folder in (here, *self.roots):
            candidate = os.path.normpath(os.path.join(folder, name))
            if os.path.isfile(candidate):
                return candidate
        return None

    def closure(self, path):
        """Every project header the file reads, and the namespaces they declare."""
        if path not in self.closures:
            seen, todo, declared = set(), list(self.scan(path)[0]), set()
            while todo:
                header = todo.pop()
                if header in seen:
                    continue
                seen.add(header)
                includes, own, _ = self.scan(header)
                declared |= own
                todo.extend(includes)
            self.closures[path] = (seen, declared)
        return self.closures[path]


def hidden_by(qualified, declared):
    """Whether a name qualified as `X::` inside namespace C would find a namespace P::X that `declared`
    holds (declarations the code does not see on its own), with P enclosing C and C outside P::X."""
    for context, first in qualified:
        for depth in range(len(context) + 1):
            inner = context[:depth] + (first,)
            if inner in declared and context[:depth + 1] != inner:
                return True
    return False


def scope_clash(batch, scope, headers):
    """Whether joining `batch` would change what one of the file's qualified names means: a header the file
    reads first in the batch, or the file itself, names one by a namespace an earlier member declared."""
    reads, own_declared, own_qualified = scope
    before = batch[4]
    if not before:
        return False
    # The file's code follows all its includes; a header sees only what it includes itself.
    if hidden_by(own_qualified, before - own_declared):
        return True
    for header in reads - batch[5]:
        _, declared, qualified = headers.scan(header)
        if qualified and hidden_by(qualified, before - declared - headers.closure(header)[1]):
            return True
    return False


def private_names(path):
    """({name: None, or what an alias names}, needs_alone, ends_its_batch) for one source file."""
    with open(path, encoding="utf-8", errors="replace") as f:
        raw = f.read()
    text = strip(raw)
    names = {}
    alone = False
    using_directive = False
    seen_define = False
    polluting = False
    defined = set()
    code_lines = []
    for line in text.split("\n"):
        s = line.strip()
        if s.startswith("#"):
            d = re.match(r"#\s*(\w+)\s*(\w*)", s)
            if d and d.group(1) == "include":
                # A macro set before an include configures that header, which a neighbour may have read.
                if seen_define:
                    alone = True
                # X11's headers define None, Status, Bool and more as macros, which break later headers.
                if re.match(r"#\s*include\s*<(X11/|GL/glx|xcb/)", s):
                    polluting = True
            elif d and d.group(1) == "define":
                names["#" + d.group(2)] = None
                defined.add(d.group(2))
                seen_define = True
            elif d and d.group(1) == "undef":
                defined.discard(d.group(2))
            code_lines.append("")
            continue
        code_lines.append(line)
    code = "\n".join(code_lines)
    # A macro the file leaves defined would reach the files after it, as a using-directive would.
    using_directive = bool(defined) or polluting
    # The names the file uses unqualified: a neighbour's private name of the same spelling would hide
    # the one the file means (a namespace's function behind an anonymous one of an enclosing scope).
    uses = set(re.findall(r"(?<![.:>\w])\s*([A-Za-z_]\w*)", code))

    # Walk the braces: a stack of scope kinds, "ns" (named namespace), "anon" or "other".
    stack = []
    statement = []
    pos = 0
    for m in re.finditer(r"[{};]", code):
        chunk = code[pos:m.start()]
        pos = m.end()
        statement.append(chunk)
        if any(kind == "other" for kind in stack):
            if m.group() == "{":
                stack.append("other")
                statement = []
            elif m.group() == "}":
                if stack:
                    stack.pop()
                statement = []
            else:
                statement = []
            continue
        text_of = " ".join(statement).strip()
        in_anon = "anon" in stack
        if m.group() == "{":
            ns = re.search(r"\bnamespace\s*([\w:]*)\s*$", text_of)
            if ns and not re.search(r"\busing\b", text_of):
                stack.append("ns" if ns.group(1) else "anon")
            else:
                declare(text_of, in_anon, names, opens=True)
                # An unscoped enumeration's enumerators live in the enclosing namespace.
                if re.search(r"\benum\b(?! class| struct)", text_of):
                    close = code.find("}", pos)
                    for item in code[pos:close if close >= 0 else len(code)].split(","):
                        e = IDENT.match(item.strip())
                        if e:
                            names[e.group()] = None
                stack.append("other")
            statement = []
        elif m.group() == "}":
            if stack:
                stack.pop()
            statement = []
        else:  # ';' at namespace scope
            if re.match(r"using\s+namespace\b", text_of):
                if not HARMLESS_USING.match(text_of):
                    using_directive = True
            else:
                declare(text_of, in_anon, names)
            statement = []
    return names, alone, using_directive, uses, namespace_use(code)


def declare(statement, in_anon, names, opens=False):
    """Adds the name a namespace-scope declaration introduces when it is private to its file."""
    s = re.sub(r"\s+", " ", statement).strip()
    if not s or s.startswith(("extern \"", "static_assert", "}")):
        return
    s = re.sub(r"^(template ?<.*?> ?)+", "", s) if s.startswith("template") else s
    # A class a source defines is its own in practice (a test's fixture, a formatter), whatever its scope.
    m = re.match(r"(?:struct|class|union) (?:\[\[.*?\]\] )?([\w:<>, ]+?)(?: final)?(?: :[^:].*)?$", s)
    if opens and m and not in_anon:
        names[m.group(1).replace(" ", "")] = None
        return
    # Aliases and using-declarations at namespace scope are visible to every later file.
    # The same alias or using-declaration twice is allowed; only one that names something else clashes.
    m = re.match(r"(?:using (\w+) ?=|namespace (\w+) ?=) ?(.*)$", s)
    if m:
        names[m.group(1) or m.group(2)] = m.group(3).replace(" ", "").lstrip(":")
        return
    m = re.match(r"using (?:typename )?([\w:]+)$", s)
    if m:
        names[m.group(1).split("::")[-1]] = m.group(1).lstrip(":")
        return
    private = in_anon or re.match(r"(?:inline )?(?:static|constexpr|const|constinit)\b", s) is not None
    if not private:
        return
    m = re.match(r"(?:\w+ )*(?:struct|class|union|enum(?: class| struct)?) (?:\[\[.*?\]\] )?(\w+)", s)
    if m and "(" not in s[:m.end()]:
        names[m.group(1)] = None
        return
    # A function: the identifier before the first parenthesis; a variable: the one before = { [ or the end.
    head = re.split(r"[=\[]", s, 1)[0]
    paren = head.find("(")
    if paren >= 0:
        head = head[:paren]
    ids = [t for t in IDENT.findall(head) if t not in KEYWORDS]
    if ids and not re.fullmatch(r"[A-Z][A-Z0-9_]*", ids[0]):  # not a macro's use such as TEST_F(...)
        name = ids[-1]
        if "::" in head.rstrip()[-len(name) - 2:]:
            return  # a qualified definition of something declared elsewhere
        names[name] = None


def clashes(batch, names, uses):
    """Whether a file's private names meet those of a batch (an alias only when it names another thing),
    or the one's private names are names the other uses."""
    held, held_uses = batch[1], batch[3]
    if any(name in held and (value is None or held[name] != value) for name, value in names.items()):
        return True
    return (any(value is None and name in uses for name, value in held.items())
            or any(value is None and name in held_uses for name, value in names.items()))


def join(batch, source, info):
    names, by_itself, ends, uses, scope = info
    batch[0].append(source)
    batch[1].update(names)
    batch[2] = batch[2] or ends or by_itself
    batch[3] |= uses
    reads, declared, _ = scope
    batch[4] |= declared
    batch[5] |= reads


def new_batch():
    # [members, private names, ended, names used, namespaces declared, headers read]
    return [[], {}, False, set(), set(), set()]


def fits(batch, info, headers):
    names, _, _, uses, scope = info
    return not clashes(batch, names, uses) and not scope_clash(batch, scope, headers)


def read_batch(path, root):
    """The members a batch file lists, as paths under root."""
    try:
        with open(path) as f:
            return [os.path.join(root, m) for m in re.findall(r'^#include "(.+)"$', f.read(), re.M)]
    except OSError:
        return []


def write_if_changed(path, body):
    """Writes a file only when its text changes: an unchanged batch keeps its time stamp and its object."""
    try:
        with open(path) as f:
            if f.read() == body:
                return
    except OSError:
        pass
    with open(path, "w") as f:
        f.write(body)


def main():
    target, root, out_dir, size, listing = sys.argv[1:6]
    size = int(size)
    slots = int(sys.argv[7]) if len(sys.argv) > 7 and sys.argv[6] == "--slots" else None
    with open(listing) as f:
        sources = [line for line in f.read().split("\n") if line]
    root = os.path.realpath(root)
    os.makedirs(out_dir, exist_ok=True)
    shadows = [os.path.join(os.path.dirname(root), d) for d in ("src", "tests")
               if os.path.join(os.path.dirname(root), d) != root]
    slot_path = lambda index: os.path.join(out_dir, f"{target}_unity_{index}.cpp")
    by_real = {os.path.realpath(s): s for s in sources}

    headers = Headers([os.path.join(os.path.dirname(root), d) for d in ("src", "tests")])
    alone, info = [], {}
    for source in sorted(sources):
        real = os.path.realpath(source)
        rel = os.path.relpath(real, root)
        # The include path holds the project's other roots as well: a path they also hold stays alone.
        if (not real.startswith(root + os.sep) or not real.endswith((".cpp", ".cc"))
                or any(os.path.exists(os.path.join(other, rel)) for other in shadows)):
            alone.append(source)
            continue
        names, by_itself, ends, uses, (declared, qualified) = private_names(real)
        if by_itself and slots is None:
            alone.append(source)
            continue
        reads, read_declared = headers.closure(real)
        info[source] = (names, by_itself, ends, uses, (reads, declared | read_declared, qualified))

    # The last plan stays where it still holds, so that an edit moves only the files it concerns.
    previous = []
    if slots is not None:
        previous = [read_batch(slot_path(i), root) for i in range(slots)]
    else:
        found = [n for n in os.listdir(out_dir) if re.fullmatch(re.escape(target) + r"_unity_\d+\.cpp", n)]
        if found:
            top = max(int(n.rsplit("_", 1)[1][:-4]) for n in found)
            previous = [read_batch(slot_path(i), root) for i in range(top + 1)]
    batches = []
    placed = set()
    for members in previous:
        batch = new_batch()
        for real in members:
            source = by_real.get(os.path.realpath(real))
            if source not in info or source in placed or batch[2] or len(batch[0]) >= size:
                continue
            by_itself = info[source][1]
            if not fits(batch, info[source], headers) or (by_itself and batch[0]):
                continue
            join(batch, source, info[source])
            placed.add(source)
        batches.append(batch)
    fresh = not any(b[0] for b in batches)
    for source in sorted(info):
        if source in placed:
            continue
        by_itself = info[source][1]
        # A new plan fills the last few batches (neighbours in a folder share most of their includes);
        # an update puts a moved file wherever it fits.
        home = None
        if not by_itself:
            for batch in (batches[-6:] if fresh else batches):
                if not batch[2] and len(batch[0]) < size and fits(batch, info[source], headers):
                    home = batch
                    break
        if home is None:
            home = next((b for b in batches if not b[0]), None) if not fresh else None
            if home is None:
                home = new_batch()
                batches.append(home)
        join(home, source, info[source])

    configuring = slots is None
    if configuring:
        # At configure time a batch of one is an ordinary source, and room is left for later moves.
        for batch in batches:
            if len(batch[0]) == 1:
                alone.append(batch[0][0])
                batch[0] = []
        used = [i for i, b in enumerate(batches) if b[0]]
        slots = max(len(used) + max(2, len(used) // 4), used[-1] + 1 if used else 0)
    elif len(batches) > slots:
        # No room left: the next build configures again, which plans the batches anew.
        os.utime(os.path.join(out_dir, f"{target}_unity.stamp"))
        sys.exit(f"the unity batches of {target} need more than their {slots} files: build again to "
                 "configure them anew")
    for index in range(slots):
        members = batches[index][0] if index < len(batches) else []
        write_if_changed(slot_path(index), f"// Generated by CMake: a unity batch of {target}.\n" + "".join(
            f'#include "{os.path.relpath(os.path.realpath(m), root)}"\n' for m in members))
    for name in os.listdir(out_dir):
        m = re.fullmatch(re.escape(target) + r"_unity_(\d+)\.cpp", name)
        if m and int(m.group(1)) >= slots:
            os.remove(os.path.join(out_dir, name))
    stamp = os.path.join(out_dir, f"{target}_unity.stamp")
    if not os.path.exists(stamp):
        open(stamp, "w").close()
    if configuring:
        print("\n".join(["slots|" + str(slots)] + ["alone|" + a for a in alone]))


if __name__ == "__main__":
    main()
