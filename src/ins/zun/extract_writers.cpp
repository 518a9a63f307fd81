// The extract command's writer threads.
#include "extract_writers.h"

#include <cerrno>
#include <algorithm>

#include "block_pipeline.h"
#include "except.h"
#include "qovplat.h"

namespace {

// Files in flight at most: each holds an interruption slot for its
// temporary file, of which there are few.
constexpr uint64_t kMostJobs = 32;
// A writer thread wakes for this many files or bytes (or for a caller that
// waits).
constexpr size_t kBatchJobs = 16;
constexpr uint64_t kBatchBytes = 1u << 20;

}  // namespace

unsigned ExtractWriterCount() {
  // One thread: the work per file is small beside the wake-ups more threads
  // need to keep the renames in order (measured on a source tree).
  return BlockWorkerCount() == 0 ? 0 : 1;
}

ExtractWriters::ExtractWriters(unsigned threads) : count_(threads) {
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
}

ExtractWriters::~ExtractWriters() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    // Whatever was not drained is not renamed: its temporary file goes.
    if (failure_.kind == Failed::kNone) failure_.kind = Failed::kWrite;
  }
  work_.notify_all();
  done_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

bool ExtractWriters::WorthWaking() const {
  return stopping_ || waiters_ > 0 || queue_.size() >= kBatchJobs || queuedBytes_ >= kBatchBytes;
}

void ExtractWriters::Submit(WriteJob job) {
  const uint64_t bytes = job.writer->Capture().Bytes().size();
  bool wake;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!(heldJobs_ == 0 || (heldBytes_ + bytes <= kBudget && heldJobs_ < kMostJobs))) {
      ++waiters_;
      if (idleThreads_ > 0) work_.notify_all();
      done_.wait(lock, [&] { return heldJobs_ == 0 || (heldBytes_ + bytes <= kBudget && heldJobs_ < kMostJobs); });
      --waiters_;
    }
    Slot slot;
    slot.job = std::move(job);
    slot.sequence = submitted_++;
    slot.bytes = bytes;
    queue_.push_back(std::move(slot));
    heldBytes_ += bytes;
    queuedBytes_ += bytes;
    ++heldJobs_;
    wake = idleThreads_ > 0 && WorthWaking();
  }
  if (wake) work_.notify_one();
}

uint64_t ExtractWriters::Submitted() {
  std::lock_guard<std::mutex> lock(mutex_);
  return submitted_;
}

uint64_t ExtractWriters::Settled() {
  std::lock_guard<std::mutex> lock(mutex_);
  return failure_.kind == Failed::kNone ? finished_ : failure_.sequence;
}

bool ExtractWriters::Finish(uint64_t* failed) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (finished_ != submitted_) {
    ++waiters_;
    if (idleThreads_ > 0) work_.notify_all();
    done_.wait(lock, [&] { return finished_ == submitted_; });
    --waiters_;
  }
  if (failure_.kind == Failed::kNone) return false;
  if (failed != nullptr) *failed = failure_.sequence;
  return true;
}

void ExtractWriters::Drain() {
  if (Finish(nullptr)) ThrowFailure();
}

void ExtractWriters::ThrowFailure() {
  Failure failure;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    failure = failure_;
    failure_ = Failure();
  }
  // Built here, on the command's thread, with the error the writer saw.
  errno = failure.error;
  PlatSetLastError(failure.error);
  switch (failure.kind) {
    case Failed::kDelete:
      throw CExcept("QOVZUN: could not delete " + failure.name, kExitWrite, true);
    case Failed::kMode:
      throw CChgModExcept(failure.name);
    case Failed::kDate:
      throw CChgDateExcept(failure.name);
    default:
      throw CWriteExcept(failure.name);
  }
}

ExtractWriters::Failure ExtractWriters::Write(WriteJob& job) {
  CFileWriter& writer = *job.writer;
  // The order of the one-by-one run: the data, the mode, the date.
  if (!writer.WriteCaptured()) {
    const int error = PlatGetLastError();
    const std::string temporary = writer.TemporaryPath();
    if (!writer.Discard()) return Failure{Failed::kDelete, PlatGetLastError(), temporary};
    return Failure{Failed::kWrite, error, job.name};
  }
  Failed kind = Failed::kNone;
  int error = 0;
  if (job.modeFault != 0 || !writer.SetMode(job.mode)) {
    kind = Failed::kMode;
    error = job.modeFault != 0 ? job.modeFault : PlatGetLastError();
  } else if (job.timesFault != 0 || !writer.SetTime(job.seconds, 0, false)) {
    kind = Failed::kDate;
    error = job.timesFault != 0 ? job.timesFault : PlatGetLastError();
  }
  if (kind != Failed::kNone) writer.Discard();
  return Failure{kind, error, job.name};
}

void ExtractWriters::Run() {
  std::deque<Slot> batch;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (queue_.empty() || !WorthWaking()) {
        ++idleThreads_;
        work_.wait(lock, [&] { return stopping_ || (!queue_.empty() && WorthWaking()); });
        --idleThreads_;
      }
      if (queue_.empty()) return;
      // With more threads each takes a share; with one it takes them all.
      const size_t take = count_ > 1 ? std::min(queue_.size(), kBatchJobs) : queue_.size();
      for (size_t i = 0; i < take; ++i) {
        queuedBytes_ -= queue_.front().bytes;
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    while (!batch.empty()) {
      Slot slot = std::move(batch.front());
      batch.pop_front();
      Failure failure = Write(slot.job);
      bool dropped;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        if (finished_ != slot.sequence) done_.wait(lock, [&] { return finished_ == slot.sequence; });
        dropped = failure_.kind != Failed::kNone;
      }
      // This file's turn: nothing before it is being renamed now.
      if (dropped) {
        slot.job.writer->Discard();
        failure = Failure();
      } else if (failure.kind == Failed::kNone && !slot.job.writer->Commit()) {
        const int error = PlatGetLastError();
        slot.job.writer->Discard();
        failure = Failure{Failed::kWrite, error, slot.job.name};
      }
      slot.job.writer.reset();
      bool notify;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (failure.kind != Failed::kNone) {
          failure_ = failure;
          failure_.sequence = slot.sequence;
        }
        ++finished_;
        heldBytes_ -= slot.bytes;
        --heldJobs_;
        notify = waiters_ > 0 || count_ > 1;
      }
      if (notify) done_.notify_all();
    }
  }
}
