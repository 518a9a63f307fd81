// Extraction and verification of old archives: each entry's stream is read
// in pieces, unscrambled when the archive is scrambled, decompressed on the
// compression library's fixed read handle and checked against its stored
// checksum.
//
// A file is written into a temporary file beside its target and renamed
// over the target only when its data, checksum, date and mode are all in
// place, so a failing entry never leaves a half-written file under the
// entry's name; an interruption removes it too. Unless path validation is
// switched off, nothing is written outside the base directory, and never
// through a symbolic link that lies between the base directory and the
// target: below the base, files and directories are made, renamed and given
// their modes through directories opened one from the other without following
// a link, so one swapped for a link while the extraction runs leads nowhere.
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "file_writer.h"
#include "fs_util.h"
#include "legacy_engine.h"
#include "ntport.h"
#include "path_util.h"
#include "qovcrc.h"
#include "qovcs.h"
#include "qovplat.h"
#include "shown_name.h"

unsigned long OldProcessedFileCount = 0;
unsigned long& OldExtractedCount = OldProcessedFileCount;

namespace {

constexpr size_t kPiece = 8192;

std::string CantDecompress(const char* archive) {
  return "can't decompress " + ShownName(archive);
}

std::string OpenForWritingText(const std::string& target, int error) {
  return OldJoinText("can't open for writing: " + ShownName(target), "\n", OldSystemText(error));
}

// Where the target lies below the base directory: the relative part, or
// false when it is not below it.
bool RelativeToBase(const std::string& full, std::string base, std::string& relative) {
  OldNormalizePath(base);
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // "." and "./" name the current directory, which the joins leave out of
  // the full path ("./d" becomes "d"): every relative path is below it.
  if (base.empty() || base == ".") {
    if (full.empty() || full == ".") {
      relative.clear();
      return true;
    }
    if (full[0] == '/' || OldDrivePrefixLength(full.c_str()) != 0) return false;
    relative = full;
    return true;
  }
  if (full == base) {
    relative.clear();
    return true;
  }
  if (base == "/") {
    if (full.empty() || full[0] != '/') return false;
    relative = full.substr(1);
    return true;
  }
  if (full.size() > base.size() && full.compare(0, base.size(), base) == 0 && full[base.size()] == '/') {
    relative = full.substr(base.size() + 1);
    return true;
  }
  return false;
}

bool HasParentComponent(const std::string& relative) {
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    if (relative.compare(start, end - start, "..") == 0 && end - start == 2) return true;
    start = end + 1;
  }
  return false;
}

// 0 when the entry may be written where its full path says; otherwise the
// error number that explains the refusal.
int CheckTarget(const OldOptions* options, const OldFileSpec* entry, bool isDirectory) {
  const std::string name = entry->name ? entry->name : "";
  const std::string full = entry->fullPath ? entry->fullPath : "";
  const std::string base = OldEntryBase(options) ? OldEntryBase(options) : ".";
  std::string relative;
  const bool below = RelativeToBase(full, base, relative);
  if (options->pathValidation) {
    // A file needs a name of its own below the base directory.
    if (!isDirectory && (name.empty() || EndsWithParentRef(name))) return EINVAL;
    if (!below || HasParentComponent(relative)) return EINVAL;
  }
  if (!below || relative.empty()) return 0;

  // Directories between the base and the target (and a directory entry
  // itself) must not be symbolic links.
  std::string normalizedBase = full.substr(0, full.size() - relative.size());
  size_t end = isDirectory ? relative.size() : relative.rfind('/');
  if (end == std::string::npos) return 0;
  for (size_t pos = 1; pos <= end; ++pos) {
    if (pos != end && relative[pos] != '/') continue;
    const std::string path = normalizedBase + relative.substr(0, pos);
    PlatStatInfo info;
    if (!PlatStat(path.c_str(), false, &info)) break;
    if (info.type == PLAT_TYPE_LINK) return ELOOP;
  }
  return 0;
}

// A directory entry whose checked name is empty stands for the extraction
// directory itself, whose permissions are the user's, not the archive's.
bool NamesTheBase(const OldOptions* options, const OldFileSpec* entry) {
  return options->pathValidation && (entry->mode & OLD_MODE_DIR) && entry->name && entry->name[0] == '\0';
}

// Opens the directory that holds the target (its parent, whose last component goes to `leaf`), or
// with `itself` the target directory itself. Below the base directory every component is opened
// from the one before without following a link, so a directory swapped for a link while the
// extraction runs cannot lead a write, a rename or a mode outside the base. A target outside the
// base (path validation off) is reached as its path says. Invalid, with the error set, on failure.
PlatFd OpenTargetDirectory(const OldOptions* options, const OldFileSpec* entry, bool itself, std::string* leaf) {
  const std::string full = entry->fullPath ? entry->fullPath : "";
  std::string relative;
  std::string start;
  if (RelativeToBase(full, OldEntryBase(options) ? OldEntryBase(options) : ".", relative) && !relative.empty()) {
    start = full.substr(0, full.size() - relative.size());
  } else {
    const size_t slash = full.rfind('/');
    start = slash == std::string::npos ? "." : (slash == 0 ? "/" : full.substr(0, slash));
    relative = slash == std::string::npos ? full : full.substr(slash + 1);
  }
  std::vector<std::string> parts = PathComponents(relative);
  if (parts.empty()) {
    PlatSetLastError(ENOENT);
    return PlatFd();
  }
  if (!itself) {
    if (leaf != nullptr) *leaf = parts.back();
    parts.pop_back();
  }
  PlatFd current(PlatOpenDirectory(start.empty() ? "." : start.c_str()));
  for (const std::string& part : parts) {
    if (!current.valid()) break;
    const int fd = PlatOpenDirAt(current.get(), part.c_str());
    int error = PlatGetLastError();
    PlatStatInfo info;
    if (fd < 0 && error == ENOTDIR && PlatStatAt(current.get(), part.c_str(), &info) && info.type == PLAT_TYPE_LINK)
      error = ELOOP;  // a link, not some other file, stands in the way
    current.reset(fd);
    if (fd < 0) PlatSetLastError(error);
  }
  return current;
}

}  // namespace

uint32_t OldCrcUpdate(uint32_t crc, const unsigned char* data, size_t length) {
  return QovCrc32Update(crc, data, length);
}

void OldTextCrc::Update(const unsigned char* data, size_t length) {
  static const unsigned char kCr = '\r';
  for (size_t i = 0; i < length && !ended; ++i) {
    const unsigned char b = data[i];
    if (pendingCr) {
      pendingCr = false;
      if (b != '\n') crc = OldCrcUpdate(crc, &kCr, 1);
    }
    if (b == 0x1A) {
      ended = true;
    } else if (b == '\r') {
      pendingCr = true;
    } else {
      crc = OldCrcUpdate(crc, &b, 1);
    }
  }
}

uint32_t OldTextCrc::Finish() {
  static const unsigned char kCr = '\r';
  if (pendingCr) {
    pendingCr = false;
    crc = OldCrcUpdate(crc, &kCr, 1);
  }
  return crc;
}

void OldDiscardPending(OldPendingFile* pending) {
  if (!pending) return;
  if (pending->fd >= 0) PlatClose(pending->fd);
  pending->fd = -1;
  if (!pending->tempName.empty() && pending->dir.valid())
    PlatUnlinkAt(pending->dir.get(), pending->tempName.c_str(), false);
  else if (!pending->tempPath.empty())
    PlatDeleteFile(pending->tempPath.c_str());
  PlatInterruptRemoveFile(pending->interruptSlot);
  pending->interruptSlot = -1;
  pending->tempPath.clear();
  pending->tempName.clear();
}

int OldExtractEntryData(const char* archive, int scrambled, const char* target, int64_t offset, uint32_t size,
                        uint32_t compressedLength, uint32_t* crc, OldPendingFile* pending, int* code, char** message) {
  OldClear(code, message);
  if (!archive || (target && !pending)) return OldFail(code, message, OLD_E_NULLPARAM, "needed parameter is null");

  // On failure the temporary file goes again.
  struct Guard {
    OldPendingFile* pending;
    bool keep = false;
    ~Guard() {
      if (!keep) OldDiscardPending(pending);
    }
  } guard{target ? pending : nullptr};

  OldTextCrc text;
  if (target && pending->dir.valid()) {
    // A name of its own in the target's directory, made there exclusively and never through a link.
    int fd = -1;
    std::string name;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
      name = TemporaryName();
      fd = PlatCreateFileAt(pending->dir.get(), name.c_str(), 0600);
      if (fd < 0 && PlatGetLastError() != EEXIST) break;
    }
    if (fd < 0) return OldFail(code, message, OLD_E_OPEN_WRITE, OpenForWritingText(target, PlatGetLastError()));
    pending->fd = fd;
    pending->tempName = name;
    pending->interruptSlot = PlatInterruptAddFile(pending->dir.get(), name.c_str());
    pending->textCrc = 0;
  } else if (target) {
    std::string path(target);
    const size_t slash = path.rfind('/');
    std::string tmpl = (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/.qovold-XXXXXX";
    if (slash == 0) tmpl = "/.qovold-XXXXXX";
    const int fd = nt_mkstemp(tmpl.data());
    if (fd < 0) return OldFail(code, message, OLD_E_OPEN_WRITE, OpenForWritingText(target, errno));
    pending->fd = fd;
    pending->tempPath = tmpl;
    pending->textCrc = 0;
  }

  if (compressedLength == 0) {
    if (size != 0) return OldFail(code, message, OLD_E_DECOMPRESS, CantDecompress(archive));
    if (crc) *crc = 0;
    guard.keep = true;
    return 1;
  }

  PlatStatInfo archiveInfo;
  if (!PlatStat(archive, true, &archiveInfo)) return OldFailSystem(code, message, PlatGetLastError(), archive);
  if (archiveInfo.size > 0x7FFFFFFF)
    return OldFail(code, message, OLD_E_TOO_LARGE, "file is larger than 2 GB " + ShownName(archive));
  const int64_t archiveSize = static_cast<int64_t>(archiveInfo.size);

  OldFilePtr file(std::fopen(archive, "rb"));
  if (!file) return OldFailSystem(code, message, errno, archive);
  if (offset < 0 || fseeko(file.get(), static_cast<off_t>(offset), SEEK_SET) != 0)
    return OldFailSystem(code, message, offset < 0 ? EINVAL : errno, archive);

  if (compressedLength < CS_HEADER_SIZE) return OldFailSystem(code, message, 0, archive);
  uint8_t header[CS_HEADER_SIZE];
  if (std::fread(header, 1, sizeof header, file.get()) != sizeof header)
    return OldFailSystem(code, message, std::ferror(file.get()) ? errno : 0, archive);

  unsigned consumed = 0;
  unsigned produced = 0;
  if (CsReserveHandle(CS_HANDLE_DECOMPRESS) < 0 || CsRDecompress(CS_HANDLE_DECOMPRESS, header, CS_HEADER_SIZE, nullptr,
                                                                 0, CS_OPT_NEW_STREAM, &consumed, &produced) < 0)
    return OldFail(code, message, OLD_E_DECOMPRESS, CantDecompress(archive));

  uint8_t piece[kPiece];
  uint8_t out[kPiece];
  int64_t remaining = static_cast<int64_t>(compressedLength) - CS_HEADER_SIZE;
  int64_t readOffset = CS_HEADER_SIZE;  // stream offset of the next byte read
  size_t pieceLength = 0;
  size_t pieceUsed = 0;
  uint64_t producedTotal = 0;
  uint32_t reg = 0;
  CsRc last = 0;

  for (;;) {
    if (pieceUsed >= pieceLength && last != CSR_OUTPUT_FULL) {
      if (remaining == 0)  // every byte given, and the stream wants more
        return OldFail(code, message, OLD_E_DECOMPRESS, CantDecompress(archive));
      const int64_t position = ftello(file.get());
      if (position < 0 || archiveSize - position < remaining)
        return OldFail(code, message, OLD_E_CORRUPT,
                       std::string("Archive seems to be corrupt (more bytes requested for "
                                   "decompress than are left in the archive); archive is ") +
                           ShownName(archive));
      const size_t want = remaining < static_cast<int64_t>(kPiece) ? static_cast<size_t>(remaining) : kPiece;
      const size_t got = std::fread(piece, 1, want, file.get());
      if (got == 0) return OldFailSystem(code, message, std::ferror(file.get()) ? errno : 0, archive);
      if (scrambled) {
        const int64_t p = OLD_SCRAMBLE_PERIOD;
        for (int64_t k = p - (readOffset % p); k < static_cast<int64_t>(got); k += p)
          piece[k] = static_cast<uint8_t>(~piece[k]);
      }
      remaining -= static_cast<int64_t>(got);
      readOffset += static_cast<int64_t>(got);
      pieceLength = got;
      pieceUsed = 0;
    }

    consumed = produced = 0;
    const CsRc rc = CsRDecompress(CS_HANDLE_DECOMPRESS, piece + pieceUsed, static_cast<int>(pieceLength - pieceUsed),
                                  out, static_cast<int>(sizeof out), 0, &consumed, &produced);
    if (rc < 0 || consumed > pieceLength - pieceUsed || produced > sizeof out)
      return OldFail(code, message, OLD_E_DECOMPRESS, CantDecompress(archive));
    if (produced > 0) {
      // A stream that yields more than the entry's size is refused at once.
      if (producedTotal + produced > size) return OldFail(code, message, OLD_E_DECOMPRESS, CantDecompress(archive));
      if (target && !PlatWriteAll(pending->fd, out, produced))
        return OldFailSystem(code, message, PlatGetLastError(), target);
      reg = OldCrcUpdate(reg, out, produced);
      text.Update(out, produced);
    }
    pieceUsed += consumed;
    producedTotal += produced;

    if (rc == CSR_STREAM_DONE) {
      if (crc) *crc = reg;
      if (std::fclose(file.release()) != 0) return OldFailSystem(code, message, errno, archive);
      if (producedTotal != size) return OldFail(code, message, OLD_E_DECOMPRESS, CantDecompress(archive));
      if (target) pending->textCrc = text.Finish();
      ++OldExtractedCount;
      guard.keep = true;
      return 1;
    }
    // A call that neither read nor wrote anything would repeat for ever.
    if (consumed == 0 && produced == 0 && (rc == CSR_OUTPUT_FULL || pieceUsed < pieceLength))
      return OldFail(code, message, OLD_E_DECOMPRESS, CantDecompress(archive));
    last = rc;
  }
}

int OldExtractArchive(OldOptions* options, int* code, char** message) {
  OldClear(code, message);
  if (!options || !options->archive) return OldFail(code, message, OLD_E_NULLPARAM, "needed parameter is null");
  const bool extracting = options->command == 'x';

  int64_t offset = options->dataStart;
  for (OldFileSpec* entry = options->entries.head; entry; entry = entry->next) {
    const int64_t entryOffset = offset;
    offset += entry->compressedLength;
    if (!OldNameSelects(options, entry)) continue;
    const std::string name = entry->name ? entry->name : "";
    const bool isDirectory = (entry->mode & OLD_MODE_DIR) != 0;
    const bool parentRef = EndsWithParentRef(name) || NamesTheBase(options, entry);

    if (options->verbose && !(extracting && parentRef)) {
      std::printf("%c %s\n", options->command, ShownName(name).c_str());
      std::fflush(stdout);
    }

    if (extracting) {
      if (isDirectory && parentRef) continue;
      const int refused = CheckTarget(options, entry, isDirectory);
      if (refused != 0) {
        if (isDirectory)
          return OldFail(code, message, OLD_E_MKDIR,
                         OldJoinText("can't create directory " + ShownName(name), "\n", OldSystemText(refused)));
        return OldFail(code, message, OLD_E_OPEN_WRITE, OpenForWritingText(entry->fullPath, refused));
      }
      if (!OldMakeDirectories(entry->fullPath, code, message)) return 0;
    }

    if (isDirectory) {
      if (!extracting) continue;
      PlatStatInfo info;
      if (PlatStat(entry->fullPath, false, &info)) {
        if (info.type == PLAT_TYPE_DIR) {
          // Open for its owner until its own mode is set at the end.
          PlatFd itself = OpenTargetDirectory(options, entry, true, nullptr);
          if (itself.valid()) (void)PlatChmodFd(itself.get(), 0700);
          continue;
        }
        return OldFail(code, message, OLD_E_MKDIR,
                       OldJoinText("can't create directory " + ShownName(name), "\n", OldSystemText(EEXIST)));
      }
      std::string leaf;
      PlatFd parent = OpenTargetDirectory(options, entry, false, &leaf);
      if (!parent.valid() || !PlatMakeDirAt(parent.get(), leaf.c_str(), 0700))
        return OldFail(code, message, OLD_E_MKDIR,
                       OldJoinText("can't create directory " + ShownName(name), "\n", OldSystemText(PlatGetLastError())));
      continue;
    }

    if (options->progress) {
      const OldProgressInfo info{entry->fullPath, entry->size, entry->compressedLength};
      options->progress(options->userData, &info);
    }

    OldPendingFile pending;
    struct Discard {
      OldPendingFile* pending;
      ~Discard() { OldDiscardPending(pending); }
    } discard{&pending};
    std::string leaf;
    if (extracting) {
      pending.dir = OpenTargetDirectory(options, entry, false, &leaf);
      if (!pending.dir.valid())
        return OldFail(code, message, OLD_E_OPEN_WRITE, OpenForWritingText(entry->fullPath, PlatGetLastError()));
    }

    uint32_t crc = 0;
    // The entry counts only once it is checked (verify) or in place (extract): a file removed
    // again after a checksum, date or mode failure is no file extracted.
    struct Uncount {
      unsigned long before = OldExtractedCount;
      bool kept = false;
      ~Uncount() {
        if (!kept) OldExtractedCount = before;
      }
    } uncount;
    if (!OldExtractEntryData(options->archive, options->kFile != nullptr ? 1 : 0,
                             extracting ? entry->fullPath : nullptr, entryOffset, entry->size,
                             static_cast<uint32_t>(entry->compressedLength), &crc, &pending, code, message))
      return 0;

    if (options->checksumCheck && entry->checksum != 0 && entry->checksum != crc) {
      // The stored checksum may be that of the file as a text-mode read
      // gives it; extraction accepts that form as well.
      if (!extracting || pending.textCrc != entry->checksum)
        return OldFail(code, message, OLD_E_CHECKSUM, "checksum error " + ShownName(name));
    }
    if (!extracting) {
      uncount.kept = true;
      continue;
    }

    int injected = FsInjectedFault(FsChange::kFileTimes, entry->fullPath);
    if (injected != 0 || !PlatSetTimesFd(pending.fd, entry->date, entry->date))
      return OldFail(code, message, OLD_E_UTIME_FILE,
                     OldJoinText("can't change date of file " + ShownName(name), "\n",
                                 OldSystemText(injected != 0 ? injected : PlatGetLastError())));
    injected = FsInjectedFault(FsChange::kMode, entry->fullPath);
    if (injected != 0 || !PlatChmodFd(pending.fd, entry->mode & 0777))
      return OldFail(code, message, OLD_E_CHMOD_FILE,
                     OldJoinText("can't change permission of file " + ShownName(name), "\n",
                                 OldSystemText(injected != 0 ? injected : PlatGetLastError())));
    const int fd = pending.fd;
    pending.fd = -1;
    if (!PlatClose(fd)) return OldFailSystem(code, message, PlatGetLastError(), entry->fullPath);
    if (!PlatRenameAt(pending.dir.get(), pending.tempName.c_str(), pending.dir.get(), leaf.c_str()))
      return OldFail(code, message, OLD_E_OPEN_WRITE, OpenForWritingText(entry->fullPath, PlatGetLastError()));
    pending.tempName.clear();
    PlatInterruptRemoveFile(pending.interruptSlot);
    pending.interruptSlot = -1;
    uncount.kept = true;
  }

  if (extracting) {
    for (OldFileSpec* entry = options->entries.head; entry; entry = entry->next) {
      if (!(entry->mode & OLD_MODE_DIR) || !OldNameSelects(options, entry)) continue;
      const std::string name = entry->name ? entry->name : "";
      if (EndsWithParentRef(name) || NamesTheBase(options, entry)) continue;
      int error = FsInjectedFault(FsChange::kMode, entry->fullPath);
      if (error == 0) {
        PlatFd itself = OpenTargetDirectory(options, entry, true, nullptr);
        if (!itself.valid() || !PlatChmodFd(itself.get(), entry->mode & 0777)) error = PlatGetLastError();
      }
      if (error != 0)
        return OldFail(code, message, OLD_E_CHMOD_DIR,
                       OldJoinText("can't change permission of directory " + ShownName(name), "\n", OldSystemText(error)));
    }
  }
  return 1;
}
