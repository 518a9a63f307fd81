// Checking an entry's blocks on every core: a pool of decoding workers and the ordered walk.
#include "verify_parallel.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "archivefile.h"
#include "block_pipeline.h"
#include "direntry.h"
#include "except.h"
#include "qovcrc.h"
#include "qovcs.h"
#include "qovmanifest.h"

namespace {

using namespace zunfmt;

constexpr int kDecompressHandle = 301;
constexpr unsigned kBlocksPerWorker = 4;

// One block read ahead, and what a worker made of it as a new stream.
struct Job {
  std::vector<uint8_t> input = std::vector<uint8_t>(kBlockLimit);
  std::vector<uint8_t> output = std::vector<uint8_t>(kChunkSize);
  uint32_t length = 0;
  bool compressed = false;
  bool more = false;
  uint32_t stored = 0;
  std::exception_ptr readFailure;
  // Set by the worker.
  bool done = false;
  int rc = 0;
  unsigned consumed = 0;
  unsigned produced = 0;
  uint32_t crc = 0;
};

// Decoding workers, each on a handle of its own, kept for the process: entries come and go
// faster than threads start.
class DecodePool {
 public:
  explicit DecodePool(unsigned workers) {
    if (cs_trace_func == nullptr) cs_trace_func = CsTraceToFile;
    for (unsigned i = 0; i < workers; ++i) {
      int handle = CsAllocHandle();
      if (handle < 0) break;
      handles_.push_back(handle);
    }
    for (int handle : handles_) threads_.emplace_back([this, handle] { Loop(handle); });
  }
  ~DecodePool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
    for (int h : handles_) CsFreeHandle(h - CS_HANDLE_FIRST);
  }
  unsigned Size() const { return static_cast<unsigned>(requested_); }
  void SetRequested(unsigned n) {
    requested_ = n;
    while (jobs_.size() < n * kBlocksPerWorker + 1) jobs_.push_back(std::make_unique<Job>());
  }
  // The block buffers, made once for the process's entries.
  const std::vector<std::unique_ptr<Job>>& Jobs() const { return jobs_; }

  void Submit(Job* job) {
    if (handles_.empty()) {
      // No worker: the walk decodes the block itself.
      job->rc = CSE_BAD_HANDLE;
      job->done = true;
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job->done = false;
      queue_.push_back(job);
    }
    ready_.notify_one();
  }
  void Wait(Job* job) {
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait(lock, [job] { return job->done; });
  }

 private:
  void Loop(int handle) {
    for (;;) {
      Job* job = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        job = queue_.front();
        queue_.pop_front();
      }
      unsigned consumed = 0;
      unsigned produced = 0;
      int rc = CsRDecompress(handle, job->input.data(), static_cast<int>(job->length), job->output.data(),
                             static_cast<int>(kChunkSize), CS_OPT_NEW_STREAM, &consumed, &produced);
      uint32_t crc = 0;
      if (rc == CSR_STREAM_DONE && produced <= kChunkSize) crc = QovCrc32Update(0, job->output.data(), produced);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        job->rc = rc;
        job->consumed = consumed;
        job->produced = produced;
        job->crc = crc;
        job->done = true;
      }
      finished_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable finished_;
  std::deque<Job*> queue_;
  bool stopping_ = false;
  unsigned requested_ = 0;
  std::vector<std::unique_ptr<Job>> jobs_;
  std::vector<int> handles_;
  std::vector<std::thread> threads_;
};

std::unique_ptr<DecodePool>& PoolSlot() {
  static std::unique_ptr<DecodePool> pool;
  return pool;
}

DecodePool& Pool() {
  std::unique_ptr<DecodePool>& pool = PoolSlot();
  unsigned wanted = BlockWorkerCount();
  if (pool == nullptr || pool->Size() != wanted) {
    pool.reset();
    pool = std::make_unique<DecodePool>(wanted);
    pool->SetRequested(wanted);
  }
  return *pool;
}

// The blocks of one entry, read in order a window ahead of the walk.
class BlockWindow {
 public:
  BlockWindow(ArchiveFile& archive, DecodePool& pool, uint32_t storedSoFar)
      : archive_(archive), pool_(pool), stored_(storedSoFar) {
    for (const auto& job : pool.Jobs()) free_.push_back(job.get());
  }
  // Every job handed to the pool is finished before the buffers go.
  ~BlockWindow() {
    for (Job* job : window_)
      if (job->compressed && !job->readFailure) pool_.Wait(job);
  }
  BlockWindow(const BlockWindow&) = delete;
  BlockWindow& operator=(const BlockWindow&) = delete;

  // The next block in archive order (its read failure is thrown here, in its turn).
  Job* Next() {
    Fill();
    Job* job = window_.front();
    window_.pop_front();
    current_ = job;
    if (job->readFailure) std::rethrow_exception(job->readFailure);
    if (job->compressed) pool_.Wait(job);
    return job;
  }
  void Done(Job* job) {
    if (job != nullptr) free_.push_back(job);
    if (current_ == job) current_ = nullptr;
  }

 private:
  void Fill() {
    while (!ended_ && !free_.empty()) {
      Job* job = free_.back();
      free_.pop_back();
      job->readFailure = nullptr;
      job->done = false;
      try {
        uint32_t length = 0;
        bool compressed = false;
        job->more = archive_.GetEntryData(job->input.data(), kBlockLimit, length, stored_, compressed);
        job->length = length;
        job->compressed = compressed;
        job->stored = stored_;
        if (!job->more) ended_ = true;
      } catch (...) {
        job->readFailure = std::current_exception();
        job->compressed = false;
        ended_ = true;
      }
      window_.push_back(job);
      if (job->compressed && !job->readFailure) pool_.Submit(job);
    }
  }

  ArchiveFile& archive_;
  DecodePool& pool_;
  uint32_t stored_;
  bool ended_ = false;
  std::vector<Job*> free_;
  std::deque<Job*> window_;
  Job* current_ = nullptr;
};

// Takes produced bytes: the size guard, the checksum (given, or computed here), the digest.
void Take(CDirEntry& entry, VerifyTally& tally, const uint8_t* data, uint32_t length, const uint32_t* crcFromZero) {
  if (length > tally.expected - tally.produced) throw CChecksumExcept(entry.GetName());
  tally.produced += length;
  tally.computed = crcFromZero != nullptr ? QovCrc32Combine(tally.computed, *crcFromZero, length)
                                          : QovCrc32Update(tally.computed, data, length);
  if (tally.hash) ManifestUpdateFile(entry.GetHashContext(), reinterpret_cast<const char*>(data), length);
  if (tally.sink != nullptr && length > 0) tally.sink(tally.sinkContext, data, length);
}

[[noreturn]] void ThrowDecomp(CDirEntry& entry, int rc) {
  throw CDecompExcept(entry.GetName() + " (cslib error " + std::to_string(rc) + ")");
}

// One data unit, as the one-by-one reader takes it, with blocks from the window.
void CheckUnit(CDirEntry& entry, BlockWindow& window, VerifyTally& tally, std::vector<uint8_t>& scratch) {
  bool first = true;
  const uint8_t* input = nullptr;
  uint32_t inputLength = 0;
  int last = 0;
  Job* job = nullptr;
  struct Giver {
    BlockWindow& window;
    Job*& job;
    ~Giver() { window.Done(job); }
  } giver{window, job};
  for (;;) {
    if (last != CSR_OUTPUT_FULL) {
      if (tally.lastBlockRead) throw CChecksumExcept(entry.GetName());
      window.Done(job);
      job = nullptr;
      job = window.Next();
      tally.lastBlockRead = !job->more;
      if (!job->more) tally.stored = job->stored;
      if (!job->compressed) {
        Take(entry, tally, job->input.data(), job->length, nullptr);
        return;
      }
      input = job->input.data();
      inputLength = job->length;
      // The worker's answer stands when the stream ended cleanly within this block.
      if (first && job->rc == CSR_STREAM_DONE && job->consumed <= inputLength && job->produced <= kChunkSize) {
        Take(entry, tally, job->output.data(), job->produced, &job->crc);
        return;
      }
    }
    int rc = 0;
    if (first) {
      if (cs_trace_func == nullptr) cs_trace_func = CsTraceToFile;
      rc = CsReserveHandle(kDecompressHandle);
    }
    unsigned consumed = 0;
    unsigned produced = 0;
    if (rc >= 0)
      rc = CsRDecompress(kDecompressHandle, input, static_cast<int>(inputLength), scratch.data(),
                         static_cast<int>(kChunkSize), first ? CS_OPT_NEW_STREAM : 0, &consumed, &produced);
    if (rc < 0) ThrowDecomp(entry, rc);
    if (consumed > inputLength || produced > kChunkSize) ThrowDecomp(entry, rc);
    Take(entry, tally, scratch.data(), produced, nullptr);
    if (rc == CSR_STREAM_DONE) return;
    if (rc == CSR_OUTPUT_FULL && consumed == 0 && produced == 0) ThrowDecomp(entry, rc);
    input += consumed;
    inputLength -= consumed;
    last = rc;
    first = false;
  }
}

}  // namespace

bool CanVerifyInParallel(bool writing, bool backup, uint64_t size) {
  // One block gains nothing from a worker: the walk would only wait for it.
  return !writing && !backup && size > kChunkSize && cs_trace_level == 0 && BlockWorkerCount() > 0;
}

void VerifyBlocksInParallel(CDirEntry& entry, ArchiveFile& archive, VerifyTally& tally) {
  DecodePool& pool = Pool();
  BlockWindow window(archive, pool, tally.stored);
  std::vector<uint8_t> scratch(kChunkSize);
  while (!tally.lastBlockRead) CheckUnit(entry, window, tally, scratch);
}
