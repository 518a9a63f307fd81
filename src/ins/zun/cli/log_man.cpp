// Log manager, listing lines and run statistics.
#include "log_man.h"

#include <cstring>
#include <ctime>

#include "fs_util.h"
#include "qovplat.h"

// Only a regular file of one name is written: a link, a FIFO (with a reader
// or without) or a device planted under the name is refused at once, so it
// can neither hold the run up nor take its lines elsewhere.
int OpenOutputFileNoFollow(const char* name, bool readWrite) {
  return PlatOpenOutputFile(name, readWrite);
}

CLogMan::~CLogMan() {
  for (Log& log : m_logs) {
    if (log.stream != nullptr) std::fclose(log.stream);
  }
  m_logs.clear();
}

int CLogMan::OpenLog(const char* name) {
  const int fd = OpenOutputFileNoFollow(name, false);
  if (fd < 0) return -1;
  FILE* stream = PlatStreamOnFd(fd, "w");
  if (stream == nullptr) {
    PlatClose(fd);
    return -1;
  }
  m_logs.push_back(Log{stream, name});
  return m_logCount++;
}

namespace {

bool g_batchConsole = false;

void WriteLine(FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
  if (!(g_batchConsole && stream == stdout)) std::fflush(stream);
}

}  // namespace

CBatchedConsoleOutput::CBatchedConsoleOutput() : m_previous(g_batchConsole) {
  g_batchConsole = true;
}

CBatchedConsoleOutput::~CBatchedConsoleOutput() {
  g_batchConsole = m_previous;
  std::fflush(stdout);
}

// While create's block pipeline runs, a line goes out when the writer reaches it, so that output
// and archive writes keep the order of a single-threaded run.
void CLogMan::Emit(FILE* stream, const std::string& text) {
  if (COrderedOutput* ordered = m_ordered.load()) {
    ordered->Defer([stream, text] { WriteLine(stream, text); });
    return;
  }
  WriteLine(stream, text);
}

bool CLogMan::WriteLog(int index, const std::string& text) {
  if (index < 0 || static_cast<size_t>(index) >= m_logs.size()) return false;
  Emit(m_logs[static_cast<size_t>(index)].stream, text);
  return true;
}

void CConsoleLogMan::Print(const char* text) {
  Emit(stdout, text != nullptr ? text : "");
}

void CConsoleLogMan::Report(const CUserInfo& info) {
  const std::string text = info.GetText();
  Print(text.c_str());
}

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
    if (static_cast<int64_t>(seconds) == static_cast<int64_t>(dateLow) && ::localtime_r(&seconds, &local) != nullptr) {
      char buffer[18];
      const size_t written = std::strftime(buffer, sizeof buffer, "%d %b %Y %H:%M", &local);
      if (written > 0) date.assign(buffer, written);
    }
  }

  const double size = static_cast<double>(sizeHigh) * 4294967296.0 + static_cast<double>(sizeLow);
  char sizeField[64];
  std::snprintf(sizeField, sizeof sizeField, "%12.0f", size);
  char dateField[64];
  std::snprintf(dateField, sizeof dateField, "%20s", date.c_str());
  return letters + sizeField + " " + dateField + " " + ShownName(name);
}

std::string CStatistics::GetText() const {
  const int64_t hours = elapsedSeconds / 3600;
  const int64_t minutes = (elapsedSeconds % 3600) / 60;
  const int64_t seconds = elapsedSeconds % 60;
  char line[96];
  std::snprintf(line, sizeof line, "time elapsed: %02lld:%02lld:%02lld (hh:mm:ss)\n", static_cast<long long>(hours),
                static_cast<long long>(minutes), static_cast<long long>(seconds));
  return std::string("Printing program statistics for QOVZUN...\n") + line +
         "Files processed: " + std::to_string(filesProcessed);
}
