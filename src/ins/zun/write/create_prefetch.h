// Create prefetch: small files read ahead of the create walk by helper threads.
//
// The walk's thread would wait on every small file's open, read and close in turn. Helper threads
// read the next files of the current directory, in walk order, into memory while the walk deals
// with the ones before. The walk still takes every status and makes every decision itself: it
// takes a file's bytes from here only when the identity, size and modification time the helper
// saw equal its own status of the file, taken at the moment a single-threaded run would look at
// it; otherwise (or when the helper has not started on the file, or could not read it) it opens
// and reads the file itself, as a single-threaded run does, with the same messages and errors.
//
// Memory stays bounded: only files up to kMaxFileBytes are read ahead, at most kWindowFiles files ahead
// of the walk in a directory and kMaxBytes in all.
//
// Read-ahead pays when reads wait for the disk; when the files come from the page cache, waking
// the helpers costs the walk more than the reads it saves. The walk's prefetch is therefore
// adaptive: a directory's files are handed to the helpers while a helper has lately seen a slow
// read (one that took kSlowRead or longer), else only every kProbeEveryDirectories-th directory, to notice
// when reads become slow.
// Which threads run together, what each may call, the locks and their order: THREADS.md.
#ifndef QOVZUN_CREATE_PREFETCH_H
#define QOVZUN_CREATE_PREFETCH_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qovplat.h"

class CCreatePrefetch {
 public:
  // The window and sizes matter only while reads are slow (a cold cache, which the machine they
  // were set on could not bring back on demand); not measured one by one: they bound the memory
  // the helpers hold (8 MiB) and keep them within one directory's reach of the walk.
  static constexpr uint64_t kMaxFileBytes = 256 * 1024;
  static constexpr size_t kWindowFiles = 32;
  static constexpr uint64_t kMaxBytes = 8 * 1024 * 1024;

  // measured: a source tree from a cold cache, two helpers: create 1.14 s -> 0.81 s; from the page
  // cache the helpers' wake-ups cost the walk more than the reads saved, hence a read counts as slow
  // from 200 µs on and every 16th directory is a probe.
  static constexpr uint64_t kSlowReadMicros = 200;
  static constexpr unsigned kProbeEveryDirectories = 16;
  static constexpr int kSlowCreditDirectories = 16;  // directories read ahead after a slow read

  // adaptive: hand a directory over only as described above (else every one). Helpers that
  // cannot start are done without: with none, nothing is read ahead (the walk reads every file).
  explicit CCreatePrefetch(unsigned helpers, bool adaptive = false);
  // Helpers that started.
  unsigned Helpers() const { return static_cast<unsigned>(helpers_.size()); }
  ~CCreatePrefetch();
  CCreatePrefetch(const CCreatePrefetch&) = delete;
  CCreatePrefetch& operator=(const CCreatePrefetch&) = delete;

  // The files of one directory, in walk order; the newest batch is read first (the walk goes
  // depth first). Ended by EndBatch, which drops what was not taken.
  void BeginBatch(std::vector<std::string> paths);
  void EndBatch();

  // The bytes of path when a helper read them and saw the status st (links followed) the walk
  // has just taken; false when the walk must read the file itself.
  bool Take(const std::string& path, const PlatStatInfo& st, std::vector<uint8_t>* data);

  // Tests: waits until the helpers have read all they may read for now.
  void WaitIdleForTest();
  // Tests: the duration from which a read counts as slow.
  void SetSlowReadForTest(uint64_t micros) { slowReadMicros_ = micros; }

 private:
  enum class State { kPending, kReading, kDone, kDropped };
  struct File {
    std::string path;
    State state = State::kPending;
    bool wanted = true;  // false: the walk went past it while it was being read
    std::vector<uint8_t> data;
    PlatStatInfo st;
  };
  struct Batch {
    std::vector<File> files;
    size_t cursor = 0;  // first file the walk has not reached
    size_t next = 0;    // first file no helper has started
    bool ended = false;
  };

  void HelperLoop();
  // Under the lock: the batch and index of the next file for a helper; false when there is none.
  bool NextFile(std::shared_ptr<Batch>* batch, size_t* index);
  // Under the lock: whether a helper could start a file now.
  bool CanStart() const;
  // Under the lock: the file is not wanted any more.
  void Drop(File& file);

  std::mutex mutex_;
  std::condition_variable workReady_;
  std::condition_variable settled_;  // a helper finished a file (tests wait on it)
  unsigned reading_ = 0;
  // A helper keeps the batch of the file it reads alive: the walk never waits for a helper.
  std::vector<std::shared_ptr<Batch>> batches_;
  unsigned idle_ = 0;
  uint64_t bytes_ = 0;
  bool stopping_ = false;
  const bool adaptive_;
  unsigned batchesBegun_ = 0;                  // the walk's
  std::atomic<int> slowCredit_{0};             // set by a helper after a slow read
  std::atomic<uint64_t> slowReadMicros_{kSlowReadMicros};
  std::vector<std::thread> helpers_;
};

#endif
