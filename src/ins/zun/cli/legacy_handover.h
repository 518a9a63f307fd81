// Hand-over of old-format archives to the legacy engine.
//
// The list and extract commands notice an archive without a version-2
// header and build one of these small commands for it. Each old archive of
// the run is handed over on its own, so a list that mixes version-2 and old
// archives gives each to its own engine. The engine is given only the
// options it understands, in its own words (it would read the tool's long
// options letter by letter); tool options it has no counterpart for are
// refused when ignoring them would be unsafe, otherwise ignored with one
// warning per run.
#ifndef QOVZUN_LEGACY_HANDOVER_H
#define QOVZUN_LEGACY_HANDOVER_H

#include <cstdint>
#include <string>
#include <utility>

#include "command.h"

class CExtract;

// Legacy list (-t) of one archive.
class CTypeOld : public CCommand {
 public:
  explicit CTypeOld(std::string archive) : m_archive(std::move(archive)) {}
  void Execute() override;

 private:
  std::string m_archive;
};

// Legacy extract (-x) and verify (-d) of one archive. The count of files the
// legacy engine processed goes into the calling CExtract's file counter; a
// named file that the archive does not hold ends the run with exit code 40,
// as it does for a version-2 archive.
class CExtractOld : public CCommand {
 public:
  CExtractOld(CExtract* caller, std::string archive) : m_caller(caller), m_archive(std::move(archive)) {}
  void Execute() override;

 private:
  CExtract* m_caller;
  std::string m_archive;
};

// Forgets the warnings given for ignored options (tests).
void ResetLegacyHandover();

#endif
