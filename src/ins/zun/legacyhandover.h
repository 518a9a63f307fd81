// Hand-over of old-format archives to the legacy engine.
//
// The list and extract commands notice an archive without a version-2
// header, and build one of these small commands for it. The legacy engine
// parses the program's whole argument vector again and processes every
// archive named there itself, so one hand-over per run covers all of them:
// later hand-overs of the same run do nothing (for list as well as for
// extract, so that no old archive is listed twice).
#ifndef QOVZUN_LEGACYHANDOVER_H
#define QOVZUN_LEGACYHANDOVER_H

#include <cstdint>

#include "command.h"

class CExtract;

// Legacy list (-t).
class CTypeOld : public CCommand {
public:
  void Execute() override;
};

// Legacy extract (-x) and verify (-d). The count of files the legacy engine
// processed goes into the calling CExtract's file counter.
class CExtractOld : public CCommand {
public:
  explicit CExtractOld(CExtract* caller) : m_caller(caller) {}
  void Execute() override;

private:
  CExtract* m_caller;
};

// Forgets that the legacy engine ran (tests).
void ResetLegacyHandover();

#endif
