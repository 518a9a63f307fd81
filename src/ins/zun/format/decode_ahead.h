// Decoding blocks ahead of the walk, across entries, on the decoding workers.
//
// Verify and extract walk the archive on the command's thread, one entry after the other, and
// most entries are a single block: decoding inside one entry gains nothing there. A DecodeAhead
// reads the archive on a position of its own, ahead of the walk (positional reads on the same
// descriptor: the walk's position never moves), follows entry headers and block heads, and hands
// every compressed block that may start a stream to a worker, which decodes it as a new stream.
// The results are kept by archive offset in a bounded window.
//
// It only guesses. When the walk reaches a block it has read itself, it asks for that block by
// offset, and a result is given only when the read-ahead holds exactly those bytes (same offset,
// same length, same bytes) and the stream ended cleanly within them: decoding is a function of
// the bytes alone, so the walk's outcome is the one it would have computed. Anything else (no
// such block, other bytes, a decode that failed or ran over) is a miss and the walk decodes the
// block itself, the one-by-one way, with its own messages and errors. On anything odd in the
// archive the read-ahead stops; it starts again behind the next block the walk reads.
// Which threads run together, what each may call, the locks and their order: THREADS.md.
#ifndef QOVZUN_DECODE_AHEAD_H
#define QOVZUN_DECODE_AHEAD_H

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

struct AheadJob;
class DecodePool;

// A block decoded ahead: valid until the next Take or until the DecodeAhead goes.
struct DecodedBlock {
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  uint32_t crc = 0;  // of data, started at 0
};

class DecodeAhead {
 public:
  // fd: the archive, read with positional reads only. workers: decoding threads (at least 1).
  // version200: streams may run over several blocks; only an entry's first block surely starts one.
  DecodeAhead(int fd, unsigned workers, bool version200);
  // Waits for the blocks still on the workers.
  ~DecodeAhead();
  DecodeAhead(const DecodeAhead&) = delete;
  DecodeAhead& operator=(const DecodeAhead&) = delete;

  // The walk has read the compressed block whose head lies at offset: length data bytes, more
  // when it is not the entry's last. True with its decoded bytes when they were decoded ahead
  // from the same bytes as a new stream that ended within them. Either way the read-ahead moves
  // on past the block.
  bool Take(uint64_t offset, const uint8_t* data, uint32_t length, bool more, DecodedBlock& out);

  // Whether any decoding worker runs (threads that cannot start are done without).
  bool HasWorkers() const;

  // For tests: blocks handed to the workers so far, and results given.
  uint64_t Submitted() const { return submitted_; }
  uint64_t Hits() const { return hits_; }

 private:
  // Parses the item at next_ (a block or an entry header); false when the read-ahead stopped.
  bool ParseOne();
  void Fill();
  // Gives the job back: taken off the queue when no worker has it yet, else waited for.
  void Drop(AheadJob* job);
  void DropWindow();
  // Starts reading again just behind the block the walk read at offset.
  void Restart(uint64_t end);
  // Bytes [at, at + count) of the archive from the read buffer; null when the file has fewer.
  const uint8_t* Fetch(uint64_t at, uint32_t count);

  int fd_;
  bool version200_;
  std::shared_ptr<DecodePool> pool_;
  std::vector<std::unique_ptr<AheadJob>> jobs_;
  std::vector<AheadJob*> free_;
  size_t batch_ = 1;              // free jobs that make a refill worth waking a worker for
  std::deque<AheadJob*> window_;  // in archive order
  AheadJob* current_ = nullptr;   // the result last given to the walk
  std::vector<uint8_t> buffer_;
  uint64_t bufferAt_ = 0;
  uint32_t buffered_ = 0;
  bool started_ = false;
  bool stopped_ = true;
  bool afterHeader_ = false;  // the item before next_ was an entry header
  uint64_t from_ = 0;         // where the read-ahead last started
  uint64_t next_ = 0;         // the next item it parses
  uint64_t submitted_ = 0;
  uint64_t hits_ = 0;
};

#endif
