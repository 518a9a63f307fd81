// Processor, system and virtual machine information: the real machine against lscpu, nproc and uname,
// and fake topologies for the counting rules.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qovsysinfo.h"
#include "tempdir.h"

namespace fs = std::filesystem;

namespace {

// Collects everything the command prints and strips the trailing newlines, so one-line output
// compares directly with a string. The exit status is dropped, and a pipe that can't be opened
// gives empty text. Optional tools are therefore tested for empty output before std::stoi, which
// throws on it.
std::string Shell(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The -1 values mark fields the call hasn't written. The destructor frees cpu and system, while
// error and vm are only borrowed. Pass it by pointer, as a copy would free the two strings twice.
struct Info {
  int processors = -1, usable = -1, flag = -1, packages = -1;
  double effective = -1;
  const char* error = nullptr;
  char* cpu = nullptr;
  char* system = nullptr;
  const char* vm = nullptr;
  ~Info() {
    free(cpu);
    free(system);
  }
};

// Returns void because ASSERT_EQ needs that. A failure leaves only this helper and the calling
// test runs on, so tests check pointers again before using them.
void Collect(Info* info) {
  ASSERT_EQ(GetCpuAndOsInfo(&info->processors, &info->usable, &info->effective, &info->flag, &info->error, &info->cpu,
                            &info->system, &info->vm, &info->packages),
            1);
}

// Points the code under test at a temporary directory, where each test writes just the proc and
// sys files it needs. The root, affinity and VM hooks are set through global calls, so they
// outlive a test unless undone.
class SysInfoFake : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes gtest skip the test body, so no test writes under an empty root_.
    ASSERT_TRUE(tmp_.ok());
    root_ = tmp_.Path();
    fs::create_directories(root_ / "proc");
    fs::create_directories(root_ / "sys/devices/system/cpu");
    SysInfoSetRootForTests(root_.c_str());
  }
  // Runs even after a failed assertion, so the tests on the real machine never see a fake root.
  // The hooks must go too, because tests pass the address of a local variable.
  void TearDown() override {
    SysInfoSetRootForTests(nullptr);
    SysInfoSetAffinityForTests(nullptr, -1);
    SysInfoSetVmHooksForTests(nullptr);
  }
  void Write(const std::string& relative, const std::string& text) {
    // An ofstream doesn't create directories. The temporary stream closes at the end of its
    // statement, so the text is on disk before the next call reads it; writing again replaces the
    // old text.
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative) << text;
  }
  // Logical processor `cpu` on (package, core).
  void Cpu(int cpu, int package, int core) {
    std::string base = "sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
    Write(base + "physical_package_id", std::to_string(package) + "\n");
    Write(base + "core_id", std::to_string(core) + "\n");
  }
  qovtest::TempDir tmp_{"qovsysinfo_"};
  fs::path root_;
};

TEST(SysInfo, RealMachineAgreesWithSystemTools) {
  Info info;
  Collect(&info);
  // lscpu prints one line per logical processor, and sort -u merges the threads of a core: 8
  // threads on 4 cores count as 4.
  std::string cores = Shell("lscpu -p=CORE,SOCKET | grep -v '^#' | sort -u | wc -l");
  std::string sockets = Shell("lscpu -p=SOCKET | grep -v '^#' | sort -u | wc -l");
  if (!cores.empty()) {
    EXPECT_EQ(info.processors, std::stoi(cores));
  }
  if (!sockets.empty()) {
    EXPECT_EQ(info.packages, std::stoi(sockets));
  }
  EXPECT_EQ(info.flag, 1);
  int nproc = std::stoi(Shell("nproc"));
  EXPECT_GE(info.usable, 1);
  // An upper bound only, since usable counts cores and nproc counts logical processors.
  EXPECT_LE(info.usable, nproc);
  EXPECT_DOUBLE_EQ(info.effective, info.usable);
  ASSERT_NE(info.system, nullptr);
  EXPECT_EQ(std::string(info.system), Shell("uname -s -r"));
  ASSERT_NE(info.cpu, nullptr);
  std::string model = Shell("grep -m1 '^model name' /proc/cpuinfo | sed 's/^[^:]*: *//'");
  if (!model.empty()) {
    // rfind from position 0 tests for a prefix: the name must come first, followed by the
    // bracketed identifier.
    EXPECT_EQ(std::string(info.cpu).rfind(model + " (", 0), 0u) << info.cpu;
  }
  std::string vendor = Shell("grep -m1 '^vendor_id' /proc/cpuinfo | sed 's/^[^:]*: *//'");
  if (!vendor.empty()) {
    EXPECT_NE(std::string(info.cpu).find(", " + vendor + ")"), std::string::npos) << info.cpu;
  }
  ASSERT_NE(info.vm, nullptr);
  EXPECT_TRUE(std::string(info.vm).empty() || std::string(info.vm) == "Xen") << info.vm;
}

// Usable follows the process's real affinity, as `taskset -c 0` sets it for a child.
TEST(SysInfo, UsableFollowsTheAffinity) {
  if (!Shell("command -v taskset").empty()) {
    EXPECT_EQ(Shell("taskset -c 0 nproc"), "1");
  }
  cpu_set_t saved, one;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  // Takes the first processor the process is allowed to use, as processor 0 may be outside its
  // set.
  int first = 0;
  while (first < CPU_SETSIZE && !CPU_ISSET(first, &saved)) ++first;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  Info info;
  Collect(&info);
  const int count = UsableProcessorCount();
  // Both readings are taken while pinned. The saved set is put back before the checks so later
  // tests get the full affinity.
  sched_setaffinity(0, sizeof saved, &saved);
  EXPECT_EQ(info.usable, 1);
  EXPECT_EQ(count, 1);
}

// The count of processors the process may use is what nproc says (it reads the same affinity set),
// and follows a set given for tests.
TEST(SysInfo, UsableProcessorCountAgreesWithNproc) {
  // nproc obeys these two OpenMP variables, so they are removed to leave only the affinity.
  EXPECT_EQ(std::to_string(UsableProcessorCount()), Shell("env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc"));
  // The numbers are sparse and reach past 64 and 1024: the result is how many are listed, not
  // their range.
  const int cpus[] = {0, 3, 70, 1500};
  SysInfoSetAffinityForTests(cpus, 4);
  EXPECT_EQ(UsableProcessorCount(), 4);
  // This test has no fixture, so it must drop the override itself.
  SysInfoSetAffinityForTests(nullptr, -1);
}

TEST(SysInfo, PopCount) {
  EXPECT_EQ(PopCount64(0), 0);
  EXPECT_EQ(PopCount64(1), 1);
  EXPECT_EQ(PopCount64(0xFFull), 8);
  EXPECT_EQ(PopCount64(~0ull), 64);
  EXPECT_EQ(PopCount64(0x8000000000000001ull), 2);
}

TEST_F(SysInfoFake, PackagesCoresAndThreads) {
  Write("proc/cpuinfo",
        "processor\t: 0\nvendor_id\t: GenuineTest\ncpu family\t: 6\nmodel\t\t: 85\n"
        "model name\t: Test CPU 9000\nstepping\t: 7\n\nprocessor\t: 1\nmodel name\t: other\n");
  Write("sys/devices/system/cpu/online", "0-7\n");
  // Two packages of two cores of two threads.
  for (int cpu = 0; cpu < 8; ++cpu) Cpu(cpu, cpu / 4, (cpu / 2) % 2);
  // Processors 0 and 1 are both threads of package 0, core 0, so two allowed processors make one
  // usable core.
  int sameCore[] = {0, 1};
  SysInfoSetAffinityForTests(sameCore, 2);
  Info info;
  Collect(&info);
  // Core ids 0 and 1 occur in both packages, so cores are told apart by package and core together;
  // by id alone there would be 2.
  EXPECT_EQ(info.processors, 4);  // the core count
  EXPECT_EQ(info.usable, 1);
  EXPECT_DOUBLE_EQ(info.effective, 1);
  EXPECT_EQ(info.packages, 2);
  EXPECT_EQ(info.flag, 1);
  EXPECT_EQ(info.error, nullptr);
  ASSERT_NE(info.cpu, nullptr);
  std::string machine = Shell("uname -m");
  EXPECT_EQ(std::string(info.cpu), "Test CPU 9000 (" + machine + " Family 6 Model 85 Stepping 7, GenuineTest)");
}

TEST_F(SysInfoFake, TwoOfEightCoresUsable) {
  Write("sys/devices/system/cpu/online", "0-7\n");
  for (int cpu = 0; cpu < 8; ++cpu) Cpu(cpu, 0, cpu);
  int two[] = {3, 6};
  SysInfoSetAffinityForTests(two, 2);
  Info info;
  Collect(&info);
  EXPECT_EQ(info.processors, 8);
  EXPECT_EQ(info.usable, 2);
  EXPECT_EQ(info.packages, 1);
}

// Processor 64 becomes package 1, core 0. The total exceeds what one 64-bit mask can hold.
TEST_F(SysInfoFake, MoreThanSixtyFourProcessorsCount) {
  Write("sys/devices/system/cpu/online", "0-127\n");
  std::vector<int> all;
  for (int cpu = 0; cpu < 128; ++cpu) {
    Cpu(cpu, cpu / 64, cpu % 64);
    all.push_back(cpu);
  }
  SysInfoSetAffinityForTests(all.data(), static_cast<int>(all.size()));
  Info info;
  Collect(&info);
  EXPECT_EQ(info.processors, 128);
  EXPECT_EQ(info.usable, 128);
  EXPECT_EQ(info.packages, 2);
}

// A package id of -1 sets the error text, yet flag stays 1 and packages falls back to 1.
TEST_F(SysInfoFake, WithoutPackageRecordsOneCoreOneProcessor) {
  Write("sys/devices/system/cpu/online", "0\n");
  Cpu(0, -1, 0);
  int one[] = {0};
  SysInfoSetAffinityForTests(one, 1);
  Info info;
  Collect(&info);
  EXPECT_STREQ(info.error, "no RelationProcessorPackage");
  EXPECT_EQ(info.flag, 1);
  EXPECT_EQ(info.processors, 1);
  EXPECT_EQ(info.packages, 1);
  EXPECT_EQ(info.usable, 1);
}

TEST_F(SysInfoFake, MissingTopologyKeepsTheProcessorCount) {
  Write("proc/cpuinfo", "processor\t: 0\nvendor_id\t: GenuineTest\ncpu family\t: 6\nmodel\t\t: 1\nstepping\t: 2\n");
  Info info;
  Collect(&info);
  EXPECT_STREQ(info.error, "GetLogicalProcessorInformation failed");
  // The fallback count comes from the running system, not from the fake root.
  EXPECT_EQ(info.processors, static_cast<int>(sysconf(_SC_NPROCESSORS_CONF)));
  EXPECT_EQ(info.flag, 0);
  // Without a processor name the identifier stands alone.
  EXPECT_EQ(std::string(info.cpu), Shell("uname -m") + " Family 6 Model 1 Stepping 2, GenuineTest");
}

TEST_F(SysInfoFake, NoCpuInfoGivesEmptyText) {
  Info info;
  Collect(&info);
  ASSERT_NE(info.cpu, nullptr);
  EXPECT_STREQ(info.cpu, "");
}

// The limit is in units of 1/100000, so 50000 means half. Returning 1 reports that a limit exists.
int HyperVHalf(int* limit) {
  *limit = 50000;
  return 1;
}
int VmwareQuarter(uint32_t* limit, uint32_t* host) {
  *limit = 1000;
  *host = 4000;
  return 1;
}

// 50% of four usable cores is two: the limit must be applied in floating point.
TEST_F(SysInfoFake, HyperVLimitScalesEffective) {
  Write("sys/devices/system/cpu/online", "0-3\n");
  for (int cpu = 0; cpu < 4; ++cpu) Cpu(cpu, 0, cpu);
  int all[] = {0, 1, 2, 3};
  SysInfoSetAffinityForTests(all, 4);
  SysInfoVmHooks hooks{HyperVHalf, nullptr};
  SysInfoSetVmHooksForTests(&hooks);
  Info info;
  Collect(&info);
  EXPECT_DOUBLE_EQ(info.effective, 2.0);
  EXPECT_STREQ(info.vm, "HyperV");
  int limit = 0;
  EXPECT_EQ(GetHyperVCpuLimit(&limit), 1);
  EXPECT_EQ(limit, 50000);
}

TEST_F(SysInfoFake, VmwareLimitScalesEffective) {
  Write("sys/devices/system/cpu/online", "0-3\n");
  for (int cpu = 0; cpu < 4; ++cpu) Cpu(cpu, 0, cpu);
  int all[] = {0, 1, 2, 3};
  SysInfoSetAffinityForTests(all, 4);
  SysInfoVmHooks hooks{nullptr, VmwareQuarter};
  SysInfoSetVmHooksForTests(&hooks);
  Info info;
  Collect(&info);
  EXPECT_STREQ(info.vm, "VMware");
  // limit / speed = 0.25 of one processor, spread over four: 4 * 0.25 / 4.
  EXPECT_DOUBLE_EQ(info.effective, 0.25);
}

TEST_F(SysInfoFake, XenFromTheManufacturer) {
  // The same process sees no vendor, then Xen, then another name, so the vendor must be read
  // afresh on each call.
  Info plain;
  Collect(&plain);
  EXPECT_STREQ(plain.vm, "");
  EXPECT_EQ(IsXenGuest(nullptr), 0);
  Write("sys/class/dmi/id/sys_vendor", "Xen\n");
  Info xen;
  Collect(&xen);
  EXPECT_STREQ(xen.vm, "Xen");
  // Starts with the same letters, to show that a prefix match isn't enough.
  Write("sys/class/dmi/id/sys_vendor", "Xenial Corp\n");
  EXPECT_EQ(IsXenGuest(nullptr), 0);
}

TEST(SysInfo, NoHyperVLimitOnThisPlatform) {
  int limit = 0;
  EXPECT_EQ(GetHyperVCpuLimit(&limit), 0);
  // The output is written even when the result is 0, and 100000 stands for no restriction.
  EXPECT_EQ(limit, 100000);
}

}  // namespace
