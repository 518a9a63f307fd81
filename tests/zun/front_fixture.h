// Shared helpers of the front-end tests: a fresh process state per test and
// a temporary directory that the test works in.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app_context.h"
#include "command.h"
#include "options.h"
#include "qovplat.h"
#include "tempdir.h"

namespace front {

// Forgets every singleton so each test starts as a new process would.
inline void ResetProcessState() {
  DestroyAppContext();
  ResetDispatcherState();
  ResetSecretArguments();
  PlatSetLastError(0);
  GetAppContext();
}

// A temporary directory, made the current directory for the test's life.
class TempDir {
 public:
  TempDir() : m_old(std::filesystem::current_path()) {
    if (!m_dir.ok()) std::abort();
    std::filesystem::current_path(m_dir.Path());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::current_path(m_old, ec);
  }
  const std::string& Path() const { return m_dir.Path(); }

 private:
  qovtest::TempDir m_dir{"qovfront"};
  std::filesystem::path m_old;
};

inline void WriteFile(const std::string& name, const std::string& content) {
  std::ofstream out(name, std::ios::binary);
  out << content;
}

inline std::string ReadFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class FrontTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetProcessState(); }
  void TearDown() override { ResetProcessState(); }
};

}  // namespace front
