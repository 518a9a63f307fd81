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
class DecodeAhead;

// Where the bytes of one data unit go. ReadDataUnit reads the blocks and decodes them; the sink
// counts, checks and passes on what they produce, and undoes its output before a failure leaves.
class UnitSink {
 public:
  // Bytes produced, in order. crcFromZero: their checksum started at 0 when a worker computed it,
  // else null (the sink computes it).
  virtual void Take(const uint8_t* data, uint32_t length, const uint32_t* crcFromZero) = 0;
  // A decompression (11) or checksum (12) failure of the unit is about to leave with that code.
  virtual void Failing(int code) = 0;

 protected:
  ~UnitSink() = default;
};

// The reader's two buffers: one block as read (kBlockLimit bytes), one decoded piece (kChunkSize).
struct UnitBuffers {
  uint8_t* block;
  uint8_t* output;
};

// One data unit: one stored block, or one compressed stream (which in a version "2.00" archive may
// run over several blocks). With `ahead`, a stream's first block may come decoded by the workers.
// `stored` gets the stored checksum and `lastBlockRead` is set when the chain's last block is read.
void ReadDataUnit(CDirEntry& entry, ArchiveFile& archive, DecodeAhead* ahead, const UnitBuffers& buffers,
                  uint32_t& stored, bool& lastBlockRead, UnitSink& sink);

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

// True when the entry's data may be read this way: no writing other than through the sink, no
// backup streams, no decoder trace. It is, when the archive also has a decode-ahead.
bool CanVerifyInParallel(bool writing, bool backup, uint64_t size);

// Reads and checks every remaining block of the entry; throws what the one-by-one reader throws.
void VerifyBlocksInParallel(CDirEntry& entry, ArchiveFile& archive, VerifyTally& tally);

#endif
