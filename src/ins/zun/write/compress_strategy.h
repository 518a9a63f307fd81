// Compression strategies and the shared block buffers.
//
// While an archive is created, every entry with data hands its bytes to the current strategy: it
// reads the data in 64 KiB chunks, turns each chunk into one data block (compressed when the chunk
// compresses into one finished stream of at most 64 KiB, stored otherwise), keeps the running
// checksum, feeds the file digest, and writes the checksum after the last block. An entry
// contributes exactly the size its header announced: a file that grew is read no further than that,
// one that shrank gets its header's size patched to what was read.
#pragma once

#include <cstdint>
#include <vector>

#include "archive_file.h"

class CBlockPipeline;
class CDirEntry;

// The I/O buffers of all data-block work, one record per command run.
struct BlockBuffers {
  uint32_t chunkSize = zunfmt::kChunkSize;
  uint32_t blockLimit = zunfmt::kBlockLimit;
  // A block as written: 6-byte block header + up to 64 KiB of data; on reading, the decompressed
  // output.
  std::vector<uint8_t> blockBuffer = std::vector<uint8_t>(zunfmt::kBlockHeaderSize + zunfmt::kChunkSize);
  // File data read for writing; block data read from the archive (2 × chunk size).
  std::vector<uint8_t> dataBuffer = std::vector<uint8_t>(2 * zunfmt::kChunkSize);
};

// The current record (null when none): set by the commands that build one.
BlockBuffers* GetBlockBuffers();
void SetBlockBuffers(BlockBuffers* buffers);

class ICompressStrategy {
 public:
  virtual ~ICompressStrategy() = default;
  // Writes the current entry's data blocks and checksum; true.
  virtual bool Compress(ArchiveFile& archive) = 0;
  virtual void SetEntry(CDirEntry* entry) { entry_ = entry; }
  CDirEntry* Entry() const { return entry_; }

 protected:
  CDirEntry* entry_ = nullptr;
};

class CNormalCompress : public ICompressStrategy {
 public:
  bool Compress(ArchiveFile& archive) override;
  // While the create command's block pipeline runs, blocks go through it (null: written here).
  void SetPipeline(CBlockPipeline* pipeline) { pipeline_ = pipeline; }

 private:
  CBlockPipeline* pipeline_ = nullptr;
};

// Reads through the backup stream (on this platform: the data stream only) and patches the
// entry's size afterwards. Built, never chosen: no option sets backup mode.
class CBackupCompress : public ICompressStrategy {
 public:
  bool Compress(ArchiveFile& archive) override;
};

// The current strategy (null when none): set by the create command.
ICompressStrategy* GetCompressStrategy();
void SetCompressStrategy(ICompressStrategy* strategy);

// Whether blocks are compressed through the compression library (the writer's fixed handle, the archive block option) or
// written stored. Tests switch it to get stored blocks whose bytes they can check by hand.
void SetBlockCompressionEnabled(bool enabled);
bool BlockCompressionEnabled();
