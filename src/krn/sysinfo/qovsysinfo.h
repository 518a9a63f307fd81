// qovsysinfo.h: what the base library knows about the machine: processor description, operating
// system, counts of logical processors, cores and packages, how many the process may use, and whether
// it runs as a virtual machine guest and how many processors that leaves it.
//
// On this platform the facts come from /proc/cpuinfo, the CPU topology in sysfs, uname and the
// scheduler's affinity set. Counts are not limited to 64 processors. The Hyper-V processor limit
// (registry and WMI) and the VMware guest library have no counterpart here: they answer "not
// available"; the Xen test reads the machine's manufacturer from the firmware tables (DMI).
#ifndef QOVSYSINFO_H
#define QOVSYSINFO_H

#include <cstdint>

// Collects the machine facts; every output pointer may be null except where noted. `processorText`
// and `systemText` receive new heap strings (free them with free()) or stay untouched when null.
// `vmName` receives a static text ("HyperV", "VMware", "Xen" or ""). Always returns 1; failures only
// set `errorText` to a static text naming what failed.
int GetCpuAndOsInfo(int* processors, int* usable, double* effective, int* packageFlag, const char** errorText,
                    char** processorText, char** systemText, const char** vmName, int* packages);

// The Hyper-V processor limit in thousandths of a percent: 1 when one was read, else 0 with 100000.
int GetHyperVCpuLimit(int* limit);

// 1 and "Xen" in *name (may be null) when the computer's manufacturer is Xen, else 0.
int IsXenGuest(const char** name);

// How many logical processors the process may run on (its affinity set, of any size); 0 when the
// set cannot be read.
int UsableProcessorCount();

// Set bits of a 64-bit mask.
int PopCount64(uint64_t mask);

// ---------------------------------------------------------------------------------------------------
// Test support.

// Root prepended to /proc and /sys paths ("" or null: the real ones).
void SysInfoSetRootForTests(const char* root);

// Replaces the virtual-machine probes (null restores the platform's).
struct SysInfoVmHooks {
  int (*hyperVLimit)(int* limit);                             // as GetHyperVCpuLimit
  int (*vmwareQuery)(uint32_t* limitMHz, uint32_t* hostMHz);  // 1 when the guest library answered
};
void SysInfoSetVmHooksForTests(const SysInfoVmHooks* hooks);

// Replaces the process's affinity set (a list of allowed processor numbers, count < 0 restores).
void SysInfoSetAffinityForTests(const int* cpus, int count);

#endif  // QOVSYSINFO_H
