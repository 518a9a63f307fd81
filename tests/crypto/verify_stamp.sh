#!/bin/bash
# Checks with the openssl command alone the RFC 3161 token in the unsigned attributes of a CMS
# signature against the digest of the signature value; writes token.der in the current directory.
#   verify_stamp.sh SIG.DER CA.PEM TSA.PEM
set -e
P=$(openssl asn1parse -inform DER -in "$1")
L=$(printf '%s\n' "$P" | awk '/:id-smime-aa-timeStampToken/{f=1;next} f==1{f=2;next} f==2{print;exit}')
OFF=$(printf '%s' "$L" | cut -d: -f1 | tr -d ' ')
HL=$(printf '%s' "$L" | sed 's/.*hl= *\([0-9]*\).*/\1/')
LEN=$(printf '%s' "$L" | sed 's/.* l= *\([0-9]*\).*/\1/')
dd if="$1" of=token.der bs=1 skip=$OFF count=$((HL+LEN)) status=none
SV=$(printf '%s\n' "$P" | awk '/prim: OCTET STRING .*HEX DUMP/{h=$0} /cont \[ 1 \]/{print h; exit}' | sed 's/.*HEX DUMP\]://')
D=$(printf '%s' "$SV" | python3 -c 'import sys,binascii; sys.stdout.buffer.write(binascii.unhexlify(sys.stdin.read().strip()))' | openssl dgst -sha256 -r | cut -d' ' -f1)
openssl ts -verify -token_in -in token.der -digest "$D" -CAfile "$2" -untrusted "$3"
