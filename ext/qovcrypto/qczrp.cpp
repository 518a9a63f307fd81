// qczrp.cpp: signing, verification, certificates, revocation lists and time
// stamps of the stand-in, on OpenSSL's CMS, X.509 and RFC 3161 support.
//
// A signature is a DER CMS SignedData over the data, detached, carrying the
// signer's certificate chain. A time-stamped signature carries an RFC 3161
// token over the SignerInfo's signature value as an unsigned attribute.
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/rand.h>
#include <openssl/ts.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "qc_internal.h"

using namespace qc;

namespace {

// Turns an OpenSSL free function into a deleter type, so the aliases below release their object on
// each return path. The function is a template argument, so no pointer to it is stored. BioPtr
// uses BIO_free_all because ZrpVerify hands it a chain of two BIOs, and BIO_free would release
// just the first.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using Pkcs7Ptr = std::unique_ptr<PKCS7, Deleter<PKCS7, PKCS7_free>>;
using TstPtr = std::unique_ptr<TS_TST_INFO, Deleter<TS_TST_INFO, TS_TST_INFO_free>>;
using TsReqPtr = std::unique_ptr<TS_REQ, Deleter<TS_REQ, TS_REQ_free>>;
using TsRespPtr = std::unique_ptr<TS_RESP, Deleter<TS_RESP, TS_RESP_free>>;
using TsCtxPtr = std::unique_ptr<TS_VERIFY_CTX, Deleter<TS_VERIFY_CTX, TS_VERIFY_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;

// Drops the stack together with one reference per certificate, which fits a stack from a "get1"
// call. Stacks whose certificates belong to something else are released with sk_X509_free instead,
// as in tokenSigner.
void freeCertStack(STACK_OF(X509) * s) {
  sk_X509_pop_free(s, X509_free);
}

// Compares within the given length, as the format strings are counted and need no terminator.
// "PKCS7-TSTAMP" with n = 12 matches the prefix "PKCS7" (p = 5) as well as "PKCS7-TSTAMP", while n
// = 4 fails before any byte is compared.
bool startsWith(const char* s, unsigned n, const char* prefix) {
  size_t p = std::strlen(prefix);
  return s != nullptr && n >= p && std::memcmp(s, prefix, p) == 0;
}

// Decodes a signature and makes sure it is SignedData with at least one SignerInfo, so callers can
// take the one at index 0 without a check of their own. The caller owns the result; on null, *code
// holds the error to return.
CMS_ContentInfo* parseSignedData(const void* der, unsigned length, int* code, const char* fn) {
  // The d2i functions move the pointer they are given past what they read, so they get a local
  // copy.
  const unsigned char* p = static_cast<const unsigned char*>(der);
  CMS_ContentInfo* cms = der ? d2i_CMS_ContentInfo(nullptr, &p, (long)length) : nullptr;
  if (cms == nullptr) {
    *code = fail(ZRP_API_ERROR_DECODING_PKCS7, fn, "the signature is not a PKCS#7 structure");
    return nullptr;
  }
  // The type is tested first, since SignerInfos exist only in SignedData.
  if (OBJ_obj2nid(CMS_get0_type(cms)) != NID_pkcs7_signed || sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms)) < 1) {
    CMS_ContentInfo_free(cms);
    *code = fail(ZRP_API_PKCS7_NO_SIGNEDDATA, fn, "the signature holds no signed data with a signer");
    return nullptr;
  }
  *code = 0;
  return cms;
}

// Encodes the structure and passes a copy out through dupOut. False covers both a failed encoding
// and a failed copy, so callers cannot tell the two apart.
bool cmsOut(CMS_ContentInfo* cms, void** out, unsigned* outLength) {
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer itself, so it has to go back through OPENSSL_free
  // and cannot be handed to the caller directly.
  int n = i2d_CMS_ContentInfo(cms, &der);
  if (n <= 0) return false;
  bool ok = dupOut(der, (size_t)n, out, outLength);
  OPENSSL_free(der);
  return ok;
}

// Converts to seconds since the epoch, or -1 when the time is missing or unreadable. ZrpVerify
// uses the same -1 for "no time stamp", so it must test the result before relying on it.
time_t asn1Time(const ASN1_TIME* t) {
  struct tm tm;
  std::memset(&tm, 0, sizeof tm);
  // The null test matters: ASN1_TIME_to_tm takes a null time to mean the current time, which would
  // pass off a missing time as now.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return (time_t)-1;
  // ASN1_TIME_to_tm delivers UTC; mktime would shift the value by the local time zone.
  return timegm(&tm);
}

// The time-stamp token attribute of a SignerInfo, decoded; null when absent.
PKCS7* tokenOf(CMS_SignerInfo* si, int* code, const char* fn) {
  // The search starts before the first attribute (-1) and takes the first match.
  int idx = CMS_unsigned_get_attr_by_NID(si, NID_id_smime_aa_timeStampToken, -1);
  if (idx < 0) {
    *code = fail(ZRP_API_PKCS7_WITHOUT_TSTAMP, fn, "the signature carries no time stamp");
    return nullptr;
  }
  X509_ATTRIBUTE* attr = CMS_unsigned_get_attr(si, idx);
  ASN1_TYPE* t = attr ? X509_ATTRIBUTE_get0_type(attr, 0) : nullptr;
  // ZrpAddTimeStampResp stores the token as a SEQUENCE, so another type cannot be one. The type
  // must be known before value.sequence is read, because value is a union.
  if (t == nullptr || t->type != V_ASN1_SEQUENCE) {
    *code = fail(ZRP_API_ERROR_DECODING_TSTOKEN, fn, "the time-stamp attribute is not a token");
    return nullptr;
  }
  const unsigned char* p = t->value.sequence->data;
  // The string of a SEQUENCE value holds the complete DER encoding, header included, so it can be
  // decoded as it stands. The caller owns the new token, and *code is written only on failure.
  PKCS7* token = d2i_PKCS7(nullptr, &p, t->value.sequence->length);
  if (token == nullptr) *code = fail(ZRP_API_ERROR_DECODING_TSTOKEN, fn, "the time-stamp token cannot be decoded");
  return token;
}

// Whether a certificate's key may sign content such as an archive manifest: a key
// kept by its certificate to signing certificates and CRLs (a CA's) or to time
// stamps (a time-stamp authority's) signs nothing else, as RFC 5280 and
// `openssl cms -verify` have it. Without the extensions any use is allowed.
bool signsContent(X509* cert, std::string* why) {
  const uint32_t usage = X509_get_key_usage(cert);
  // UINT32_MAX means that the extension is absent. A CA key limited to certificates and CRLs has
  // the bits 0x04 | 0x02 = 0x06; masked with 0x80 | 0x40 = 0xC0 that gives 0, and the certificate
  // is refused. One of the two signing bits is enough to pass.
  if (usage != UINT32_MAX && (usage & (KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION)) == 0) {
    *why = "its key usage does not allow digital signatures";
    return false;
  }
  const uint32_t extended = X509_get_extended_key_usage(cert);
  // Same convention as for the key usage. A certificate with time stamping as its sole extended
  // usage has none of the three accepted bits and is refused; adding code signing to it would let
  // it pass.
  if (extended != UINT32_MAX && (extended & (XKU_ANYEKU | XKU_SMIME | XKU_CODE_SIGN)) == 0) {
    *why = "its extended key usage allows neither content nor code signing";
    return false;
  }
  return true;
}

// Finds the certificate that signed the token among those the token carries, or returns null when
// there is none. It verifies no signature, so the result merely names the authority until the
// token itself has been verified.
X509* tokenSigner(PKCS7* token) {
  STACK_OF(X509)* s = PKCS7_get0_signers(token, nullptr, 0);
  X509* x = (s && sk_X509_num(s) > 0) ? sk_X509_value(s, 0) : nullptr;
  // The certificate belongs to the token. The extra reference lets the caller keep it in an
  // X509Ptr and release it independently.
  if (x) X509_up_ref(x);
  sk_X509_free(s);
  // A token without its signer's certificate is an accepted outcome here, so OpenSSL's error
  // entries for it are dropped.
  ERR_clear_error();
  return x;
}

}  // namespace

// Checks the format and returns a copy of the input. Null data is accepted when its length is 0.
QC_EXPORT int ZrpEncode(const char* format, unsigned formatLength, const void* data, unsigned dataLength,
                        void** encoded, unsigned* encodedLength) {
  if (encoded == nullptr || encodedLength == nullptr || (data == nullptr && dataLength))
    return ZRP_API_INVALID_FUNCARGS;
  if (!startsWith(format, formatLength, "PKCS7"))
    return fail(ZRP_API_INVALID_FORMAT, "ZrpEncode", "format not supported");
  // The signed content is the data itself, so that any PKCS#7 tool can check it.
  if (!dupOut(data, dataLength, encoded, encodedLength)) return ZRP_API_NOMEMORY;
  return 0;
}

// Builds one detached signature with a SignerInfo per list entry. Entries are prepared first and
// each gets its own result; the data is digested and signed only in CMS_final, once all of them
// have succeeded. The output parameters are therefore not written when a signer fails.
QC_EXPORT int ZrpSign(const char* format, unsigned formatLength, const char* hashName, unsigned hashNameLength, int,
                      int withCertificates, const void* data, unsigned dataLength, SigRcpZrpInfo* list,
                      void** signature, unsigned* signatureLength) {
  static const char* fn = "ZrpSign";
  clearError();
  if (signature == nullptr || signatureLength == nullptr || list == nullptr) return ZRP_API_INVALID_FUNCARGS;
  if (!startsWith(format, formatLength, "PKCS7")) return fail(ZRP_API_INVALID_FORMAT, fn, "format not supported");
  // The name is counted, so it is copied into a terminated string for the lookup. A null name
  // selects SHA256.
  std::string hn = hashName ? std::string(hashName, hashNameLength) : std::string("SHA256");
  const EVP_MD* md = EVP_get_digestbyname(hn.c_str());
  if (md == nullptr) return fail(ZRP_API_INVALID_MDALG, fn, "digest algorithm " + hn + " not supported");

  // CMS_PARTIAL leaves the structure open so that signers can be added before CMS_final completes
  // it. CMS_DETACHED keeps the data out of the signature, which is why ZrpVerify has to be given
  // the data again.
  CmsPtr cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, CMS_BINARY | CMS_PARTIAL | CMS_DETACHED));
  if (!cms) return fail(ZRP_API_NOMEMORY, fn, "no memory for the signature");
  bool anyFailed = false;
  // A failing signer does not end the loop, so e->result is set for each entry and the caller can
  // see all failures at once.
  for (SigRcpZrpInfo* e = list; e; e = e->next) {
    Pse pse;
    int rc = openPse(e->pse, e->pseLength, e->password, e->passwordLength, false, &pse, fn);
    if (rc == 0 && (pse.key == nullptr || pse.cert == nullptr))
      rc = fail(ZRP_API_NOCERTIFICATE, fn,
                "key file " + std::string(e->pse ? e->pse : "", e->pseLength) + " holds no key with its certificate");
    // This also puts the signer's own certificate into the signature, whatever withCertificates
    // says, and ZrpVerify depends on finding it there. CMS_add1_signer takes its own references to
    // the certificate and key.
    if (rc == 0 && CMS_add1_signer(cms.get(), pse.cert, pse.key, md, CMS_BINARY | CMS_NOSMIMECAP) == nullptr)
      rc = fail(ZRP_API_SIGNER_NOT_OK, fn, "the key cannot sign with its certificate");
    // Adds the other certificates of the key file, from which a verifier can build the chain up to
    // its anchor.
    if (rc == 0 && withCertificates) {
      for (int i = 0; pse.others && i < sk_X509_num(pse.others); ++i)
        CMS_add1_cert(cms.get(), sk_X509_value(pse.others, i));
      ERR_clear_error();  // a certificate already present is no failure
    }
    e->result = rc;
    if (rc != 0) anyFailed = true;
  }
  if (anyFailed) return ZRP_API_SIGNER_ERRORS;  // the failing signer's own error text stays
  // BIO_new_mem_buf refuses a null buffer, so empty data is passed as an empty string.
  BioPtr in(BIO_new_mem_buf(data ? data : "", (int)dataLength));
  // CMS_BINARY keeps OpenSSL from translating line ends, so the digest covers the exact bytes.
  // ZrpVerify passes the same flag, and the two must agree or data with bare line feeds would no
  // longer match.
  if (!in || CMS_final(cms.get(), in.get(), nullptr, CMS_BINARY | CMS_DETACHED) != 1)
    return fail(ZRP_API_ENCODE_FAILED, fn, "the signature cannot be completed");
  if (!cmsOut(cms.get(), signature, signatureLength))
    return fail(ZRP_API_ENCODE_FAILED, fn, "the signature cannot be encoded");
  trace(2, fn, "signature created with " + hn);
  return 0;
}

// Runs the checks in a fixed order: digest strength, signature over the data, time of the stamp,
// trust in the signer, then the stamp itself. *list receives an entry for the signer and, for
// "PKCS7-TSTAMP", a second one for the authority. The list stays set when a later check fails, so
// the caller can read the results; *content is filled only after all checks have passed.
QC_EXPORT int ZrpVerify(const char* format, unsigned formatLength, int, const void* signature, unsigned signatureLength,
                        const void* data, unsigned dataLength, const char* pseName, unsigned pseLength,
                        const char* password, unsigned passwordLength, SigRcpZrpInfo** list, void** content,
                        unsigned* contentLength) {
  static const char* fn = "ZrpVerify";
  clearError();
  if (list == nullptr || content == nullptr || contentLength == nullptr) return ZRP_API_INVALID_FUNCARGS;
  *list = nullptr;
  *content = nullptr;
  *contentLength = 0;
  if (!startsWith(format, formatLength, "PKCS7")) return fail(ZRP_API_INVALID_FORMAT, fn, "format not supported");
  // The format decides whether a stamp is required. With "PKCS7-TSTAMP" a missing token is an
  // error; with plain "PKCS7" a token that is present is not looked at, and the signer is judged
  // at the current time.
  const bool stamped = startsWith(format, formatLength, "PKCS7-TSTAMP");
  int code = 0;
  CmsPtr cms(parseSignedData(signature, signatureLength, &code, fn));
  if (!cms) return code;
  Pse pse;
  if ((code = openPse(pseName, pseLength, password, passwordLength, true, &pse, fn)) != 0) return code;
  StorePtr store(pse.trustStore());
  if (!store) return fail(ZRP_API_NOMEMORY, fn, "no memory for the trust store");

  // The entry starts as undefined and is handed out at once, so an early return cannot be mistaken
  // for a verified signer.
  SigRcpZrpInfo* signer = newEntry(ZRP_API_UNDEFINED_RESULT);
  if (signer == nullptr) return ZRP_API_NOMEMORY;
  *list = signer;
  CMS_SignerInfo* si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);

  // 0. A digest shorter than SHA-1's (MD5, MD4, MD2) lets other data pass for the signed data.
  X509_ALGOR* digestAlg = nullptr;
  CMS_SignerInfo_get0_algs(si, nullptr, nullptr, &digestAlg, nullptr);
  const EVP_MD* signedWith = digestAlg != nullptr ? EVP_get_digestbyobj(digestAlg->algorithm) : nullptr;
  // MD5 gives 16 bytes and is refused, SHA-1 with 20 and SHA-256 with 32 pass. A digest unknown to
  // OpenSSL yields null here and is left for CMS_verify to reject.
  if (signedWith != nullptr && EVP_MD_get_size(signedWith) < 20) {
    signer->result = ZRP_API_INSECURE_MDALG;
    setError(
        ZRP_API_SIGNER_ERRORS, fn,
        std::string("the signature's digest algorithm ") + OBJ_nid2sn(EVP_MD_get_type(signedWith)) + " is not secure");
    return ZRP_API_SIGNER_ERRORS;
  }

  // 1. The signature over the data. They reach CMS_verify through a null filter: handed a memory BIO
  // itself, OpenSSL 3.0 copies it into a BIO of its own and loses that copy when the signature
  // cannot be set up for reading (an unknown digest algorithm, say).
  BIO* mem = BIO_new_mem_buf(data ? data : "", (int)dataLength);
  BIO* filter = mem != nullptr ? BIO_new(BIO_f_null()) : nullptr;
  if (filter == nullptr) {
    // Covers both failures: mem is null if the first allocation failed, which BIO_free accepts,
    // and otherwise still needs releasing.
    BIO_free(mem);
    return fail(ZRP_API_NOMEMORY, fn, "no memory");
  }
  BioPtr in(BIO_push(filter, mem));
  // Checks the signature value and the digest of the data but not the certificate chain, because
  // the time at which to judge the chain is not known yet. CMS_verify also matches the
  // certificates carried in the structure to its SignerInfos, which is what makes the certificate
  // available from CMS_SignerInfo_get0_algs below.
  if (CMS_verify(cms.get(), nullptr, nullptr, in.get(), nullptr, CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
    signer->result = ZRP_API_SIGNER_NOT_OK;
    X509* x = nullptr;
    CMS_SignerInfo_get0_algs(si, nullptr, &x, nullptr, nullptr);
    setEntryCert(signer, x);
    setError(ZRP_API_SIGNER_ERRORS, fn, "the signature does not match the signed data");
    return ZRP_API_SIGNER_ERRORS;
  }
  // Borrowed from cms, so it must not be freed here.
  X509* cert = nullptr;
  CMS_SignerInfo_get0_algs(si, nullptr, &cert, nullptr, nullptr);
  if (cert == nullptr) {
    signer->result = ZRP_API_NOCERTIFICATE;
    return fail(ZRP_API_SIGNER_ERRORS, fn, "the signature carries no signer certificate");
  }
  setEntryCert(signer, cert);

  // 2. The time stamp over the signature value: its time first, for the trust check.
  time_t at = (time_t)-1;
  SigRcpZrpInfo* tsa = nullptr;
  Pkcs7Ptr token;
  TstPtr info;
  if (stamped) {
    tsa = newEntry(ZRP_API_UNDEFINED_RESULT);
    if (tsa == nullptr) return ZRP_API_NOMEMORY;
    // Linked before any check of the stamp, so that its result reaches the caller on the early
    // returns too.
    signer->next = tsa;
    token.reset(tokenOf(si, &code, fn));
    if (!token) {
      tsa->result = code;
      return code;
    }
    X509Ptr tsaCert(tokenSigner(token.get()));
    if (tsaCert) setEntryCert(tsa, tsaCert.get());
    // This decodes the token's content without checking its signature. The time read from it is
    // provisional: it steers step 3, and success is returned only if step 4 then confirms the
    // token.
    info.reset(PKCS7_to_TS_TST_INFO(token.get()));
    if (!info) {
      tsa->result = ZRP_API_ERROR_DECODING_TSTINFO;
      return fail(ZRP_API_ERROR_DECODING_TSTINFO, fn, "the time-stamp token holds no time-stamp information");
    }
    // The stamp is bound to this signature by a digest of its value: a weak one would bind others too.
    X509_ALGOR* imprintAlg = TS_MSG_IMPRINT_get_algo(TS_TST_INFO_get_msg_imprint(info.get()));
    const EVP_MD* imprintMd = imprintAlg != nullptr ? EVP_get_digestbyobj(imprintAlg->algorithm) : nullptr;
    // The same limit as for the signature's digest: less than 20 bytes is refused.
    if (imprintMd != nullptr && EVP_MD_get_size(imprintMd) < 20) {
      tsa->result = ZRP_API_INSECURE_MDALG;
      signer->result = ZRP_API_INSECURE_MDALG;  // what the stamp is to vouch for is no longer bound
      setError(ZRP_API_SIGNER_ERRORS, fn,
               std::string("the time stamp's digest algorithm ") + OBJ_nid2sn(EVP_MD_get_type(imprintMd)) +
                   " is not secure");
      return ZRP_API_SIGNER_ERRORS;
    }
    const ASN1_GENERALIZEDTIME* gen = TS_TST_INFO_get_time(info.get());
    at = asn1Time(gen);
    // Allows the authority's clock to run up to 300 seconds ahead: a stamp 300 seconds from now
    // passes, one at 301 is refused. An unreadable time (-1) gets the same result code, and must
    // stop here because step 3 would take it for "no stamp".
    if (at == (time_t)-1 || at > std::time(nullptr) + 300) {
      tsa->result = ZRP_API_TSTAMP_FROM_THE_FUTURE;
      setError(ZRP_API_SIGNER_ERRORS, fn, "the time stamp lies in the future");
      return ZRP_API_SIGNER_ERRORS;
    }
    // Reports the stamp's time in the signer's entry, as the raw characters of the ASN.1 time.
    setEntryBytes(&signer->value, &signer->valueLength, gen->data, (size_t)gen->length);
  }

  // 3. Trust in the signer, at the time of the time stamp when there is one.
  STACK_OF(X509)* carried = CMS_get1_certs(cms.get());
  X509_STORE_CTX* sctx = X509_STORE_CTX_new();
  int verified = 0, err = 0;
  if (sctx && X509_STORE_CTX_init(sctx, store.get(), cert, carried) == 1) {
    // Without this call OpenSSL checks validity at the current time. With it, a signer whose
    // certificate has expired since the stamp was made still passes.
    if (at != (time_t)-1) X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(sctx), at);
    verified = X509_verify_cert(sctx);
    err = X509_STORE_CTX_get_error(sctx);
  }
  // The context refers to the carried stack without owning it, so it goes first. The error code
  // has to be read before this point.
  X509_STORE_CTX_free(sctx);
  freeCertStack(carried);
  if (verified != 1) {
    // Validity periods are reported apart from missing trust, so the caller can tell an expired
    // certificate from an unknown signer. A context that could not be set up leaves verified at 0
    // and counts as not trusted.
    if (err == X509_V_ERR_CERT_HAS_EXPIRED || err == X509_V_ERR_CERT_NOT_YET_VALID) {
      signer->result = ZRP_API_CERT_EXPIRED;
      setError(ZRP_API_SIGNER_ERRORS, fn,
               std::string("the signer certificate is not valid at the signing time: ") +
                   X509_verify_cert_error_string(err));
    } else {
      signer->result = ZRP_API_UNKNOWN_SIGNER;
      setError(ZRP_API_SIGNER_ERRORS, fn,
               "the signer is not trusted by key file " + std::string(pseName, pseLength) + ": " +
                   X509_verify_cert_error_string(err));
    }
    return ZRP_API_SIGNER_ERRORS;
  }
  std::string why;
  // A valid chain says nothing about what the key is for, so the usage extensions are checked
  // separately.
  if (!signsContent(cert, &why)) {
    signer->result = ZRP_API_SIGNER_NOT_OK;
    setError(ZRP_API_SIGNER_ERRORS, fn, "the signer certificate is not meant for signing: " + why);
    return ZRP_API_SIGNER_ERRORS;
  }

  // 4. The time stamp itself: over this signature value, by a trusted authority.
  if (stamped) {
    // The stamp covers the signature value, not the data: the same bytes that ZrpGetTimeStampReq
    // digests for its query.
    ASN1_OCTET_STRING* value = CMS_SignerInfo_get0_signature(si);
    TsCtxPtr vctx(TS_VERIFY_CTX_new());
    BIO* imprintData = BIO_new_mem_buf(value->data, value->length);
    // The verify context will own a store reference and release it, while StorePtr releases its
    // own; without the extra reference the store would be freed twice. The increment comes last in
    // the condition, so no reference is left over when an allocation failed.
    if (!vctx || imprintData == nullptr || X509_STORE_up_ref(store.get()) != 1) {
      BIO_free(imprintData);
      return fail(ZRP_API_NOMEMORY, fn, "no memory");
    }
    // The authority's certificate is checked at the stamp's own time, as the signer's is: a stamp
    // made while it was valid stays valid after it expires (revocation is the CRL's business).
    X509_VERIFY_PARAM_set_time(X509_STORE_get0_param(store.get()), at);
    // TS_VFY_DATA digests the given bytes with the token's algorithm and compares the result with
    // its imprint; TS_VFY_SIGNATURE checks the token's signature and the authority's chain. The
    // nonce is not compared, as the query is not at hand; ZrpAddTimeStampResp does that.
    TS_VERIFY_CTX_set_flags(vctx.get(), TS_VFY_SIGNATURE | TS_VFY_DATA);
    // From here the context owns imprintData, which is why only the failure branch above frees it.
    TS_VERIFY_CTX_set_data(vctx.get(), imprintData);
    TS_VERIFY_CTX_set_store(vctx.get(), store.get());
    if (TS_RESP_verify_token(vctx.get(), token.get()) != 1) {
      tsa->result = ZRP_API_BAD_TSTOKEN;
      // The signer has passed its own checks, so the failure is recorded in the authority's entry.
      // The return code still reports an error, so a result of 0 in the first entry alone does not
      // mean success.
      signer->result = 0;
      setError(ZRP_API_SIGNER_ERRORS, fn,
               "the time stamp is not valid for this signature or its authority is not trusted");
      return ZRP_API_SIGNER_ERRORS;
    }
    tsa->result = 0;
  }
  signer->result = 0;
  // The signature is detached, so the content handed back is a copy of the data that was passed
  // in.
  if (!dupOut(data ? data : "", dataLength, content, contentLength)) return ZRP_API_NOMEMORY;
  trace(2, fn, "signature verified");
  return 0;
}

// ------------------------------------------------------------ certificates

QC_EXPORT int ZrpCertfromASN1(const void* der, unsigned derLength, ZrpCertificate* certificate) {
  if (certificate == nullptr || der == nullptr) return ZRP_API_INVALID_FUNCARGS;
  const unsigned char* p = static_cast<const unsigned char*>(der);
  X509* x = d2i_X509(nullptr, &p, (long)derLength);
  if (x == nullptr) return fail(ZRP_API_ERROR_DECODING_X509, "ZrpCertfromASN1", "not a DER certificate");
  *certificate = x;
  return 0;
}

// The handle is set to null after the release, so a second call with the same variable frees
// nothing.
QC_EXPORT int ZrpFreeCertificate(ZrpCertificate* certificate) {
  if (certificate == nullptr) return ZRP_API_INVALID_FUNCARGS;
  X509_free(static_cast<X509*>(*certificate));
  *certificate = nullptr;
  return 0;
}

// The field name must be exactly "ISSUER" or "SUBJECT", compared by its full length and case. The
// text comes back with its length in newly allocated memory.
QC_EXPORT int ZrpParseCertificate(ZrpCertificate certificate, const char* what, unsigned whatLength, void** text,
                                  unsigned* textLength) {
  if (certificate == nullptr || what == nullptr || text == nullptr || textLength == nullptr)
    return ZRP_API_INVALID_FUNCARGS;
  X509* x = static_cast<X509*>(certificate);
  std::string w(what, whatLength), out;
  if (w == "ISSUER")
    out = nameText(X509_get_issuer_name(x));
  else if (w == "SUBJECT")
    out = nameText(X509_get_subject_name(x));
  else
    return fail(ZRP_API_INVALID_FUNCARGS, "ZrpParseCertificate", "unknown certificate field " + w);
  if (!dupOut(out.data(), out.size(), text, textLength)) return ZRP_API_NOMEMORY;
  return 0;
}

// ------------------------------------------------------------ revocation lists

namespace {
// What a ZrpCrlArray handle points to. The array owns one reference per list, and starts zeroed,
// so that an empty one can be freed like any other.
struct CrlArray {
  X509_CRL** items;
  unsigned count;
};

// Takes over the caller's reference when it returns true; on false the caller still has to free
// the list. With count = 2 the block grows to 3 pointers, the new one goes to index 2 and count
// becomes 3.
bool pushCrl(CrlArray* a, X509_CRL* crl) {
  auto* grown = static_cast<X509_CRL**>(std::realloc(a->items, (a->count + 1) * sizeof(X509_CRL*)));
  // A failed realloc leaves the old block in place, so a->items is still valid and ZrpFreeCrlArray
  // can release it.
  if (grown == nullptr) return false;
  a->items = grown;
  a->items[a->count++] = crl;
  return true;
}
}  // namespace

// Also the clean-up for the failure paths of ZrpDecodeCrlArray, which pass no count. A null handle
// is accepted.
QC_EXPORT int ZrpFreeCrlArray(ZrpCrlArray* crls, unsigned* count) {
  if (crls == nullptr) return ZRP_API_INVALID_FUNCARGS;
  auto* a = static_cast<CrlArray*>(*crls);
  if (a) {
    for (unsigned i = 0; i < a->count; ++i) X509_CRL_free(a->items[i]);
    std::free(a->items);
    std::free(a);
  }
  *crls = nullptr;
  if (count) *count = 0;
  return 0;
}

// A CRL bag: a PKCS#7 structure carrying CRLs (DER or PEM), a DER CRL, or PEM CRLs.
QC_EXPORT int ZrpDecodeCrlArray(const void* bag, unsigned bagLength, ZrpCrlArray* crls, unsigned* count) {
  static const char* fn = "ZrpDecodeCrlArray";
  clearError();
  if (bag == nullptr || bagLength == 0 || crls == nullptr || count == nullptr) return ZRP_API_INVALID_FUNCARGS;
  auto* a = static_cast<CrlArray*>(std::calloc(1, sizeof(CrlArray)));
  if (a == nullptr) return ZRP_API_NOMEMORY;
  const unsigned char* p = static_cast<const unsigned char*>(bag);
  // The formats are tried in turn: PKCS#7 as DER, PKCS#7 as PEM, one DER list, then PEM lists.
  // Failed attempts are expected, so their OpenSSL errors are cleared along the way.
  PKCS7* p7 = d2i_PKCS7(nullptr, &p, (long)bagLength);
  if (p7 == nullptr) {
    ERR_clear_error();
    BioPtr b(BIO_new_mem_buf(bag, (int)bagLength));
    p7 = b ? PEM_read_bio_PKCS7(b.get(), nullptr, nullptr, nullptr) : nullptr;
  }
  bool ok = true;
  if (p7 != nullptr) {
    // d is a union, so sign may be read only once the type is known to be signed data. A PKCS#7
    // structure without lists is not tried in the other formats; it ends as an empty array and is
    // reported as ZRP_API_BAD_CRL.
    STACK_OF(X509_CRL)* s = PKCS7_type_is_signed(p7) && p7->d.sign ? p7->d.sign->crl : nullptr;
    for (int i = 0; ok && s && i < sk_X509_CRL_num(s); ++i) {
      X509_CRL* c = sk_X509_CRL_value(s, i);
      // The lists belong to the PKCS#7 structure, which is freed below, so the array needs
      // references of its own.
      X509_CRL_up_ref(c);
      ok = pushCrl(a, c);
      if (!ok) X509_CRL_free(c);
    }
    PKCS7_free(p7);
  } else {
    ERR_clear_error();
    // The earlier attempt may have moved the pointer, so decoding starts again at the beginning of
    // the bag.
    p = static_cast<const unsigned char*>(bag);
    X509_CRL* c = d2i_X509_CRL(nullptr, &p, (long)bagLength);
    if (c != nullptr) {
      ok = pushCrl(a, c);
      if (!ok) X509_CRL_free(c);
    } else {
      ERR_clear_error();
      BioPtr b(BIO_new_mem_buf(bag, (int)bagLength));
      // Each call reads the next PEM block, so a file with three lists gives three entries. The
      // end of the input shows up as null plus an error, which is cleared after the loop.
      while (ok && b && (c = PEM_read_bio_X509_CRL(b.get(), nullptr, nullptr, nullptr)) != nullptr) {
        ok = pushCrl(a, c);
        if (!ok) X509_CRL_free(c);
      }
    }
  }
  ERR_clear_error();
  // ZrpFreeCrlArray takes the address of a handle, and *crls is not written until the array is
  // known to be good.
  ZrpCrlArray handle = a;
  if (!ok) {
    ZrpFreeCrlArray(&handle, nullptr);
    return ZRP_API_NOMEMORY;
  }
  if (a->count == 0) {
    ZrpFreeCrlArray(&handle, nullptr);
    return fail(ZRP_API_BAD_CRL, fn, "the revocation list bag holds no revocation list");
  }
  *crls = a;
  *count = a->count;
  return 0;
}

// Looks for the certificate in the lists of its issuer, after checking each such list's signature
// against the key file. The number of lists comes from the array itself. Revocation and signature
// errors end the search at once, while an outdated list is reported only if nothing worse was
// found.
QC_EXPORT int ZrpCheckCertWithCrlArray(ZrpCertificate certificate, ZrpCrlArray crls, unsigned, int, int, int,
                                       const char* pseName, unsigned pseLength, const char* password,
                                       unsigned passwordLength, const void*, unsigned, int* reason,
                                       SigRcpZrpInfo** info) {
  static const char* fn = "ZrpCheckCertWithCrlArray";
  clearError();
  if (certificate == nullptr || crls == nullptr) return ZRP_API_INVALID_FUNCARGS;
  X509* cert = static_cast<X509*>(certificate);
  auto* a = static_cast<CrlArray*>(crls);
  // Returns after the argument check go through here, so that *info gets an entry with the final
  // code for errors as well.
  auto finish = [&](int code) {
    if (info) {
      SigRcpZrpInfo* e = newEntry(code);
      if (e) setEntryCert(e, cert);
      *info = e;
    }
    return code;
  };
  Pse pse;
  int rc = openPse(pseName, pseLength, password, passwordLength, true, &pse, fn);
  if (rc != 0) return finish(rc);
  STACK_OF(X509)* anchors = pse.all();
  if (anchors == nullptr) return finish(ZRP_API_NOMEMORY);
  const X509_NAME* issuer = X509_get_issuer_name(cert);
  bool found = false, outdated = false;
  // Lists from other issuers are skipped, so a bag may mix the lists of several authorities.
  for (unsigned i = 0; i < a->count && rc == 0; ++i) {
    X509_CRL* crl = a->items[i];
    if (X509_NAME_cmp(X509_CRL_get_issuer(crl), issuer) != 0) continue;
    found = true;
    // The list must be signed by a certificate of the key file with its issuer's name.
    bool nameKnown = false, signatureOk = false;
    // Several certificates can share the issuer's name, for example after a CA has renewed its
    // key, so a failed check moves on to the next one. The two flags keep "issuer unknown" apart
    // from "signature wrong".
    for (int k = 0; k < sk_X509_num(anchors) && !signatureOk; ++k) {
      X509* c = sk_X509_value(anchors, k);
      if (X509_NAME_cmp(X509_get_subject_name(c), issuer) != 0) continue;
      nameKnown = true;
      EVP_PKEY* pub = X509_get0_pubkey(c);
      signatureOk = pub != nullptr && X509_CRL_verify(crl, pub) == 1;
    }
    ERR_clear_error();
    if (!nameKnown) {
      rc = fail(ZRP_API_BAD_CRLSIGNER_CERT, fn, "the issuer of the revocation list is not in the key file");
      break;
    }
    if (!signatureOk) {
      rc = fail(ZRP_API_CRL_SIGNATURE_NOT_VERIFIED, fn, "the signature of the revocation list is not valid");
      break;
    }
    X509_REVOKED* rev = nullptr;
    // The function returns 2 for an entry with the reason removeFromCRL, which lifts an earlier
    // hold, so only 1 counts as revoked.
    if (X509_CRL_get0_by_cert(crl, &rev, cert) == 1) {
      // *reason is written only for a revoked certificate, with -1 when the entry gives no reason
      // code.
      if (reason) {
        ASN1_ENUMERATED* r =
            static_cast<ASN1_ENUMERATED*>(X509_REVOKED_get_ext_d2i(rev, NID_crl_reason, nullptr, nullptr));
        *reason = r ? (int)ASN1_ENUMERATED_get(r) : -1;
        ASN1_ENUMERATED_free(r);
      }
      rc = fail(ZRP_API_REVOCATION_CERT_REVOKED, fn,
                "the certificate " + nameText(X509_get_subject_name(cert)) + " has been revoked");
      break;
    }
    const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl);
    // The passing of nextUpdate is noted and the loop goes on, because a later list may still show
    // the certificate as revoked. A list without nextUpdate does not count as outdated.
    if (next != nullptr && X509_cmp_time(next, nullptr) < 0) outdated = true;
  }
  // Frees the stack alone; its certificates are not released here.
  sk_X509_free(anchors);
  if (rc == 0 && !found)
    rc = fail(ZRP_API_NO_CRL_FOR_CERT, fn, "no revocation list of the certificate's issuer was given");
  if (rc == 0 && outdated) rc = fail(ZRP_API_CRL_OUTDATED, fn, "the revocation list is outdated");
  return finish(rc);
}

// ------------------------------------------------------------ time stamps

QC_EXPORT int ZrpGetTimeStampReq(const char* format, unsigned formatLength, const char* hashName,
                                 unsigned hashNameLength, int certificateRequest, const void* signature,
                                 unsigned signatureLength, void** query, unsigned* queryLength) {
  static const char* fn = "ZrpGetTimeStampReq";
  clearError();
  if (query == nullptr || queryLength == nullptr) return ZRP_API_INVALID_FUNCARGS;
  if (!startsWith(format, formatLength, "PKCS7")) return fail(ZRP_API_INVALID_FORMAT, fn, "format not supported");
  std::string hn = hashName ? std::string(hashName, hashNameLength) : std::string("SHA256");
  const EVP_MD* md = EVP_get_digestbyname(hn.c_str());
  if (md == nullptr) return fail(ZRP_API_INVALID_MDALG, fn, "digest algorithm " + hn + " not supported");
  int code = 0;
  CmsPtr cms(parseSignedData(signature, signatureLength, &code, fn));
  if (!cms) return code;
  CMS_SignerInfo* si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);
  ASN1_OCTET_STRING* value = CMS_SignerInfo_get0_signature(si);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned digestLength = 0;
  // The query carries a digest of the signature value, so neither the data nor the signature is
  // disclosed to the time-stamp service.
  if (EVP_Digest(value->data, (size_t)value->length, digest, &digestLength, md, nullptr) != 1)
    return fail(ZRP_API_INVALID_MDALG, fn, "digest failed");

  TsReqPtr req(TS_REQ_new());
  TS_MSG_IMPRINT* imprint = TS_MSG_IMPRINT_new();
  X509_ALGOR* alg = X509_ALGOR_new();
  BIGNUM* bn = BN_new();
  ASN1_INTEGER* nonce = nullptr;
  // Each step runs only while ok holds, so a failure skips the rest and falls through to the
  // common clean-up, where the free functions accept null.
  bool ok = req && imprint && alg && bn;
  ok = ok && X509_ALGOR_set0(alg, OBJ_nid2obj(EVP_MD_get_type(md)), V_ASN1_NULL, nullptr) == 1;
  ok = ok && TS_MSG_IMPRINT_set_algo(imprint, alg) == 1;
  ok = ok && TS_MSG_IMPRINT_set_msg(imprint, digest, (int)digestLength) == 1;
  ok = ok && TS_REQ_set_version(req.get(), 1) == 1 && TS_REQ_set_msg_imprint(req.get(), imprint) == 1;
  // Adds a random 64-bit nonce with no bit fixed. The reply must repeat it, which stops an older
  // reply for the same digest from being accepted.
  ok = ok && BN_rand(bn, 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
       (nonce = BN_to_ASN1_INTEGER(bn, nullptr)) != nullptr;
  // A non-zero certificateRequest asks the authority to include its certificate.
  // ZrpAddTimeStampResp and ZrpVerify look for the signer among the certificates in the token, so
  // replies meant for them need it.
  ok = ok && TS_REQ_set_nonce(req.get(), nonce) == 1 && TS_REQ_set_cert_req(req.get(), certificateRequest ? 1 : 0) == 1;
  // The TS setters store copies, so the local objects are freed whether or not the query was
  // completed.
  X509_ALGOR_free(alg);
  TS_MSG_IMPRINT_free(imprint);
  ASN1_INTEGER_free(nonce);
  BN_free(bn);
  if (!ok) return fail(ZRP_API_ENCODE_FAILED, fn, "the time-stamp query cannot be built");
  unsigned char* der = nullptr;
  int n = i2d_TS_REQ(req.get(), &der);
  if (n <= 0) return fail(ZRP_API_ENCODE_FAILED, fn, "the time-stamp query cannot be encoded");
  ok = dupOut(der, (size_t)n, query, queryLength);
  OPENSSL_free(der);
  return ok ? 0 : ZRP_API_NOMEMORY;
}

// Checks the reply against the query, then returns a new encoding of the signature with the token
// attached; the input bytes are not changed.
QC_EXPORT int ZrpAddTimeStampResp(const char* format, unsigned formatLength, int, int, const void* signature,
                                  unsigned signatureLength, const void* query, unsigned queryLength, const void* reply,
                                  unsigned replyLength, const char* pseName, unsigned pseLength, const char* password,
                                  unsigned passwordLength, SigRcpZrpInfo** tsaInfo, void** stamped,
                                  unsigned* stampedLength) {
  static const char* fn = "ZrpAddTimeStampResp";
  clearError();
  if (stamped == nullptr || stampedLength == nullptr || query == nullptr || reply == nullptr)
    return ZRP_API_INVALID_FUNCARGS;
  if (!startsWith(format, formatLength, "PKCS7")) return fail(ZRP_API_INVALID_FORMAT, fn, "format not supported");
  int code = 0;
  CmsPtr cms(parseSignedData(signature, signatureLength, &code, fn));
  if (!cms) return code;
  const unsigned char* p = static_cast<const unsigned char*>(query);
  TsReqPtr req(d2i_TS_REQ(nullptr, &p, (long)queryLength));
  if (!req) return fail(ZRP_API_ERROR_DECODING_TSTAMP_REQ, fn, "the time-stamp query cannot be decoded");
  p = static_cast<const unsigned char*>(reply);
  TsRespPtr resp(d2i_TS_RESP(nullptr, &p, (long)replyLength));
  if (!resp) return fail(ZRP_API_ERROR_DECODING_TSTAMP_RESP, fn, "the time-stamp reply cannot be decoded");
  long status = ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(TS_RESP_get_status_info(resp.get())));
  // RFC 3161 uses 0 for granted and 1 for granted with modifications; both come with a token. From
  // 2 (rejection) on there is none to use.
  if (status != 0 && status != 1)
    return fail(ZRP_API_WRONG_TSTAMP_RESP, fn,
                "the time-stamp service refused the query (status " + std::to_string(status) + ")");
  // The token is owned by resp, so it is not freed here and resp must outlive its use below.
  PKCS7* token = TS_RESP_get_token(resp.get());
  if (token == nullptr) return fail(ZRP_API_ERROR_DECODING_TSTOKEN, fn, "the reply holds no token");

  // The reply must answer this query and be signed by an authority the key file trusts.
  Pse pse;
  if ((code = openPse(pseName, pseLength, password, passwordLength, true, &pse, fn)) != 0) return code;
  // Trust in the authority is decided when the signature is verified; here the
  // reply must answer this query and be signed by the certificate it carries.
  TsCtxPtr vctx(TS_REQ_to_TS_VERIFY_CTX(req.get(), nullptr));
  X509_STORE* store = pse.trustStore();
  if (store != nullptr && PKCS7_type_is_signed(token) && token->d.sign != nullptr) {
    STACK_OF(X509)* carried = token->d.sign->cert;
    // This makes the carried certificates anchors for this one check, so it passes for an
    // authority the key file does not know. ZrpVerify builds its store without them and is where
    // such a stamp is turned down.
    for (int i = 0; carried && i < sk_X509_num(carried); ++i) X509_STORE_add_cert(store, sk_X509_value(carried, i));
    ERR_clear_error();
  }
  if (!vctx || store == nullptr) {
    // Until it is handed to the context the store has no other owner, so this path must free it.
    X509_STORE_free(store);
    return fail(ZRP_API_NOMEMORY, fn, "no memory");
  }
  // A context made from a query checks version, imprint and nonce but leaves out the signature, so
  // that flag has to be added. Setting the flags instead of adding them would lose the comparison
  // with the query.
  TS_VERIFY_CTX_add_flags(vctx.get(), TS_VFY_SIGNATURE);
  // The context owns the store from here on and frees it.
  TS_VERIFY_CTX_set_store(vctx.get(), store);
  if (TS_RESP_verify_response(vctx.get(), resp.get()) != 1)
    return fail(ZRP_API_BAD_TSA_CERT, fn, "the time-stamp reply does not answer the query");

  X509Ptr tsaCert(tokenSigner(token));
  if (tsaInfo) {
    *tsaInfo = newEntry(0);
    if (*tsaInfo && tsaCert) setEntryCert(*tsaInfo, tsaCert.get());
  }
  unsigned char* der = nullptr;
  int n = i2d_PKCS7(token, &der);
  if (n <= 0) return fail(ZRP_API_ENCODE_FAILED, fn, "the token cannot be encoded");
  CMS_SignerInfo* si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);
  // An unsigned attribute lies outside what the signer signed, so adding it leaves the signature
  // valid. It goes to the first SignerInfo, where ZrpVerify looks for it, with the SEQUENCE type
  // that tokenOf expects. The bytes are copied, so der can be freed whatever the outcome.
  int added = CMS_unsigned_add1_attr_by_NID(si, NID_id_smime_aa_timeStampToken, V_ASN1_SEQUENCE, der, n);
  OPENSSL_free(der);
  if (added != 1) return fail(ZRP_API_ENCODE_FAILED, fn, "the token cannot be added to the signature");
  if (!cmsOut(cms.get(), stamped, stampedLength))
    return fail(ZRP_API_ENCODE_FAILED, fn, "the signature cannot be encoded");
  trace(2, fn, "time stamp added");
  return 0;
}
