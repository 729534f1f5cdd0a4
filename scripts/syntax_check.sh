#!/usr/bin/env bash
# Compiles every source of the project on its own, outside any unity batch, for errors only:
# g++ -fsyntax-only, no objects and no link. The builds of scripts/setup.sh compile sources in
# unity batches, where a missing include or a name that resolves only next to another source of
# the batch goes unseen, and the default configuration (MORVEX_UNITY off) then does not compile.
#   scripts/syntax_check.sh [DIR]    default: build-syntax
# DIR is configured with MORVEX_UNITY off, with the cargo and Node.js of the normal tree build/
# (scripts/setup.sh first), and only its two precompiled headers are built (the standard
# library, nlohmann json, fmt, GoogleTest; a semantic pass over those in every source would cost
# about twice as much); MORVEX_SYNTAX_PCH=OFF checks without them, as the default configuration
# compiles, so that a missing standard header shows as well. Its compile_commands.json gives
# each source's command line; sources generated into the build tree are left out, and so (with
# the precompiled headers, as build/ has them) are those that build/ compiled on their own
# already: the first source of each unity batch and those kept out of the batches. MORVEX_JOBS
# compilers run at once (default nproc). Prints the CPU time it took (and adds it to
# MORVEX_BUILD_CPU_FILE as "syntax", when set); exits 1 when a source does not compile.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
dir="${1:-build-syntax}"
jobs="${MORVEX_JOBS:-$(nproc)}"
cache=build/CMakeCache.txt
[ -f "$cache" ] || { echo "[syntax] no $cache: run scripts/setup.sh first" >&2; exit 1; }
cached() { sed -n "s/^$1:[A-Z]*=//p" "$cache" | head -1; }

pch="${MORVEX_SYNTAX_PCH:-ON}"
opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVEX_UNITY=OFF "-DMORVEX_PCH=$pch"
  "-DMVX_CARGO=$(cached MVX_CARGO)" "-DMORVEX_NODE_EXECUTABLE=$(cached MORVEX_NODE_EXECUTABLE)")
gen=()
[ -f "$dir/build.ninja" ] || gen=(-G Ninja)
if ! out="$(cmake -S . -B "$dir" "${gen[@]}" "${opts[@]}" 2>&1)"; then
  echo "$out" >&2
  echo "[syntax] configuring $dir failed" >&2
  exit 1
fi
if [ "$pch" = ON ] && ! out="$(ninja -C "$dir" -j "$jobs" mvx_pch mvx_test_pch 2>&1)"; then
  echo "$out" >&2
  echo "[syntax] the precompiled headers of $dir do not build" >&2
  exit 1
fi

normal_pch="$(cached MORVEX_PCH)"
python3 - "$root" "$dir" "$jobs" "$([ "$pch" = ON ] && [ "$normal_pch" = ON ] && echo build)" <<'PY'
import concurrent.futures, json, os, re, resource, shlex, subprocess, sys, time

root, build, jobs = os.path.realpath(sys.argv[1]), os.path.realpath(sys.argv[2]), int(sys.argv[3])
normal = os.path.join(root, sys.argv[4]) if sys.argv[4] else ""
start = time.monotonic()


def args_of(e):
    return shlex.split(e["command"]) if "command" in e else list(e["arguments"])


def target_of(args):
    """The target's folder of a command line, from its object ("src/x/CMakeFiles/T.dir")."""
    obj = args[args.index("-o") + 1] if "-o" in args else ""
    m = re.match(r"(.*?\.dir)/", obj)
    return m.group(1) if m else ""


# What the normal tree compiled on its own already: a source outside the unity batches, and the
# first source of each batch (nothing of another source comes before it).
alone = set()
if normal and os.path.exists(os.path.join(normal, "compile_commands.json")):
    for e in json.load(open(os.path.join(normal, "compile_commands.json"))):
        f = os.path.realpath(os.path.join(e["directory"], e["file"]))
        target = target_of(args_of(e))
        if re.search(r"/Unity/unity_[0-9]+_cxx\.cxx$", f):
            first = re.search(r'^#include "(.+)"', open(f).read(), re.M)
            if first:
                alone.add((target, os.path.realpath(first.group(1))))
        else:
            alone.add((target, f))

commands, sources, seen_alone = {}, set(), 0
for e in json.load(open(os.path.join(build, "compile_commands.json"))):
    src = os.path.realpath(os.path.join(e["directory"], e["file"]))
    if not src.startswith(root + os.sep) or src.startswith(build + os.sep) \
            or os.path.relpath(src, root).startswith("build"):
        continue  # generated into a build tree
    args = args_of(e)
    sources.add(src)
    if (target_of(args), src) in alone:
        seen_alone += 1
        continue
    out, skip = [], 0
    for a in args:
        if skip:
            skip -= 1
        elif a in ("-o", "-MT", "-MF", "-MQ"):
            skip = 1
        elif a not in ("-MD", "-MMD"):
            out.append(a)
    out.append("-fsyntax-only")
    commands.setdefault(tuple(out), (e["directory"], src))


def check(item):
    args, (cwd, src) = item
    p = subprocess.run(args, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return src, p.returncode, p.stdout


failed = []
with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
    for src, rc, text in pool.map(check, commands.items()):
        if rc != 0:
            failed.append(src)
            print(f"[syntax] {os.path.relpath(src, root)} does not compile on its own:", flush=True)
            print("\n".join(text.splitlines()[:40]), flush=True)
secs = time.monotonic() - start
use = resource.getrusage(resource.RUSAGE_CHILDREN)
print(f"[syntax] {len(sources)} sources: {len(commands)} command lines compiled on their own in "
      f"{secs:.0f} s, {(use.ru_utime + use.ru_stime) / 60:.1f} CPU-minutes, {len(failed)} failed; "
      f"{seen_alone} compiled on their own in build/ already")
if os.environ.get("MORVEX_BUILD_CPU_FILE"):
    with open(os.environ["MORVEX_BUILD_CPU_FILE"], "a") as f:
        f.write(f"syntax {use.ru_utime:.1f} {use.ru_stime:.1f}\n")
sys.exit(1 if failed else 0)
PY
