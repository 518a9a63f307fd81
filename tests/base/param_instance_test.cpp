// Profile parameters: the start-up file of instances whose name begins with "J".
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "qovparam.h"
#include "tempdir.h"

namespace fs = std::filesystem;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

class ParamInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"QOVSYSTEM", "QOVPARAM600", "QOVPARAMMSID"}) unsetenv(name);
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.Path();
  }
  void TearDown() override { qovparam_reset_for_tests(nullptr); }
  void Write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name, std::ios::binary) << text; }
  // Starts the service with an instance profile holding `instanceProfile` and a default profile beside
  // it holding `defaultProfile`, plus command-line assignments.
  void Start(const std::string& instanceProfile, const std::string& defaultProfile,
             std::vector<std::pair<std::string, std::string>> assignments = {}) {
    Write("INST.PFL", instanceProfile);
    Write("DEFAULT.PFL", "QOVSYSTEMNAME=QV1\n" + defaultProfile);
    QovParamTestSetup setup;
    setup.physMemMB = 1000;
    setup.cpuCores = 2;
    setup.profile = (dir_ / "INST.PFL").string();
    setup.assignments = std::move(assignments);
    qovparam_reset_for_tests(&setup);
    CaptureStderr();
    qovparam_init();
    err_ = GetCapturedStderr();
  }
  std::string Value(const char* name) {
    const char* v = qovparam_get_value(name);
    return v != nullptr ? v : "<null>";
  }
  qovtest::TempDir tmp_{"qovparam_inst_"};
  fs::path dir_;
  std::string err_;
};

const char kPlain[] = "/usr/qov/QV1/SYS/exe/run/qovstart.cfg";
const char kJava[] = "/usr/qov/QV1/SYS/exe/run/qovjstart.cfg";

TEST_F(ParamInstance, InstanceNameChoosesTheStartUpFile) {
  struct Case {
    const char* instanceProfile;
    std::vector<std::pair<std::string, std::string>> assignments;
    const char* expected;
  };
  const Case cases[] = {
      {"", {}, kPlain},                                             // table default "QOV$$"
      {"INSTANCE_NAME=J00\n", {}, kJava},                           // from the instance profile
      {"INSTANCE_NAME=jc12\n", {}, kJava},                          // either case
      {"INSTANCE_NAME=DJ00\n", {}, kPlain},                         // only the first letter counts
      {"INSTANCE_NAME= J00\n", {}, kJava},                          // leading blanks are not part of a value
      {"", {{"INSTANCE_NAME", "J01"}}, kJava},                      // from the command line
      {"INSTANCE_NAME=J00\n", {{"INSTANCE_NAME", "D01"}}, kPlain},  // the command line wins
  };
  for (const Case& c : cases) {
    Start(c.instanceProfile, "", c.assignments);
    EXPECT_EQ(Value("SETUP_CONFIG_FILE"), c.expected) << c.instanceProfile;
    EXPECT_EQ(err_.find("missing"), std::string::npos) << err_;
  }
}

TEST_F(ParamInstance, SwitchedDefaultIsStillADefault) {
  // The switch changes the default: the table default slots show it, profiles still override it.
  Start("INSTANCE_NAME=J00\n", "");
  QovParamItem* item = qovparam_get_item("SETUP_CONFIG_FILE");
  ASSERT_NE(item, nullptr);
  EXPECT_STREQ(item->slot[QP_D0], "$(DIR_EXECUTABLE)/qovjstart.cfg");
  EXPECT_STREQ(item->slot[QP_D2], "/usr/qov//SYS/exe/run/qovjstart.cfg");  // before the default profile
  EXPECT_EQ(item->origin, 0);

  Start("INSTANCE_NAME=J00\n", "SETUP_CONFIG_FILE=/etc/own.cfg\n");
  EXPECT_EQ(Value("SETUP_CONFIG_FILE"), "/etc/own.cfg");
  Start("INSTANCE_NAME=J00\nSETUP_CONFIG_FILE=/etc/inst.cfg\n", "SETUP_CONFIG_FILE=/etc/own.cfg\n");
  EXPECT_EQ(Value("SETUP_CONFIG_FILE"), "/etc/inst.cfg");

  // The default profile is read after the switch: its instance name does not choose the file.
  Start("", "INSTANCE_NAME=J00\n");
  EXPECT_EQ(Value("INSTANCE_NAME"), "J00");
  EXPECT_EQ(Value("SETUP_CONFIG_FILE"), kPlain);

  // The new default follows the executable directory's layout switch.
  setenv("QOVPARAM600", "1", 1);
  Start("INSTANCE_NAME=J00\n", "");
  unsetenv("QOVPARAM600");
  EXPECT_EQ(Value("SETUP_CONFIG_FILE"), "/usr/qov/QV1/SYS/exe/uc/linuxx86_64/qovjstart.cfg");
}

}  // namespace
