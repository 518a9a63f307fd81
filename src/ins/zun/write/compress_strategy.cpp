// Compression strategies: an entry's data as a chain of data blocks with the archive checksum.
//
// Header and data always agree. The entry header was written before the data with the size the
// file had when it was looked at; the strategy reads no more than that size (a file that grew
// contributes exactly what its header says), and when the file delivers less (it shrank), the size
// in the header is patched to the bytes actually stored and the shrink is reported. A file that
// delivers nothing at all keeps no blocks, like an empty file.
#include "compress_strategy.h"

#include <algorithm>
#include <cstring>

#include "block_pipeline.h"
#include "dir_entry.h"
#include "except.h"
#include "fs_util.h"
#include "shown_name.h"
#include "qovcrc.h"
#include "qovcs.h"
#include "qovmanifest.h"

namespace {

using namespace zunfmt;

bool g_compressionEnabled = true;

// Size of the stream header a backup stream starts with: u32 stream id, u32 attributes, u64 size,
// u32 name size (the data stream has no name).
constexpr size_t kBackupStreamHeaderSize = 20;
constexpr uint32_t kBackupDataStreamId = 1;

// The trace level at which the callers of the compression library print their own call lines.
constexpr int kCallerTraceLevel = 16;

// Compresses n bytes into out (room bytes at most) as one finished stream through the writer's fixed handle.
// 1: compressed, written set; other non-negative: did not fit; negative: a library error.
int ZunCompressChunk(const uint8_t* data, uint32_t n, uint8_t* out, uint32_t room, int option, uint32_t& written) {
  written = 0;
  int rc = CsReserveHandle(CS_HANDLE_COMPRESS);
  if (rc < 0) return rc;
  if (cs_trace_func == nullptr) cs_trace_func = CsTraceToFile;
  if (cs_trace_level == kCallerTraceLevel)
    cs_trace_func("CS: %s(%d): CsCompr:  option = %d", __FILE__, __LINE__, option);
  unsigned readCount = 0;
  unsigned writtenCount = 0;
  rc = CsRCompress(CS_HANDLE_COMPRESS, static_cast<int>(std::min<uint32_t>(n, kChunkSize)), data, static_cast<int>(n), out,
                   static_cast<int>(room), option, &readCount, &writtenCount);
  if (cs_trace_level == kCallerTraceLevel) cs_trace_func("  rc = %d\n", rc);
  if (rc == 1 && (readCount != n || writtenCount > room)) return 0;  // not one whole stream: store
  written = writtenCount;
  return rc;
}

struct BlockWriter {
  ArchiveFile& archive;
  CDirEntry& entry;
  BlockBuffers& buffers;
  bool hash;
  int option;
  uint32_t checksum = 0;

  // Turns n bytes of the data buffer into one block in the block buffer; returns the block code
  // family (compressed or stored) and the data length.
  void Build(uint32_t n, bool& compressed, uint32_t& length) {
    uint8_t* data = buffers.dataBuffer.data();
    uint8_t* out = buffers.blockBuffer.data() + kBlockHeaderSize;
    checksum = QovCrc32Update(checksum, data, n);
    if (hash) ManifestUpdateFile(entry.GetHashContext(), reinterpret_cast<const char*>(data), n);
    compressed = false;
    if (g_compressionEnabled) {
      uint32_t written = 0;
      int rc = ZunCompressChunk(data, n, out, kChunkSize, option, written);
      if (rc < 0) throw CslibError(entry.GetName(), rc);
      if (rc == 1) {
        compressed = true;
        length = written;
        return;
      }
    }
    std::memcpy(out, data, n);
    length = n;
  }

  void Write(bool compressed, uint32_t length, bool last) {
    uint8_t* block = buffers.blockBuffer.data();
    uint16_t code = compressed ? (last ? BlockCode::kCompressedLast : BlockCode::kCompressed)
                               : (last ? BlockCode::kStoredLast : BlockCode::kStored);
    PutLe16(block, code);
    PutLe32(block + kBlockLengthOffset, length);
    uint32_t done = 0;
    uint32_t total = static_cast<uint32_t>(kBlockHeaderSize) + length;
    if (!archive.GetStream().Write(block, total, done) || done != total) throw CWriteExcept(archive.GetPath());
  }

  void WriteChecksum() {
    uint8_t bytes[kChecksumSize];
    PutLe32(bytes, checksum);
    uint32_t done = 0;
    if (!archive.GetStream().Write(bytes, kChecksumSize, done) || done != kChecksumSize)
      throw CWriteExcept(archive.GetPath());
  }
};

// Rewrites the size fields (offsets 6 to 17) of the entry's header, then returns to the end.
void PatchSize(CBlockPipeline* pipeline, ArchiveFile& archive, CDirEntry& entry, uint64_t size, bool highTouched) {
  if (pipeline != nullptr) {
    uint8_t bytes[12] = {};
    PutLe32(bytes, static_cast<uint32_t>(size & 0xFFFFFFFFu));
    PutLe32(bytes + 8, static_cast<uint32_t>(size >> 32));
    pipeline->PatchEntryHeader(static_cast<uint32_t>(entry.SizeFieldOffset()), bytes, highTouched ? 12 : 8);
    return;
  }
  CFileStream& stream = archive.GetStream();
  uint64_t saved = 0;
  stream.GetPosition(saved);
  stream.SetPosition(entry.HeaderPosition() + entry.SizeFieldOffset());
  uint8_t bytes[12] = {};
  PutLe32(bytes, static_cast<uint32_t>(size & 0xFFFFFFFFu));
  PutLe32(bytes + 8, static_cast<uint32_t>(size >> 32));
  uint32_t length = highTouched ? 12 : 8;
  uint32_t done = 0;
  if (!stream.Write(bytes, length, done) || done != length) throw CWriteExcept(archive.GetPath());
  stream.SetPosition(saved);
}

void ReportShrink(const CDirEntry& entry, uint64_t stored) {
  entry.Context().reporter.Print("QOVZUN: file '" + ShownName(entry.GetName()) + "' shrank while it was read; " + std::to_string(stored) +
                     " bytes stored");
}

// Reads up to the next chunk of the entry's data, never past the size its header announced.
class ChunkReader {
 public:
  ChunkReader(CDirEntry& entry, uint64_t announced) : entry_(entry), remaining_(announced) {}
  uint32_t Next(uint8_t* buffer, uint32_t max = kChunkSize) {
    uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(max, remaining_));
    if (want == 0) return 0;
    uint32_t done = 0;
    const int fault = FsInjectedFault(FsChange::kRead, entry_.GetName().c_str());
    if (fault != 0) PlatSetLastError(fault);
    if (fault != 0 || !entry_.GetStream()->Read(buffer, want, done)) throw CReadExcept(entry_.GetName());
    remaining_ -= done;
    total_ += done;
    return done;
  }
  uint64_t Total() const { return total_; }
  // Bytes the next call reads at most.
  uint32_t Want(uint32_t max = kChunkSize) const { return static_cast<uint32_t>(std::min<uint64_t>(max, remaining_)); }

 private:
  CDirEntry& entry_;
  uint64_t remaining_;
  uint64_t total_ = 0;
};

// The entry's blocks through the block pipeline: chunks are read, checked and hashed here in
// order, compressed on the workers, written by the pipeline's writer.
bool CompressThroughPipeline(CBlockPipeline& pipeline, ArchiveFile& archive, CDirEntry& entry) {
  uint64_t announced = entry.Header().Size();
  const bool hash = entry.WantsHash();
  ChunkReader reader(entry, announced);
  pipeline.MarkEntryHeader();

  struct Holder {  // gives back a chunk not handed over when a read fails
    CBlockPipeline& pipeline;
    CBlockPipeline::Chunk* chunk = nullptr;
    ~Holder() {
      if (chunk != nullptr) pipeline.Release(chunk);
    }
  };
  Holder current{pipeline};
  Holder next{pipeline};
  // A chunk is taken for the bytes the header announced, so that a small file takes a small slot.
  uint32_t want = reader.Want();
  current.chunk = pipeline.Acquire(want);
  uint32_t n = reader.Next(current.chunk->data.data(), want);
  if (n == 0 && announced != 0) {
    PatchSize(&pipeline, archive, entry, 0, true);
    entry.Header().SetSize(0);
    ReportShrink(entry, 0);
    return true;
  }
  uint32_t checksum = 0;
  for (;;) {
    CBlockPipeline::Chunk* c = current.chunk;
    c->length = n;
    checksum = QovCrc32Update(checksum, c->data.data(), n);
    if (hash) ManifestUpdateFile(entry.GetHashContext(), reinterpret_cast<const char*>(c->data.data()), n);
    c->option = kArchiveBlockOption;
    c->compress = g_compressionEnabled;
    c->entryName = entry.GetName();
    want = reader.Want();
    n = 0;
    if (want != 0) {
      next.chunk = pipeline.Acquire(want);
      n = reader.Next(next.chunk->data.data(), want);
    }
    c->last = n == 0;
    current.chunk = nullptr;
    pipeline.Submit(c);
    if (n == 0) break;
    current.chunk = next.chunk;
    next.chunk = nullptr;
  }
  uint8_t bytes[kChecksumSize];
  PutLe32(bytes, checksum);
  uint32_t done = 0;
  archive.GetStream().Write(bytes, kChecksumSize, done);
  if (reader.Total() != announced) {
    PatchSize(&pipeline, archive, entry, reader.Total(), true);
    entry.Header().SetSize(reader.Total());
    ReportShrink(entry, reader.Total());
  }
  return true;
}

}  // namespace

void SetBlockCompressionEnabled(bool enabled) {
  g_compressionEnabled = enabled;
}
bool BlockCompressionEnabled() {
  return g_compressionEnabled;
}

bool CNormalCompress::Compress(ArchiveFile& archive) {
  CDirEntry& entry = *entry_;
  BlockBuffers* buffers = GetBlockBuffers();
  if (buffers == nullptr) throw InternalError("QOVZUN: no block buffers for " + ShownName(entry.GetName()));
  if (pipeline_ != nullptr) return CompressThroughPipeline(*pipeline_, archive, entry);
  uint64_t announced = entry.Header().Size();
  BlockWriter writer{archive, entry, *buffers, entry.WantsHash(), kArchiveBlockOption};
  ChunkReader reader(entry, announced);
  uint8_t* data = buffers->dataBuffer.data();

  uint32_t n = reader.Next(data);
  if (n == 0 && announced != 0) {
    // Nothing left to read: the entry becomes an empty one, with no blocks.
    PatchSize(nullptr, archive, entry, 0, true);
    entry.Header().SetSize(0);
    ReportShrink(entry, 0);
    return true;
  }
  for (;;) {
    bool compressed = false;
    uint32_t length = 0;
    writer.Build(n, compressed, length);
    n = reader.Next(data);
    bool last = n == 0;
    writer.Write(compressed, length, last);
    if (last) break;
  }
  writer.WriteChecksum();
  if (reader.Total() != announced) {
    PatchSize(nullptr, archive, entry, reader.Total(), true);
    entry.Header().SetSize(reader.Total());
    ReportShrink(entry, reader.Total());
  }
  return true;
}

bool CBackupCompress::Compress(ArchiveFile& archive) {
  // The backup stream of a file here is its data stream alone: one stream header, then the data.
  CDirEntry& entry = *entry_;
  BlockBuffers* buffers = GetBlockBuffers();
  if (buffers == nullptr) throw InternalError("QOVZUN: no block buffers for " + ShownName(entry.GetName()));
  uint64_t dataSize = entry.Header().Size();
  entry.GetStream()->SetBackupWriteFlag(false);
  BlockWriter writer{archive, entry, *buffers, false, kBackupBlockOption};
  ChunkReader reader(entry, dataSize);
  uint8_t* data = buffers->dataBuffer.data();

  uint8_t streamHeader[kBackupStreamHeaderSize] = {};
  PutLe32(streamHeader, kBackupDataStreamId);
  PutLe32(streamHeader + 8, static_cast<uint32_t>(dataSize & 0xFFFFFFFFu));
  PutLe32(streamHeader + 12, static_cast<uint32_t>(dataSize >> 32));
  std::memcpy(data, streamHeader, kBackupStreamHeaderSize);
  uint64_t pendingHeader = kBackupStreamHeaderSize;
  uint64_t padding = 0;  // zeros that stand in for data a shrinking file no longer has

  auto fill = [&](uint8_t* buffer, size_t offset) -> uint32_t {
    uint32_t room = static_cast<uint32_t>(kChunkSize - offset);
    uint32_t got = 0;
    if (room > 0) got = reader.Next(buffer + offset, room);
    uint64_t missing = dataSize - reader.Total() - padding;
    if (got < room && missing > 0) {
      uint32_t zeros = static_cast<uint32_t>(std::min<uint64_t>(room - got, missing));
      std::memset(buffer + offset + got, 0, zeros);
      padding += zeros;
      got += zeros;
    }
    return got;
  };

  uint32_t n = static_cast<uint32_t>(pendingHeader) + fill(data, kBackupStreamHeaderSize);
  entry.AddByteCount(n);
  for (;;) {
    bool compressed = false;
    uint32_t length = 0;
    writer.Build(n, compressed, length);
    n = fill(data, 0);
    entry.AddByteCount(n);
    bool last = n == 0;
    writer.Write(compressed, length, last);
    if (last) break;
  }
  entry.GetStream()->ReleaseBackupContext();
  writer.WriteChecksum();
  // The size before the data was the file's; the stored bytes are the stream sequence.
  PatchSize(nullptr, archive, entry, entry.ByteCount() & 0xFFFFFFFFu, false);
  return true;
}
