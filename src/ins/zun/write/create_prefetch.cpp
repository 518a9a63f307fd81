// Read-ahead of small files for the create walk.
#include "create_prefetch.h"

#include <chrono>

#include "thread_start.h"

namespace {

bool SameFile(const PlatStatInfo& a, const PlatStatInfo& b) {
  return a.type == b.type && a.device == b.device && a.inode == b.inode && a.size == b.size && a.mtime == b.mtime &&
         a.mtimeNsec == b.mtimeNsec;
}

// Reads the whole file at path into file's buffer with its status; false when it cannot be
// read, is not a small regular file, or changed while it was read. One byte more than the size
// is asked for, so that a file that grew since its status was taken shows as different.
bool ReadWhole(const std::string& path, std::vector<uint8_t>* data, PlatStatInfo* st) {
  // The walk's search has just seen a regular file there (not a link: only those are read ahead).
  int fd = PlatOpen(path.c_str(), PLAT_OPEN_READ | PLAT_OPEN_SEEN_REGULAR | PLAT_OPEN_NOFOLLOW);
  if (fd < 0) return false;
  bool ok = PlatFstat(fd, st) && st->type == PLAT_TYPE_FILE && st->size <= CCreatePrefetch::kMaxFileBytes;
  if (ok) {
    data->resize(static_cast<size_t>(st->size) + 1);
    size_t got = 0;
    ok = PlatRead(fd, data->data(), data->size(), &got) && got == st->size;
    data->resize(got);
  }
  PlatStatInfo after;
  ok = ok && PlatFstat(fd, &after) && SameFile(*st, after);
  PlatClose(fd);
  return ok;
}

}  // namespace

CCreatePrefetch::CCreatePrefetch(unsigned helpers, bool adaptive) : adaptive_(adaptive) {
  if (helpers == 0) helpers = 1;
  for (unsigned i = 0; i < helpers; ++i) {
    std::thread helper;
    if (!StartThread(helper, [this] { HelperLoop(); })) break;
    helpers_.push_back(std::move(helper));
  }
}

CCreatePrefetch::~CCreatePrefetch() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  workReady_.notify_all();
  for (auto& t : helpers_) t.join();
}

void CCreatePrefetch::BeginBatch(std::vector<std::string> paths) {
  auto batch = std::make_shared<Batch>();
  if (adaptive_) {
    // Without a recent slow read only a probe directory now and then is read ahead; the others
    // get an empty batch (the walk reads their files itself).
    const bool probe = batchesBegun_++ % kProbeEveryDirectories == 0;
    const int credit = slowCredit_.load(std::memory_order_relaxed);
    if (credit > 0) slowCredit_.store(credit - 1, std::memory_order_relaxed);
    if (credit <= 0 && !probe) paths.clear();
  }
  batch->files.resize(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) batch->files[i].path = std::move(paths[i]);
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    batches_.push_back(std::move(batch));
    wake = idle_ > 0 && CanStart();
  }
  // One helper is woken here; it wakes the next when there is more (the walk's thread should not
  // pay for every wake-up).
  if (wake) workReady_.notify_one();
}

void CCreatePrefetch::Drop(File& file) {
  if (file.state == State::kReading) {
    file.wanted = false;
    return;
  }
  bytes_ -= file.data.capacity();
  std::vector<uint8_t>().swap(file.data);
  file.state = State::kDropped;
}

void CCreatePrefetch::EndBatch() {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (batches_.empty()) return;
    Batch& batch = *batches_.back();
    batch.ended = true;
    for (size_t i = batch.cursor; i < batch.next; ++i) Drop(batch.files[i]);
    batches_.pop_back();
    wake = idle_ > 0 && CanStart();
  }
  if (wake) workReady_.notify_one();
}

bool CCreatePrefetch::Take(const std::string& path, const PlatStatInfo& st, std::vector<uint8_t>* data) {
  bool ok = false;
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (batches_.empty()) return false;
    Batch& batch = *batches_.back();
    size_t at = batch.cursor;
    while (at < batch.files.size() && batch.files[at].path != path) ++at;
    if (at == batch.files.size()) return false;
    // Files the walk passed over (excluded, or no longer files) are not wanted any more.
    for (size_t i = batch.cursor; i < at && i < batch.next; ++i) Drop(batch.files[i]);
    batch.cursor = at + 1;
    File& file = batch.files[at];
    if (at >= batch.next) {
      // Not started: the walk reads it itself, and the helpers go on after it.
      batch.next = at + 1;
      file.state = State::kDropped;
    } else if (file.state == State::kDone) {
      ok = SameFile(file.st, st);
      if (ok) {
        bytes_ -= file.data.capacity();
        *data = std::move(file.data);
        file.data = std::vector<uint8_t>();
        file.state = State::kDropped;
      } else {
        Drop(file);
      }
    } else {
      // Still being read (or failed): the walk does not wait for a helper, it reads the file.
      Drop(file);
    }
    // Waking a helper costs about as much as reading a small file: they are woken once half the
    // window is free.
    wake = idle_ > 0 && batch.next < batch.files.size() && batch.next <= batch.cursor + kWindowFiles / 2;
  }
  if (wake) workReady_.notify_one();
  return ok;
}

bool CCreatePrefetch::CanStart() const {
  if (batches_.empty() || bytes_ + kMaxFileBytes + 1 > kMaxBytes) return false;
  const Batch& top = *batches_.back();
  return top.next < top.files.size() && top.next < top.cursor + kWindowFiles;
}

bool CCreatePrefetch::NextFile(std::shared_ptr<Batch>* batch, size_t* index) {
  if (!CanStart()) return false;
  const std::shared_ptr<Batch>& top = batches_.back();
  *batch = top;
  *index = top->next++;
  top->files[*index].state = State::kReading;
  return true;
}

void CCreatePrefetch::HelperLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    std::shared_ptr<Batch> batch;
    size_t index = 0;
    if (!stopping_ && !NextFile(&batch, &index)) {
      ++idle_;
      workReady_.wait(lock, [&] { return stopping_ || NextFile(&batch, &index); });
      --idle_;
    }
    if (stopping_) return;
    // More to read: the next idle helper is woken by this one.
    if (idle_ > 0 && CanStart()) workReady_.notify_one();
    const std::string path = batch->files[index].path;
    ++reading_;
    lock.unlock();
    std::vector<uint8_t> data;
    PlatStatInfo st;
    const auto start = std::chrono::steady_clock::now();
    const bool ok = ReadWhole(path, &data, &st);
    const auto took = std::chrono::steady_clock::now() - start;
    if (adaptive_ && uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(took).count()) >=
                         slowReadMicros_.load(std::memory_order_relaxed))
      slowCredit_.store(kSlowCreditDirectories, std::memory_order_relaxed);
    lock.lock();
    File& file = batch->files[index];
    if (ok && file.wanted && !batch->ended) {
      file.st = st;
      file.data = std::move(data);
      bytes_ += file.data.capacity();
      file.state = State::kDone;
    } else {
      file.state = State::kDropped;
    }
    --reading_;
    settled_.notify_all();
  }
}

void CCreatePrefetch::WaitIdleForTest() {
  // Helpers sleep until half the window is free: they are woken here to fill it all.
  workReady_.notify_all();
  std::unique_lock<std::mutex> lock(mutex_);
  settled_.wait(lock, [this] { return reading_ == 0 && !CanStart(); });
}
