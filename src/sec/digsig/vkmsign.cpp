// vkmsign.cpp: signing a manifest and verifying a signed one.
//
// Both need the crypto library's signing functions. Until those are bound,
// everything that does not need them runs as it will (context checks, closing
// the body, loading and parsing the signed text, decoding the signature block),
// and the step that needs the library fails with VKM_ELIBRARY and its text.
#include <cstdlib>
#include <cstring>

#include "vkm_internal.h"

namespace {

VkmRc libraryMissing(ManifestContext *ctx) {
  ManifestRecord(ctx, "QOV Crypto Library could not be loaded");
  return ManifestKeepRc(ctx, VKM_ELIBRARY);
}

}  // namespace

VkmRc ManifestSign(ManifestContext *ctx, const char *, const char *, const char *, const char *,
                   const void *, const void *) {
  ctx = ManifestResolve(ctx);
  if (ctx->mode != MANIFEST_MODE_WRITE || ctx->text == nullptr) {
    ManifestRecord(ctx, "Manifest context is not ready to sign (read mode) ");
    return ManifestKeepRc(ctx, VKM_EINTERNAL);
  }
  if (ctx->signatureFormat == nullptr) {
    const char *f = MANIFEST_DEFAULT_FORMAT;
    ctx->signatureFormat = static_cast<char *>(std::malloc(std::strlen(f) + 1));
    if (ctx->signatureFormat) std::strcpy(ctx->signatureFormat, f);
  }
  if (ctx->signatureFormat == nullptr || std::strncmp(ctx->signatureFormat, "PKCS7-TSTAMP", 12) != 0) {
    VKM_TRACE(2, "VKM: Format must be %s ", "PKCS7-TSTAMP");
    ManifestRecord(ctx, "Invalid ZRP format supplied (must be PKCS7-TSTAMP)");
    return ManifestKeepRc(ctx, VKM_EINVARG);
  }
  if (!ManifestGrowBuffer(ctx, 52)) return ManifestKeepRc(ctx, VKM_EPARSE);
  // The empty line that ends the body is part of the signed text.
  ctx->text[ctx->usedLength++] = '\n';
  ctx->bodyLength += 1;
  VKM_TRACE(3, "ManifestSign: create signature\n");
  VkmRc rc = libraryMissing(ctx);
  VKM_TRACE(2, "CreateManifestSignature failed with %s\n", ManifestErrorName(rc));
  return rc;
}

VkmRc ManifestVerify(ManifestContext *ctx, const char *text, unsigned length, const char *, const char *,
                     const void *, int, char, const void *, const void *, char **, int *, char **,
                     int *) {
  ctx = ManifestResolve(ctx);
  if (text == nullptr || length == 0) {
    ManifestRecord(ctx, "No signed manifest file passed ");
    ctx->errorCategory = MANIFEST_CAT_ERROR;
    return ManifestKeepRc(ctx, VKM_EINVARG);
  }
  VkmRc rc = ManifestLoadText(ctx, text, length);
  if (rc != VKM_OK) return ManifestKeepRc(ctx, rc);
  int state = 0;
  if (ManifestParse(ctx, &state, 0) != 0) {
    ManifestRecord(ctx, "Error in manifest parser");
    ctx->errorCategory = MANIFEST_CAT_ERROR;
    return ManifestKeepRc(ctx, VKM_EPARSE);
  }
  if (ctx->bodyStart == 0 || ctx->signatureStart == 0) return ManifestKeepRc(ctx, VKM_EPARSE);

  // The signature block: BEGIN line and newline (26 bytes), Base64, a newline
  // and the END line (24 bytes). A block that cannot hold both lines, or does
  // not carry them exactly, is not a signature block.
  const uint64_t blockLength = ctx->usedLength - ctx->signatureStart;
  const char *block = ctx->text + ctx->signatureStart;
  const size_t beginLength = std::strlen(MANIFEST_BEGIN_SIGNATURE);
  const size_t endLength = std::strlen(MANIFEST_END_SIGNATURE);
  if (ctx->signatureStart != ctx->headerLength + ctx->bodyLength || blockLength < 50 ||
      std::memcmp(block, MANIFEST_BEGIN_SIGNATURE, beginLength) != 0 || block[beginLength] != '\n' ||
      block[blockLength - endLength - 1] != '\n' ||
      std::memcmp(block + blockLength - endLength, MANIFEST_END_SIGNATURE, endLength) != 0) {
    ManifestRecord(ctx, "Error in manifest parser");
    ctx->errorCategory = MANIFEST_CAT_ERROR;
    return ManifestKeepRc(ctx, VKM_EPARSE);
  }
  size_t signatureLength = 0;
  char *signature = ctx->text + ctx->signatureStart;
  if (haDecBase64(block + beginLength + 1, (size_t)blockLength - 50, nullptr, nullptr, signature,
                  (size_t)blockLength, &signatureLength) != 0) {
    ManifestRecord(ctx, "Error in Base64 Decoder");
    return ManifestKeepRc(ctx, VKM_EDECODE);
  }
  (void)state;
  (void)signatureLength;
  ctx->signerClass = "Unknown signer";
  return libraryMissing(ctx);
}
