// Where the layers below the front end send what the user sees.
//
// The front end's log manager is the one reporter of a run; tests pass their own. A layer never
// writes to standard output itself and never asks for the log manager: it is handed a reporter
// (in its CToolContext) and prints through it, so the front end alone decides where a line goes
// and in which order.
#ifndef QOVZUN_REPORTER_H
#define QOVZUN_REPORTER_H

#include <functional>
#include <string>

class COrderedOutput;
class CUserInfo;

class CReporter {
 public:
  CReporter() = default;
  CReporter(const CReporter&) = delete;
  CReporter& operator=(const CReporter&) = delete;
  virtual ~CReporter() = default;

  // One line (the text up to its first NUL) on the console.
  virtual void Print(const char* text) = 0;
  void Print(const std::string& text) { Print(text.c_str()); }
  // A report object's text as one line.
  virtual void Report(const CUserInfo& info) = 0;
  // Whether console lines may be held back and written in large pieces (a long listing) instead of
  // one by one; gives the previous setting. Every change writes out what was held back.
  virtual bool SetBatching(bool on) {
    (void)on;
    return false;
  }
  // While output is set, lines go to it instead of out at once (null: at once again). A
  // reporter that writes nothing in order may ignore it.
  virtual void SetOrderedOutput(COrderedOutput* output) { (void)output; }
};

// While one of these lives, the reporter's console lines are not flushed one by one: a long listing
// goes out in a few large writes. Its end (also by an exception, before the exception is reported)
// writes them.
class CBatchedLines {
 public:
  explicit CBatchedLines(CReporter& reporter) : reporter_(reporter), previous_(reporter.SetBatching(true)) {}
  ~CBatchedLines() { reporter_.SetBatching(previous_); }
  CBatchedLines(const CBatchedLines&) = delete;
  CBatchedLines& operator=(const CBatchedLines&) = delete;

 private:
  CReporter& reporter_;
  bool previous_;
};

// Output that must keep the order of a single-threaded run while worker threads write the archive:
// a line handed to Defer goes out when everything queued before it has been done. The log manager
// sends its lines here while one is set (see CLogMan::SetOrderedOutput) instead of writing them.
class COrderedOutput {
 public:
  virtual ~COrderedOutput() = default;
  virtual void Defer(std::function<void()> write) = 0;
};

// Sends a reporter's lines to an ordered output for as long as it lives.
class COrderedOutputScope {
 public:
  COrderedOutputScope(CReporter& reporter, COrderedOutput* output) : reporter_(reporter) {
    reporter_.SetOrderedOutput(output);
  }
  ~COrderedOutputScope() { reporter_.SetOrderedOutput(nullptr); }
  COrderedOutputScope(const COrderedOutputScope&) = delete;
  COrderedOutputScope& operator=(const COrderedOutputScope&) = delete;

 private:
  CReporter& reporter_;
};

#endif
