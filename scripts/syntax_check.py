#!/usr/bin/env python3
"""Reads every test source of a build tree with that tree's compiler, without generating code.

Usage: syntax_check.py TREE JOBS

The commands come from TREE/compile_commands.json (the sources below tests/); each is run as
it stands with -fsyntax-only in place of its output file, JOBS at a time, so a source that the
tree's compiler refuses shows at a fraction of what building the test programs would cost. The
tree's precompiled header of the tests must be built first (its commands read it).
Exit 0 when every source is read without an error.
"""
import json
import os
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor


def syntax_only(entry):
    words = shlex.split(entry['command'])
    out = []
    skip = False
    for word in words:
        if skip:
            skip = False
            continue
        if word == '-o':
            skip = True
            continue
        out.append(word)
    out.append('-fsyntax-only')
    done = subprocess.run(out, cwd=entry['directory'], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return entry['file'], done.returncode, done.stdout.decode(errors='replace')


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    tree, jobs = sys.argv[1], int(sys.argv[2])
    with open(os.path.join(tree, 'compile_commands.json')) as f:
        entries = json.load(f)
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    tests = os.path.join(root, 'tests') + os.sep
    chosen = [e for e in entries if os.path.abspath(os.path.join(e['directory'], e['file'])).startswith(tests)]
    if not chosen:
        sys.exit('syntax_check: no test source in %s/compile_commands.json' % tree)
    failed = 0
    with ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
        for name, code, text in pool.map(syntax_only, chosen):
            if code != 0:
                failed += 1
                print('%s: refused\n%s' % (name, text[-4000:]))
    print('syntax check: %d test sources read, %d refused' % (len(chosen), failed))
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
