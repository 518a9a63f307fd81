// What the list and extract commands do with an archive without a version-2 header: they hand it
// through this door, which the front end gives them (it leads to the legacy engine). Each old
// archive of the run goes through on its own, so a run that mixes version-2 and old archives gives
// each to its own engine.
#ifndef QOVZUN_OLD_ARCHIVE_DOOR_H
#define QOVZUN_OLD_ARCHIVE_DOOR_H

#include <string>

class CExtract;

class COldArchiveDoor {
 public:
  virtual ~COldArchiveDoor() = default;
  // Lists the old archive.
  virtual void List(const std::string& archive) = 0;
  // Extracts or verifies the old archive; the files processed go into the caller's file count.
  virtual void Extract(CExtract& caller, const std::string& archive) = 0;
};

#endif
