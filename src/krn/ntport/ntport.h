// ntport.h: platform helpers of the base library and the table of lazily bound optional functions.
//
// Calls in the manner of the POSIX ones (parent process id, time of day, unique temporary file,
// millisecond sleep, checked copy), the NtLazyImportTable of 71 optional operating-system functions
// bound by name on first call with a fixed fallback, the built-in IPv4 name lookup, and the socket-side
// start-up helpers. The optional functions keep their Windows names and signatures so that every caller
// reads the same on every platform; on this platform only the precise-time slot is real, every other
// slot gives its fallback.
#ifndef NTPORT_H
#define NTPORT_H

#include <netdb.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------------------------------
// Types of the optional functions' signatures. Handles and records the base library never looks into
// are opaque pointers.
using NtBOOL = int;
using NtBYTE = uint8_t;
using NtUSHORT = uint16_t;
using NtWORD = uint16_t;
using NtDWORD = uint32_t;
using NtULONG = uint32_t;
using NtLONG = int32_t;
using NtLONGLONG = int64_t;
using NtULONGLONG = uint64_t;
using NtDWORD_PTR = uintptr_t;
using NtSIZE_T = size_t;
using NtHANDLE = void*;
using NtHMODULE = void*;
using NtPSID = void*;
using NtPACL = void*;
using NtPSECURITY_DESCRIPTOR = void*;
using NtPDH_HQUERY = void*;
using NtPDH_HCOUNTER = void*;
using NtPDH_STATUS = NtLONG;
using NtWCHAR = char16_t;

// 100-nanosecond intervals since 1601-01-01 UTC, split in two 32-bit halves.
struct NtFILETIME {
  NtDWORD dwLowDateTime;
  NtDWORD dwHighDateTime;
};

// What GetSystemInfo tells about the machine (the fields the base library reads).
struct NtSYSTEM_INFO {
  NtWORD wProcessorArchitecture;  // 9 for x86-64
  NtDWORD dwPageSize;
  void* lpMinimumApplicationAddress;
  void* lpMaximumApplicationAddress;
  NtDWORD_PTR dwActiveProcessorMask;
  NtDWORD dwNumberOfProcessors;
  NtDWORD dwProcessorType;
  NtDWORD dwAllocationGranularity;
  NtWORD wProcessorLevel;
  NtWORD wProcessorRevision;
};

// FILETIME of 1970-01-01 00:00:00 UTC.
inline constexpr uint64_t NT_FILETIME_UNIX_EPOCH = 116444736000000000ull;

// Windows result codes the fallbacks give.
inline constexpr NtDWORD NT_ERROR_INVALID_FUNCTION = 1;
inline constexpr NtDWORD NT_ERROR_NOT_SUPPORTED = 50;
inline constexpr NtDWORD NT_NERR_NETNAMENOTFOUND = 2310;
inline constexpr int NT_WAIT_IO_COMPLETION = 192;
inline constexpr int NT_WAIT_TIMEOUT = 258;
inline constexpr NtDWORD NT_INFINITE = 0xFFFFFFFFu;

// Winsock codes of the built-in name lookup.
inline constexpr int NT_WSA_NOT_ENOUGH_MEMORY = 8;
inline constexpr int NT_WSAEINVAL = 10022;
inline constexpr int NT_WSAESOCKTNOSUPPORT = 10044;
inline constexpr int NT_WSAEAFNOSUPPORT = 10047;
inline constexpr int NT_WSATYPE_NOT_FOUND = 10109;
inline constexpr int NT_WSAHOST_NOT_FOUND = 11001;
inline constexpr int NT_WSATRY_AGAIN = 11002;
inline constexpr int NT_WSANO_RECOVERY = 11003;

// ---------------------------------------------------------------------------------------------------
// The lazily bound functions. Every slot starts at its binder; callers always call through the slot.
struct NtLazyImports {
  // "advapi32.dll"
  NtBOOL (*EqualSid)(NtPSID sid1, NtPSID sid2);
  NtBOOL (*AddAce)(NtPACL acl, NtDWORD revision, NtDWORD startIndex, void* aceList, NtDWORD aceListLength);
  NtBOOL (*GetAce)(NtPACL acl, NtDWORD index, void** ace);
  NtBOOL (*GetAclInformation)(NtPACL acl, void* info, NtDWORD infoLength, int infoClass);
  NtBOOL (*InitializeAcl)(NtPACL acl, NtDWORD aclLength, NtDWORD revision);
  NtBOOL (*AddAccessAllowedAce)(NtPACL acl, NtDWORD revision, NtDWORD accessMask, NtPSID sid);
  NtBOOL (*InitializeSecurityDescriptor)(NtPSECURITY_DESCRIPTOR sd, NtDWORD revision);
  NtBOOL (*SetSecurityDescriptorDacl)(NtPSECURITY_DESCRIPTOR sd, NtBOOL present, NtPACL dacl, NtBOOL defaulted);
  NtBOOL (*AllocateAndInitializeSid)(void* authority, NtBYTE subAuthorityCount, NtDWORD s0, NtDWORD s1, NtDWORD s2,
                                     NtDWORD s3, NtDWORD s4, NtDWORD s5, NtDWORD s6, NtDWORD s7, NtPSID* sid);
  NtDWORD (*GetLengthSid)(NtPSID sid);
  NtBOOL (*CopySid)(NtDWORD destinationLength, NtPSID destination, NtPSID source);
  void* (*FreeSid)(NtPSID sid);
  NtDWORD (*SetSecurityInfo)(NtHANDLE handle, int objectType, NtDWORD securityInfo, NtPSID owner, NtPSID group,
                             NtPACL dacl, NtPACL sacl);
  NtDWORD (*GetSecurityInfo)(NtHANDLE handle, int objectType, NtDWORD securityInfo, NtPSID* owner, NtPSID* group,
                             NtPACL* dacl, NtPACL* sacl, NtPSECURITY_DESCRIPTOR* sd);
  NtDWORD (*SetEntriesInAclA)(NtULONG count, void* entries, NtPACL oldAcl, NtPACL* newAcl);
  NtDWORD (*SetEntriesInAclW)(NtULONG count, void* entries, NtPACL oldAcl, NtPACL* newAcl);
  void (*BuildExplicitAccessWithNameA)(void* access, char* trusteeName, NtDWORD permissions, int mode,
                                       NtDWORD inheritance);
  void (*BuildExplicitAccessWithNameW)(void* access, NtWCHAR* trusteeName, NtDWORD permissions, int mode,
                                       NtDWORD inheritance);
  // "netapi32.dll"
  NtDWORD (*NetShareGetInfo)(NtWCHAR* serverName, NtWCHAR* netName, NtDWORD level, NtBYTE** buffer);
  // "psapi.dll"
  NtBOOL (*EnumProcesses)(NtDWORD* processIds, NtDWORD bytes, NtDWORD* bytesNeeded);
  NtBOOL (*EnumProcessModules)(NtHANDLE process, NtHMODULE* modules, NtDWORD bytes, NtDWORD* bytesNeeded);
  NtDWORD (*GetModuleBaseNameA)(NtHANDLE process, NtHMODULE module, char* name, NtDWORD size);
  NtDWORD (*GetModuleBaseNameW)(NtHANDLE process, NtHMODULE module, NtWCHAR* name, NtDWORD size);
  NtDWORD (*GetModuleFileNameExA)(NtHANDLE process, NtHMODULE module, char* name, NtDWORD size);
  NtDWORD (*GetModuleFileNameExW)(NtHANDLE process, NtHMODULE module, NtWCHAR* name, NtDWORD size);
  NtBOOL (*GetProcessMemoryInfo)(NtHANDLE process, void* counters, NtDWORD bytes);
  NtBOOL (*GetModuleInformation)(NtHANDLE process, NtHMODULE module, void* info, NtDWORD bytes);
  // "pdh.dll"
  NtPDH_STATUS (*PdhOpenQuery)(const char* dataSource, NtDWORD_PTR userData, NtPDH_HQUERY* query);
  NtPDH_STATUS (*PdhCloseQuery)(NtPDH_HQUERY query);
  NtPDH_STATUS (*PdhCollectQueryData)(NtPDH_HQUERY query);
  NtPDH_STATUS (*PdhAddCounterA)(NtPDH_HQUERY query, const char* path, NtDWORD_PTR userData, NtPDH_HCOUNTER* counter);
  NtPDH_STATUS (*PdhAddCounterW)(NtPDH_HQUERY query, const NtWCHAR* path, NtDWORD_PTR userData,
                                 NtPDH_HCOUNTER* counter);
  NtPDH_STATUS (*PdhRemoveCounter)(NtPDH_HCOUNTER counter);
  NtPDH_STATUS (*PdhGetRawCounterValue)(NtPDH_HCOUNTER counter, NtDWORD* type, void* value);
  NtPDH_STATUS (*PdhGetFormattedCounterValue)(NtPDH_HCOUNTER counter, NtDWORD format, NtDWORD* type, void* value);
  NtPDH_STATUS (*PdhEnumObjectItemsA)(const char* dataSource, const char* machine, const char* object, char* counters,
                                      NtDWORD* countersLength, char* instances, NtDWORD* instancesLength,
                                      NtDWORD detail, NtDWORD flags);
  NtPDH_STATUS (*PdhEnumObjectItemsW)(const NtWCHAR* dataSource, const NtWCHAR* machine, const NtWCHAR* object,
                                      NtWCHAR* counters, NtDWORD* countersLength, NtWCHAR* instances,
                                      NtDWORD* instancesLength, NtDWORD detail, NtDWORD flags);
  NtPDH_STATUS (*PdhMakeCounterPathA)(void* elements, char* path, NtDWORD* pathLength, NtDWORD flags);
  NtPDH_STATUS (*PdhMakeCounterPathW)(void* elements, NtWCHAR* path, NtDWORD* pathLength, NtDWORD flags);
  NtPDH_STATUS (*PdhGetCounterTimeBase)(NtPDH_HCOUNTER counter, NtLONGLONG* timeBase);
  NtPDH_STATUS (*PdhLookupPerfNameByIndexA)(const char* machine, NtDWORD index, char* name, NtDWORD* nameLength);
  NtPDH_STATUS (*PdhLookupPerfNameByIndexW)(const NtWCHAR* machine, NtDWORD index, NtWCHAR* name, NtDWORD* nameLength);
  // "kernel32.dll"
  NtBOOL (*GlobalMemoryStatusEx)(void* status);
  NtHANDLE (*CreateJobObjectA)(void* attributes, const char* name);
  NtHANDLE (*CreateJobObjectW)(void* attributes, const NtWCHAR* name);
  NtBOOL (*AssignProcessToJobObject)(NtHANDLE job, NtHANDLE process);
  NtBOOL (*GetProcessAffinityMask)(NtHANDLE process, NtDWORD_PTR* processMask, NtDWORD_PTR* systemMask);
  NtBOOL (*SetProcessAffinityMask)(NtHANDLE process, NtDWORD_PTR mask);
  NtBOOL (*GetLogicalProcessorInformation)(void* buffer, NtDWORD* length);
  NtBOOL (*GetNumaNodeProcessorMask)(NtBYTE node, NtULONGLONG* mask);
  NtBOOL (*GetNamedPipeClientComputerNameA)(NtHANDLE pipe, char* name, NtULONG nameLength);
  NtBOOL (*GetNamedPipeClientComputerNameW)(NtHANDLE pipe, NtWCHAR* name, NtULONG nameLength);
  NtBOOL (*GetNumaHighestNodeNumber)(NtULONG* highestNode);
  NtBOOL (*GetNumaNodeProcessorMaskEx)(NtUSHORT node, void* groupAffinity);
  NtBOOL (*GetLogicalProcessorInformationEx)(int relationship, void* buffer, NtDWORD* length);
  NtBOOL (*GetProcessGroupAffinity)(NtHANDLE process, NtUSHORT* groupCount, NtUSHORT* groups);
  NtDWORD (*GetMaximumProcessorCount)(NtWORD group);
  NtBOOL (*InitializeProcThreadAttributeList)(void* list, NtDWORD count, NtDWORD flags, NtSIZE_T* size);
  NtBOOL (*UpdateProcThreadAttribute)(void* list, NtDWORD flags, NtDWORD_PTR attribute, void* value, NtSIZE_T size,
                                      void* previousValue, NtSIZE_T* returnSize);
  void (*DeleteProcThreadAttributeList)(void* list);
  NtBOOL (*GetProcessHandleCount)(NtHANDLE process, NtDWORD* handleCount);
  void (*GetNativeSystemInfo)(NtSYSTEM_INFO* info);
  void (*GetSystemTimePreciseAsFileTime)(NtFILETIME* fileTime);
  // "QovAdrReb.dll": the maker's helper; frees what it can of the process's address space.
  NtDWORD (*NT_CleanAddressSpace)(NtDWORD flags);
  // "sfc.dll"
  NtBOOL (*SfcIsFileProtected)(NtHANDLE rpc, const NtWCHAR* fileName);
  // "iphlpapi.dll"
  NtDWORD (*GetNetworkParams)(void* fixedInfo, NtULONG* length);
  NtDWORD (*GetAdaptersInfo)(void* adapterInfo, NtULONG* length);
  // "wship6.dll"
  int (*getaddrinfo)(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res);
  void (*freeaddrinfo)(struct addrinfo* list);
  int (*getnameinfo)(const struct sockaddr* addr, socklen_t addrLength, char* host, NtDWORD hostSize, char* service,
                     NtDWORD serviceSize, int flags);
  char* (*gai_strerror)(int code);
};

inline constexpr int NT_LAZY_SLOT_COUNT = 71;
static_assert(sizeof(NtLazyImports) == NT_LAZY_SLOT_COUNT * sizeof(void*), "one pointer per slot");

extern NtLazyImports NtLazyImportTable;

// How the binders reach libraries: open by plain file name, look a function up, release. The default
// loader knows no library of the slots' names on this platform (they are Windows system libraries), so
// those slots give their fallbacks without loading anything.
struct NtLazyLoader {
  void* (*open)(const char* fileName);
  void* (*lookup)(void* library, const char* functionName);
  void (*close)(void* library);
};
// Replaces the loader (null restores the default). For tests.
void NtLazySetLoader(const NtLazyLoader* loader);
// Puts every slot back to its binder with its pending flag set. For tests.
void NtLazyResetForTests();

// Coarse and precise system time as FILETIME: the fallback and the bound function of the precise slot.
void nt_GetSystemTimeAsFileTime(NtFILETIME* fileTime);
void nt_GetSystemTimePreciseAsFileTime(NtFILETIME* fileTime);
// Fills the machine description (the fallback of GetNativeSystemInfo).
void nt_GetSystemInfo(NtSYSTEM_INFO* info);

// ---------------------------------------------------------------------------------------------------
// POSIX-like helpers.

// Seconds since 1970-01-01 UTC (64-bit: no 2038 cut-off) and microseconds.
struct NtTimeval {
  int64_t tv_sec;
  int32_t tv_usec;
};
// Bias (UTC minus local time) and daylight bias of the current time zone, in minutes.
struct NtTimezone {
  int32_t Bias;
  int32_t DaylightBias;
};

// The parent process id.
int nt_getppid();

// Fills the time through the precise-time slot, and the time-zone record when given. 0 on success.
int nt_gettimeofday(NtTimeval* tv, NtTimezone* tz);

// Replaces the last six characters ("XXXXXX") of `tmpl` in place by characters of A-Z and 0-9, creates
// the file exclusively (owner read and write, close-on-exec) and returns its descriptor, which stays the
// caller's handle to the file; -1 with errno set on failure (EINVAL for a bad template).
int nt_mkstemp(char* tmpl);

// Copies `count` bytes when they fit into `destinationSize` and returns 0; otherwise fills the whole
// destination with zeros and returns 34.
int memcpy_checked(void* destination, size_t destinationSize, const void* source, size_t count);

// Sleeps `milliseconds` (NT_INFINITE: for ever); a signal that wakes it early makes it sleep on for the
// rest. 0 when the time elapsed, 258 when a wake-up found the time already used up.
int nt_sleep_ms(NtDWORD milliseconds);

// Socket-side start-up, once per process. This platform has no socket start-up and no quality-of-service
// provider catalogue, so it takes the road of "quality of service not wanted": no protocol record is
// kept, no template is built, and it returns 0.
int nt_qos_init();
extern int nt_qos_done;
extern void* nt_qos_tcp_proto;  // always null here: sockets use the default provider
extern void* nt_qos_udp_proto;
extern char nt_qos_app_name[128];
extern char nt_qos_policy_locator[128];

// 1 when "NI_USEIPv6" is not set, 0 when it is (read once and cached).
int ni_ipv4_only();
// 1 when one of the addresses of `host` (a name or an address text) is an address of this computer.
int nt_is_local_address(const char* host);

// Built-in IPv4 name lookup with Winsock result codes: the fallbacks of the "wship6.dll" slots.
// nt_getaddrinfo's answer is one heap block, freed only by nt_freeaddrinfo_block.
int nt_getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res);
void nt_freeaddrinfo_block(struct addrinfo* list);
int nt_getnameinfo(const struct sockaddr* addr, socklen_t addrLength, char* host, NtDWORD hostSize, char* service,
                   NtDWORD serviceSize, int flags);
char* nt_gai_strerror(int code);

// The name lookup the network interface uses: getaddrinfo, getnameinfo and freeaddrinfo, bound
// once per process as one set, so that a list is always freed by the free of the lookup that
// made it. The system's own resolver comes first (on this platform the C library's, which is
// always there); then "wship6.dll" through the lazy loader, when it gives all three; last the
// built-in IPv4-only functions above. Safe to call from any thread.
inline constexpr int NT_ADDRINFO_GETADDRINFO = 0;
inline constexpr int NT_ADDRINFO_GETNAMEINFO = 1;
inline constexpr int NT_ADDRINFO_FREEADDRINFO = 2;
using NtGetaddrinfoFunc = int (*)(const char* node, const char* service, const struct addrinfo* hints,
                                  struct addrinfo** res);
using NtGetnameinfoFunc = int (*)(const struct sockaddr* addr, socklen_t addrLength, char* host, NtDWORD hostSize,
                                  char* service, NtDWORD serviceSize, int flags);
using NtFreeaddrinfoFunc = void (*)(struct addrinfo* list);
using NtAddrinfoEntry = void (*)();  // cast to the function type of its index before the call
// The entry point of the index (0, 1 or 2); null for any other index.
NtAddrinfoEntry nt_addrinfo_function(int index);
// Frees a list of the bound getaddrinfo through the bound freeaddrinfo (null is ignored).
void nt_freeaddrinfo(struct addrinfo* list);
// Where the bound set came from: "system", "wship6.dll" or "built-in" (binds when not yet bound).
const char* nt_addrinfo_source();
// Tests: forgets the set; the next binding skips the system's resolver when `systemResolver` is
// false, as if there were none.
void NtAddrinfoResetForTests(bool systemResolver);

// Test hooks. Null restores the real function.
struct NtMkstempHooks {
  int (*open)(const char* path, int flags, int mode);  // the exclusive create
  int64_t (*seed)();                                   // the value added to the process counter per call
};
void nt_mkstemp_set_hooks_for_tests(const NtMkstempHooks* hooks);
void nt_mkstemp_reset_counter_for_tests();

struct NtSleepHooks {
  int (*sleep)(NtDWORD milliseconds);  // 0 when the time elapsed, NT_WAIT_IO_COMPLETION when woken
  int64_t (*now_ms)();                 // a clock in milliseconds
};
void nt_sleep_set_hooks_for_tests(const NtSleepHooks* hooks);

#endif  // NTPORT_H
