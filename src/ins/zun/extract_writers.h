// Extracted files written by a small pool of threads while the command's
// thread reads, decodes and checks the next entries.
//
// The command's thread does everything that shows: it places the entry
// (walk, temporary file), decodes and checks its data into memory, prints and
// throws. A writer thread then writes the bytes, sets mode and date and
// renames the temporary file over the target. The renames happen one by one
// in entry order, and once one file failed none after it is renamed (their
// temporary files are removed): the target never holds a file a one-by-one
// run would not have made. The failure itself is thrown on the command's
// thread by Drain, which the command calls before anything else an entry does
// that shows (and on every way out), so it is reported at its own entry's
// turn with its own message and exit code.
#ifndef QOVZUN_EXTRACT_WRITERS_H
#define QOVZUN_EXTRACT_WRITERS_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "filewriter.h"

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
  // The largest file handed to the writers, and the bytes held in memory
  // for them at most.
  static constexpr uint64_t kLargestFile = 2u << 20;
  static constexpr uint64_t kBudget = 16u << 20;

  explicit ExtractWriters(unsigned threads);
  ~ExtractWriters();
  ExtractWriters(const ExtractWriters&) = delete;
  ExtractWriters& operator=(const ExtractWriters&) = delete;

  // Hands a file over; waits while the files in flight hold the budget.
  void Submit(WriteJob job);
  // Waits until every file handed over is written (or dropped); throws the
  // first failure, as the one-by-one run throws it.
  void Drain();
  // Drain in two steps: waits, and tells whether a file failed and its
  // number (files count from 0 in the order handed over); then the failure
  // is thrown (and forgotten).
  bool Finish(uint64_t* failed);
  [[noreturn]] void ThrowFailure();
  // Files handed over so far.
  uint64_t Submitted();
  // The files before this number are renamed for good: every one of them
  // was written, and none failed.
  uint64_t Settled();

 private:
  enum class Failed { kNone, kWrite, kDelete, kMode, kDate };
  struct Failure {
    Failed kind = Failed::kNone;
    int error = 0;
    std::string name;
    uint64_t sequence = 0;
  };
  struct Slot {
    WriteJob job;
    uint64_t sequence = 0;
    uint64_t bytes = 0;
  };

  void Run();
  Failure Write(WriteJob& job);
  // Whether the threads have enough to wake for (held with the mutex).
  bool WorthWaking() const;

  std::mutex mutex_;
  std::condition_variable work_;   // a job or the end for the threads
  std::condition_variable done_;   // a job finished, or a turn to rename came
  std::deque<Slot> queue_;
  uint64_t submitted_ = 0;
  uint64_t finished_ = 0;     // jobs whose turn passed, in order
  uint64_t heldBytes_ = 0;
  uint64_t heldJobs_ = 0;
  uint64_t queuedBytes_ = 0;
  // Threads asleep for work, and callers asleep for a finished job: a wake-up
  // costs more than writing a small file, so each side wakes the other only
  // when it waits, and the threads only for a batch of files.
  unsigned idleThreads_ = 0;
  unsigned waiters_ = 0;
  bool stopping_ = false;
  Failure failure_;           // the first failure in entry order
  const unsigned count_;
  std::vector<std::thread> threads_;
};

// Writer threads for the extract command: 0 (everything on the command's
// thread) when the block workers are 0, else a few.
unsigned ExtractWriterCount();

#endif
