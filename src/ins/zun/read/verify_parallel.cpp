// Reading an entry's blocks with the decoding workers: the ordered walk.
#include "verify_parallel.h"

#include <string>
#include <vector>

#include "archive_file.h"
#include "decode_ahead.h"
#include "dir_entry.h"
#include "except.h"
#include "qovcrc.h"
#include "qovcs.h"
#include "qovmanifest.h"

namespace {

using namespace zunfmt;

constexpr int kDecompressHandle = 301;

// The walk's own block and output buffers, made once per thread that walks.
struct WalkBuffers {
  std::vector<uint8_t> block = std::vector<uint8_t>(kBlockLimit);
  std::vector<uint8_t> output = std::vector<uint8_t>(kChunkSize);
};

WalkBuffers& Buffers() {
  thread_local WalkBuffers buffers;
  return buffers;
}

// Takes produced bytes: the size guard, the checksum (given, or computed here), the digest.
void Take(CDirEntry& entry, VerifyTally& tally, const uint8_t* data, uint32_t length, const uint32_t* crcFromZero) {
  // More data than the header says: damage of the archive, as the one-by-one reader reports it.
  if (length > tally.expected - tally.produced)
    throw CReadExcept(tally.archivePath != nullptr ? *tally.archivePath : entry.GetName());
  tally.produced += length;
  if (crcFromZero == nullptr)
    tally.computed = QovCrc32Update(tally.computed, data, length);
  else if (tally.computed == 0)
    tally.computed = *crcFromZero;  // nothing to shift: the first block of most entries
  else
    tally.computed = QovCrc32Combine(tally.computed, *crcFromZero, length);
  if (tally.hash) ManifestUpdateFile(entry.GetHashContext(), reinterpret_cast<const char*>(data), length);
  if (tally.sink != nullptr && length > 0) tally.sink(tally.sinkContext, data, length);
}

[[noreturn]] void ThrowDecomp(CDirEntry& entry, int rc) {
  throw CDecompExcept(entry.GetName() + " (cslib error " + std::to_string(rc) + ")");
}

// One data unit, as the one-by-one reader takes it; a stream's first block may come decoded.
void CheckUnit(CDirEntry& entry, ArchiveFile& archive, DecodeAhead* ahead, VerifyTally& tally) {
  WalkBuffers& buffers = Buffers();
  bool first = true;
  const uint8_t* input = nullptr;
  uint32_t inputLength = 0;
  int last = 0;
  for (;;) {
    if (last != CSR_OUTPUT_FULL) {
      if (tally.lastBlockRead) throw CChecksumExcept(entry.GetName());
      uint64_t offset = 0;
      bool placed = first && ahead != nullptr && archive.Tell(offset);
      uint32_t length = 0;
      bool compressed = false;
      bool more = archive.GetEntryData(buffers.block.data(), kBlockLimit, length, tally.stored, compressed);
      tally.lastBlockRead = !more;
      if (!compressed) {
        Take(entry, tally, buffers.block.data(), length, nullptr);
        return;
      }
      input = buffers.block.data();
      inputLength = length;
      DecodedBlock decoded;
      if (placed && ahead->Take(offset, input, inputLength, more, decoded)) {
        Take(entry, tally, decoded.data, decoded.length, &decoded.crc);
        return;
      }
    }
    int rc = 0;
    if (first) {
      if (cs_trace_func == nullptr) cs_trace_func = CsTraceToFile;
      rc = CsReserveHandle(kDecompressHandle);
    }
    unsigned consumed = 0;
    unsigned produced = 0;
    if (rc >= 0)
      rc = CsRDecompress(kDecompressHandle, input, static_cast<int>(inputLength), buffers.output.data(),
                         static_cast<int>(kChunkSize), first ? CS_OPT_NEW_STREAM : 0, &consumed, &produced);
    if (rc < 0) ThrowDecomp(entry, rc);
    if (consumed > inputLength || produced > kChunkSize) ThrowDecomp(entry, rc);
    Take(entry, tally, buffers.output.data(), produced, nullptr);
    if (rc == CSR_STREAM_DONE) return;
    if (rc == CSR_OUTPUT_FULL && consumed == 0 && produced == 0) ThrowDecomp(entry, rc);
    input += consumed;
    inputLength -= consumed;
    last = rc;
    first = false;
  }
}

}  // namespace

bool CanVerifyInParallel(bool writing, bool backup, uint64_t size) {
  return !writing && !backup && size > 0 && cs_trace_level == 0;
}

void VerifyBlocksInParallel(CDirEntry& entry, ArchiveFile& archive, VerifyTally& tally) {
  DecodeAhead* ahead = archive.DecodeAheadForWalk();
  while (!tally.lastBlockRead) CheckUnit(entry, archive, ahead, tally);
}
