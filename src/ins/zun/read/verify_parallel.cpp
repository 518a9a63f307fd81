// Reading an entry's blocks with the decoding workers: the ordered walk.
#include "verify_parallel.h"

#include <string>
#include <vector>

#include "archive_file.h"
#include "decode_ahead.h"
#include "dir_entry.h"
#include "entry_data.h"
#include "except.h"
#include "qovcrc.h"
#include "qovcs.h"
#include "qovmanifest.h"

namespace {

using namespace zunfmt;

// The walk's own block and output buffers, made once per thread that walks.
struct WalkBuffers {
  std::vector<uint8_t> block = std::vector<uint8_t>(kBlockLimit);
  std::vector<uint8_t> output = std::vector<uint8_t>(kChunkSize);
};

WalkBuffers& Buffers() {
  thread_local WalkBuffers buffers;
  return buffers;
}

// The walk's sink: the size guard, the checksum (given, or computed here), the digest, the sink
// of the tally. Failures leave as they are: the caller undoes the output.
class TallySink final : public UnitSink {
 public:
  TallySink(CDirEntry& entry, ArchiveFile& archive, VerifyTally& tally)
      : entry_(entry), archive_(archive), tally_(tally) {}

  void Take(const uint8_t* data, uint32_t length, const uint32_t* crcFromZero) override {
    // More data than the header says: damage of the archive, as the one-by-one reader reports it.
    if (length > tally_.expected - tally_.produced) RefuseDamagedEntry(archive_);
    tally_.produced += length;
    if (crcFromZero == nullptr)
      tally_.computed = QovCrc32Update(tally_.computed, data, length);
    else if (tally_.computed == 0)
      tally_.computed = *crcFromZero;  // nothing to shift: the first block of most entries
    else
      tally_.computed = QovCrc32Combine(tally_.computed, *crcFromZero, length);
    if (tally_.hash) ManifestUpdateFile(entry_.GetHashContext(), reinterpret_cast<const char*>(data), length);
    if (tally_.sink != nullptr && length > 0) tally_.sink(tally_.sinkContext, data, length);
  }
  void Failing(int) override {}

 private:
  CDirEntry& entry_;
  ArchiveFile& archive_;
  VerifyTally& tally_;
};

}  // namespace

bool CanVerifyInParallel(bool writing, bool backup, uint64_t size) {
  return !writing && !backup && size > 0 && cs_trace_level == 0;
}

void ReadDataUnit(CDirEntry& entry, ArchiveFile& archive, DecodeAhead* ahead, const UnitBuffers& buffers,
                  uint32_t& stored, bool& lastBlockRead, UnitSink& sink) {
  bool first = true;
  const uint8_t* input = nullptr;
  uint32_t inputLength = 0;
  int last = 0;
  // Leaves with the unit's decompression error; the sink undoes its output first.
  auto fail = [&](int rc) {
    sink.Failing(kExitDecompress);
    throw CslibError(entry.GetName(), rc);
  };
  for (;;) {
    if (last != CSR_OUTPUT_FULL) {
      if (lastBlockRead) {
        // The stream wants more input than the chain holds.
        sink.Failing(kExitChecksum);
        throw CChecksumExcept(entry.GetName());
      }
      uint64_t offset = 0;
      bool placed = first && ahead != nullptr && archive.Tell(offset);
      uint32_t length = 0;
      bool compressed = false;
      bool more = archive.GetEntryData(buffers.block, kBlockLimit, length, stored, compressed);
      lastBlockRead = !more;
      if (!compressed) {
        sink.Take(buffers.block, length, nullptr);
        return;
      }
      input = buffers.block;
      inputLength = length;
      DecodedBlock decoded;
      if (placed && ahead->Take(offset, input, inputLength, more, decoded)) {
        sink.Take(decoded.data, decoded.length, &decoded.crc);
        return;
      }
    }
    int rc = 0;
    if (first) {
      if (cs_trace_func == nullptr) cs_trace_func = CsTraceToFile;
      rc = CsReserveHandle(CS_HANDLE_DECOMPRESS);
    }
    unsigned consumed = 0;
    unsigned produced = 0;
    if (rc >= 0)
      rc = CsRDecompress(CS_HANDLE_DECOMPRESS, input, static_cast<int>(inputLength), buffers.output,
                         static_cast<int>(kChunkSize), first ? CS_OPT_NEW_STREAM : 0, &consumed, &produced);
    if (rc < 0) fail(rc);
    if (consumed > inputLength || produced > kChunkSize) fail(rc);
    sink.Take(buffers.output, produced, nullptr);
    if (rc == CSR_STREAM_DONE) return;
    // No progress with the same input: a broken stream, not a reason to spin.
    if (rc == CSR_OUTPUT_FULL && consumed == 0 && produced == 0) fail(rc);
    input += consumed;
    inputLength -= consumed;
    last = rc;
    first = false;
  }
}

void VerifyBlocksInParallel(CDirEntry& entry, ArchiveFile& archive, VerifyTally& tally) {
  DecodeAhead* ahead = archive.DecodeAheadForWalk();
  WalkBuffers& buffers = Buffers();
  TallySink sink(entry, archive, tally);
  while (!tally.lastBlockRead)
    ReadDataUnit(entry, archive, ahead, UnitBuffers{buffers.block.data(), buffers.output.data()}, tally.stored,
                 tally.lastBlockRead, sink);
}
