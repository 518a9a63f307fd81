// Reading an entry's blocks with the decoding workers (verify, extract, digest checks).
//
// The archive is read in order on the command's thread, block after block, exactly as the
// one-by-one reader does; a DecodeAhead (decode_ahead.h) reads on ahead across entries and has
// the compressed blocks decoded on the workers, so that the walk mostly finds a block already
// decoded from the very bytes it has just read. The size guard, the running checksum (joined from
// the workers' pieces), the digest, the output and every error come in the same order with the
// same text. A block the read-ahead has no clean result for (a decode error, a stream that runs
// on into the next block, more than 64 KiB of output, other bytes) is decoded on the command's
// thread, the one-by-one way, so that its outcome is the single-threaded one.
// Which threads run together, what each may call, the locks and their order: THREADS.md.
#ifndef QOVZUN_VERIFY_PARALLEL_H
#define QOVZUN_VERIFY_PARALLEL_H

#include <cstdint>
#include <string>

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
  const std::string* archivePath = nullptr;  // named by the read error when the amount differs
};

// True when the entry's data may be read this way: no writing other than through the sink, no
// backup streams, no decoder trace. It is, when the archive also has a decode-ahead.
bool CanVerifyInParallel(bool writing, bool backup, uint64_t size);

// Reads and checks every remaining block of the entry; throws what the one-by-one reader throws.
void VerifyBlocksInParallel(CDirEntry& entry, ArchiveFile& archive, VerifyTally& tally);

#endif
