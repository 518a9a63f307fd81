// Log manager and console reports.
//
// All console output of the tool's classes goes through the context's
// CConsoleLogMan: Print writes one line to standard output and flushes it,
// Report prints a report object's text. The log manager also keeps a set of
// named log files ("qovzun.log", "files.log") written line by line. Log files
// are made in the current directory and truncated, but never through a
// symbolic link: a link planted under the log's name makes the open fail.
#ifndef QOVZUN_LOG_MAN_H
#define QOVZUN_LOG_MAN_H

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "except.h"
#include "reporter.h"
#include "shown_name.h"

// The log manager is the run's reporter: the layers below the front end print through it as a
// CReporter and never name it.
class CLogMan : public CReporter {
 public:
  CLogMan() = default;

  // Closes every log file it opened.
  ~CLogMan() override;

  // While an ordered output is set (create's block pipeline while it runs), console and log lines
  // are handed to it and go out when everything queued before them is written.
  void SetOrderedOutput(COrderedOutput* output) override { m_ordered.store(output); }

  // Opens (truncates) a log file for writing; returns its index, or -1 when
  // it cannot be opened (nothing is registered then).
  int OpenLog(const char* name);
  // Writes text and a line break to the log and flushes it; false for an
  // index that names no log.
  bool WriteLog(int index, const std::string& text);

  int32_t GetLogCount() const { return m_logCount; }

 protected:
  // Writes the line at once, or hands it to the ordered output while one is set.
  void Emit(FILE* stream, const std::string& text);

 private:
  struct Log {
    FILE* stream;
    std::string name;
  };
  int32_t m_logCount = 0;
  std::vector<Log> m_logs;
  std::atomic<COrderedOutput*> m_ordered{nullptr};
};

class CConsoleLogMan : public CLogMan {
 public:
  // Writes the text up to its first NUL, a line break, and flushes stdout.
  using CReporter::Print;
  void Print(const char* text) override;
  void Report(const CUserInfo& info) override;
  bool SetBatching(bool on) override;
};

// Opens a file for writing in the way of the log files: created or
// truncated, mode 0666 less umask, never through a symbolic link, close on
// exec, and without waiting for a reader of a FIFO. Returns the descriptor
// or -1 (last system error set).
int OpenOutputFileNoFollow(const char* name, bool readWrite);

// The usage text.
class CUsage : public CUserInfo {
 public:
  std::string GetText() const override;
};

// Run statistics (printed with -n after a command that ended normally).
class CStatistics : public CUserInfo {
 public:
  std::string GetText() const override;

  uint32_t filesProcessed = 0;
  int64_t elapsedSeconds = 0;
};

#endif
