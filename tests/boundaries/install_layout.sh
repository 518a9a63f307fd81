#!/usr/bin/env bash
# Installs the build into a fresh prefix and runs the installed program from
# there: it must archive and verify on its own, find the crypto library beside
# itself and that library's key-store folder beside the library (empty, 0700).
# Usage: install_layout.sh CMAKE BUILD_DIR
set -euo pipefail
cmake=$1
build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

"$cmake" --install "$build" --prefix "$prefix" >/dev/null
fail() { echo "install layout: $*" >&2; exit 1; }

[ -x "$prefix/bin/qovzun" ] || fail "no bin/qovzun"
[ -f "$prefix/bin/libqovcrypto.so" ] || fail "no bin/libqovcrypto.so beside the program"
[ -d "$prefix/bin/sec" ] || fail "no key-store folder bin/sec"
mode=$(stat -c %a "$prefix/bin/sec")
[ "$mode" = 700 ] || fail "key-store folder has mode $mode, not 700"
[ -z "$(ls -A "$prefix/bin/sec")" ] || fail "key-store folder is not empty"

# Run from elsewhere, with nothing of the build tree on the way.
cd "$work"
mkdir tree tree/sub
printf 'one\n' > tree/a.txt
head -c 100000 /dev/zero > tree/sub/zeros
env -u VELTDIR "$prefix/bin/qovzun" -cf small.zun tree >out.txt 2>&1 || { cat out.txt; fail "create failed"; }
env -u VELTDIR "$prefix/bin/qovzun" -df small.zun >out.txt 2>&1 || { cat out.txt; fail "verify failed"; }
env -u VELTDIR "$prefix/bin/qovzun" -tf small.zun >list.txt 2>&1 || { cat list.txt; fail "list failed"; }
grep -q 'tree/sub/zeros' list.txt || { cat list.txt; fail "entry missing from the listing"; }

# Signing loads the crypto library by its default name; a key given by bare name
# is looked up in the installed key-store folder, which the library names.
status=0
env -u VELTDIR "$prefix/bin/qovzun" -cSf signed.zun tree -key nokey -pwd secret >out.txt 2>&1 || status=$?
[ "$status" -ne 0 ] || fail "signing with a missing key succeeded"
grep -qF "key file nokey cannot be opened ($prefix/bin/sec/nokey)" out.txt ||
  { cat out.txt; fail "the crypto library was not loaded from beside the program"; }
[ ! -e signed.zun ] || fail "a failed signing left signed.zun behind"
echo "install layout: ok"
