// One line of a listing, as the entries of an archive show themselves.
#ifndef QOVZUN_ENTRY_INFO_H
#define QOVZUN_ENTRY_INFO_H

#include <cstdint>
#include <string>

#include "except.h"

// One line of a listing (built by the entry's List and reported at once).
// It carries the fields of the entry header that the line shows.
class CEntryInfo : public CUserInfo {
 public:
  CEntryInfo(const std::string& name, uint32_t mode, uint64_t sizeLow, uint32_t sizeHigh, uint64_t dateLow,
             uint32_t dateHigh, bool digestVerified);
  std::string GetText() const override;

  std::string name;
  std::string modeLetters = "----------";
  std::string dateText;
  uint32_t mode = 0;
  uint64_t sizeLow = 0;
  uint32_t sizeHigh = 0;
  uint64_t dateLow = 0;   // seconds since 1970, or FILETIME low half (backup archive)
  uint32_t dateHigh = 0;  // FILETIME high half in a backup archive
  bool digestVerified = false;
  bool backupDates = false;  // the entry is one of a backup archive (dates are FILETIMEs)
};

#endif
