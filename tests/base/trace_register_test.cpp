// Trace components and hooks registered through the trace's registration
// calls: component prefixes, levels, indents and own time stamps, the output
// hook, the system-log records and the context-information hook.
#include <gtest/gtest.h>
#include <fnmatch.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "dptrc.h"

namespace {

// Lines of what a file received, without time-stamp lines (their content
// depends on the clock); `stamps` counts those.
std::vector<std::string> Lines(FILE* f, int* stamps = nullptr) {
  // Text may still sit in the stream's buffer, and the position is at the end after writing; both
  // must be settled before the same stream can be read.
  fflush(f);
  rewind(f);
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  // Going back to the end lets later entries append, and a stream needs a repositioning between
  // reading and writing. Each call therefore returns the whole file so far, not just what is new.
  fseek(f, 0, SEEK_END);
  std::vector<std::string> out;
  std::istringstream in(text);
  if (stamps != nullptr) *stamps = 0;
  for (std::string l; std::getline(in, l);) {
    // Matches the form "Thu Jan  1 00:00:00 1970"; a one-digit day is padded with a blank, hence
    // the blank in the day's first set.
    const char* stamp =
        "[A-Z][a-z][a-z] [A-Z][a-z][a-z] [ 0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] [0-9][0-9][0-9][0-9]";
    // A component's stamp line has two characters in front of the time, so the match is tried
    // again from the third one; the size check keeps that offset inside the line.
    if (fnmatch(stamp, l.c_str(), 0) == 0 || (l.size() > 2 && fnmatch(stamp, l.c_str() + 2, 0) == 0)) {
      if (stamps != nullptr) ++*stamps;
      continue;
    }
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

// Every test writes to its own temporary file, either by using the FILE pointer itself as the
// handle or through components bound to it. The overall level is 3, so a component's lower level
// is what holds an entry back.
class TraceRegister : public ::testing::Test {
 protected:
  void SetUp() override {
    DpTrcReset();
    trc_level = 3;
    file_ = tmpfile();
    ASSERT_NE(file_, nullptr);
  }
  void TearDown() override {
    // The reset comes before the close so that no component or hook is left pointing to a closed
    // file.
    DpTrcReset();
    fclose(file_);
  }
  FILE* file_ = nullptr;
};

TEST_F(TraceRegister, ComponentLinesCarryTagAndIndent) {
  CTrcHandle n = CTrcCompCreate('N', 2, file_);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(CTrcGetCompLevel(n, "", nullptr, 0), 2);
  // A plain file has no level of its own and answers with trc_level, which SetUp put at 3.
  EXPECT_EQ(CTrcGetCompLevel(file_, "", nullptr, 0), 3);  // a file handle
  DpTrc(n, "first\nsecond\n");
  // Each indent step is two blanks: an indent of 2 puts four blanks in front of the text, in
  // addition to those that follow the tag.
  ASSERT_TRUE(CTrcCompSetIndent(n, 2));
  DpTrcNoTime(n, "indented ");
  DpTrcNoTime(n, "continued\n");  // no new line started: no tag, the indent again
  DpTrcSetLocation("src/base/ni/nixxi.cpp", 1234);
  DpTrcErr(n, "failed %d\n", 5);
  int stamps = 0;
  EXPECT_EQ(Lines(file_, &stamps), (std::vector<std::string>{
                                       "N  first",
                                       "N  second",
                                       "N      indented     continued",
                                       "N      *** ERROR => failed 5 [nixxi.cpp    1234]",
                                   }));
  EXPECT_GE(stamps, 1);  // the component's first entry is stamped
  EXPECT_FALSE(CTrcCompSetIndent(n, 32));
  EXPECT_TRUE(CTrcCompFree(n));
  // After the free the handle is refused everywhere, for a second free as well as for a level
  // change.
  EXPECT_FALSE(CTrcCompFree(n));
  EXPECT_FALSE(CTrcCompSetLevel(n, 3));
}

TEST_F(TraceRegister, ComponentLevelsGateTheirEntries) {
  CTrcHandle quiet = CTrcCompCreate('Q', 0, file_);
  CTrcHandle info = CTrcCompCreate('I', 2, file_);
  ASSERT_NE(quiet, nullptr);
  ASSERT_NE(info, nullptr);
  EXPECT_NE(quiet, info);
  DpTrc(quiet, "plain\n");
  // Level 0 silences a component completely, errors included.
  DpTrcErr(quiet, "error\n");
  DpTrcErrno(quiet, "errno\n");
  DpTrc(info, "information\n");
  // DpTrcA takes the detail of its entry from this variable: 3 is above the component's 2, so the
  // entry is dropped although trc_level would allow it.
  trc_entry_level = 3;  // a full-detail entry
  DpTrcA(info, "detail\n");
  trc_entry_level = 2;
  DpTrcErr(info, "error\n");
  int stamps = 0;
  std::vector<std::string> lines = Lines(file_, &stamps);
  // Of the six entries, the three to the quiet component and the detail are gone.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "I  information");
  // Only the start is compared, since no location was set in this test and the bracket's content
  // is left open.
  EXPECT_EQ(lines[1].rfind("I  *** ERROR => error [", 0), 0u) << lines[1];
  // Raising the level lets the detail through.
  ASSERT_TRUE(CTrcCompSetLevel(info, 3));
  trc_entry_level = 3;
  DpTrcA(info, "detail\n");
  trc_entry_level = 2;
  EXPECT_EQ(Lines(file_).back(), "I  detail");
}

TEST_F(TraceRegister, RecordsRunOutAndAreReused) {
  EXPECT_EQ(CTrcCompCreate(0, 1, file_), nullptr);
  std::vector<CTrcHandle> all;
  for (int i = 0; i < CTRC_MAX_COMPONENTS; ++i) {
    CTrcHandle h = CTrcCompCreate('x', 1, file_);
    ASSERT_NE(h, nullptr) << i;
    all.push_back(h);
  }
  // The table has a fixed size and does not grow; a full one answers null.
  EXPECT_EQ(CTrcCompCreate('y', 1, file_), nullptr);
  ASSERT_TRUE(CTrcCompFree(all[7]));
  // The freed record is the only one available, so the new component gets the same address, and an
  // old copy of that handle now reaches the new component.
  EXPECT_EQ(CTrcCompCreate('y', 1, file_), all[7]);
  // Only record addresses are handles.
  EXPECT_FALSE(CTrcCompSetLevel(reinterpret_cast<CTrcHandle>(reinterpret_cast<char*>(all[7]) + 1), 1));
  EXPECT_FALSE(CTrcCompFree(file_));
}

std::string g_hooked;
// The text comes with its length, which is what bounds the append; the user pointer carries the
// call counter.
void Collect(const char* text, size_t len, void* user) {
  g_hooked.append(text, len);
  *static_cast<int*>(user) += 1;
}

TEST_F(TraceRegister, OutputHookTakesAllOutput) {
  g_hooked.clear();
  int calls = 0;
  DpTrcSetOutputHook(Collect, &calls, file_);
  trc_level = 2;
  CTrcHandle h = CTrcOpen("ignored", "w");
  // While a hook is set, opening returns the file registered with it, and the header goes to the
  // hook like any other text.
  EXPECT_EQ(h, file_);
  DpTrcNoTime(h, "to the hook\n");
  EXPECT_NE(g_hooked.find("trc level: 2"), std::string::npos) << g_hooked;
  EXPECT_NE(g_hooked.find("to the hook\n"), std::string::npos) << g_hooked;
  EXPECT_GT(calls, 0);
  EXPECT_TRUE(Lines(file_).empty());
  // Without the hook the handle's file gets the text again.
  DpTrcSetOutputHook(nullptr, &calls, file_);
  // Clearing the hook also drops the user pointer, even though one is passed again here.
  EXPECT_EQ(trc_output_hook_user, nullptr);
  DpTrcNoTime(file_, "to the file\n");
  EXPECT_EQ(Lines(file_), std::vector<std::string>{"to the file"});
}

std::vector<std::string> g_fields;
std::vector<std::string> g_writes;
// A system-log record is handed over in two steps: its text with a one-letter kind here, then its
// message id and source line in Write. The two lists are compared separately, so the order between
// the steps is not checked.
void Field(const char* kind, const char* record, size_t len) {
  g_fields.push_back(std::string(kind) + "|" + std::string(record, len));
}
void Write(const char* msgid, int line) {
  g_writes.push_back(std::string(msgid) + "@" + std::to_string(line));
}

TEST_F(TraceRegister, SystemLogRecords) {
  g_fields.clear();
  g_writes.clear();
  DpTrcSysLog("Q01", "not written");  // no hooks: nothing
  DpTrcSetSysLogHooks(Field, nullptr);
  DpTrcSysLog("Q01", "still not written");  // both are needed
  EXPECT_TRUE(g_fields.empty());

  DpTrcSetSysLogHooks(Field, Write);
  DpTrcSetLocation("x/errinfo.cpp", 321);
  // The lengths sit on both sides of two limits: 52 characters fit a padded record and 53 do not;
  // beside the two short fields, 38 fit and 39 do not.
  const std::string s52(52, 's'), s53(53, 't'), s38(38, 'e'), s39(39, 'f');
  DpTrcSysLog("Q01", "short %d", 7);
  DpTrcSysLog("Q02", "%s", s52.c_str());
  DpTrcSysLog("Q03", "%s", (s53 + "beyond the sixty-four characters of a record").c_str());
  DpTrcSysLogErr("Q04", "F1", "field-two-is-long", "%s", s38.c_str());
  DpTrcSysLogErr("Q05", "F1", "F2", "%s", s39.c_str());
  // "short 7" is 7 characters plus 45 blanks, 52 in all. The long text is cut at 64. With 38
  // characters, each field is padded or cut to 7, giving 38 + 7 + 7 = 52; with 39 the sum would be
  // 53, so the fields are left out and the text is padded by 13.
  EXPECT_EQ(g_fields,
            (std::vector<std::string>{
                "l|short 7" + std::string(45, ' '), "l|" + s52,
                " |" + (s53 + "beyond the sixty-four characters of a record").substr(0, 64),
                "m|" + s38 + "F1     " + "field-t", "l|" + s39 + std::string(13, ' '),  // as a plain log record
            }));
  EXPECT_EQ(g_writes, (std::vector<std::string>{"Q01@321", "Q02@321", "Q03@321", "Q04@321", "Q05@321"}));
}

int g_contextResult = 0;
int Context(int what, char* buffer, size_t size, const char*) {
  // On failure the buffer stays unwritten, so its content must not reach the trace.
  if (g_contextResult == 0) snprintf(buffer, size, "ctx what=%d", what);
  return g_contextResult;
}

TEST_F(TraceRegister, ContextInformationFollowsErrorEntries) {
  DpTrcSetContextInfoHook(Context);
  DpTrcSetLocation("a.cpp", 1);
  g_contextResult = 0;
  DpTrcErr(file_, "with context\n");
  DpTrc(file_, "plain entries get none\n");
  g_contextResult = 4;
  DpTrcErr(file_, "hook fails\n");
  std::vector<std::string> lines = Lines(file_);
  // A successful context line follows its entry, while the warning about a failed hook stands
  // before the entry that asked for it.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "*** ERROR => with context [a.cpp        1]");
  EXPECT_EQ(lines[1], "ctx what=1");
  EXPECT_EQ(lines[2], "plain entries get none");
  EXPECT_EQ(lines[3], "*** WARNING =>  contextinfo_hook_func failed 4");
  EXPECT_EQ(lines[4], "*** ERROR => hook fails [a.cpp        1]");

  // Entries made from inside another trace call do not ask the hook.
  g_contextResult = 0;
  ++trc_in_trace;
  ++trc_in_trace;
  DpTrcErr(file_, "nested\n");
  // The two steps above were made by hand, so nothing else takes them back.
  trc_in_trace = 0;
  EXPECT_EQ(Lines(file_).back(), "*** ERROR => nested [a.cpp        1]");
}

std::string g_hit;
void OnHit(CTrcHandle, const char* pattern) {
  g_hit = pattern;
}

TEST_F(TraceRegister, RegisteredPatternsAreChecked) {
  // The null pattern ends the table. A row without a function still gets its match reported in the
  // trace.
  static DpTrcPatternRow rows[] = {{"*refused", OnHit}, {"time?out", nullptr}, {nullptr, nullptr}};
  DpTrcSetPatterns(rows);
  g_hit.clear();
  DpTrcNoTime(file_, "connect refused\n");  // "*" patterns are tried at the start only
  EXPECT_EQ(g_hit, "*refused");
  // A pattern that does not begin with "*" is also tried further on in the text: this match starts
  // at the third character.
  DpTrcNoTime(file_, "a time-out\n");
  DpTrcSetPatterns(nullptr);
  // "*refused" would match this text too, with the star standing for nothing, so the missing
  // report shows that the list is off.
  DpTrcNoTime(file_, "refused again\n");
  std::vector<std::string> lines = Lines(file_);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "connect refused",
                       "DpTrc: found match for pattern >*refused< in output",
                       "a time-out",
                       "DpTrc: found match for pattern >time?out< in output",
                       "refused again",
                   }));
}

}  // namespace
