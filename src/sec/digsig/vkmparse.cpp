// vkmparse.cpp: the manifest text: header writer, parser, loading a text for
// verification, the signature block, and the check of listed files against the
// local file system.
//
// The parser works on (text, used length) without any terminator and never
// reads at or past the used length; every body line is checked to fit before
// any of it is used.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "qovplat.h"
#include "qovstr.h"
#include "vkm_internal.h"

namespace {

// The length is compared first, so memcmp stays inside the key, which is a stretch of the manifest
// text without a terminator.
bool keyIs(const char* key, size_t keyLength, const char* want) {
  size_t n = std::strlen(want);
  return keyLength == n && std::memcmp(key, want, n) == 0;
}

bool startsWith(const char* p, size_t n, const char* prefix) {
  size_t k = std::strlen(prefix);
  return n >= k && std::memcmp(p, prefix, k) == 0;
}

char* dupBytes(const char* p, size_t n) {
  char* s = static_cast<char*>(std::malloc(n + 1));
  if (s) {
    std::memcpy(s, p, n);
    s[n] = '\0';
  }
  return s;
}

// Frees the old string and takes over the new one, so value must come from malloc and must not be
// the string already held. A null value clears the field.
void setOwned(char*& field, char* value) {
  std::free(field);
  field = value;
}

// Longest signature hash name kept from a "Signature" header line.
constexpr size_t kMaxSignatureHashName = 9;

// Called by the parser for each complete header line, in text order. Keys other than "Hash" and
// "Signature" have no effect. The strings stored here are copies, so they do not depend on the
// text buffer.
void actOnHeader(ManifestContext* ctx, const char* key, size_t keyLength, const char* value, size_t valueLength) {
  if (keyIs(key, keyLength, "Hash")) {
    ManifestSetHashAlg(ctx, value, (int)valueLength, nullptr);
  } else if (keyIs(key, keyLength, "Signature")) {
    // The longer name has to be tested first, because "PKCS7-TSTAMP" also starts with "PKCS7". A
    // value that matches neither leaves the format as it was.
    if (startsWith(value, valueLength, "PKCS7-TSTAMP"))
      setOwned(ctx->signatureFormat, dupBytes("PKCS7-TSTAMP", 12));
    else if (startsWith(value, valueLength, "PKCS7"))
      setOwned(ctx->signatureFormat, dupBytes("PKCS7", 5));
    const char* comma =
        valueLength > 1 ? static_cast<const char*>(std::memchr(value + 1, ',', valueLength - 1)) : nullptr;
    if (comma != nullptr) {
      // The hash name is what follows the comma. For "PKCS7-TSTAMP,SHA256" the value length is 19
      // and the comma is at 12, so n = 19 - 13 = 6. Longer names are cut to nine characters.
      size_t n = valueLength - (size_t)(comma + 1 - value);
      if (n > kMaxSignatureHashName) n = kMaxSignatureHashName;
      setOwned(ctx->signatureHashName, dupBytes(comma + 1, n));
    } else if (valueLength >= 1) {
      // Without a comma the signature uses the file hash known at this moment, so a "Hash" line
      // counts here only if it stands before the "Signature" line.
      const char* name = haAlgName(ctx->fileHashAlg);
      setOwned(ctx->signatureHashName, name ? dupBytes(name, std::strlen(name)) : nullptr);
    }
  }
}

// ---- local files

// Opens a name from a manifest below the current directory: relative, no "..",
// no symbolic link on the way, a regular file at the end; never blocks.
// Returns a descriptor, or -1 with the platform layer's last error set.
int openLocalFile(const char* name, size_t nameLength) {
  auto refuse = [](int error) {
    PlatSetLastError(error);
    return -1;
  };
  // An embedded NUL is refused because the platform calls take terminated strings and would see a
  // shorter name than the manifest lists.
  if (nameLength == 0 || name[0] == '/' || std::memchr(name, '\0', nameLength) != nullptr) return refuse(EPERM);
  PlatFd dir;  // invalid: the current directory
  size_t pos = 0;
  char component[4096];
  // Each pass takes one component and opens it relative to the directory reached so far. For
  // "sub/./a.so" it opens "sub", skips ".", then examines and opens "a.so" inside "sub".
  for (;;) {
    size_t start = pos;
    while (pos < nameLength && name[pos] != '/') ++pos;
    size_t len = pos - start;
    const bool last = pos >= nameLength;
    // A component may have at most 4095 bytes, which leaves room for the terminator.
    if (len >= sizeof component) return refuse(ENAMETOOLONG);
    std::memcpy(component, name + start, len);
    component[len] = '\0';
    if (len == 2 && component[0] == '.' && component[1] == '.') return refuse(EPERM);
    const int dirFd = dir.valid() ? dir.get() : PLAT_AT_CWD;
    if (last) {
      if (len == 0) return refuse(EISDIR);  // a name ending in '/'
      PlatStatInfo before;
      // The type is looked at before the open, so that something like a FIFO is turned away
      // without being opened.
      if (!PlatStatAt(dirFd, component, &before)) return -1;
      if (before.type != PLAT_TYPE_FILE) return refuse(before.type == PLAT_TYPE_DIR ? EISDIR : EPERM);
      PlatFd file(PlatOpenReadAt(dirFd, component));
      if (!file.valid()) return -1;
      // What was opened must be what was looked at: nothing swapped in between.
      PlatStatInfo after;
      if (!PlatFstat(file.get(), &after) || after.type != PLAT_TYPE_FILE || after.device != before.device ||
          after.inode != before.inode)
        return refuse(EPERM);
      // Ownership passes to the caller, who must close the descriptor.
      return file.release();
    }
    ++pos;  // past the '/'
    // Empty components, as in "a//b", and "." name the directory already held, so there is nothing
    // to open.
    if (len == 0 || (len == 1 && component[0] == '.')) continue;
    PlatFd next(PlatOpenDirAt(dirFd, component));
    if (!next.valid()) return -1;
    dir = std::move(next);
  }
}

}  // namespace

// Splits one body line: digest in hex, a space, four hex digits of name length, a space, the name,
// a newline. The name is delimited by its length, so it may itself contain spaces or newlines. The
// digest digits are not examined here, and the outputs are set only on success.
bool ManifestSplitLine(const char* line, const char* end, uint32_t digestSize, const char** name,
                       uint32_t* nameLength) {
  if (digestSize == 0 || line >= end) return false;
  const size_t avail = (size_t)(end - line);
  const size_t d = 2 * (size_t)digestSize;
  // With a 32-byte digest d is 64: the spaces must be at 64 and 69 and the name starts at 70. The
  // length test comes first, so that both reads are inside the text.
  if (avail < d + 6 || line[d] != ' ' || line[d + 5] != ' ') return false;
  uint32_t n = 0;
  for (size_t i = d + 1; i < d + 5; ++i) {
    // The cast keeps bytes above 127 from becoming a negative index. Four digits give at most
    // 65535, so n cannot overflow; "000a" gives 10.
    int v = haHexDigitValue[(unsigned char)line[i]];
    if (v < 0) return false;
    n = n * 16 + (uint32_t)v;
  }
  // The name and the newline after it must lie inside the text.
  if (avail - (d + 6) < (size_t)n + 1 || line[d + 6 + n] != '\n') return false;
  *name = line + d + 6;
  *nameLength = n;
  return true;
}

VkmRc ManifestWriteHeader(ManifestContext* ctx) {
  if (ctx->text == nullptr) {
    ManifestRecord(ctx, "WriteHeader of signed manifest failed");
    return VKM_EINTERNAL;
  }
  const char* fileHash = haAlgName(ctx->fileHashAlg);
  const char* format = ctx->signatureFormat ? ctx->signatureFormat : "";
  const char* sigHash = ctx->signatureHashName;
  // Header names are shown as 7-bit text.
  char hashBuf[64], formatBuf[64], sigHashBuf[64];
  std::snprintf(hashBuf, sizeof hashBuf, "%s", strToAsciiScratch(fileHash ? fileHash : ""));
  std::snprintf(formatBuf, sizeof formatBuf, "%s", strToAsciiScratch(format));
  int n;
  const size_t limit = 65535;
  // The signature hash is written only when it is not a prefix of the file hash name. With SHA256
  // for both, the line ends after the format, and the parser fills the name from "Hash" again.
  if (sigHash != nullptr && std::strncmp(sigHash, hashBuf, std::strlen(sigHash)) != 0) {
    std::snprintf(sigHashBuf, sizeof sigHashBuf, "%s", strToAsciiScratch(sigHash));
    n = std::snprintf(ctx->text, limit, "%s\n%s: %s\n%s: %s\n%s: %s,%s\n%s\n\n", MANIFEST_MAGIC, "Version", "1.0",
                      "Hash", hashBuf, "Signature", formatBuf, sigHashBuf, "Body: Digest | Name-Length | Name");
  } else {
    n = std::snprintf(ctx->text, limit, "%s\n%s: %s\n%s: %s\n%s: %s\n%s\n\n", MANIFEST_MAGIC, "Version", "1.0", "Hash",
                      hashBuf, "Signature", formatBuf, "Body: Digest | Name-Length | Name");
  }
  // snprintf returns the length the full text would need, so a value at or above the limit means
  // the header was cut.
  if (n <= 0 || (size_t)n >= limit) {
    ManifestRecord(ctx, "WriteHeader of signed manifest failed");
    return VKM_EINTERNAL;
  }
  // Header, used text and body start all meet at n, directly behind the empty line. Entries are
  // appended from there, and ManifestSign accepts the context only in write mode.
  ctx->mode = MANIFEST_MODE_WRITE;
  ctx->headerLength = (uint64_t)n;
  ctx->usedLength = (uint64_t)n;
  ctx->bodyStart = (uint64_t)n;
  ctx->bodyLength = 0;
  ctx->entryCount = 0;
  return VKM_OK;
}

// Mode 0 splits the whole text and returns 0 or 5; mode 1 needs a finished mode 0 pass and returns
// a VkmRc. States: 0 magic line, 2 start of a header line, 3 key, 1 value, 4 body, 5 after the
// body, 6 wrong magic. A text that merely ends early still returns 0, so callers must also look at
// bodyStart and signatureStart.
int ManifestParse(ManifestContext* ctx, int* stateOut, char mode) {
  ctx = ManifestResolve(ctx);
  if (ctx->text == nullptr) return VKM_EINTERNAL;
  const char* text = ctx->text;

  if (mode == 1) {
    // Walk the body again and check every entry against the local file.
    if (ctx->bodyStart == 0) return VKM_EINTERNAL;
    uint64_t endOff = ctx->bodyStart + ctx->bodyLength;
    if (endOff > ctx->usedLength) endOff = ctx->usedLength;
    const char* end = text + endOff;
    const char* p = text + ctx->bodyStart;
    while (p < end && *p != '\0') {
      if (*p == '\n') {
        if (stateOut) *stateOut = 5;
        ctx->parserState = 5;
        return 0;
      }
      const char* name;
      uint32_t nameLength;
      if (!ManifestSplitLine(p, end, ctx->digestSize, &name, &nameLength)) return VKM_EINTERNAL;
      ManifestFile record;
      std::memset(static_cast<void*>(&record), 0, sizeof record);
      // The name points into the manifest text and has no terminator; nameLength must go with it.
      // The cast only fits the field's type, as the check does not write through it.
      record.name = const_cast<char*>(name);
      record.nameLength = nameLength;
      record.bodyLine = p;
      record.context = ctx;
      // The first file that fails ends the walk, and its code is returned to the caller.
      VkmRc rc = ManifestCheckLocalFile(&record);
      if (rc != VKM_OK) return rc;
      p = name + nameLength + 1;
    }
    if (stateOut) *stateOut = 4;
    ctx->parserState = 4;
    return 0;
  }

  // Mode 0: the whole text from its start.
  const char* const begin = text;
  const char* const end = text + ctx->usedLength;
  const char* p = begin;
  int state = 0;
  ManifestFreeEntries(ctx);
  ctx->entryCount = 0;
  ctx->headerLength = 0;
  ctx->bodyLength = 0;
  ctx->bodyStart = 0;
  ctx->signatureStart = 0;
  const char* key = nullptr;
  size_t keyLength = 0;
  int result = 0;

  // The end is tested before the byte is read, which keeps the scans inside the used length.
  auto stopAt = [&](const char* q) { return q >= end || *q == '\0'; };

  while (!stopAt(p)) {
    if (state == 0) {
      const char* q = p;
      while (!stopAt(q) && *q != '\n') ++q;
      if (stopAt(q)) break;
      state = ((size_t)(q - p) == std::strlen(MANIFEST_MAGIC) && std::memcmp(p, MANIFEST_MAGIC, (size_t)(q - p)) == 0)
                  ? 2
                  : 6;
      if (state == 6) break;
      p = q + 1;
    } else if (state == 2) {
      // Two newlines here end the header without a "Body" line. The second is left for state 4,
      // which takes it as the empty line closing an empty body.
      if (*p == '\n' && p + 1 < end && p[1] == '\n') {
        ctx->headerLength = (uint64_t)(p + 1 - begin);
        state = 4;
        p = p + 1;
        continue;
      }
      key = p;
      state = 3;
    } else if (state == 3) {
      const char* q = p;
      while (!stopAt(q) && *q != ':') ++q;
      if (stopAt(q)) {
        p = q;
        break;
      }
      keyLength = (size_t)(q - key);
      p = q + 1;
      if (p < end && *p == ' ') ++p;
      state = 1;
    } else if (state == 1) {
      const char* value = p;
      const char* q = p;
      while (!stopAt(q) && *q != '\n') ++q;
      if (stopAt(q)) {
        p = q;
        break;
      }
      actOnHeader(ctx, key, keyLength, value, (size_t)(q - value));
      p = q + 1;
      state = 2;
      // The "Body" line ends the header only when an empty line follows. That line belongs to the
      // header, which matches the length ManifestWriteHeader stores.
      if (keyIs(key, keyLength, "Body") && p < end && *p == '\n') {
        ++p;
        ctx->headerLength = (uint64_t)(p - begin);
        state = 4;
      }
    } else if (state == 4) {
      // Offset 0 is the magic line, so 0 can stand for a body not yet reached.
      if (ctx->bodyStart == 0) ctx->bodyStart = (uint64_t)(p - begin);
      if (*p == '\n') {
        // The closing empty line counts as body, because it is covered by the signature.
        ctx->bodyLength += 1;
        ++p;
        state = 5;
        continue;
      }
      const char* name;
      uint32_t nameLength;
      if (!ManifestSplitLine(p, end, ctx->digestSize, &name, &nameLength)) return 5;
      ctx->entryCount++;
      const char* next = name + nameLength + 1;
      // With a 32-byte digest and a five-character name this adds 64 + 6 + 5 + 1 = 76.
      ctx->bodyLength += (uint64_t)(next - p);
      ManifestAddEntry(ctx, (uint64_t)(p - begin), (uint64_t)(name - begin), nameLength, (int)(2 * ctx->digestSize));
      p = next;
    } else if (state == 5) {
      if (*p == '\n') {
        ctx->bodyLength += 1;
        ++p;
        if (stopAt(p)) break;
      }
      // What stands here is not examined; ManifestVerify checks the BEGIN and END lines. The
      // reported state is 4 although the parser was in 5.
      ctx->signatureStart = (uint64_t)(p - begin);
      if (stateOut) *stateOut = 4;
      ctx->parserState = 4;
      return 0;
    }
  }
  if (state == 6) result = 5;
  if (stateOut) *stateOut = state;
  ctx->parserState = state;
  return result;
}

// Copies the text into the context without a terminator. The source must not lie in the heap text
// held so far, which is freed before the copy.
VkmRc ManifestLoadText(ManifestContext* ctx, const char* text, size_t length) {
  if (ctx->usedLength != 0 && ctx->text == nullptr) {
    ManifestRecord(ctx, "No manifest context available ");
    return VKM_EINTERNAL;
  }
  ManifestFreeEntries(ctx);
  if (length > MANIFEST_INLINE_SIZE) {
    char* p = static_cast<char*>(std::malloc(length + 1));
    if (p == nullptr) {
      ManifestRecord(ctx, "Error in allocation memory for manifest file");
      return VKM_EINTERNAL;
    }
    std::free(ctx->heapText);  // a text loaded before is replaced, not leaked
    ctx->heapText = p;
    ctx->capacity = length + 1;
    ctx->text = p;
  } else {
    std::free(ctx->heapText);
    ctx->heapText = nullptr;
    // Capacity 0 marks the inline buffer; ManifestAppendSignatureBlock relies on this for its
    // limit.
    ctx->capacity = 0;
    ctx->text = ctx->inlineText;
  }
  if (length > 0) std::memcpy(ctx->text, text, length);
  ctx->mode = MANIFEST_MODE_READ;
  ctx->parserState = 0;
  ctx->entryCount = 0;
  ctx->usedLength = length;
  return VKM_OK;
}

VkmRc ManifestAppendSignatureBlock(ManifestContext* ctx, const void* signature, size_t length) {
  // At least the number of Base64 groups needed. For 3000 bytes w is 1001, and the request is 4004
  // + 2 * 62 + 56 = 4184 bytes.
  const size_t w = (length + 4) / 3;
  if (!ManifestGrowBuffer(ctx, 4 * w + 2 * (4 * w / 64) + 56)) return VKM_EPARSE;
  // Computed at each use, since growing the buffer can change the capacity. One byte is kept free.
  auto limit = [&] { return ctx->capacity ? ctx->capacity - 1 : MANIFEST_INLINE_SIZE - 1; };
  const size_t beginLength = std::strlen(MANIFEST_BEGIN_SIGNATURE);
  if (ctx->usedLength + beginLength + 1 > limit()) return VKM_EPARSE;
  std::memcpy(ctx->text + ctx->usedLength, MANIFEST_BEGIN_SIGNATURE, beginLength);
  ctx->text[ctx->usedLength + beginLength] = '\n';
  ctx->usedLength += beginLength + 1;

  const size_t plain = 4 * ((length + 2) / 3);
  const size_t broken = haEncBase64Size(length, 1);
  if (limit() - ctx->usedLength < plain || limit() - ctx->usedLength < broken) {
    if (!ManifestGrowBuffer(ctx, ctx->usedLength)) return VKM_EPARSE;
  }
  const size_t endLength = std::strlen(MANIFEST_END_SIGNATURE);
  size_t written = 0;
  if (limit() - ctx->usedLength < broken + endLength + 1 ||
      haEncBase64UC(signature, length, ctx->text + ctx->usedLength, limit() - ctx->usedLength, &written, 1) != 0) {
    ManifestRecord(ctx, "Error in Base64 Encoder. Buffer too small");
    return VKM_EENCODE;
  }
  ctx->usedLength += written;
  // The END line takes the place of the last newline: "\n" + END, no newline after it.
  if (written > 0) {
    ctx->usedLength -= 1;
    ctx->text[ctx->usedLength++] = '\n';
  }
  std::memcpy(ctx->text + ctx->usedLength, MANIFEST_END_SIGNATURE, endLength);
  ctx->usedLength += endLength;
  if (std::memchr(ctx->text, '\0', (size_t)ctx->usedLength) != nullptr) {
    ManifestRecord(ctx, "Error in Signature Length Calculation");
    return VKM_EINTERNAL;
  }
  return VKM_OK;
}

VkmRc ManifestCheckLocalFile(ManifestFile* record) {
  if (record == nullptr) return VKM_EINVARG;
  ManifestContext* ctx = ManifestResolve(record->context);
  if (record->name == nullptr) {
    ManifestRecord(ctx, "Manifest entry null");
    return VKM_EINVARG;
  }
  // The name has no terminator, so the messages pass its length as precision.
  const int nl = (int)record->nameLength;
  PlatFd file(openLocalFile(record->name, record->nameLength));
  if (!file.valid()) {
    // Fetched at once, before another call can replace the error.
    int code = PlatGetLastError();
    char* sys = ManifestSystemErrorText(code);
    const char* shown = strToAsciiScratch(sys ? sys : " ");
    ManifestRecordF(ctx, 4096, "Local File >%*.*s< was not found. System error code %d. %s", nl, nl, record->name, code,
                    shown);
    std::free(sys);
    return VKM_EFILENOTFOUND;
  }
  haCtx digest;
  if (haInit(&digest, ctx->fileHashAlg) != 0) return VKM_EDIGESTLIB;
  // Static storage keeps 64 KiB off the stack, and thread_local gives each thread its own block.
  static thread_local char block[65536];
  for (;;) {
    size_t got = 0;
    if (!PlatRead(file.get(), block, sizeof block, &got)) {
      int code = PlatGetLastError();
      char* sys = ManifestSystemErrorText(code);
      ManifestRecordF(ctx, 4096, "Local File >%*.*s< was not found. System error code %d. %s", nl, nl, record->name,
                      code, strToAsciiScratch(sys ? sys : " "));
      std::free(sys);
      return VKM_EFILENOTFOUND;
    }
    if (got == 0) break;
    if (haUpdate(&digest, block, (unsigned)got) != 0) return VKM_EDIGESTLIB;
    if (got < sizeof block) break;  // the end of the file
  }
  file.reset();
  if (haFinal(&digest) != 0) return VKM_EDIGESTLIB;
  unsigned char stored[HA_MAX_DIGEST];
  const int ds = digest.digestSize;
  // A missing body line or a different digest size counts as a mismatch, and decoding is then
  // skipped.
  bool equal = record->bodyLine != nullptr && ds == (int)ctx->digestSize;
  if (equal) {
    haHexDecode(record->bodyLine, (size_t)ds, stored);
    equal = std::memcmp(stored, digest.digest, (size_t)ds) == 0;
  }
  if (equal) return VKM_OK;
  ManifestRecordF(ctx, 4096, "Local File >%*.*s< digest is different to manifest", nl, nl, record->name);
  ctx->lastRc = VKM_EDIGEST;
  ctx->errorCategory = MANIFEST_CAT_ERROR;
  return VKM_EDIGEST;
}
