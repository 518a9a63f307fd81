// vkmfile.cpp: per-file digests of the manifest (open, update, close), the body
// line writer, the text buffer growth, the file hash setting, and the entry
// list with its name index.
//
// Lookups by name go through a hash index over the entries, built as entries
// are added, so that opening every file of an archive stays linear in the
// number of files. The index keeps the body order for equal names (first line
// first), which is what a scan from the body start would find.
#include <cstdlib>
#include <cstring>

#include "qovstr.h"
#include "qovu16.h"
#include "vkm_internal.h"

namespace {

uint64_t hashName(const char* p, uint32_t n) {
  uint64_t h = 1469598103934665603ULL;
  for (uint32_t i = 0; i < n; ++i) {
    h ^= (unsigned char)p[i];
    h *= 1099511628211ULL;
  }
  return h ^ (h >> 29);
}

bool entryNameIs(const ManifestContext* ctx, const ManifestEntry& e, const char* name, uint32_t nameLength) {
  return e.nameLength == nameLength && std::memcmp(ctx->text + e.nameOffset, name, nameLength) == 0;
}

// Puts entry `idx` into the index (table has room).
void indexInsert(ManifestContext* ctx, uint32_t idx) {
  ManifestEntry& e = ctx->entries[idx];
  e.nextSameName = 0;
  const uint32_t mask = ctx->nameIndexSize - 1;
  uint32_t slot = (uint32_t)hashName(ctx->text + e.nameOffset, e.nameLength) & mask;
  for (;;) {
    uint32_t v = ctx->nameIndex[slot];
    if (v == 0) {
      ctx->nameIndex[slot] = idx + 1;
      e.chainTail = idx + 1;
      return;
    }
    ManifestEntry& head = ctx->entries[v - 1];
    if (entryNameIs(ctx, head, ctx->text + e.nameOffset, e.nameLength)) {
      ctx->entries[head.chainTail - 1].nextSameName = idx + 1;
      head.chainTail = idx + 1;
      return;
    }
    slot = (slot + 1) & mask;
  }
}

// Brings the index up to date with the entry list; false when memory is short.
bool indexUpdate(ManifestContext* ctx) {
  if (ctx->nameIndexed == ctx->entriesUsed && ctx->nameIndexSize != 0) return true;
  // keep the load factor at most one half
  if ((uint64_t)ctx->entriesUsed * 2 >= ctx->nameIndexSize) {
    uint32_t size = 64;
    while ((uint64_t)size <= (uint64_t)ctx->entriesUsed * 2) size *= 2;
    uint32_t* table = static_cast<uint32_t*>(std::calloc(size, sizeof(uint32_t)));
    if (table == nullptr) return false;
    std::free(ctx->nameIndex);
    ctx->nameIndex = table;
    ctx->nameIndexSize = size;
    ctx->nameIndexed = 0;
  }
  for (; ctx->nameIndexed < ctx->entriesUsed; ++ctx->nameIndexed) indexInsert(ctx, ctx->nameIndexed);
  return true;
}

}  // namespace

bool ManifestAddEntry(ManifestContext* ctx, uint64_t lineOffset, uint64_t nameOffset, uint32_t nameLength,
                      int digestTextLength) {
  if (ctx->entriesUsed == ctx->entriesCapacity) {
    uint32_t cap = ctx->entriesCapacity ? ctx->entriesCapacity * 2 : 256;
    void* p = std::realloc(ctx->entries, (size_t)cap * sizeof(ManifestEntry));
    if (p == nullptr) return false;
    ctx->entries = static_cast<ManifestEntry*>(p);
    ctx->entriesCapacity = cap;
  }
  ManifestEntry& e = ctx->entries[ctx->entriesUsed++];
  e.nameOffset = nameOffset;
  e.nameLength = nameLength;
  e.lineOffset = lineOffset;
  e.digestTextLength = digestTextLength;
  e.nextSameName = 0;
  e.chainTail = 0;
  e.present = 0;
  e.markCursor = 0;
  e.openCursor = 0;
  return true;
}

namespace {

// The next line of a name in body order, following the cursor that the head
// of the name's chain keeps (a name stored twice in the archive accounts for
// two lines of it, the n-th entry of a name for its n-th line); -1 when the
// name is not in the body, or, with lastAgain false, when every line of it was
// taken; with lastAgain true the first line is given again then.
long lookupNext(ManifestContext* ctx, const char* name, uint32_t nameLength, uint32_t ManifestEntry::*cursor,
                bool lastAgain) {
  long first = ManifestLookupName(ctx, name, nameLength);
  if (first < 0) return -1;
  // The index may be missing (no memory): then only the first entry is known.
  if (ctx->nameIndexSize == 0 || ctx->nameIndexed != ctx->entriesUsed) return first;
  // Lines of a name are taken in body order, so the ones left are the tail of
  // its chain: the head keeps where that tail starts, and a name repeated many
  // times costs no more than once per entry.
  ManifestEntry& head = ctx->entries[first];
  if (head.*cursor == UINT32_MAX) return lastAgain ? first : -1;
  uint32_t i = head.*cursor != 0 ? head.*cursor : (uint32_t)first + 1;
  head.*cursor = ctx->entries[i - 1].nextSameName != 0 ? ctx->entries[i - 1].nextSameName : UINT32_MAX;
  return (long)(i - 1);
}

// The first entry of a name not marked present yet, which the caller marks;
// -1 when the name is not in the body; the first entry when every one of it is
// marked.
long lookupUnmarked(ManifestContext* ctx, const char* name, uint32_t nameLength) {
  return lookupNext(ctx, name, nameLength, &ManifestEntry::markCursor, true);
}

// A name as the manifest holds it: UTF-8 (bytes that are not valid UTF-8 taken
// as the internal Latin-1 code page), '/' separators. False when it cannot be
// converted.
bool manifestName(const char* name, unsigned nameLength, char* out, size_t room, size_t* produced) {
  if (Utf8IsWellFormed(name, nameLength)) {
    std::memcpy(out, name, nameLength);
    *produced = nameLength;
  } else {
    char* o = out;
    const char* in = name;
    if (UcnToUtf8nCP(nullptr, &o, out + room - 1, &in, name + nameLength) != 0) return false;
    *produced = (size_t)(o - out);
  }
  for (size_t i = 0; i < *produced; ++i)
    if (out[i] == '\\') out[i] = '/';
  return true;
}

}  // namespace

VkmRc ManifestMarkPresent(ManifestContext* ctx, const char* name, unsigned nameLength) {
  ctx = ManifestResolve(ctx);
  if (name == nullptr || nameLength == 0 || ctx->entryCount == 0 || ctx->mode != MANIFEST_MODE_READ)
    return VKM_EFILENOTFOUND;
  const size_t room = 3 * (size_t)nameLength + 3;
  char* converted = static_cast<char*>(std::malloc(room));
  if (converted == nullptr) return VKM_ENOMEM;
  size_t produced = 0;
  VkmRc rc = VKM_ECONV;
  if (manifestName(name, nameLength, converted, room, &produced)) {
    long idx = lookupUnmarked(ctx, converted, (uint32_t)produced);
    rc = idx >= 0 ? VKM_OK : VKM_EFILENOTFOUND;
    if (idx >= 0) ctx->entries[idx].present = 1;
  }
  std::free(converted);
  return rc;
}

VkmRc ManifestCheckAllPresent(ManifestContext* ctx) {
  return ManifestCheckPresentIf(ctx, nullptr, nullptr);
}

VkmRc ManifestCheckPresentIf(ManifestContext* ctx, bool (*wanted)(const char* name, uint32_t nameLength, void* user),
                             void* user) {
  ctx = ManifestResolve(ctx);
  // Every entry is named up to a limit; beyond it a count says how many more.
  const uint32_t named = 16;
  uint32_t missing = 0;
  const uint32_t n = ctx->entriesUsed < ctx->entryCount ? ctx->entriesUsed : ctx->entryCount;
  for (uint32_t i = 0; i < n; ++i) {
    const ManifestEntry& e = ctx->entries[i];
    if (e.present) continue;
    if (wanted != nullptr && !wanted(ctx->text + e.nameOffset, e.nameLength, user)) continue;
    if (++missing <= named)
      ManifestRecordF(ctx, 4096, "File >%*.*s< of the manifest was not found in the archive", (int)e.nameLength,
                      (int)e.nameLength, ctx->text + e.nameOffset);
  }
  if (missing == 0) return VKM_OK;
  if (missing > named)
    ManifestRecordF(ctx, 256, "%u more files of the manifest were not found in the archive", missing - named);
  ctx->lastRc = VKM_EDIGEST;
  ctx->errorCategory = MANIFEST_CAT_ERROR;
  return VKM_EDIGEST;
}

long ManifestLookupName(ManifestContext* ctx, const char* name, uint32_t nameLength) {
  if (ctx->entriesUsed == 0 || ctx->text == nullptr) return -1;
  if (!indexUpdate(ctx)) {
    // no memory for the index: a plain walk still gives the answer
    for (uint32_t i = 0; i < ctx->entriesUsed; ++i)
      if (entryNameIs(ctx, ctx->entries[i], name, nameLength)) return (long)i;
    return -1;
  }
  const uint32_t mask = ctx->nameIndexSize - 1;
  uint32_t slot = (uint32_t)hashName(name, nameLength) & mask;
  for (;;) {
    uint32_t v = ctx->nameIndex[slot];
    if (v == 0) return -1;
    if (entryNameIs(ctx, ctx->entries[v - 1], name, nameLength)) return (long)(v - 1);
    slot = (slot + 1) & mask;
  }
}

void ManifestFreeEntries(ManifestContext* ctx) {
  std::free(ctx->entries);
  ctx->entries = nullptr;
  ctx->entriesUsed = ctx->entriesCapacity = 0;
  std::free(ctx->nameIndex);
  ctx->nameIndex = nullptr;
  ctx->nameIndexSize = ctx->nameIndexed = 0;
}

void ManifestSetHashAlg(ManifestContext* ctx, const char* text, int textLength, const char* name) {
  ctx = ManifestResolve(ctx);
  ctx->fileHashAlg = 0;
  ctx->digestSize = 0;
  int id = 0;
  if (name != nullptr && text == nullptr) {
    id = haAlgFromName(name, std::strlen(name));
  } else if (text != nullptr) {
    while (textLength > 0 && *text == ' ') {
      ++text;
      --textLength;
    }
    id = textLength > 0 ? haAlgFromName(text, (size_t)textLength) : 0;
  }
  if (id == 0) {
    ManifestRecord(ctx, "Invalid file hash algorithm supplied");
    return;
  }
  ctx->fileHashAlg = id;
  ctx->digestSize = (uint32_t)haAlgDigestSize(id);
}

bool ManifestGrowBuffer(ManifestContext* ctx, uint64_t need) {
  if (ctx == nullptr) return false;
  const bool inlineInUse = ctx->capacity == 0;
  const uint64_t limit = inlineInUse ? MANIFEST_INLINE_SIZE : ctx->capacity;
  uint64_t newCapacity;
  if (need > 0) {
    if (ctx->usedLength + need < limit) return true;
    newCapacity = inlineInUse ? need + 131072 : need + 2 * ctx->capacity;
  } else {
    newCapacity = inlineInUse ? 131072 : 2 * ctx->capacity;
  }
  if (newCapacity < ctx->usedLength + need + 1) newCapacity = ctx->usedLength + need + 1;
  char* p = static_cast<char*>(std::realloc(ctx->heapText, (size_t)newCapacity));
  if (p == nullptr) {
    ManifestRecord(ctx, "No memory allocated for manifest buffer");
    return false;
  }
  if (inlineInUse) {
    if (ctx->text != nullptr && ctx->usedLength > 0) std::memcpy(p, ctx->text, (size_t)ctx->usedLength);
    ctx->inlineText[0] = '\0';
  }
  ctx->heapText = p;
  ctx->text = p;
  ctx->capacity = newCapacity;
  return true;
}

int ManifestWriteEntry(char* textBuffer, uint64_t* usedLength, ManifestFile* file) {
  if (textBuffer == nullptr || usedLength == nullptr || file == nullptr || file->name == nullptr ||
      file->context == nullptr)
    return VKM_EINVARG;
  // The length field holds four hexadecimal digits; a longer name cannot be read back.
  if (file->nameLength > 0xFFFF) return VKM_EINVARG;
  ManifestContext* ctx = file->context;
  const int digestSize = file->digest.digestSize;
  char* o = textBuffer + *usedLength;
  const uint64_t lineOffset = *usedLength;
  haHexEncode(file->digest.digest, (size_t)digestSize, o);
  o += 2 * digestSize;
  *o++ = ' ';
  for (int shift = 12; shift >= 0; shift -= 4) *o++ = haHexDigitsLower[(file->nameLength >> shift) & 15];
  *o++ = ' ';
  const uint64_t nameOffset = lineOffset + (uint64_t)(o - (textBuffer + lineOffset));
  std::memcpy(o, file->name, file->nameLength);
  o += file->nameLength;
  *o++ = '\n';
  const uint64_t lineLength = (uint64_t)(o - (textBuffer + lineOffset));
  ctx->bodyLength += lineLength;
  *usedLength += lineLength;
  ctx->entryCount++;
  ManifestAddEntry(ctx, lineOffset, nameOffset, file->nameLength, 2 * digestSize);
  return VKM_OK;
}

namespace {

// Releases what an open record holds after a failure.
void dropRecord(ManifestFile* file) {
  if (file->name != nullptr) {
    haFinal(&file->digest);
    std::free(file->name);
    file->name = nullptr;
    file->nameLength = 0;
  }
}

}  // namespace

VkmRc ManifestOpenFile(ManifestContext* ctx, ManifestFile* file, const char* name, unsigned nameLength, int) {
  ctx = ManifestResolve(ctx);
  if (file == nullptr) {
    if (ctx->errorText == nullptr) ManifestRecord(ctx, "Manifest context handle null");
    return ManifestKeepRc(ctx, VKM_EINVARG);
  }
  std::memset(static_cast<void*>(file), 0, sizeof *file);
  if (name == nullptr || nameLength == 0) {
    if (ctx->errorText == nullptr) ManifestRecord(ctx, "Invalid empty input file name passed");
    return ManifestKeepRc(ctx, VKM_EINVARG);
  }
  const size_t room = 3 * (size_t)nameLength + 3;
  file->name = static_cast<char*>(std::malloc(room));
  if (file->name == nullptr) {
    ManifestRecord(ctx, "No Memory for ManifestOpenFile");
    return ManifestKeepRc(ctx, VKM_ENOMEM);
  }
  file->context = ctx;

  // Names on this platform are UTF-8 already; only bytes that are not valid
  // UTF-8 are taken as the internal Latin-1 code page and converted.
  size_t produced = 0;
  if (!manifestName(name, nameLength, file->name, room, &produced)) {
    ManifestRecord(ctx, "Error in UcnToUtf8nCP");
    VKM_TRACE_ERR("Error in UcnToUtf8nCP %d", 1);
    std::free(file->name);
    file->name = nullptr;
    return ManifestKeepRc(ctx, VKM_ECONV);
  }
  file->name[produced] = '\0';
  file->nameLength = (uint32_t)produced;
  file->byteCount = 0;

  int hrc = haInit(&file->digest, ctx->fileHashAlg);
  if (hrc != 0) {
    ManifestRecord(ctx, "Error in haInit");
    VKM_TRACE_ERR("Error in haInit %d, Hash AlgId %d", hrc, ctx->fileHashAlg);
    dropRecord(file);
    return ManifestKeepRc(ctx, VKM_EDIGESTLIB);
  }

  if (ctx->usedLength == 0) {
    VkmRc rc = ManifestWriteHeader(ctx);
    if (rc != VKM_OK) {
      dropRecord(file);
      return ManifestKeepRc(ctx, rc);
    }
    return VKM_OK;
  }
  if (ctx->mode == MANIFEST_MODE_WRITE) return VKM_OK;

  // Read mode: find the file's body line. Entries of one name are checked
  // against its lines in order: the n-th against the n-th, so that the entries
  // of a name written twice (a file appended again) cannot stand in for each
  // other, and one more entry of the name than it has lines is not signed.
  long idx =
      ctx->entryCount != 0 ? lookupNext(ctx, file->name, file->nameLength, &ManifestEntry::openCursor, false) : -1;
  if (idx >= 0) {
    file->partialSearch = 0;
    file->bodyLine = ctx->text + ctx->entries[idx].lineOffset;
    return VKM_OK;
  }
  ManifestRecordF(ctx, 4096, "File%s>%*.*s< was not found in manifest", " ", (int)file->nameLength,
                  (int)file->nameLength, file->name);
  ctx->errorCategory = MANIFEST_CAT_ERROR;
  dropRecord(file);
  return ManifestKeepRc(ctx, VKM_EFILENOTFOUND);
}

VkmRc ManifestUpdateFile(ManifestFile* file, const char* data, unsigned length) {
  if (file == nullptr) return VKM_EINVARG;
  if (file->context == nullptr) return VKM_OK;
  ManifestContext* ctx = file->context;
  if (file->name == nullptr) {
    if (ctx->errorText == nullptr) ManifestRecord(ctx, "File (update) (name is null) not found in manifest");
    return ManifestKeepRc(ctx, VKM_EFILENOTFOUND);
  }
  int hrc = haUpdate(&file->digest, data, length);
  if (hrc == 0) {
    file->byteCount += length;
    return VKM_OK;
  }
  ManifestRecord(ctx, "Error in haUpdate");
  VKM_TRACE_ERR("Error in haUpdate %d", hrc);
  dropRecord(file);
  file->byteCount = 0;
  return ManifestKeepRc(ctx, VKM_EDIGESTLIB);
}

VkmRc ManifestCloseFile(ManifestFile* file) {
  if (file == nullptr || file->context == nullptr) return VKM_EINVARG;
  ManifestContext* ctx = file->context;
  if (file->name == nullptr) {
    if (ctx->errorText == nullptr) {
      ManifestRecord(ctx, "File (close) (name is null) not found in manifest");
      VKM_TRACE(2, "File not found in manifest");
    }
    return ManifestKeepRc(ctx, VKM_EFILENOTFOUND);
  }
  VkmRc result = VKM_OK;
  int hrc = haFinal(&file->digest);
  if (hrc != 0) {
    ManifestRecord(ctx, "Error in haFinal");
    VKM_TRACE_ERR("Error in haFinal %d", hrc);
    result = VKM_EDIGESTLIB;
  } else if (ctx->usedLength != 0 && ctx->mode != MANIFEST_MODE_WRITE) {
    unsigned char stored[HA_MAX_DIGEST];
    const int ds = file->digest.digestSize;
    bool equal = file->bodyLine != nullptr && ds == (int)ctx->digestSize;
    if (equal) {
      haHexDecode(file->bodyLine, (size_t)ds, stored);
      equal = std::memcmp(stored, file->digest.digest, (size_t)ds) == 0;
    }
    if (equal) {
      VKM_TRACE(3, "VKM: Hash found for entry >%*.*s< \n", (int)file->nameLength, (int)file->nameLength, file->name);
    } else if (file->partialSearch == 1 && ManifestFindPartial(ctx, file)) {
      VKM_TRACE(3, "VKM: Hash found for (partial search) entry >%*.*s< \n", (int)file->nameLength,
                (int)file->nameLength, file->name);
    } else {
      ManifestRecordF(ctx, 4096, "Digest of file >%*.*s< is not correct", (int)file->nameLength, (int)file->nameLength,
                      file->name);
      ctx->lastRc = VKM_EDIGEST;
      ctx->errorCategory = MANIFEST_CAT_ERROR;
      result = VKM_EDIGEST;
    }
  } else {
    const uint64_t need = (uint64_t)file->nameLength + 2 * (uint64_t)file->digest.digestSize + 8;
    if (!ManifestGrowBuffer(ctx, need)) {
      result = VKM_EPARSE;
    } else if (ManifestWriteEntry(ctx->text, &ctx->usedLength, file) != VKM_OK) {
      ManifestRecordF(ctx, 4096, "Write entry in manifest for file >%*.*s< failed", (int)file->nameLength,
                      (int)file->nameLength, file->name);
      result = VKM_EINTERNAL;
    }
  }
  ManifestKeepRc(ctx, result);
  std::free(file->name);
  file->name = nullptr;
  file->nameLength = 0;
  return result;
}

void ManifestReleaseFile(ManifestFile* file) {
  if (file == nullptr) return;
  std::free(file->name);
  file->name = nullptr;
  file->nameLength = 0;
  file->byteCount = 0;
  file->bodyLine = nullptr;
}

bool ManifestFindPartial(ManifestContext* ctx, ManifestFile* file) {
  if (ctx == nullptr || ctx->entries == nullptr || ctx->entriesUsed == 0 || ctx->entryCount == 0 || file == nullptr ||
      file->name == nullptr)
    return false;
  const int ds = file->digest.digestSize;
  if (ds != (int)ctx->digestSize) return false;
  auto digestMatches = [&](const ManifestEntry& e) {
    unsigned char stored[HA_MAX_DIGEST];
    haHexDecode(ctx->text + e.lineOffset, (size_t)ds, stored);
    return std::memcmp(stored, file->digest.digest, (size_t)ds) == 0;
  };
  const uint32_t n = ctx->entriesUsed < ctx->entryCount ? ctx->entriesUsed : ctx->entryCount;
  for (uint32_t i = 0; i < n; ++i) {
    const ManifestEntry& e = ctx->entries[i];
    const char* en = ctx->text + e.nameOffset;
    if (e.nameLength == file->nameLength && std::memcmp(en, file->name, e.nameLength) == 0) {
      if (digestMatches(e)) return true;
      continue;
    }
    if (file->partialSearch == 1) {
      bool suffix;
      if (e.nameLength > file->nameLength)
        suffix = std::memcmp(en + (e.nameLength - file->nameLength), file->name, file->nameLength) == 0;
      else
        suffix = std::memcmp(file->name + (file->nameLength - e.nameLength), en, e.nameLength) == 0;
      if (suffix && digestMatches(e)) return true;
    }
  }
  return false;
}
