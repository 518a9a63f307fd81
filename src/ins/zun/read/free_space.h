// The free-space report of the list command (-s).
//
// Before anything is extracted, the list command hands every selected entry
// to a CSpaceInfo, which works out where extraction would write it (the
// deepest directory of the target path that exists already) and how many
// bytes that needs: a file is written in full beside the file it replaces,
// which is freed only when the new one is complete. At the
// end the report compares the needs per directory with the free space of
// their volumes.
//
// The volume queries come through SpaceQueries so that tests can stand in
// for the file system's answers; the default is the one of CUtils.
#ifndef QOVZUN_FREE_SPACE_H
#define QOVZUN_FREE_SPACE_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tool_context.h"

#include "except.h"

struct SpaceQueries {
  // Free bytes available on the volume of a path (CUtils::GetDiskFreeSpace).
  std::function<double(const std::string&)> freeSpace;
  // True when two paths lie on one volume (CUtils::IsSameVolume).
  std::function<bool(const std::string&, const std::string&)> sameVolume;
};

// The queries of the real file system.
SpaceQueries DefaultSpaceQueries(const COptions& options);

class CSpaceInfo : public CUserInfo {
 public:
  // The context gives the placing options (-R, -xnopvalid) and takes the exit status.
  explicit CSpaceInfo(const CToolContext& context);
  CSpaceInfo(const CToolContext& context, SpaceQueries queries);
  ~CSpaceInfo() override = default;

  // Adds what extracting the entry stored under name would need (bytes: its
  // uncompressed size) to the record of its target directory. Returns true.
  bool AddEntry(const std::string& name, uint64_t bytes);

  // The report; stores exit code 30 when space is missing somewhere.
  std::string GetText() const override;

  struct Record {
    std::string directory;
    double bytes;  // bytes still needed there: the most the extraction needs at one time
    double grown;  // what the entries so far add once each has replaced its old file
  };
  const std::vector<Record>& Records() const { return m_records; }

 private:
  // The deepest existing directory on the way to target ("" when none).
  static std::string ExistingDirectory(const std::string& target);

  CToolContext m_context;
  SpaceQueries m_queries;
  std::vector<Record> m_records;
};

#endif
