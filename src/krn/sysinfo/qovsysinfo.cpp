// qovsysinfo.cpp: processor, system and virtual machine information read from /proc, sysfs and uname.
//
// The topology is read per online processor from sysfs (package id and core id); a core is one
// (package, core id) pair. Processor sets are kept as sorted number lists, so machines with more than
// 64 processors count right.
#include "qovsysinfo.h"

#include <sched.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "qovplat.h"

namespace {

// Guards the root, hooks and affinity override declared below. It isn't recursive, so code holding
// it must not call RootPath, AffinitySet or GetHyperVCpuLimit, which lock it themselves.
std::mutex g_testMutex;
// Prefix put before the absolute /proc and /sys paths; while it is empty the real system files are
// read.
std::string g_root;
SysInfoVmHooks g_vmHooks{nullptr, nullptr};
bool g_affinityOverride = false;
std::vector<int> g_affinity;

std::string RootPath(const char* path) {
  std::lock_guard<std::mutex> lock(g_testMutex);
  return g_root + path;
}

// Reads to the end of the stream rather than by file size, since files in /proc and sysfs don't
// report a useful one. The trailing newline is cut so that callers can compare the text directly,
// as IsXenGuest does. An empty file still counts as read.
bool ReadSmallFile(const std::string& path, std::string* text) {
  std::ifstream in(path);
  if (!in) return false;
  std::ostringstream out;
  out << in.rdbuf();
  *text = out.str();
  while (!text->empty() && (text->back() == '\n' || text->back() == '\r' || text->back() == ' ')) text->pop_back();
  return true;
}

// Allocated with malloc, so whoever ends up with the copy releases it with free; null when memory
// runs out.
char* HeapCopy(const std::string& text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// The fields of the first processor block of cpuinfo.
std::map<std::string, std::string> ReadCpuInfo() {
  std::map<std::string, std::string> fields;
  std::ifstream in(RootPath("/proc/cpuinfo"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) {
      // Blank lines before the first field are skipped; the first one after it ends the block, so
      // later processors are not read.
      if (!fields.empty()) break;
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
    std::string value = line.substr(colon + 1);
    size_t start = value.find_first_not_of(" \t");
    value = start == std::string::npos ? "" : value.substr(start);
    // emplace keeps the first value when a key occurs twice in the block. A line such as "cpu
    // family", tab, ": 6" is stored as "cpu family" with "6".
    fields.emplace(key, value);
  }
  return fields;
}

std::string ProcessorText() {
  std::map<std::string, std::string> info = ReadCpuInfo();
  if (info.empty()) return "";
  std::string identifier;
  // Without this field there is no identifier and the model name stands alone. When it is present,
  // other missing fields come out as empty text, because operator[] adds an empty entry for them.
  if (info.count("cpu family") != 0) {
    struct utsname names {};
    std::string machine = uname(&names) == 0 ? names.machine : "";
    identifier = machine + " Family " + info["cpu family"] + " Model " + info["model"] + " Stepping " +
                 info["stepping"] + ", " + info["vendor_id"];
  }
  std::string name = info.count("model name") != 0 ? info["model name"] : "";
  if (name.empty()) return identifier;
  if (identifier.empty()) return name;
  return name + " (" + identifier + ")";
}

// "0-3,8,10-11" -> the numbers; false when the text cannot be read.
bool ParseCpuList(const std::string& text, std::vector<int>* cpus) {
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) {
    if (part.empty()) continue;
    char* end = nullptr;
    long first = std::strtol(part.c_str(), &end, 10);
    long last = first;
    if (end == part.c_str()) return false;
    if (*end == '-') {
      const char* second = end + 1;
      last = std::strtol(second, &end, 10);
      if (end == second) return false;
    }
    // Rejects trailing characters, negative numbers and reversed ranges such as "5-2". The upper
    // bound keeps the loop below short and the cast to int exact.
    if (*end != '\0' || first < 0 || last < first || last > 1 << 20) return false;
    for (long cpu = first; cpu <= last; ++cpu) cpus->push_back(static_cast<int>(cpu));
  }
  return !cpus->empty();
}

// The processors the calling thread may run on, or the test override. The set is empty when the
// mask cannot be read.
std::set<int> AffinitySet() {
  {
    std::lock_guard<std::mutex> lock(g_testMutex);
    if (g_affinityOverride) return std::set<int>(g_affinity.begin(), g_affinity.end());
  }
  std::set<int> allowed;
  // The kernel answers EINVAL when the mask is smaller than its own, so the size doubles from 1024
  // bits until the call succeeds; another error ends the search.
  for (int size = 1024; size <= 1 << 20; size *= 2) {
    cpu_set_t* set = CPU_ALLOC(size);
    if (set == nullptr) break;
    size_t bytes = CPU_ALLOC_SIZE(size);
    CPU_ZERO_S(bytes, set);
    if (sched_getaffinity(0, bytes, set) == 0) {
      for (int cpu = 0; cpu < size; ++cpu) {
        if (CPU_ISSET_S(cpu, bytes, set)) allowed.insert(cpu);
      }
      CPU_FREE(set);
      break;
    }
    CPU_FREE(set);
    if (errno != EINVAL) break;
  }
  return allowed;
}

int PlatformHyperVLimit(int* limit) {
  // The limit lives in the Hyper-V guest registry and WMI, which this platform does not have.
  *limit = 100000;
  return 0;
}

int PlatformVmwareQuery(uint32_t*, uint32_t*) {
  // No VMware guest library on this platform: the VMware road is not available.
  return 0;
}

}  // namespace

// Counts logical processors, so two threads of one core give 2, whereas GetCpuAndOsInfo counts
// that core once when package ids are known.
int UsableProcessorCount() {
  return static_cast<int>(AffinitySet().size());
}

int PopCount64(uint64_t mask) {
  return __builtin_popcountll(mask);
}

int GetHyperVCpuLimit(int* limit) {
  int local = 100000;
  // The hook is copied under the lock and called after it is released, so a hook may itself use
  // functions that take the lock.
  int (*probe)(int*) = PlatformHyperVLimit;
  {
    std::lock_guard<std::mutex> lock(g_testMutex);
    if (g_vmHooks.hyperVLimit != nullptr) probe = g_vmHooks.hyperVLimit;
  }
  int found = probe(&local);
  // Drops whatever a failed probe may have written, so the caller then gets 100000, meaning no
  // limit.
  if (!found) local = 100000;
  if (limit != nullptr) *limit = local;
  return found ? 1 : 0;
}

// The vendor text must match exactly. On a mismatch the name is left untouched, which lets
// GetCpuAndOsInfo keep its null as "no virtual machine found".
int IsXenGuest(const char** name) {
  std::string vendor;
  if (!ReadSmallFile(RootPath("/sys/class/dmi/id/sys_vendor"), &vendor) || vendor != "Xen") return 0;
  if (name != nullptr) *name = "Xen";
  return 1;
}

// Each output pointer may be null. The two text results are heap copies the caller frees; the
// error text and virtual machine name are not allocated here and must not be freed.
int GetCpuAndOsInfo(int* processors, int* usable, double* effective, int* packageFlag, const char** errorText,
                    char** processorText, char** systemText, const char** vmName, int* packages) {
  int procs = 0, use = 0, pkgs = 0, flag = 0;
  double eff = 0;
  const char* error = nullptr;

  if (processorText != nullptr) *processorText = HeapCopy(ProcessorText());
  if (systemText != nullptr) {
    struct utsname names {};
    *systemText = HeapCopy(uname(&names) == 0 ? std::string(names.sysname) + " " + names.release : "");
  }

  long configured = PlatProcessorsConfigured();
  procs = configured > 0 ? static_cast<int>(configured) : 1;
  // Starting values for when the online list cannot be read: processors, usable and packages all
  // equal the configured count, while effective stays 0.
  pkgs = procs;
  use = procs;

  std::string onlineText;
  std::vector<int> online;
  if (!ReadSmallFile(RootPath("/sys/devices/system/cpu/online"), &onlineText) || !ParseCpuList(onlineText, &online)) {
    error = "GetLogicalProcessorInformation failed";
  } else {
    std::set<int> allowed = AffinitySet();
    // The key needs the package as well, because core ids may repeat from one package to the next.
    std::map<std::pair<long, long>, std::pair<int, int>> cores;  // (package, core) -> (logical, usable)
    std::set<long> packageIds;
    bool packageRecords = true;
    for (int cpu : online) {
      std::string base = RootPath("/sys/devices/system/cpu/cpu") + std::to_string(cpu) + "/topology/";
      std::string packageText, coreText;
      // A processor without a readable core id counts as a core of its own under its processor
      // number.
      long package = -1, core = cpu;
      if (ReadSmallFile(base + "physical_package_id", &packageText))
        package = std::strtol(packageText.c_str(), nullptr, 10);
      if (ReadSmallFile(base + "core_id", &coreText)) core = std::strtol(coreText.c_str(), nullptr, 10);
      // One processor without a package id is enough to send the whole result to the logical count
      // below.
      if (package < 0)
        packageRecords = false;
      else
        packageIds.insert(package);
      auto& entry = cores[{package, core}];
      entry.first += 1;
      if (allowed.count(cpu) != 0) entry.second += 1;
    }
    int logicalSum = 0, usableLogical = 0, usableCores = 0;
    for (const auto& [key, counts] : cores) {
      logicalSum += counts.first;
      usableLogical += counts.second;
      // A core is usable when at least one of its threads is allowed. With 2 packages of 4
      // two-thread cores and affinity to one thread on each of 3 cores, processors is 8, usable 3
      // and packages 2.
      if (counts.second > 0) ++usableCores;
    }
    if (packageRecords && !packageIds.empty()) {
      flag = 1;
      procs = static_cast<int>(cores.size());
      use = usableCores;
      eff = usableCores;
      pkgs = static_cast<int>(packageIds.size());
    } else {
      error = "no RelationProcessorPackage";
      flag = 0;
      if (!cores.empty()) {
        flag = logicalSum == 1 ? 1 : 0;
        procs = logicalSum;
        use = usableLogical;
        eff = usableLogical;
        pkgs = static_cast<int>(cores.size());
      }
    }
  }

  // The environments are tried in order, Hyper-V, VMware, then Xen, and the first match gives the
  // name. Only the first two scale the effective count.
  if (effective != nullptr || vmName != nullptr) {
    const char* name = nullptr;
    int limit = 100000;
    if (GetHyperVCpuLimit(&limit)) {
      // Floating point: an integer limit / 100000 would make every limit below 100% zero.
      if (limit != 100000) eff *= static_cast<double>(limit) / 100000.0;
      name = "HyperV";
    } else {
      int (*query)(uint32_t*, uint32_t*) = PlatformVmwareQuery;
      {
        std::lock_guard<std::mutex> lock(g_testMutex);
        if (g_vmHooks.vmwareQuery != nullptr) query = g_vmHooks.vmwareQuery;
      }
      uint32_t limitMHz = 0, hostMHz = 0;
      if (query(&limitMHz, &hostMHz) && hostMHz != 0) {
        name = "VMware";
        double share = static_cast<double>(limitMHz) / static_cast<double>(hostMHz);
        // The share is a number of processors: 4000 MHz allowed on a 2000 MHz host is 2, so with 8
        // processors the effective count is multiplied by 0.25. A share of at least the processor
        // count limits nothing.
        if (share < procs) eff *= share / procs;
      } else {
        IsXenGuest(&name);
      }
    }
    if (vmName != nullptr) *vmName = name != nullptr ? name : "";
  }

  if (processors != nullptr) *processors = procs;
  if (usable != nullptr) *usable = use;
  if (effective != nullptr) *effective = eff;
  if (packageFlag != nullptr) *packageFlag = flag;
  if (packages != nullptr) *packages = pkgs;
  // Written only on an error, so the caller must set it beforehand to tell the cases apart; the
  // return value is 1 either way.
  if (error != nullptr && errorText != nullptr) *errorText = error;
  return 1;
}

void SysInfoSetRootForTests(const char* root) {
  std::lock_guard<std::mutex> lock(g_testMutex);
  g_root = root != nullptr ? root : "";
}

void SysInfoSetVmHooksForTests(const SysInfoVmHooks* hooks) {
  std::lock_guard<std::mutex> lock(g_testMutex);
  g_vmHooks = hooks != nullptr ? *hooks : SysInfoVmHooks{nullptr, nullptr};
}

// A negative count returns to the real affinity. A count of 0, or a null list with a positive
// count, overrides it with an empty set.
void SysInfoSetAffinityForTests(const int* cpus, int count) {
  std::lock_guard<std::mutex> lock(g_testMutex);
  g_affinityOverride = count >= 0;
  g_affinity.assign(cpus != nullptr && count > 0 ? cpus : nullptr,
                    cpus != nullptr && count > 0 ? cpus + count : nullptr);
}
