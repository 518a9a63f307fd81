// Fuzz target: ArchiveFile walking an archive of arbitrary bytes. Every entry is read, each data
// block of every other entry is fetched (and asked of a decode-ahead reading on beside the walk),
// the rest is skipped. Bad input must end in a CExcept of
// the archive tool, never in a crash, a hang or an out-of-bounds access.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app_context.h"
#include "archive_file.h"
#include "command.h"
#include "decode_ahead.h"
#include "dir_entry.h"
#include "except.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string path = [] {
    char tmpl[] = "/tmp/fuzz_zun_archive_XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd >= 0) close(fd);
    return std::string(tmpl);
  }();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  static std::vector<uint8_t> buffer(zunfmt::kBlockLimit);
  try {
    ArchiveFile archive(FrontToolContext(), path, kOpenRead);
    DecodeAhead ahead(archive.GetStream().Handle(), 2, size % 2 == 1);
    size_t index = 0;
    for (CDirEntry* entry = archive.ReadFirstEntry(); entry != nullptr; entry = archive.ReadNextEntry(), ++index) {
      if (index % 2 == 1 && entry->Header().Size() != 0) {
        uint32_t length = 0, checksum = 0;
        bool compressed = false;
        for (;;) {
          uint64_t offset = 0;
          bool placed = archive.Tell(offset);
          bool more = archive.GetEntryData(buffer.data(), zunfmt::kBlockLimit, length, checksum, compressed);
          DecodedBlock decoded;
          if (placed && compressed && ahead.Take(offset, buffer.data(), length, more, decoded) &&
              decoded.length > zunfmt::kChunkSize)
            __builtin_trap();
          if (!more) break;
        }
      }
    }
  } catch (const CExcept&) {
  }
  DestroyAppContext();
  return 0;
}
