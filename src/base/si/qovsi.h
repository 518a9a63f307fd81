// qovsi.h: the socket layer under the network interface.
//
// Every call works on one socket record SI_SOCK, returns a small positive SI_RC (0 success) and leaves
// the error number of a failure in the record. Error numbers are kept in the Winsock numbering
// (10004 WSAEINTR ... 11004 WSANO_DATA) and the layer's own 2048..2051: the platform's errno values are
// translated once, here, so the network interface compares and prints the numbers it was written for.
// Family codes are those of the record (2 IPv4, 23 IPv6, 1 local) and translated at the system call.
#ifndef QOVSI_H
#define QOVSI_H

#include <cstdint>
#include <vector>

typedef int SI_RC;

inline constexpr SI_RC SI_OK = 0;
inline constexpr SI_RC SI_EINVAL = 1;
inline constexpr SI_RC SI_EINVAL_SOCK = 2;
inline constexpr SI_RC SI_EINVAL_FAMI = 3;
inline constexpr SI_RC SI_EINVAL_OPT = 4;
inline constexpr SI_RC SI_EINTR = 5;
inline constexpr SI_RC SI_ESYSCALL = 6;
inline constexpr SI_RC SI_EADDR_NAVAIL = 7;
inline constexpr SI_RC SI_EPORT_INUSE = 8;
inline constexpr SI_RC SI_ECONN_REFUSE = 10;
inline constexpr SI_RC SI_ECONN_INPROG = 11;
inline constexpr SI_RC SI_ECONN_BROKEN = 12;
inline constexpr SI_RC SI_ETIMEOUT = 13;
inline constexpr SI_RC SI_EINTERN = 14;
inline constexpr SI_RC SI_ENOTIMPL = 15;
inline constexpr SI_RC SI_EMEMORY = 16;
inline constexpr SI_RC SI_EMFILE = 17;
inline constexpr SI_RC SI_ESENDV_ERROR0 = 18;  // SiSendV: failed with platform error 0 (no name)

// The layer's own error numbers.
inline constexpr int SI_ERR_FAMILY = 2048;
inline constexpr int SI_ERR_OPTION = 2049;
inline constexpr int SI_ERR_INTERNAL = 2050;
inline constexpr int SI_ERR_NOTIMPL = 2051;

// Winsock error numbers the layer produces.
inline constexpr int WSAEINTR = 10004;
inline constexpr int WSAEBADF = 10009;
inline constexpr int WSAEACCES = 10013;
inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEMFILE = 10024;
inline constexpr int WSAEWOULDBLOCK = 10035;
inline constexpr int WSAEINPROGRESS = 10036;
inline constexpr int WSAEALREADY = 10037;
inline constexpr int WSAENOTSOCK = 10038;
inline constexpr int WSAEDESTADDRREQ = 10039;
inline constexpr int WSAEMSGSIZE = 10040;
inline constexpr int WSAEPROTOTYPE = 10041;
inline constexpr int WSAENOPROTOOPT = 10042;
inline constexpr int WSAEPROTONOSUPPORT = 10043;
inline constexpr int WSAESOCKTNOSUPPORT = 10044;
inline constexpr int WSAEOPNOTSUPP = 10045;
inline constexpr int WSAEPFNOSUPPORT = 10046;
inline constexpr int WSAEAFNOSUPPORT = 10047;
inline constexpr int WSAEADDRINUSE = 10048;
inline constexpr int WSAEADDRNOTAVAIL = 10049;
inline constexpr int WSAENETDOWN = 10050;
inline constexpr int WSAENETUNREACH = 10051;
inline constexpr int WSAENETRESET = 10052;
inline constexpr int WSAECONNABORTED = 10053;
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAENOBUFS = 10055;
inline constexpr int WSAEISCONN = 10056;
inline constexpr int WSAENOTCONN = 10057;
inline constexpr int WSAESHUTDOWN = 10058;
inline constexpr int WSAETIMEDOUT = 10060;
inline constexpr int WSAECONNREFUSED = 10061;
inline constexpr int WSAEHOSTDOWN = 10064;
inline constexpr int WSAEHOSTUNREACH = 10065;
inline constexpr int WSATYPE_NOT_FOUND = 10109;
inline constexpr int WSAHOST_NOT_FOUND = 11001;
inline constexpr int WSATRY_AGAIN = 11002;
inline constexpr int WSANO_RECOVERY = 11003;
inline constexpr int WSANO_DATA = 11004;
inline constexpr int SI_E_FAIL = static_cast<int>(0x80004005u);

// Family and type codes of the record.
inline constexpr int SI_AF_UNIX = 1;
inline constexpr int SI_AF_INET = 2;
inline constexpr int SI_AF_INET6 = 23;
inline constexpr int SI_SOCK_STREAM = 1;
inline constexpr int SI_SOCK_DGRAM = 2;
inline constexpr int SI_SOCK_RAW = 3;

// Option levels and names in the layer's numbering.
inline constexpr int SI_SOL_SOCKET = 0xFFFF;
inline constexpr int SI_IPPROTO_TCP = 6;
inline constexpr int SI_IPPROTO_IPV6 = 41;
inline constexpr int SI_TCP_NODELAY = 1;
inline constexpr int SI_SO_REUSEADDR = 4;
inline constexpr int SI_SO_KEEPALIVE = 8;
inline constexpr int SI_SO_LINGER = 128;
inline constexpr int SI_SO_SNDBUF = 4097;
inline constexpr int SI_SO_RCVBUF = 4098;
inline constexpr int SI_SO_SNDLOWAT = 4099;
inline constexpr int SI_SO_RCVLOWAT = 4100;
inline constexpr int SI_SO_ERROR = 4103;
inline constexpr int SI_SO_EXCLUSIVEADDRUSE = -5;
inline constexpr int SI_IPV6_MULTICAST_IF = 9;
inline constexpr int SI_IPV6_MULTICAST_HOPS = 10;
inline constexpr int SI_IPV6_MULTICAST_LOOP = 11;
inline constexpr int SI_IPV6_ADD_MEMBERSHIP = 12;
inline constexpr int SI_IPV6_DROP_MEMBERSHIP = 13;
inline constexpr int SI_IPV6_V6ONLY = 27;

inline constexpr int SI_MSG_PEEK = 2;
inline constexpr int NI_INVALID_SOCK = -1;

// SI function codes (the numbers passed along with a failed SI_RC).
enum SiFuncCode {
  SI_FC_NONE = 0,
  SI_FC_INIT = 1,
  SI_FC_EXIT = 2,
  SI_FC_SOCKET = 3,
  SI_FC_CLOSE = 7,
  SI_FC_BIND = 8,
  SI_FC_BIND2 = 9,
  SI_FC_CONNECT = 13,
  SI_FC_CONNECT2 = 14,
  SI_FC_SEND = 15,
  SI_FC_SENDV = 16,
  SI_FC_RECV = 21,
  SI_FC_GETSOCKNAME = 29,
  SI_FC_GETPEERNAME = 31,
  SI_FC_GETSOCKOPT = 33,
  SI_FC_SETSOCKOPT = 35,
  SI_FC_SETBLOCKMODE = 38,
  SI_FC_SETCLOSEEXEC = 40,
  SI_FC_SELECT = 41,
  SI_FC_POLL = 42,
  SI_FC_PEEK = 43,
  SI_FC_PEEKPENDCONN = 44,
  SI_FC_SENDSOCKET = 45,
  SI_FC_RECVSOCKET = 46
};

// The socket record: four 32-bit ints.
struct SI_SOCK {
  int32_t socketNo;   // -1 for none
  int32_t family;     // 2, 23 or 1
  int32_t type;       // 1 stream, 2 datagram, 3 raw
  int32_t lastError;  // Winsock number or 2048..2051, 0 none
};
static_assert(sizeof(SI_SOCK) == 16);

// Value description of the option calls.
struct SI_SOCKOPT_VAL {
  void* value;  // the value (int or first byte, see SiSetSockOpt)
  union {
    int32_t length;    // multicast group options
    uint16_t* linger;  // SO_LINGER: seconds
  };
  uint32_t* ifIndex;  // multicast group options
};

// Socket mask: sorted socket numbers without duplicates (the capacity is the caller's).
inline constexpr int SI_FD_SETSIZE = 65536;
struct SI_MASK {
  std::vector<uint64_t> socks;
  uint32_t count() const { return static_cast<uint32_t>(socks.size()); }
  void clear() { socks.clear(); }
};

SI_RC SiInit(int* sysErr);
SI_RC SiExit();
SI_RC SiSocket(int family, int type, SI_SOCK* sock);
SI_RC SiClose(SI_SOCK* sock);
SI_RC SiBind(SI_SOCK* sock, const void* addr, int addrLen, const uint16_t* port);
SI_RC SiSendV(SI_SOCK* sock, const void* buf1, int len1, const void* buf2, int len2, int* sent);
// One send (MSG_NOSIGNAL): SI_ETIMEOUT would block, SI_EMEMORY no buffer space, SI_ECONN_BROKEN.
SI_RC SiSend(SI_SOCK* sock, const void* buf, int len, int* sent);
SI_RC SiRecv(SI_SOCK* sock, void* buf, int size, int flags, int* received);
// Looks without waiting (whatever the socket's mode) whether data is pending: one byte peeked, again
// when interrupted. SI_OK with *received 1 when data is pending, 0 when the peer has closed; else the
// failure with its Winsock number in the record (SI_ETIMEOUT: nothing pending).
SI_RC SiPeekPending(SI_SOCK* sock, int* received);
SI_RC SiGetSockName(SI_SOCK* sock, uint8_t* addr, uint16_t* port);
SI_RC SiGetPeerName(SI_SOCK* sock, uint8_t* addr, uint16_t* port);
SI_RC SiGetSockOpt(SI_SOCK* sock, int option, SI_SOCKOPT_VAL* val);
SI_RC SiSetSockOpt(SI_SOCK* sock, int level, int option, SI_SOCKOPT_VAL* val);
SI_RC SiSetBlockMode(SI_SOCK* sock, int blocking);
SI_RC SiSetCloseExec(SI_SOCK* sock);
// Connect one attempt: the record's family decides the address form (4 or 16 bytes). Would block puts
// the socket into the pending-connect set and gives SI_ECONN_INPROG.
SI_RC SiConnect(SI_SOCK* sock, const void* addr, int addrLen, uint16_t port);
// Receives a socket passed over a local stream connection (only local sockets can carry one).
SI_RC SiRecvSocket(SI_SOCK* sock, SI_SOCK* newSock);
// Passes the socket passed to the peer of a local stream connection: its 372-byte description (family
// and type in the socket layer's numbers) with the descriptor beside it.
SI_RC SiSendSocket(SI_SOCK* sock, const SI_SOCK* passed);

// Masks and waits.
uint64_t* SiMaskFind(uint64_t sock, SI_MASK* mask, uint32_t* pos);
void SiMaskAdd(const SI_SOCK* sock, SI_MASK* mask, uint32_t capacity);
int SiCmpSock(const void* a, const void* b);
// Any mask may be null. Time-out in ms, negative without limit.
SI_RC SiSelect(int nfds, SI_MASK* readMask, SI_MASK* writeMask, SI_MASK* exceptMask, int timeoutMs, int* readyCount,
               int* sysErr);
SI_RC SiPeek(SI_SOCK* sock, int mode, int timeoutMs);  // mode bit 1 readable, bit 2 writable
// Waits on one socket number for `events` (read 0x300: 0x100 normal, 0x200 band; write 0x10), after an
// interruption for the rest of the time-out. `*revents` gets the events seen in the same bits and also
// error 1, hang-up 2, not a socket 4; `*ready` 0 when the time ran out. SI_ESYSCALL with the Winsock
// number in `*sysErr` when the wait itself failed.
SI_RC SiPollOne(int socketNo, int events, int timeoutMs, int* revents, int* ready, int* sysErr);
SI_RC SiPeekPendConn(SI_SOCK* sock, int timeoutMs);
// Deadlines of calls that may wait more than once. A call with a time-out of `timeoutMs` (-1 no limit,
// 0 no waiting) fixes the moment it must end when it begins, and each of its waits gets the time left
// then: neither the work between waits nor a peer that keeps every single wait short can stretch it.
int64_t SiDeadline(int timeoutMs);  // monotonic milliseconds; 0 for a time-out of -1 or 0
// The time-out of the call's next wait: -1 and 0 as given, else the milliseconds left before the
// deadline, at most `timeoutMs` (0 once it has passed).
int SiTimeLeft(int64_t deadline, int timeoutMs);
// Membership of the connect masks (for tests and traces).
bool SiIsPendingConn(int socketNo);
bool SiIsBrokenConn(int socketNo);

// Texts.
char* SiErrorText(int number, char* buf);  // buf of 256 bytes
const char* SiErrorName(SI_RC rc);         // null for 9 and out of range
const char* SiSysCallName(int code);       // null above 46
const char* SiFuncName(int code);          // "(none)" for 0, "???" above 46

// Translation of a platform errno into the Winsock numbering (0 stays 0; unknown numbers keep their
// errno value).
int SiErrnoToWsa(int err);
// The same for a resolver code (EAI_*); EAI_SYSTEM takes errno.
int SiEaiToWsa(int eai);

// Test seam: the system calls of the layer. Null members keep the real call.
struct SiSysCalls {
  long (*send)(int fd, const void* buf, unsigned long len, int flags);
  long (*sendmsg)(int fd, const void* msg, int flags);
  long (*recv)(int fd, void* buf, unsigned long len, int flags);
  int (*connect)(int fd, const void* addr, unsigned addrLen);
  int (*bind)(int fd, const void* addr, unsigned addrLen);
  int (*poll)(void* fds, unsigned long count, int timeoutMs);  // the waits (struct pollfd records)
};
void SiSetSysCallsForTests(const SiSysCalls* calls);
// WSAPoll-available flag and NOPOLL handling of SiInit.
extern int si_poll_available;
extern int si_use_wsapoll_set;

#endif  // QOVSI_H
