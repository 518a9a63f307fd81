// A test of the built tool in a fresh temporary directory: shell lines run there with $Q naming
// the tool.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "fileio.h"
#include "tempdir.h"

namespace clitest {

class CliDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = qovtest::MakeTempDir("qovzun_cli_");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { qovtest::RemoveTree(dir_); }
  // Runs the line in the directory; its exit code, and what it printed (both streams) in out.
  int Sh(const std::string& line, std::string* out = nullptr) {
    std::string command = "cd '" + dir_ + "' && Q='" + QOVZUN_BIN + "' && " + line + " > '" + dir_ + "/.out' 2>&1";
    int status = std::system(command.c_str());
    if (out != nullptr) *out = qovtest::Slurp(dir_ + "/.out");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string dir_;
};

}  // namespace clitest
