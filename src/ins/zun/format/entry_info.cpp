// The text of a listing line.
#include "entry_info.h"

#include <cstdio>
#include <ctime>

#include "fs_util.h"
#include "shown_name.h"

// Turns the header fields of one archive entry into a listing line: mode letters, size, date and
// name. The constructor stores the raw values; backupDates, modeLetters and dateText keep their
// defaults unless set before GetText, which does the conversion on local copies and changes no
// member.
CEntryInfo::CEntryInfo(const std::string& entryName, uint32_t entryMode, uint64_t entrySizeLow, uint32_t entrySizeHigh,
                       uint64_t entryDateLow, uint32_t entryDateHigh, bool entryDigestVerified)
    : name(entryName),
      mode(entryMode),
      sizeLow(entrySizeLow),
      sizeHigh(entrySizeHigh),
      dateLow(entryDateLow),
      dateHigh(entryDateHigh),
      digestVerified(entryDigestVerified) {}

std::string CEntryInfo::GetText() const {
  std::string letters = modeLetters;
  if (letters.size() >= 10) {
    // Set before the type test, so 'd' or 'l' replaces the 's'. Mode 0x41C0 gives "drwx------".
    if (digestVerified) letters[0] = 's';
    const uint32_t type = mode & 0xF000;
    if (type == 0x4000)
      letters[0] = 'd';
    else if (type == 0x1000)
      letters[0] = 'l';
    if (mode & 0x100) letters[1] = 'r';
    if (mode & 0x80) letters[2] = 'w';
    if (mode & 0x40) letters[3] = 'x';
    if (mode & 0x40000) letters[4] = 'h';
    if (mode & 0x80000) letters[5] = 's';
    if (mode & 0x100000) letters[6] = 'a';
    if (mode & 0x200000) letters[7] = 'c';
  }

  // Dates come from the archive: a value the calendar cannot show (or one
  // whose text does not fit) leaves the date empty instead of printing
  // whatever the buffer held.
  std::string date = dateText;
  if (backupDates) {
    FileTimeToLocalText(static_cast<uint32_t>(dateLow & 0xFFFFFFFFULL), dateHigh, date);
  } else {
    const time_t seconds = static_cast<time_t>(static_cast<int64_t>(dateLow));
    struct tm local;
    // The cast back catches a value that a narrower time_t would cut.
    if (static_cast<int64_t>(seconds) == static_cast<int64_t>(dateLow) && ::localtime_r(&seconds, &local) != nullptr) {
      // Holds 17 characters and the terminator, as in "05 Mar 2024 14:07"; for a longer text
      // strftime returns 0 and date stays as dateText.
      char buffer[18];
      const size_t written = std::strftime(buffer, sizeof buffer, "%d %b %Y %H:%M", &local);
      if (written > 0) date.assign(buffer, written);
    }
  }

  // Halves of 1 and 0 give 4294967296; a double is exact for whole numbers up to 2^53.
  const double size = static_cast<double>(sizeHigh) * 4294967296.0 + static_cast<double>(sizeLow);
  char sizeField[64];
  std::snprintf(sizeField, sizeof sizeField, "%12.0f", size);
  char dateField[64];
  // An empty date still fills 20 columns, which keeps the names aligned.
  std::snprintf(dateField, sizeof dateField, "%20s", date.c_str());
  return letters + sizeField + " " + dateField + " " + ShownName(name);
}
