#!/bin/bash
# Adds to the key material of tests/crypto/make_pki.sh (run first, in the same directory) what the
# signed-archive outcome table needs, with the openssl command:
#   expired.pse      a signer whose certificate ran out long ago
#   othertsa.*       a time-stamp authority under the stranger's own root ("other")
#   planted/         key stores that trust the stranger's root, as a planted file would
#   novalidation/    a key-store directory with the built-in store only (no validation key)
#   tsa.cnf          sections tsa_other and tsa_brief for the responder's /ts/NAME paths
# With the arguments "brief SECONDS": (re)issues brief.pem/brief.key, a time-stamp authority
# certificate of the root that stops being valid SECONDS from now.
# Nothing here is a real secret.
set -euo pipefail
source ./tsa_section.sh  # left by make_pki.sh
PW=secret
ec() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
issue() {  # cadir name cn extensions [openssl ca options...]
  local cadir=$1 name=$2 cn=$3 ext=$4
  shift 4
  ec "$name.key"
  openssl req -new -key "$name.key" -out "$name.csr" -subj "/C=DE/O=QOV Test/CN=$cn" 2>/dev/null
  (cd "$cadir" && openssl ca -batch -config ../ca.cnf -extensions "$ext" "$@" -in "../$name.csr" \
     -out "../$name.pem" -notext 2>/dev/null)
}

if [ "${1:-}" = brief ]; then
  issue root brief "QOV Brief TSA" tsa -startdate "$(date -u -d '-1 hour' +%Y%m%d%H%M%SZ)" \
    -enddate "$(date -u -d "+${2:-20} seconds" +%Y%m%d%H%M%SZ)"
  exit 0
fi

issue root expired "QOV Expired Signer" signer -startdate 20200101000000Z -enddate 20200201000000Z
openssl pkcs12 -export -inkey expired.key -in expired.pem -certfile ca.pem -passout pass:$PW -out expired.pse
issue other othertsa "QOV Stranger TSA" tsa

mkdir -p planted novalidation
openssl pkcs12 -export -nokeys -in other/ca.pem -passout pass: -out planted/GPXsldkms
cp planted/GPXsldkms planted/LUZfsvaegspxy
cp GPXsldkms novalidation/

for section in other brief; do
  cert=./othertsa.pem key=./othertsa.key chain=./other/ca.pem
  [ $section = brief ] && cert=./brief.pem key=./brief.key chain=./ca.pem
  tsa_section "tsa_$section" "$cert" "$chain" "$key" >> tsa.cnf
done
