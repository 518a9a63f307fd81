// The block pipeline: compressing workers and one ordered writer behind the create walk.
#include "block_pipeline.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "archive_file.h"
#include "except.h"
#include "qovcs.h"
#include "qovplat.h"
#include "thread_start.h"

namespace {

using namespace zunfmt;

// The writer runs the deferred messages; they print at once there.
thread_local bool t_isWriter = false;

constexpr unsigned kChunksPerWorker = 4;
constexpr unsigned kSmallChunksPerWorker = 4 * kChunkSize / CBlockPipeline::kSmallChunkBytes;

// An all-zero chunk compresses to the same bytes every time for a given length and prefix: the
// first such stream is kept and copied for the next ones.
struct ZeroStreams {
  std::mutex mutex;
  struct Entry {
    uint32_t length;
    int option;
    int prefix;
    int rc;
    std::vector<uint8_t> bytes;
  };
  std::vector<Entry> entries;
};
ZeroStreams g_zeroStreams;

// The lock for the walk's thread: the others hold it only for a few moves, so it first tries for a
// moment before it sleeps (a sleep and a wake-up cost the walk far more than the wait).
std::unique_lock<std::mutex> LockBriefly(std::mutex& mutex) {
  std::unique_lock<std::mutex> lock(mutex, std::try_to_lock);
  for (int i = 0; i < 64 && !lock.owns_lock(); ++i) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    lock.try_lock();
  }
  if (!lock.owns_lock()) lock.lock();
  return lock;
}

bool AllZero(const uint8_t* data, uint32_t length) {
  uint64_t acc = 0;
  uint32_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t word;
    std::memcpy(&word, data + i, 8);
    acc |= word;
    if ((i & 4095) == 0 && acc != 0) return false;
  }
  for (; i < length; ++i) acc |= data[i];
  return acc == 0;
}

// One chunk as one finished stream into out (64 KiB of room, at most), as the single-threaded strategy
// compresses it, on the worker's own handle. 1: compressed; other non-negative: store it.
int CompressOne(int handle, CBlockPipeline::Chunk& c, uint8_t* out, uint32_t& written) {
  written = 0;
  const bool zeros = AllZero(c.data.data(), c.length);
  if (zeros) {
    std::lock_guard<std::mutex> lock(g_zeroStreams.mutex);
    for (const auto& e : g_zeroStreams.entries) {
      if (e.length == c.length && e.option == c.option && e.prefix == c.prefix) {
        std::memcpy(out, e.bytes.data(), e.bytes.size());
        written = static_cast<uint32_t>(e.bytes.size());
        return e.rc;
      }
    }
  }
  int rc = CsLzhPresetPrefix(handle, c.prefix);
  if (rc < 0) return rc;
  unsigned readCount = 0;
  unsigned writtenCount = 0;
  rc = CsRCompress(handle, static_cast<int>(c.length), c.data.data(), static_cast<int>(c.length), out,
                   static_cast<int>(kChunkSize), c.option, &readCount, &writtenCount);
  if (rc == 1 && (readCount != c.length || writtenCount > kChunkSize)) rc = 0;
  if (rc == 1) written = writtenCount;
  if (zeros && rc >= 0) {
    std::lock_guard<std::mutex> lock(g_zeroStreams.mutex);
    if (g_zeroStreams.entries.size() < 64)
      g_zeroStreams.entries.push_back({c.length, c.option, c.prefix, rc, std::vector<uint8_t>(out, out + written)});
  }
  return rc;
}

}  // namespace


unsigned CreateWorkerCount() {
  const unsigned workers = BlockWorkerCount();
  return workers == 1 && std::getenv("QOVZUN_WORKERS") == nullptr ? 0 : workers;
}

CBlockPipeline::CBlockPipeline(CFileStream& archive, std::string archivePath, unsigned workers)
    : archive_(archive), archivePath_(std::move(archivePath)), fd_(archive.Handle()) {
  if (workers == 0) workers = 1;
  uint64_t start = 0;
  archive_.GetPosition(start);
  writtenPosition_ = start;
  if (cs_trace_func == nullptr) cs_trace_func = CsTraceToFile;
  for (unsigned i = 0; i < workers; ++i) {
    int handle = CsAllocHandle();
    if (handle < 0) {
      for (int h : handles_) CsFreeHandle(h - CS_HANDLE_FIRST);
      throw CslibError(archivePath_, handle);
    }
    handles_.push_back(handle);
  }
  for (unsigned i = 0; i < workers * kChunksPerWorker + 2; ++i) {
    auto chunk = std::make_unique<Chunk>();
    chunk->data.resize(kChunkSize);
    chunk->block.resize(kBlockHeaderSize + kChunkSize);
    free_.push_back(chunk.get());
    chunks_.push_back(std::move(chunk));
  }
  for (unsigned i = 0; i < workers * kSmallChunksPerWorker; ++i) {
    auto chunk = std::make_unique<Chunk>();
    chunk->data.resize(kSmallChunkBytes);
    // Room for the stream of a small chunk that does not compress; a longer one (there is none
    // in practice) grows it.
    chunk->block.resize(kBlockHeaderSize + kSmallChunkBytes + kSmallChunkBytes / 8 + 1024);
    freeSmall_.push_back(chunk.get());
    chunks_.push_back(std::move(chunk));
  }
  // Threads that cannot start (a limit of threads, memory) leave fewer workers; without the
  // writer or any worker the command writes on its own thread.
  if (StartThread(writer_, [this] { WriterLoop(); }))
    StartOnHandles(handles_, workers_, [this](int handle) { WorkerLoop(handle); });
  if (workers_.empty()) {
    Stop();
    return;
  }
  running_ = true;
  // An interruption must not see the writer go on writing behind the undo.
  PlatInterruptSetWriter(fd_);
  archive_.SetWriteSink(this);
}

CBlockPipeline::~CBlockPipeline() {
  if (running_) {
    archive_.SetWriteSink(nullptr);
  }
  Stop();
  if (running_) PlatInterruptSetWriter(-1);
}

void CBlockPipeline::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  workReady_.notify_all();
  itemReady_.notify_all();
  roomReady_.notify_all();
  for (auto& t : workers_) t.join();
  workers_.clear();
  if (writer_.joinable()) writer_.join();
  for (int h : handles_) CsFreeHandle(h - CS_HANDLE_FIRST);
  handles_.clear();
}

// Items and chunks wait on the command's thread until a batch is together; a thread is woken only
// when a batch waits for it: the writer once a batch of items waits (or the command's thread waits
// for it), a worker when all sleep or enough data waits, else by another worker.
void CBlockPipeline::Sequence(Item item) {
  if (failed_.load(std::memory_order_relaxed)) return;  // nothing after a failure is written
  staged_.push_back(std::move(item));
  if (staged_.size() >= kStageItems) HandOver();
}

void CBlockPipeline::HandOverLocked(bool* wakeWorker, bool* wakeWriter) {
  if (failure_ != Failure::kNone) {
    for (Chunk* chunk : stagedWork_) Stash(chunk);
  } else {
    for (Item& item : staged_) sequence_.push_back(std::move(item));
    work_.insert(work_.end(), stagedWork_.begin(), stagedWork_.end());
    queuedWork_ += stagedBytes_;
    *wakeWorker = workersWaiting_ > 0 && !work_.empty() &&
                  (workersWaiting_ == handles_.size() || queuedWork_ >= kWorkerBatchBytes);
    *wakeWriter = writerWaiting_ && sequence_.size() >= kWriterBatchItems && WriterReady();
  }
  staged_.clear();
  stagedWork_.clear();
  stagedBytes_ = 0;
}

void CBlockPipeline::HandOver() {
  if (staged_.empty()) return;
  bool wakeWorker = false;
  bool wakeWriter = false;
  {
    std::unique_lock<std::mutex> lock = LockBriefly(mutex_);
    HandOverLocked(&wakeWorker, &wakeWriter);
  }
  if (wakeWorker) workReady_.notify_one();
  if (wakeWriter) itemReady_.notify_one();
}

bool CBlockPipeline::WriterReady() const {
  if (sequence_.empty()) return false;
  const Item& front = sequence_.front();
  return front.kind != Item::kBlock || front.chunk->done;
}

CBlockPipeline::Chunk* CBlockPipeline::Acquire(uint32_t want) {
  if (failed_.load(std::memory_order_acquire)) ThrowFailure();
  const bool small = want <= kSmallChunkBytes;
  if (stash_.empty() && (!small || stashSmall_.empty())) {
    // The stash is used up: what is staged goes to the workers, and every free chunk comes over.
    bool wakeWorker = false;
    bool wakeWriter = false;
    {
      std::unique_lock<std::mutex> lock = LockBriefly(mutex_);
      HandOverLocked(&wakeWorker, &wakeWriter);
      auto room = [this, small] { return !free_.empty() || (small && !freeSmall_.empty()); };
      if (!room() && failure_ == Failure::kNone) {
        // The flag is set before the writer is woken: a worker that finishes the writer's next
        // chunk from now on wakes it too.
        commandWaiting_ = true;
        const bool anyWork = !work_.empty();
        lock.unlock();
        itemReady_.notify_one();
        if (anyWork) workReady_.notify_all();
        wakeWorker = false;
        wakeWriter = false;
        lock.lock();
        roomReady_.wait(lock, [this, &room] { return room() || failure_ != Failure::kNone; });
        commandWaiting_ = false;
      }
      if (failure_ == Failure::kNone) {
        stash_.insert(stash_.end(), free_.begin(), free_.end());
        stashSmall_.insert(stashSmall_.end(), freeSmall_.begin(), freeSmall_.end());
        free_.clear();
        freeSmall_.clear();
      }
    }
    if (wakeWorker) workReady_.notify_one();
    if (wakeWriter) itemReady_.notify_one();
    if (failed_.load(std::memory_order_acquire)) ThrowFailure();
  }
  std::vector<Chunk*>& from = small && !stashSmall_.empty() ? stashSmall_ : stash_;
  Chunk* chunk = from.back();
  from.pop_back();
  chunk->done = false;
  chunk->last = false;
  chunk->rc = 0;
  chunk->blockLength = 0;
  chunk->compressed = false;
  chunk->length = 0;
  return chunk;
}

void CBlockPipeline::Release(Chunk* chunk) {
  Stash(chunk);
}

void CBlockPipeline::Submit(Chunk* chunk) {
  // The prefix is taken here, in archive order, exactly as the single-threaded writer draws it.
  if (chunk->compress) chunk->prefix = CsLzhTakePrefix();
  if (failed_.load(std::memory_order_relaxed)) {
    Stash(chunk);
    return;
  }
  staged_.push_back(Item{Item::kBlock, {}, 0, chunk, {}});
  stagedWork_.push_back(chunk);
  stagedBytes_ += chunk->length + kChunkOverheadBytes;
  if (stagedBytes_ >= kStageBytes || staged_.size() >= kStageItems) HandOver();
}

void CBlockPipeline::MarkEntryHeader() {
  Sequence(Item{Item::kHeader, {}, 0, nullptr, {}});
}

void CBlockPipeline::PatchEntryHeader(uint32_t offset, const void* bytes, uint32_t count) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  Sequence(Item{Item::kPatch, std::vector<uint8_t>(p, p + count), offset, nullptr, {}});
}

void CBlockPipeline::Defer(std::function<void()> action) {
  if (t_isWriter) {
    action();
    return;
  }
  Sequence(Item{Item::kAction, {}, 0, nullptr, std::move(action)});
}

bool CBlockPipeline::Write(const void* buffer, uint32_t count, uint32_t& done) {
  const uint8_t* p = static_cast<const uint8_t*>(buffer);
  Sequence(Item{Item::kBytes, std::vector<uint8_t>(p, p + count), 0, nullptr, {}});
  done = count;
  return true;
}

uint64_t CBlockPipeline::Position() {
  // Only what is written is known; sizes of blocks in flight are not. Size patches therefore go
  // through PatchEntryHeader, not through positions.
  return writtenPosition_.load();
}

void CBlockPipeline::WorkerLoop(int handle) {
  PlatInterruptBlockInThisThread();
  std::vector<uint8_t> scratch(kChunkSize);
  std::vector<Chunk*> taken;
  for (;;) {
    taken.clear();
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ++workersWaiting_;
      workReady_.wait(lock, [this] { return stopping_ || !work_.empty(); });
      --workersWaiting_;
      if (stopping_) return;
      // Small chunks are taken several at once, up to about one full chunk's data.
      uint64_t bytes = 0;
      while (!work_.empty() && (taken.empty() || bytes + work_.front()->length <= kWorkerTakeBytes)) {
        Chunk* chunk = work_.front();
        work_.pop_front();
        queuedWork_ -= chunk->length + kChunkOverheadBytes;
        bytes += chunk->length;
        taken.push_back(chunk);
      }
      // Enough left for another: the next sleeping worker takes it.
      if (queuedWork_ >= kWorkerBatchBytes && workersWaiting_ > 0) workReady_.notify_one();
    }
    for (Chunk* chunk : taken) {
      // A full chunk's block has room for any stream; a small slot's stream is made in the
      // worker's own buffer and copied, so that the room the encoder sees is always the same.
      const bool inPlace = chunk->block.size() >= kBlockHeaderSize + kChunkSize;
      uint8_t* out = inPlace ? chunk->block.data() + kBlockHeaderSize : scratch.data();
      int rc = 0;
      uint32_t written = 0;
      if (chunk->compress) rc = CompressOne(handle, *chunk, out, written);
      const bool compressed = rc == 1;
      if (compressed && !inPlace) {
        if (chunk->block.size() < kBlockHeaderSize + written) chunk->block.resize(kBlockHeaderSize + written);
        std::memcpy(chunk->block.data() + kBlockHeaderSize, out, written);
      }
      if (rc >= 0 && !compressed)
        std::memcpy(chunk->block.data() + kBlockHeaderSize, chunk->data.data(), chunk->length);
      // Published with the others under the lock below.
      chunk->rc = rc;
      chunk->compressed = compressed;
      chunk->blockLength = compressed ? written : chunk->length;
    }
    bool wakeWriter = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (Chunk* chunk : taken) chunk->done = true;
      // The writer is woken when it can go on and a batch waits for it, or the command's thread
      // waits for room.
      wakeWriter = writerWaiting_ && WriterReady() && (sequence_.size() >= kWriterBatchItems || commandWaiting_);
    }
    if (wakeWriter) itemReady_.notify_one();
  }
}

bool CBlockPipeline::WriteAll(const uint8_t* data, size_t count) {
  size_t put = 0;
  PlatInterruptWriteBegin();
  const bool written = PlatWrite(fd_, data, count, &put);
  PlatInterruptWriteEnd();
  if (!written) {
    failureError_ = PlatGetLastError();
    return false;
  }
  if (put != count) {
    failureError_ = ENOSPC;
    return false;
  }
  return true;
}

bool CBlockPipeline::FlushBuffer() {
  if (buffer_.empty()) return true;
  bool ok = WriteAll(buffer_.data(), buffer_.size());
  buffer_.clear();
  return ok;
}

void CBlockPipeline::WriterLoop() {
  PlatInterruptBlockInThisThread();
  t_isWriter = true;
  buffer_.reserve(kWriteBufferBytes);
  uint64_t lastBytesStart = 0;
  auto ready = [this] { return stopping_ || WriterReady(); };
  // Bytes go into the buffer; what does not fit goes out first.
  auto put = [this, &lastBytesStart](const uint8_t* data, size_t count) {
    lastBytesStart = writtenPosition_;
    writtenPosition_ += count;
    if (buffer_.size() + count > kWriteBufferBytes && !FlushBuffer()) return false;
    if (count >= kWriteBufferBytes) return WriteAll(data, count);
    buffer_.insert(buffer_.end(), data, data + count);
    return true;
  };
  std::vector<Item> batch;
  std::vector<Chunk*> written;  // chunks of the last batch, given back with the next lock
  for (;;) {
    bool ok = true;
    batch.clear();
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!written.empty()) {
        for (Chunk* c : written) PutBack(c);
        written.clear();
        if (commandWaiting_) roomReady_.notify_all();
      }
      if (!ready()) {
        // Nothing to do now: what is buffered goes out before the writer sleeps, so that a
        // finished run and a waiting command's thread find it written.
        if (!buffer_.empty()) {
          lock.unlock();
          ok = FlushBuffer();
          lock.lock();
        }
        if (ok && !ready()) {
          writerIdle_ = true;
          roomReady_.notify_all();
          writerWaiting_ = true;
          itemReady_.wait(lock, ready);
          writerWaiting_ = false;
        }
      }
      if (ok) {
        if (stopping_) return;
        // The whole run of items that can be written now.
        while (batch.size() < kWriterBatchItems && WriterReady()) {
          batch.push_back(std::move(sequence_.front()));
          sequence_.pop_front();
        }
        writerIdle_ = false;
      }
    }
    Failure failure = Failure::kWrite;
    std::string text;
    size_t next = 0;
    while (ok && next < batch.size()) {
      Item& item = batch[next++];
      switch (item.kind) {
        case Item::kBytes:
          ok = put(item.bytes.data(), item.bytes.size());
          break;
        case Item::kHeader:
          headerPosition_ = lastBytesStart;
          break;
        case Item::kPatch: {
          ok = FlushBuffer();
          if (!ok) break;
          PlatInterruptWriteBegin();
          const bool patched = PlatWriteAt(fd_, item.bytes.data(), item.bytes.size(), headerPosition_ + item.offset);
          PlatInterruptWriteEnd();
          if (!patched) {
            ok = false;
            failureError_ = PlatGetLastError();
          }
          break;
        }
        case Item::kAction:
          // A message follows the writes before it: they are out first.
          ok = FlushBuffer();
          if (ok) item.action();
          break;
        case Item::kBlock: {
          Chunk* c = item.chunk;
          written.push_back(c);
          if (c->rc < 0) {
            ok = FlushBuffer();
            if (ok) {
              ok = false;
              failure = Failure::kCompress;
              text = CslibErrorText(c->entryName, c->rc);
            }
          } else {
            uint8_t* block = c->block.data();
            uint16_t code = c->compressed ? (c->last ? BlockCode::kCompressedLast : BlockCode::kCompressed)
                                          : (c->last ? BlockCode::kStoredLast : BlockCode::kStored);
            PutLe16(block, code);
            PutLe32(block + kBlockLengthOffset, c->blockLength);
            ok = put(block, kBlockHeaderSize + c->blockLength);
          }
          break;
        }
      }
    }
    if (!ok) {
      buffer_.clear();
      std::unique_lock<std::mutex> lock(mutex_);
      failure_ = failure;
      failureText_ = text;
      failed_.store(true, std::memory_order_release);
      for (Chunk* c : written) PutBack(c);
      written.clear();
      for (; next < batch.size(); ++next)
        if (batch[next].kind == Item::kBlock) PutBack(batch[next].chunk);
      for (Item& rest : sequence_)
        if (rest.kind == Item::kBlock) PutBack(rest.chunk);
      sequence_.clear();
      work_.clear();
      queuedWork_ = 0;
      writerIdle_ = true;
      roomReady_.notify_all();
      // Chunks still being compressed come back when the pipeline ends; the failure stays.
      itemReady_.wait(lock, [this] { return stopping_; });
      return;
    }
  }
}

void CBlockPipeline::ThrowFailure() {
  Failure failure;
  int error;
  std::string text;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    failure = failure_;
    error = failureError_;
    text = failureText_;
  }
  if (failure == Failure::kCompress) throw CDecompExcept(text);
  PlatSetLastError(error);
  errno = error;
  throw CWriteExcept(archivePath_);
}

void CBlockPipeline::Finish() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    bool wakeWorker = false;
    bool wakeWriter = false;
    HandOverLocked(&wakeWorker, &wakeWriter);
    commandWaiting_ = true;
    itemReady_.notify_one();
    if (!work_.empty()) workReady_.notify_all();
    roomReady_.wait(lock, [this] { return failure_ != Failure::kNone || (sequence_.empty() && writerIdle_); });
    commandWaiting_ = false;
    if (failure_ == Failure::kNone) return;
  }
  ThrowFailure();
}

std::exception_ptr CBlockPipeline::FinishAfter(std::exception_ptr failure) {
  try {
    Finish();
  } catch (...) {
    return std::current_exception();
  }
  return failure;
}
