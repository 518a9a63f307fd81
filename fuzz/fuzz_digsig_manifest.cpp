// Fuzz target: the signed-manifest text as it comes out of an archive or an external file. The
// parser runs on a buffer of exactly the input's size (a read past it is caught), then the
// verification road runs on the same text up to the point where the crypto library would be
// needed (a stand-in library that loads but has no functions). Damage must end in a return code.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qovmanifest.h"

namespace {

int Load(const char*) {
  return 0;
}
int Version(int* level) {
  *level = 35;
  return 0;
}
int TableLoaded() {
  return 1;
}
void Unload() {}
const ManifestLibraryOps kLibrary = {Load, Version, TableLoaded, Unload};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    ManifestSetLibraryOps(&kLibrary);
    return true;
  }();
  (void)ready;
  if (size > (1u << 20)) return 0;

  {
    ManifestContext* c = new ManifestContext();
    if (ManifestInit(c, nullptr, nullptr, nullptr, nullptr) == VKM_OK) {
      char* text = static_cast<char*>(std::malloc(size != 0 ? size : 1));
      if (size != 0) std::memcpy(text, data, size);
      c->heapText = c->text = text;
      c->capacity = c->usedLength = size;
      c->mode = MANIFEST_MODE_READ;
      int state = 0;
      if (ManifestParse(c, &state, 0) == 0) {
        // Every parsed name is found again through the name index.
        for (uint32_t i = 0; i < c->entriesUsed; ++i) {
          ManifestFile record;
          std::memset(static_cast<void*>(&record), 0, sizeof record);
          record.name = c->text + c->entries[i].nameOffset;
          record.nameLength = c->entries[i].nameLength;
          record.context = c;
          if (ManifestFindEntry(c, &record) == VKM_EFILENOTFOUND) std::abort();
        }
      }
    }
    ManifestFree(c);
    delete c;
  }
  {
    ManifestContext* c = new ManifestContext();
    if (ManifestInit(c, nullptr, nullptr, nullptr, nullptr) == VKM_OK) {
      std::vector<char> text(data, data + size);
      ManifestVerify(c, text.data(), static_cast<unsigned>(text.size()), nullptr, nullptr, nullptr, 0, 0, nullptr,
                     nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    ManifestFree(c);
    delete c;
  }
  return 0;
}
