// Archive signatures: the manifest entry of an archive, the signature checks
// around the walk of a command, and the manifest verification command.
//
// A signed archive ends with one "SIGNATURE.VKM" entry holding the signed
// manifest text. Commands that read check its signature before the first
// entry and the file digests while the entries pass; commands that write
// (append, sign) re-read every old entry into a new manifest and write the new
// entries and the new manifest over the old manifest entry, its bytes kept in
// the archive's journal until the run has ended (archive_journal.h).
#include "signature.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "archive_journal.h"
#include "archive_file.h"
#include "dir_entry.h"
#include "except.h"
#include "file_stream.h"
#include "shown_name.h"
#include "qovplat.h"

namespace {

// Names of the digest and signature defaults a verifier uses: the manifest
// itself says which file hash it was written with.
constexpr const char* kVerifyHash = "SHA256";
constexpr const char* kVerifyFormat = "PKCS7-TSTAMP";

// Reads a whole file opened with fopen. False when it cannot be read whole or
// is larger than limit.
bool ReadWholeFile(std::FILE* file, std::vector<char>& data, uint64_t limit) {
  PlatStatInfo info;
  if (!PlatFstat(::fileno(file), &info) || info.type != PLAT_TYPE_FILE) return false;
  if (info.size > limit) return false;
  data.resize(static_cast<size_t>(info.size));
  size_t done = data.empty() ? 0 : std::fread(data.data(), 1, data.size(), file);
  if (done != data.size()) return false;
  // A file that grew after the size query is read as it was then; a further
  // byte means that it is not the file whose size we took.
  return std::fgetc(file) == EOF && !std::ferror(file);
}

struct FileCloser {
  void operator()(std::FILE* file) const {
    if (file != nullptr) std::fclose(file);
  }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Restores an entry's stream pointer on every way out.
class StreamAim {
 public:
  StreamAim(CDirEntry& entry, CFileStream* stream) : entry_(entry), previous_(entry.GetStream()) {
    entry.SetStream(stream);
  }
  ~StreamAim() { entry_.SetStream(previous_); }
  StreamAim(const StreamAim&) = delete;
  StreamAim& operator=(const StreamAim&) = delete;

 private:
  CDirEntry& entry_;
  CFileStream* previous_;
};

// The largest manifest text that the entries before it can need: per entry a
// body line with the longest digest (SHA-512, 128 hexadecimal characters), its
// length field, blanks, name and newline; once the header and the signature
// block with the certificates it carries. A manifest entry that claims more is
// damaged (or made to exhaust memory) and is never read.
constexpr uint64_t kManifestFixedPart = 1u << 20;
constexpr uint64_t kManifestLinePart = 2 * 64 + 8;

struct ManifestBound {
  uint64_t limit = kManifestFixedPart;
  void Add(const CDirEntry& entry) { limit += kManifestLinePart + entry.Header().nameLength; }
};

// Loads a signed manifest entry's text into its buffered stream and records
// its header position. Throws the damaged-entry error when its size is beyond
// the bound.
void LoadManifestText(CSignedManifest& manifest, ArchiveFile& archive, const ManifestBound& bound) {
  if (manifest.Header().Size() > bound.limit) throw CChecksumExcept(archive.ManifestEntryName());
  manifest.BufferedStream().Clear();
  manifest.SetStream(&manifest.BufferedStream());
  manifest.ProcessData(archive, true);
}

// The bytes from position to the end of the archive. Throws the read error when they cannot be
// read (or are more than one read can hold).
std::vector<uint8_t> ReadArchiveTail(ArchiveFile& archive, uint64_t position) {
  CFileStream& stream = archive.GetStream();
  uint64_t size = 0;
  if (!stream.GetSize(size) || size < position || size - position > UINT32_MAX) throw CReadExcept(archive.GetPath());
  std::vector<uint8_t> tail(static_cast<size_t>(size - position));
  stream.SetPosition(position);
  uint32_t done = 0;
  if (!tail.empty() &&
      (!stream.Read(tail.data(), static_cast<uint32_t>(tail.size()), done) || done != tail.size()))
    throw CReadExcept(archive.GetPath());
  return tail;
}

void ResetContext(ManifestContext* manifest) {
  ManifestFree(manifest);
  std::memset(manifest, 0, sizeof(ManifestContext));
}

// Side 1: append, sign and create with signatures.
void VerifyWritingSide(ArchiveFile& archive) {
  const CToolContext& context = archive.Context();
  const COptions* options = &context.options;
  ManifestContext* manifest = archive.GetManifest();
  VkmRc rc = ManifestInit(manifest, options->cryptoLib, options->fileHash, options->sigFormat, options->sigHash);
  if (rc != VKM_OK) throw CInvalManifestExcept(ShownLines(ManifestLastErrorText(manifest)), rc, 0);
  // A weak digest is refused before anything is read or written.
  rc = ManifestCheckSigningHashes(manifest);
  if (rc != VKM_OK) ThrowManifestFailure(manifest, rc, rc);
  const char* signatureHash = manifest->signatureHashName != nullptr ? manifest->signatureHashName : "";
  if (manifest->fileHashAlg == HA_ALG_SHA1 || std::strcmp(signatureHash, "SHA1") == 0)
    context.reporter.Print("QOVZUN: warning: SHA1 is a weak hash algorithm; use SHA256 or stronger for signatures");

  uint32_t invalid = 0;
  if (options->command != CMD_CREATE) {
    CFileStream& stream = archive.GetStream();
    stream.SetPosition(0);
    archive.ResetHeaderChecked();
    // Entries are going to be written over what follows the last old entry:
    // a file that is not an archive of ours must not be written into.
    if (!archive.ReadArchiveHeader())
      ThrowNotAnArchiveToWrite(archive.GetPath());

    ManifestContextPtr old = MakeManifestContext();
    ManifestBound bound;
    bool foundOld = false;
    uint64_t oldPosition = 0;
    // Where each manifest entry met lies: [header, end of its data).
    std::vector<std::pair<uint64_t, uint64_t>> oldManifests;
    VkmRc failure = VKM_OK;
    CNullStream null;
    for (CDirEntry* entry = archive.ReadFirstEntry(); entry != nullptr; entry = archive.ReadNextEntry()) {
      if (entry->IsSignedManifest()) {
        auto* signedManifest = static_cast<CSignedManifest*>(entry);
        ResetContext(old.get());
        signedManifest->SetContext(old.get());
        LoadManifestText(*signedManifest, archive, bound);
        foundOld = true;
        oldPosition = signedManifest->HeaderPosition();
        uint64_t end = 0;
        if (!stream.GetPosition(end)) throw CReadExcept(archive.GetPath());
        oldManifests.emplace_back(oldPosition, end);
        if (options->verifySignatures) {
          CBufferedStream& text = signedManifest->BufferedStream();
          failure = ManifestInit(old.get(), options->cryptoLib, kVerifyHash, kVerifyFormat, kVerifyHash);
          if (failure == VKM_OK)
            failure = CheckCrl(old.get(), reinterpret_cast<const char*>(text.Data()), text.Length(), context, false);
          if (failure != VKM_OK) break;
        } else {
          ResetContext(old.get());
        }
        continue;
      }
      bound.Add(*entry);
      StreamAim aim(*entry, &null);
      entry->ProcessData(archive, true);
      if (entry->WantsHash() && !entry->GetHashResult()) ++invalid;
    }
    if (failure != VKM_OK) ThrowManifestFailure(old.get(), failure, failure);

    if (options->verifySignatures && old->usedLength != 0) {
      VkmRc compared = ManifestCompare(manifest, old.get());
      if (compared != VKM_OK)
        throw CInvalManifestExcept("Archive " + ShownName(archive.GetPath()) +
                                       " is already signed, but the content was modified.\n"
                                       "        This is not supported!",
                                   compared, 0);
    }
    if (invalid == 0) {
      // Nothing of the archive is changed before its old end, from where new bytes go, is kept in
      // the journal: an interruption or a failure puts it back.
      uint64_t first = 0;
      if (foundOld)
        first = oldManifests.front().first;
      else if (!stream.GetPosition(first))
        throw CReadExcept(archive.GetPath());
      const std::vector<uint8_t> tail = ReadArchiveTail(archive, first);
      archive.Context().journal.Begin(archive, first, tail);
      stream.SetPosition(first);
      if (foundOld) {
        // Entries that follow a manifest (files appended without signing) are in the new
        // manifest: they move up over it, so that the one new manifest ends the archive and
        // nothing it lists is overwritten.
        std::vector<uint8_t> kept;
        uint64_t from = first;
        for (const auto& [start, end] : oldManifests) {
          kept.insert(kept.end(), tail.begin() + static_cast<std::ptrdiff_t>(from - first),
                      tail.begin() + static_cast<std::ptrdiff_t>(start - first));
          from = end;
        }
        kept.insert(kept.end(), tail.begin() + static_cast<std::ptrdiff_t>(from - first), tail.end());
        uint32_t done = 0;
        if (!kept.empty() &&
            (!stream.Write(kept.data(), static_cast<uint32_t>(kept.size()), done) || done != kept.size()))
          throw CWriteExcept(archive.GetPath());
        stream.SetPosition(first + kept.size());
        // Whatever kind of manifest entry was met, the archive is cut after the new one, so
        // nothing of the old one is left behind it.
        archive.SetHasManifest(true);
      }
    }
  }
  CheckManifestResults(archive, nullptr, invalid);
}

// The outcome of the last verification that counted as success is set aside in the run's state
// (run_state.h) while the entries are checked.
void SetVerifiedOutcomeAside(CVerifiedOutcome& verified, ManifestContext* manifest) {
  verified = CVerifiedOutcome{};
  verified.manifest = manifest;
  verified.text = ManifestLastErrorText(manifest);
  verified.rc = manifest->lastRc;
  verified.zrp = manifest->lastZrpRc;
  std::free(manifest->errorText);
  manifest->errorText = nullptr;
  manifest->lastRc = VKM_OK;
  manifest->lastZrpRc = 0;
}

void RestoreVerifiedOutcome(CVerifiedOutcome& verified, ManifestContext* manifest) {
  if (verified.manifest != manifest || manifest == nullptr) return;
  if (manifest->errorText == nullptr && !verified.text.empty()) manifest->errorText = strdup(verified.text.c_str());
  if (manifest->lastRc == VKM_OK) manifest->lastRc = verified.rc;
  if (manifest->lastZrpRc == 0) manifest->lastZrpRc = verified.zrp;
  verified = CVerifiedOutcome{};
}

// Whole-archive verification: every line of the manifest must have its entry.
// Names are those the digests are checked under (stored names, before -flat
// or -lower change them).
void CheckEveryLineHasItsEntry(ManifestContext* manifest, const std::vector<std::string>& names) {
  for (const std::string& name : names) ManifestMarkPresent(manifest, name.data(), static_cast<unsigned>(name.size()));
  VkmRc rc = ManifestCheckAllPresent(manifest);
  if (rc != VKM_OK) ThrowManifestFailure(manifest, rc, rc);
}

std::unique_ptr<char[]> FindManifestEntry(ArchiveFile& archive, uint32_t* length, uint64_t* headerPosition,
                                          std::vector<std::string>* fileNames, std::string* follower = nullptr);

// Whether a manifest line's file is one the run's names select: the name itself, or a file below
// a named directory (the names are matched as the entries are, after -lower and -flat).
struct RunNames {
  const COptions* options;
  const std::vector<std::string>* names;
};

bool NamedByTheRun(const char* name, uint32_t nameLength, void* user) {
  const RunNames& run = *static_cast<const RunNames*>(user);
  const std::vector<std::string>& names = *run.names;
  std::string line(name, nameLength);
  ApplyNameOptions(*run.options, line);
  for (const std::string& wanted : names) {
    if (wanted.empty()) continue;
    if (line == wanted) return true;
    const std::string prefix = wanted.back() == '/' ? wanted : wanted + "/";
    if (line.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

// Named files: every line of a selected name needs its entry, so that dropping a newer copy of a
// file appended again cannot make the older copy pass as the signed one.
void CheckNamedLinesHaveTheirEntries(ManifestContext* manifest, const std::vector<std::string>& names,
                                     const COptions& options) {
  for (const std::string& name : names) ManifestMarkPresent(manifest, name.data(), static_cast<unsigned>(name.size()));
  RunNames run{&options, &options.files};
  VkmRc rc = ManifestCheckPresentIf(manifest, &NamedByTheRun, &run);
  if (rc != VKM_OK) ThrowManifestFailure(manifest, rc, rc);
}

// Side 0: list, extract and verify with signatures.
void VerifyReadingSide(ArchiveFile& archive) {
  const CToolContext& context = archive.Context();
  const COptions* options = &context.options;
  context.state.verified = CVerifiedOutcome{};
  uint32_t length = 0;
  // Names given on the command line check only what they select.
  const bool wholeArchive = options->verifySignatures && options->files.empty();
  std::vector<std::string> fileNames;
  // What follows the manifest matters to a whole-archive check, and to any run
  // that writes the manifest out (-manifest): a second manifest would be the
  // one written.
  const bool checkFollower = wholeArchive || (options->verifySignatures && options->manifestFile != nullptr);
  std::string follower;
  const bool named = options->verifySignatures && !options->files.empty();
  std::unique_ptr<char[]> text = FindManifestEntry(archive, &length, nullptr,
                                                   wholeArchive || named ? &fileNames : nullptr,
                                                   checkFollower ? &follower : nullptr);

  ManifestContext* manifest = nullptr;
  VkmRc rc = VKM_OK;
  if (archive.HasManifest()) {
    manifest = archive.GetManifest();
    rc = ManifestInit(manifest, options->cryptoLib, kVerifyHash, kVerifyFormat, kVerifyHash);
    if (rc == VKM_OK) rc = CheckCrl(manifest, text.get(), length, context, false);
  } else if (options->verifySignatures) {
    throw CExcept("QOVZUN: " + ShownName(archive.GetPath()) + " is not digitally signed", kExitArchiveNotSigned, false);
  }
  text.reset();
  // The manifest ends a signed archive. Whatever follows it is not signed,
  // a second manifest included (extraction would write that one to the
  // -manifest file, in place of the manifest that was verified).
  if (rc == VKM_OK && manifest != nullptr && !follower.empty())
    throw CInvalManifestExcept(follower, VKM_EFILENOTFOUND, 0);
  if (rc == VKM_OK && manifest != nullptr) SetVerifiedOutcomeAside(context.state.verified, manifest);

  PlatStatInfo info;
  if (rc == VKM_OK && options->manifestFile != nullptr && PlatStat(options->manifestFile, true, &info))
    rc = ManifestCompareExternal(manifest, options->manifestFile);
  // The failing step's own result names the failure: the context may still
  // hold the code of an earlier warning that counted as success (a missing
  // revocation list), which would report a differing external manifest as a
  // revocation failure.
  if (rc != VKM_OK) ThrowManifestFailure(manifest, rc, rc);
  if (manifest != nullptr && wholeArchive) CheckEveryLineHasItsEntry(manifest, fileNames);
  if (manifest != nullptr && named) CheckNamedLinesHaveTheirEntries(manifest, fileNames, *options);
}

}  // namespace

void ManifestContextDeleter::operator()(ManifestContext* manifest) const {
  if (manifest == nullptr) return;
  ManifestFree(manifest);
  delete manifest;
}

ManifestContextPtr MakeManifestContext() {
  ManifestContextPtr manifest(new ManifestContext);
  std::memset(manifest.get(), 0, sizeof(ManifestContext));
  return manifest;
}

const char* ManifestCategoryName(int category) {
  switch (category) {
    case MANIFEST_CAT_OK:
      return "OK";
    case MANIFEST_CAT_LOGGABLE_WARNING:
      return "LOGGABLE_WARNING";
    case MANIFEST_CAT_ERROR:
      return "ERROR";
    default:
      return "WARNING";
  }
}

namespace {

// LocateManifestEntry, also giving the names of the file entries before the
// manifest when fileNames is not null, and the stored name of the entry that
// follows the manifest (what to report about it; empty when none follows)
// when follower is not null.
std::unique_ptr<char[]> FindManifestEntry(ArchiveFile& archive, uint32_t* length, uint64_t* headerPosition,
                                          std::vector<std::string>* fileNames, std::string* follower) {
  CFileStream& stream = archive.GetStream();
  uint64_t remembered = 0;
  stream.GetPosition(remembered);
  stream.SetPosition(0);
  archive.ResetHeaderChecked();

  std::unique_ptr<char[]> copy;
  ManifestBound bound;
  for (CDirEntry* entry = archive.ReadFirstEntry(); entry != nullptr; entry = archive.ReadNextEntry()) {
    if (!entry->IsSignedManifest()) {
      bound.Add(*entry);
      if (fileNames != nullptr && entry->Header().type == EntryType::kRegular)
        fileNames->push_back(entry->GetHeaderName());
      continue;
    }
    auto* signedManifest = static_cast<CSignedManifest*>(entry);
    LoadManifestText(*signedManifest, archive, bound);
    CBufferedStream& text = signedManifest->BufferedStream();
    if (text.Length() != 0) {
      copy = std::make_unique<char[]>(text.Length());
      std::memcpy(copy.get(), text.Data(), text.Length());
      if (length != nullptr) *length = text.Length();
      if (headerPosition != nullptr) *headerPosition = signedManifest->HeaderPosition();
    }
    if (follower != nullptr) {
      CDirEntry* next = archive.ReadNextEntry();
      if (next != nullptr && next->IsSignedManifest())
        *follower = "Entry >" + ShownName(archive.ManifestEntryName()) + "< follows the signed manifest";
      else if (next != nullptr)
        *follower = std::string(next->Header().type == EntryType::kRegular ? "File >" : "Entry >") +
                    ShownName(next->GetHeaderName().empty() ? next->GetName() : next->GetHeaderName()) +
                    "< was not found in manifest: it follows the signed manifest";
    }
    break;
  }
  stream.SetPosition(remembered);
  return copy;
}

}  // namespace

std::unique_ptr<char[]> LocateManifestEntry(ArchiveFile& archive, uint32_t* length, uint64_t* headerPosition) {
  return FindManifestEntry(archive, length, headerPosition, nullptr);
}

void CheckNewSignature(const COptions& options, ManifestContext* signedManifest) {
  // Verified as a reader without a key of its own will verify it: with the
  // key stores of the key-store directory, the time stamp included. What
  // cannot be verified is not written.
  ManifestContextPtr check = MakeManifestContext();
  VkmRc rc = ManifestInit(check.get(), options.cryptoLib, kVerifyHash, kVerifyFormat, kVerifyHash);
  if (rc == VKM_OK)
    rc = ManifestVerify(check.get(), signedManifest->text, static_cast<unsigned>(signedManifest->usedLength), nullptr,
                        nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  if (rc == VKM_OK || rc == VKM_ESIGNATURE_EXTERNAL ||
      (check->errorCategory == MANIFEST_CAT_LOGGABLE_WARNING && ManifestLastErrorText(check.get())[0] != '\0'))
    return;
  ThrowManifestFailure(check.get(), rc, rc, "The new signature does not verify: ");
}

VkmRc CheckCrl(ManifestContext* manifest, const char* text, uint32_t length, const CToolContext& context,
               bool checkLocal) {
  const COptions* options = &context.options;
  std::vector<char> crl;
  if (options->crlFile != nullptr) {
    FilePtr file(std::fopen(options->crlFile, "rb"));
    if (!file) throw CInvalManifestExcept(std::string("Cannot open CRL file >") + options->crlFile + "<", 0, 0);
    if (!ReadWholeFile(file.get(), crl, INT_MAX)) throw CInvalManifestExcept("CRL file could not be read ", 0, 0);
  }

  ManifestContext* resolved = ManifestResolve(manifest);
  char** subject = nullptr;
  char** issuer = nullptr;
  int subjectLength = 0;
  int issuerLength = 0;
  if (options->verbose) {
    // The context keeps the names it owns; an earlier answer is let go first
    // so that the new one does not leak it.
    std::free(resolved->subject);
    resolved->subject = nullptr;
    std::free(resolved->issuer);
    resolved->issuer = nullptr;
    subject = &resolved->subject;
    issuer = &resolved->issuer;
  }
  VkmRc rc = ManifestVerify(manifest, text, length, options->keyFile, options->password,
                            crl.empty() ? nullptr : crl.data(), static_cast<int>(crl.size()), checkLocal ? 1 : 0,
                            nullptr, nullptr, subject, subject != nullptr ? &subjectLength : nullptr, issuer,
                            issuer != nullptr ? &issuerLength : nullptr);
  if (rc == VKM_ESIGNATURE_EXTERNAL) return VKM_OK;
  if (rc != VKM_OK && resolved->errorCategory == MANIFEST_CAT_LOGGABLE_WARNING &&
      ManifestLastErrorText(manifest)[0] != '\0')
    return VKM_OK;
  return rc;
}

void VerifyArchiveSignature(int side, ArchiveFile& archive) {
  if (side == 1)
    VerifyWritingSide(archive);
  else
    VerifyReadingSide(archive);
}

void CheckManifestResults(ArchiveFile& archive, CDirEntry* entry, uint32_t& invalid) {
  if (entry != nullptr) {
    CNullStream null;
    StreamAim aim(*entry, &null);
    if (entry->WantsHash()) {
      entry->ProcessData(archive, true);
      if (!entry->GetHashResult()) ++invalid;
    }
    return;
  }
  if (invalid == 0) return;
  ManifestContext* manifest = archive.GetManifest();
  std::string text = ShownLines(ManifestLastErrorText(manifest));
  if (invalid > 1) text = std::to_string(invalid) + " files of the archive are invalid:\n" + text;
  throw CInvalManifestExcept(text, ManifestLastRc(manifest), static_cast<uint32_t>(ManifestLastZrpRc(manifest)));
}

namespace {

// The signer report lines; subject and issuer are printed when the services
// answer with a text.
void PrintSignerLines(CReporter* log, ManifestContext* manifest) {
  const char* signer = ManifestSigner(manifest);
  const char* subject = ManifestSubject(manifest);
  const char* issuer = ManifestIssuer(manifest);
  ManifestContext* resolved = ManifestResolve(manifest);
  int category = resolved->errorCategory;
  log->Print(std::string("QOVZUN: Error category    >") + ManifestCategoryName(category) + "<");
  const char* reason = ManifestLastErrorText(manifest);
  if (reason[0] != '\0' && category != MANIFEST_CAT_OK)
    log->Print("QOVZUN: Validation reason >" + ShownLines(reason) + "<");
  if (subject != nullptr) log->Print("QOVZUN: Signature Subject >" + ShownName(subject) + "<");
  if (issuer != nullptr) log->Print("QOVZUN: Signature Issuer  >" + ShownName(issuer) + "<");
  log->Print(std::string("QOVZUN: Signature Type    >") + (signer != nullptr ? signer : "") + "<");
}

// A manifest ends with its END line and no line end. Editors add one (LF or CR LF) when the
// file is saved, some a few; those are dropped so that the signature block is found where it
// ends. Anything else after the END line stays and fails the check.
void DropLineEndsAfterEndLine(std::vector<char>& text) {
  static const char kEndLine[] = "-----END SIGNATURE-----";
  const size_t endLength = sizeof kEndLine - 1;
  size_t length = text.size();
  while (length > 0 && text[length - 1] == '\n') {
    --length;
    if (length > 0 && text[length - 1] == '\r') --length;
  }
  if (length == text.size() || length < endLength) return;
  if (std::memcmp(text.data() + length - endLength, kEndLine, endLength) != 0) return;
  text.resize(length);
}

}  // namespace

void PrintSignatureInfo(ArchiveFile& archive) {
  RestoreVerifiedOutcome(archive.Context().state.verified, archive.GetManifest());
  if (!archive.Context().options.verbose) return;
  PrintSignerLines(&archive.Context().reporter, archive.GetManifest());
}

void CSignatureVerify::Execute() {
  const CToolContext& context = context_;
  const COptions* options = &context.options;
  CReporter* log = &context.reporter;
  // The manifest is the -f file; without -f the -manifest file (as in "QOVZUN -M -manifest
  // qov.manifest").
  const std::string name =
      options->archive == nullptr && options->manifestFile != nullptr ? options->manifestFile : archiveName_;

  std::vector<char> text;
  {
    FilePtr file(std::fopen(name.c_str(), "rb"));
    // A file that cannot be read whole (a directory, a read error) is as good
    // as missing.
    if (!file || !ReadWholeFile(file.get(), text, UINT_MAX)) {
      context.run.SetExitCode(kExitManifestDiffers);
      log->Print("QOVZUN: Manifest file was not found ");
      return;
    }
  }
  DropLineEndsAfterEndLine(text);

  ManifestContextPtr manifest = MakeManifestContext();
  VkmRc rc = ManifestInit(manifest.get(), options->cryptoLib, kVerifyHash, kVerifyFormat, kVerifyHash);
  if (rc == VKM_OK) rc = CheckCrl(manifest.get(), text.data(), static_cast<uint32_t>(text.size()), context, true);
  if (rc != VKM_OK) {
    log->Print("QOVZUN: Manifest verification failed with with ErrorCode: \nERROR:  " +
               ShownLines(ManifestLastErrorText(manifest.get())));
    context.run.SetExitCode(kExitManifestDiffers);
    return;
  }
  ManifestSigner(manifest.get());
  context.run.SetExitCode(kExitOk);
  log->Print("QOVZUN:  Signature of manifest " + ShownName(name) + " was successfully validated");
  if (options->verbose) PrintSignerLines(log, manifest.get());
}
