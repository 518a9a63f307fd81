// Signing and verifying manifests with the crypto library, judged by the
// openssl command where it can judge.
#include "crypto_test_util.h"

using namespace crypto_test;

namespace {

std::string SubjectOf(const std::string& dir, const std::string& pem, const char* what) {
  std::string out;
  Sh(dir, std::string("openssl x509 -noout -") + what + " -nameopt RFC2253 -in " + Quote(pem), &out);
  std::string prefix = std::string(what) + "=";
  if (out.rfind(prefix, 0) == 0) out = out.substr(prefix.size());
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The bytes a signature of the manifest `w` covers (its text and the empty line after it), also
// written to `path` for the openssl command.
std::string SignedBytesOf(const ManifestContext& w, const std::string& path) {
  const std::string bytes = std::string(w.text, (size_t)w.usedLength) + "\n";
  WriteFile(path, bytes);
  return bytes;
}

// The time-stamp functions of the crypto library's table.
struct StampFunctions {
  ZrpGetTimeStampReq_t getReq;
  ZrpAddTimeStampResp_t addResp;
  ZrpDELZrpOctetstring_t del;
  ZrpDELSigRcpZrpInfo_t delInfo;
};
StampFunctions StampFunctionsOf(ZrpFunctionTable* t) {
  return {ZrpFn<ZrpGetTimeStampReq_t>(t, ZRP_SLOT_GetTimeStampReq),
          ZrpFn<ZrpAddTimeStampResp_t>(t, ZRP_SLOT_AddTimeStampResp),
          ZrpFn<ZrpDELZrpOctetstring_t>(t, ZRP_SLOT_DELZrpOctetstring),
          ZrpFn<ZrpDELSigRcpZrpInfo_t>(t, ZRP_SLOT_DELSigRcpZrpInfo)};
}

// A manifest text signed outside: the signed bytes, then the DER signature as its base64 block.
std::string WithSignatureBlock(const std::string& signedBytes, const std::string& der) {
  std::string b64(haEncBase64Size(der.size(), 1), '\0');
  size_t n = 0;
  EXPECT_EQ(haEncBase64UC(der.data(), der.size(), b64.data(), b64.size(), &n, 1), 0);
  return signedBytes + "-----BEGIN SIGNATURE-----\n" + b64.substr(0, n - 1) + "\n-----END SIGNATURE-----";
}

// A manifest text of the signed bytes with the time-stamped signature `*stamped` after them; the
// signature and its information `*info` are freed.
void StampedText(const StampFunctions& z, const std::string& signedBytes, void** stamped, unsigned* length,
                 SigRcpZrpInfo** info, std::string* text) {
  const std::string der(static_cast<char*>(*stamped), *length);
  z.del(stamped, length);
  z.delInfo(info);
  *text = WithSignatureBlock(signedBytes, der);
}

// Has openssl check the RFC 3161 token in the unsigned attributes of the CMS signature sig.der in
// `dir` against the digest of the signature value; the command's output.
int VerifyStampWithOpenssl(const std::string& dir, const std::string& caPem, const std::string& tsaPem,
                           std::string* out) {
  return Sh(dir,
            "bash " + Quote(std::string(QOV_TEST_SOURCE_DIR) + "/tests/crypto/verify_stamp.sh") + " sig.der " +
                Quote(caPem) + " " + Quote(tsaPem),
            out);
}

}  // namespace

TEST_F(CryptoTest, SignedManifestVerifiesWithOpenssl) {
  std::string text = SignedManifest(P("signer.pse"));
  EXPECT_EQ(g_tsaCalls, 1);
  std::string signedBytes, der;
  Split(text, &signedBytes, &der);
  // The signed bytes end with the empty line after the body.
  ASSERT_GE(signedBytes.size(), 2u);
  EXPECT_EQ(signedBytes.substr(signedBytes.size() - 2), "\n\n");
  EXPECT_EQ(text.substr(text.size() - 24), "\n-----END SIGNATURE-----");
  WriteFile(tmp_.Path("signed.bin"), signedBytes);
  WriteFile(tmp_.Path("sig.der"), der);
  std::string out;
  EXPECT_EQ(Sh(tmp_.Path(),
               "openssl cms -verify -binary -inform DER -in sig.der -content signed.bin -CAfile " + Quote(P("ca.pem")) +
                   " -purpose any -out /dev/null",
               &out),
            0)
      << out;
  EXPECT_EQ(Sh(tmp_.Path(),
               "openssl smime -verify -binary -inform DER -in sig.der -content signed.bin -CAfile " +
                   Quote(P("ca.pem")) + " -purpose any -out /dev/null",
               &out),
            0)
      << out;
  // A changed byte is noticed by the same oracle.
  signedBytes[20] ^= 1;
  WriteFile(tmp_.Path("signed.bin"), signedBytes);
  EXPECT_NE(Sh(tmp_.Path(),
               "openssl cms -verify -binary -inform DER -in sig.der -content signed.bin -CAfile " + Quote(P("ca.pem")) +
                   " -purpose any -out /dev/null",
               &out),
            0);
  // The time stamp is in the signer's unsigned attributes.
  EXPECT_EQ(Sh(tmp_.Path(), "openssl cms -cmsout -print -inform DER -in sig.der", &out), 0);
  EXPECT_NE(out.find("id-smime-aa-timeStampToken"), std::string::npos);
}

TEST_F(CryptoTest, TimeStampTokenVerifiesWithOpenssl) {
  std::string text = SignedManifest(P("signer.pse"));
  std::string signedBytes, der;
  Split(text, &signedBytes, &der);
  WriteFile(tmp_.Path("sig.der"), der);
  // The token and the signature value come out of the signature with asn1parse, then
  // `openssl ts -verify` checks the token against the value's digest.
  std::string out;
  EXPECT_EQ(VerifyStampWithOpenssl(tmp_.Path(), "ca.pem", "tsa.pem", &out), 0) << out;
  EXPECT_NE(out.find("Verification: OK"), std::string::npos) << out;
}

TEST_F(CryptoTest, VerifyOutcomes) {
  const std::string own = SignedManifest(P("signer.pse"));
  const std::string stranger = SignedManifest(P("stranger.pse"));
  const std::string validation = SignedManifest(P("vsigner.pse"));
  const std::string byTsa = SignedManifest(P("tsasigner.pse"));
  const std::string byRoot = SignedManifest(P("rootsigner.pse"));
  const std::string signerSubject = SubjectOf(pki_, P("signer.pem"), "subject");
  const std::string signerIssuer = SubjectOf(pki_, P("signer.pem"), "issuer");
  struct Case {
    const char* what;
    const std::string* text;
    const char* pse;
    const char* crl;
    VkmRc rc;
    int category;
    const char* signer;
    const char* message;  // part of the error text, or "" for none
  } cases[] = {
      {"built-in key, clean CRL", &own, nullptr, "clean.p7s", VKM_OK, MANIFEST_CAT_OK, "QOV software", ""},
      {"built-in key, no CRL", &own, nullptr, nullptr, VKM_ECRL_MISSING, MANIFEST_CAT_LOGGABLE_WARNING, "QOV software",
       "CRL missing. Download and use CRL from "},
      {"external key", &own, "signer.pse", "clean.p7s", VKM_ESIGNATURE_EXTERNAL, MANIFEST_CAT_WARNING, "External",
       "The signature was verified with an external key"},
      {"validation key", &validation, nullptr, nullptr, VKM_ESIGNATURE_VALIDATION, MANIFEST_CAT_LOGGABLE_WARNING,
       "QOV validation",
       "The signature was verified successfully, but it was used the QOV validation (not productive) key"},
      {"unknown signer", &stranger, nullptr, nullptr, VKM_ESIGNATURE, MANIFEST_CAT_ERROR, "Unknown signer",
       "not trusted"},
      // Only a key that verified the signature is reported as having done so.
      {"external key not knowing the signer", &own, "otherstore.pse", nullptr, VKM_ESIGNATURE, MANIFEST_CAT_WARNING,
       "Unknown signer", "not trusted by key file"},
      {"signer revoked", &own, nullptr, "signer-revoked.p7s", VKM_ECRL_REVOKED, MANIFEST_CAT_ERROR, "QOV software",
       "Signer Certificate revoked"},
      {"time-stamp authority revoked", &own, nullptr, "tsa-revoked.p7s", VKM_ECRL_REVOKED, MANIFEST_CAT_ERROR,
       "QOV software", "Timestamp Certificate revoked"},
      {"CRL outdated", &own, nullptr, "outdated.p7s", VKM_ECRL_OUTDATED, MANIFEST_CAT_WARNING, "QOV software",
       "CRL outdated. Download and use CRL from "},
      {"CRL not a CRL", &own, nullptr, "ca.pem", VKM_ECRL, MANIFEST_CAT_WARNING, "QOV software",
       "holds no revocation list"},
      // Trusted keys whose certificates keep them to other uses (as `openssl cms -verify` has it).
      {"signed with the time-stamp authority's key", &byTsa, nullptr, "clean.p7s", VKM_ESIGNATURE, MANIFEST_CAT_ERROR,
       "Unknown signer", "extended key usage allows neither content nor code signing"},
      {"signed with the root's key", &byRoot, nullptr, "clean.p7s", VKM_ESIGNATURE, MANIFEST_CAT_ERROR,
       "Unknown signer", "key usage does not allow digital signatures"},
  };
  for (const Case& k : cases) {
    Outcome o = Verify(*k.text, k.pse ? P(k.pse).c_str() : nullptr, "secret", k.crl ? P(k.crl) : "");
    if (k.rc != VKM_ESIGNATURE_EXTERNAL) {
      EXPECT_EQ(o.text.find("verified with an external key"), std::string::npos) << k.what << ": " << o.text;
    }
    EXPECT_EQ(o.rc, k.rc) << k.what << ": " << o.text;
    EXPECT_EQ(o.category, k.category) << k.what;
    EXPECT_EQ(o.signer, k.signer) << k.what;
    if (*k.message) {
      EXPECT_NE(o.text.find(k.message), std::string::npos) << k.what << ": " << o.text;
    } else {
      EXPECT_EQ(o.text, "") << k.what;
    }
    EXPECT_EQ(o.text.find("secret"), std::string::npos) << k.what;  // the password is never shown
    if (k.text == &own && k.rc != VKM_ESIGNATURE) {
      EXPECT_EQ(o.subject, signerSubject) << k.what;
      EXPECT_EQ(o.issuer, signerIssuer) << k.what;
    }
  }
}

TEST_F(CryptoTest, TamperedManifestIsInvalid) {
  std::string text = SignedManifest(P("signer.pse"));
  size_t pos = text.find("dir/b.txt");
  ASSERT_NE(pos, std::string::npos);
  std::string tampered = text;
  tampered[pos - 10] = tampered[pos - 10] == '0' ? '1' : '0';  // a digest digit
  Outcome o = Verify(tampered, nullptr, nullptr, P("clean.p7s"));
  EXPECT_EQ(o.rc, VKM_ESIGNATURE);
  EXPECT_EQ(o.category, MANIFEST_CAT_ERROR);
  EXPECT_EQ(o.signer, "Unknown signer");
  EXPECT_EQ(o.zrpRc, 0x1b);  // the signer entry's result: signature does not match
  EXPECT_EQ(ManifestErrorName(o.rc), std::string("VKM_ESIGNATURE"));
}

TEST_F(CryptoTest, SignatureNamingAnUnknownDigestIsInvalid) {
  // The signature's list of digest algorithms names one that does not exist: the data cannot be
  // digested, the signature is refused, and nothing of the attempt is left behind (the leak check
  // of the sanitizer build watches the library's road through CMS_verify).
  std::string text = SignedManifest(P("signer.pse"));
  std::string signedBytes, der;
  Split(text, &signedBytes, &der);
  const std::string sha256Oid("\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01", 11);
  const size_t at = der.find(sha256Oid);
  ASSERT_NE(at, std::string::npos);
  der[at + 10] = '\x7f';  // 2.16.840.1.101.3.4.2.127: no such hash
  const std::string damaged = WithSignatureBlock(signedBytes, der);
  for (int round = 0; round < 3; ++round) {
    Outcome o = Verify(damaged, nullptr, nullptr, P("clean.p7s"));
    EXPECT_EQ(o.rc, VKM_ESIGNATURE) << o.text;
    EXPECT_EQ(o.category, MANIFEST_CAT_ERROR);
  }
}

TEST_F(CryptoTest, SigningFailuresAreReported) {
  // The library reports the signer's failure (ZRP_API_SIGNER_ERRORS); the text
  // is its description of the signer's own problem.
  struct Case {
    const char* what;
    std::string pse;
    const char* password;
    const char* message;
  } cases[] = {
      {"wrong password", P("signer.pse"), "wrong", "cannot be opened with the password given"},
      {"no password", P("signer.pse"), nullptr, "cannot be opened with the password given"},
      {"missing key file", tmp_.Path("none.pse"), "secret", "cannot be opened"},
      {"key file without key", P("GPXsldkms"), "", "holds no key"},
      {"not a key file", P("ca.pem"), "secret", "not a PKCS#12 key file"},
  };
  for (const Case& k : cases) {
    CtxPtr c = Writer();
    ASSERT_EQ(AddFile(c.get(), "a", "x"), VKM_OK);
    VkmRc rc = ManifestSign(c.get(), k.pse.c_str(), k.password, "http://127.0.0.1:9/ts", nullptr);
    EXPECT_EQ(rc, VKM_EZRPLIB) << k.what;
    EXPECT_EQ(ManifestLastZrpRc(c.get()), 5) << k.what;
    std::string text = ManifestLastErrorText(c.get());
    EXPECT_NE(text.find(k.message), std::string::npos) << k.what << ": " << text;
    if (k.password && *k.password) {
      EXPECT_EQ(text.find(k.password), std::string::npos) << k.what;  // no password in texts
    }
    EXPECT_EQ(c->errorCategory, MANIFEST_CAT_WARNING) << k.what;
  }
  EXPECT_EQ(g_tsaCalls, 0);
}

TEST_F(CryptoTest, SignNeedsTimeStampService) {
  CtxPtr c = Writer();
  ASSERT_EQ(AddFile(c.get(), "a", "x"), VKM_OK);
  EXPECT_EQ(ManifestSign(c.get(), P("signer.pse").c_str(), "secret", nullptr, nullptr), VKM_ETSA);
  EXPECT_STREQ(ManifestLastErrorText(c.get()), "No Timestamp Authority set");
  // A failing service gives VKM_ESIGNATURE with the client's messages, newest first.
  VkmUtilSetPostForTests(nullptr);
  CtxPtr d = Writer();
  ASSERT_EQ(AddFile(d.get(), "a", "x"), VKM_OK);
  EXPECT_EQ(ManifestSign(d.get(), P("signer.pse").c_str(), "secret", "ftp://127.0.0.1/ts", nullptr), VKM_ESIGNATURE);
  EXPECT_STREQ(ManifestLastErrorText(d.get()),
               "Timestamp request failed <-- Host-URL \"ftp://127.0.0.1/ts\" specifies an unsupported scheme \"ftp\"");
}

TEST_F(CryptoTest, DefaultKeyFileIsTheValidationKey) {
  // A null key file signs with the validation key file of the key directory,
  // which here holds certificates only.
  CtxPtr c = Writer();
  ASSERT_EQ(AddFile(c.get(), "a", "x"), VKM_OK);
  EXPECT_EQ(ManifestSign(c.get(), nullptr, nullptr, "http://127.0.0.1:9/ts", nullptr), VKM_EZRPLIB);
  EXPECT_EQ(ManifestLastZrpRc(c.get()), 5);
  EXPECT_NE(std::string(ManifestLastErrorText(c.get())).find("key file LUZfsvaegspxy holds no key"), std::string::npos)
      << ManifestLastErrorText(c.get());
}

TEST_F(CryptoTest, OpensslSignatureWithoutTimeStamp) {
  // Header and body made by us with the format "PKCS7", signed by openssl.
  const std::string signedBytes = SignableManifest();
  std::string out;
  ASSERT_EQ(
      Sh(tmp_.Path(),
         "openssl cms -sign -binary -md sha256 -signer " + Quote(P("signer.pem")) + " -inkey " +
             Quote(P("signer.key")) + " -certfile " + Quote(P("ca.pem")) + " -outform DER -in signed.bin -out sig.der",
         &out),
      0)
      << out;
  std::string text = WithSignatureBlock(signedBytes, ReadFile(tmp_.Path("sig.der")));
  ASSERT_NE(text.find("Signature: PKCS7\n"), std::string::npos);

  Outcome o = Verify(text, nullptr, nullptr, P("clean.p7s"));
  EXPECT_EQ(o.rc, VKM_ESIGNATURE_EXTERNAL) << o.text;
  EXPECT_EQ(o.category, MANIFEST_CAT_LOGGABLE_WARNING);
  EXPECT_EQ(o.signer, "QOV software");
  EXPECT_NE(o.text.find("The signature was without time stamp"), std::string::npos);
  // Without time stamp the signer is still checked against the CRL: a revoked
  // signer must not pass as a loggable warning.
  o = Verify(text, nullptr, nullptr, P("signer-revoked.p7s"));
  EXPECT_EQ(o.rc, VKM_ECRL_REVOKED) << o.text;
  EXPECT_EQ(o.category, MANIFEST_CAT_ERROR);
  // The same signature under a header that claims a time stamp is refused.
  std::string claimed = text;
  claimed.replace(claimed.find("Signature: PKCS7\n"), 17, "Signature: PKCS7-TSTAMP\n");
  o = Verify(claimed, nullptr, nullptr, P("clean.p7s"));
  EXPECT_NE(o.rc, VKM_OK);
  EXPECT_NE(o.category, MANIFEST_CAT_LOGGABLE_WARNING);
  EXPECT_NE(o.category, MANIFEST_CAT_OK);
}

TEST_F(CryptoTest, UnstampedSignatureUnderANonCaSaysWhyItFails) {
  // A signer issued by a certificate of the root that is no CA (CA:FALSE): the chain is refused,
  // and the text says so rather than only that the signature had no time stamp.
  const std::string signedBytes = SignableManifest();
  const std::string ec = "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ";
  const std::string ext = "printf 'basicConstraints = CA:FALSE\\nkeyUsage = critical,digitalSignature\\n' > leaf.ext && ";
  std::string out;
  ASSERT_EQ(Sh(tmp_.Path(),
               ec + "notca.key && " + ec + "leaf.key && " + ext +
                   "openssl req -new -key notca.key -subj /CN=NotACA -out notca.csr && "
                   "openssl x509 -req -in notca.csr -CA " + Quote(P("ca.pem")) + " -CAkey " + Quote(P("root/ca.key")) +
                   " -set_serial 7001 -days 30 -extfile leaf.ext -out notca.pem && "
                   "openssl req -new -key leaf.key -subj /CN=Leaf -out leaf.csr && "
                   "openssl x509 -req -in leaf.csr -CA notca.pem -CAkey notca.key -set_serial 7002 -days 30 "
                   "-extfile leaf.ext -out leaf.pem && cat notca.pem " + Quote(P("ca.pem")) + " > chain.pem && "
                   "! openssl verify -CAfile " + Quote(P("ca.pem")) + " -untrusted notca.pem leaf.pem && "
                   "openssl cms -sign -binary -md sha256 -signer leaf.pem -inkey leaf.key -certfile chain.pem "
                   "-outform DER -in signed.bin -out sig.der",
               &out),
            0)
      << out;
  std::string text = WithSignatureBlock(signedBytes, ReadFile(tmp_.Path("sig.der")));

  Outcome o = Verify(text);
  EXPECT_NE(o.rc, VKM_OK);
  EXPECT_NE(o.rc, VKM_ESIGNATURE_EXTERNAL);
  EXPECT_NE(o.category, MANIFEST_CAT_LOGGABLE_WARNING);
  EXPECT_NE(o.text.find("invalid CA certificate"), std::string::npos) << o.text;
  EXPECT_EQ(o.text.find("without time stamp"), std::string::npos) << o.text;
}

TEST_F(CryptoTest, OpensslSignatureWithOpensslTimeStamp) {
  // Signature by openssl, time stamp by `openssl ts`, merged by the library.
  CtxPtr w = Writer();
  ASSERT_EQ(AddFile(w.get(), "a.txt", "abc"), VKM_OK);
  const std::string signedBytes = SignedBytesOf(*w, tmp_.Path("signed.bin"));
  std::string out;
  ASSERT_EQ(Sh(tmp_.Path(),
               "openssl cms -sign -binary -md sha256 -signer " + Quote(P("signer.pem")) + " -inkey " +
                   Quote(P("signer.key")) + " -outform DER -in signed.bin -out sig.der",
               &out),
            0);
  std::string der = ReadFile(tmp_.Path("sig.der"));
  const StampFunctions z = StampFunctionsOf(ZrpTable());
  const auto [getReq, addResp, del, delInfo] = z;
  ASSERT_TRUE(getReq && addResp && del && delInfo);
  void* q = nullptr;
  unsigned ql = 0;
  ASSERT_EQ(getReq("PKCS7", 5, "SHA256", 6, 1, der.data(), (unsigned)der.size(), &q, &ql), 0);
  WriteFile(tmp_.Path("q.tsq"), std::string(static_cast<char*>(q), ql));
  ASSERT_EQ(Sh(tmp_.Path(), "openssl ts -query -in q.tsq -text", &out), 0) << out;
  EXPECT_NE(out.find("Certificate required: yes"), std::string::npos) << out;
  ASSERT_EQ(Sh(tmp_.Path(), "openssl ts -reply -config tsa.cnf -queryfile q.tsq -out r.tsr", &out), 0) << out;
  std::string r = ReadFile(tmp_.Path("r.tsr"));
  SigRcpZrpInfo* info = nullptr;
  void* stamped = nullptr;
  unsigned sl = 0;
  std::string pse = P("signer.pse");
  ASSERT_EQ(addResp("PKCS7", 5, 1, 0, der.data(), (unsigned)der.size(), q, ql, r.data(), (unsigned)r.size(),
                    pse.c_str(), (unsigned)pse.size(), "secret", 6, &info, &stamped, &sl),
            0);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info->id), info->idLength), SubjectOf(pki_, P("tsa.pem"), "subject"));
  // A reply to another query is refused.
  void* q2 = nullptr;
  unsigned ql2 = 0;
  ASSERT_EQ(getReq("PKCS7", 5, "SHA256", 6, 1, der.data(), (unsigned)der.size(), &q2, &ql2), 0);
  void* s2 = nullptr;
  unsigned sl2 = 0;
  SigRcpZrpInfo* info2 = nullptr;
  EXPECT_EQ(addResp("PKCS7", 5, 1, 0, der.data(), (unsigned)der.size(), q2, ql2, r.data(), (unsigned)r.size(),
                    pse.c_str(), (unsigned)pse.size(), "secret", 6, &info2, &s2, &sl2),
            0x14a);
  del(&q2, &ql2);
  del(&q, &ql);

  std::string text;
  ASSERT_NO_FATAL_FAILURE(StampedText(z, signedBytes, &stamped, &sl, &info, &text));
  Outcome o = Verify(text, nullptr, nullptr, P("clean.p7s"));
  EXPECT_EQ(o.rc, VKM_OK) << o.text;
  EXPECT_EQ(o.category, MANIFEST_CAT_OK);
}

// MD5 in a signature lets other data pass for the signed data, in the signature's own digest as in
// the time stamp's digest of the signature value: a verification refuses either, even where the
// signature and the stamp are otherwise good (openssl itself accepts them).
TEST_F(CryptoTest, WeakDigestsInSignatureOrTimeStampAreRefused) {
  CtxPtr w = Writer();
  ASSERT_EQ(AddFile(w.get(), "a.txt", "abc"), VKM_OK);
  const std::string signedBytes = SignedBytesOf(*w, tmp_.Path("signed.bin"));
  // The time-stamp service also answers MD5 queries here.
  std::string out;
  ASSERT_EQ(
      Sh(tmp_.Path(), "sed 's/^digests *=.*/digests = md5, sha256/' " + Quote(P("tsa.cnf")) + " > tsa-md5.cnf", &out),
      0)
      << out;
  const StampFunctions z = StampFunctionsOf(ZrpTable());
  const auto [getReq, addResp, del, delInfo] = z;
  ASSERT_TRUE(getReq && addResp && del && delInfo);
  const std::string pse = P("signer.pse");
  struct Case {
    const char* signatureMd;
    const char* stampMd;
    VkmRc rc;
    const char* message;
  } cases[] = {{"sha256", "SHA256", VKM_OK, ""},
               {"md5", "SHA256", VKM_ESIGNATURE, "the signature's digest algorithm MD5 is not secure"},
               {"sha256", "MD5", VKM_ESIGNATURE, "the time stamp's digest algorithm MD5 is not secure"}};
  for (const Case& k : cases) {
    ASSERT_EQ(Sh(tmp_.Path(),
                 std::string("openssl cms -sign -binary -md ") + k.signatureMd + " -signer " +
                     Quote(P("rsasigner.pem")) + " -inkey " + Quote(P("rsasigner.key")) +
                     " -outform DER -in signed.bin -out sig.der && openssl cms -verify -binary -inform "
                     "DER -in sig.der -content signed.bin -CAfile " +
                     Quote(P("ca.pem")) + " -out /dev/null",
                 &out),
              0)
        << k.signatureMd << ": " << out;
    std::string der = ReadFile(tmp_.Path("sig.der"));
    void* q = nullptr;
    unsigned ql = 0;
    ASSERT_EQ(
        getReq("PKCS7", 5, k.stampMd, (unsigned)std::strlen(k.stampMd), 1, der.data(), (unsigned)der.size(), &q, &ql),
        0);
    WriteFile(tmp_.Path("q.tsq"), std::string(static_cast<char*>(q), ql));
    ASSERT_EQ(Sh(pki_,
                 "openssl ts -reply -config " + Quote(tmp_.Path("tsa-md5.cnf")) + " -queryfile " +
                     Quote(tmp_.Path("q.tsq")) + " -out " + Quote(tmp_.Path("r.tsr")),
                 &out),
              0)
        << out;
    std::string r = ReadFile(tmp_.Path("r.tsr"));
    SigRcpZrpInfo* info = nullptr;
    void* stamped = nullptr;
    unsigned sl = 0;
    ASSERT_EQ(addResp("PKCS7", 5, 1, 0, der.data(), (unsigned)der.size(), q, ql, r.data(), (unsigned)r.size(),
                      pse.c_str(), (unsigned)pse.size(), "secret", 6, &info, &stamped, &sl),
              0);
    del(&q, &ql);
    std::string text;
    ASSERT_NO_FATAL_FAILURE(StampedText(z, signedBytes, &stamped, &sl, &info, &text));
    Outcome o = Verify(text, nullptr, nullptr, P("clean.p7s"));
    EXPECT_EQ(o.rc, k.rc) << k.signatureMd << "/" << k.stampMd << ": " << o.text;
    if (*k.message) {
      EXPECT_EQ(o.category, MANIFEST_CAT_ERROR);
      EXPECT_EQ(o.zrpRc, 0x13) << o.text;  // ZRP_API_INSECURE_MDALG
      EXPECT_NE(o.text.find(k.message), std::string::npos) << o.text;
    }
  }
}

TEST_F(CryptoTest, SubjectBufferInPlaceOrNew) {
  std::string text = SignedManifest(P("signer.pse"));
  const std::string subject = SubjectOf(pki_, P("signer.pem"), "subject");
  for (int extra : {1, 0, -1}) {
    CtxPtr c = Writer();
    std::string crl = ReadFile(P("clean.p7s"));
    std::vector<char> buf(subject.size() + 1 + extra + 1, '#');
    char* mine = buf.data();
    char* p = mine;
    int len = (int)subject.size() + extra;
    VkmRc rc = ManifestVerify(c.get(), text.data(), (unsigned)text.size(), nullptr, nullptr, crl.data(),
                              (int)crl.size(), 0, nullptr, nullptr, &p, &len, nullptr, nullptr);
    EXPECT_EQ(rc, VKM_OK);
    EXPECT_EQ(len, (int)subject.size());
    EXPECT_EQ(std::string(p), subject);
    if (extra > 0) {
      EXPECT_EQ(p, mine);  // filled in place
    } else {
      EXPECT_NE(p, mine);  // too small, even when only the terminator is missing: a new buffer
      EXPECT_EQ(buf[subject.size() + extra], '#');
      free(p);
    }
  }
}

TEST_F(CryptoTest, CheckLocalFilesAfterVerification) {
  CtxPtr c = Writer();
  ASSERT_EQ(AddFile(c.get(), "one.txt", "1"), VKM_OK);
  ASSERT_EQ(AddFile(c.get(), "two.txt", "2"), VKM_OK);
  ASSERT_EQ(ManifestSign(c.get(), P("signer.pse").c_str(), "secret", "http://127.0.0.1:9/ts", nullptr), VKM_OK);
  std::string text(c->text, (size_t)c->usedLength);
  WriteFile(tmp_.Path("one.txt"), "1");
  WriteFile(tmp_.Path("two.txt"), "2");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(tmp_.Path().c_str()), 0);
  std::string crl = ReadFile(P("clean.p7s"));
  CtxPtr r = Writer();
  EXPECT_EQ(ManifestVerify(r.get(), text.data(), (unsigned)text.size(), nullptr, nullptr, crl.data(), (int)crl.size(),
                           1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            VKM_OK);
  WriteFile(tmp_.Path("two.txt"), "3");
  CtxPtr s = Writer();
  EXPECT_EQ(ManifestVerify(s.get(), text.data(), (unsigned)text.size(), nullptr, nullptr, crl.data(), (int)crl.size(),
                           1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            VKM_EDIGEST);
  EXPECT_EQ(s->errorCategory, MANIFEST_CAT_ERROR);
  ASSERT_EQ(chdir(cwd), 0);
}
