#!/usr/bin/python3
"""What the demo builds and runs with comes from the packages `scripts/setup --demo` installs.

Every system header its targets were compiled with (the build's own dependency files), every
shared library they load and every generator the build runs belongs to a package of that list
or to one they depend on; and the project configures with tests and benchmarks off while the
test frameworks cannot be found. usage: check_demo_deps.py BUILD_DIR SOURCE_DIR
"""
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

build, source = sys.argv[1], sys.argv[2]
TARGETS = ["telvane_obj", "telvane", "monitoring_ref", "reader_core", "reader_serve",
           "telvane-reader", "telvane-demo"]
BINARIES = ["libtelvane.so", "telvane-reader", "telvane-demo"]
GENERATORS = ["nanopb_generator.py", "protoc"]


def run(*cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw).stdout


def demo_packages():
    return run(os.path.join(source, "scripts/setup"), "--list", "--demo").split()


def installed():
    """Installed packages: name -> (dependency groups, names it provides)."""
    out = run("dpkg-query", "-W", "-f=${db:Status-Abbrev}\t${Package}\t${Pre-Depends}, ${Depends}\t"
              "${Provides}\n")
    pkgs = {}
    for line in out.splitlines():
        status, name, deps, provides = line.split("\t")
        if not status.startswith("ii"):
            continue
        groups = [[re.sub(r"[ (:].*", "", alt.strip()) for alt in g.split("|")]
                  for g in deps.split(",") if g.strip()]
        pkgs[name] = (groups, [re.sub(r"[ (:].*", "", p.strip()) for p in provides.split(",")
                               if p.strip()])
    return pkgs


def closure(roots, pkgs):
    providers = {}
    for name, (_, provides) in pkgs.items():
        for p in provides:
            providers.setdefault(p, []).append(name)
    seen, todo = set(), list(roots)
    while todo:
        name = todo.pop()
        if name in seen or name not in pkgs:
            continue
        seen.add(name)
        for group in pkgs[name][0]:
            for alt in group:
                todo.extend([alt] if alt in pkgs else providers.get(alt, []))
    return seen


def owners(paths):
    """The package that holds each file, trying each path as given and resolved (usrmerge)."""
    found = {}
    for variant in (lambda p: p, os.path.realpath, lambda p: re.sub(r"^/usr(/lib)", r"\1", p)):
        todo = {variant(p): p for p in paths if p not in found}
        if not todo:
            break
        r = subprocess.run(["dpkg-query", "-S", *todo], capture_output=True, text=True)
        for line in r.stdout.splitlines():
            pkg, _, path = line.partition(": ")
            if path in todo:
                found[todo[path]] = pkg.split(",")[0].split(":")[0].strip()
    return found


def needed_files():
    files = set()
    for t in TARGETS:
        for d in glob.glob(os.path.join(build, "**", f"{t}.dir", "**", "*.o.d"), recursive=True):
            text = open(d).read().replace("\\\n", " ")
            files.update(f for f in text.split() if f.startswith("/usr/"))
    for b in BINARIES:
        for line in run("ldd", os.path.join(build, b)).splitlines():
            m = re.search(r"=> (/\S+)", line)
            if m:
                files.add(m.group(1))
    for g in GENERATORS:
        if path := shutil.which(g):
            files.add(path)
    return files


def main():
    pkgs = installed()
    demo = demo_packages()
    have = closure(demo, pkgs)
    files = needed_files()
    if len(files) < 20:
        sys.exit(f"FAIL: only {len(files)} system files found in {build}: is it built?")
    missing = {}
    found = owners(sorted(files))
    for f in sorted(files):
        pkg = found.get(f)
        if pkg is None:
            missing.setdefault("(no package)", []).append(f)
        elif pkg not in have:
            missing.setdefault(pkg, []).append(f)
    for pkg, fs in missing.items():
        print(f"FAIL: {pkg} is not installed by scripts/setup --demo, yet the demo uses {fs[0]}"
              + (f" and {len(fs) - 1} more" if len(fs) > 1 else ""))
    suite_only = [p for p in run(os.path.join(source, "scripts/setup"), "--list").split()
                  if p not in have]
    print(f"{len(files)} system files from {len(demo)} demo packages "
          f"({len(have)} with their dependencies); left to the suite: {' '.join(suite_only)}")

    with tempfile.TemporaryDirectory() as tree:
        r = subprocess.run(["cmake", "-S", source, "-B", tree, "-DBUILD_TESTING=OFF",
                            "-DTELVANE_BENCHMARKS=OFF", "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON",
                            "-DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON"],
                           capture_output=True, text=True)
        if r.returncode != 0:
            print("FAIL: the demo's configuration needs the test frameworks:\n" + r.stderr[-2000:])
            missing["configure"] = []
    sys.exit(1 if missing else 0)


main()
