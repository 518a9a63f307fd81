// vkm_internal.h: private to the manifest component (and its tests).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "dptrc.h"
#include "qovmanifest.h"

// The component trace: started once from QOVMANIFEST_TRACELEVEL.
extern CTrcHandle vkm_trc;
extern bool vkm_trc_on;

#define VKM_TRACE(lvl, ...)                 \
  do {                                      \
    if (vkm_trc_on && trc_level >= (lvl)) { \
      ++trc_in_trace;                       \
      DpTrc(vkm_trc, __VA_ARGS__);          \
      --trc_in_trace;                       \
    }                                       \
  } while (0)

#define VKM_TRACE_ERR(...)                  \
  do {                                      \
    if (vkm_trc_on && trc_level >= 1) {     \
      ++trc_in_trace;                       \
      DpTrcSetLocation(__FILE__, __LINE__); \
      DpTrcErr(vkm_trc, __VA_ARGS__);       \
      --trc_in_trace;                       \
    }                                       \
  } while (0)

// Records a message formatted into at most `limit` characters.
void ManifestRecordF(ManifestContext* ctx, size_t limit, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// Makes rc the last return code when that is still 0; returns rc.
inline VkmRc ManifestKeepRc(ManifestContext* ctx, VkmRc rc) {
  if (rc != VKM_OK && ctx->lastRc == VKM_OK) ctx->lastRc = rc;
  return rc;
}

// Writes the header of a new manifest into the current text (write mode).
VkmRc ManifestWriteHeader(ManifestContext* ctx);
// Loads a manifest text into the context in read mode (copy; heap when longer
// than the inline buffer). VKM_OK, or VKM_EINTERNAL with a recorded message.
VkmRc ManifestLoadText(ManifestContext* ctx, const char* text, size_t length);
// Appends the BEGIN line, the Base64 signature and the END line (signing).
VkmRc ManifestAppendSignatureBlock(ManifestContext* ctx, const void* signature, size_t length);

// Entry list and name index.
bool ManifestAddEntry(ManifestContext* ctx, uint64_t lineOffset, uint64_t nameOffset, uint32_t nameLength,
                      int digestTextLength);
// Index (0-based) of the first entry with this name, -1 when none.
long ManifestLookupName(ManifestContext* ctx, const char* name, uint32_t nameLength);
void ManifestFreeEntries(ManifestContext* ctx);

// Splits a body line at `line` (end of text at `end`) with the given digest size:
// true and the name when both blanks are where they belong and the name fits.
bool ManifestSplitLine(const char* line, const char* end, uint32_t digestSize, const char** name, uint32_t* nameLength);

// The library loader in use (the built-in one or a test's).
const ManifestLibraryOps* ManifestLibrary();

inline constexpr const char* MANIFEST_MAGIC = "QOV-MANIFEST";
inline constexpr const char* MANIFEST_BEGIN_SIGNATURE = "-----BEGIN SIGNATURE-----";
inline constexpr const char* MANIFEST_END_SIGNATURE = "-----END SIGNATURE-----";
inline constexpr const char* MANIFEST_DEFAULT_FORMAT = "PKCS7-TSTAMP";
inline constexpr const char* MANIFEST_DEFAULT_HASH = "SHA256";
// On this platform the crypto library is a shared object found beside the
// executable or on the system library path.
inline constexpr const char* MANIFEST_DEFAULT_LIBRARY = "libqovcrypto.so";
inline constexpr int MANIFEST_MIN_LIBRARY_LEVEL = 35;
