// Writing extracted entries without ever following a link.
//
// Every directory an extraction enters is opened from the target directory
// (-R, or the current directory) one component at a time, each without
// following a link; files are made, given their mode and date, and renamed
// through those descriptors. Nothing is reached by path name after the walk,
// so a directory swapped for a link while the extraction runs cannot lead a
// write, a mode or a date outside the target.
//
// CFileWriter is one file being extracted: it owns the descriptor of the
// file's directory and of its temporary file, and needs nothing else of the
// command, so several can work side by side.
#ifndef QOVZUN_FILE_WRITER_H
#define QOVZUN_FILE_WRITER_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "file_stream.h"
#include "qovplat.h"

// An open directory shared by the places (and the walk's cache) that use it;
// closed when the last of them lets go.
struct OutputDirectory {
  PlatFd fd;
  // New files in it get the permission bits they are made with, less the
  // umask (no default access list); only looked at under a cache.
  bool plainModes = false;
};
using SharedDirectory = std::shared_ptr<const OutputDirectory>;

// Where an extraction writes: the target directory (-R; null for the current one) and whether the
// archive is a backup archive (whose files are reached by absolute names).
struct OutputRoot {
  const char* extractDir = nullptr;
  bool backupArchive = false;
};

// Where an entry goes: its directory, open, and its own name in it.
struct OutputPlace {
  SharedDirectory directory;
  std::string leaf;     // the entry's last component
  std::string display;  // the target as a path, for messages
  // The descriptor of the directory (-1 when none).
  int fd() const { return directory ? directory->fd.get() : -1; }
};

// The directories of the last entry's way, kept open while one archive is
// extracted: an entry's directory is usually the previous entry's, and the
// walk then starts from the deepest directory the two share instead of from
// the target directory. Every directory in it was opened from its parent
// without following a link; a descriptor already open cannot be led
// elsewhere by a link swapped in for its name later, so nothing on the way is
// looked up by name again. While one exists (on the command's thread) every
// OpenOutputPlace uses it.
//
// A tree may be deeper than the descriptors a process may hold: only the
// deepest kOpenLevels directories of the way stay open. The names of the
// shallower ones are kept; when a later entry shares none of the open part
// of the way, its way is opened again from the start directory, one
// component at a time as before.
class OutputDirectoryCache {
 public:
  static constexpr size_t kOpenLevels = 64;

  // The root of the extraction (its target directory must outlive the cache).
  explicit OutputDirectoryCache(const OutputRoot& root);
  ~OutputDirectoryCache();
  OutputDirectoryCache(const OutputDirectoryCache&) = delete;
  OutputDirectoryCache& operator=(const OutputDirectoryCache&) = delete;

  // The cache in use, or null.
  static OutputDirectoryCache* Active();
  // How many leading components of `parts` below the start directory `start`
  // are on the cached way (and so were found to be real directories when
  // they were opened).
  size_t OpenPrefix(const std::string& start, const std::vector<std::string>& parts) const;
  // Whether every directory above `name` (as OpenOutputPlace takes it) is
  // open here: placing it then makes no directory and looks nothing up.
  bool HoldsDirectoryOf(const std::string& name) const;
  // The permission bits new files lose (the umask), read when the cache was made.
  uint32_t CreationMask() const { return creationMask_; }
  // Puts the directory `leaf` of `place` (just opened from it without
  // following links) at the end of the chain when the chain ends at `place`.
  void Append(const OutputPlace& place, PlatFd directory);

  // The directories made by the extraction are noted with the tag current
  // when each was made (the count of files handed to the writer thread),
  // so that the ones made after a file that failed can be taken back.
  void SetTag(uint64_t tag) { tag_ = tag; }
  // `parent` is the directory it was made in, `leaf` its name there and
  // `name` the name (as OpenOutputPlace takes it) that leads to it again
  // once the parent is closed.
  void NoteMade(const SharedDirectory& parent, const std::string& leaf, const std::string& name);
  // Forgets the notes up to `tag`: those directories stay.
  void ForgetMadeUpTo(uint64_t tag);
  // Removes the directories (when empty) made under a tag above `tag`, the
  // latest first.
  void RemoveMadeAfter(uint64_t tag);

 private:
  friend OutputPlace OpenOutputPlace(const std::string& name, bool create, const OutputRoot& root);
  struct Level {
    std::string name;
    SharedDirectory directory;  // null once closed
  };
  // Cuts the way to `levels` components.
  void Truncate(size_t levels);
  // Puts the next directory of the way, open, at its end, and closes the
  // shallowest open ones beyond kOpenLevels.
  void Keep(const std::string& name, const SharedDirectory& directory);
  OutputDirectoryCache* previous_ = nullptr;
  OutputRoot root_;
  std::string start_;
  SharedDirectory startDirectory_;
  std::vector<Level> chain_;
  size_t firstOpen_ = 0;  // the open levels are chain_[firstOpen_] to the end
  uint32_t creationMask_ = 0;
  struct Made {
    // Not held open: a deep tree of new directories would hold them all.
    std::weak_ptr<const OutputDirectory> parent;
    std::string leaf;
    std::string name;
    uint64_t tag;
  };
  std::vector<Made> made_;
  uint64_t tag_ = 0;
};

// Refuses an output place: CExcept 28 "could not open for writing <name>" with the system suffix of
// `error` (ELOOP for a link on the way, EINVAL for a name that leaves no file, or the open's own).
[[noreturn]] void ThrowCannotOpenForWriting(const std::string& name, int error);

// The components of a relative path ("a//b/" gives "a", "b").
std::vector<std::string> PathComponents(const std::string& path);

// Opens the directory that holds `name` (an entry name after normalisation,
// before the root's target directory is put in front), creating missing directories
// when `create` is set. A directory on the way that is a link is refused
// (CExcept 28, "could not open for writing"); one that cannot be made throws
// CCreateDirExcept; without `create` a missing one throws CAccessExcept.
OutputPlace OpenOutputPlace(const std::string& name, bool create, const OutputRoot& root);

// A short name of its own for a temporary file: "." + 6 characters from A to
// Z and 0 to 9 + ".qovtmp".
std::string TemporaryName();

// The target path of an entry name for messages: the -R directory (null for
// none) in front of a relative name.
std::string OutputDisplayName(const std::string& name, const char* extractDir);

// The bytes of a file held in memory until a writer thread writes them. A
// piece of at least kCaptureHoleSpan zeros is kept as its length only and
// becomes a hole, as the direct way leaves it.
constexpr uint32_t kCaptureHoleSpan = 4096;
class CCaptureStream : public CFileStream {
 public:
  bool Write(const void* buffer, uint32_t count, uint32_t& done) override;
  bool IsOpen() const override { return true; }
  struct Piece {
    uint64_t length;
    bool hole;
  };
  const std::vector<Piece>& Pieces() const { return pieces_; }
  const std::vector<uint8_t>& Bytes() const { return bytes_; }
  void Reserve(uint64_t size) { bytes_.reserve(size); }
  void Clear() {
    pieces_ = {};
    bytes_ = {};
  }

 private:
  std::vector<Piece> pieces_;
  std::vector<uint8_t> bytes_;
};

class CFileWriter {
 public:
  CFileWriter() = default;
  ~CFileWriter();
  CFileWriter(const CFileWriter&) = delete;
  CFileWriter& operator=(const CFileWriter&) = delete;

  // Makes the temporary file beside the target: a short name of its own
  // ("." + 6 characters + ".qovtmp"), so that every target name the file
  // system holds can be written. `mode` is the file's permission bits (0777
  // at most) from the start: when they are the ones it is to have at the end,
  // and the umask (read by the active OutputDirectoryCache) leaves them whole,
  // SetMode has nothing left to do. Throws CExcept 28.
  void Create(OutputPlace place, uint32_t mode = 0600);
  // Create in two steps: Prepare takes the place and the mode (on the
  // command's thread: it reads the walk's cache); CreatePrepared makes the
  // file (on any thread), false with the last error set.
  void Prepare(OutputPlace place, uint32_t mode);
  bool CreatePrepared();
  // Prepared and not made yet.
  bool Pending() const;
  // The stream the entry's data is written to.
  CFileStream& Stream() { return stream_; }
  // The stream that keeps the entry's data in memory, for WriteCaptured.
  CCaptureStream& Capture() { return capture_; }
  // Writes what Capture holds to the temporary file (holes where it keeps
  // runs of zeros, the full length at the end) and frees it; false with the
  // last error set. May run on another thread than the one that made the file.
  bool WriteCaptured();
  bool IsOpen() const { return stream_.IsOpen(); }
  const std::string& Target() const { return place_.display; }
  // The temporary file as a path, for messages.
  std::string TemporaryPath() const;

  // Permission bits of the temporary file; false with the last error set.
  bool SetMode(uint32_t mode);
  // Current permission bits (mode & 07777) of the temporary file.
  bool GetMode(uint32_t& mode);
  // Modification time (and access time unless keepAccessTime).
  bool SetTime(int64_t seconds, int32_t nanoseconds, bool keepAccessTime);
  // Renames the temporary file over the target; false with the last error.
  bool Commit();
  // Closes and removes the temporary file; false when it could not be
  // removed (the last error says why). Nothing to do after Commit.
  bool Discard();

 private:
  OutputPlace place_;
  std::string temporary_;
  CFileStream stream_;
  CCaptureStream capture_;
  int interruptSlot_ = -1;
  bool prepared_ = false;
  bool committed_ = false;
  // The permission bits the file was made with, when known.
  uint32_t createdMode_ = 0;
  bool createdModeKnown_ = false;
};

// Opens an extracted directory again for its deferred mode and date, from
// the target directory without following links, and only when it still is
// the directory the extraction made or found (device and inode). Invalid
// descriptor with the last error set otherwise.
PlatFd ReopenOutputDirectory(const std::string& name, uint64_t device, uint64_t inode, const OutputRoot& root);

#endif
