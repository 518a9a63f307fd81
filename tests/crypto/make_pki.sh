#!/bin/bash
# Makes the test key material in the current directory with the openssl command:
# a root CA with a signer and a time-stamp authority, a second (unrelated) CA
# with its own signer, a validation CA with its signer, key files (PKCS#12),
# the built-in trust stores, CRLs (clean, signer revoked, TSA revoked, outdated)
# and the configuration for `openssl ts -reply`. Nothing here is a real secret.
set -euo pipefail
PW=secret
ec() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }

cat > ca.cnf <<'CNF'
[ ca ]
default_ca = root
[ root ]
dir = .
database = ./index.txt
new_certs_dir = ./newcerts
certificate = ./ca.pem
private_key = ./ca.key
serial = ./serial
crlnumber = ./crlnumber
default_md = sha256
default_days = 365
default_crl_days = 30
policy = anything
copy_extensions = copy
unique_subject = no
[ anything ]
commonName = supplied
organizationName = optional
countryName = optional
[ v3_ca ]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[ signer ]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ tsa ]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = critical,timeStamping
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CNF

mkca() {  # dir name
  mkdir -p "$1/newcerts"; : > "$1/index.txt"; echo 1000 > "$1/serial"; echo 01 > "$1/crlnumber"
  ec "$1/ca.key"
  openssl req -new -x509 -key "$1/ca.key" -out "$1/ca.pem" -days 3650 -subj "/C=DE/O=QOV Test/CN=$2" \
    -config ca.cnf -extensions v3_ca 2>/dev/null
}
issue() {  # cadir name cn extensions
  ec "$2.key"
  openssl req -new -key "$2.key" -out "$2.csr" -subj "/C=DE/O=QOV Test/CN=$3" 2>/dev/null
  (cd "$1" && openssl ca -batch -config ../ca.cnf -extensions "$4" -in "../$2.csr" -out "../$2.pem" \
     -notext 2>/dev/null)
}

mkca root "QOV Test Root"
mkca other "QOV Other Root"
mkca valid "QOV Validation Root"
cp root/ca.pem ca.pem
issue root signer "QOV Test Signer" signer
issue root tsa "QOV Test TSA" tsa
issue other stranger "QOV Stranger" signer
issue valid vsigner "QOV Validation Signer" signer
# An RSA signer: with RSA, openssl still signs with MD5 when asked to (EC keys refuse).
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsasigner.key 2>/dev/null
openssl req -new -key rsasigner.key -out rsasigner.csr -subj "/C=DE/O=QOV Test/CN=QOV RSA Signer" 2>/dev/null
(cd root && openssl ca -batch -config ../ca.cnf -extensions signer -in ../rsasigner.csr -out ../rsasigner.pem \
   -notext 2>/dev/null)

# Key files: signer key with its chain, opened with the password.
openssl pkcs12 -export -inkey signer.key -in signer.pem -certfile ca.pem -passout pass:$PW -out signer.pse
openssl pkcs12 -export -inkey stranger.key -in stranger.pem -certfile other/ca.pem -passout pass:$PW -out stranger.pse
cat ca.pem valid/ca.pem > both.pem
openssl pkcs12 -export -inkey vsigner.key -in vsigner.pem -certfile both.pem -passout pass:$PW -out vsigner.pse
# Keys whose certificates are not meant for signing archives: the time-stamp authority's
# (extended key usage time stamping only) and the root's (key usage certificate and CRL signing).
openssl pkcs12 -export -inkey tsa.key -in tsa.pem -certfile ca.pem -passout pass:$PW -out tsasigner.pse
openssl pkcs12 -export -inkey root/ca.key -in ca.pem -passout pass:$PW -out rootsigner.pse
# Trust stores: certificates only, empty password.
openssl pkcs12 -export -nokeys -in ca.pem -passout pass: -out GPXsldkms
openssl pkcs12 -export -nokeys -in both.pem -passout pass: -out LUZfsvaegspxy
openssl pkcs12 -export -nokeys -in other/ca.pem -passout pass: -out otherstore.pse

# Revocation lists of the root CA, as PKCS#7 bags.
(cd root && openssl ca -config ../ca.cnf -gencrl -out ../clean.crl 2>/dev/null)
openssl crl2pkcs7 -in clean.crl -outform DER -out clean.p7s
(cd root && openssl ca -config ../ca.cnf -gencrl -crl_lastupdate 20200101000000Z \
   -crl_nextupdate 20200201000000Z -out ../outdated.crl 2>/dev/null)
openssl crl2pkcs7 -in outdated.crl -outform DER -out outdated.p7s
cp root/index.txt root/index.clean
(cd root && openssl ca -config ../ca.cnf -revoke ../signer.pem -crl_reason keyCompromise 2>/dev/null)
(cd root && openssl ca -config ../ca.cnf -gencrl -out ../signer-revoked.crl 2>/dev/null)
openssl crl2pkcs7 -in signer-revoked.crl -outform DER -out signer-revoked.p7s
cp root/index.clean root/index.txt
(cd root && openssl ca -config ../ca.cnf -revoke ../tsa.pem -crl_reason keyCompromise 2>/dev/null)
(cd root && openssl ca -config ../ca.cnf -gencrl -out ../tsa-revoked.crl 2>/dev/null)
openssl crl2pkcs7 -in tsa-revoked.crl -outform DER -out tsa-revoked.p7s
cp root/index.clean root/index.txt

# One section of tsa.cnf: tsa_section NAME CERT CHAIN KEY. Left behind in tsa_section.sh too, for
# scripts that add authorities to this material later.
tsa_section() {
  cat <<CNF
[ $1 ]
serial = ./tsaserial
crypto_device = builtin
signer_cert = $2
certs = $3
signer_key = $4
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha1, sha256, sha384, sha512
accuracy = secs:1
ordering = yes
tsa_name = yes
ess_cert_id_chain = no
ess_cert_id_alg = sha256
CNF
}
declare -f tsa_section > tsa_section.sh
printf '[ tsa ]\ndefault_tsa = tsa_config1\n' > tsa.cnf
tsa_section tsa_config1 ./tsa.pem ./ca.pem ./tsa.key >> tsa.cnf
echo 01 > tsaserial
