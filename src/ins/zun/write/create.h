// The create, append and sign command.
//
// CCreate opens or creates the archive, writes the archive header of a new archive, changes to
// the -C directory, sets up the compression strategy and the block buffers, walks every name of
// the file list (directories depth-first in name order, wildcards matched in the last component)
// and adds one entry per object found. The archive never takes itself in: every found file is
// compared with the open archive by device and inode.
#ifndef QOVZUN_CREATE_H
#define QOVZUN_CREATE_H

#include <memory>
#include <set>
#include <string>
#include <utility>

#include "tool_command.h"
#include "tool_context.h"
#include "qovplat.h"

class ArchiveFile;
class CCreatePrefetch;
class ICompressStrategy;
struct BlockBuffers;
struct PlatFindData;

class CCreate : public CCommand {
 public:
  // archiveName: the archive to create, append to or sign.
  CCreate(const CToolContext& context, std::string archiveName);
  ~CCreate() override;
  void Execute() override;
  // Adds every object a find pattern matches, recursing into directories.
  void ProcessDirectory(const std::string& pattern, ArchiveFile& archive);

 private:
  // Every name of the file list, in list order.
  void WalkFileList(ArchiveFile& archive);
  using DirectoryIdentity = std::pair<uint64_t, uint64_t>;  // device, inode
  // Adds one found object (path as it will be named) by its kind. True for a directory whose
  // contents are to be walked next; `directory` then receives its identity.
  bool AddFound(const std::string& path, const PlatFindData& found, ArchiveFile& archive, bool countInvalid,
                DirectoryIdentity* directory);
  // Adds every object the pattern matches and, depth first, the contents of each directory among
  // them. `identity`, when given, is the directory the pattern lists: it is on the walk path while
  // its contents are walked.
  void Walk(const std::string& pattern, const DirectoryIdentity* identity, ArchiveFile& archive);
  // Whether path leads to the archive itself. st receives the status (links followed) when one
  // was taken (*taken true).
  bool IsTheArchive(const std::string& path, PlatStatInfo* st, bool* taken) const;

  CToolContext context_;
  std::string archiveName_;
  std::unique_ptr<ICompressStrategy> strategy_;
  // The read-ahead of small files while the walk runs with one, else null.
  CCreatePrefetch* prefetch_ = nullptr;
  std::unique_ptr<BlockBuffers> buffers_;
  uint64_t archiveDevice_ = 0;
  uint64_t archiveInode_ = 0;
  bool haveArchiveIdentity_ = false;
  // The existing archive a create replaces (device, inode).
  uint64_t replacedDevice_ = 0;
  uint64_t replacedInode_ = 0;
  bool haveReplacedIdentity_ = false;
  // Directories (device, inode) on the current walk path: a link back to one of them is a loop.
  std::set<DirectoryIdentity> walkPath_;
  uint32_t invalidFiles_ = 0;
};

// The text before the last '/'; "/" when that '/' is the first character; empty without '/'.
std::string ParentPathOf(const std::string& path);

#endif
