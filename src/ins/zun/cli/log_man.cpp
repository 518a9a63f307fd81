// Log manager and run statistics.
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

bool CConsoleLogMan::SetBatching(bool on) {
  const bool previous = g_batchConsole;
  g_batchConsole = on;
  std::fflush(stdout);
  return previous;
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
