// Entry data reading: walks an entry's chain of data blocks, decompresses
// compressed blocks, recomputes the checksum, feeds the file digest and, when
// extracting, writes the bytes into the entry's output stream.
//
// The block codes are followed, not the unit count of the header: the chain
// ends at the block marked last, whose checksum is always read, and the
// bytes produced must equal the size in the header. More bytes than the
// header promises stop the entry at once (a crafted block cannot fill the
// disk); fewer are a checksum error. Every failure after the output file was
// prepared removes that file before the exception leaves.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "archive_file.h"
#include "dir_entry.h"
#include "entry_blocks.h"
#include "entry_data.h"
#include "except.h"
#include "fs_util.h"
#include "shown_name.h"
#include "path_util.h"
#include "qovmanifest.h"
#include "qovplat.h"
#include "tool_context.h"

#include "qovcrc.h"
#include "verify_parallel.h"

namespace {

// ---- backup streams ----
//
// Entry data of a backup archive is a sequence of backup streams, each a
// 20-byte header (u32 id, u32 attributes, u64 size, u32 name size), the name
// and size bytes of payload. Only the data stream (id 1) and sparse blocks
// (id 9: an 8-byte offset, then data for that offset) carry file bytes; all
// other streams (security, alternate data, links...) are skipped.
constexpr size_t kBackupHeaderSize = 20;
constexpr uint32_t kBackupData = 1;
constexpr uint32_t kBackupSparseBlock = 9;

class BackupStreamWriter {
 public:
  // limit: the entry's size from its header; no byte is written beyond it.
  BackupStreamWriter(CFileStream* out, uint64_t limit) : m_out(out), m_limit(limit) {}

  // Feeds entry data; false when the file cannot be written.
  bool Feed(const uint8_t* data, size_t length) {
    while (length > 0) {
      if (m_state == State::Header || m_state == State::SparseOffset) {
        size_t want = (m_state == State::Header ? kBackupHeaderSize : 8) - m_headerFill;
        size_t take = std::min(want, length);
        std::memcpy(m_header + m_headerFill, data, take);
        m_headerFill += take;
        data += take;
        length -= take;
        if (m_headerFill < (m_state == State::Header ? kBackupHeaderSize : 8)) continue;
        m_headerFill = 0;
        if (m_state == State::Header)
          StartStream();
        else
          StartSparseData();
        if (m_damaged) return false;
        continue;
      }
      uint64_t left = m_state == State::Name ? m_nameLeft : m_payloadLeft;
      size_t take = left < length ? static_cast<size_t>(left) : length;
      if (m_state == State::Name) {
        m_nameLeft -= take;
      } else {
        if (m_target == Target::Data) {
          if (!WriteAt(m_dataOffset, data, take)) return false;
          m_dataOffset += take;
        } else if (m_target == Target::Sparse) {
          if (!WriteAt(m_sparseOffset, data, take)) return false;
          m_sparseOffset += take;
        }
        m_payloadLeft -= take;
      }
      data += take;
      length -= take;
      Advance();
    }
    return true;
  }

  // True when the data ended on a stream boundary.
  bool Complete() const { return m_state == State::Header && m_headerFill == 0; }
  // True when a sparse block pointed beyond the entry's size.
  bool Damaged() const { return m_damaged; }

 private:
  enum class State { Header, Name, SparseOffset, Payload };
  // Where payload bytes go: nowhere (skipped streams), the data stream's
  // running offset, or the offset a sparse block named.
  enum class Target { None, Data, Sparse };

  void StartStream() {
    m_streamId = zunfmt::GetLe32(m_header);
    m_payloadLeft = zunfmt::GetLe64(m_header + 8);
    m_nameLeft = zunfmt::GetLe32(m_header + 16);
    m_target = m_streamId == kBackupData ? Target::Data : Target::None;
    m_state = State::Name;
    Advance();
  }

  void StartSparseData() {
    m_sparseOffset = zunfmt::GetLe64(m_header);
    m_payloadLeft -= 8;
    // A sparse block places its bytes anywhere: without a bound a few
    // bytes of archive could make a file of any size.
    if (m_sparseOffset > m_limit || m_payloadLeft > m_limit - m_sparseOffset) {
      m_damaged = true;
      return;
    }
    m_target = Target::Sparse;
    m_state = State::Payload;
    Advance();
  }

  // Moves on past parts that are used up.
  void Advance() {
    if (m_state == State::Name && m_nameLeft == 0) {
      if (m_streamId == kBackupSparseBlock && m_payloadLeft >= 8)
        m_state = State::SparseOffset;
      else
        m_state = State::Payload;
    }
    if (m_state == State::Payload && m_payloadLeft == 0) m_state = State::Header;
  }

  bool WriteAt(uint64_t offset, const uint8_t* data, size_t length) {
    if (!m_out->IsOpen()) return false;
    if (m_out->Handle() < 0) {
      uint32_t done = 0;
      return m_out->Write(data, static_cast<uint32_t>(length), done) && done == length;
    }
    return PlatWriteAt(m_out->Handle(), data, length, offset);
  }

  CFileStream* m_out;
  uint64_t m_limit;
  bool m_damaged = false;
  State m_state = State::Header;
  Target m_target = Target::None;
  uint8_t m_header[kBackupHeaderSize] = {};
  size_t m_headerFill = 0;
  uint32_t m_streamId = 0;
  uint64_t m_nameLeft = 0;
  uint64_t m_payloadLeft = 0;
  uint64_t m_dataOffset = 0;
  uint64_t m_sparseOffset = 0;
};

// State of one ProcessData call, shared by its data units.
struct ReadState {
  uint32_t computed = 0;
  uint32_t stored = 0;
  bool lastBlockRead = false;
  uint64_t produced = 0;  // bytes of entry data produced so far
  uint64_t expected = 0;  // the size in the header
  bool write = false;     // bytes go to the entry's stream
  bool toDisk = false;    // that stream is a prepared output file (delete it on failure)
  bool hash = false;
  BackupStreamWriter* backup = nullptr;
  bool holeAtEnd = false;  // the output file ends in a run of zeros not written yet
  ArchiveFile* archive = nullptr;     // named, with the entry, by the read error
  const std::string* name = nullptr;  // the entry's name as read, named by a refusal
};


// A run of zeros at least this long is left as a hole in an extracted file.
constexpr uint32_t kHoleSpan = 4096;

bool AllZero(const uint8_t* data, uint32_t length) {
  static const uint8_t zeros[kHoleSpan] = {};
  for (uint32_t at = 0; at < length; at += kHoleSpan) {
    uint32_t n = length - at < kHoleSpan ? length - at : kHoleSpan;
    if (std::memcmp(data + at, zeros, n) != 0) return false;
  }
  return true;
}

// The block buffers of the running command; a reader used without one (a
// test driving an entry directly) gets a record of its own.
BlockBuffers& ReadBuffers() {
  if (BlockBuffers* buffers = GetBlockBuffers()) return *buffers;
  static BlockBuffers fallback;
  return fallback;
}

// Removes the prepared output file; a delete that fails throws with the code
// of the failure that caused it.
void DiscardOutput(CDirEntry& entry, int code) {
  if (CFileWriter* writer = entry.Writer()) {
    if (!writer->Discard()) throw CExcept("QOVZUN: could not delete " + ShownName(entry.GetPath()), code, true);
    return;
  }
  entry.GetStream()->Close();
  const std::string& path = entry.GetPath();
  if (path.empty()) return;
  if (!PlatDeleteFile(path.c_str()) && PlatGetLastError() != ENOENT)
    throw CExcept("QOVZUN: could not delete " + ShownName(path), code, true);
}

// Data that carries another amount than the entry's header says: damage of the archive, the read
// error, as the archive reader reports it where stored blocks already tell. The chain still ends
// at its last block: the walk reads on after the entry.
[[noreturn]] void ThrowAmountDamage(CDirEntry& entry, const ReadState& state) {
  if (state.toDisk) DiscardOutput(entry, kExitRead);
  RefuseDamagedEntry(*state.archive);
}

// Backup streams that place data beyond the entry's size: the entry is refused, and the walk
// reads on after its blocks.
[[noreturn]] void ThrowBackupDamage(CDirEntry& entry, const ReadState& state) {
  if (state.toDisk) DiscardOutput(entry, kExitChecksum);
  throw CEntryRefusedExcept(CChecksumExcept(*state.name));
}

void WriteOutput(CDirEntry& entry, ReadState& state, const uint8_t* data, uint32_t length) {
  CFileStream* out = entry.GetStream();
  if (!out || !out->IsOpen()) throw CWriteExcept(entry.GetName());
  bool ok;
  if (state.backup) {
    out->SetBackupWriteFlag(true);
    ok = state.backup->Feed(data, length);
  } else if (state.toDisk && length >= kHoleSpan && out->Handle() >= 0 && AllZero(data, length) &&
             PlatSeek(out->Handle(), length, PLAT_SEEK_CURRENT, nullptr)) {
    // Zeros are passed over: where the file system keeps holes the file takes no room for them.
    state.holeAtEnd = true;
    return;
  } else {
    uint32_t done = 0;
    ok = out->Write(data, length, done) && done == length;
    state.holeAtEnd = false;
  }
  if (ok) return;
  if (state.backup && state.backup->Damaged()) ThrowBackupDamage(entry, state);
  if (state.toDisk) {
    int error = PlatGetLastError();
    DiscardOutput(entry, kExitWrite);
    PlatSetLastError(error);
  }
  throw CWriteExcept(entry.GetName());
}

// The parallel walk's way into WriteOutput: the bytes were already counted, checked and hashed.
struct SinkTarget {
  CDirEntry& entry;
  ReadState& state;
};

void SinkToOutput(void* context, const uint8_t* data, uint32_t length) {
  SinkTarget* target = static_cast<SinkTarget*>(context);
  WriteOutput(target->entry, target->state, data, length);
}

// The one-by-one reader's sink: size guard, checksum, digest, output. A failure removes the
// prepared output file before it leaves.
class ReadSink final : public UnitSink {
 public:
  ReadSink(CDirEntry& entry, ReadState& state) : entry_(entry), state_(state) {}

  void Take(const uint8_t* data, uint32_t length, const uint32_t*) override {
    if (length > state_.expected - state_.produced) ThrowAmountDamage(entry_, state_);
    state_.produced += length;
    state_.computed = QovCrc32Update(state_.computed, data, length);
    if (state_.hash) ManifestUpdateFile(entry_.GetHashContext(), reinterpret_cast<const char*>(data), length);
    if (state_.write && length > 0)
      WriteOutput(entry_, state_, data, length);
    else if (state_.backup != nullptr && length > 0 && !state_.backup->Feed(data, length))
      ThrowBackupDamage(entry_, state_);
  }
  void Failing(int code) override {
    if (state_.toDisk) DiscardOutput(entry_, code);
  }

 private:
  CDirEntry& entry_;
  ReadState& state_;
};

// One data unit, read here without decoding ahead.
void CopyUnit(CDirEntry& entry, ArchiveFile& archive, ReadState& state) {
  BlockBuffers& buffers = ReadBuffers();
  ReadSink sink(entry, state);
  ReadDataUnit(entry, archive, nullptr, UnitBuffers{buffers.dataBuffer.data(), buffers.blockBuffer.data()},
               state.stored, state.lastBlockRead, sink);
}

}  // namespace

bool CEntryDataProcessor::CopyData(CDirEntry& entry, ArchiveFile& archive, uint32_t& computedChecksum,
                                   uint32_t& storedChecksum, bool writeFlag) {
  // One unit on its own (ProcessData runs the units itself): bounded by the
  // header size like every read.
  ReadState state;
  state.computed = computedChecksum;
  state.stored = storedChecksum;
  state.write = writeFlag;
  state.expected = entry.Header().Size();
  state.hash = entry.WantsHash();
  state.archive = &archive;
  state.name = &entry.GetName();
  CopyUnit(entry, archive, state);
  computedChecksum = state.computed;
  storedChecksum = state.stored;
  return true;
}

void RefuseDamagedEntry(ArchiveFile& archive) {
  archive.DamagedEntryReported();
  throw CEntryRefusedExcept(archive.DamagedEntryError());
}

CEntryDataReader& EntryDataProcessor() {
  // No state of its own: one serves every run.
  static CEntryDataProcessor processor;
  return processor;
}

void CEntryDataProcessor::ProcessData(CDirEntry& entry, ArchiveFile& archive, bool flag) {
  const COptions* options = &entry.Context().options;
  const bool extracting = options->command == CMD_EXTRACT;

  // Refusals name the entry as read, in every command (extraction renames it to its target).
  const std::string readName = entry.GetName();
  ReadState state;
  state.write = extracting || (entry.IsSignedManifest() && flag);
  state.hash = entry.WantsHash();
  state.expected = entry.Header().Size();
  state.archive = &archive;
  state.name = &readName;

  if (!flag) {
    if (options->statistics) entry.Context().run.CountFileProcessed();
    if (options->verbose) entry.Context().reporter.Print((extracting ? "x " : "d ") + ShownName(entry.GetName()));
  }

  // Verify refuses what extract refuses, so that a tested archive extracts.
  const bool verifying = options->command == CMD_VERIFY && !flag;
  if (state.write || verifying) {
    uint32_t type = entry.Header().mode & zunfmt::kModeTypeMask;
    uint16_t code = entry.Header().type;
    bool mismatch = (code == EntryType::kDirectory && type != zunfmt::kModeDirectory) ||
                    ((code == EntryType::kLink || code == EntryType::kShortcut) && type != zunfmt::kModeLink);
    // Damage in the archive, not a failed system call: the code suffix alone.
    if (mismatch)
      throw CExcept("QOVZUN: file mode doesn't match file type for " + ShownName(entry.GetName()), kExitModeMismatch,
                    false);
    if (verifying && !entry.IsSignedManifest()) CheckEntryName(entry);
  }
  // Blocks the header denies (after a size of 0) are known before anything of the entry is made.
  if (archive.CurrentEntryDamaged() && !entry.IsDirectory()) RefuseDamagedEntry(archive);
  if (state.write) {
    // Only the command's own processing (flag false) gets a file on disk;
    // a caller that passes the flag has aimed the stream at memory or at
    // nothing (the manifest text, digest checks) and wants no file
    // prepared, and nothing of that name touched.
    if (!flag) {
      if (extracting) CheckExtractionTarget(entry);
      entry.PrepareOutput(nullptr);
      // A link entry's data (if any) is checked and dropped: no file.
      state.toDisk = !entry.IsDirectory() && (entry.Writer() != nullptr || entry.GetStream() == &entry.OwnStream());
    }
  }

  // Reading a directory never produces data; any blocks stored with it are
  // skipped by the archive reader.
  if (entry.IsDirectory()) return;

  if (state.expected == 0) {
    if (entry.Header().type == EntryType::kRegular && state.hash) {
      ManifestFile* file = entry.GetHashContext();
      const std::string& name = entry.GetHeaderName();
      bool ok =
          ManifestOpenFile(archive.GetManifest(), file, name.c_str(), static_cast<unsigned>(name.size())) == VKM_OK &&
          ManifestUpdateFile(file, "", 0) == VKM_OK && ManifestCloseFile(file) == VKM_OK;
      entry.SetHashResult(ok);
    }
    return;
  }

  if (state.hash) {
    const std::string& name = entry.GetHeaderName();
    if (ManifestOpenFile(archive.GetManifest(), entry.GetHashContext(), name.c_str(),
                         static_cast<unsigned>(name.size())) != VKM_OK) {
      if (state.write) entry.SetHashResult(false);
      return;
    }
  }

  std::unique_ptr<BackupStreamWriter> backup;
  CNullStream parsedOnly;
  if (state.write && archive.IsBackupArchive()) {
    backup = std::make_unique<BackupStreamWriter>(entry.GetStream(), state.expected);
    state.backup = backup.get();
  } else if (verifying && archive.IsBackupArchive()) {
    // Verify parses the backup streams too, so that it refuses what extract refuses.
    backup = std::make_unique<BackupStreamWriter>(&parsedOnly, state.expected);
    state.backup = backup.get();
  }

  try {
    // Extraction decodes on the workers too: the bytes come back in archive order and are
    // written here, through the entry's one writer, so every write, message and undo happens
    // as in a one-by-one run.
    const bool sinkToStream = state.write && state.backup == nullptr;
    if (CanVerifyInParallel(state.write && !sinkToStream, state.backup != nullptr, state.expected) &&
        archive.DecodeAheadForWalk() != nullptr) {
      VerifyTally tally{state.hash, state.expected, state.produced, state.computed, state.stored, state.lastBlockRead};
      SinkTarget target{entry, state};
      if (sinkToStream) {
        tally.sink = &SinkToOutput;
        tally.sinkContext = &target;
      }
      try {
        VerifyBlocksInParallel(entry, archive, tally);
      } catch (const CDecompExcept&) {
        if (state.toDisk) DiscardOutput(entry, kExitDecompress);
        throw;
      } catch (const CChecksumExcept&) {
        if (state.toDisk) DiscardOutput(entry, kExitChecksum);
        throw;
      }
    }
    while (!state.lastBlockRead) CopyUnit(entry, archive, state);
  } catch (...) {
    // A read failure of the archive also must not leave the prepared file.
    if (state.toDisk) {
      int error = PlatGetLastError();
      try {
        DiscardOutput(entry, 5);
      } catch (...) {
      }
      PlatSetLastError(error);
    }
    throw;
  }

  // Zeros at the end were passed over: the file gets its full length.
  if (state.holeAtEnd && !PlatTruncate(entry.GetStream()->Handle(), state.produced)) {
    int error = PlatGetLastError();
    DiscardOutput(entry, 4);
    PlatSetLastError(error);
    throw CWriteExcept(entry.GetName());
  }

  if (state.hash) entry.SetHashResult(ManifestCloseFile(entry.GetHashContext()) == VKM_OK);

  if (state.write && backup) entry.GetStream()->ReleaseBackupContext();

  if (state.produced != state.expected) ThrowAmountDamage(entry, state);
  bool damaged = backup && !backup->Complete();
  if (damaged || (state.stored != 0 && state.stored != state.computed)) {
    if (state.toDisk) DiscardOutput(entry, kExitChecksum);
    throw CChecksumExcept(entry.GetName());
  }
}
