// Writing extracted entries through descriptors that never follow a link.
#include "filewriter.h"

#include <cerrno>
#include <random>
#include <string>
#include <vector>

#include "direntry.h"
#include "except.h"
#include "options.h"
#include "pathutil.h"

namespace {

// Writes an extracted file under a temporary name and renames it into place once it is complete.
// OpenOutputPlace walks the entry's directories one descriptor at a time and yields an
// OutputPlace: the last directory, the final name and a name for messages. CFileWriter takes that
// place, and Create must succeed before data, mode or time can be set; Commit then renames, while
// Discard or the destructor removes the temporary file. ReopenOutputDirectory repeats the walk to
// find a directory again and checks that it is the same one.
[[noreturn]] void RefuseLink(const std::string& name, int error) {
  PlatSetLastError(error);
  throw CExcept("QOVZUN: could not open for writing " + name, kExitPrepareOutput, true);
}

// Empty pieces are dropped, so "/a//b/" gives "a" and "b", and "/" gives nothing.
std::vector<std::string> Components(const std::string& path) {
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

// Six characters from A to Z and 0 to 9.
std::string RandomCharacters() {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // Seeded once per thread, so threads share no generator state and need no lock.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::string part(6, 'A');
  // The remainder is 0 to 35, which covers the 36 characters and leaves out the terminating NUL.
  for (char& c : part) c = kAlphabet[generator() % 36];
  return part;
}

}  // namespace

// Gives names such as ".K3Z9QA.qovtmp". Nothing here checks that the name is free; Create draws
// another when it is taken.
std::string TemporaryName() {
  return "." + RandomCharacters() + ".qovtmp";
}

std::string OutputDisplayName(const std::string& name) {
  std::string display = name;
  ApplyBaseDir(display);
  return display;
}

// With extractDir "/out", the name "a/b/c.txt" starts at "/out", opens "a" and then "b", and
// leaves "c.txt" as the leaf. The leaf itself is neither opened nor checked here. Without create,
// a missing directory is an error.
OutputPlace OpenOutputPlace(const std::string& name, bool create) {
  OutputPlace place;
  place.display = OutputDisplayName(name);

  // The starting directory is the one the user named (-R, the current
  // directory, or for an absolute name with -xnopvalid the directory the
  // name gives): links in it are the user's own. Below it nothing is
  // followed.
  std::string start;
  std::string relative = name;
  if (IsRelativePath(name)) {
    const char* base = GetOptions()->extractDir;
    start = base != nullptr && *base != '\0' ? base : ".";
    ToForwardSlashes(start);
  } else {
    size_t slash = name.rfind('/');
    // "/f" must start at "/", since cutting before the slash would leave an empty path. An empty
    // name also lands here, and is refused below for having no parts.
    start = slash == std::string::npos ? "." : (slash == 0 ? "/" : name.substr(0, slash));
    relative = slash == std::string::npos ? name : name.substr(slash + 1);
  }
  PlatFd current(PlatOpenDirectory(start.c_str()));
  if (!current.valid()) {
    if (create && PlatGetLastError() == ENOENT) {
      if (!CreateParentDirs(start + "/x") || !PlatCreateDirectory(start.c_str())) throw CCreateDirExcept(start);
      current.reset(PlatOpenDirectory(start.c_str()));
    }
    if (!current.valid()) throw CCreateDirExcept(start);
  }

  std::vector<std::string> parts = Components(relative);
  if (parts.empty()) {
    // No name of its own (a stored "/" or "C:"): never the target directory itself.
    PlatSetLastError(ENOENT);
    throw CCreateDirExcept(place.display);
  }
  place.leaf = parts.back();
  parts.pop_back();
  for (const std::string& part : parts) {
    int fd = PlatOpenDirAt(current.get(), part.c_str());
    if (fd < 0 && PlatGetLastError() == ENOENT) {
      if (!create) {
        throw CAccessExcept(place.display);
      }
      // EEXIST means someone else made the name since the first open failed; the second open
      // decides whether it can be used.
      if (!PlatMakeDirAt(current.get(), part.c_str(), 0777) && PlatGetLastError() != EEXIST)
        throw CCreateDirExcept(place.display);
      fd = PlatOpenDirAt(current.get(), part.c_str());
    }
    if (fd < 0) {
      // Kept because PlatStatAt below may overwrite the platform's error.
      const int error = PlatGetLastError();
      if (error == ELOOP || error == ENOTDIR) {
        PlatStatInfo st;
        // ENOTDIR can also mean a plain file in the way, so the entry itself is examined before it
        // is reported as a link.
        if (PlatStatAt(current.get(), part.c_str(), &st) && st.type == PLAT_TYPE_LINK) RefuseLink(place.display, ELOOP);
      }
      PlatSetLastError(error);
      throw CCreateDirExcept(place.display);
    }
    // The child becomes the base of the next step, so each name is looked up in the directory
    // actually opened, not through a path that could change meanwhile.
    current.reset(fd);
  }
  place.directory = std::move(current);
  return place;
}

// The registration goes last, so an interruption during Discard still finds the temporary file.
CFileWriter::~CFileWriter() {
  if (!committed_ && !temporary_.empty()) Discard();
  PlatInterruptRemoveFile(interruptSlot_);
}

// Only a name already in use leads to another try, up to 100; any other error ends the loop at
// once. The file lies in the leaf's own directory, so the rename in Commit stays within it.
void CFileWriter::Create(OutputPlace place) {
  place_ = std::move(place);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = TemporaryName();
    // Registered before it exists: an interruption between the two calls
    // removes a name that is not there, which is harmless.
    int slot = PlatInterruptAddFile(place_.directory.get(), name.c_str());
    // Mode 0600 keeps the unfinished content to its owner until SetMode gives the final mode.
    int fd = PlatCreateFileAt(place_.directory.get(), name.c_str(), 0600);
    if (fd >= 0) {
      temporary_ = name;
      interruptSlot_ = slot;
      stream_.Adopt(fd);
      return;
    }
    const int error = PlatGetLastError();
    PlatInterruptRemoveFile(slot);
    if (error != EEXIST) {
      PlatSetLastError(error);
      break;
    }
  }
  throw CExcept("QOVZUN: could not create a temporary file for " + place_.display, kExitPrepareOutput, true);
}

// For display "out/f.txt" this gives "out/" followed by the temporary name; before Create it is
// the display name itself.
std::string CFileWriter::TemporaryPath() const {
  if (temporary_.empty()) return place_.display;
  size_t slash = place_.display.rfind('/');
  return slash == std::string::npos ? temporary_ : place_.display.substr(0, slash + 1) + temporary_;
}

// Works on the open descriptor, so mode and time must be set before Commit, which closes the
// stream.
bool CFileWriter::SetMode(uint32_t mode) {
  return stream_.IsOpen() && PlatChmodFd(stream_.Handle(), mode);
}

bool CFileWriter::GetMode(uint32_t& mode) {
  PlatStatInfo st;
  if (!stream_.IsOpen() || !PlatFstat(stream_.Handle(), &st)) return false;
  // Keeps the permission, set-id and sticky bits and drops the file type.
  mode = st.mode & 07777u;
  return true;
}

bool CFileWriter::SetTime(int64_t seconds, int32_t nanoseconds, bool keepAccessTime) {
  return stream_.IsOpen() && PlatSetModTimeFd(stream_.Handle(), seconds, nanoseconds, keepAccessTime);
}

// When the rename fails, the temporary file stays registered and committed_ stays false, so
// Discard or the destructor can still remove it.
bool CFileWriter::Commit() {
  if (temporary_.empty()) return false;
  if (!PlatRenameAt(place_.directory.get(), temporary_.c_str(), place_.directory.get(), place_.leaf.c_str()))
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
  // A file that is already gone counts as removed. After any other failure the name and its
  // registration are kept, so a later call can try again.
  const bool removed = PlatUnlinkAt(place_.directory.get(), temporary_.c_str(), false) || PlatGetLastError() == ENOENT;
  if (removed) {
    temporary_.clear();
    PlatInterruptRemoveFile(interruptSlot_);
    interruptSlot_ = -1;
  }
  return removed;
}

// On failure the result is an invalid PlatFd, with the reason in the platform's last error.
PlatFd ReopenOutputDirectory(const std::string& name, uint64_t device, uint64_t inode) {
  PlatFd directory;
  try {
    OutputPlace place = OpenOutputPlace(name, false);
    // A leaf of "." is the directory already open; release() hands it over so that place does not
    // close it at the end of the block.
    directory.reset(place.leaf == "." ? place.directory.release()
                                      : PlatOpenDirAt(place.directory.get(), place.leaf.c_str()));
  } catch (const CExcept&) {
    if (PlatGetLastError() == 0) PlatSetLastError(ENOENT);
    return PlatFd();
  }
  if (!directory.valid()) return directory;
  PlatStatInfo st;
  if (!PlatFstat(directory.get(), &st)) return PlatFd();
  // The name may lead to another directory by now; only a match of both device and inode proves it
  // is the one meant.
  if (st.device != device || st.inode != inode) {
    PlatSetLastError(ESTALE);
    return PlatFd();
  }
  return directory;
}
