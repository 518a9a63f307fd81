// The block buffers of a command and the strategy that writes an entry's data blocks.
//
// Both belong to the run of one command: the command that builds them publishes them here for
// the time it runs (create, merge, list and extract the buffers, create the strategy), and the
// entries take them from here. The strategies themselves are the write side's.
#ifndef QOVZUN_ENTRY_BLOCKS_H
#define QOVZUN_ENTRY_BLOCKS_H

#include <cstdint>
#include <vector>

#include "archive_file.h"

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

// The current strategy (null when none): set by the create command.
ICompressStrategy* GetCompressStrategy();
void SetCompressStrategy(ICompressStrategy* strategy);

#endif
