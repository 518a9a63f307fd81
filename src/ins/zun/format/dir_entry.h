// Directory entries: one archive entry as an object.
//
// CDirEntry is the base of CFile (regular files), CDirectory, CLink (links) and CSignedManifest
// (the signed-manifest entry). On the create side an entry is built for each file-system object
// found, decides whether it is excluded or renamed, fills its EntryHeaderInfo from the file system,
// writes its entry header and hands its data to the compression strategy (AddToArchive). On the
// read side ArchiveFile builds an entry from a stored header; the entry lists itself, prepares its
// output file or directory, and has its data processed: Process and ProcessData hand the entry to
// the run's entry-data reader (CEntryDataReader, below), which the read side provides.
#ifndef QOVZUN_DIR_ENTRY_H
#define QOVZUN_DIR_ENTRY_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "archive_file.h"
#include "file_stream.h"
#include "file_writer.h"
#include "path_util.h"
#include "qovplat.h"

struct CToolContext;
struct ManifestContext;
struct ManifestFile;

class CDirEntry {
 public:
  // Create side: name as found, and what the directory walk found for it (may be null).
  CDirEntry(const std::string& name, const PlatFindData* found);
  virtual ~CDirEntry();
  CDirEntry(const CDirEntry&) = delete;
  CDirEntry& operator=(const CDirEntry&) = delete;

  // Read side: the archive it was read from, the decoded header and the user info read with it
  // (ArchiveFile::MakeEntry).
  void InitFromArchive(ArchiveFile& archive, const EntryHeaderInfo& info, std::vector<uint8_t> userInfo);

  // The run's context, as the archive the entry belongs to holds it (it is added to one with
  // AddToArchive or read from one). Throws InternalError for an entry of no archive.
  const CToolContext& Context() const;
  // The archive the entry belongs to, or null.
  ArchiveFile* Archive() const { return archive_; }

  // ---- virtual operations, in slot order ----
  // ProcessData(archive, false).
  virtual void Process(ArchiveFile& archive);
  // Has the run's entry-data reader read the entry's data. flag: data of a signed manifest or of
  // a file wanted only for its digest (no count, no -v line).
  virtual void ProcessData(ArchiveFile& archive, bool flag);
  virtual const std::string& GetName() const { return archiveName_; }
  virtual const std::string& GetPath() const { return path_; }
  virtual void* ReservedQuery() { return nullptr; }  // kept for the slot order; unused
  virtual void ReservedHook() {}                     // kept for the slot order; unused
  // Extraction target: normalised name, parent directories, -j, a temporary file made
  // exclusively next to the target (extract) and opened through the descriptor that made it.
  // Files, links and the signed manifest share it; CDirectory creates the directory instead.
  virtual void PrepareOutput(void* context = nullptr);
  // Hands a listing line (CEntryInfo) to the context's reporter.
  virtual void List();
  virtual bool IsSignedManifest() const { return false; }
  virtual bool GetHashResult() const { return false; }
  virtual bool WantsHash() const { return false; }
  virtual bool FillHeader(EntryHeaderInfo& info) = 0;
  // Writes the entry header, name and user info with one write; returns the bytes written.
  // Throws CConversionExcept or CWriteExcept.
  virtual uint32_t WriteHeader(ArchiveFile& archive, const EntryHeaderInfo& info);
  virtual bool Resolve() { return true; }
  virtual bool IsDirectory() const { return false; }
  virtual ManifestFile* GetHashContext() { return nullptr; }

  // ---- create side ----
  // Adds the entry while creating (uses the current compression strategy).
  void AddToArchive(ArchiveFile& archive);
  // Exclusion (-X), -P, -T, -n count and the -v line. Sets excluded when the entry is left out.
  void IsIncluded(bool& excluded);
  // The part of FillHeader shared by files, directories and links. False when the object cannot
  // be described (stat fails, unsupported kind, name too long).
  bool FillCommonHeader(EntryHeaderInfo& info);
  // FillCommonHeader for an object the walk must have found as statType, stored as entryType;
  // otherwise is the reason given when it is something else.
  bool FillTypedHeader(EntryHeaderInfo& info, uint32_t statType, uint16_t entryType, const char* otherwise);
  // Extract side of a directory or a link: the stored name made safe (unless -xnopvalid) and its place
  // below the target opened, directories on the way made, without following links; the entry's
  // names become the place's.
  OutputPlace PlaceOutput();

  // ---- fields ----
  EntryHeaderInfo& Header() { return info_; }
  const EntryHeaderInfo& Header() const { return info_; }
  const std::string& GetHeaderName() const { return headerName_; }
  void SetName(const std::string& name) { archiveName_ = name; }
  void SetPath(const std::string& path) { path_ = path; }
  void SetHeaderName(const std::string& name) { headerName_ = name; }
  // The stream the entry reads its data from (create) or writes it to (extract).
  CFileStream* GetStream() { return stream_; }
  void SetStream(CFileStream* stream) { stream_ = stream; }
  CFileStream& OwnStream() { return ownStream_; }
  const std::vector<uint8_t>& UserInfo() const { return userInfo_; }
  const PlatFindData* Found() const { return found_; }
  uint64_t HeaderPosition() const { return headerPosition_; }
  void SetHeaderPosition(uint64_t position) { headerPosition_ = position; }
  uint64_t ByteCount() const { return byteCount_; }
  void AddByteCount(uint64_t count) { byteCount_ += count; }
  void SetHashResult(bool value) { hashResult_ = value; }
  bool DirectoryExisted() const { return directoryExisted_; }
  uint32_t OriginalMode() const { return originalMode_; }
  // Extraction: the writer of the file being extracted (null for directories, for the -manifest
  // file and before PrepareOutput), the entry name the output was placed by (normalised, without
  // the -R directory) and the identity of the directory a directory entry made or found.
  CFileWriter* Writer() { return writer_.get(); }
  // Extraction: the permission bits (0777 at most) the file is to end with, when they are plain
  // ones, so that it is made with them; 0600 (private until its mode is set) otherwise.
  void SetCreationMode(uint32_t mode) { creationMode_ = mode; }
  // Extraction: the data is kept in memory (the writer's Capture) for a writer thread to write,
  // instead of going to the file as it comes, and with deferCreate the file is made there too;
  // TakeWriter hands the writer over.
  void SetDeferWrite(bool defer, bool deferCreate) {
    deferWrite_ = defer;
    deferCreate_ = defer && deferCreate;
  }
  std::unique_ptr<CFileWriter> TakeWriter() { return std::move(writer_); }
  const std::string& OutputName() const { return outputName_; }
  uint64_t OutputDevice() const { return outputDevice_; }
  uint64_t OutputInode() const { return outputInode_; }
  uint16_t SizeFieldOffset() const { return sizeFieldOffset_; }
  // Create side: the walk's own status of the object (links followed), taken just before.
  void UseKnownStat(const PlatStatInfo& st) {
    knownStat_ = st;
    hasKnownStat_ = true;
  }
  // Create side: the file's bytes, read ahead and checked against that status; read from memory
  // in place of opening the file.
  void UsePrefetched(std::vector<uint8_t> data) {
    prefetchedStream_.Assign(std::move(data));
    prefetchedStream_.SetReadPosition(0);
    hasPrefetched_ = true;
  }
  uint64_t DataUnitSize() const { return dataUnitSize_; }

 protected:
  // Create side: whether the file just opened is the one the header describes (device and
  // inode), and whether, once read, it still has the size and modification time it had then.
  bool OpenedWhatWasFound() const;
  bool ReadWhatWasFound() const;

  // The archive the entry was added to or read from (it outlives the entry).
  ArchiveFile* archive_ = nullptr;
  uint64_t dataUnitSize_ = zunfmt::kDataUnit200;
  std::string archiveName_;
  std::string path_;
  std::string headerName_;
  EntryHeaderInfo info_;
  CFileStream* stream_;
  std::vector<uint8_t> userInfo_;
  const PlatFindData* found_ = nullptr;
  uint64_t headerPosition_ = 0;
  uint64_t byteCount_ = 0;
  bool hashResult_ = false;
  bool directoryExisted_ = false;
  CFileStream ownStream_;
  uint16_t sizeFieldOffset_ = zunfmt::kSizeLowOffset;
  // Create side: why FillHeader failed when it is not a missing object (reported as the reason),
  // the type the status call found, and whether that call follows a last-component link.
  std::string failReason_;
  uint32_t statType_ = PLAT_TYPE_NONE;
  bool followLinks_ = true;
  // Create side: the status the header was filled from. The data must come from that same file
  // (device and inode), and the file must still have its size and modification time once read.
  PlatStatInfo headerStat_;
  // A status (links followed) the walk took of this object a moment before, used once in place
  // of taking it again.
  PlatStatInfo knownStat_;
  bool hasKnownStat_ = false;
  CBufferedStream prefetchedStream_;
  bool hasPrefetched_ = false;
  // Read side: the mode (type | permission bits) a directory had before PrepareOutput made it
  // writable; 0 when it did not exist.
  uint32_t originalMode_ = 0;
  std::unique_ptr<CFileWriter> writer_;
  uint32_t creationMode_ = 0600;
  bool deferWrite_ = false;
  bool deferCreate_ = false;
  std::string outputName_;
  uint64_t outputDevice_ = 0;
  uint64_t outputInode_ = 0;
};

// What reads an entry's data: walks its blocks, checks them and, when extracting, writes them
// out. The read side provides it, and the run's context hands it down (CToolContext::entryData),
// so that the entries of this layer read their data without this layer knowing the reader.
class CEntryDataReader {
 public:
  virtual void ProcessData(CDirEntry& entry, ArchiveFile& archive, bool flag) = 0;

 protected:
  ~CEntryDataReader() = default;
};

class CFile : public CDirEntry {
 public:
  CFile(const std::string& name, const PlatFindData* found, bool wantsHash);
  ~CFile() override;
  bool GetHashResult() const override { return hashResult_; }
  bool WantsHash() const override { return wantsHash_; }
  bool FillHeader(EntryHeaderInfo& info) override;
  ManifestFile* GetHashContext() override { return manifestFile_.get(); }

 private:
  std::unique_ptr<ManifestFile> manifestFile_;  // cleared when the entry is built
  bool wantsHash_ = false;
};

class CDirectory : public CDirEntry {
 public:
  CDirectory(const std::string& name, const PlatFindData* found);
  void PrepareOutput(void* context = nullptr) override;
  bool FillHeader(EntryHeaderInfo& info) override;
  bool IsDirectory() const override { return true; }
};

// A link. On the create side a symbolic link: with link resolution on (the default) it is
// followed and stored as what it points to; with resolution off it is stored as a link entry whose
// stored name carries the target after a '|'. On the read side the target is split off the name.
class CLink : public CDirEntry {
 public:
  CLink(const std::string& name, const PlatFindData* found);
  ~CLink() override;
  bool FillHeader(EntryHeaderInfo& info) override;
  // Resolves the link to its target (resolution on). False when it is dangling or loops.
  bool Resolve() override;
  // A link entry with a target is not written as a file: only its place is settled (the extract
  // command makes the link after the other entries). Without a target, as the base.
  void PrepareOutput(void* context = nullptr) override;
  // "name -> target" for a link entry with a target.
  void List() override;
  const std::string& LinkTarget() const { return linkTarget_; }
  void SetLinkTarget(const std::string& target) { linkTarget_ = target; }

 private:
  std::string linkTarget_;
  bool resolved_ = false;
  CNullStream nullStream_;  // where the data of a link entry with a target goes on extraction
};

// The signed-manifest entry "SIGNATURE.VKM": its data is the manifest text of a context.
class CSignedManifest : public CDirEntry {
 public:
  CSignedManifest(const std::string& name, ManifestContext* context);
  ~CSignedManifest() override;
  // With flag true records its own header position first, then as the base.
  void ProcessData(ArchiveFile& archive, bool flag) override;
  bool IsSignedManifest() const override { return true; }
  bool FillHeader(EntryHeaderInfo& info) override;

  CNullStream& NullStream() { return nullStream_; }
  CBufferedStream& BufferedStream() { return bufferedStream_; }
  ManifestContext* Context() { return context_; }
  void SetContext(ManifestContext* context) { context_ = context; }

 private:
  CNullStream nullStream_;
  CBufferedStream bufferedStream_;
  PlatFindData ownFound_;
  ManifestContext* context_ = nullptr;
};

// ---- path functions (ToForwardSlashes, HasWildcard: pathutil.h) ----
// Where this run extracts to: the -R directory and the backup flag of the archive being read.
OutputRoot RunOutputRoot(const CToolContext& context);
bool EndsWithNoCase(const std::string& text, const std::string& suffix);
// True when the name is a symbolic link on this platform (the shortcut test of the create side).
bool IsShortcutName(const std::string& name);
// The path begins with directory followed by '/'; false when either is empty.
bool IsPathUnderDirectory(const std::string& directory, const std::string& path);

#endif
