#!/usr/bin/env python3
"""Checks the layers of a library at link level, where the include check cannot look.

A library built in layers (a "# layer NAME may use: ..." line per sub-folder in its build file)
may still form a circle without any include crossing a line: a layer that defines a member
function of a class another layer declares (the other layer's virtual table then needs it).
This check reads the built object files: a symbol that an object of one layer needs and an
object of another layer of the same library defines (not weakly, as inline functions and
templates are) must come from a layer its line names.

Usage: check_layer_symbols.py REPO BUILD_DIR   (exit 0 when every reference is allowed; 77 when
       no object of a layered library is built, so there is nothing to check)
"""
import os
import re
import subprocess
import sys

LAYER_LINE = re.compile(r'^#\s*layer\s+(\S+)\s+may use:\s*(.*)$', re.M)
STRONG = set('TDBRGS')


def layered_build_files(repo):
    for dirpath, dirnames, filenames in os.walk(os.path.join(repo, 'src')):
        if 'CMakeLists.txt' not in filenames:
            continue
        with open(os.path.join(dirpath, 'CMakeLists.txt'), encoding='utf-8') as f:
            rules = {name: set(w for w in uses.split() if w != 'nothing')
                     for name, uses in LAYER_LINE.findall(f.read())}
        if rules:
            yield os.path.relpath(dirpath, repo), rules


def symbols(obj):
    """(needed, defined) symbol names of one object file."""
    out = subprocess.run(['nm', '-P', obj], capture_output=True, text=True, check=True).stdout
    needed, defined = set(), set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) < 2:
            continue
        if parts[1] == 'U':
            needed.add(parts[0])
        elif parts[1] in STRONG:
            defined.add(parts[0])
    return needed, defined


def main(repo, build):
    errors = []
    checked = 0
    for rel, rules in layered_build_files(repo):
        cmake_files = os.path.join(build, rel, 'CMakeFiles')
        if not os.path.isdir(cmake_files):
            continue
        for library in sorted(os.listdir(cmake_files)):
            library_dir = os.path.join(cmake_files, library)
            objects = {}  # layer -> [(path, needed, defined)]
            for layer in rules:
                for dirpath, _, filenames in os.walk(os.path.join(library_dir, layer)):
                    for name in sorted(filenames):
                        if name.endswith('.o'):
                            path = os.path.join(dirpath, name)
                            objects.setdefault(layer, []).append((path,) + symbols(path))
            if len(objects) < 2:
                continue
            checked += 1
            owner = {}
            for layer, objs in objects.items():
                for _, _, defined in objs:
                    for sym in defined:
                        owner.setdefault(sym, layer)
            for layer, objs in objects.items():
                for path, needed, _ in objs:
                    for sym in sorted(needed):
                        other = owner.get(sym)
                        if other is None or other == layer or other in rules[layer]:
                            continue
                        errors.append('%s (layer %s) needs %s, defined in layer %s, which its line does not name'
                                      % (os.path.relpath(path, build), layer, sym, other))
    if errors:
        # Shown with the C++ names demangled.
        shown = subprocess.run(['c++filt'], input='\n'.join(errors) + '\n', capture_output=True, text=True)
        print(shown.stdout if shown.returncode == 0 else '\n'.join(errors), end='')
    if checked == 0:
        print('no object of a layered library is built under %s' % build)
        return 77
    return 1 if errors else 0


if __name__ == '__main__':
    if len(sys.argv) != 3:
        print(__doc__)
        sys.exit(2)
    sys.exit(main(sys.argv[1], sys.argv[2]))
