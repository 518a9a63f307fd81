// Writing extracted entries through descriptors that never follow a link.
#include "file_writer.h"

#include <cerrno>
#include <random>
#include <string>
#include <vector>

#include "dir_entry.h"
#include "except.h"
#include "log_man.h"
#include "options.h"
#include "path_util.h"

namespace {

OutputDirectoryCache* g_activeCache = nullptr;

SharedDirectory ShareDirectory(PlatFd fd) {
  auto directory = std::make_shared<OutputDirectory>();
  directory->fd = std::move(fd);
  if (g_activeCache != nullptr) directory->plainModes = PlatPlainCreationModes(directory->fd.get());
  return directory;
}

// The directory a walk starts from and the name below it. The starting
// directory is the one the user named (-R, the current directory, or for an
// absolute name with -xnopvalid the directory the name gives): links in it
// are the user's own. Below it nothing is followed.
void SplitStart(const std::string& name, std::string& start, std::string& relative) {
  relative = name;
  if (IsRelativePath(name)) {
    const char* base = GetOptions()->extractDir;
    start = base != nullptr && *base != '\0' ? base : ".";
    ToForwardSlashes(start);
  } else {
    size_t slash = name.rfind('/');
    start = slash == std::string::npos ? "." : (slash == 0 ? "/" : name.substr(0, slash));
    relative = slash == std::string::npos ? name : name.substr(slash + 1);
  }
}

// The first `count` components joined by '/'.
std::string JoinedComponents(const std::vector<std::string>& parts, size_t count) {
  std::string joined;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) joined += '/';
    joined += parts[i];
  }
  return joined;
}

// Six characters from A to Z and 0 to 9.
std::string RandomCharacters() {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::string part(6, 'A');
  for (char& c : part) c = kAlphabet[generator() % 36];
  return part;
}

}  // namespace

void ThrowCannotOpenForWriting(const std::string& name, int error) {
  PlatSetLastError(error);
  throw CExcept("QOVZUN: could not open for writing " + ShownName(name), kExitPrepareOutput, true);
}

std::vector<std::string> PathComponents(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

OutputDirectoryCache::OutputDirectoryCache() : previous_(g_activeCache) {
  g_activeCache = this;
  creationMask_ = PlatReadCreationMask();
}

OutputDirectoryCache::~OutputDirectoryCache() {
  g_activeCache = previous_;
}

OutputDirectoryCache* OutputDirectoryCache::Active() {
  return g_activeCache;
}

size_t OutputDirectoryCache::OpenPrefix(const std::string& start, const std::vector<std::string>& parts) const {
  if (!startDirectory_ || start != start_) return 0;
  size_t n = 0;
  while (n < parts.size() && n < chain_.size() && chain_[n].name == parts[n]) ++n;
  return n;
}

void OutputDirectoryCache::NoteMade(const SharedDirectory& parent, const std::string& leaf, const std::string& name) {
  // With nothing handed over there is nothing to take back.
  if (tag_ > 0 && parent) made_.push_back(Made{parent, leaf, name, tag_});
}

void OutputDirectoryCache::Truncate(size_t levels) {
  if (levels >= chain_.size()) return;
  chain_.resize(levels);
  if (firstOpen_ > levels) firstOpen_ = levels;
}

void OutputDirectoryCache::Keep(const std::string& name, const SharedDirectory& directory) {
  chain_.push_back(Level{name, directory});
  while (chain_.size() - firstOpen_ > kOpenLevels) chain_[firstOpen_++].directory.reset();
}

void OutputDirectoryCache::ForgetMadeUpTo(uint64_t tag) {
  size_t keep = 0;
  while (keep < made_.size() && made_[keep].tag <= tag) ++keep;
  made_.erase(made_.begin(), made_.begin() + static_cast<std::ptrdiff_t>(keep));
}

void OutputDirectoryCache::RemoveMadeAfter(uint64_t tag) {
  const int error = PlatGetLastError();
  while (!made_.empty() && made_.back().tag > tag) {
    const Made& made = made_.back();
    if (SharedDirectory parent = made.parent.lock()) {
      PlatUnlinkAt(parent->fd.get(), made.leaf.c_str(), true);
    } else {
      // Closed since: reached again from the start, never through a link.
      try {
        OutputPlace place = OpenOutputPlace(made.name, false);
        PlatUnlinkAt(place.fd(), place.leaf.c_str(), true);
      } catch (const CExcept&) {
      }
    }
    made_.pop_back();
  }
  PlatSetLastError(error);
}

bool OutputDirectoryCache::HoldsDirectoryOf(const std::string& name) const {
  std::string start;
  std::string relative;
  SplitStart(name, start, relative);
  std::vector<std::string> parts = PathComponents(relative);
  if (parts.empty() || !startDirectory_ || start != start_) return false;
  parts.pop_back();
  // The entry's own directory must be open, not only on the way.
  return OpenPrefix(start, parts) == parts.size() && (parts.empty() || chain_[parts.size() - 1].directory);
}

void OutputDirectoryCache::Append(const OutputPlace& place, PlatFd directory) {
  if (!directory.valid() || !place.directory) return;
  const SharedDirectory& last = chain_.empty() ? startDirectory_ : chain_.back().directory;
  if (last != place.directory) return;
  Keep(place.leaf, ShareDirectory(std::move(directory)));
}

std::string TemporaryName() {
  std::string name(".");
  name += RandomCharacters();
  name += ".qovtmp";
  return name;
}

std::string OutputDisplayName(const std::string& name) {
  std::string display = name;
  ApplyBaseDir(display, GetOptions()->extractDir);
  return display;
}

OutputPlace OpenOutputPlace(const std::string& name, bool create) {
  OutputPlace place;
  place.display = OutputDisplayName(name);

  std::string start;
  std::string relative;
  SplitStart(name, start, relative);
  std::vector<std::string> parts = PathComponents(relative);
  if (parts.empty()) {
    // No name of its own (a stored "/" or "C:"): never the target directory itself.
    PlatSetLastError(ENOENT);
    throw CCreateDirExcept(place.display);
  }
  place.leaf = parts.back();
  parts.pop_back();

  OutputDirectoryCache* cache = g_activeCache;
  SharedDirectory current;
  size_t reused = 0;
  if (cache != nullptr && cache->startDirectory_ && cache->start_ == start) {
    current = cache->startDirectory_;
    cache->Truncate(cache->OpenPrefix(start, parts));
    // The open directories are the deepest of the way: when none of the
    // shared part is open any more, the way is opened again from the start.
    if (cache->firstOpen_ >= cache->chain_.size()) cache->Truncate(0);
    reused = cache->chain_.size();
    if (reused > 0) current = cache->chain_[reused - 1].directory;
  } else {
    PlatFd opened(PlatOpenDirectory(start.c_str()));
    if (!opened.valid()) {
      if (create && PlatGetLastError() == ENOENT) {
        if (!CreateParentDirs(start + "/x") || !PlatCreateDirectory(start.c_str())) throw CCreateDirExcept(start);
        opened.reset(PlatOpenDirectory(start.c_str()));
      }
      if (!opened.valid()) throw CCreateDirExcept(start);
    }
    current = ShareDirectory(std::move(opened));
    if (cache != nullptr) {
      cache->start_ = start;
      cache->startDirectory_ = current;
      cache->chain_.clear();
      cache->firstOpen_ = 0;
    }
  }

  for (size_t i = reused; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    const int parent = current->fd.get();
    int fd = PlatOpenDirAt(parent, part.c_str());
    if (fd < 0 && PlatGetLastError() == ENOENT) {
      if (!create) {
        throw CAccessExcept(place.display);
      }
      if (PlatMakeDirAt(parent, part.c_str(), 0777)) {
        if (cache != nullptr) cache->NoteMade(current, part, JoinedComponents(parts, i + 1));
      } else if (PlatGetLastError() != EEXIST) {
        throw CCreateDirExcept(place.display);
      }
      fd = PlatOpenDirAt(parent, part.c_str());
    }
    if (fd < 0) {
      const int error = PlatGetLastError();
      if (error == ELOOP || error == ENOTDIR) {
        PlatStatInfo st;
        if (PlatStatAt(parent, part.c_str(), &st) && st.type == PLAT_TYPE_LINK) ThrowCannotOpenForWriting(place.display, ELOOP);
      }
      PlatSetLastError(error);
      throw CCreateDirExcept(place.display);
    }
    current = ShareDirectory(PlatFd(fd));
    if (cache != nullptr) cache->Keep(part, current);
  }
  place.directory = std::move(current);
  return place;
}

CFileWriter::~CFileWriter() {
  if (!committed_ && !temporary_.empty()) Discard();
  PlatInterruptRemoveFile(interruptSlot_);
}

void CFileWriter::Prepare(OutputPlace place, uint32_t mode) {
  place_ = std::move(place);
  mode &= 0777u;
  const OutputDirectoryCache* cache = OutputDirectoryCache::Active();
  // Without a known umask the file stays private until SetMode.
  const bool plain = cache != nullptr && place_.directory && place_.directory->plainModes;
  if (!plain) mode = 0600;
  createdModeKnown_ = plain && (mode & cache->CreationMask()) == 0;
  createdMode_ = mode;
  prepared_ = true;
}

bool CFileWriter::CreatePrepared() {
  if (!prepared_ || !temporary_.empty()) {
    PlatSetLastError(EINVAL);
    return false;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = TemporaryName();
    // Registered before it exists: an interruption between the two calls
    // removes a name that is not there, which is harmless.
    int slot = PlatInterruptAddFile(place_.fd(), name.c_str());
    int fd = PlatCreateFileAt(place_.fd(), name.c_str(), createdMode_);
    if (fd >= 0) {
      temporary_ = name;
      interruptSlot_ = slot;
      stream_.Adopt(fd);
      return true;
    }
    const int error = PlatGetLastError();
    PlatInterruptRemoveFile(slot);
    if (error != EEXIST) {
      PlatSetLastError(error);
      return false;
    }
  }
  return false;
}

bool CFileWriter::Pending() const {
  return prepared_ && temporary_.empty() && !committed_;
}

void CFileWriter::Create(OutputPlace place, uint32_t mode) {
  Prepare(std::move(place), mode);
  if (!CreatePrepared())
    throw CExcept("QOVZUN: could not create a temporary file for " + ShownName(place_.display), kExitPrepareOutput,
                  true);
}

std::string CFileWriter::TemporaryPath() const {
  if (temporary_.empty()) return place_.display;
  size_t slash = place_.display.rfind('/');
  return slash == std::string::npos ? temporary_ : place_.display.substr(0, slash + 1) + temporary_;
}

bool CFileWriter::SetMode(uint32_t mode) {
  if (!stream_.IsOpen()) return false;
  if (createdModeKnown_ && mode == createdMode_) return true;
  if (!PlatChmodFd(stream_.Handle(), mode)) return false;
  createdMode_ = mode & 07777u;
  createdModeKnown_ = true;
  return true;
}

bool CFileWriter::GetMode(uint32_t& mode) {
  PlatStatInfo st;
  if (!stream_.IsOpen() || !PlatFstat(stream_.Handle(), &st)) return false;
  mode = st.mode & 07777u;
  return true;
}

bool CFileWriter::SetTime(int64_t seconds, int32_t nanoseconds, bool keepAccessTime) {
  return stream_.IsOpen() && PlatSetModTimeFd(stream_.Handle(), seconds, nanoseconds, keepAccessTime);
}

bool CCaptureStream::Write(const void* buffer, uint32_t count, uint32_t& done) {
  const uint8_t* data = static_cast<const uint8_t*>(buffer);
  done = count;
  bool zeros = count >= kCaptureHoleSpan;
  for (uint32_t i = 0; zeros && i < count; ++i) zeros = data[i] == 0;
  if (!zeros) bytes_.insert(bytes_.end(), data, data + count);
  // Neighbouring pieces of data go out in one write.
  if (!zeros && !pieces_.empty() && !pieces_.back().hole)
    pieces_.back().length += count;
  else
    pieces_.push_back(Piece{count, zeros});
  return true;
}

bool CFileWriter::WriteCaptured() {
  if (!stream_.IsOpen()) {
    PlatSetLastError(EBADF);
    return false;
  }
  const int fd = stream_.Handle();
  uint64_t total = 0;
  size_t at = 0;
  bool holeAtEnd = false;
  for (const CCaptureStream::Piece& piece : capture_.Pieces()) {
    total += piece.length;
    if (piece.hole) {
      if (!PlatSeek(fd, static_cast<int64_t>(piece.length), PLAT_SEEK_CURRENT, nullptr)) return false;
      holeAtEnd = true;
      continue;
    }
    holeAtEnd = false;
    for (uint64_t left = piece.length; left > 0;) {
      const uint32_t count = left > (1u << 30) ? (1u << 30) : static_cast<uint32_t>(left);
      uint32_t done = 0;
      if (!stream_.Write(capture_.Bytes().data() + at, count, done) || done != count) return false;
      at += count;
      left -= count;
    }
  }
  capture_.Clear();
  return !holeAtEnd || PlatTruncate(fd, total);
}

bool CFileWriter::Commit() {
  if (temporary_.empty()) return false;
  if (!PlatRenameAt(place_.fd(), temporary_.c_str(), place_.fd(), place_.leaf.c_str()))
    return false;
  committed_ = true;
  PlatInterruptRemoveFile(interruptSlot_);
  interruptSlot_ = -1;
  stream_.Close();
  return true;
}

bool CFileWriter::Discard() {
  stream_.Close();
  if (committed_ || temporary_.empty()) return true;
  const bool removed = PlatUnlinkAt(place_.fd(), temporary_.c_str(), false) || PlatGetLastError() == ENOENT;
  if (removed) {
    temporary_.clear();
    PlatInterruptRemoveFile(interruptSlot_);
    interruptSlot_ = -1;
  }
  return removed;
}

PlatFd ReopenOutputDirectory(const std::string& name, uint64_t device, uint64_t inode) {
  PlatFd directory;
  try {
    OutputPlace place = OpenOutputPlace(name, false);
    directory.reset(PlatOpenDirAt(place.fd(), place.leaf.c_str()));
  } catch (const CExcept&) {
    if (PlatGetLastError() == 0) PlatSetLastError(ENOENT);
    return PlatFd();
  }
  if (!directory.valid()) return directory;
  PlatStatInfo st;
  if (!PlatFstat(directory.get(), &st)) return PlatFd();
  if (st.device != device || st.inode != inode) {
    PlatSetLastError(ESTALE);
    return PlatFd();
  }
  return directory;
}
