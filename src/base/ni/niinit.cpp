// niinit.cpp: start-up, shut-down and configuration of the network interface, and the counted public
// start and release.
#include <cstdlib>
#include <cstring>

#include "dptrc.h"
#include "ni_internal.h"
#include "qovft.h"

// Counts the open starts. NiInit3 raises it and NiExit lowers it; in NiExit the step from 1 to 0
// runs NiIExit. NiIInit and NiIExit work on process-wide state: the handle table nitab, its free
// table, the two addresses and the settings read from the environment. A further start while the
// count is positive therefore keeps the table size and settings of the first.
int ni_init_counter = 0;
int ni_ip_mode = 0;
// IPv4-mapped form: bytes 10 and 11 are 0xFF and the last four bytes hold the IPv4 address, here
// 0.0.0.0. NiIInit zeroes all 16 bytes, which is the IPv6 any address, when it keeps IPv6 on.
NI_NODEADDR ni_any_addr = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0}};
NI_NODEADDR ni_loopback_addr = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1}};
uint32_t ni_sock_buf_size = 32768;
int ni_connect_restriction = 0;
int ni_link_local_flags = 0;
char ni_uds_path_template[108] = "";
int ni_buf_write_mode_off = 0;

extern void* ni_free_table;
extern void* ni_free_block;
extern NIHDL* ni_last_hdl;

namespace {
constexpr NI_NODEADDR kAny4 = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0}};
constexpr NI_NODEADDR kLoop4 = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1}};
// Set only after SiInit has succeeded, so CleanUp and NiIExit pair each successful SiInit with one
// SiExit.
bool g_si_started = false;

// A decimal number with optional sign, stopping at the first non-digit; no number reads as 0.
long ReadNumber(const char* text) {
  return std::strtol(text, nullptr, 10);
}

// Undoes a start that fails midway. free accepts null, so it can run whichever of the two blocks
// exist. It leaves the host/serv buffers alone; NiIInit releases those itself when it has created
// them.
void CleanUp() {
  std::free(ni_free_block);
  ni_free_block = nullptr;
  ni_free_table = nullptr;
  std::free(nitab);
  nitab = nullptr;
  ni_max_handles = 0;
  ni_last_hdl = nullptr;
  if (g_si_started) {
    SiExit();
    g_si_started = false;
  }
}

// IPv4-mapped addresses and ::1 both pass this test, while a link local fe80:: address does not,
// so the caller needs a closer look only at the ones that pass.
bool IsZero8(const NI_NODEADDR& a) {
  for (int i = 0; i < 8; ++i)
    if (a.addr[i] != 0) return false;
  return true;
}
}  // namespace

// The mode is a set of bits: 4 stands for IPv6, so 6 means both families and 2 IPv4 alone. A mode
// already set is kept, and NiIExit puts it back to 0 so that the next start decides again.
// QOV_IPv6_ACTIVE takes precedence; NI_USEIPv6 counts by being present, whatever its value.
void NiISetIPProtoUsage() {
  if (ni_ip_mode != 0) return;
  ni_ip_mode = 2;
  const char* v = std::getenv("QOV_IPv6_ACTIVE");
  if (v != nullptr) {
    // Text without a leading number reads as 0 and selects 2. A value such as 5 is reported and
    // leaves the 2 set above.
    const long n = ReadNumber(v);
    if (n == 0)
      ni_ip_mode = 2;
    else if (n == 1)
      ni_ip_mode = 6;
    else
      DPTRC_ERR("%s: invalid value '%s' for QOV_IPv6_ACTIVE [0,1]\n", "NiISetIPProtoUsage", v);
  } else if (std::getenv("NI_USEIPv6") != nullptr) {
    ni_ip_mode = 6;
  }
}

NI_RC NiIInit(int maxHandles) {
  const char* fn = "NiIInit";
  if (nitab != nullptr) {
    DPTRC_WARN("%s: NI already initialized (%p)\n", fn, static_cast<void*>(nitab));
    NiIWalkNitab();
  }
  int sysErr = 0;
  const SI_RC src = SiInit(&sysErr);
  if (src != SI_OK)
    return NiIMapSiError(src, SI_FC_INIT, nullptr, nullptr, sysErr, nullptr, nullptr, nullptr, fn, __FILE__, __LINE__,
                         1);
  g_si_started = true;
  ni_max_handles = maxHandles;
  nitab = static_cast<NIHDL*>(std::calloc(static_cast<size_t>(maxHandles), sizeof(NIHDL)));
  if (nitab == nullptr) {
    NI_ERR_REPORT(NIEINTERN, "internal error", "%s: malloc failed for %d bytes", fn,
                  static_cast<int>(maxHandles * sizeof(NIHDL)));
    CleanUp();
    return NIEINTERN;
  }
  DPTRC_INFO(2, "%s: allocated nitab (%d at %p)\n", fn, maxHandles, static_cast<void*>(nitab));
  // The free table lives in one block of the size FtBlockSize gives for this number of handles.
  // FtInit builds it there and hands back ni_free_table, so only the block is freed later and the
  // table pointer is just cleared.
  const size_t blockSize = static_cast<size_t>(FtBlockSize(maxHandles, 4));
  ni_free_block = std::calloc(1, blockSize);
  if (ni_free_block == nullptr) {
    NI_ERR_REPORT(NIEINTERN, "internal error", "%s: malloc failed for %d bytes", fn, static_cast<int>(blockSize));
    CleanUp();
    return NIEINTERN;
  }
  const int frc = FtInit(ni_free_block, "NITAB_FREE", nullptr, maxHandles, 4, &ni_free_table);
  if (frc != 0) {
    NI_ERR_REPORT(NIEINTERN, "internal error", "%s: FtInit failed (rc=%d)", fn, frc);
    CleanUp();
    return NIEINTERN;
  }
  if (const char* v = std::getenv("QOV_CONNECT_RESTRICTION"); v != nullptr) {
    if (std::strcmp(v, "LOCAL") == 0) {
      ni_connect_restriction = 1;
      DPTRC_INFO(2, "%s: restrict connect to local addresses\n", fn);
    } else {
      DPTRC_ERR("%s: invalid value '%s' for QOV_CONNECT_RESTRICTION\n", fn, v);
    }
  }
  if (const char* v = std::getenv("QOV_NI_HANDLE_LINK_LOCAL_ADDR"); v != nullptr) {
    const long n = ReadNumber(v);
    // The value is used as two bits: 3 turns on both behaviours, 0 neither. Anything outside 0 to
    // 3 is reported and the setting stays as it was.
    if (n >= 0 && n <= 3) {
      ni_link_local_flags = static_cast<int>(n);
      if ((n & 1) != 0) DPTRC_INFO(1, "%s: handle 169.254.x.x/16 as link local address\n", fn);
      if ((n & 2) != 0) DPTRC_INFO(1, "%s: suppress link local addresses\n", fn);
    } else {
      DPTRC_ERR("%s: invalid value '%s' for QOV_NI_HANDLE_LINK_LOCAL_ADDR\n", fn, v);
    }
  }
  NiISetIPProtoUsage();
  // IPv6 stays on only if the host has both an IPv6 address and ::1. If either is missing, the
  // mode falls back to 2 and the start goes on with IPv4.
  if ((ni_ip_mode & 4) != 0) {
    constexpr int kCap = 200;
    NI_NODEADDR addrs[kCap];
    uint8_t markers[kCap];
    std::memset(addrs, 0, sizeof(addrs));
    std::memset(markers, 0, sizeof(markers));
    int count = 0;
    const NI_RC lrc = ni_local_addr_func(addrs, markers, kCap, 1, &count);
    if (lrc != QOV_O_K) {
      DPTRC_ERR("%s: failed to read local adresses (rc=%d)\n", fn, lrc);
      CleanUp();
      return lrc;
    }
    // The reported count can exceed the array, so it is cut to the capacity before the loop
    // indexes by it.
    if (count > kCap) {
      DPTRC_WARN("%s: found more than %d (%d) local address\n", fn, kCap, count);
      count = kCap;
    }
    bool haveV6 = false, haveLoop = false;
    for (int i = 0; i < count; ++i) {
      if (markers[i] != 1) continue;
      const NI_NODEADDR& a = addrs[i];
      // A non-zero upper half rules out both an IPv4-mapped address and ::1. With a zero upper
      // half, mapped addresses are skipped, ::1 counts as the loopback, and others such as ::2
      // count as IPv6.
      if (!IsZero8(a)) {
        haveV6 = true;
        continue;
      }
      if (NiIIsIPv4(&a)) continue;
      static constexpr uint8_t kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
      if (std::memcmp(a.addr, kLoop6, 16) == 0)
        haveLoop = true;
      else
        haveV6 = true;
    }
    // Both addresses change together, so the any address and the loopback address belong to the
    // same family.
    if (haveV6 && haveLoop) {
      std::memset(ni_loopback_addr.addr, 0, 16);
      ni_loopback_addr.addr[15] = 1;
      std::memset(ni_any_addr.addr, 0, 16);
    } else {
      if (!haveV6)
        DPTRC_ERR("%s: no IPv6 address configured, IPv6 will not be initialized\n", fn);
      else
        DPTRC_ERR("%s: no IPv6 localhost address '::1' configured, IPv6 will not be initialized\n", fn);
      ni_ip_mode = 2;
    }
  }
  // True only when this call created the host/serv buffers. NIECALL means they existed before, and
  // then a later failure must leave them in place.
  bool ownCaches = false;
  {
    int siErr = 0;
    const NI_RC crc = NiIHSBufInit(&siErr);
    if (crc == NIECALL) {
      DPTRC_INFO(2, "%s: host/serv bufs already initialized\n", fn);
    } else if (crc != QOV_O_K) {
      DPTRC_ERR("%s: failed to create host/serv bufs (rc=%d)\n", fn, crc);
      CleanUp();
      return crc;
    } else {
      ownCaches = true;
    }
  }
  {
    const NI_RC lrc = NiILHInit();
    if (lrc == NIECALL) {
      DPTRC_WARN("%s: localhost structures already initialized\n", fn);
    } else if (lrc != QOV_O_K) {
      DPTRC_ERR("%s: NiLHInit failed (rc=%d)\n", fn, lrc);
      if (ownCaches) NiIHSBufExit();
      CleanUp();
      return lrc;
    }
  }
  if (const char* v = std::getenv("NI_SOCK_BUF_SIZE"); v != nullptr) {
    DPTRC_INFO(1, "%s: NI_SOCK_BUF_SIZE %s\n", fn, v);
    const long n = ReadNumber(v);
    // The first character is checked because ReadNumber gives 0 for text without a number, and 0
    // is an accepted size: without the check, "abc" would set the buffer size to 0. "64k" passes
    // and reads as 64.
    if (v[0] >= '0' && v[0] <= '9' && n >= 0 && n <= 10000000) {
      ni_sock_buf_size = static_cast<uint32_t>(n);
      DPTRC_INFO(1, "%s: set socket buffer size to %u\n", fn, ni_sock_buf_size);
    } else {
      DPTRC_WARN("%s: ignore value of NI_SOCK_BUF_SIZE, valid range 0 - %u\n", fn, 10000000u);
    }
  }
  if (maxHandles > SI_FD_SETSIZE)
    DPTRC_WARN("%s: FD_SETSIZE (%d) < NI_FD_SETSIZE (%d)\n", fn, SI_FD_SETSIZE, maxHandles);
  std::strcpy(ni_uds_path_template, "/tmp/.qovstream%d");
  return QOV_O_K;
}

NI_RC NiIExit() {
  if (ni_init_counter > 0 && nitab != nullptr) {
    ThrRecMtxGuard g(&ni_hdl_mtx);
    for (int i = 0; i < ni_max_handles; ++i)
      if (nitab[i].mType != NI_FREE) NiICloseHandle(&nitab[i], 1);
  }
  NiIHSBufExit();
  NI_RC rc = QOV_O_K;
  if (g_si_started) {
    SiExit();
    g_si_started = false;
  }
  NiILHExit();
  NiIRiListFree();
  std::free(ni_free_block);
  ni_free_block = nullptr;
  ni_free_table = nullptr;
  if (nitab != nullptr) DPTRC_INFO(2, "%s: free nitab %p\n", "NiIExit", static_cast<void*>(nitab));
  std::free(nitab);
  nitab = nullptr;
  ni_max_handles = 0;
  ni_last_hdl = nullptr;
  // NiISetIPProtoUsage decides only while the mode is 0, and NiIInit rewrites the addresses only
  // for IPv6. Without these resets a later IPv4 start would keep the IPv6 addresses.
  ni_ip_mode = 0;
  ni_loopback_addr = kLoop4;
  ni_any_addr = kAny4;
  // Settings read at start come back to their defaults, so the next start reads them afresh.
  ni_connect_restriction = 0;
  ni_link_local_flags = 0;
  ni_sock_buf_size = 32768;
  return rc;
}

NI_RC NiInit() {
  return NiInit3(NI_MAX_HDLS);
}

// The first start sets the count to 1 before NiIInit runs and puts it back to 0 on failure, so a
// failed start needs no NiExit. While the count is positive, a call only adds to it and its
// maxHandles has no effect.
NI_RC NiInit3(int maxHandles) {
  if (ni_init_counter < 1) {
    // One NiExit too many leaves the count at -1. That is reported here, and the call then
    // proceeds as a first start with the count at 1.
    if (ni_init_counter < 0) DPTRC_ERR("%s: NI initialization counter negative (%d)\n", "NiInit3", ni_init_counter);
    ni_init_counter = 1;
    const NI_RC rc = NiIInit(maxHandles);
    if (rc != QOV_O_K) {
      ni_init_counter = 0;
      return rc;
    }
    if (std::getenv("NIBUF_NEW_WRITE_FLAG_MODE_OFF") != nullptr) {
      ni_buf_write_mode_off = 1;
      DPTRC_INFO(1, "NiBufIInit: Write-Mode switched off\n");
    }
    return QOV_O_K;
  }
  if (ni_max_handles == maxHandles) {
    DPTRC_INFO(2, "%s: NI already initialized (init=%d;cur=%d)\n", "NiInit3", ni_init_counter, ni_max_handles);
  } else {
    DPTRC_INFO(1, "%s: NI already initialized; param 'maxHandles' ignored (init=%d;par=%d;cur=%d)\n", "NiInit3",
               ni_init_counter, maxHandles, ni_max_handles);
  }
  ++ni_init_counter;
  if (ni_init_counter % 1000 == 0)
    DPTRC_ERR("%s: called %d times, probably missing NiExit call\n", "NiInit3", ni_init_counter);
  if (ni_init_counter < 0) {
    DPTRC_ERR("%s: reset NI initialization counter\nplease check for wrong usage of NiInit/NiExit\n", "NiInit3");
    ni_init_counter = 1;
  }
  return QOV_O_K;
}

// Decides by the count before the decrement: 1 shuts down, 3 leaves 2 users, and 0 or less
// releases nothing and leaves a negative count, which the next NiInit3 corrects.
void NiExit() {
  const int old = ni_init_counter;
  --ni_init_counter;
  if (old == 1) {
    NiIExit();
  } else if (old <= 0) {
    DPTRC_INFO(1, "%s: NI library already released (%d)\n", "NiExit", ni_init_counter);
  } else {
    DPTRC_INFO(2, "%s: NI library still in use (%d)\n", "NiExit", ni_init_counter);
  }
}

void NiResetLoopbackForTests();

void NiResetForTests() {
  NiResetLoopbackForTests();
  if (ni_init_counter > 0) {
    // Setting the count to 1 makes a single NiExit release everything, however many starts are
    // open.
    ni_init_counter = 1;
    NiExit();
  }
  ni_init_counter = 0;
  // Runs even if nothing was started, so the settings and addresses are back at their defaults in
  // every case.
  NiIExit();
  // NiInit3 only ever sets this flag to 1 and NiIExit does not touch it, so it is cleared here.
  ni_buf_write_mode_off = 0;
}
