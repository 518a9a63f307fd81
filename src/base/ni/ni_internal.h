// ni_internal.h: private to the network interface (src/base/ni): the handle record and table, the
// internal operations the public calls are built from, and the process-wide configuration.
// Tests include it to reach the internal operations; no other subsystem does.
#ifndef NI_INTERNAL_H
#define NI_INTERNAL_H

#include <bit>
#include <cstdint>
#include <ctime>
#include <string>

#include "errinfo.h"
#include "qovni.h"
#include "qovthr.h"

// Handle states (mType): high nibble "usable", low nibble the kind.
enum NI_HDL_STATE : uint8_t {
  NI_FREE = 0,
  NI_INITIAL_LIS = 1,
  NI_INITIAL_RIL = 2,
  NI_INITIAL_CON = 3,
  NI_LISTEN = 17,
  NI_RI_LISTEN = 34,
  NI_CONN_WAIT = 52,
  NI_CONNECTED = 53,
  NI_ACCEPTED = 54,
  NI_DG_CONNECTED = 71,
  NI_DG_UNCONNECTED = 72,
};

inline constexpr const char* NI_COMPONENT = "NI (network interface)";
inline constexpr int NI_VERSION = 40;
inline constexpr const char* NI_EINVAL_TEXT = "internal error\n(this retcode should be handled by caller of NI-layer)";

struct NIBUFHDL;
typedef int QSSL_HDL_ID;

// NIHDL::mSSLState: bit flags of the handle's TLS session (0: no session).
enum NiSslState : uint8_t {
  NI_SSL_ACTIVE = 1,      // a session is attached
  NI_SSL_WANT_READ = 2,   // the session waits to read from the peer
  NI_SSL_WANT_WRITE = 4,  // the session has bytes to write
  NI_SSL_CONNECTED = 8,   // the handshake has finished
  NI_SSL_WANT_IO = NI_SSL_WANT_READ | NI_SSL_WANT_WRITE,
  NI_SSL_ALL = NI_SSL_ACTIVE | NI_SSL_WANT_IO | NI_SSL_CONNECTED,
  NI_SSL_UP = NI_SSL_ACTIVE | NI_SSL_CONNECTED,       // an idle session after its handshake
  NI_SSL_UP_WRITING = NI_SSL_UP | NI_SSL_WANT_WRITE,  // the same with bytes still to write
};

struct NIHDL {
  NIHDL* mPrev;
  NIHDL* mNext;
  NIHDL* mTcPrev;
  NIHDL* mTcNext;
  NI_HDL mHdl;
  uint8_t mType;
  uint8_t mSSLState;
  uint8_t mBlockMode;
  uint8_t mTrace;
  CTrcHandle mTrcFile;
  int64_t mCreateTime;
  uint8_t mSockOptPostponed;
  uint8_t mInTrafficControl;
  // connection handles
  struct Con {
    NI_NODEADDR mPeerAddr;
    uint16_t mPeerServNo;  // network byte order
    SI_SOCK mSocket;
    int mPendDataLenToRead;
    uint8_t mPendHdrLenToRead;
    uint8_t mHdrToRead[4];
    int mPendDataLenToWrite;
    uint8_t mPendHdrLenToWrite;
    uint8_t mHdrToWrite[4];
    uint8_t mVersionWanted;
    uint8_t mRiCounted;
    uint8_t mPingCheck;
    int mWaitCount;
    uint64_t mBytesWritten;
    uint64_t mBytesRead;
    int mMsgsWritten;
    int mMsgsRead;
    void* mSSLHandle;  // the TLS session bound to the connection, null for none
  } con;
  // listen handles
  struct Lis {
    SI_SOCK mListenSock;
    SI_SOCK mUdsSock;
    void* mAcceptBufInit;
    void* mAcl;
  } lis;
  NIBUFHDL* mBufHdl;
  void* mBufOps;
  uint32_t mReadLenLimit;
};

// Process-wide state.
extern NIHDL* nitab;
extern int ni_max_handles;
extern int ni_init_counter;
extern ThrRecMtx ni_hdl_mtx;
extern int ni_ip_mode;                // 0 undecided, 2 IPv4, 6 IPv4 and IPv6
extern NI_NODEADDR ni_any_addr;       // ::ffff:0.0.0.0 or ::
extern NI_NODEADDR ni_loopback_addr;  // ::ffff:127.0.0.1 or ::1
extern uint32_t ni_sock_buf_size;     // bit 0x40000000: forced
extern int ni_highest_socket;
extern int ni_connect_restriction;
extern int ni_link_local_flags;
extern uint8_t ni_default_trace;
extern char ni_uds_path_template[108];
extern int ni_win_major;

// Port byte order: network (big-endian) to host and back.
inline constexpr uint16_t ntohs_port(uint16_t v) {
  return std::endian::native == std::endian::big ? v : static_cast<uint16_t>((v >> 8) | (v << 8));
}
inline constexpr uint16_t htons_port(uint16_t v) {
  return ntohs_port(v);
}

inline constexpr uint32_t NI_SOCK_BUF_FORCED = 0x40000000u;

// Error report helpers (the pattern of the interface): set the error information and trace.
void NiErrSet(const char* module, int line, int rc, const char* text, const char* detailFmt, ...)
    __attribute__((format(printf, 5, 6)));
#define NI_ERR_REPORT(rc, text, ...) NiErrSet(__FILE__, __LINE__, (rc), (text), __VA_ARGS__)
// A trace line at level lvl, or at level swLvl for a handle with its own trace switch.
#define NI_HTRACE_AT(h, lvl, swLvl, ...)                               \
  do {                                                                 \
    const int lv_ = ((h) != nullptr && (h)->mTrace) ? (swLvl) : (lvl); \
    if (trc_level >= lv_) {                                            \
      ++trc_in_trace;                                                  \
      DpTrc(trc_file, __VA_ARGS__);                                    \
      --trc_in_trace;                                                  \
    }                                                                  \
  } while (0)
// A trace line at level n, or at level 1 for a handle with its own trace switch.
#define NI_HTRACE(h, lvl, ...) NI_HTRACE_AT(h, lvl, 1, __VA_ARGS__)

// The reverse-invoke list (never filled in the product: reverse invoke is not active). Add puts an
// entry in use with its connection count; Count gives the count of the peer's entry, -1 for none;
// Free empties the list (shut-down).
void NiIRiListAdd(const NI_NODEADDR* peer, uint16_t connCount);
int NiIRiListCount(const NI_NODEADDR* peer);
void NiIRiListFree();

// Handles (table and records).
// Ends the buffered mode of a handle (its queues and record); the handle stays open.
void NiBufIClose(NIHDL* pHdl, NIBUFHDL* pBufHdl);
NI_RC NiICreateHandle(NIHDL** ppHdl, uint8_t type);
NI_RC NiICloseHandle(NIHDL* pHdl, int removeFile);
const char* NiIStateName(int state);
void NiISetState(NIHDL* pHdl, uint8_t state, const char* caller);
// The handle check of the public calls: the record, or null after the NIEINVAL report.
NIHDL* NiICheckHdl(NI_HDL hdl, const char* caller);

// Errors.
NI_RC NiIMapSiError(SI_RC siRc, int funcCode, NIHDL* pHdl, SI_SOCK* pSock, int sysErr, const char* extra,
                    const void* peerSockAddr, const uint16_t* peerPort, const char* func, const char* module, int line,
                    int errLevel);

// Sockets and addresses.
NI_RC NiIInitSocket(NIHDL* pHdl, SI_SOCK* pSock);
NI_RC NiIMakeSockAddr(NIHDL* pHdl, SI_SOCK* pSock, const NI_NODEADDR* pAddr, uint16_t port, uint8_t* out, int* outLen);
NI_RC NiISolveSockAddr(NIHDL* pHdl, SI_SOCK* pSock, const uint8_t* addr, uint16_t port, int ask, int peer,
                       NI_NODEADDR* pAddr, uint16_t* pPort, char* pPath);
NI_RC NiIGetSockName(NIHDL* pHdl, SI_SOCK* pSock, NI_NODEADDR* pAddr, uint16_t* pPort, char* pPath, int report);
NI_RC NiIGetPeerName(NIHDL* pHdl, SI_SOCK* pSock, NI_NODEADDR* pAddr, uint16_t* pPort, char* pPath, int report);
void NiIAppendPortSep(char* text, size_t size);
const char* NiIFamCode(int family);
const char* NiITypeCode(int type);
// Address text with separator and decimal port ("10.1.2.3:80", "::1.80").
void NiIAddrPortText(const NI_NODEADDR* pAddr, uint16_t portNet, char* out, size_t size);
bool NiIIsIPv4(const NI_NODEADDR* pAddr);
void NiIMakeIPv4(NI_NODEADDR* pAddr, const uint8_t* four);
// Writes a trace line whose format holds "%%s" for the peer address text (placeholder substitution,
// never a second formatting pass over outside text).
void NiITracePeerAddr(NIHDL* pHdl, int names, int level, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
void NiITraceAddr(const NI_NODEADDR* pAddr, const uint16_t* pPort, int names, CTrcHandle trc, int level,
                  const char* fmt, ...) __attribute__((format(printf, 6, 7)));
void NiITraceSockAddr(NIHDL* pHdl, SI_SOCK* pSock, const uint8_t* addr, uint16_t port, int ask, int peer, int names,
                      int level, const char* fmt, ...) __attribute__((format(printf, 9, 10)));

// Connect and waits.
NI_RC NiIConnect(const NI_NODEADDR* pAddr, uint16_t port, int afFlags, int timeout, NIHDL** ppHdl);
NI_RC NiIConnectSocket(NIHDL* pHdl, const NI_NODEADDR* pAddr, uint16_t port, int timeout, int errLevel);
NI_RC NiICheckPendConnection(NIHDL* pHdl, int timeout, int setState);
NI_RC NiIPeek(NIHDL* pHdl, int mode, int timeout);
// Bind (port in network order; 0xFFFF searches a free port of 10000..65000 downwards).
NI_RC NiIBind(NIHDL* pHdl, const NI_NODEADDR* pAddr, uint16_t* pPort);
// The local interface the calling thread's connects leave from (null: any, the default).
NI_RC NiISetLocalInterface(const NI_NODEADDR* pAddr);
NI_RC NiIBindSocket(NIHDL* pHdl, SI_SOCK* pSock, const NI_NODEADDR* pAddr, uint16_t* pPort, int report);
void NiIResetLastPortForTests();
NI_RC NiISelect(SI_MASK* readMask, SI_MASK* writeMask, int timeout);

struct NiPollFd {
  int64_t fd;
  int16_t events;
  int16_t revents;
};
// Events in the Winsock bits: read 0x300, write 0x10; returned also error 1, hang-up 2, invalid 4.
NI_RC NiIPoll(NiPollFd* pfd, int timeout);
void NiITracePollFds(const NiPollFd* pfd, const char* label);

// I/O.
NI_RC NiIWrite(NIHDL* pHdl, const void* pData, uint32_t dataLen, int timeout, uint8_t talkMode, int* pWritten);
NI_RC NiIRead(NIHDL* pHdl, void* pBuffer, int bufferLen, int timeout, uint8_t talkMode, int* pRead);
const char* NiITalkModeName(uint8_t mode);

// Control.
NI_RC NiIBlockMode(NIHDL* pHdl, int blocking, int onlyWhenChanged);
NI_RC NiISetSockOpt(NIHDL* pHdl, int option, SI_SOCKOPT_VAL* val, const char* valueText);
const char* NiISockOptName(int option);
NI_RC NiIHdlGetStatus(NIHDL* pHdl);
NI_RC NiITcDelHdl(NIHDL* pHdl);

// Start-up and shut-down.
NI_RC NiIInit(int maxHandles);
NI_RC NiIExit();
void NiISetIPProtoUsage();
// Local address list for the IPv6 check: fills up to capacity, count gets the total.
typedef NI_RC (*NiLocalAddrFunc)(NI_NODEADDR* addrs, uint8_t* markers, int capacity, int includeLinkLocal, int* count);
extern NiLocalAddrFunc ni_local_addr_func;

// Local check.
NI_RC NiILHInit();
bool NiILocalCheck(const NI_NODEADDR* pAddr);
NI_RC NiIAclDelete(NIHDL* pHdl);
// The trace of a resolver result at level 3 ("addrinfo of '%s':" and one line per entry).
void NiPTraceAddrInfo(const struct addrinfo* list, const char* name);
void NiILHExit();

// Name services and caches.
NI_RC NiIHSBufInit(int* siErr);
void NiIHSBufExit();
bool NiIHSBufExists();
NI_RC NiIGetNodeAddr(const char* host, NI_NODEADDR* pAddr);
NI_RC NiIGetHostName(const NI_NODEADDR* pAddr, char* out, CTrcHandle trc);
NI_RC NiIGetServNo(const char* service, uint16_t* pPort);
NI_RC NiIGetServName(uint16_t portNet, char* out, CTrcHandle trc);
NI_RC NiISetHostInvalid(const char* host, CTrcHandle trc);
NI_RC NiPGetHostByName(const char* host, int ipv4Only, NI_NODEADDR* addrs, int* count, char* nameBuf);
NI_RC NiPGetHostByAddr(const NI_NODEADDR* pAddr, int numeric, char* name, int size);
NI_RC NiPGetServByName(const char* service, uint16_t* pPort, int report);
NI_RC NiPGetServByPort(uint16_t portNet, char* name, int report);
// Normal-mode reverse lookups that fill the caches (the front asks cache-only); mode as the caches'.
NI_RC NiITestHostName(const NI_NODEADDR* pAddr, char* out, int mode);
NI_RC NiITestServName(uint16_t portNet, char* out, int mode);
// The listing of the host cache (host true) or the service cache in format 1..3, one line per entry.
NI_RC NiICacheListing(bool host, int format, std::string* out);
// Cache operations nothing in the system calls (diagnostics): resize (host or service cache), flush,
// setting a host entry (entry type 0, 1, 2, 4, 8 or 12; stamp 0 = now), the slow-lookup limit with
// its microsecond clock (null: the day clock), and a trace line of an operating-system service entry.
NI_RC NiICacheSetIndexSize(bool host, int entries);
NI_RC NiICacheFlush(bool host);
NI_RC NiISetHostEntry(const char* name, const char* addrText, unsigned type, int64_t stamp);
void NiICacheSetLookupLimit(int ms, int64_t (*timeFunc)());
struct servent;
void NiISrvTraceEntry(const struct servent* entry, int level);

// Resolver seam (getaddrinfo / getnameinfo / freeaddrinfo); null restores the platform's.
struct addrinfo;
struct sockaddr;
struct NiResolver {
  int (*getaddrinfo)(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res);
  int (*getnameinfo)(const struct sockaddr* sa, unsigned salen, char* host, unsigned hostlen, char* serv,
                     unsigned servlen, int flags);
  void (*freeaddrinfo)(struct addrinfo* res);
};
void NiPSetResolverForTests(const NiResolver* r);

// TLS hooks.
NI_RC NiISSLStopOnConn(NIHDL* pHdl);
NI_RC NiISetSslErrorInErrInfo(NIHDL* pHdl, unsigned line);
// The error information of a TLS-layer code with its name and description (no name: an unknown code).
void NiISetSslRcInErrInfo(int qsslRc, const char* name, const char* descr, unsigned line);
NI_RC NiISSLWritePending(NIHDL* pHdl, int timeout, const char* caller, unsigned line);
NI_RC NiISSLReadPending(NIHDL* pHdl, const char* caller, unsigned line);
// Answers a keep-alive probe with NI_PONG (message framing).
NI_RC NiICheck(NIHDL* pHdl);
NI_RC NiISSLRcToNiRc(int qsslRc);
const char* NiSSLIStatStr(NIHDL* pHdl);
NI_RC NiISSLSetState(NIHDL* pHdl, int ioState, int qsslRc, int stop, const char* caller, unsigned line);
NI_RC NiISSLCheckState(NIHDL* pHdl, const char* caller, unsigned line);
extern NiSslHooks ni_ssl_hooks;

// Routes (the plain-host road of the raw connect).
NI_RC NiBufIAddRouteEntry(const char* host, const char* service, const char* password, uint8_t* route);
NI_RC NiBufIHostToRoute(const char* host, const char* service, uint8_t* route);  // route: 10024 bytes
NI_RC NiBufIRouteGetNext(const uint8_t* route, uint32_t* pOffset, NI_NODEADDR* pAddr, uint16_t* pPort, int* pIndex);
NI_RC NiBufIConnect(const char* host, const char* service, int timeout, uint8_t talkMode, NIHDL** ppHdl);

// Diagnostics.
void NiIWalkNitab();
int NiIDumpHdl(NIHDL* pHdl);
const char* NiIFamilyName(const SI_SOCK* pSock);

// The finite wait that the raw calls use on the archiver's own road (ms); tests lower it.
extern int ni_road_timeout_ms;

// Test support: resets the process-wide state after a test shut the interface down.
void NiResetForTests();

#endif  // NI_INTERNAL_H
