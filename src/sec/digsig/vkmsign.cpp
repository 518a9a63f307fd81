// vkmsign.cpp: signing a manifest and verifying a signed one, with the
// revocation check, through the crypto library's function table.
#include <cstdlib>
#include <cstring>
#include <string>

#include "vkm_crypto.h"
#include "vkm_internal.h"

namespace {

// Key names handed to the crypto library. Verification without an external key starts with the
// first and may retry with the second, which is also the signing key when the caller names none.
const char* const kBuiltinKey = "GPXsldkms";
const char* const kValidationKey = "LUZfsvaegspxy";

// Where revocation lists are published; named in the messages only.
std::string crlEndpoint() {
  // An empty variable counts as unset. The result is a temporary string, so its c_str() may be
  // used only within the calling expression.
  const char* env = std::getenv("QOVMANIFEST_CRL_URL");
  if (env != nullptr && *env != '\0') return env;
  return "/crl/crlbag.p7s of the signature service";
}

// Replaces the error text by a new text (taken over); false when there is none.
bool replaceErrorText(ManifestContext* ctx, char* text) {
  // The old text stays when there is no new one, and the caller can then record a message of its
  // own.
  if (text == nullptr) return false;
  std::free(ctx->errorText);
  ctx->errorText = text;
  return true;
}

// Takes over a malloc'ed text, records it and frees it. This relies on ManifestRecord not holding
// on to the pointer.
void recordTaken(ManifestContext* ctx, char* text) {
  if (text == nullptr) return;
  ManifestRecord(ctx, text);
  std::free(text);
}

// Null gives 0, so an absent key or password is passed on as the pair null and 0.
unsigned len(const char* s) {
  return s ? (unsigned)std::strlen(s) : 0;
}
// Treats an empty string like a missing one, so callers may pass either for "not given".
const char* orNull(const char* s) {
  return (s != nullptr && *s != '\0') ? s : nullptr;
}

// A null string matches nothing. "PKCS7" also matches "PKCS7-TSTAMP", so code that must tell the
// two apart has to test for the longer name.
bool startsWith(const char* s, const char* prefix) {
  return s != nullptr && std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// The digest algorithm of a hash name, 0 when unknown.
int algOf(const char* name) {
  return name != nullptr ? haAlgFromName(name, std::strlen(name)) : 0;
}

}  // namespace

// Shared by signing and verification, so a manifest refused by one for its file hash is refused by
// the other too.
bool ManifestHashIsWeak(int alg) {
  return alg == HA_ALG_CRC32 || alg == HA_ALG_MD5;
}

VkmRc ManifestCheckSigningHashes(ManifestContext* ctx) {
  ctx = ManifestResolve(ctx);
  // A CRC-32 can be matched by a made-up file at will and MD5 collides on
  // demand: a signature over such digests would not protect the contents.
  const int fileAlg = ctx->fileHashAlg;
  // A missing or unknown signature hash name gives 0 and is not counted as weak here.
  // CreateManifestSignature puts SHA256 in place of a missing name.
  const int signatureAlg = algOf(ctx->signatureHashName);
  // When both are weak the file hash is the one named in the message; 0 means neither is.
  const int weak = ManifestHashIsWeak(fileAlg) ? fileAlg : ManifestHashIsWeak(signatureAlg) ? signatureAlg : 0;
  if (weak == 0) return VKM_OK;
  ManifestRecordF(ctx, 256, "The hash algorithm %s is not secure and cannot be used for a signature", haAlgName(weak));
  ctx->errorCategory = MANIFEST_CAT_ERROR;
  // The first crypto code is kept, so a later failure does not hide the original cause.
  if (ctx->lastZrpRc == 0) ctx->lastZrpRc = ZRP_API_INSECURE_MDALG;
  return ManifestKeepRc(ctx, VKM_EDIGESTLIB);
}

// ------------------------------------------------------------------ signing

VkmRc CreateManifestSignature(ManifestContext* ctx, const char* format, unsigned formatLength, const char* data,
                              unsigned dataLength, void** signature, unsigned* signatureLength, const void*,
                              const void*, const char* signerPse, const char* password) {
  // Works in three steps: build a signer list from key and password, encode the data in the given
  // format, then sign the encoded content. Each step runs only while code is 0, and everything but
  // the signature is released at the end.
  ctx = ManifestResolve(ctx);
  ZrpFunctionTable* t = ZrpTable();
  const char* pse = orNull(signerPse);
  const char* pw = orNull(password);
  auto newInfo = ZrpFn<ZrpNEWSigRcpZrpInfo_t>(t, ZRP_SLOT_NEWSigRcpZrpInfo);
  auto insInfo = ZrpFn<ZrpINSSigRcpZrpInfo_t>(t, ZRP_SLOT_INSSigRcpZrpInfo);
  auto delInfo = ZrpFn<ZrpDELSigRcpZrpInfo_t>(t, ZRP_SLOT_DELSigRcpZrpInfo);
  auto encode = ZrpFn<ZrpEncode_t>(t, ZRP_SLOT_Encode);
  auto sign = ZrpFn<ZrpSign_t>(t, ZRP_SLOT_Sign);
  auto delList = ZrpFn<ZrpDELSigRcpZrpInfoList_t>(t, ZRP_SLOT_DELSigRcpZrpInfoList);
  auto delOctets = ZrpFn<ZrpDELZrpOctetstring_t>(t, ZRP_SLOT_DELZrpOctetstring);

  SigRcpZrpInfo *info = nullptr, *list = nullptr;
  void* encoded = nullptr;
  unsigned encodedLength = 0;
  int code = 0, signerResult = 0;
  // Only the functions needed to produce a signature are required. The delete functions are tested
  // where they are used.
  if (newInfo == nullptr || insInfo == nullptr || encode == nullptr || sign == nullptr) {
    code = ZRP_API_SECTK_FUNCTION_NOT_AVAIL;
  } else {
    code = newInfo("<implicit>", 10, nullptr, 0, pse, len(pse), pw, len(pw), ZRP_API_UNDEFINED_RESULT, &info);
    if (code == 0) {
      if (pse) VKM_TRACE(3, "ZrpSign set signer key:        %s\n", pse);
      if (pw) VKM_TRACE(3, "ZrpSign set password for signer key\n");
      // On success the list owns the info, and delList releases both. On failure it still belongs
      // to this function and is deleted here. Clearing the pointer afterwards fits both cases.
      code = insInfo(info, &list);
      if (code != 0 && delInfo != nullptr) delInfo(&info);
      info = nullptr;
    }
    if (code == 0) {
      code = encode(format, formatLength, data, dataLength, &encoded, &encodedLength);
      VKM_TRACE(3, "ZrpSign set signature format : %s\n", format);
    }
    if (code == 0) {
      if (ctx->signatureHashName == nullptr) {
        VKM_TRACE(2, "VKM: No signature hash algorithm defined, use default\n");
        // Seven bytes hold "SHA256" and its terminator. The name is stored in the context because
        // ManifestSign also passes it to the time stamp request.
        ctx->signatureHashName = static_cast<char*>(std::malloc(7));
        if (ctx->signatureHashName) std::memcpy(ctx->signatureHashName, "SHA256", 7);
      }
      // If that allocation failed, the literal still lets the signature be made with the same
      // algorithm.
      const char* hash = ctx->signatureHashName ? ctx->signatureHashName : "SHA256";
      VKM_TRACE(3, "ZrpSign set signature alg.   : %s\n", hash);
      code =
          sign(format, formatLength, hash, len(hash), 1, 1, encoded, encodedLength, list, signature, signatureLength);
      if (code != 0) {
        VKM_TRACE(3, "ZrpSign failed (%d)\n", code);
        // The signer's own result is kept apart from the call's code, so that the error text can
        // be built from both.
        if (list != nullptr) signerResult = list->result;
      }
    }
  }
  VkmRc rc = VKM_OK;
  if (code != 0) {
    rc = VKM_EZRPLIB;
    if (ctx->lastZrpRc == 0) ctx->lastZrpRc = code;
    if (ctx->errorText == nullptr) recordTaken(ctx, ZrpSupLastErrorInfo(t, 0, code, signerResult));
    ManifestKeepRc(ctx, rc);
  }
  // The list and the encoded content are released on success and failure alike. The signature
  // stays with the caller, who releases it with the library's octet string function.
  if (list != nullptr && delList != nullptr) delList(&list);
  if (encoded != nullptr && delOctets != nullptr) delOctets(&encoded, &encodedLength);
  return rc;
}

// Turns a written manifest into a signed one: it closes the body with an empty line, signs
// everything up to there, has the signature time-stamped and appends the stamped result. The
// checks on mode, format and hashes come first, because the empty line changes the text.
VkmRc ManifestSign(ManifestContext* ctx, const char* signerPse, const char* password, const char* tsaUrl,
                   const char* proxyUrl, const void*, const void*) {
  ctx = ManifestResolve(ctx);
  // Write mode is set by ManifestWriteHeader; a text loaded for verification is in read mode and
  // is refused.
  if (ctx->mode != MANIFEST_MODE_WRITE || ctx->text == nullptr) {
    ManifestRecord(ctx, "Manifest context is not ready to sign (read mode) ");
    return ManifestKeepRc(ctx, VKM_EINTERNAL);
  }
  if (ctx->signatureFormat == nullptr) {
    ctx->signatureFormat = static_cast<char*>(std::malloc(std::strlen(MANIFEST_DEFAULT_FORMAT) + 1));
    if (ctx->signatureFormat) std::strcpy(ctx->signatureFormat, MANIFEST_DEFAULT_FORMAT);
  }
  // A null format here means the allocation of the default failed, so it is refused together with
  // other formats.
  if (ctx->signatureFormat == nullptr || std::strncmp(ctx->signatureFormat, "PKCS7-TSTAMP", 12) != 0) {
    VKM_TRACE(2, "VKM: Format must be %s ", "PKCS7-TSTAMP");
    ManifestRecord(ctx, "Invalid ZRP format supplied (must be PKCS7-TSTAMP)");
    return ManifestKeepRc(ctx, VKM_EINVARG);
  }
  if (ManifestCheckSigningHashes(ctx) != VKM_OK) return VKM_EDIGESTLIB;
  if (!ManifestGrowBuffer(ctx, 52)) return ManifestKeepRc(ctx, VKM_EPARSE);
  // The empty line that ends the body is part of the signed text.
  ctx->text[ctx->usedLength++] = '\n';
  // Keeps headerLength + bodyLength equal to the signed length, which is the range ManifestVerify
  // passes on for checking.
  ctx->bodyLength += 1;

  const char* keyFile = orNull(signerPse) ? signerPse : kValidationKey;
  VKM_TRACE(3, "ManifestSign: create signature\n");
  void* signature = nullptr;
  unsigned signatureLength = 0;
  // Signs in plain "PKCS7" although the header names PKCS7-TSTAMP; the time stamp request below
  // starts from this signature.
  VkmRc rc = CreateManifestSignature(ctx, "PKCS7", 5, ctx->text, (unsigned)ctx->usedLength, &signature,
                                     &signatureLength, nullptr, nullptr, keyFile, password);
  if (rc != VKM_OK) {
    VKM_TRACE(2, "CreateManifestSignature failed with %s\n", ManifestErrorName(rc));
    return rc;
  }

  VkmUtilErrorText* errorText = nullptr;
  VkmUtilResult* result = nullptr;
  VkmUtilTsaRequest* request = nullptr;
  // Without an authority the signing fails with VKM_ETSA. The plain signature is not written to
  // the text, only released below.
  if (tsaUrl == nullptr) {
    ManifestRecord(ctx, "No Timestamp Authority set");
    rc = VKM_ETSA;
  } else {
    VkmUtilLowMemory = 0;
    errorText = static_cast<VkmUtilErrorText*>(VkmUtilAlloc(0, sizeof(VkmUtilErrorText), 0, __LINE__));
    result = static_cast<VkmUtilResult*>(VkmUtilAlloc(0, sizeof(VkmUtilResult), 0, __LINE__));
    request = static_cast<VkmUtilTsaRequest*>(VkmUtilAlloc(0, sizeof(VkmUtilTsaRequest), 0, __LINE__));
    if (errorText == nullptr || result == nullptr || request == nullptr) {
      ManifestRecord(ctx, "TSA initialization method failed ");
      rc = VKM_EZRPLIB;
    } else {
      // Cleared so that fields not set below, such as message and stampedSignature, are null
      // unless the request fills them.
      std::memset(errorText, 0, sizeof *errorText);
      std::memset(result, 0, sizeof *result);
      std::memset(request, 0, sizeof *request);
      result->errorText = errorText;
      request->table = ZrpTable();
      // The request only borrows the signature, so it must not be released until the request has
      // returned.
      request->signature = static_cast<const unsigned char*>(signature);
      request->signatureLength = (int)signatureLength;
      request->signatureFormat = "PKCS7";
      request->signatureHashName = ctx->signatureHashName;
      request->signerPse = keyFile;
      request->password = password;
      request->tsaUrl = tsaUrl;
      request->proxyUrl = proxyUrl;
      request->result = result;
      VkmUtilTimestampRequest(request);
      // The outcome is read from the result structure, which the request points to.
      if (result->code != 0) {
        const char* msg = result->message ? result->message : "Timestamp request failed";
        VKM_TRACE_ERR("%s\n", msg);
        ManifestRecord(ctx, msg);
        rc = VKM_ESIGNATURE;
      } else {
        // What goes into the text is the stamped signature, not the one made above.
        rc = ManifestAppendSignatureBlock(ctx, request->stampedSignature, (size_t)request->stampedSignatureLength);
      }
    }
  }

  auto delOctets = ZrpFn<ZrpDELZrpOctetstring_t>(ZrpTable(), ZRP_SLOT_DELZrpOctetstring);
  if (signature != nullptr && delOctets != nullptr) delOctets(&signature, &signatureLength);
  // The low-memory message is a fixed text and not an allocation, so it is recognised by its
  // address and left alone.
  if (result != nullptr && result->message != nullptr && result->message != VKMUTIL_LOW_MEMORY_TEXT)
    VkmUtilFree(result->message, __LINE__);
  if (errorText != nullptr) {
    if (errorText->text) VkmUtilFree(errorText->text, __LINE__);
    VkmUtilFree(errorText, __LINE__);
  }
  if (result != nullptr) VkmUtilFree(result, __LINE__);
  if (request != nullptr) {
    if (request->stampedSignature) VkmUtilFree(request->stampedSignature, __LINE__);
    VkmUtilFree(request, __LINE__);
  }
  return ManifestKeepRc(ctx, rc);
}

// ------------------------------------------------------------- verification

VkmRc ManifestCheckCrl(ManifestContext* ctx, ZrpFunctionTable* t, const char* keyFile, unsigned keyFileLength,
                       const char* password, unsigned passwordLength, SigRcpZrpInfo* list, const void* crl,
                       int crlLength) {
  // Checks the signer's certificate and then the time stamp authority's against one decoded list.
  // A revoked certificate is an error, an outdated list a warning. Without a list the answer is
  // VKM_OK, and ValidateManifestSignature reports the missing list itself.
  ctx = ManifestResolve(ctx);
  if (crl == nullptr || crlLength <= 0) return VKM_OK;
  if (list == nullptr) {
    ManifestRecord(ctx, "Invalid (null) signer list.\n");
    return ManifestKeepRc(ctx, VKM_EINVARG);
  }
  if (list->certificate == nullptr || list->certificateLength == 0) {
    ManifestRecord(ctx, "No signer information available.\n");
    return ManifestKeepRc(ctx, VKM_EINVARG);
  }
  // The signer is the first element of the list and the time stamp authority the second.
  SigRcpZrpInfo* tsa = list->next;
  const bool haveTsa = tsa != nullptr && tsa->certificate != nullptr && tsa->certificateLength != 0;
  // A signature without time stamp has no authority to check; its signer is
  // still checked.
  if (!haveTsa && startsWith(ctx->signatureFormat, "PKCS7-TSTAMP")) {
    ManifestRecord(ctx, "No TSA singing information available.\n");
    return ManifestKeepRc(ctx, VKM_EINVARG);
  }
  auto decode = ZrpFn<ZrpDecodeCrlArray_t>(t, ZRP_SLOT_DecodeCrlArray);
  auto freeCrls = ZrpFn<ZrpFreeCrlArray_t>(t, ZRP_SLOT_FreeCrlArray);
  auto fromAsn1 = ZrpFn<ZrpCertfromASN1_t>(t, ZRP_SLOT_CertfromASN1);
  auto freeCert = ZrpFn<ZrpFreeCertificate_t>(t, ZRP_SLOT_FreeCertificate);
  auto check = ZrpFn<ZrpCheckCertWithCrlArray_t>(t, ZRP_SLOT_CheckCertWithCrlArray);
  auto delInfo = ZrpFn<ZrpDELSigRcpZrpInfo_t>(t, ZRP_SLOT_DELSigRcpZrpInfo);

  // Everything released at the end is declared before the first goto, since C++ does not allow a
  // jump past an initialisation. The null values tell the cleanup what was really obtained.
  ZrpCrlArray crls = nullptr;
  unsigned count = 0;
  ZrpCertificate signerCert = nullptr, tsaCert = nullptr;
  SigRcpZrpInfo* info = nullptr;
  int reason = -1, zcode = 0;
  bool outdated = false;
  VkmRc rc = VKM_OK;

  // A function the library lacks is turned into an error code, so it takes the same path as a
  // failed call.
  int d = decode ? decode(crl, (unsigned)crlLength, &crls, &count) : ZRP_API_SECTK_FUNCTION_NOT_AVAIL;
  if (d != 0) {
    zcode = d;
    if (!replaceErrorText(ctx, ZrpSupLastErrorInfo(t, 0, d, 0))) ManifestRecord(ctx, "Error in CRL Decode");
    rc = VKM_ECRL;
    goto done;
  }
  d = fromAsn1 ? fromAsn1(list->certificate, list->certificateLength, &signerCert) : ZRP_API_SECTK_FUNCTION_NOT_AVAIL;
  if (d != 0) {
    zcode = d;
    ManifestRecord(ctx, "Error in Signer Certificate Decode");
    rc = VKM_EZRPLIB;
    goto done;
  }
  reason = -1;
  d = check ? check(signerCert, crls, count, 1, 1, 0, keyFile, keyFileLength, password, passwordLength, list->value,
                    list->valueLength, &reason, &info)
            : ZRP_API_SECTK_FUNCTION_NOT_AVAIL;
  if (d != 0) {
    zcode = d;
    if (!replaceErrorText(ctx, ZrpSupLastErrorInfo(t, 0, d, info ? info->result : d))) {
      ManifestRecord(ctx, "Error in Signer ZrpCheckCertWithCrlArray");
      rc = VKM_ECRL;
      goto done;
    }
    if (d == ZRP_API_REVOCATION_CERT_REVOKED) {
      ctx->lastRc = VKM_ECRL_REVOKED;
      ctx->errorCategory = MANIFEST_CAT_ERROR;
      ManifestRecord(ctx, "Signer Certificate revoked");
      VKM_TRACE(2, "Revocation Reason Code = %d", reason);
      rc = VKM_ECRL_REVOKED;
      goto done;
    }
    // An outdated list does not end the check, because the time stamp certificate may still turn
    // out to be revoked, which is the graver result.
    if (d == ZRP_API_CRL_OUTDATED) {
      VKM_TRACE(2, "VKM: CRL is outdated\n");
      outdated = true;
    } else {
      ctx->lastRc = VKM_ECRL;
      ctx->errorCategory = MANIFEST_CAT_WARNING;
      rc = VKM_ECRL;
      goto done;
    }
  }

  if (haveTsa) {
    // The function pointer needs no test here: without it the signer's certificate would have
    // failed to decode and the code would have left already.
    d = fromAsn1(tsa->certificate, tsa->certificateLength, &tsaCert);
    if (d != 0) {
      if (zcode == 0) zcode = d;
      ManifestRecord(ctx, "Error in TSA Certificate Decoder");
      rc = VKM_EZRPLIB;
      goto done;
    }
    // The second check fills the same variable, so the signer's info is released first.
    if (info != nullptr && delInfo != nullptr) delInfo(&info);
    info = nullptr;
    reason = -1;
    d = check ? check(tsaCert, crls, count, 1, 1, 0, keyFile, keyFileLength, password, passwordLength, nullptr, 0,
                      &reason, &info)
              : ZRP_API_SECTK_FUNCTION_NOT_AVAIL;
  } else {
    // With no authority to check, the result depends on the outdated flag alone.
    d = 0;
  }
  if (d != 0 && zcode == 0) zcode = d;
  // Joins both checks. If the signer's check said outdated and the authority's gave 0, this test
  // fails and the outdated branch below is taken. If the authority is revoked, that wins over the
  // outdated list.
  if (d == 0 && !outdated) {
    rc = VKM_OK;
  } else if (d == ZRP_API_REVOCATION_CERT_REVOKED) {
    replaceErrorText(ctx, ZrpSupLastErrorInfo(t, 0, d, info ? info->result : d));
    ctx->lastRc = VKM_ECRL_REVOKED;
    ctx->errorCategory = MANIFEST_CAT_ERROR;
    ManifestRecord(ctx, "Timestamp Certificate revoked");
    VKM_TRACE(2, "Revocation Reason Code = %d", reason);
    rc = VKM_ECRL_REVOKED;
  } else if (d == ZRP_API_CRL_OUTDATED || d == 0) {
    ManifestRecordF(ctx, 1024, "CRL outdated. Download and use CRL from %s", crlEndpoint().c_str());
    ctx->lastRc = VKM_ECRL_OUTDATED;
    ctx->errorCategory = MANIFEST_CAT_WARNING;
    rc = VKM_ECRL_OUTDATED;
  } else {
    if (!replaceErrorText(ctx, ZrpSupLastErrorInfo(t, 0, d, info ? info->result : d)))
      ManifestRecord(ctx, "Error in Signer ZrpCheckCertWithCrlArray");
    ctx->lastRc = VKM_ECRL;
    ctx->errorCategory = MANIFEST_CAT_WARNING;
    rc = VKM_ECRL;
  }

// Every exit after the decoding starts comes through here, so each object is released once, and
// only if it was obtained.
done:
  if (zcode != 0 && ctx->lastZrpRc == 0) ctx->lastZrpRc = zcode;
  ManifestKeepRc(ctx, rc);
  if (info != nullptr && delInfo != nullptr) delInfo(&info);
  if (signerCert != nullptr && freeCert != nullptr) freeCert(&signerCert);
  if (tsaCert != nullptr && freeCert != nullptr) freeCert(&tsaCert);
  if (crls != nullptr && freeCrls != nullptr) freeCrls(&crls, &count);
  return rc;
}

// Encodes the signed text, verifies the signature over it, copies out subject and issuer if asked,
// then consults the revocation list. The variable pending holds an outcome that is no failure but
// must be reported if nothing worse follows; h holds the library's code and m the signer's result.
VkmRc ValidateManifestSignature(ManifestContext* ctx, const char* data, unsigned dataLength, const void* signature,
                                unsigned signatureLength, ZrpFunctionTable* t, const char* externalPse,
                                const char* password, const void* crl, int crlLength, char** subject,
                                int* subjectLength, char** issuer, int* issuerLength) {
  ctx = ManifestResolve(ctx);
  auto encode = ZrpFn<ZrpEncode_t>(t, ZRP_SLOT_Encode);
  auto verify = ZrpFn<ZrpVerify_t>(t, ZRP_SLOT_Verify);
  auto delList = ZrpFn<ZrpDELSigRcpZrpInfoList_t>(t, ZRP_SLOT_DELSigRcpZrpInfoList);
  auto delOctets = ZrpFn<ZrpDELZrpOctetstring_t>(t, ZRP_SLOT_DELZrpOctetstring);
  auto fromAsn1 = ZrpFn<ZrpCertfromASN1_t>(t, ZRP_SLOT_CertfromASN1);
  auto parseCert = ZrpFn<ZrpParseCertificate_t>(t, ZRP_SLOT_ParseCertificate);
  auto freeCert = ZrpFn<ZrpFreeCertificate_t>(t, ZRP_SLOT_FreeCertificate);

  const char* external = orNull(externalPse);
  const char* pw = orNull(password);
  int pending = 0, h = 0, m = 0;
  VkmRc rc = VKM_OK;
  SigRcpZrpInfo* list = nullptr;
  void *content = nullptr, *encoded = nullptr, *issuerText = nullptr;
  unsigned contentLength = 0, encodedLength = 0, issuerTextLength = 0;
  const char* keyFile = external ? external : kBuiltinKey;
  const char* format = ctx->signatureFormat;
  int code = 0;

  if (external) {
    // The text that says so is recorded once the external key verified the
    // signature: a key that does not open or does not know the signer must
    // not read as "verified".
    ctx->signerClass = "External";
    ctx->errorCategory = MANIFEST_CAT_WARNING;
    pending = VKM_ESIGNATURE_EXTERNAL;
  } else {
    ctx->signerClass = "QOV validation";
  }

  if (format == nullptr || *format == '\0' || (!startsWith(format, "PKCS7-TSTAMP") && !startsWith(format, "PKCS7"))) {
    ctx->errorCategory = MANIFEST_CAT_WARNING;
    ManifestRecord(ctx, "The signature format is invalid");
    rc = VKM_ESIGNATURE;
    h = ZRP_API_SIGNER_ERRORS;
    goto end;
  }
  // A signature without time stamp can still verify, but it ends with the same pending code as one
  // checked with an external key.
  if (!startsWith(format, "PKCS7-TSTAMP")) {
    ctx->errorCategory = MANIFEST_CAT_LOGGABLE_WARNING;
    pending = VKM_ESIGNATURE_EXTERNAL;
  }

  // The text is encoded with the format from the manifest header, and verify receives this encoded
  // form, not the raw text.
  code = encode ? encode(format, len(format), data, dataLength, &encoded, &encodedLength)
                : ZRP_API_SECTK_FUNCTION_NOT_AVAIL;
  if (code != 0) {
    rc = VKM_EZRPLIB;
    h = code;
    goto end;
  }
  VKM_TRACE(3, "Encoded content byte buffer, call now ZrpVerify \n");
  code = verify ? verify(format, len(format), 1, signature, signatureLength, encoded, encodedLength, keyFile,
                         len(keyFile), pw, len(pw), &list, &content, &contentLength)
                : ZRP_API_SECTK_FUNCTION_NOT_AVAIL;
  // A second try is made only when the built-in key does not know the signer. An external key is
  // the caller's choice, so its answer stands.
  if (!external && code == ZRP_API_SIGNER_ERRORS && list != nullptr && list->result == ZRP_API_UNKNOWN_SIGNER) {
    // The first answer is kept until the validation key has given its own: a
    // key-store directory without a validation key leaves the signer as what
    // it is, not trusted, instead of a failure to open that key.
    SigRcpZrpInfo* firstList = list;
    // Fetched before the second verify, which can replace the library's last error.
    char* firstText = ZrpSupLastErrorInfo(t, 1, code, list->result);
    if (content && delOctets) delOctets(&content, &contentLength);
    // The first list now belongs to firstList. The variable is cleared because the second call
    // fills it again.
    list = nullptr;
    keyFile = kValidationKey;
    code = verify(format, len(format), 1, signature, signatureLength, encoded, encodedLength, keyFile, len(keyFile), pw,
                  len(pw), &list, &content, &contentLength);
    // The validation key could not be used, so the first answer is put back: its list, its key
    // name, its code and its error text.
    if (code == ZRP_API_UNKNOWN_PROFILE) {
      if (list != nullptr && delList) delList(&list);
      if (content && delOctets) delOctets(&content, &contentLength);
      list = firstList;
      // Clearing firstList here and firstText below keeps the cleanup after this block from
      // releasing what was handed on.
      firstList = nullptr;
      keyFile = kBuiltinKey;
      code = ZRP_API_SIGNER_ERRORS;
      recordTaken(ctx, firstText);
      firstText = nullptr;
    }
    if (firstList != nullptr && delList) delList(&firstList);
    std::free(firstText);
    // The signature holds, but only under the validation key. The loggable category and the
    // pending code carry that to the end.
    if (code == 0) {
      ctx->errorCategory = MANIFEST_CAT_LOGGABLE_WARNING;
      ctx->signerClass = "QOV validation";
      pending = VKM_ESIGNATURE_VALIDATION;
    } else {
      ctx->signerClass = "Unknown signer";
    }
  } else if (code != 0) {
    ctx->signerClass = "Unknown signer";
  } else {
    ctx->signerClass = external ? "External" : "QOV software";
    if (external) ManifestRecord(ctx, "The signature was verified with an external key");
  }

  // The missing time stamp is worth a warning only for a signature that verified: one that did
  // not is reported with the reason it failed (an untrusted chain, a CA without CA:TRUE ...).
  if (code == 0 && !startsWith(format, "PKCS7-TSTAMP")) ManifestRecord(ctx, "The signature was without time stamp");
  if (code != 0) {
    // The signature did not verify.
    VKM_TRACE(2, "ZrpVerify failed with %d (%s)\n", code, ZrpErrorName((unsigned)code));
    if (list != nullptr && list->next != nullptr)
      VKM_TRACE(3, " ZrpVerify returned the SignerList and signer_rc=%d,tsa_rc=%d\n", list->result, list->next->result);
    else
      VKM_TRACE(3, " ZrpVerify returned an invalid Signer List. Signer (%p), TSA (%p)\n", (void*)list,
                list ? (void*)list->next : nullptr);
    h = code;
    // The signer's result explains the failure more closely than the call's code, and is preferred
    // when lastZrpRc is stored.
    if (list != nullptr) m = list->result;
    if (code == ZRP_API_SIGNER_ERRORS) {
      VKM_TRACE(2, " Signature invalid\n");
      // An unknown signer under an external key is a warning, other signer errors are errors.
      // ManifestVerify uses the difference: after a warning it may go on to the local files, after
      // an error it returns.
      ctx->errorCategory = (m == ZRP_API_UNKNOWN_SIGNER && external) ? MANIFEST_CAT_WARNING : MANIFEST_CAT_ERROR;
      rc = VKM_ESIGNATURE;
    } else {
      ctx->errorCategory = MANIFEST_CAT_WARNING;
      rc = VKM_EZRPLIB;
    }
    goto end;
  }

  VKM_TRACE(3, " ZrpVerify returns %d [%s %d]\n", code, ctx->signerClass, list ? list->result : -1);
  if (list == nullptr || list->certificate == nullptr || list->certificateLength == 0) {
    ManifestRecord(ctx, "No signer information available.\n");
    rc = VKM_EZRPLIB;
    goto end;
  }
  // Subject and issuer are optional; each is delivered only when both its text pointer and its
  // length pointer are given.
  if (subject != nullptr && subjectLength != nullptr) {
    if (!ManifestCopyOut(subject, subjectLength, reinterpret_cast<const char*>(list->id), list->idLength)) {
      ManifestRecord(ctx, "No memory available for signer Id.");
      rc = VKM_ENOMEM;
      goto end;
    }
    VKM_TRACE(3, "Signer Id returned\n");
  }
  if (issuer != nullptr && issuerLength != nullptr) {
    ZrpCertificate cert = nullptr;
    int c = fromAsn1 ? fromAsn1(list->certificate, list->certificateLength, &cert) : ZRP_API_SECTK_FUNCTION_NOT_AVAIL;
    if (c != 0) {
      ManifestRecord(ctx, "ZrpCertfromASN1 failed");
      rc = VKM_EZRPLIB;
      h = c;
    } else {
      c = parseCert ? parseCert(cert, "ISSUER", 6, &issuerText, &issuerTextLength) : ZRP_API_SECTK_FUNCTION_NOT_AVAIL;
      if (c != 0) {
        ManifestRecord(ctx, "ZrpParseCertificate failed");
        rc = VKM_EZRPLIB;
        h = c;
      }
    }
    // Released before the jump below, because the cleanup at the end does not know this
    // certificate.
    if (cert != nullptr && freeCert != nullptr) freeCert(&cert);
    if (rc != VKM_OK) goto end;
    if (!ManifestCopyOut(issuer, issuerLength, static_cast<const char*>(issuerText), issuerTextLength)) {
      ManifestRecord(ctx, "No memory available for signer issuer.");
      rc = VKM_ENOMEM;
      goto end;
    }
    VKM_TRACE(3, "Signer Issuer returned\n");
  }
  if (crl != nullptr && crlLength > 0) {
    // keyFile is the key that verified the signature, which after a successful second try is the
    // validation key. A result other than VKM_OK replaces the pending one.
    VkmRc crlRc = ManifestCheckCrl(ctx, t, keyFile, len(keyFile), pw, len(pw), list, crl, crlLength);
    if (crlRc != VKM_OK) {
      rc = crlRc;
      goto end;
    }
  } else if (ctx->errorCategory == MANIFEST_CAT_OK) {
    // Reached when no list was passed and nothing has been noted so far. A good time-stamped
    // signature under the built-in key therefore ends as VKM_ECRL_MISSING with a loggable warning,
    // not as VKM_OK.
    ctx->errorCategory = MANIFEST_CAT_LOGGABLE_WARNING;
    if (pending == 0) {
      ManifestRecordF(ctx, 1024, "CRL missing. Download and use CRL from %s", crlEndpoint().c_str());
      rc = VKM_ECRL_MISSING;
      goto end;
    }
  }
  if (pending == VKM_ESIGNATURE_VALIDATION) {
    ManifestRecord(ctx,
                   "The signature was verified successfully, but it was used the QOV validation (not productive) key");
    rc = VKM_ESIGNATURE_VALIDATION;
  } else {
    // A pending value of 0 makes this VKM_OK.
    rc = pending;
  }

end:
  // Success needs all three to be clean; a library code or signer result alone is enough for the
  // failure branch.
  if (rc == VKM_OK && h == 0 && m == 0) {
    ctx->errorCategory = MANIFEST_CAT_OK;
  } else {
    ManifestKeepRc(ctx, rc);
    if ((h != 0 || m != 0) && ctx->lastZrpRc == 0) ctx->lastZrpRc = m != 0 ? m : h;
    // A text recorded earlier describes the cause better and is kept. Otherwise the library's text
    // is used, or the name of the return code if there is no library code.
    if (ctx->errorText == nullptr) {
      if (h != 0 || m != 0) {
        recordTaken(ctx, ZrpSupLastErrorInfo(t, 1, h, m));
      } else {
        ManifestRecord(ctx, ManifestErrorName(rc));
      }
    }
    if (ctx->errorCategory == MANIFEST_CAT_OK) ctx->errorCategory = MANIFEST_CAT_WARNING;
    // Only the warning outcomes may stay loggable; a failure that came after
    // an earlier loggable warning must not read as success.
    if (ctx->errorCategory == MANIFEST_CAT_LOGGABLE_WARNING && rc != VKM_ECRL_MISSING &&
        rc != VKM_ESIGNATURE_EXTERNAL && rc != VKM_ESIGNATURE_VALIDATION)
      ctx->errorCategory = MANIFEST_CAT_WARNING;
  }
  if (list != nullptr && delList != nullptr) delList(&list);
  if (content != nullptr && delOctets != nullptr) delOctets(&content, &contentLength);
  if (issuerText != nullptr && delOctets != nullptr) delOctets(&issuerText, &issuerTextLength);
  if (encoded != nullptr && delOctets != nullptr) delOctets(&encoded, &encodedLength);
  return rc;
}

// Loads and splits the text, checks its structure and hash algorithm, decodes the signature block
// and has the signature validated; local files are compared last. The order matters: the file
// digests mean something only after the signature over them has been checked.
VkmRc ManifestVerify(ManifestContext* ctx, const char* text, unsigned length, const char* externalPse,
                     const char* password, const void* crl, int crlLength, char checkLocal, const void*, const void*,
                     char** subject, int* subjectLength, char** issuer, int* issuerLength) {
  ctx = ManifestResolve(ctx);
  if (text == nullptr || length == 0) {
    ManifestRecord(ctx, "No signed manifest file passed ");
    ctx->errorCategory = MANIFEST_CAT_ERROR;
    return ManifestKeepRc(ctx, VKM_EINVARG);
  }
  VkmRc rc = ManifestLoadText(ctx, text, length);
  if (rc != VKM_OK) return ManifestKeepRc(ctx, rc);
  int state = 0;
  // A return of 0 does not mean the text is complete, since the parser also returns it for a text
  // that ends early. The two offsets are therefore tested next.
  if (ManifestParse(ctx, &state, 0) != 0) {
    ManifestRecord(ctx, "Error in manifest parser");
    ctx->errorCategory = MANIFEST_CAT_ERROR;
    return ManifestKeepRc(ctx, VKM_EPARSE);
  }
  if (ctx->bodyStart == 0 || ctx->signatureStart == 0) {
    // Say what is missing: a cut manifest would otherwise fail without a word.
    ManifestRecord(
        ctx, ctx->bodyStart == 0 ? "The signed manifest has no body" : "The signed manifest has no signature block");
    ctx->errorCategory = MANIFEST_CAT_ERROR;
    return ManifestKeepRc(ctx, VKM_EPARSE);
  }
  if (ManifestHashIsWeak(ctx->fileHashAlg)) {
    // Its digests could be matched by other contents: the signature over them
    // proves nothing about the files.
    ManifestRecordF(ctx, 256, "The manifest's file hash algorithm %s is not secure", haAlgName(ctx->fileHashAlg));
    ctx->errorCategory = MANIFEST_CAT_ERROR;
    ctx->signerClass = "Unknown signer";
    if (ctx->lastZrpRc == 0) ctx->lastZrpRc = ZRP_API_INSECURE_MDALG;
    return ManifestKeepRc(ctx, VKM_ESIGNATURE);
  }

  // The signature block: BEGIN line and newline (26 bytes), Base64, a newline
  // and the END line (24 bytes). A block that cannot hold both lines, or does
  // not carry them exactly, is not a signature block.
  const uint64_t blockLength = ctx->usedLength - ctx->signatureStart;
  const char* block = ctx->text + ctx->signatureStart;
  const size_t beginLength = std::strlen(MANIFEST_BEGIN_SIGNATURE);
  const size_t endLength = std::strlen(MANIFEST_END_SIGNATURE);
  // The block must start exactly where the signed text ends, so no unsigned bytes can stand
  // between them. The length is tested before the block is read: 26 + 24 = 50 bytes hold both
  // lines with empty Base64.
  if (ctx->signatureStart != ctx->headerLength + ctx->bodyLength || blockLength < 50 ||
      std::memcmp(block, MANIFEST_BEGIN_SIGNATURE, beginLength) != 0 || block[beginLength] != '\n' ||
      block[blockLength - endLength - 1] != '\n' ||
      std::memcmp(block + blockLength - endLength, MANIFEST_END_SIGNATURE, endLength) != 0) {
    ManifestRecord(ctx, "Error in manifest parser");
    ctx->errorCategory = MANIFEST_CAT_ERROR;
    return ManifestKeepRc(ctx, VKM_EPARSE);
  }
  size_t signatureLength = 0;
  // The signature is decoded over its own block. The output starts 26 bytes before the input and
  // is shorter than it, and the header and body in front stay intact for the steps below. The
  // block's text is lost.
  char* signature = ctx->text + ctx->signatureStart;
  // A block of 4000 bytes has 3950 bytes of Base64, from offset 26 up to the newline at 3976 that
  // precedes the END line.
  if (haDecBase64(block + beginLength + 1, (size_t)blockLength - 50, nullptr, nullptr, signature, (size_t)blockLength,
                  &signatureLength) != 0) {
    ManifestRecord(ctx, "Error in Base64 Decoder");
    return ManifestKeepRc(ctx, VKM_EDECODE);
  }
  rc = ValidateManifestSignature(ctx, ctx->text, (unsigned)(ctx->headerLength + ctx->bodyLength), signature,
                                 (unsigned)signatureLength, ZrpTable(), orNull(externalPse), password, crl, crlLength,
                                 subject, subjectLength, issuer, issuerLength);
  if (rc != VKM_OK) {
    if (ctx->errorCategory == MANIFEST_CAT_LOGGABLE_WARNING)
      VKM_TRACE(3, "ValidateManifestSignature with validation returned with %s\n", ManifestErrorName(rc));
    else
      VKM_TRACE(2, "ValidateManifestSignature failed with %s\n", ManifestErrorName(rc));
    // With a warning and checkLocal set the code goes on, so a manifest checked with an external
    // key can still be compared with the files.
    if (checkLocal == 0 || ctx->errorCategory == MANIFEST_CAT_ERROR) return ManifestKeepRc(ctx, rc);
  }
  if (checkLocal == 1) {
    state = 0;
    // Mode 1 uses the offsets left by the first pass and returns the code of the first entry that
    // fails.
    VkmRc localRc = (VkmRc)ManifestParse(ctx, &state, 1);
    if (localRc != VKM_OK) {
      ctx->errorCategory = MANIFEST_CAT_ERROR;
      return ManifestKeepRc(ctx, localRc);
    }
  }
  // Matching files do not improve the result: a warning from the signature check is still
  // returned.
  return ManifestKeepRc(ctx, rc);
}
