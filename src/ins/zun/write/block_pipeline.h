// The block pipeline of create, append and sign: every core compresses, one writer keeps order.
//
// The walk and the file reads stay on the command's thread, so every decision, message and error
// comes in the order of a single-threaded run. What that thread would have written to the archive
// (entry headers, blocks, checksums, size patches) and what it would have printed becomes an item
// of one ordered sequence instead. Each 64 KiB chunk goes to a pool of compressing workers (one
// per usable core); a writer thread takes the sequence in order, waits for each block's
// compression, and writes it. Chunks are independent streams and each gets the LZH prefix bits the
// compression library would have drawn for it in a single-threaded run, so the archive's bytes do
// not depend on the number of workers.
//
// Memory stays bounded: per worker, four full chunks (input and block) and sixteen small slots of
// a quarter of the size are in flight, about eight chunks' worth in all; the command's thread waits
// for a free one. A small file's chunk takes a small slot, so that a tree of small files keeps as
// much work queued as one of large files, and a slow chunk at the head of the sequence does not
// stop the walk.
//
// Handing over costs more than a small file's work: the command's thread stages what it sequences
// and hands it over in batches (about 64 KiB of data or 64 items under one lock), and keeps the
// free chunks it takes; a worker takes about 64 KiB of small chunks at once; the writer takes the
// run of ready items at once. A thread is woken only when a batch waits for it.
//
// A failure of the writer (a short write, a compression error) stops the writer at that item:
// nothing sequenced after it is written or printed, and the command's thread throws the failure at
// its next step. A failure on the command's thread first lets the writer finish everything
// sequenced before it, so that the earlier of the two is the one reported.
// Which threads run together, what each may call, the locks and their order: THREADS.md.
#ifndef QOVZUN_BLOCK_PIPELINE_H
#define QOVZUN_BLOCK_PIPELINE_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "file_stream.h"
#include "reporter.h"

// Workers of the create pipeline: BlockWorkerCount(), but 0 (the single-threaded road, which makes
// the same bytes) when only one processor is usable and QOVZUN_WORKERS does not fix the count: on
// one processor the pipeline's threads would only take turns with each other.
unsigned CreateWorkerCount();

// Allocates without zeroing: a chunk's buffers are always written before they are read, and
// zeroing them all up front costs the run's start a few milliseconds of page faults.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <typename U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using ChunkBuffer = std::vector<uint8_t, UninitializedAllocator<uint8_t>>;

class CBlockPipeline : public CArchiveWriteSink, public COrderedOutput {
 public:
  // One input chunk and the block made from it.
  struct Chunk {
    ChunkBuffer data;   // file data, up to its room (64 KiB or a small slot's)
    ChunkBuffer block;  // 6-byte block header + data
    uint32_t length = 0;         // bytes of data
    int option = 0;
    int prefix = 0;        // LZH prefix bits taken for this stream
    bool compress = true;  // false: stored as it is (tests)
    bool last = false;
    std::string entryName;  // for the compression error's text
    // Set by the worker.
    bool done = false;
    int rc = 0;
    uint32_t blockLength = 0;
    bool compressed = false;
  };

  // Starts the writer and up to `workers` compressing workers. When the writer or every worker
  // cannot start (Running is then false), nothing is left running and the pipeline must not be
  // used: the command takes the single-threaded road.
  CBlockPipeline(CFileStream& archive, std::string archivePath, unsigned workers);
  ~CBlockPipeline() override;
  bool Running() const { return running_; }
  // Compressing workers that started.
  unsigned Workers() const { return static_cast<unsigned>(workers_.size()); }
  CBlockPipeline(const CBlockPipeline&) = delete;
  CBlockPipeline& operator=(const CBlockPipeline&) = delete;

  // Bytes of a small slot's chunk.
  static constexpr uint32_t kSmallChunkBytes = 16 * 1024;

  // A free chunk with room for want bytes (at most 64 KiB); waits while all that fit are in
  // flight. Throws the writer's failure.
  Chunk* Acquire(uint32_t want);
  // Hands a filled chunk over: compressed by a worker, written in sequence order.
  void Submit(Chunk* chunk);
  // Gives an unused chunk back.
  void Release(Chunk* chunk);
  // The header just sequenced is the current entry's: later size patches aim at it.
  void MarkEntryHeader();
  // Rewrites bytes at an offset from the start of the current entry's header.
  void PatchEntryHeader(uint32_t offset, const void* bytes, uint32_t count);
  // Runs an action (a message) when the writer reaches this point of the sequence; on the writer
  // itself (an action that prints) at once.
  void Defer(std::function<void()> action) override;

  // CArchiveWriteSink: bytes sequenced for the archive; always accepted here, failures come later.
  bool Write(const void* buffer, uint32_t count, uint32_t& done) override;
  uint64_t Position() override;

  // Waits until everything sequenced is written and printed; throws the writer's failure.
  void Finish();
  // After a failure on the command's thread: finishes what came before it and returns the
  // failure to report (the writer's, when it failed first, else the one given).
  std::exception_ptr FinishAfter(std::exception_ptr failure);

 private:
  struct Item {
    enum Kind { kBytes, kHeader, kBlock, kPatch, kAction } kind;
    std::vector<uint8_t> bytes;
    uint32_t offset = 0;
    Chunk* chunk = nullptr;
    std::function<void()> action;
  };
  enum class Failure { kNone, kWrite, kCompress };

  void Sequence(Item item);
  // Command's thread: hands the staged items and chunks over; the second form under the lock,
  // saying whom to wake after it.
  void HandOver();
  void HandOverLocked(bool* wakeWorker, bool* wakeWriter);
  // Under the lock: the writer's next item can be written now.
  bool WriterReady() const;
  // Flushes the writer's buffer; false on a failed write.
  bool FlushBuffer();
  void WorkerLoop(int handle);
  void WriterLoop();
  // Stops and joins the threads that run, and gives the compression handles back.
  void Stop();
  bool WriteAll(const uint8_t* data, size_t count);
  void ThrowFailure();  // under no lock; builds the exception on the command's thread

  CFileStream& archive_;
  std::string archivePath_;
  int fd_;

  std::mutex mutex_;
  std::condition_variable workReady_;  // workers wait
  std::condition_variable itemReady_;  // writer waits for items and compressed chunks
  std::condition_variable roomReady_;  // command's thread waits for chunks and the drain
  std::deque<Chunk*> work_;
  std::deque<Item> sequence_;
  std::vector<std::unique_ptr<Chunk>> chunks_;
  std::vector<Chunk*> free_;       // full chunks
  std::vector<Chunk*> freeSmall_;  // small slots
  // Under the lock: gives a written (or dropped) chunk back to its free list.
  void PutBack(Chunk* chunk) { (chunk->data.size() == kSmallChunkBytes ? freeSmall_ : free_).push_back(chunk); }
  // The command's thread's own: free chunks taken over, items and chunks not yet handed over.
  std::vector<Chunk*> stash_;
  std::vector<Chunk*> stashSmall_;
  void Stash(Chunk* chunk) { (chunk->data.size() == kSmallChunkBytes ? stashSmall_ : stash_).push_back(chunk); }
  std::vector<Item> staged_;
  std::vector<Chunk*> stagedWork_;
  uint64_t stagedBytes_ = 0;
  static constexpr size_t kStageItems = 64;
  static constexpr uint64_t kStageBytes = 64 * 1024;
  // Set with failure_, read by the command's thread without the lock.
  std::atomic<bool> failed_{false};
  bool stopping_ = false;
  bool writerIdle_ = true;
  bool writerWaiting_ = false;
  bool commandWaiting_ = false;  // the command's thread waits for room or for the end
  unsigned workersWaiting_ = 0;
  uint64_t queuedWork_ = 0;  // bytes waiting for a worker
  static constexpr size_t kWriterBatchItems = 64;
  static constexpr uint64_t kWorkerBatchBytes = 128 * 1024;
  static constexpr uint64_t kWorkerTakeBytes = 64 * 1024;  // a worker takes small chunks up to this
  static constexpr uint64_t kChunkOverheadBytes = 4096;  // a small file's chunk still counts
  // The writer gathers consecutive writes into one system call.
  std::vector<uint8_t> buffer_;
  // measured: qovzun -cf of /usr/include (7,961 files), 8 cores, median of 5: 512 KiB 0.45-0.47 s,
  // 64 KiB 0.41 s: within the noise; the larger buffer makes fewer system calls for large files.
  static constexpr size_t kWriteBufferBytes = 512 * 1024;
  Failure failure_ = Failure::kNone;
  int failureError_ = 0;
  std::string failureText_;

  std::atomic<uint64_t> writtenPosition_{0};  // writer's file position
  uint64_t headerPosition_ = 0;               // writer: start of the current entry's header
  bool nextBytesAreHeader_ = false;

  std::vector<int> handles_;  // one per started worker
  std::vector<std::thread> workers_;
  std::thread writer_;
  bool running_ = false;
};

#endif
