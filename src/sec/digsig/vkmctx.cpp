// vkmctx.cpp: the manifest context, its failure recording, the start-up and
// clean-up of the component, and the result accessors.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qovdl.h"
#include "qovthr.h"
#include "qovvelt.h"
#include "vkm_internal.h"

// Keeps one process-wide default context beside the contexts callers own, and loads the crypto
// library once for all of them. ManifestInit starts the trace and thread support, loads the
// library through a replaceable table of operations, checks its level and then stores the hash and
// format settings in the context. Failures collect in the context as text, return code and
// category, and the accessors at the end read them back. Passing a null context to the public
// calls selects the shared default one. ManifestFree releases what a context holds, while
// ManifestShutdown also unloads the library, after which ManifestInit can start afresh.
CTrcHandle vkm_trc = nullptr;
bool vkm_trc_on = false;

namespace {

ManifestContext g_defaultCtx;
// Set once a load succeeds, even partly, and cleared by ManifestShutdown; while it is set,
// ManifestInit skips the load and leaves the default context alone unless that is the one being
// initialised.
bool g_libraryLoaded = false;
// Separate from g_libraryLoaded so that a retry after a failed load does not initialise g_zrpMutex
// a second time.
bool g_threadsReady = false;
ThrRecMtx g_zrpMutex;

// ---- built-in library operations: the crypto library's loaders.
int builtinLoad(const char* file) {
  return ZrpLoadLibrary(file);
}
int builtinVersion(int* level) {
  if (!ZrpGetLibVersion(ZrpTable())) return -1;
  *level = ZrpCachedLibVersion()->level;
  return 0;
}
int builtinTableLoaded() {
  return ZrpTable()->loaded;
}
void builtinUnload() {
  ZrpUnloadLibrary();
}
const ManifestLibraryOps kBuiltinOps = {builtinLoad, builtinVersion, builtinTableLoaded, builtinUnload};
const ManifestLibraryOps* g_ops = &kBuiltinOps;

// Returns a malloc'd copy that the context later frees, or null when memory is short; s must not
// be null.
char* dupText(const char* s) {
  size_t n = std::strlen(s);
  char* p = static_cast<char*>(std::malloc(n + 1));
  if (p) std::memcpy(p, s, n + 1);
  return p;
}

void freeAndNull(char*& p) {
  std::free(p);
  p = nullptr;
}

}  // namespace

// Null restores the built-in table. Only the pointer is kept, so a caller's table must outlive its
// use, including the unload in ManifestShutdown.
void ManifestSetLibraryOps(const ManifestLibraryOps* ops) {
  g_ops = ops ? ops : &kBuiltinOps;
}
const ManifestLibraryOps* ManifestLibrary() {
  return g_ops;
}

ManifestContext* ManifestResolve(ManifestContext* ctx) {
  return ctx ? ctx : &g_defaultCtx;
}

// Messages accumulate, one per line: "a" followed by "b" becomes "a\nb", which takes 1 + 1 + 2 = 4
// bytes with newline and terminator. If the joined text cannot be allocated, the earlier text
// stays and the new message is dropped.
void ManifestRecord(ManifestContext* ctx, const char* message) {
  ctx = ManifestResolve(ctx);
  if (message == nullptr) message = "";
  if (ctx->errorText == nullptr) {
    ctx->errorText = dupText(message);
  } else {
    size_t a = std::strlen(ctx->errorText), b = std::strlen(message);
    char* joined = static_cast<char*>(std::malloc(a + b + 2));
    if (joined) {
      std::memcpy(joined, ctx->errorText, a);
      joined[a] = '\n';
      std::memcpy(joined + a + 1, message, b + 1);
      std::free(ctx->errorText);
      ctx->errorText = joined;
    }
    // Only a second message forces a return code; the first leaves lastRc to the caller. A
    // ManifestKeepRc that follows will not replace this VKM_ERROR, so code that needs a specific
    // value assigns lastRc directly.
    if (ctx->lastRc == VKM_OK) ctx->lastRc = VKM_ERROR;
  }
  // Raises the category from OK to warning only, so an error category set earlier is never
  // lowered.
  if (ctx->errorCategory == MANIFEST_CAT_OK) ctx->errorCategory = MANIFEST_CAT_WARNING;
}

// Text beyond limit characters is cut off by vsnprintf; the extra byte holds the terminator.
void ManifestRecordF(ManifestContext* ctx, size_t limit, const char* fmt, ...) {
  char* buf = static_cast<char*>(std::malloc(limit + 1));
  if (buf == nullptr) {
    ManifestRecord(ctx, fmt);  // the pattern alone still says what failed
    return;
  }
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, limit + 1, fmt, ap);
  va_end(ap);
  ManifestRecord(ctx, buf);
  std::free(buf);
}

namespace {

// Applies the file hash, signature hash and signature format of ManifestInit.
VkmRc applySettings(ManifestContext* ctx, const char* fileHashName, const char* signatureFormat,
                    const char* signatureHashName) {
  if (fileHashName != nullptr) {
    ManifestSetHashAlg(ctx, nullptr, 0, fileHashName);
    // ManifestSetHashAlg returns nothing, but it zeroes fileHashAlg first and has already recorded
    // a message on failure, so 0 here means the name was rejected.
    if (ctx->fileHashAlg == 0) {
      VKM_TRACE(2, "VKM: Signature Hash  >%s< is invalid (HA)\n", fileHashName);
      return VKM_EDIGESTLIB;
    }
  } else {
    VKM_TRACE(2, "VKM: No file hash algorithm supplied, use default\n");
    ManifestSetHashAlg(ctx, nullptr, 0, MANIFEST_DEFAULT_HASH);
  }

  const char* sigHash = MANIFEST_DEFAULT_HASH;
  if (signatureHashName != nullptr) {
    int id = haAlgFromName(signatureHashName, std::strlen(signatureHashName));
    if (id == 0) {
      VKM_TRACE(2, "VKM: Signature Hash  >%s< is invalid (ZRP)\n", signatureHashName);
      ManifestRecord(ctx, "Invalid signature hash algorithm supplied");
      return VKM_EDIGESTLIB;
    }
    sigHash = haAlgName(id);
  } else {
    VKM_TRACE(2, "VKM: No signature hash algorithm supplied, use default\n");
  }
  std::free(ctx->signatureHashName);
  ctx->signatureHashName = dupText(sigHash);

  const char* format;
  // The longer prefix has to be tested first, since "PKCS7-TSTAMP" also begins with "PKCS7" and
  // would otherwise end up as the plain format.
  if (signatureFormat == nullptr || std::strncmp(signatureFormat, "PKCS7-TSTAMP", 12) == 0) {
    format = "PKCS7-TSTAMP";
  } else if (std::strncmp(signatureFormat, "PKCS7", 5) == 0) {
    format = "PKCS7";
  } else {
    VKM_TRACE(2, "VKM: Format must be %s ", "PKCS7-TSTAMP");
    ManifestRecord(ctx, "Invalid ZRP format supplied (must be PKCS7-TSTAMP)");
    return VKM_EINVARG;
  }
  std::free(ctx->signatureFormat);
  ctx->signatureFormat = dupText(format);

  VKM_TRACE(2, "VKM: File Hash-Alg   >%s< \n", fileHashName ? fileHashName : MANIFEST_DEFAULT_HASH);
  VKM_TRACE(2, "VKM: Signature Hash  >%s< \n", signatureHashName ? signatureHashName : MANIFEST_DEFAULT_HASH);
  VKM_TRACE(2, "VKM: Signature Format>%s< \n", format);
  return VKM_OK;
}

// Overwrites owned pointers without freeing them, so anything still held must be released first.
// The text pointer has to be set again because an empty context writes into its inline buffer.
void zeroContext(ManifestContext* ctx) {
  std::memset(static_cast<void*>(ctx), 0, sizeof *ctx);
  ctx->text = ctx->inlineText;
}

}  // namespace

VkmRc ManifestInit(ManifestContext* ctx, const char* libraryFile, const char* fileHashName, const char* signatureFormat,
                   const char* signatureHashName) {
  if (!vkm_trc_on) {
    const char* env = std::getenv("QOVMANIFEST_TRACELEVEL");
    if (env != nullptr && *env != '\0') {
      char* end = nullptr;
      errno = 0;
      long level = std::strtol(env, &end, 10);
      // The whole value must be a number from 1 to 3: "2" starts the trace, while "2x", "7" and an
      // empty value leave it off.
      if (errno == 0 && end != env && *end == '\0' && level >= 1 && level <= 3) {
        vkm_trc = CTrcStart((int)level);
        vkm_trc_on = vkm_trc != nullptr;
      }
    }
  }

  if (!g_libraryLoaded) ZrpClearTable(ZrpTable());
  if (!g_libraryLoaded && !g_threadsReady) {
    if (ThrInit() != 0) {
      VKM_TRACE(1, "Thread Library could not be initialized.\n");
      return VKM_ERROR;
    }
    thr_enabled = 1;
    ThrRecMtxInit(&g_zrpMutex, "QOVMANIFEST_ZRP");
    g_threadsReady = true;
  }

  // Held until return, so the load, the level check and the settings all run under the global
  // lock.
  ThrCSLockGuard global(&thr_global_lock, 1);

  g_defaultCtx.lastRc = VKM_OK;
  ctx = ManifestResolve(ctx);
  // The caller's context may hold anything and is only zeroed; the default
  // context is ours and is released before it is zeroed.
  if (ctx == &g_defaultCtx || !g_libraryLoaded) ManifestFree(&g_defaultCtx);
  // A caller who initialises a context again must call ManifestFree on it first, or its heap text,
  // messages and entries are leaked.
  zeroContext(ctx);

  if (!g_libraryLoaded) {
    // Needed even when the caller brought a context of their own: later calls with null use the
    // default one, whose text pointer must refer to its inline buffer.
    zeroContext(&g_defaultCtx);
    const char* file = (libraryFile != nullptr && *libraryFile != '\0') ? libraryFile : MANIFEST_DEFAULT_LIBRARY;
    VKM_TRACE(2, "VKM: Load Zrp Crypto Library  >%s< \n", file);
    ZrpClearTable(ZrpTable());
    int rc;
    {
      ThrRecMtxGuard mtx(&g_zrpMutex);
      rc = ManifestLibrary()->load(file);
    }
    // Code 5 means some functions were not found. The library still counts as loaded, and the
    // version and table checks below decide whether it is usable.
    if (rc == 5) {
      VKM_TRACE(2, "VKM: Crypto Library >%s< could not load all functions.\n", file);
    } else if (rc != 0) {
      ManifestRecord(ctx, "QOV Crypto Library could not be loaded");
      VKM_TRACE_ERR("VKM: Couldn't load Crypto Library %s.\n", file);
      return ManifestKeepRc(ctx, VKM_ELIBRARY);
    }
    // Set before the level check, so a library rejected below stays loaded: the next ManifestInit
    // checks it again without loading, and ManifestShutdown can still unload it.
    g_libraryLoaded = true;
  }

  int level = 0;
  if (ManifestLibrary()->version(&level) != 0) {
    ManifestRecord(ctx, "Manifest verification library must be QOVCRYPTOLIB");
    return ManifestKeepRc(ctx, VKM_ELIBRARY);
  }
  const bool tableLoaded = ManifestLibrary()->tableLoaded() == 1;
  // Level 34 with a loaded table is reported as 34; without a loaded table the message shows 0,
  // whatever level the library gave.
  if (!tableLoaded || level < MANIFEST_MIN_LIBRARY_LEVEL) {
    ManifestRecordF(ctx, 255,
                    "QOVCRYPTOLIB patch level for software signatures must be %d but it is %d. "
                    "Please update.",
                    MANIFEST_MIN_LIBRARY_LEVEL, tableLoaded ? level : 0);
    return ManifestKeepRc(ctx, VKM_ELIBRARY);
  }

  if (vkm_trc_on && trc_level >= 1) {
    char text[255];
    unsigned size = sizeof text;
    if (ZrpGetLibVersionText(text, &size) == 0) {
      VKM_TRACE(1, "VKM: Initializing Kelvarin Version: %s \n", text);
      QovVeltSetTraceFile();
      QovVeltSetTraceLevel();
    }
  }

  return ManifestKeepRc(ctx, applySettings(ctx, fileHashName, signatureFormat, signatureHashName));
}

// Releases the contents, not the structure itself, and leaves the return codes and lengths as they
// were. Pointers got from the text, subject and issuer accessors are invalid afterwards.
int ManifestFree(ManifestContext* ctx) {
  ctx = ManifestResolve(ctx);
  if (ctx->capacity != 0 || ctx->heapText != nullptr) {
    // Must happen before the heap text is freed, otherwise text would keep pointing at released
    // memory.
    if (ctx->text == ctx->heapText) ctx->text = ctx->inlineText;
    freeAndNull(ctx->heapText);
    ctx->capacity = 0;
  }
  freeAndNull(ctx->errorText);
  freeAndNull(ctx->subject);
  freeAndNull(ctx->issuer);
  freeAndNull(ctx->signatureFormat);
  freeAndNull(ctx->signatureHashName);
  ManifestFreeEntries(ctx);
  return 0;
}

int ManifestShutdown() {
  if (!g_libraryLoaded) return 0;
  ManifestFree(&g_defaultCtx);
  {
    ThrCSLockGuard global(&thr_global_lock, 1);
    // Without the lock nothing is unloaded and g_libraryLoaded stays set, so the shutdown can be
    // tried again.
    if (global.rc() != 0) {
      VKM_TRACE_ERR("Mutex lock could not be applied!");
      g_defaultCtx.lastRc = VKM_ERROR;
      return 1;
    }
    ThrRecMtxGuard mtx(&g_zrpMutex);
    ManifestLibrary()->unload();
    g_libraryLoaded = false;
  }
  // The block above has ended, so both guards have let go; neither lock may be destroyed while it
  // is held.
  ThrGlobalLockDestroy();
  ThrRecMtxDestroy(&g_zrpMutex);
  g_threadsReady = false;
  return 0;
}

// The shutdown must run before g_ops is restored, so that the library is unloaded by the table in
// use. It returns early when no library is loaded, hence the separate release of the default
// context. The trace stays as it is.
void ManifestResetProcessStateForTests() {
  ManifestShutdown();
  ManifestFree(&g_defaultCtx);
  zeroContext(&g_defaultCtx);
  g_ops = &kBuiltinOps;
}

// ---------------------------------------------------------------- results

int ManifestLastRc(ManifestContext* ctx) {
  return ManifestResolve(ctx)->lastRc;
}
int ManifestLastZrpRc(ManifestContext* ctx) {
  return ManifestResolve(ctx)->lastZrpRc;
}

// The pointer belongs to the context and lasts only until the next recorded message or
// ManifestFree.
const char* ManifestLastErrorText(ManifestContext* ctx) {
  ctx = ManifestResolve(ctx);
  return ctx->errorText ? ctx->errorText : "";
}

namespace {

// Minor failures (an error text without library code and a return code of at
// most VKM_EINTERNAL) do not count as a verification result for the signer
// accessors. They are only looked through, never erased: the caller may still
// decide on the error state after printing the signer.
bool noResult(ManifestContext* ctx) {
  // An error text with VKM_EINVARG counts as minor and is treated as VKM_OK, whereas VKM_EPARSE
  // lies above VKM_EINTERNAL and counts as a result.
  const bool minor = ctx->errorText != nullptr && ctx->lastZrpRc == 0 && ctx->lastRc <= VKM_EINTERNAL;
  const int rc = minor ? VKM_OK : ctx->lastRc;
  return ctx->signatureStart == 0 && ctx->lastZrpRc == 0 && rc == VKM_OK;
}

}  // namespace

const char* ManifestSigner(ManifestContext* ctx) {
  ctx = ManifestResolve(ctx);
  if (noResult(ctx)) return "NULL";
  return ctx->signerClass ? ctx->signerClass : "Unknown signer";
}

// Yields the text "NULL", not a null pointer, when there is no subject. The call can change the
// error state: asking for a missing subject and then a missing issuer records two messages, and
// the second turns a lastRc of VKM_OK into VKM_ERROR.
const char* ManifestSubject(ManifestContext* ctx) {
  ctx = ManifestResolve(ctx);
  if (noResult(ctx)) return "NULL";
  if (ctx->subject != nullptr) return ctx->subject;
  ManifestRecord(ctx, "No subject name available, because an error occurred before");
  return "NULL";
}

const char* ManifestIssuer(ManifestContext* ctx) {
  ctx = ManifestResolve(ctx);
  if (noResult(ctx)) return "NULL";
  if (ctx->issuer != nullptr) return ctx->issuer;
  ManifestRecord(ctx, "No issuer name available, because an error occurred before");
  return "NULL";
}

const char* ManifestErrorName(int rc) {
  // Indexed directly by return code, so the order must match the VkmRc values, and a new code
  // needs its name at the same position.
  static const char* const kNames[] = {"VKM_OK",
                                       "VKM_ERROR",
                                       "VKM_ENOMEM",
                                       "VKM_EINVARG",
                                       "VKM_ENOTIMPL",
                                       "VKM_EINTERNAL",
                                       "VKM_EINIT",
                                       "VKM_EEOL",
                                       "VKM_ESIGNATURE",
                                       "VKM_EZRPLIB",
                                       "VKM_EDIGEST",
                                       "VKM_EDIGESTLIB",
                                       "VKM_ELIBRARY",
                                       "VKM_EENCODE",
                                       "VKM_EDECODE",
                                       "VKM_ECONV",
                                       "VKM_EPARSE",
                                       "VKM_EFILENOTFOUND",
                                       "VKM_EBODY_NOT_EQUAL",
                                       "VKM_ETSA",
                                       "VKM_ECRL",
                                       "VKM_ECRL_REVOKED",
                                       "VKM_ECRL_MISSING",
                                       "VKM_ECRL_OUTDATED",
                                       "VKM_ESIGNATURE_EXTERNAL",
                                       "VKM_ESIGNATURE_VALIDATION",
                                       "VKM_ESIGNATURE_UNKNOWN"};
  if (rc < 0 || rc >= (int)(sizeof kNames / sizeof kNames[0])) return "VKM_UNKNOWN_ERROR";
  return kNames[rc];
}

// The caller frees the result, which is null when memory is short. Code 0 or an empty system text
// gives a single blank.
char* ManifestSystemErrorText(int code) {
  char buf[4096];
  buf[0] = '\0';
  const char* msg = nullptr;
  if (code != 0) {
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
    // The GNU variant may return a static string and leave buf untouched, so its return value has
    // to be used; the other variant returns a status and fills buf.
    msg = strerror_r(code, buf, sizeof buf);
#else
    if (strerror_r(code, buf, sizeof buf) == 0) msg = buf;
#endif
  }
  if (msg == nullptr || *msg == '\0') msg = " ";
  char* out = dupText(msg);
  return out;
}

// The caller's buffer is used only if it also has room for the terminator: 5 characters need a
// length of at least 6. Otherwise a malloc'd block replaces the pointer and the old buffer is not
// freed, so the caller must still know it. On success bufferLength becomes the text length, not
// the capacity, and must be set again before the buffer is reused. On failure both stay unchanged.
bool ManifestCopyOut(char** buffer, int* bufferLength, const char* src, size_t n) {
  if (buffer == nullptr || bufferLength == nullptr) return false;
  if (*buffer != nullptr && *bufferLength > 0 && (size_t)*bufferLength > n) {
    std::memcpy(*buffer, src, n);
    (*buffer)[n] = '\0';
  } else {
    char* fresh = static_cast<char*>(std::malloc(n + 1));
    if (fresh == nullptr) return false;
    std::memcpy(fresh, src, n);
    fresh[n] = '\0';
    *buffer = fresh;
  }
  *bufferLength = (int)n;
  return true;
}
