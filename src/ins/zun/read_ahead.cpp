// Read-ahead of small files for the create walk.
#include "read_ahead.h"

namespace {

CReadAhead* g_current = nullptr;

// Reads the whole file at path into file's buffer with its status; false when it cannot be
// read or is not a small regular file. One byte more than the size is asked for, so that a file
// that grew since its status was taken shows as different.
bool ReadWhole(const std::string& path, std::vector<uint8_t>* data, PlatStatInfo* st) {
  int fd = PlatOpen(path.c_str(), PLAT_OPEN_READ);
  if (fd < 0) return false;
  bool ok = PlatFstat(fd, st) && st->type == PLAT_TYPE_FILE &&
            st->size <= CReadAhead::kMaxFileSize;
  if (ok) {
    data->resize(static_cast<size_t>(st->size) + 1);
    size_t got = 0;
    ok = PlatRead(fd, data->data(), data->size(), &got) && got == st->size;
    data->resize(got);
  }
  PlatClose(fd);
  return ok;
}

bool SameFile(const PlatStatInfo& a, const PlatStatInfo& b) {
  return a.type == b.type && a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.mtime == b.mtime && a.mtimeNsec == b.mtimeNsec;
}

}  // namespace

CReadAhead* CReadAhead::Current() { return g_current; }

CReadAhead::CReadAhead(unsigned helpers) {
  if (helpers == 0) helpers = 1;
  for (unsigned i = 0; i < helpers; ++i) helpers_.emplace_back([this] { HelperLoop(); });
  g_current = this;
}

CReadAhead::~CReadAhead() {
  g_current = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  workReady_.notify_all();
  for (auto& t : helpers_) t.join();
}

void CReadAhead::BeginBatch(std::vector<std::string> paths) {
  auto batch = std::make_unique<Batch>();
  batch->files.resize(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) batch->files[i].path = std::move(paths[i]);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    batches_.push_back(std::move(batch));
  }
  workReady_.notify_all();
}

void CReadAhead::Drop(File& file) {
  bytes_ -= file.data.capacity();
  std::vector<uint8_t>().swap(file.data);
  file.state = State::kDropped;
}

void CReadAhead::EndBatch() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (batches_.empty()) return;
  Batch& batch = *batches_.back();
  // A helper still reading a file of the batch finishes first: it writes into the batch.
  fileDone_.wait(lock, [&batch] {
    for (size_t i = batch.cursor; i < batch.next; ++i)
      if (batch.files[i].state == State::kReading) return false;
    return true;
  });
  for (size_t i = batch.cursor; i < batch.next; ++i) Drop(batch.files[i]);
  batches_.pop_back();
  lock.unlock();
  workReady_.notify_all();
}

bool CReadAhead::Take(const std::string& path, const PlatStatInfo& st, std::vector<uint8_t>* data) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (batches_.empty()) return false;
  Batch& batch = *batches_.back();
  size_t at = batch.cursor;
  while (at < batch.files.size() && batch.files[at].path != path) ++at;
  if (at == batch.files.size()) return false;
  // The file and those the walk passed over (excluded, or no longer files) settle first.
  const size_t started = at < batch.next ? at + 1 : batch.next;
  fileDone_.wait(lock, [&batch, started] {
    for (size_t i = batch.cursor; i < started; ++i)
      if (batch.files[i].state == State::kReading) return false;
    return true;
  });
  for (size_t i = batch.cursor; i < at; ++i) Drop(batch.files[i]);
  batch.cursor = at + 1;
  File& file = batch.files[at];
  bool ok = false;
  if (at >= batch.next) {
    // Not started: the walk reads it itself, and the helpers go on after it.
    batch.next = at + 1;
    file.state = State::kDropped;
  } else {
    ok = file.state == State::kDone && SameFile(file.st, st);
    if (ok) {
      bytes_ -= file.data.capacity();
      *data = std::move(file.data);
      file.data = std::vector<uint8_t>();
      file.state = State::kDropped;
    } else {
      Drop(file);
    }
  }
  lock.unlock();
  workReady_.notify_all();
  return ok;
}

CReadAhead::File* CReadAhead::NextFile() {
  if (batches_.empty() || bytes_ + kMaxFileSize + 1 > kMaxBytes) return nullptr;
  Batch& batch = *batches_.back();
  if (batch.next < batch.cursor) batch.next = batch.cursor;
  if (batch.next >= batch.files.size() || batch.next >= batch.cursor + kWindow) return nullptr;
  File* file = &batch.files[batch.next++];
  file->state = State::kReading;
  return file;
}

void CReadAhead::HelperLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    File* file = nullptr;
    workReady_.wait(lock, [this, &file] {
      if (stopping_) return true;
      file = NextFile();
      return file != nullptr;
    });
    if (stopping_) return;
    const std::string path = file->path;
    lock.unlock();
    std::vector<uint8_t> data;
    PlatStatInfo st;
    bool ok = ReadWhole(path, &data, &st);
    lock.lock();
    // The batch outlives a file being read: EndBatch waits for it.
    file->st = st;
    if (ok) {
      file->data = std::move(data);
      bytes_ += file->data.capacity();
      file->state = State::kDone;
    } else {
      file->state = State::kFailed;
    }
    fileDone_.notify_all();
  }
}
