// Checking an entry's blocks on every core (verify, and digest checks that read without writing).
//
// The archive is still read in order on the command's thread, a few blocks ahead; each
// compressed block is decoded as a new stream on a worker, which also takes the checksum of what
// it produced. The command's thread then walks the blocks in order exactly as the one-by-one
// reader does: the size guard, the running checksum (joined from the workers' pieces), the digest
// and every error come in the same order with the same text. A block whose stream does not end
// cleanly inside it (an error, a stream that runs on into the next block, more than 64 KiB of
// output) is decoded again on the command's thread, the one-by-one way, so that its outcome is
// the single-threaded one.
#ifndef QOVZUN_VERIFY_PARALLEL_H
#define QOVZUN_VERIFY_PARALLEL_H

#include <cstdint>

class ArchiveFile;
class CDirEntry;

// The running state of one entry's data, shared with the one-by-one reader.
struct VerifyTally {
  bool hash = false;      // feed the entry's digest
  uint64_t expected = 0;  // the size in the header
  uint64_t& produced;     // bytes produced so far
  uint32_t& computed;     // running checksum
  uint32_t& stored;       // stored checksum, filled by the last block
  bool& lastBlockRead;
  // Extraction: takes the checked bytes in archive order on the walking thread (null: dropped).
  void (*sink)(void* context, const uint8_t* data, uint32_t length) = nullptr;
  void* sinkContext = nullptr;
};

// True when the entry's data is checked this way: nothing is written, no trace is on, and the
// entry has more than one block.
bool CanVerifyInParallel(bool writing, bool backup, uint64_t size);

// Reads and checks every remaining block of the entry; throws what the one-by-one reader throws.
void VerifyBlocksInParallel(CDirEntry& entry, ArchiveFile& archive, VerifyTally& tally);

#endif
