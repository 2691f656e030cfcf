#!/usr/bin/env python3
"""check_deps.py BUILD_DIR: every system file that the build used comes from a
package that scripts/deps.sh installs.

The files: every system header that the compiler read (the build's own
dependency records, `ninja -t deps`) and every system library that the built
programs and libraries load (`ldd`). The packages: those that
`scripts/deps.sh --list` names and everything they depend on (their
dependency closure as apt resolves it: the first of alternatives, the first
provider of a virtual package). A file that `dpkg -S` places in no such
package is reported with its package, and the check fails; so does a file
that belongs to no package at all.

Run after a build, on a Debian system.
"""

import os
import pathlib
import re
import subprocess
import sys

SCRIPTS = pathlib.Path(__file__).resolve().parent
SOURCE = SCRIPTS.parent
BATCH = 500  # paths per dpkg-query call


def run(argv, **kwargs):
    return subprocess.run(argv, check=False, capture_output=True, text=True, **kwargs)


def listed_packages():
    done = run([str(SCRIPTS / "deps.sh"), "--list"])
    if done.returncode != 0:
        sys.exit(f"check_deps: scripts/deps.sh --list failed: {done.stderr.strip()}")
    return {line.strip() for line in done.stdout.splitlines() if line.strip()}


def direct_dependencies(packages):
    """{package: [packages it needs]} as `apt-cache depends` gives them."""
    done = run(["apt-cache", "depends", "--no-recommends", "--no-suggests", "--no-conflicts",
                "--no-breaks", "--no-replaces", "--no-enhances", *sorted(packages)])
    needs = {}
    current = None
    in_alternatives = False  # the group's first alternative is taken already
    virtual = None  # a virtual dependency whose first provider comes next
    for line in done.stdout.splitlines():
        if not line.startswith(" "):
            current = line.strip()
            needs[current] = []
            in_alternatives = False
            virtual = None
            continue
        match = re.match(r"^ ( |\|)(Pre)?Depends: (<)?([^>]+)>?$", line)
        if match:
            alternative, _, is_virtual, name = match.groups()
            taken = not in_alternatives
            in_alternatives = alternative == "|"
            virtual = None
            if taken:
                if is_virtual:
                    virtual = name
                else:
                    needs[current].append(name)
            continue
        if virtual is not None and line.startswith("    "):
            needs[current].append(line.strip())  # first provider only
            virtual = None
    return needs


def closure(roots):
    seen = set(roots)
    frontier = set(roots)
    while frontier:
        found = direct_dependencies(frontier)
        frontier = set()
        for package, deps in found.items():
            for dep in deps:
                dep = dep.split(":")[0]
                if dep not in seen:
                    seen.add(dep)
                    frontier.add(dep)
    return seen


def system_path(path, build_dir):
    path = os.path.normpath(path)
    if not os.path.isabs(path):
        return None
    for own in (str(SOURCE), str(build_dir)):
        if path == own or path.startswith(own + os.sep):
            return None
    return path


def headers(build_dir):
    done = run(["ninja", "-C", str(build_dir), "-t", "deps"])
    if done.returncode != 0:
        sys.exit(f"check_deps: ninja -t deps failed in {build_dir}: {done.stderr.strip()}")
    found = set()
    for line in done.stdout.splitlines():
        if line.startswith("    "):
            path = system_path(line.strip(), build_dir)
            if path:
                found.add(path)
    return found


def is_elf(path):
    try:
        with open(path, "rb") as f:
            return f.read(4) == b"\x7fELF"
    except OSError:
        return False


def ldd_outputs(build_dir):
    """{path: ldd's lines} for every program and library the build made, each
    read once."""
    outputs = {}
    env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
    for root, dirs, files in os.walk(build_dir):
        dirs[:] = [d for d in dirs if d != "CMakeFiles"]
        for name in files:
            path = os.path.join(root, name)
            if os.path.islink(path) or not (os.access(path, os.X_OK) or ".so" in name):
                continue
            if not is_elf(path):
                continue
            outputs[path] = run(["ldd", path], env=env).stdout.splitlines()
    return outputs


def libraries(outputs, build_dir):
    found = set()
    for lines in outputs.values():
        for line in lines:
            match = re.search(r"=> (/\S+)", line) or re.match(r"^\s*(/\S+)", line)
            if match:
                lib = system_path(match.group(1), build_dir)
                if lib:
                    found.add(lib)
    return found


def module_grpc_libraries(outputs, build_dir):
    """The gRPC libraries the extension module loads: none may be (it speaks
    HTTP/2 itself; gRPC C++ is only the tests' and benchmarks' peer)."""
    found = []
    for module in (build_dir / "python").glob("kvharbor*.so"):
        for line in outputs.get(str(module), []):
            if re.match(r"^\s*lib(grpc|gpr)", line):
                found.append(f"{module.name}: {line.split()[0]}")
    return found


def owners(paths):
    """{path: {packages}} by dpkg -S; paths dpkg knows under no name are absent."""
    owned = {}
    paths = sorted(paths)
    for start in range(0, len(paths), BATCH):
        done = run(["dpkg-query", "-S", *paths[start:start + BATCH]])
        for line in done.stdout.splitlines():
            if line.startswith("diversion by") or ": " not in line:
                continue
            packages, path = line.split(": ", 1)
            owned.setdefault(path, set()).update(p.strip().split(":")[0] for p in packages.split(","))
    return owned


def merged_usr_aliases(path):
    """The names a file may be recorded under on a merged-/usr system."""
    names = [path]
    real = os.path.realpath(path)
    if real != path:
        names.append(real)
    for name in list(names):
        if name.startswith("/usr/"):
            names.append(name[len("/usr"):])
        else:
            names.append("/usr" + name)
    return names


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: check_deps.py BUILD_DIR")
    build_dir = pathlib.Path(sys.argv[1]).resolve()
    listed = listed_packages()
    installed_by_us = closure(listed)
    outputs = ldd_outputs(build_dir)
    files = headers(build_dir) | libraries(outputs, build_dir)
    aliases = {path: merged_usr_aliases(path) for path in files}
    owned = owners({name for names in aliases.values() for name in names})
    problems = [f"{line}: the module must not link gRPC"
                for line in module_grpc_libraries(outputs, build_dir)]
    for path in sorted(files):
        packages = set()
        for name in aliases[path]:
            packages |= owned.get(name, set())
        if not packages:
            problems.append(f"{path}: belongs to no Debian package")
        elif not packages & installed_by_us:
            problems.append(f"{path}: from {', '.join(sorted(packages))}, which nothing that "
                            f"scripts/deps.sh --list names installs")
    if problems:
        print("check_deps: the build uses files that scripts/deps.sh does not install:",
              file=sys.stderr)
        for problem in problems:
            print(f"  {problem}", file=sys.stderr)
        return 1
    print(f"check_deps: {len(files)} system headers and libraries, all from the "
          f"{len(listed)} packages of scripts/deps.sh and what they pull in")
    return 0


if __name__ == "__main__":
    sys.exit(main())
