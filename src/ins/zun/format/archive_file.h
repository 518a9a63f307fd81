// The version-2 archive format and ArchiveFile, the object through which every command opens,
// reads and writes one archive.
//
// An archive is an 8-byte archive header, then entries one after the other: a 34-byte entry
// header, the NUL-terminated UTF-8 name, optional user-info bytes and, for entries with data, a
// chain of data blocks closed by a 32-bit checksum. There is no index and no trailer; readers walk
// the file from the front. Every integer is little-endian and is assembled and split byte by byte.
#ifndef QOVZUN_ARCHIVE_FILE_H
#define QOVZUN_ARCHIVE_FILE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "except.h"
#include "file_stream.h"
#include "qovbytes.h"
#include "qovplat.h"
#include "tool_context.h"

struct ManifestContext;
class CDirEntry;
class CFile;
class CDirectory;
class CLink;
class CSignedManifest;
class DecodeAhead;

namespace zunfmt {

constexpr size_t kArchiveHeaderSize = 8;
constexpr size_t kMagicSize = 4;
constexpr size_t kVersionSize = 4;
constexpr char kMagicNormal[kMagicSize] = {'Z', 'U', 'N', ' '};
constexpr char kMagicBackup[kMagicSize] = {'Z', 'U', 'N', '\0'};
constexpr char kVersion200[kVersionSize] = {'2', '.', '0', '0'};
constexpr char kVersion201[kVersionSize] = {'2', '.', '0', '1'};

// Entry header: offset/size pairs.
constexpr size_t kEntryHeaderSize = 34;
constexpr size_t kTypeOffset = 0, kTypeSize = 2;
constexpr size_t kModeOffset = 2, kModeSize = 4;
constexpr size_t kSizeLowOffset = 6, kSizeLowSize = 4;
constexpr size_t kSizeZeroOffset = 10, kSizeZeroSize = 4;
constexpr size_t kSizeHighOffset = 14, kSizeHighSize = 4;
constexpr size_t kDateOffset = 18, kDateSize = 4;
constexpr size_t kDateHighOffset = 22, kDateHighSize = 4;
constexpr size_t kReservedOffset = 26, kReservedSize = 4;
constexpr size_t kUserInfoLengthOffset = 30, kUserInfoLengthSize = 2;
constexpr size_t kNameLengthOffset = 32, kNameLengthSize = 2;
static_assert(kNameLengthOffset + kNameLengthSize == kEntryHeaderSize);
static_assert(kTypeSize + kModeSize + kSizeLowSize + kSizeZeroSize + kSizeHighSize + kDateSize + kDateHighSize +
                  kReservedSize + kUserInfoLengthSize + kNameLengthSize ==
              kEntryHeaderSize);

// Data block: two-letter code, u32 length, data.
constexpr size_t kBlockHeaderSize = 6;
constexpr size_t kBlockCodeSize = 2;
constexpr size_t kBlockLengthOffset = 2;
// The checksum closing a chain: the reflected CRC-32 byte step (polynomial 0xEDB88320) started at 0
// with no final inversion, which is QovCrc32Update (qovcrc.h) from 0. "abc" gives 0xCA6598D0.
constexpr size_t kChecksumSize = 4;
// Bytes of file data per block when writing; output limit of one (de)compression call.
constexpr uint32_t kChunkSize = 65536;
// The archive buffer: one read of an archive opened for reading serves the headers and blocks
// that follow.
// measured: listing an archive of 100,000 entries takes 35 reads of the archive.
constexpr size_t kArchiveBufferBytes = 256 * 1024;
// Largest block data accepted on reading.
constexpr uint32_t kBlockLimit = 131072;

// One name limit for reader and writer: names up to the platform's path limit (4096 bytes with
// the NUL), so that everything the writer stores can be read back.
constexpr size_t kMaxEntryNameLength = 4095;                      // bytes, without the NUL
constexpr size_t kEntryNameBufferSize = kMaxEntryNameLength + 1;  // with the NUL

// Mode type bits (our mapping, not the raw st_mode).
constexpr uint32_t kModeTypeMask = 0xF000;
constexpr uint32_t kModeDirectory = 0x4000;
constexpr uint32_t kModeRegular = 0x8000;
constexpr uint32_t kModeLink = 0x1000;
// The signed manifest's stored mode: directory bits and owner read/write.
constexpr uint32_t kModeSignedManifest = 0x4180;

// The option word of every data block's compression stream: new stream, LZH, level 2 (0x20 | 0x02 |
// 0x01 in the compression library's terms). A backup archive's blocks use the same stream with the
// level left to the library's default (also 2).
constexpr int kArchiveBlockOption = 0x23;
constexpr int kBackupBlockOption = 0x03;

// Data unit of version "2.00" archives; "2.01" and backup archives use the chunk size.
constexpr uint64_t kDataUnit200 = 0x40000000;

constexpr uint16_t Code(char first, char second) {
  return static_cast<uint16_t>(static_cast<uint8_t>(first) |
                               (static_cast<uint16_t>(static_cast<uint8_t>(second)) << 8));
}

// Little-endian helpers.
inline uint16_t GetLe16(const uint8_t* p) {
  return QovLoadLE16(p);
}
inline uint32_t GetLe32(const uint8_t* p) {
  return QovLoadLE32(p);
}
inline uint64_t GetLe64(const uint8_t* p) {
  return QovLoadLE64(p);
}
inline void PutLe16(uint8_t* p, uint16_t v) {
  QovStoreLE16(p, v);
}
inline void PutLe32(uint8_t* p, uint32_t v) {
  QovStoreLE32(p, v);
}

}  // namespace zunfmt

// The two-letter entry type codes, as the u16 read from offset 0 (first letter in the low byte).
namespace EntryType {
constexpr uint16_t kRegular = zunfmt::Code('R', 'G');
constexpr uint16_t kDirectory = zunfmt::Code('D', 'R');
constexpr uint16_t kShortcut = zunfmt::Code('S', 'C');
constexpr uint16_t kLink = zunfmt::Code('L', 'K');
constexpr uint16_t kSignedManifest = zunfmt::Code('S', 'M');
constexpr uint16_t kReserved = zunfmt::Code('S', 'V');  // passes the first-entry check only
}  // namespace EntryType

// Data block codes.
namespace BlockCode {
constexpr uint16_t kCompressed = zunfmt::Code('D', 'A');
constexpr uint16_t kCompressedLast = zunfmt::Code('E', 'D');
constexpr uint16_t kStored = zunfmt::Code('U', 'D');
constexpr uint16_t kStoredLast = zunfmt::Code('U', 'E');
}  // namespace BlockCode

// The entry types a reader builds an entry for. "SV" is none of them: the first-entry check lets it
// through (ArchiveFile::ReadFirstEntry), and the reader then refuses it as unknown.
constexpr bool IsEntryType(uint16_t code) {
  return code == EntryType::kRegular || code == EntryType::kDirectory || code == EntryType::kShortcut ||
         code == EntryType::kLink || code == EntryType::kSignedManifest;
}

// A data block's code; the last block of a chain is followed by the chain's checksum.
constexpr bool IsBlockCode(uint16_t code) {
  return code == BlockCode::kCompressed || code == BlockCode::kCompressedLast || code == BlockCode::kStored ||
         code == BlockCode::kStoredLast;
}
constexpr bool IsLastBlockCode(uint16_t code) {
  return code == BlockCode::kCompressedLast || code == BlockCode::kStoredLast;
}

// The decoded entry header: the writer's source and the reader's result.
struct EntryHeaderInfo {
  uint16_t type = 0;
  uint32_t mode = 0;
  uint64_t sizeLow = 0;  // the reader takes offsets 6 to 13 as one u64
  uint32_t sizeHigh = 0;
  uint64_t date = 0;      // seconds (normal archives) or FILETIME low half (backup archives)
  uint32_t dateHigh = 0;  // FILETIME high half in backup archives, else 0
  uint32_t reserved = 0;
  uint16_t userInfoLength = 0;
  // When reading: stored length with the NUL. When writing: the header name's length without it.
  uint16_t nameLength = 0;

  // size high × 2^32 + size low, as every reader computes it.
  uint64_t Size() const { return (static_cast<uint64_t>(sizeHigh) << 32) + sizeLow; }
  void SetSize(uint64_t size) {
    sizeLow = size & 0xFFFFFFFFu;
    sizeHigh = static_cast<uint32_t>(size >> 32);
  }
};

// When delimiter occurs in source: before/after get the text around its first occurrence, true.
// Else nothing changes and the result is false.
bool SplitAtDelimiter(const std::string& source, std::string& before, std::string& after, char delimiter);

// Refuses to write into a file that is no version-2 archive (entries added to it could never be
// read): CExcept with the invalid-archive text and exit code 100.
[[noreturn]] void ThrowNotAnArchiveToWrite(const std::string& path);

// A failed step of the archive's manifest context (signing, verifying): CInvalSignatureExcept for a
// signature that does not verify, else CInvalManifestExcept with vkmRc; the text is `lead` and the
// context's last error text, the crypto library's code its last one.
[[noreturn]] void ThrowManifestFailure(ManifestContext* manifest, int rc, int vkmRc, const std::string& lead = "");

// True when length bytes of text are valid UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF). Such names are stored and read back byte for byte.
bool ZunNameIsUtf8(const char* text, size_t length);

// -lower and -flat on the name an entry is extracted under (and selected by).
void ApplyNameOptions(const COptions& options, std::string& name);

class ArchiveFile {
 public:
  // Opens the archive (flags of CFileStream) for the run of the context, which the archive keeps
  // and hands to its entries. With kOpenCreate the archive header is prepared for writing ("ZUN "
  // or, with the backup-archive option, "ZUN\0"; version "2.01"). Throws COpenExcept naming the
  // path when the stream does not open.
  // A journal left beside the archive by a killed run is put back first (archive_journal.h).
  // An archive opened to be read only is held under a shared lock while it is open: while a writer
  // holds the archive, the reader waits (saying so once), so that it never sees a run's middle
  // state; kOpenUnderWriterLock leaves that out for a caller that holds the writer's lock itself.
  // kOpenCreate over an existing file writes a temporary file beside it (holding the old one's
  // lock) that FinishCreate puts in its place: until then, whatever ends the run, the old archive
  // stays as it was.
  ArchiveFile(const CToolContext& context, const std::string& path, uint32_t flags);
  ~ArchiveFile();
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;

  // True for a version-2 archive; false when the magic is unknown (legacy archives). Throws
  // CReadExcept for fewer than 8 bytes, CUnsupportedArchiveException for another version.
  // Idempotent until ResetHeaderChecked.
  bool ReadArchiveHeader();
  // Entries: each returned object belongs to the archive's pool and stays valid until the next
  // entry of the same class is read or the archive is destroyed; never delete it. None (null) at
  // the end of the archive.
  CDirEntry* ReadFirstEntry();
  // Skips whatever blocks of the current entry were not read, then reads the next entry.
  CDirEntry* ReadNextEntry();
  // Reads one data block into buffer (at most limit bytes). True when more blocks follow; for the
  // last block ("ED"/"UE") the checksum after it is read into storedChecksum.
  bool GetEntryData(uint8_t* buffer, uint32_t limit, uint32_t& length, uint32_t& storedChecksum, bool& compressed);
  // Reads the u32 after the last block; true when 4 bytes were read.
  bool ReadBlockChecksum(uint32_t& value);
  // The position of the next byte read; false when it cannot be told.
  bool Tell(uint64_t& position);
  // What decodes blocks ahead of the walk over this archive on the decoding workers: made on
  // first use for an archive opened to be read only, when there are workers and no decoder
  // trace; null otherwise.
  DecodeAhead* DecodeAheadForWalk();

  // Writes the 8 prepared header bytes at the current position; throws CWriteExcept.
  void WriteArchiveHeader();
  // A created archive is complete: a temporary file written in place of an existing archive is
  // forced to the disk, given the old one's permission bits and renamed over it. Throws
  // CWriteExcept (archive). Nothing to do for an archive created where none was.
  void FinishCreate();
  // Whether this create replaces an existing archive (the file it replaces: device and inode).
  bool ReplacesExisting(uint64_t& device, uint64_t& inode) const;

  const std::string& GetPath() const { return path_; }
  const CToolContext& Context() const { return context_; }
  ManifestContext* GetManifest() { return manifest_.get(); }
  CFileStream& GetStream() { return stream_; }

  // The 8 header bytes as read or as prepared for writing.
  const uint8_t* HeaderBytes() const { return header_; }
  // The four version characters as a string ("2.01").
  std::string Version() const;
  bool IsVersion200() const;
  // A backup archive: one whose header read says so ("ZUN\0"), one created with the
  // backup-archive option, or one appended to whose existing header says so (SetBackupArchive).
  bool IsBackupArchive() const { return backup_; }
  // The append command tells the archive it writes what kind the existing archive is.
  void SetBackupArchive(bool backup) { backup_ = backup; }
  // Lets a command re-read the archive from its start (stream position reset by the caller).
  void ResetHeaderChecked() { headerChecked_ = false; }
  bool HasManifest() const { return hasManifest_; }
  void SetHasManifest(bool value) { hasManifest_ = value; }
  const std::string& ManifestEntryName() const { return manifestEntryName_; }
  // The decoded header of the current entry (reading).
  const EntryHeaderInfo& CurrentHeader() const { return info_; }

  // An entry whose blocks carry another amount than its header gives (a file that changed while
  // its writer read it) still ends at its last block, and the next entry follows. A reader that
  // reads on after such an entry (list, verify, extract) says so here: the walk then reports the
  // entry once its blocks are passed (unless its reader did), and goes on. Without it (merge,
  // append) the first such block ends the walk with the read error.
  void ReadOnAfterDamagedEntries() { readOnAfterDamage_ = true; }
  // The current entry's blocks carried another amount than its header gives, as far as they were
  // met (stored blocks tell their amount, compressed ones only when decoded).
  bool CurrentEntryDamaged() const { return entryDamaged_; }
  // The read error naming the archive and the current entry; building it sets the exit code.
  CReadExcept DamagedEntryError() const;
  // The current entry's reader reported its damage: the walk does not report it again.
  void DamagedEntryReported() { entryDamageReported_ = true; }

  // Absolute path of the archive, taken when it was opened.
  const std::string& AbsolutePath() const { return absolutePath_; }

  // The current entry's name bytes as they stand in the archive, before any conversion (reading).
  const std::string& StoredEntryName() const { return storedName_; }
  // Names stored in this archive (writing): two different local names that convert to one
  // stored name must not both be stored. The local name that owns a stored name, or null.
  const std::string* StoredNameOwner(const std::string& stored) const {
    auto it = storedNames_.find(stored);
    return it == storedNames_.end() ? nullptr : &it->second;
  }
  void NoteStoredName(const std::string& stored, const std::string& local) { storedNames_.emplace(stored, local); }

 private:
  CDirEntry* MakeEntry();
  void ReadEntryName();
  void ReadUserInfo();
  // Opens the temporary file that a create over the existing archive writes; the system error
  // when it cannot, else 0.
  int OpenReplacement();
  // Holds the archive opened to be read under a shared lock (see the constructor).
  void TakeReaderLock(const std::string& path, uint32_t flags);
  // A read of the archive fell short: the read error. When the read reached the end of the file
  // (or a skip would pass it: pastEnd), the archive ends inside the current entry: that is said
  // first, with the entry's name and where it starts.
  // A block code read short: the end of the entries (nullptr) or a cut archive (throws).
  CDirEntry* EndOfEntries(bool ok, uint32_t done);
  [[noreturn]] void ThrowCut(bool pastEnd = false);
  // A new entry starts alreadyRead bytes before the current position.
  void NewEntryAt(uint32_t alreadyRead);

  std::vector<uint8_t> rawHeader_;                            // kEntryHeaderSize bytes, read mode only
  std::string entryName_;                                     // current entry's name after conversion, -lower and -flat
  std::string rawName_;                                       // the same before -lower and -flat
  std::string storedName_;                                    // the same before conversion from the stored bytes
  std::unordered_map<std::string, std::string> storedNames_;  // stored name -> local name (writing)
  std::vector<uint8_t> userInfo_;                             // current entry's user info, taken over by the entry
  CToolContext context_;
  std::string path_;
  std::string absolutePath_;
  CFileStream stream_;
  uint8_t header_[zunfmt::kArchiveHeaderSize] = {};
  EntryHeaderInfo info_;
  bool headerChecked_ = false;
  // The current entry still has data blocks to come (it promised data and its last block was not
  // reached): an end of the file here is a torn archive, not a clean end.
  bool entryOpen_ = false;
  // What the current entry's blocks carried so far, held against the size its header gives:
  // stored blocks carry their length, and a header of size 0 has no blocks at all. Every reader
  // of the archive (list, verify, extract, merge, append) meets each block here.
  bool entryChecked_ = false;
  bool entryAllStored_ = true;
  uint64_t entrySize_ = 0;
  uint64_t entryStored_ = 0;
  // Throws the read error when the block cannot belong to the current entry's header, or, when
  // reading on, notes the entry as damaged.
  void NoteBlock(uint16_t code, uint32_t length);
  void NoteDamagedEntry();
  // Reports the entry just passed when it was damaged and its reader did not report it.
  void ReportDamagedEntry();
  bool readOnAfterDamage_ = false;
  bool entryDamaged_ = false;
  bool entryDamageReported_ = false;
  bool isVersion2_ = false;
  bool backup_ = false;
  std::string manifestEntryName_ = "SIGNATURE.VKM";
  std::unique_ptr<ManifestContext> manifest_;  // zeroed at construction
  bool hasManifest_ = false;
  // The entry pool: one reusable object per class (read mode only).
  std::unique_ptr<CDirectory> poolDirectory_;
  std::unique_ptr<CFile> poolFile_;
  std::unique_ptr<CLink> poolLink_;
  std::unique_ptr<CSignedManifest> poolManifest_;
  // Where the entry being read starts, and whether its name has been read.
  uint64_t entryStart_ = 0;
  bool entryNamed_ = false;
  // A create over an existing archive: the old file, held under the writer's lock; the directory
  // and the name of the temporary file written in its place, and the old file's real path.
  PlatFd replaced_;
  PlatFd replacementDir_;
  std::string replacementName_;
  std::string replacedPath_;
  int replacementSlot_ = -1;
  bool readOnly_ = false;
  bool decodeAheadChecked_ = false;
  std::unique_ptr<DecodeAhead> decodeAhead_;
};

// After the last entry was read: the archive must end exactly there. An unknown entry type (also
// on the first entry) or a skip that ran past the end of the file is damage, not a clean end.
void CheckArchiveEnd(ArchiveFile& archive);

// Opens the archive name for reading, with the run's backup flag reset for it, and reads its
// archive header. nullptr when it cannot be opened (reported through the context's reporter) or
// when its header is not one of this format (*oldFormat is set then, nothing is reported).
std::unique_ptr<ArchiveFile> OpenArchiveToRead(const CToolContext& context, const std::string& name, bool* oldFormat);

#endif
