#!/bin/sh
# Prints the unsigned manifest text (header and body lines, SHA256) of the files
# named in a list file, one name per line, in list order, relative to the
# current directory. Digests come from coreutils' sha256sum. Names must not hold
# a backslash or a newline (sha256sum would escape them).
set -eu
export LC_ALL=C
printf 'QOV-MANIFEST\nVersion: 1.0\nHash: SHA256\nSignature: PKCS7-TSTAMP\n'
printf 'Body: Digest | Name-Length | Name\n\n'
tr '\n' '\0' < "$1" | xargs -0 sha256sum -b -- | while IFS= read -r line; do
  digest=${line%% *}
  name=${line#* \*}
  printf '%s %04x %s\n' "$digest" "${#name}" "$name"
done
