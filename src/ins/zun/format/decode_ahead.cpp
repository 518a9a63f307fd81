// Decoding blocks ahead of the walk: the worker pool and the read-ahead over entries and blocks.
#include "decode_ahead.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "archive_file.h"
#include "qovcrc.h"
#include "qovcs.h"
#include "qovplat.h"
#include "thread_start.h"

namespace {

using namespace zunfmt;

// The window: blocks read ahead per worker. Deep enough that a worker woken late (a busy
// machine) still finishes its blocks before the walk gets there.
// measured: verify and extract of a source tree, 8 cores: with 4 blocks per worker the walk waited
// for blocks no worker had finished; with 8 it did not.
constexpr unsigned kBlocksPerWorker = 8;
// Entry headers passed over in one go without finding a block: a run of empty entries is read
// ahead a piece at a time, in step with the walk.
constexpr unsigned kHeadersPerFill = 256;
constexpr uint32_t kAheadBufferBytes = 256 * 1024;
static_assert(kAheadBufferBytes >= kBlockHeaderSize + kBlockLimit);

}  // namespace

// One block read ahead, and what a worker made of it as a new stream.
struct AheadJob {
  enum class State { kIdle, kQueued, kRunning, kDone };
  // Left uninitialised: only the pages the blocks use are ever touched.
  std::unique_ptr<uint8_t[]> input{new uint8_t[kBlockLimit]};
  std::unique_ptr<uint8_t[]> output{new uint8_t[kChunkSize]};
  uint64_t offset = 0;
  uint32_t length = 0;
  // Under the pool's lock.
  State state = State::kIdle;
  // Set by the worker before kDone.
  int rc = 0;
  unsigned consumed = 0;
  unsigned produced = 0;
  uint32_t crc = 0;
};

// Decoding workers, each on a compression handle of its own. One pool serves the process: the
// read-aheads of several archives share it, and each keeps it alive while its blocks are out.
class DecodePool {
 public:
  explicit DecodePool(unsigned workers) {
    if (cs_trace_func == nullptr) cs_trace_func = CsTraceToFile;
    for (unsigned i = 0; i < workers; ++i) {
      int handle = CsAllocHandle();
      if (handle < 0) break;
      handles_.push_back(handle);
    }
    // Workers that cannot start (a limit of threads, memory) are done without; with none the
    // walk decodes every block itself.
    StartOnHandles(handles_, threads_, [this](int handle) { Loop(handle); });
    if (!handles_.empty()) helper_ = CsAllocHandle();
  }
  ~DecodePool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
    for (int h : handles_) CsFreeHandle(h - CS_HANDLE_FIRST);
    if (helper_ >= 0) CsFreeHandle(helper_ - CS_HANDLE_FIRST);
  }
  DecodePool(const DecodePool&) = delete;
  DecodePool& operator=(const DecodePool&) = delete;

  unsigned Workers() const { return static_cast<unsigned>(handles_.size()); }

  // False when there is no worker to take it.
  bool Submit(AheadJob* job) {
    if (handles_.empty()) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    job->state = AheadJob::State::kQueued;
    queue_.push_back(job);
    return true;
  }
  // Wakes a sleeping worker for what is queued; each worker that takes a block wakes the next
  // while blocks are left, so the walk pays for one wake per batch.
  void Wake() {
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      wake = sleeping_ > 0 && !queue_.empty();
    }
    if (wake) ready_.notify_one();
  }

  // The job's result: waited for while a worker has it, decoded here when no worker has started
  // it yet. While waiting, the caller decodes the blocks queued behind it rather than sit idle.
  // True when the result is there.
  bool Finish(AheadJob* job) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (job->state != AheadJob::State::kDone) {
      if (job->state == AheadJob::State::kIdle) return false;
      if (helper_ >= 0 && !helping_ && !queue_.empty()) {
        AheadJob* next = job->state == AheadJob::State::kQueued ? job : queue_.front();
        queue_.erase(std::find(queue_.begin(), queue_.end(), next));
        next->state = AheadJob::State::kRunning;
        helping_ = true;
        lock.unlock();
        Decode(helper_, next);
        lock.lock();
        helping_ = false;
        next->state = AheadJob::State::kDone;
        if (waiting_ > 0) finished_.notify_all();
        continue;
      }
      if (job->state == AheadJob::State::kQueued) {
        // Another walk is helping: this one is taken back and decoded by the caller.
        queue_.erase(std::find(queue_.begin(), queue_.end(), job));
        job->state = AheadJob::State::kIdle;
        return false;
      }
      ++waiting_;
      finished_.wait(lock, [job] { return job->state != AheadJob::State::kRunning; });
      --waiting_;
    }
    job->state = AheadJob::State::kIdle;
    return true;
  }
  // Takes the job back: off the queue when no worker has it yet, else waited for.
  void Cancel(AheadJob* job) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (job->state == AheadJob::State::kQueued) queue_.erase(std::find(queue_.begin(), queue_.end(), job));
    ++waiting_;
    finished_.wait(lock, [job] { return job->state != AheadJob::State::kRunning; });
    --waiting_;
    job->state = AheadJob::State::kIdle;
  }

 private:
  // Decodes the job's block as a new stream and takes the checksum of what came out.
  static void Decode(int handle, AheadJob* job) {
    unsigned consumed = 0;
    unsigned produced = 0;
    int rc = CsRDecompress(handle, job->input.get(), static_cast<int>(job->length), job->output.get(),
                           static_cast<int>(kChunkSize), CS_OPT_NEW_STREAM, &consumed, &produced);
    job->rc = rc;
    job->consumed = consumed;
    job->produced = produced;
    job->crc = rc == CSR_STREAM_DONE && produced <= kChunkSize ? QovCrc32Update(0, job->output.get(), produced) : 0;
  }

  void Loop(int handle) {
    AheadJob* finished = nullptr;
    for (;;) {
      AheadJob* job = nullptr;
      bool more = false;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        if (finished != nullptr) {
          finished->state = AheadJob::State::kDone;
          finished = nullptr;
          if (waiting_ > 0) finished_.notify_all();
        }
        while (!stopping_ && queue_.empty()) {
          ++sleeping_;
          ready_.wait(lock);
          --sleeping_;
        }
        if (stopping_) return;
        job = queue_.front();
        queue_.pop_front();
        job->state = AheadJob::State::kRunning;
        more = sleeping_ > 0 && !queue_.empty();
      }
      if (more) ready_.notify_one();
      Decode(handle, job);
      finished = job;
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable finished_;
  std::deque<AheadJob*> queue_;
  unsigned sleeping_ = 0;  // workers waiting for a block
  unsigned waiting_ = 0;   // walks waiting for a result
  int helper_ = -1;        // the handle a waiting walk decodes on
  bool helping_ = false;   // a walk is decoding on it
  bool stopping_ = false;
  std::vector<int> handles_;  // one per started worker
  std::vector<std::thread> threads_;
};

namespace {

std::shared_ptr<DecodePool> SharedPool(unsigned workers) {
  static std::mutex mutex;
  static std::shared_ptr<DecodePool> pool;
  std::lock_guard<std::mutex> lock(mutex);
  // A pool short of workers (handles or threads ran out) is made again: they may be there now.
  if (pool == nullptr || pool->Workers() != workers) {
    pool.reset();
    pool = std::make_shared<DecodePool>(workers);
  }
  return pool;
}

}  // namespace

DecodeAhead::DecodeAhead(int fd, unsigned workers, bool version200)
    : fd_(fd), version200_(version200), pool_(SharedPool(workers == 0 ? 1 : workers)) {
  unsigned capacity = (workers == 0 ? 1 : workers) * kBlocksPerWorker;
  batch_ = capacity / 2;
  for (unsigned i = 0; i < capacity; ++i) {
    jobs_.push_back(std::make_unique<AheadJob>());
    free_.push_back(jobs_.back().get());
  }
}

DecodeAhead::~DecodeAhead() {
  DropWindow();
}

bool DecodeAhead::HasWorkers() const {
  return pool_->Workers() > 0;
}

void DecodeAhead::Drop(AheadJob* job) {
  pool_->Cancel(job);
  free_.push_back(job);
}

void DecodeAhead::DropWindow() {
  if (current_ != nullptr) free_.push_back(current_);
  current_ = nullptr;
  // The latest first: what no worker has started yet is taken back before anything is waited for.
  while (!window_.empty()) {
    Drop(window_.back());
    window_.pop_back();
  }
}

void DecodeAhead::Restart(uint64_t end) {
  DropWindow();
  started_ = true;
  stopped_ = false;
  afterHeader_ = false;
  from_ = end;
  next_ = end;
}

const uint8_t* DecodeAhead::Fetch(uint64_t at, uint32_t count) {
  if (at >= bufferAt_ && at - bufferAt_ <= buffered_ && count <= buffered_ - (at - bufferAt_))
    return buffer_.data() + (at - bufferAt_);
  if (count > kAheadBufferBytes || at > static_cast<uint64_t>(INT64_MAX) - kAheadBufferBytes) return nullptr;
  if (buffer_.empty()) buffer_.resize(kAheadBufferBytes);
  size_t got = 0;
  bool ok = PlatReadAt(fd_, buffer_.data(), kAheadBufferBytes, at, &got);
  bufferAt_ = at;
  buffered_ = ok ? static_cast<uint32_t>(got) : 0;
  return count <= buffered_ ? buffer_.data() : nullptr;
}

bool DecodeAhead::ParseOne() {
  const uint8_t* head = Fetch(next_, kBlockHeaderSize);
  if (head == nullptr) {
    // A final entry header with nothing after it is shorter than a block head: the end either way.
    stopped_ = true;
    return false;
  }
  uint16_t code = GetLe16(head);
  if (IsBlockCode(code)) {
    uint32_t length = GetLe32(head + kBlockLengthOffset);
    bool last = IsLastBlockCode(code);
    if (length > kBlockLimit) {
      stopped_ = true;
      return false;
    }
    bool compressed = code == BlockCode::kCompressed || code == BlockCode::kCompressedLast;
    if (compressed && length > 0 && (!version200_ || afterHeader_)) {
      const uint8_t* data = Fetch(next_ + kBlockHeaderSize, length);
      if (data == nullptr) {
        stopped_ = true;
        return false;
      }
      AheadJob* job = free_.back();
      free_.pop_back();
      std::memcpy(job->input.get(), data, length);
      job->offset = next_;
      job->length = length;
      window_.push_back(job);
      if (pool_->Submit(job)) ++submitted_;
    }
    afterHeader_ = false;
    next_ += kBlockHeaderSize + length + (last ? kChecksumSize : 0);
    return true;
  }
  if (!IsEntryType(code)) {
    stopped_ = true;
    return false;
  }
  const uint8_t* header = Fetch(next_, kEntryHeaderSize);
  if (header == nullptr) {
    stopped_ = true;
    return false;
  }
  uint16_t nameLength = GetLe16(header + kNameLengthOffset);
  uint16_t userInfoLength = GetLe16(header + kUserInfoLengthOffset);
  if (nameLength == 0 || nameLength > kEntryNameBufferSize) {
    stopped_ = true;
    return false;
  }
  next_ += kEntryHeaderSize + nameLength + userInfoLength;
  afterHeader_ = true;
  return true;
}

void DecodeAhead::Fill() {
  // Blocks go out in batches, so that a sleeping worker is woken for several at a time.
  if (free_.size() < batch_ && !window_.empty()) return;
  unsigned headers = 0;
  size_t start = window_.size();
  while (!stopped_ && !free_.empty() && headers < kHeadersPerFill) {
    size_t before = window_.size();
    if (!ParseOne()) break;
    if (window_.size() == before) ++headers;
  }
  if (window_.size() != start) pool_->Wake();
}

bool DecodeAhead::Take(uint64_t offset, const uint8_t* data, uint32_t length, bool more, DecodedBlock& out) {
  if (current_ != nullptr) free_.push_back(current_);
  current_ = nullptr;
  uint64_t end = offset + kBlockHeaderSize + length + (more ? 0 : kChecksumSize);
  if (!started_ || offset < from_ || offset >= next_) {
    // The walk is somewhere the read-ahead has not been: begin again behind this block.
    Restart(end);
    Fill();
    return false;
  }
  // Blocks the walk passed by (an entry it skipped, a stream that ran on) are of no more use.
  while (!window_.empty() && window_.front()->offset < offset) {
    Drop(window_.front());
    window_.pop_front();
  }
  bool hit = false;
  if (!window_.empty() && window_.front()->offset == offset) {
    AheadJob* job = window_.front();
    window_.pop_front();
    if (job->length != length || std::memcmp(job->input.get(), data, length) != 0) {
      // Other bytes where the read-ahead read this block: what it read after it is not to be trusted.
      Drop(job);
      Restart(end);
      Fill();
      return false;
    }
    bool done = pool_->Finish(job);
    if (done && job->rc == CSR_STREAM_DONE && job->consumed <= length && job->produced <= kChunkSize) {
      out.data = job->output.get();
      out.length = job->produced;
      out.crc = job->crc;
      current_ = job;
      hit = true;
      ++hits_;
    } else {
      free_.push_back(job);
    }
  }
  Fill();
  return hit;
}
