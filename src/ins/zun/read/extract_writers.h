// Extracted files written by a writer thread while the command's thread
// reads, decodes and checks the next entries.
//
// The command's thread does everything that shows: it places the entry (the
// walk), decodes and checks its data into memory, prints and throws. The
// writer thread then makes the temporary file, writes the bytes, sets mode
// and date and renames the temporary file over the target, one file after
// the other in entry order; once one file failed none after it is renamed
// (their temporary files are removed): the target never holds a file a
// one-by-one run would not have made. One thread: the file work is small
// beside the wake-ups and the ordering more threads need (measured on a
// source tree). The failure itself is thrown on the command's thread by
// ThrowFailure when the extraction takes an entry's turn (CExtract::
// HandleEntry), so it is reported at its own entry's turn with its own
// message and exit code.
// Which threads run together, what each may call, the locks and their order: THREADS.md.
#ifndef QOVZUN_EXTRACT_WRITERS_H
#define QOVZUN_EXTRACT_WRITERS_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "file_writer.h"

// One file for a writer thread.
struct WriteJob {
  std::unique_ptr<CFileWriter> writer;
  std::string name;  // the entry's target name, for messages
  uint32_t mode = 0;     // the permission bits to set
  int64_t seconds = 0;   // the modification (and access) time
  // The answers the fault hook gave (on the command's thread, in entry
  // order) for the mode and the date; 0 to go on.
  int modeFault = 0;
  int timesFault = 0;
};

class ExtractWriters {
 public:
  // The largest file handed to the writer, and the bytes held in memory for
  // it at most.
  // measured: extraction of a source tree: one writer thread; a pool of 2 or 4 writers was slower
  // (ordering and wake-ups).
  // measured: qovzun -xf of an archive of /usr/include (7,961 files, 119 MB), 8 cores, median of 5:
  // as here 0.41-0.44 s (two runs); a 4 MiB budget 0.45 s; 256 KiB largest file 0.42 s; behind at
  // 10 files 0.40 s: all within the noise, so the limits are set for memory (16 MiB held at most).
  static constexpr uint64_t kLargestFileBytes = 2u << 20;
  static constexpr uint64_t kBudgetBytes = 16u << 20;
  static constexpr uint64_t kBehindFiles = 40;  // more than a batch waiting

  // Starts the writer thread. When it cannot start (a limit of threads,
  // memory), Started is false and the object must not be used: the command
  // writes every file on its own thread.
  ExtractWriters();
  ~ExtractWriters();
  bool Started() const { return started_; }
  ExtractWriters(const ExtractWriters&) = delete;
  ExtractWriters& operator=(const ExtractWriters&) = delete;

  // Hands a file over; waits while the files in flight hold the budget.
  void Submit(WriteJob job);
  // Waits until every file handed over is written (or dropped), and tells
  // whether a file failed and its number (files count from 0 in the order
  // handed over); ThrowFailure then throws that failure (and forgets it), as
  // the one-by-one run throws it.
  bool Finish(uint64_t* failed);
  [[noreturn]] void ThrowFailure();
  // Files handed over so far (on the command's thread).
  uint64_t Submitted() const { return submitted_; }
  // The files before this number are renamed for good: every one of them
  // was written, and none failed.
  uint64_t Settled() const { return settled_.load(std::memory_order_acquire); }
  // Whether the thread is behind: then the command's thread makes the next
  // files itself, so that the two share the work of many small files.
  bool Behind() const { return backlog_.load(std::memory_order_relaxed) >= kBehindFiles; }

 private:
  enum class Failed { kNone, kCreate, kWrite, kDelete, kMode, kDate };
  struct Failure {
    Failed kind = Failed::kNone;
    int error = 0;
    std::string name;
    uint64_t sequence = 0;
  };
  struct Slot {
    WriteJob job;
    uint64_t bytes = 0;
  };

  void Run();
  Failure Write(WriteJob& job);
  // Whether the thread has enough to wake for (held with the mutex).
  bool WorthWaking() const;

  std::mutex mutex_;
  std::condition_variable work_;  // files or the end, for the thread
  std::condition_variable done_;  // files finished, for a caller that waits
  std::deque<Slot> queue_;
  uint64_t submitted_ = 0;  // the command's thread's count
  uint64_t queued_ = 0;     // files handed over, as the thread sees them
  uint64_t finished_ = 0;   // files written, renamed or dropped, in order
  std::atomic<uint64_t> settled_{0};
  std::atomic<uint64_t> backlog_{0};  // files held, as last counted
  uint64_t heldBytes_ = 0;
  uint64_t heldJobs_ = 0;
  uint64_t queuedBytes_ = 0;
  // The thread asleep for work, and a caller asleep for finished files: a
  // wake-up costs more than writing a small file, so each side wakes the
  // other only when it waits, and the thread only for a batch of files.
  bool idle_ = false;
  unsigned waiters_ = 0;
  bool stopping_ = false;
  Failure failure_;  // the first failure in entry order
  bool started_ = false;
  std::thread thread_;
};

// Whether the extract command writes on a writer thread: not when the block
// workers are 0 (everything on the command's thread).
bool ExtractUsesWriter();

#endif
