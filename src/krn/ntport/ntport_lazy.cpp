// ntport_lazy.cpp: the NtLazyImportTable of optional functions, bound by name on first call.
//
// Each slot starts at its binder, a function of the slot's signature. The first call looks the
// function up in its library; when found, the slot is pointed at it and every later call goes there
// directly. When the library or the function is missing, the binder gives the slot's fixed fallback
// on that and every later call, without trying to load anything again. One list below (NT_LAZY_SLOTS)
// names every slot once, with its library and its fallback, and generates binders, pending flags and
// the initial table from it.
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "ntport.h"
#include "qovplat.h"

// Binders hand every argument on, but a fallback uses few of them.
#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace {

// Holds two separate first-use bindings that share one replaceable loader, g_loader. A call
// through NtLazyImportTable lands in a generated binder, which asks Resolve for an address and
// then either repoints the slot or runs the slot's fallback statement. The name lookup keeps its
// own record instead: BoundAddrinfo chooses three matching functions under a mutex, and the public
// lookup functions read that record. The clock and machine-description functions near the top are
// targets for slots and fallbacks. A changed loader affects later bindings only, so slots or a set
// already bound need a reset to see it.
void* DefaultOpen(const char*) {
  // The slots name Windows system libraries, which this platform does not have: loading such a name
  // would only search the library path for a stranger's file.
  return nullptr;
}
// Called only with a library that open returned as non-null; both Resolve and BindFromLibrary
// check that first.
void* DefaultLookup(void* library, const char* name) {
  return PlatDlSym(library, name);
}
void DefaultClose(void* library) {
  PlatDlClose(library);
}

// The three functions belong together: lookup and close receive the handle that the open of the
// same record gave out, so a replacement loader has to supply all three.
const NtLazyLoader kDefaultLoader = {DefaultOpen, DefaultLookup, DefaultClose};
// Held by value, so the record passed to NtLazySetLoader need not outlive that call. The slot
// binders and BindFromLibrary both read it.
NtLazyLoader g_loader = kDefaultLoader;

// Loads `dll`, looks `name` up; the library stays loaded when the function was found.
void* Resolve(const char* dll, const char* name) {
  void* library = g_loader.open(dll);
  // A missing library and a missing function both end as null, which the binder answers with its
  // fallback. Without a library there is nothing to close.
  if (library == nullptr) return nullptr;
  void* address = g_loader.lookup(library, name);
  // Only a library that proved useless is released. After a successful lookup the handle is
  // deliberately not closed, because the returned address is valid only while the library stays
  // loaded.
  if (address == nullptr) g_loader.close(library);
  return address;
}

// Turns seconds and nanoseconds since 1970 into 100-nanosecond units since 1601. One second and
// 500 nanoseconds give 10000000 + 5 units, and with the epoch added 116444736010000005.
// Nanoseconds below a full 100 are dropped. The sum is signed, so a clock set before 1970 still
// gives a correct, smaller value. nt_gettimeofday undoes the shift by subtracting the same
// constant.
uint64_t FileTimeFrom(const struct timespec& ts) {
  // Times before 1601 cannot be expressed; they do not occur on a running system.
  int64_t units = static_cast<int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
  return static_cast<uint64_t>(units + static_cast<int64_t>(NT_FILETIME_UNIX_EPOCH));
}

void StoreFileTime(uint64_t value, NtFILETIME* fileTime) {
  // The halves must match how nt_gettimeofday joins them again: the high half shifted up by 32
  // bits, or-ed with the low half.
  fileTime->dwLowDateTime = static_cast<NtDWORD>(value & 0xFFFFFFFFu);
  fileTime->dwHighDateTime = static_cast<NtDWORD>(value >> 32);
}

}  // namespace

// Reads the time the kernel stored at its last timer tick. That is cheaper than the precise clock,
// but the value can lag by some milliseconds and may repeat between two calls.
void nt_GetSystemTimeAsFileTime(NtFILETIME* fileTime) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  StoreFileTime(FileTimeFrom(ts), fileTime);
}

// Reads the wall clock at its full resolution, of which FILETIME keeps steps of 100 nanoseconds.
// As a wall clock it can jump when the system time is set, so it does not suit measuring
// durations; nt_sleep_ms uses the monotonic clock for that.
void nt_GetSystemTimePreciseAsFileTime(NtFILETIME* fileTime) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  StoreFileTime(FileTimeFrom(ts), fileTime);
}

// Mixes values asked from the system with constants. The record is cleared first, so a field that
// is not assigned below, such as wProcessorRevision, reads as zero. The pointer must not be null.
void nt_GetSystemInfo(NtSYSTEM_INFO* info) {
  *info = NtSYSTEM_INFO{};
  long page = sysconf(_SC_PAGESIZE);
  // Counts the processors that are online now, not those configured, so the answer can change
  // while the system runs.
  long processors = sysconf(_SC_NPROCESSORS_ONLN);
  info->wProcessorArchitecture = 9;  // x86-64
  // sysconf answers -1 on failure. Tested before the cast, that cannot turn into a huge unsigned
  // page size, and the processor count below is guarded in the same way.
  info->dwPageSize = page > 0 ? static_cast<NtDWORD>(page) : 4096;
  // The lowest usable address is one page up, which leaves the page at address zero out; with
  // 4096-byte pages it is 4096. This needs dwPageSize to be set already.
  info->lpMinimumApplicationAddress = reinterpret_cast<void*>(static_cast<uintptr_t>(info->dwPageSize));
  info->lpMaximumApplicationAddress = reinterpret_cast<void*>(static_cast<uintptr_t>(0x7FFFFFFFEFFFull));
  info->dwNumberOfProcessors = processors > 0 ? static_cast<NtDWORD>(processors) : 1;
  // The mask has one bit per processor and room for 64. A machine with 128 processors still
  // reports 128 in dwNumberOfProcessors, while its mask covers just 64.
  NtDWORD maskBits = info->dwNumberOfProcessors >= 64 ? 64 : info->dwNumberOfProcessors;
  // Four processors give (1 << 4) - 1 = 0xF. The full mask is a case of its own because shifting a
  // 64-bit value by 64 is undefined in C++.
  info->dwActiveProcessorMask = maskBits == 64 ? ~NtDWORD_PTR{0} : ((NtDWORD_PTR{1} << maskBits) - 1);
  info->dwProcessorType = 8664;
  info->dwAllocationGranularity = 65536;
  info->wProcessorLevel = 6;
}

// X(library, result type, name, parameters, arguments, fallback statement)
#define NT_LAZY_SLOTS(X)                                                                                               \
  X("advapi32.dll", NtBOOL, EqualSid, (NtPSID a, NtPSID b), (a, b), return 0;)                                         \
  X("advapi32.dll", NtBOOL, AddAce, (NtPACL a, NtDWORD r, NtDWORD s, void* l, NtDWORD n), (a, r, s, l, n), return 0;)  \
  X("advapi32.dll", NtBOOL, GetAce, (NtPACL a, NtDWORD i, void** e), (a, i, e), return 0;)                             \
  X("advapi32.dll", NtBOOL, GetAclInformation, (NtPACL a, void* p, NtDWORD n, int c), (a, p, n, c), return 0;)         \
  X("advapi32.dll", NtBOOL, InitializeAcl, (NtPACL a, NtDWORD n, NtDWORD r), (a, n, r), return 0;)                     \
  X("advapi32.dll", NtBOOL, AddAccessAllowedAce, (NtPACL a, NtDWORD r, NtDWORD m, NtPSID s), (a, r, m, s), return 0;)  \
  X("advapi32.dll", NtBOOL, InitializeSecurityDescriptor, (NtPSECURITY_DESCRIPTOR d, NtDWORD r), (d, r), return 0;)    \
  X("advapi32.dll", NtBOOL, SetSecurityDescriptorDacl, (NtPSECURITY_DESCRIPTOR d, NtBOOL p, NtPACL a, NtBOOL f),       \
    (d, p, a, f), return 0;)                                                                                           \
  X("advapi32.dll", NtBOOL, AllocateAndInitializeSid,                                                                  \
    (void* au, NtBYTE c, NtDWORD s0, NtDWORD s1, NtDWORD s2, NtDWORD s3, NtDWORD s4, NtDWORD s5, NtDWORD s6,           \
     NtDWORD s7, NtPSID* sid),                                                                                         \
    (au, c, s0, s1, s2, s3, s4, s5, s6, s7, sid), return 0;)                                                           \
  X("advapi32.dll", NtDWORD, GetLengthSid, (NtPSID s), (s), return 0;)                                                 \
  X("advapi32.dll", NtBOOL, CopySid, (NtDWORD n, NtPSID d, NtPSID s), (n, d, s), return 0;)                            \
  X("advapi32.dll", void*, FreeSid, (NtPSID s), (s), return nullptr;)                                                  \
  X("advapi32.dll", NtDWORD, SetSecurityInfo, (NtHANDLE h, int t, NtDWORD i, NtPSID o, NtPSID g, NtPACL d, NtPACL s),  \
    (h, t, i, o, g, d, s), return NT_ERROR_NOT_SUPPORTED;)                                                             \
  X("advapi32.dll", NtDWORD, GetSecurityInfo,                                                                          \
    (NtHANDLE h, int t, NtDWORD i, NtPSID* o, NtPSID* g, NtPACL* d, NtPACL* s, NtPSECURITY_DESCRIPTOR* sd),            \
    (h, t, i, o, g, d, s, sd), return NT_ERROR_NOT_SUPPORTED;)                                                         \
  X("advapi32.dll", NtDWORD, SetEntriesInAclA, (NtULONG c, void* e, NtPACL o, NtPACL* n), (c, e, o, n),                \
    return NT_ERROR_NOT_SUPPORTED;)                                                                                    \
  X("advapi32.dll", NtDWORD, SetEntriesInAclW, (NtULONG c, void* e, NtPACL o, NtPACL* n), (c, e, o, n),                \
    return NT_ERROR_NOT_SUPPORTED;)                                                                                    \
  X("advapi32.dll", void, BuildExplicitAccessWithNameA, (void* a, char* t, NtDWORD p, int m, NtDWORD i),               \
    (a, t, p, m, i), return;)                                                                                          \
  X("advapi32.dll", void, BuildExplicitAccessWithNameW, (void* a, NtWCHAR* t, NtDWORD p, int m, NtDWORD i),            \
    (a, t, p, m, i), return;)                                                                                          \
  X("netapi32.dll", NtDWORD, NetShareGetInfo, (NtWCHAR * s, NtWCHAR * n, NtDWORD l, NtBYTE * *b), (s, n, l, b),        \
    return NT_NERR_NETNAMENOTFOUND;)                                                                                   \
  X("psapi.dll", NtBOOL, EnumProcesses, (NtDWORD * p, NtDWORD b, NtDWORD * n), (p, b, n), return 0;)                   \
  X("psapi.dll", NtBOOL, EnumProcessModules, (NtHANDLE p, NtHMODULE * m, NtDWORD b, NtDWORD * n), (p, m, b, n),        \
    return 0;)                                                                                                         \
  X("psapi.dll", NtDWORD, GetModuleBaseNameA, (NtHANDLE p, NtHMODULE m, char* n, NtDWORD s), (p, m, n, s), return 0;)  \
  X("psapi.dll", NtDWORD, GetModuleBaseNameW, (NtHANDLE p, NtHMODULE m, NtWCHAR * n, NtDWORD s), (p, m, n, s),         \
    return 0;)                                                                                                         \
  X("psapi.dll", NtDWORD, GetModuleFileNameExA, (NtHANDLE p, NtHMODULE m, char* n, NtDWORD s), (p, m, n, s),           \
    return 0;)                                                                                                         \
  X("psapi.dll", NtDWORD, GetModuleFileNameExW, (NtHANDLE p, NtHMODULE m, NtWCHAR * n, NtDWORD s), (p, m, n, s),       \
    return 0;)                                                                                                         \
  X("psapi.dll", NtBOOL, GetProcessMemoryInfo, (NtHANDLE p, void* c, NtDWORD b), (p, c, b), return 0;)                 \
  X("psapi.dll", NtBOOL, GetModuleInformation, (NtHANDLE p, NtHMODULE m, void* i, NtDWORD b), (p, m, i, b), return 0;) \
  X("pdh.dll", NtPDH_STATUS, PdhOpenQuery, (const char* s, NtDWORD_PTR u, NtPDH_HQUERY* q), (s, u, q),                 \
    return NT_ERROR_NOT_SUPPORTED;)                                                                                    \
  X("pdh.dll", NtPDH_STATUS, PdhCloseQuery, (NtPDH_HQUERY q), (q), return NT_ERROR_NOT_SUPPORTED;)                     \
  X("pdh.dll", NtPDH_STATUS, PdhCollectQueryData, (NtPDH_HQUERY q), (q), return NT_ERROR_NOT_SUPPORTED;)               \
  X("pdh.dll", NtPDH_STATUS, PdhAddCounterA, (NtPDH_HQUERY q, const char* p, NtDWORD_PTR u, NtPDH_HCOUNTER* c),        \
    (q, p, u, c), return NT_ERROR_NOT_SUPPORTED;)                                                                      \
  X("pdh.dll", NtPDH_STATUS, PdhAddCounterW, (NtPDH_HQUERY q, const NtWCHAR* p, NtDWORD_PTR u, NtPDH_HCOUNTER* c),     \
    (q, p, u, c), return NT_ERROR_NOT_SUPPORTED;)                                                                      \
  X("pdh.dll", NtPDH_STATUS, PdhRemoveCounter, (NtPDH_HCOUNTER c), (c), return NT_ERROR_NOT_SUPPORTED;)                \
  X("pdh.dll", NtPDH_STATUS, PdhGetRawCounterValue, (NtPDH_HCOUNTER c, NtDWORD * t, void* v), (c, t, v),               \
    return NT_ERROR_NOT_SUPPORTED;)                                                                                    \
  X("pdh.dll", NtPDH_STATUS, PdhGetFormattedCounterValue, (NtPDH_HCOUNTER c, NtDWORD f, NtDWORD * t, void* v),         \
    (c, f, t, v), return NT_ERROR_NOT_SUPPORTED;)                                                                      \
  X("pdh.dll", NtPDH_STATUS, PdhEnumObjectItemsA,                                                                      \
    (const char* s, const char* m, const char* o, char* c, NtDWORD* cl, char* i, NtDWORD* il, NtDWORD d, NtDWORD f),   \
    (s, m, o, c, cl, i, il, d, f), return NT_ERROR_NOT_SUPPORTED;)                                                     \
  X("pdh.dll", NtPDH_STATUS, PdhEnumObjectItemsW,                                                                      \
    (const NtWCHAR* s, const NtWCHAR* m, const NtWCHAR* o, NtWCHAR* c, NtDWORD* cl, NtWCHAR* i, NtDWORD* il,           \
     NtDWORD d, NtDWORD f),                                                                                            \
    (s, m, o, c, cl, i, il, d, f), return NT_ERROR_NOT_SUPPORTED;)                                                     \
  X("pdh.dll", NtPDH_STATUS, PdhMakeCounterPathA, (void* e, char* p, NtDWORD* n, NtDWORD f), (e, p, n, f),             \
    return NT_ERROR_NOT_SUPPORTED;)                                                                                    \
  X("pdh.dll", NtPDH_STATUS, PdhMakeCounterPathW, (void* e, NtWCHAR* p, NtDWORD* n, NtDWORD f), (e, p, n, f),          \
    return NT_ERROR_NOT_SUPPORTED;)                                                                                    \
  X("pdh.dll", NtPDH_STATUS, PdhGetCounterTimeBase, (NtPDH_HCOUNTER c, NtLONGLONG * t), (c, t),                        \
    return NT_ERROR_NOT_SUPPORTED;)                                                                                    \
  X("pdh.dll", NtPDH_STATUS, PdhLookupPerfNameByIndexA, (const char* m, NtDWORD i, char* n, NtDWORD* l), (m, i, n, l), \
    return NT_ERROR_NOT_SUPPORTED;)                                                                                    \
  X("pdh.dll", NtPDH_STATUS, PdhLookupPerfNameByIndexW, (const NtWCHAR* m, NtDWORD i, NtWCHAR* n, NtDWORD* l),         \
    (m, i, n, l), return NT_ERROR_NOT_SUPPORTED;)                                                                      \
  X("kernel32.dll", NtBOOL, GlobalMemoryStatusEx, (void* s), (s), return NT_ERROR_NOT_SUPPORTED;)                      \
  X("kernel32.dll", NtHANDLE, CreateJobObjectA, (void* a, const char* n), (a, n), return nullptr;)                     \
  X("kernel32.dll", NtHANDLE, CreateJobObjectW, (void* a, const NtWCHAR* n), (a, n), return nullptr;)                  \
  X("kernel32.dll", NtBOOL, AssignProcessToJobObject, (NtHANDLE j, NtHANDLE p), (j, p), return 0;)                     \
  X("kernel32.dll", NtBOOL, GetProcessAffinityMask, (NtHANDLE p, NtDWORD_PTR * m, NtDWORD_PTR * s), (p, m, s),         \
    return 0;)                                                                                                         \
  X("kernel32.dll", NtBOOL, SetProcessAffinityMask, (NtHANDLE p, NtDWORD_PTR m), (p, m), return 0;)                    \
  X("kernel32.dll", NtBOOL, GetLogicalProcessorInformation, (void* b, NtDWORD* n), (b, n), return 0;)                  \
  X("kernel32.dll", NtBOOL, GetNumaNodeProcessorMask, (NtBYTE n, NtULONGLONG * m), (n, m), return 0;)                  \
  X("kernel32.dll", NtBOOL, GetNamedPipeClientComputerNameA, (NtHANDLE p, char* n, NtULONG l), (p, n, l), return 0;)   \
  X("kernel32.dll", NtBOOL, GetNamedPipeClientComputerNameW, (NtHANDLE p, NtWCHAR * n, NtULONG l), (p, n, l),          \
    return 0;)                                                                                                         \
  X("kernel32.dll", NtBOOL, GetNumaHighestNodeNumber, (NtULONG * n), (n), PlatSetLastError(NT_ERROR_INVALID_FUNCTION); \
    return 0;)                                                                                                         \
  X("kernel32.dll", NtBOOL, GetNumaNodeProcessorMaskEx, (NtUSHORT n, void* g), (n, g),                                 \
    PlatSetLastError(NT_ERROR_INVALID_FUNCTION);                                                                       \
    return 0;)                                                                                                         \
  X("kernel32.dll", NtBOOL, GetLogicalProcessorInformationEx, (int r, void* b, NtDWORD* n), (r, b, n),                 \
    PlatSetLastError(NT_ERROR_INVALID_FUNCTION);                                                                       \
    return 0;)                                                                                                         \
  X("kernel32.dll", NtBOOL, GetProcessGroupAffinity, (NtHANDLE p, NtUSHORT * c, NtUSHORT * g), (p, c, g),              \
    PlatSetLastError(NT_ERROR_INVALID_FUNCTION);                                                                       \
    return 0;)                                                                                                         \
  X("kernel32.dll", NtDWORD, GetMaximumProcessorCount, (NtWORD g), (g), PlatSetLastError(NT_ERROR_INVALID_FUNCTION);   \
    return 0;)                                                                                                         \
  X("kernel32.dll", NtBOOL, InitializeProcThreadAttributeList, (void* l, NtDWORD c, NtDWORD f, NtSIZE_T* s),           \
    (l, c, f, s), PlatSetLastError(NT_ERROR_INVALID_FUNCTION);                                                         \
    return 0;)                                                                                                         \
  X("kernel32.dll", NtBOOL, UpdateProcThreadAttribute,                                                                 \
    (void* l, NtDWORD f, NtDWORD_PTR a, void* v, NtSIZE_T s, void* p, NtSIZE_T* r), (l, f, a, v, s, p, r),             \
    PlatSetLastError(NT_ERROR_INVALID_FUNCTION);                                                                       \
    return 0;)                                                                                                         \
  X("kernel32.dll", void, DeleteProcThreadAttributeList, (void* l), (l), return;)                                      \
  X("kernel32.dll", NtBOOL, GetProcessHandleCount, (NtHANDLE p, NtDWORD * c), (p, c), if (c)* c = 0; return 0;)        \
  X("kernel32.dll", void, GetNativeSystemInfo, (NtSYSTEM_INFO * i), (i), nt_GetSystemInfo(i); return;)                 \
  X("QovAdrReb.dll", NtDWORD, NT_CleanAddressSpace, (NtDWORD f), (f), return NT_ERROR_NOT_SUPPORTED;)                  \
  X("sfc.dll", NtBOOL, SfcIsFileProtected, (NtHANDLE r, const NtWCHAR* f), (r, f), return 0;)                          \
  X("iphlpapi.dll", NtDWORD, GetNetworkParams, (void* i, NtULONG* n), (i, n), return 0;)                               \
  X("iphlpapi.dll", NtDWORD, GetAdaptersInfo, (void* i, NtULONG* n), (i, n), return 0;)                                \
  X("wship6.dll", int, getaddrinfo, (const char* n, const char* s, const struct addrinfo* h, struct addrinfo** r),     \
    (n, s, h, r), return nt_getaddrinfo(n, s, h, r);)                                                                  \
  X("wship6.dll", void, freeaddrinfo, (struct addrinfo * l), (l), nt_freeaddrinfo_block(l); return;)                         \
  X("wship6.dll", int, getnameinfo,                                                                                    \
    (const struct sockaddr* a, socklen_t al, char* h, NtDWORD hs, char* s, NtDWORD ss, int f),                         \
    (a, al, h, hs, s, ss, f), return nt_getnameinfo(a, al, h, hs, s, ss, f);)                                          \
  X("wship6.dll", char*, gai_strerror, (int c), (c), return nt_gai_strerror(c);)

namespace {

// One flag per listed slot, true until its binder has run. The binder clears it before calling
// Resolve, so a failed search is not repeated: the slot keeps pointing at the binder, and the next
// call skips straight to the fallback. For a missing EqualSid the first call searches and returns
// 0, and the second returns 0 at once.
#define NT_PENDING_FLAG(dll, Ret, Name, Params, Args, Fallback) bool g_pending_##Name = true;
// The same flag state also rules a binder reached after its slot was bound: it gives the fallback
// and does not forward to the function found. A caller must therefore read the slot anew at each
// call and not keep a copy of its first value.
NT_LAZY_SLOTS(NT_PENDING_FLAG)
#undef NT_PENDING_FLAG

#define NT_BINDER(dll, Ret, Name, Params, Args, Fallback)                                     \
  Ret Binder_##Name Params {                                                                  \
    if (g_pending_##Name) {                                                                   \
      g_pending_##Name = false;                                                               \
      if (void* address = Resolve(dll, #Name)) {                                              \
        NtLazyImportTable.Name = reinterpret_cast<decltype(NtLazyImportTable.Name)>(address); \
        return NtLazyImportTable.Name Args;                                                   \
      }                                                                                       \
    }                                                                                         \
    Fallback                                                                                  \
  }
NT_LAZY_SLOTS(NT_BINDER)
#undef NT_BINDER

// The precise clock has no pending flag: its binder runs once. It puts the coarse clock in first, so
// the slot always holds a working function, then the precise one, which this platform always has.
void Binder_GetSystemTimePreciseAsFileTime(NtFILETIME* fileTime) {
  NtLazyImportTable.GetSystemTimePreciseAsFileTime = nt_GetSystemTimeAsFileTime;
  NtLazyImportTable.GetSystemTimePreciseAsFileTime = nt_GetSystemTimePreciseAsFileTime;
  // The first caller also needs its time, so the call is passed on through the slot just set.
  // Later calls through the slot no longer come here.
  NtLazyImportTable.GetSystemTimePreciseAsFileTime(fileTime);
}

// Constant so that the table is ready before any static initialiser of another file reads the time.
constexpr NtLazyImports MakeInitialTable() {
  // Value-initialisation makes every slot null first, so one that the list below left out would
  // stay null and crash on its first call. The count check after this function guards against
  // that.
  NtLazyImports table{};
// Assigning by member name keeps the table right even if the list and the structure order their
// entries differently. A name that the structure lacks, or a signature that differs, fails to
// compile.
#define NT_ASSIGN(dll, Ret, Name, Params, Args, Fallback) table.Name = Binder_##Name;
  NT_LAZY_SLOTS(NT_ASSIGN)
#undef NT_ASSIGN
  table.GetSystemTimePreciseAsFileTime = Binder_GetSystemTimePreciseAsFileTime;
  // The clock is not in the list, since it has neither a library nor a flag, so its slot is filled
  // by hand just before this return.
  return table;
}

// Expands to one "+1" for each list entry, which makes the list countable at compile time.
#define NT_COUNT(dll, Ret, Name, Params, Args, Fallback) +1
// The sum is 70 listed slots plus 1 for the clock, equal to the 71 of the header. Dropping an
// entry gives 70 and stops the build. A duplicated entry fails even earlier, because its flag and
// its binder would be defined twice. A new optional function therefore needs a structure member, a
// list entry and a higher NT_LAZY_SLOT_COUNT.
static_assert(0 NT_LAZY_SLOTS(NT_COUNT) + 1 == NT_LAZY_SLOT_COUNT, "70 slots with binders plus the clock");
#undef NT_COUNT

}  // namespace

// constinit makes the compiler reject the table if its initial value ever stops being a
// compile-time constant. The variable itself stays writable, as the binders must replace its slots
// at run time.
constinit NtLazyImports NtLazyImportTable = MakeInitialTable();

// Copies the record and touches no slot or flag. A slot already bound keeps its function, and one
// whose search failed keeps its fallback. To have the new loader asked again, call
// NtLazyResetForTests for the table and NtAddrinfoResetForTests for the name lookup.
void NtLazySetLoader(const NtLazyLoader* loader) {
  g_loader = loader ? *loader : kDefaultLoader;
}

void NtLazyResetForTests() {
  // Table and flags have to be put back together. A slot returned to its binder with the flag
  // still false would give the fallback without asking the loader. The loader itself stays as it
  // was set, and libraries opened by earlier bindings are not closed.
  NtLazyImportTable = MakeInitialTable();
#define NT_RESET_FLAG(dll, Ret, Name, Params, Args, Fallback) g_pending_##Name = true;
  NT_LAZY_SLOTS(NT_RESET_FLAG)
#undef NT_RESET_FLAG
}

// ---------------------------------------------------------------------------------------------------
// The bound name lookup.

namespace {

// Kept as one record so that the three functions change together and always share one origin,
// which source names. The text is a string literal and needs no freeing.
struct AddrinfoSet {
  NtGetaddrinfoFunc getaddrinfo;
  NtGetnameinfoFunc getnameinfo;
  NtFreeaddrinfoFunc freeaddrinfo;
  const char* source;
};

// Guards the three variables below: whether a set is bound, where the next binding may look, and
// the set itself.
std::mutex g_addrinfoLock;
bool g_addrinfoBound = false;
// Read only while no set is bound. It starts as true, so a normal process takes the C library's
// resolver and never consults the loader for name lookup.
bool g_addrinfoSystem = true;
AddrinfoSet g_addrinfo{};

// The three functions of one library, or none: a list must never reach another library's free.
bool BindFromLibrary(const char* dll, AddrinfoSet* set) {
  // Uses the loader directly and not the "wship6.dll" slots of the table. Those bind one at a time
  // and could end up with a mix of library functions and fallbacks.
  void* library = g_loader.open(dll);
  if (library == nullptr) return false;
  void* get = g_loader.lookup(library, "getaddrinfo");
  void* name = g_loader.lookup(library, "getnameinfo");
  void* release = g_loader.lookup(library, "freeaddrinfo");
  // Two functions out of three count as none. The library is then closed and *set keeps its former
  // content, so the caller can go on to the built-in functions.
  if (get == nullptr || name == nullptr || release == nullptr) {
    g_loader.close(library);
    return false;
  }
  *set = AddrinfoSet{reinterpret_cast<NtGetaddrinfoFunc>(get), reinterpret_cast<NtGetnameinfoFunc>(name),
                     reinterpret_cast<NtFreeaddrinfoFunc>(release), "wship6.dll"};
  // The library stays open for good, because the set now holds addresses inside it.
  return true;
}

// Binds on the first call and returns the stored set afterwards. The lock is held during the whole
// choice, so two threads that arrive together cannot bind twice or see a half-filled set.
const AddrinfoSet& BoundAddrinfo() {
  std::lock_guard<std::mutex> guard(g_addrinfoLock);
  if (!g_addrinfoBound) {
    if (g_addrinfoSystem) {
      // Reached only after a reset with systemResolver false. The default loader opens nothing, so
      // the source then becomes "built-in"; a test loader that supplies all three functions makes
      // it "wship6.dll".
      g_addrinfo = AddrinfoSet{::getaddrinfo, ::getnameinfo, ::freeaddrinfo, "system"};
    } else if (!BindFromLibrary("wship6.dll", &g_addrinfo)) {
      g_addrinfo = AddrinfoSet{nt_getaddrinfo, nt_getnameinfo, nt_freeaddrinfo_block, "built-in"};
    }
    // Set after the record is complete, and also when the built-in functions were taken. The
    // choice is therefore final for the process until a reset.
    g_addrinfoBound = true;
  }
  return g_addrinfo;
}

}  // namespace

// The set is bound before the index is checked, so even an index that yields null triggers the
// binding. The casts only make the three signatures fit one return type. A function pointer may be
// cast to another function type and back, but it has to be called through its true type.
NtAddrinfoEntry nt_addrinfo_function(int index) {
  const AddrinfoSet& set = BoundAddrinfo();
  switch (index) {
    case NT_ADDRINFO_GETADDRINFO:
      return reinterpret_cast<NtAddrinfoEntry>(set.getaddrinfo);
    case NT_ADDRINFO_GETNAMEINFO:
      return reinterpret_cast<NtAddrinfoEntry>(set.getnameinfo);
    case NT_ADDRINFO_FREEADDRINFO:
      return reinterpret_cast<NtAddrinfoEntry>(set.freeaddrinfo);
    default:
      return nullptr;
  }
}

void nt_freeaddrinfo(struct addrinfo* list) {
  // Returning here also avoids binding a set just to free nothing.
  if (list == nullptr) return;
  // The list must come from the getaddrinfo of the set bound now. The built-in lookup answers with
  // a single heap block, which the C library's freeaddrinfo does not expect, and the reverse holds
  // as well.
  reinterpret_cast<NtFreeaddrinfoFunc>(nt_addrinfo_function(NT_ADDRINFO_FREEADDRINFO))(list);
}

// The answer describes the binding in force, so after a reset the same question can give another
// text.
const char* nt_addrinfo_source() {
  return BoundAddrinfo().source;
}

// Only marks the set as unbound; the old record stays until the next binding overwrites it. Lists
// made by the old set must be freed before this call, as nt_freeaddrinfo may afterwards reach
// another set's free.
void NtAddrinfoResetForTests(bool systemResolver) {
  std::lock_guard<std::mutex> guard(g_addrinfoLock);
  g_addrinfoBound = false;
  g_addrinfoSystem = systemResolver;
}
