#!/usr/bin/env bash
# Where a build's time goes, from the build folder's .ninja_log and compile_commands.json.
#
#   scripts/build-cost.sh [--build DIR] [--top N]      sums of compile and link time by area, the N
#                                                      slowest objects (30 by default)
#   scripts/build-cost.sh [--build DIR] --includes FILE
#                                                      for one source (or its object; a source of a
#                                                      unity batch with the batch's flags), the time of a
#                                                      syntax-only compile, the headers it reads (GCC -H)
#                                                      and what each of its own includes costs alone
#
# The sums are CPU time of the steps as ninja recorded them (a loaded machine stretches them, a ccache
# hit shrinks them): compare builds made the same way, a cold one with an empty cache for real costs.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build
top=30
includes=""
while [[ $# -gt 0 ]]; do
  case $1 in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --top) top=$2; shift 2 ;;
    --includes) includes=$2; shift 2 ;;
    -h|--help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done

if [[ -z $includes ]]; then
  [[ -f $build/.ninja_log ]] || { echo "no .ninja_log in $build" >&2; exit 1; }
  exec python3 - "$build" "$top" <<'PY'
import os, sys
build, top = sys.argv[1], int(sys.argv[2])
# The last record of each output wins: a log holds every build made in the folder.
steps = {}
with open(os.path.join(build, ".ninja_log")) as log:
    for line in log:
        if line.startswith("#"):
            continue
        fields = line.rstrip("\n").split("\t")
        if len(fields) < 5:
            continue
        start, end, output, command = int(fields[0]), int(fields[1]), fields[3], fields[4]
        steps[output] = (start, end, command)
# A step with several outputs (a unity plan's batch files) is logged once for each: count it once.
first = {}
for output, step in steps.items():
    first.setdefault(step, output)
steps = {output: (step[1] - step[0]) / 1000.0 for step, output in first.items()}

def area(output):
    # Objects live under <build>/<source folder>/CMakeFiles/<target>.dir/...
    path = output[len(build) + 1:] if output.startswith(build + "/") else output
    first = path.split("/", 1)[0]
    return first if first in ("src", "tests", "bench", "fuzz", "web") else "other"

compiles = {o: s for o, s in steps.items() if o.endswith((".o", ".gch"))}
# Archives, shared objects and programs (no extension); the rest are generators and stamps.
links = {o: s for o, s in steps.items() if o not in compiles and
         (o.endswith((".a", ".so")) or "." not in os.path.basename(o))}
others = {o: s for o, s in steps.items() if o not in compiles and o not in links}

def row(name, count, seconds):
    print(f"  {name:<12} {count:>6} {seconds:>10.0f} s")

print(f"compile steps: {sum(compiles.values()):.0f} s over {len(compiles)} objects")
by_area = {}
for o, s in compiles.items():
    n, t = by_area.get(area(o), (0, 0.0))
    by_area[area(o)] = (n + 1, t + s)
for a in sorted(by_area, key=lambda a: -by_area[a][1]):
    row(a, *by_area[a])
unity = [o for o in compiles if "/unity/" in o]
if unity:
    print(f"  of which unity batches: {sum(compiles[o] for o in unity):.0f} s over {len(unity)}")
pch = {o: s for o, s in compiles.items() if o.endswith(".gch")}
if pch:
    print(f"  of which precompiled headers: {sum(pch.values()):.0f} s over {len(pch)}")
print(f"link and archive steps: {sum(links.values()):.0f} s over {len(links)}")
print(f"other steps (generators, web bundle): {sum(others.values()):.0f} s over {len(others)}")
if steps:
    print(f"total: {sum(steps.values()):.0f} s")
print(f"\nslowest {top} objects:")
for o, s in sorted(compiles.items(), key=lambda kv: -kv[1])[:top]:
    print(f"  {s:7.1f} s  {o}")
print(f"\nslowest 10 link steps:")
for o, s in sorted(links.items(), key=lambda kv: -kv[1])[:10]:
    print(f"  {s:7.1f} s  {o}")
PY
fi

# One file's include cost: its compile command without the output, run syntax-only with -H.
[[ -f $build/compile_commands.json ]] || { echo "no compile_commands.json in $build" >&2; exit 1; }
exec python3 - "$build" "$includes" <<'PY'
import json, os, re, shlex, subprocess, sys, tempfile, time
build, wanted = sys.argv[1], sys.argv[2]
entries = json.load(open(os.path.join(build, "compile_commands.json")))
wanted_abs = os.path.abspath(wanted)
entry = None
for e in entries:
    args = shlex.split(e["command"])
    out = args[args.index("-o") + 1] if "-o" in args else ""
    if e["file"] == wanted_abs or out == wanted or os.path.join(e["directory"], out) == wanted_abs \
       or e["file"].endswith("/" + wanted):
        entry = e
        break
if entry is None:
    # A source compiled in a unity batch: the batch's command, with the source in the batch's place.
    for e in entries:
        if "/unity/" not in e["file"] or not os.path.exists(e["file"]):
            continue
        for member in re.findall(r'#include "(.+)"', open(e["file"]).read()):
            if not (wanted_abs.endswith("/" + member) or member.endswith(wanted.lstrip("./"))):
                continue
            roots = [a[2:] for a in shlex.split(e["command"]) if a.startswith("-I")]
            found = [os.path.join(r, member) for r in roots if os.path.exists(os.path.join(r, member))]
            if found:
                entry = dict(e, command=e["command"].replace(e["file"], found[0]), file=found[0])
                break
        if entry:
            break
if entry is None:
    sys.exit(f"{wanted} is not in {build}/compile_commands.json")

args = shlex.split(entry["command"])
drop = {"-o", "-c"}
base, skip = [], False
for a in args:
    if skip:
        skip = False
        continue
    if a in drop:
        skip = True
        continue
    if a == entry["file"] or a.startswith("-MF") or a in ("-MD", "-MMD", "-MT", "-MQ"):
        skip = a in ("-MT", "-MQ")
        continue
    base.append(a)

# A precompiled header would hide the file's own tree: compile without it, as QUARN_PCH=OFF does (a
# test program's files then need the declaration its header held).
tests_dir = "-I" + os.path.join(os.path.dirname(build), "tests")
stripped = []
for i, a in enumerate(base):
    if a == "-Winvalid-pch" or (i > 0 and base[i - 1] == "-include" and a.endswith("cmake_pch.hxx")):
        continue
    if a == "-include" and i + 1 < len(base) and base[i + 1].endswith("cmake_pch.hxx"):
        if any(x.startswith("-I") and x.rstrip("/").endswith("/tests") for x in base):
            stripped += ["-include", "test_paths.hpp"]
        continue
    stripped.append(a)
base = stripped

def run(extra, source):
    started = time.monotonic()
    done = subprocess.run(base + extra + [source], cwd=entry["directory"], capture_output=True, text=True)
    return time.monotonic() - started, done

spent, done = run(["-fsyntax-only", "-H"], entry["file"])
if done.returncode != 0:
    sys.stderr.write(done.stderr)
    sys.exit("the file does not compile")
tree = [l for l in done.stderr.splitlines() if re.match(r"^\.+ ", l)]
unique = {l.split(" ", 1)[1] for l in tree}
print(f"{entry['file']}\n  syntax-only compile: {spent:.1f} s, {len(unique)} headers read ({len(tree)} includes)")

# Headers read, grouped by where they come from.
groups = {}
for h in unique:
    path = os.path.normpath(os.path.join(entry["directory"], h))
    if "/boost/" in path:
        g = "boost/" + path.split("/boost/", 1)[1].split("/", 1)[0]
    elif path.startswith("/usr/include/c++"):
        g = "C++ library"
    elif path.startswith(os.path.dirname(build)) or "/src/" in path or "/tests/" in path:
        g = "project"
    else:
        g = "other system"
    groups[g] = groups.get(g, 0) + 1
for g, n in sorted(groups.items(), key=lambda kv: -kv[1])[:12]:
    print(f"    {n:5}  {g}")

# Each direct include alone, syntax-only: what the file would save if it stopped including it (the
# costs overlap, so they do not add up to the whole).
direct = [l.split(" ", 1)[1] for l in tree if l.startswith(". ")]
print("  direct includes, each compiled alone:")
costs = []
with tempfile.TemporaryDirectory() as tmp:
    for h in direct:
        probe = os.path.join(tmp, "probe.cpp")
        with open(probe, "w") as f:
            f.write(f'#include "{os.path.normpath(os.path.join(entry["directory"], h))}"\n')
        t, r = run(["-fsyntax-only"], probe)
        costs.append((t if r.returncode == 0 else float("nan"), h))
for t, h in sorted(costs, key=lambda c: -c[0] if c[0] == c[0] else 0):
    print(f"    {t:6.2f} s  {h}")

# The compiler's own phases of a real compile (parsing, template instantiation, optimisation) and the
# largest of its timers.
_, report = run(["-c", "-o", "/dev/null", "-ftime-report"], entry["file"])
timers = []
for line in report.stderr.splitlines():
    m = re.match(r"^\s*(.+?)\s*:\s*([\d.]+)\s*\(\s*\d+%\)\s*([\d.]+)\s*\(\s*\d+%\)\s*([\d.]+)\s*\(\s*(\d+)%\)", line)
    if m:
        timers.append((m.group(1), float(m.group(2)) + float(m.group(3)), int(m.group(5))))
print("  -ftime-report (user + system seconds, share of wall time):")
for name, t, share in timers:
    if name.startswith("phase") and share > 0 or name == "TOTAL":
        print(f"    {t:7.2f} s {share:3}%  {name}")
print("    largest timers:")
for name, t, share in sorted((x for x in timers if not x[0].startswith(("phase", "TOTAL"))), key=lambda x: -x[1])[:8]:
    print(f"    {t:7.2f} s {share:3}%  {name}")
PY
