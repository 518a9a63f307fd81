// Runs the archive tool's command road in this process (parse, dispatch,
// report) the way main does, and gives back the exit code and what it
// printed; plus a scratch directory per test and small file helpers.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app_context.h"
#include "command.h"
#include "except.h"
#include "legacy_handover.h"
#include "log_man.h"
#include "options.h"
#include "tool_run.h"
#include "tempdir.h"

namespace readtest {

namespace fs = std::filesystem;

struct RunResult {
  int code = 0;
  std::string out;
};

inline RunResult RunTool(const std::vector<std::string>& args) {
  DestroyAppContext();
  ResetDispatcherState();
  ResetLegacyHandover();
  static std::vector<std::string> store;
  static std::vector<char*> argv;
  store.clear();
  store.push_back("qovzun");
  store.insert(store.end(), args.begin(), args.end());
  argv.clear();
  for (std::string& s : store) argv.push_back(s.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(store.size());

  CAppContext* context = GetAppContext();
  context->logMan = new CConsoleLogMan;
  testing::internal::CaptureStdout();
  RunReportingExceptions(context, [&] { RunCommandLine(context, argc, argv.data()); });
  RunResult result;
  result.out = testing::internal::GetCapturedStdout();
  result.code = static_cast<int>(context->exitCode);
  DestroyAppContext();
  return result;
}

// A fresh directory per test, removed afterwards.
class Scratch : public qovtest::TempDir {
 public:
  Scratch() : qovtest::TempDir("qovread-") { EXPECT_TRUE(ok()); }
};

inline void WriteFile(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Every path below root (relative, sorted; directories end in "/").
inline std::set<std::string> Tree(const std::string& root) {
  std::set<std::string> names;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it); it.increment(ec)) {
    std::string rel = it->path().lexically_relative(root).string();
    names.insert(it->is_directory() && !it->is_symlink() ? rel + "/" : rel);
  }
  return names;
}

inline unsigned Mode(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline int64_t MTime(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return -1;
  return st.st_mtim.tv_sec;
}

}  // namespace readtest
