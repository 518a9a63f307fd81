// Compression strategies.
//
// While an archive is created, every entry with data hands its bytes to the current strategy: it
// reads the data in 64 KiB chunks, turns each chunk into one data block (compressed when the chunk
// compresses into one finished stream of at most 64 KiB, stored otherwise), keeps the running
// checksum, feeds the file digest, and writes the checksum after the last block. An entry
// contributes exactly the size its header announced: a file that grew is read no further than that,
// one that shrank gets its header's size patched to what was read.
#ifndef QOVZUN_COMPRESS_STRATEGY_H
#define QOVZUN_COMPRESS_STRATEGY_H

#include <cstdint>
#include <vector>

#include "archive_file.h"
#include "entry_blocks.h"

class CBlockPipeline;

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

// Whether blocks are compressed through the compression library (the writer's fixed handle, the archive block option) or
// written stored. Tests switch it to get stored blocks whose bytes they can check by hand.
void SetBlockCompressionEnabled(bool enabled);
bool BlockCompressionEnabled();

#endif
