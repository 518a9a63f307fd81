#!/usr/bin/env python3
"""Checks the include graph against the libraries' own build files.

Each library's CMakeLists.txt names its sources, its public headers and, in a
"# may use: ..." line, the libraries it may use (where one build file holds
several libraries, a "# NAME may use: ..." line for each). An include is allowed when the
header belongs to the same library, or is a public header of a library the
includer may use. Tests, fuzz targets, benchmarks and developer programs may
also see the private headers of the library they examine (the first library of
qov_gtest, or a qov_private_access call in their folder). Outside the platform
layer, the socket layer and the Windows port, no library includes the POSIX
file and process headers: those calls go through the platform layer. A header
of ours is checked however it is included, with quotes or with angle brackets
(the include path finds it either way).

Files that still make such calls themselves are listed in posix_pending.txt
beside this script; the list may only shrink: a new file there is an error, and
so is a listed file that no longer needs its entry.

A library whose sources lie in sub-folders of its build file's folder is built
in layers, one per sub-folder, each with a "# layer NAME may use: ..." line
(other layers of the same library, or "nothing"; in a build file of several
libraries, each library's lines name its own sub-folders). An include that crosses from
one layer into another is allowed only along those lines; the lines must not
form a circle, and a layer must use every layer its line names. Crossings not
yet mended are listed in layer_pending.txt ("file: header"); that list too may
only shrink.

A "may use" entry that none of the library's files includes a header of is an
error too: the library would link (and rebuild after) a library it never uses.

Build files outside tests/ name their sources one by one: a file(GLOB ...) would
build whatever file lands in the folder, unseen by this check and by review.

The archive tool's headers share one guard scheme: "#ifndef QOVZUN_<NAME>_H" and
its "#define" first, "#endif" last, NAME being the file name in capitals.

Usage: check_includes.py REPO   (exit 0 when every include is allowed)
       check_includes.py --self-test
"""
import os
import re
import sys
import tempfile

SKIP_DIRS = {'.git', 'node_modules'}
SOURCE_ENDINGS = ('.c', '.cpp', '.h', '.inc')
# The folders that may speak POSIX files and processes directly.
PLATFORM_DIRS = ('src/krn/plat/', 'src/base/si/', 'src/krn/ntport/')
POSIX_HEADERS = {'unistd.h', 'fcntl.h', 'dirent.h', 'sys/stat.h', 'sys/file.h', 'sys/wait.h', 'spawn.h',
                 'sys/statvfs.h', 'sys/statfs.h', 'utime.h', 'sys/mman.h', 'sys/sendfile.h', 'sys/xattr.h'}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
# Folders whose headers carry the guard PREFIX<NAME>_H.
GUARDED_DIRS = {'src/ins/zun/': 'QOVZUN_'}
DIRECTIVE = re.compile(r'^\s*#\s*(\w+)[ \t]*(\S*)', re.M)


def shown(kind, target):
    """An include's target as it is written."""
    return '<%s>' % target if kind == '<' else '"%s"' % target


def walk(repo):
    for dirpath, dirnames, filenames in os.walk(repo):
        rel = os.path.relpath(dirpath, repo)
        dirnames[:] = [d for d in dirnames
                       if d not in SKIP_DIRS and not (rel == '.' and (d.startswith('build') or d.startswith('out')))]
        for name in filenames:
            yield os.path.normpath(os.path.join(rel, name))


def cmake_calls(text, function):
    """The argument words of every call of `function` in a CMake text (comments dropped)."""
    text = re.sub(r'#[^\n]*', '', text)
    for match in re.finditer(r'\b%s\s*\(([^)]*)\)' % function, text):
        yield match.group(1).split()


def read_libraries(repo, files):
    libraries = {}
    errors = []
    for path in files:
        if os.path.basename(path) != 'CMakeLists.txt':
            continue
        text = open(os.path.join(repo, path), encoding='utf-8').read()
        folder = os.path.dirname(path)
        may_use = re.findall(r'^# may use: (.*)$', text, re.M)
        named_may_use = {}
        for lib_name, said in re.findall(r'^# (\S+) may use: (.*)$', text, re.M):
            named_may_use.setdefault(lib_name, []).append(said)
        several = len(list(cmake_calls(text, 'qov_library'))) > 1
        layers = {}
        for layer, said in re.findall(r'^# layer (\S+) may use: (.*)$', text, re.M):
            layers[layer] = set() if said.strip() == 'nothing' else set(said.split())
        for words in cmake_calls(text, 'qov_library'):
            name, sections, key = words[0], {'SOURCES': [], 'PUBLIC_HEADERS': [], 'USES': []}, None
            for word in words[1:]:
                if word in sections:
                    key = word
                elif key:
                    sections[key].append(os.path.normpath(os.path.join(folder, word)))
            uses = [os.path.basename(u) for u in sections['USES']]
            own_line = named_may_use.get(name, [] if several else may_use)
            if len(own_line) != 1:
                errors.append('%s: %s needs one "# %smay use: ..." line' % (path, name, name + ' ' if several else ''))
            else:
                said = [] if own_line[0].strip() == 'nothing of ours' else own_line[0].split()
                if sorted(said) != sorted(uses):
                    errors.append('%s: "# may use: %s" but %s uses %s' % (path, own_line[0], name, ' '.join(uses)))
            lib_layers = layers
            if several:
                # Only the layers in the library's own sub-folders.
                own_folders = {os.path.normpath(os.path.relpath(os.path.dirname(s), folder)).split(os.sep)[0]
                               for s in sections['SOURCES']}
                lib_layers = {layer: said for layer, said in layers.items() if layer in own_folders}
            libraries[name] = {
                'folders': sorted({os.path.dirname(s) for s in sections['SOURCES']}),
                'sources': set(sections['SOURCES']),
                'public': {os.path.basename(h) for h in sections['PUBLIC_HEADERS']},
                'uses': set(uses),
                'root': folder,
                'layers': lib_layers,
            }
    return libraries, errors


def check_globs(repo, files):
    errors = []
    for path in files:
        if os.path.basename(path) != 'CMakeLists.txt' or path.startswith('tests' + os.sep):
            continue
        text = re.sub(r'#[^\n]*', '', open(os.path.join(repo, path), encoding='utf-8').read())
        if re.search(r'\bfile\s*\(\s*GLOB', text):
            errors.append('%s: gathers files with file(GLOB ...); name the sources one by one' % path)
    return errors


def private_access(repo, files):
    """Folder of a test, fuzz target, benchmark or tool -> libraries whose private headers it sees."""
    access = {}
    for path in files:
        if os.path.basename(path) != 'CMakeLists.txt':
            continue
        text = open(os.path.join(repo, path), encoding='utf-8').read()
        folder = os.path.dirname(path)
        for words in cmake_calls(text, 'qov_gtest'):
            if len(words) > 1:
                access.setdefault(folder, set()).add(words[1])
        for words in cmake_calls(text, 'qov_private_access'):
            if len(words) > 1:
                access.setdefault(folder, set()).add(words[1])
    return access


def read_pending(repo):
    path = os.path.join(repo, 'tests', 'boundaries', 'posix_pending.txt')
    if not os.path.exists(path):
        return set()
    lines = open(path, encoding='utf-8').read().splitlines()
    return {line.strip() for line in lines if line.strip() and not line.startswith('#')}


def layer_of(lib, folder):
    """The layer (first sub-folder below the library's build file) a folder of the library lies in."""
    rel = os.path.relpath(folder, lib['root'])
    return None if rel == '.' or rel.startswith('..') else rel.split(os.sep)[0]


def read_layer_pending(repo):
    path = os.path.join(repo, 'tests', 'boundaries', 'layer_pending.txt')
    if not os.path.exists(path):
        return set()
    lines = open(path, encoding='utf-8').read().splitlines()
    return {line.strip() for line in lines if line.strip() and not line.startswith('#')}


def check_layers(repo, files, libraries):
    errors = []
    pending = read_layer_pending(repo)
    crossings = set()
    for name, lib in sorted(libraries.items()):
        layered = {layer_of(lib, f) for f in lib['folders']} - {None}
        layers = lib['layers']
        if not layered or not layers:
            continue   # one folder, or sub-folders that are not declared as layers
        for layer in sorted(layered - set(layers)):
            errors.append('%s: layer %s of %s needs a "# layer %s may use: ..." line' % (lib['root'], layer, name, layer))
        for layer, uses in sorted(layers.items()):
            for other in sorted(uses - set(layers)):
                errors.append('%s: layer %s may use %s, which is no layer of %s' % (lib['root'], layer, other, name))
        # The declared graph must be free of circles (depth-first search for a back edge).
        state = {}
        def visit(layer, trail):
            state[layer] = 'open'
            for other in sorted(layers.get(layer, ())):
                if state.get(other) == 'open':
                    errors.append('%s: layers of %s use each other in a circle: %s' %
                                  (lib['root'], name, ' -> '.join(trail + [layer, other])))
                elif other in layers and other not in state:
                    visit(other, trail + [layer])
            state[layer] = 'done'
        for layer in sorted(layers):
            if layer not in state:
                visit(layer, [])
        by_base = {}
        for folder in lib['folders']:
            for path in files:
                if os.path.dirname(path) == folder and path.endswith('.h'):
                    by_base.setdefault(os.path.basename(path), set()).add(folder)
        used = {layer: set() for layer in layers}
        for path in files:
            folder = os.path.dirname(path)
            if folder not in lib['folders'] or not path.endswith(SOURCE_ENDINGS):
                continue
            own = layer_of(lib, folder)
            text = open(os.path.join(repo, path), encoding='utf-8', errors='replace').read()
            for kind, target in INCLUDE.findall(text):
                if kind == '<' and os.path.basename(target) not in by_base:
                    continue   # a system or outside header
                if os.path.exists(os.path.join(repo, folder, target)):
                    targets = {os.path.normpath(os.path.join(folder, os.path.dirname(target)))}
                else:
                    targets = by_base.get(os.path.basename(target), set())
                for target_folder in targets:
                    other = layer_of(lib, target_folder)
                    if other is None or own is None or other == own:
                        continue
                    if other in layers.get(own, ()):
                        used.setdefault(own, set()).add(other)
                    elif '%s: %s' % (path, target) in pending:
                        crossings.add('%s: %s' % (path, target))
                    else:
                        errors.append('%s: includes %s of layer %s, which layer %s may not use'
                                      % (path, shown(kind, target), other, own))
        for layer, uses in sorted(layers.items()):
            for other in sorted(uses - used.get(layer, set())):
                errors.append('%s: layer %s may use %s but includes nothing of it' % (lib['root'], layer, other))
    for line in sorted(pending - crossings):
        errors.append('%s: listed in layer_pending.txt but no longer crosses a layer; drop the line' % line)
    return errors


def check_guards(repo, files):
    errors = []
    for path in files:
        prefix = next((p for d, p in GUARDED_DIRS.items() if path.startswith(d)), None)
        if prefix is None or not path.endswith('.h'):
            continue
        guard = prefix + re.sub(r'\W', '_', os.path.basename(path)[:-2]).upper() + '_H'
        text = open(os.path.join(repo, path), encoding='utf-8', errors='replace').read()
        directives = DIRECTIVE.findall(text)
        last_line = text.rstrip().rsplit('\n', 1)[-1].replace(' ', '')
        if directives[:2] != [('ifndef', guard), ('define', guard)] or not last_line.startswith('#endif'):
            errors.append('%s: needs the guard %s (#ifndef and #define first, #endif last)' % (path, guard))
    return errors


def check(repo):
    files = sorted(walk(repo))
    pending = read_pending(repo)
    posix_users = set()
    libraries, errors = read_libraries(repo, files)
    owner_of_folder = {}
    for name, lib in libraries.items():
        for folder in lib['folders']:
            owner_of_folder[folder] = name
    header_owner = {}
    for path in files:
        if path.endswith('.h') and os.path.dirname(path) in owner_of_folder:
            header_owner.setdefault(os.path.basename(path), set()).add(owner_of_folder[os.path.dirname(path)])
    access = private_access(repo, files)
    included = {name: set() for name in libraries}

    for path in files:
        folder = os.path.dirname(path)
        if path.endswith(('.c', '.cpp')) and folder in owner_of_folder:
            lib = libraries[owner_of_folder[folder]]
            if path not in lib['sources'] and os.path.basename(path) != 'main.cpp':
                errors.append('%s: not listed in the sources of %s' % (path, owner_of_folder[folder]))
        if not path.endswith(SOURCE_ENDINGS):
            continue
        own = owner_of_folder.get(folder)
        seen = set()
        for test_folder, libs in access.items():
            if folder == test_folder or folder.startswith(test_folder + '/'):
                seen |= libs
        text = open(os.path.join(repo, path), encoding='utf-8', errors='replace').read()
        for kind, target in INCLUDE.findall(text):
            if kind == '<':
                if own and target in POSIX_HEADERS and not path.startswith(PLATFORM_DIRS):
                    posix_users.add(path)
                    if path not in pending:
                        errors.append('%s: includes <%s>; file and process calls belong to the platform layer'
                                      % (path, target))
                if os.path.basename(target) not in header_owner:
                    continue   # a system or outside header
            if os.path.exists(os.path.join(repo, folder, target)) and \
                    owner_of_folder.get(os.path.normpath(os.path.join(folder, os.path.dirname(target)))) in (own, None):
                continue   # beside the includer, in its own library or its own test folder
            owners = header_owner.get(os.path.basename(target))
            if not owners:
                continue   # a header of no library (test helpers, generated files)
            for other in owners:
                if other == own:
                    continue
                if own is not None:
                    included[own].add(other)
                if own is not None and other not in libraries[own]['uses']:
                    errors.append('%s: includes %s of %s, which %s may not use' % (path, shown(kind, target), other, own))
                elif os.path.basename(target) not in libraries[other]['public'] and other not in seen:
                    errors.append('%s: includes %s, a private header of %s' % (path, shown(kind, target), other))
    errors += check_layers(repo, files, libraries)
    errors += check_globs(repo, files)
    errors += check_guards(repo, files)
    for name, lib in sorted(libraries.items()):
        for unused in sorted(lib['uses'] - included[name]):
            errors.append('%s: may use %s but none of its files includes a header of it' % (name, unused))
    for path in sorted(pending - posix_users):
        errors.append('%s: listed in posix_pending.txt but no longer needs it; drop the line' % path)
    return errors


def self_test():
    """A tree with allowed and forbidden includes and an unused "may use" entry must give exactly the
    errors of the forbidden ones and of the unused entry."""
    with tempfile.TemporaryDirectory() as repo:
        def put(path, text):
            os.makedirs(os.path.join(repo, os.path.dirname(path)), exist_ok=True)
            open(os.path.join(repo, path), 'w').write(text)
        put('low/CMakeLists.txt', '# may use: nothing of ours\nqov_library(low SOURCES a.cpp PUBLIC_HEADERS low.h)\n')
        put('low/low.h', '')
        put('low/low_internal.h', '')
        put('low/a.cpp', '#include "low.h"\n#include "low_internal.h"\n')
        put('high/CMakeLists.txt', '# may use: low\nqov_library(high SOURCES b.cpp b2.cpp PUBLIC_HEADERS high.h USES low)\n')
        put('high/high.h', '')
        put('high/b.cpp', '#include "low.h"\n#include "low_internal.h"\n#include <unistd.h>\n#include <string>\n')
        put('high/b2.cpp', '#include <low_internal.h>\n')
        put('low/c.cpp', '#include "high.h"\n')
        put('tool/CMakeLists.txt', '# may use: nothing of ours\n# layer base may use: nothing\n'
            '# layer top may use: base\nqov_library(tool SOURCES base/d.cpp base/d2.cpp top/e.cpp)\n')
        put('tool/base/d.cpp', '#include "e.h"\n')
        put('tool/base/d.h', '')
        put('tool/top/e.cpp', '#include "d.h"\n')
        put('tool/base/d2.cpp', '#include <e.h>\n')
        put('tool/top/e.h', '')
        put('idle/CMakeLists.txt', '# may use: low\nqov_library(idle SOURCES d.cpp PUBLIC_HEADERS idle.h USES low)\n')
        put('idle/idle.h', '')
        put('idle/d.cpp', '#include "idle.h"\n')
        # Two libraries in one build file, each with its own line and its own layers.
        put('pair/CMakeLists.txt', '# lowp may use: nothing of ours\n# highp may use: lowp\n'
            '# layer a may use: nothing\n# layer b may use: a\n# layer c may use: nothing\n'
            'qov_library(lowp SOURCES a/f.cpp b/g.cpp PUBLIC_HEADERS a/f.h)\n'
            'qov_library(highp SOURCES c/h.cpp USES lowp)\n')
        put('pair/a/f.h', '')
        put('pair/a/f.cpp', '#include "g.h"\n')
        put('pair/b/g.h', '')
        put('pair/b/g.cpp', '#include "f.h"\n')
        put('pair/c/h.cpp', '#include "f.h"\n#include "g.h"\n')
        put('globbed/CMakeLists.txt', 'file(GLOB srcs CONFIGURE_DEPENDS *.cpp)\nadd_library(globbed SHARED ${srcs})\n')
        put('tests/x/CMakeLists.txt', 'file(GLOB srcs *.cpp)\n')
        # Guards of the archive tool's headers.
        put('src/ins/zun/k/good_one.h', '// why\n#ifndef QOVZUN_GOOD_ONE_H\n#define QOVZUN_GOOD_ONE_H\n'
            '#if X\n#endif\nint f();\n\n#endif\n')
        put('src/ins/zun/k/once.h', '#pragma once\nint g();\n')
        put('src/ins/zun/k/other.h', '#ifndef OTHER_H\n#define OTHER_H\n#endif\n')
        errors = check(repo)
        expected = ['globbed/CMakeLists.txt: gathers files with file(GLOB ...); name the sources one by one',
                    'pair/a/f.cpp: includes "g.h" of layer b, which layer a may not use',
                    'pair/c/h.cpp: includes "g.h", a private header of lowp',
                    'high/b.cpp: includes "low_internal.h", a private header of low',
                    'high/b.cpp: includes <unistd.h>; file and process calls belong to the platform layer',
                    'high/b2.cpp: includes <low_internal.h>, a private header of low',
                    'low/c.cpp: includes "high.h" of high, which low may not use',
                    'low/c.cpp: not listed in the sources of low',
                    'tool/base/d.cpp: includes "e.h" of layer top, which layer base may not use',
                    'tool/base/d2.cpp: includes <e.h> of layer top, which layer base may not use',
                    'idle: may use low but none of its files includes a header of it',
                    'src/ins/zun/k/once.h: needs the guard QOVZUN_ONCE_H (#ifndef and #define first, #endif last)',
                    'src/ins/zun/k/other.h: needs the guard QOVZUN_OTHER_H (#ifndef and #define first, '
                    '#endif last)']
        if sorted(errors) != sorted(expected):
            print('self-test failed:\n  ' + '\n  '.join(errors))
            return 1
    return 0


def main():
    if sys.argv[1:] == ['--self-test']:
        return self_test()
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    errors = check(sys.argv[1])
    for error in errors:
        print(error)
    print('include check: %d problem(s)' % len(errors))
    return 1 if errors else 0


if __name__ == '__main__':
    sys.exit(main())
