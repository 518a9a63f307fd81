// The extract command's writer thread.
#include "extract_writers.h"

#include <cerrno>

#include "except.h"
#include "shown_name.h"
#include "qovplat.h"
#include "thread_start.h"

namespace {

// Files in flight at most: each holds an interruption slot for its
// temporary file.
constexpr uint64_t kMostFilesInFlight = 96;
// While they are in flight the command's thread holds one more temporary
// file (the entry it is placing, also one waiting in Submit for room);
// nothing else takes a file slot then (the links of the archive are made
// after the writer stopped, directories use slots of their own). A
// temporary file without a slot would outlive an interruption.
constexpr uint64_t kSlotsHeldBesideWriter = 1;
static_assert(kMostFilesInFlight + kSlotsHeldBesideWriter <= static_cast<uint64_t>(PLAT_INTERRUPT_SLOTS),
              "the files in flight of extraction must fit the interruption slots");
// The thread wakes for this many files or bytes (or for a caller that
// waits), and takes at most this many files at a time, so that it gives back
// budget as it goes.
constexpr size_t kBatchJobs = 24;
constexpr uint64_t kBatchBytes = 1u << 20;

}  // namespace

bool ExtractUsesWriter() {
  return BlockWorkerCount() > 0;
}

ExtractWriters::ExtractWriters() {
  started_ = StartThread(thread_, [this] { Run(); });
}

ExtractWriters::~ExtractWriters() {
  if (!started_) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    // Whatever was not drained is not renamed: its temporary file goes.
    if (failure_.kind == Failed::kNone) failure_.kind = Failed::kWrite;
  }
  work_.notify_all();
  thread_.join();
}

bool ExtractWriters::WorthWaking() const {
  return stopping_ || waiters_ > 0 || queue_.size() >= kBatchJobs || queuedBytes_ >= kBatchBytes;
}

void ExtractWriters::Submit(WriteJob job) {
  // What the file holds in memory (room made for its full size included).
  const uint64_t bytes = job.writer->Capture().Bytes().capacity();
  bool wake;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    auto room = [&] { return heldJobs_ == 0 || (heldBytes_ + bytes <= kBudgetBytes && heldJobs_ < kMostFilesInFlight); };
    if (!room()) {
      ++waiters_;
      if (idle_) work_.notify_one();
      done_.wait(lock, room);
      --waiters_;
    }
    Slot slot;
    slot.job = std::move(job);
    slot.bytes = bytes;
    queue_.push_back(std::move(slot));
    ++queued_;
    heldBytes_ += bytes;
    queuedBytes_ += bytes;
    ++heldJobs_;
    backlog_.store(heldJobs_, std::memory_order_relaxed);
    wake = idle_ && WorthWaking();
  }
  ++submitted_;
  if (wake) work_.notify_one();
}

bool ExtractWriters::Finish(uint64_t* failed) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (finished_ != queued_) {
    ++waiters_;
    if (idle_) work_.notify_one();
    done_.wait(lock, [&] { return finished_ == queued_; });
    --waiters_;
  }
  if (failure_.kind == Failed::kNone) return false;
  if (failed != nullptr) *failed = failure_.sequence;
  return true;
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
    case Failed::kCreate:
      throw CExcept("QOVZUN: could not create a temporary file for " + ShownName(failure.name), kExitPrepareOutput,
                    true);
    case Failed::kDelete:
      throw CExcept("QOVZUN: could not delete " + ShownName(failure.name), kExitWrite, true);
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
  // The order of the one-by-one run: the file, the data, the mode, the
  // date, the rename.
  if (writer.Pending() && !writer.CreatePrepared())
    return Failure{Failed::kCreate, PlatGetLastError(), writer.Target()};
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
  } else if (!writer.Commit()) {
    kind = Failed::kWrite;
    error = PlatGetLastError();
  }
  if (kind != Failed::kNone) writer.Discard();
  return Failure{kind, error, job.name};
}

void ExtractWriters::Run() {
  std::deque<Slot> batch;
  uint64_t sequence = 0;
  bool dropping = false;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (queue_.empty() || !WorthWaking()) {
        idle_ = true;
        work_.wait(lock, [&] { return stopping_ || (!queue_.empty() && WorthWaking()); });
        idle_ = false;
      }
      if (queue_.empty()) return;
      while (!queue_.empty() && batch.size() < kBatchJobs) {
        queuedBytes_ -= queue_.front().bytes;
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      // After a failure (or at the end without a drain) nothing more is
      // renamed until the command has heard of it.
      dropping = failure_.kind != Failed::kNone;
    }
    Failure failure;
    uint64_t bytes = 0;
    const size_t count = batch.size();
    for (Slot& slot : batch) {
      if (dropping) {
        slot.job.writer->Discard();
      } else {
        failure = Write(slot.job);
        if (failure.kind != Failed::kNone) {
          failure.sequence = sequence;
          dropping = true;
        }
      }
      slot.job.writer.reset();
      bytes += slot.bytes;
      ++sequence;
    }
    batch.clear();
    bool notify;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (failure.kind != Failed::kNone) failure_ = failure;
      finished_ += count;
      heldBytes_ -= bytes;
      heldJobs_ -= count;
      backlog_.store(heldJobs_, std::memory_order_relaxed);
      settled_.store(failure_.kind == Failed::kNone ? finished_ : failure_.sequence, std::memory_order_release);
      notify = waiters_ > 0;
    }
    if (notify) done_.notify_all();
  }
}
