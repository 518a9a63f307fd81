// vkmcompare.cpp: comparison of two manifests, and of a manifest with an
// external manifest file.
//
// Identical bodies are settled by one byte comparison. Otherwise every external
// line is matched against a distinct internal line of the same name and digest
// (a duplicated line cannot stand in for a missing one), through hash maps, so
// the cost stays linear in the number of lines.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cctype>
#include <string>
#include <unordered_map>

#include "qovstr.h"
#include "vkm_internal.h"

int ManifestFindEntry(ManifestContext* ctx, ManifestFile* record) {
  if (ctx == nullptr || record == nullptr || record->name == nullptr || ctx->entryCount == 0) return VKM_EINTERNAL;
  long idx = ManifestLookupName(ctx, record->name, record->nameLength);
  if (idx < 0) return VKM_EFILENOTFOUND;
  record->bodyLine = ctx->text + ctx->entries[idx].lineOffset;
  record->partialSearch = 0;
  return VKM_OK;
}

namespace {

VkmRc fail(ManifestContext* ctx, VkmRc rc) {
  ManifestKeepRc(ctx, rc);
  ctx->errorCategory = MANIFEST_CAT_ERROR;
  return rc;
}

}  // namespace

VkmRc ManifestCompare(ManifestContext* ctx, ManifestContext* other) {
  ctx = ManifestResolve(ctx);
  if (other == nullptr) {
    ManifestRecord(ctx, "Invalid null argument passed for the manifest handle");
    return fail(ctx, VKM_EINVARG);
  }
  if (ctx->fileHashAlg != other->fileHashAlg) {
    ManifestRecord(ctx, "The file hash algorithms are not equal");
    return fail(ctx, VKM_EBODY_NOT_EQUAL);
  }
  // A manifest still being written has no empty line after its body yet; a
  // finished copy has it, and may have one more.
  if (other->bodyLength < ctx->bodyLength || other->bodyLength > ctx->bodyLength + 2) {
    ManifestRecordF(ctx, 256, "Incompatible content length of the internal(%d) and external(%d) manifest",
                    (int)ctx->bodyLength, (int)other->bodyLength);
    return fail(ctx, VKM_EBODY_NOT_EQUAL);
  }
  const uint64_t common = ctx->bodyLength;
  const bool haveText = ctx->text != nullptr && other->text != nullptr &&
                        ctx->headerLength + common <= ctx->usedLength &&
                        other->headerLength + common <= other->usedLength;
  if (haveText && std::memcmp(ctx->text + ctx->headerLength, other->text + other->headerLength, (size_t)common) == 0)
    return VKM_OK;
  if (ctx->entryCount == 0 && other->entryCount == 0) {
    ManifestRecord(ctx, "No manifest files found");
    return fail(ctx, VKM_EBODY_NOT_EQUAL);
  }
  if (ctx->entryCount != other->entryCount) {
    ManifestRecordF(ctx, 256, "Different size of files in the internal(%d) and external(%d) manifest",
                    (int)ctx->entryCount, (int)other->entryCount);
    return fail(ctx, VKM_EBODY_NOT_EQUAL);
  }
  if (other->text == nullptr || other->bodyStart == 0) {
    ManifestRecord(ctx, "The external manifest body could not be read");
    return fail(ctx, VKM_EBODY_NOT_EQUAL);
  }

  // Internal lines not yet matched, by name and digest (digest in lower case),
  // and by name alone to tell a differing digest from a missing name.
  const size_t digestChars = 2 * (size_t)ctx->digestSize;
  std::unordered_map<std::string, uint32_t> freeByLine;
  std::unordered_map<std::string, uint32_t> freeByName;
  auto lineKey = [&](const char* line, const char* name, uint32_t nameLength) {
    std::string key(line, digestChars);
    for (char& ch : key) ch = (char)std::tolower((unsigned char)ch);
    key.push_back(' ');
    key.append(name, nameLength);
    return key;
  };
  try {
    for (uint32_t i = 0; i < ctx->entriesUsed; ++i) {
      const ManifestEntry& e = ctx->entries[i];
      const char* name = ctx->text + e.nameOffset;
      ++freeByLine[lineKey(ctx->text + e.lineOffset, name, e.nameLength)];
      ++freeByName[std::string(name, e.nameLength)];
    }
  } catch (...) {
    ManifestRecord(ctx, "The manifest content is not equal");
    return fail(ctx, VKM_EBODY_NOT_EQUAL);
  }

  uint64_t endOff = other->bodyStart + other->bodyLength;
  if (endOff > other->usedLength) endOff = other->usedLength;
  const char* end = other->text + endOff;
  const char* p = other->text + other->bodyStart;
  uint32_t compared = 0;
  for (; compared < other->entryCount && p < end; ++compared) {
    const char* name;
    uint32_t nameLength;
    if (*p == '\n') break;  // the body ended before its count
    if (!ManifestSplitLine(p, end, other->digestSize, &name, &nameLength) ||
        2 * (size_t)other->digestSize < digestChars) {
      ManifestRecord(ctx, "The external manifest body could not be read");
      return fail(ctx, VKM_EBODY_NOT_EQUAL);
    }
    auto byName = freeByName.find(std::string(name, nameLength));
    if (byName == freeByName.end() || byName->second == 0) {
      ManifestRecordF(ctx, 4096, "External file >%*.*s< was not found in the internal manifest", (int)nameLength,
                      (int)nameLength, name);
      return fail(ctx, VKM_EFILENOTFOUND);
    }
    auto byLine = freeByLine.find(lineKey(p, name, nameLength));
    if (byLine == freeByLine.end() || byLine->second == 0) {
      ManifestRecordF(ctx, 4096, "External manifest file >%*.*s< digest is different to internal manifest",
                      (int)nameLength, (int)nameLength, name);
      ctx->lastRc = VKM_EDIGEST;
      return fail(ctx, VKM_EDIGEST);
    }
    --byLine->second;
    --byName->second;
    p = name + nameLength + 1;
  }
  if (compared < other->entryCount) {
    ManifestRecord(ctx, "The manifest content is not equal");
    return fail(ctx, VKM_EBODY_NOT_EQUAL);
  }
  return VKM_OK;
}

VkmRc ManifestCompareExternal(ManifestContext* ctx, const char* path) {
  ctx = ManifestResolve(ctx);
  if (path == nullptr) {
    ManifestRecord(ctx, "Invalid null argument passed for the manifest file name");
    return fail(ctx, VKM_EINVARG);
  }
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) {
    int code = errno;
    char* sys = ManifestSystemErrorText(code);
    ManifestRecordF(ctx, 4096, "External manifest file >%s< could not be opened. System error code >%d< >%s<", path,
                    code, sys ? sys : " ");
    std::free(sys);
    return fail(ctx, VKM_EFILENOTFOUND);
  }
  long size = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
  if (size < 0 || std::fseek(f, 0, SEEK_SET) != 0) {
    int code = errno;
    std::fclose(f);
    char* sys = ManifestSystemErrorText(code);
    ManifestRecordF(ctx, 4096, "External manifest file >%s< could not be opened. System error code >%d< >%s<", path,
                    code, sys ? sys : " ");
    std::free(sys);
    return fail(ctx, VKM_EFILENOTFOUND);
  }
  char* buf = static_cast<char*>(std::malloc((size_t)size + 2));
  if (buf == nullptr) {
    std::fclose(f);
    ManifestRecord(ctx, "Not able to allocate memory for the buffer of external manifest file");
    return fail(ctx, VKM_ENOMEM);
  }
  size_t got = size > 0 ? std::fread(buf, 1, (size_t)size, f) : 0;
  std::fclose(f);

  auto* tmp = static_cast<ManifestContext*>(std::calloc(1, sizeof(ManifestContext)));
  if (tmp == nullptr) {
    std::free(buf);
    ManifestRecord(ctx, "Not able to allocate memory for the buffer of external manifest file");
    return fail(ctx, VKM_ENOMEM);
  }
  tmp->heapText = buf;
  tmp->capacity = (uint64_t)size + 2;
  tmp->text = buf;
  // A file that ends right after its last body line parses as if the empty
  // line that ends the body were there: the added newlines are part of the
  // parsed text.
  uint64_t used = got;
  buf[used++] = '\n';
  if (got == 0 || buf[got - 1] != '\n') buf[used++] = '\n';
  tmp->usedLength = used;
  tmp->mode = MANIFEST_MODE_READ;

  VkmRc rc;
  int prc = ManifestParse(tmp, nullptr, 0);
  if (prc != 0) {
    if (tmp->errorText != nullptr) {
      VKM_TRACE_ERR("%s", tmp->errorText);
      ManifestRecord(ctx, tmp->errorText);
    } else {
      ManifestRecord(ctx, "Error while parsing the external manifest");
    }
    rc = fail(ctx, VKM_EPARSE);
  } else {
    rc = ManifestCompare(ctx, tmp);
    if (rc != VKM_OK) fail(ctx, rc);
  }
  ManifestFree(tmp);
  std::free(tmp);
  return rc;
}
