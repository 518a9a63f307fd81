// qovni.h: the network interface, public calls.
//
// Connections are named by handle numbers (NI_HDL): slot index << 3 | a 3-bit reuse count, so a number
// kept after its handle was closed is refused once the slot is used again. Calls return NI_RC: 0 or a
// negative code; failures also fill the process-wide error information (component
// "NI (network interface)").
#ifndef QOVNI_H
#define QOVNI_H

#include <cstdint>

#include "dptrc.h"
#include "qovsi.h"

typedef int NI_HDL;
typedef int NI_RC;

inline constexpr NI_HDL NI_INVALID_HDL = -1;
inline constexpr int NI_BLOCK = -1;  // time-out: no limit

// Return codes.
inline constexpr NI_RC QOV_O_K = 0;
inline constexpr NI_RC NIEINTERN = -1;
inline constexpr NI_RC NIEHOST_UNKNOWN = -2;
inline constexpr NI_RC NIESERV_UNKNOWN = -3;
inline constexpr NI_RC NIESERV_USED = -4;
inline constexpr NI_RC NIETIMEOUT = -5;
inline constexpr NI_RC NIECONN_BROKEN = -6;
inline constexpr NI_RC NIETOO_SMALL = -7;
inline constexpr NI_RC NIEINVAL = -8;
inline constexpr NI_RC NIECONN_REFUSED = -10;
inline constexpr NI_RC NIEPING = -11;
inline constexpr NI_RC NIECONN_PENDING = -12;
inline constexpr NI_RC NIEVERSION = -13;
inline constexpr NI_RC NIENOFREEPORT = -15;
inline constexpr NI_RC NIEMYHOST_VERIFY = -16;
inline constexpr NI_RC NIEWQC_FAILURE = -17;
inline constexpr NI_RC NIEOPCODE = -18;
inline constexpr NI_RC NIEQUE_FULL = -19;
inline constexpr NI_RC NIETOO_BIG = -20;
inline constexpr NI_RC NIEACCEPT = -21;
inline constexpr NI_RC NIEPASSED = -22;
inline constexpr NI_RC NIENO_ANSWER = -23;
inline constexpr NI_RC NIECALL = -24;
inline constexpr NI_RC NIEACLDENY = -25;
inline constexpr NI_RC NIEACLLOAD = -26;
inline constexpr NI_RC NIESSL_ERROR = -29;
inline constexpr NI_RC NIESSL_CONN_CLOSED = -30;
inline constexpr NI_RC NIESSL_BAD_QSSL_HDL = -31;
inline constexpr NI_RC NIESSL_BAD_AUTH_TYPE = -32;
inline constexpr NI_RC NIESSL_PEER_INFO_FAILED = -33;
inline constexpr NI_RC NIESSL_NO_CLIENT_CERT = -34;
inline constexpr NI_RC NIESSL_NO_SERVER_CERT = -35;
inline constexpr NI_RC NIESSL_NO_SSL3_REQUEST = -36;
inline constexpr NI_RC NIESSL_SERVER_CERT_MISMATCH = -37;
inline constexpr NI_RC NIESSL_PSE_ERROR = -38;
inline constexpr NI_RC NIESSL_CRED_NOT_FOUND = -39;
inline constexpr NI_RC NIESSL_BAD_TARGET_NAME = -40;
inline constexpr NI_RC NIESSL_BAD_MATCH_TYPE = -41;
inline constexpr NI_RC NIESSL_BAD_MATCH_VALUE = -42;
inline constexpr NI_RC NIEROUT_HOST_UNKNOWN = -90;
inline constexpr NI_RC NIEROUT_SERV_UNKNOWN = -91;
inline constexpr NI_RC NIEROUT_CONN_REFUSED = -92;
inline constexpr NI_RC NIEROUT_INTERN = -93;
inline constexpr NI_RC NIEROUT_PERM_DENIED = -94;
inline constexpr NI_RC NIEROUT_CONN_BROKEN = -95;
inline constexpr NI_RC NIEROUT_VERSION = -96;
inline constexpr NI_RC NIEROUT_CANCELED = -97;
inline constexpr NI_RC NIEROUT_SHUTDOWN = -98;
inline constexpr NI_RC NIEROUT_INFO_DENIED = -99;
inline constexpr NI_RC NIEROUT_OVERFLOW = -100;
inline constexpr NI_RC NIEROUT_MODE_DENIED = -101;
inline constexpr NI_RC NIEROUT_NOCLIENT = -102;
inline constexpr NI_RC NIEROUT_EXTERN = -103;
inline constexpr NI_RC NIEROUT_WQC_FAILURE = -104;

// Talk modes.
inline constexpr uint8_t NI_MESG_IO = 0;
inline constexpr uint8_t NI_RAW_IO = 1;
inline constexpr uint8_t NI_ROUT_IO = 2;

// A node address: 16 bytes in IPv6 order, IPv4 held as ::ffff:a.b.c.d.
struct NI_NODEADDR {
  uint8_t addr[16];
};
static_assert(sizeof(NI_NODEADDR) == 16);

inline constexpr int NI_NODEADDR_STR_LEN = 46;
inline constexpr int NI_IPv4ADDR_STR_LEN = 16;
inline constexpr int NI_ADDRMASK_STR_LEN = 92;
inline constexpr int NI_MAX_HDLS = 2048;

// Start and release (counted).
NI_RC NiInit();
NI_RC NiInit3(int maxHandles);
void NiExit();

// Connect to a host (or route string) and service in raw talk mode; timeout in ms, NI_BLOCK no limit.
NI_RC NiRawHandle(const char* host, const char* service, int timeout, NI_HDL* pHdl);
NI_RC NiRawWrite(NI_HDL hdl, const void* pData, int dataLen, int* pWritten);
// Reads at most 8192 bytes. NIECONN_BROKEN: the peer closed the connection.
NI_RC NiRawRead(NI_HDL hdl, void* pBuffer, int* pRead);
NI_RC NiCloseHandle(NI_HDL hdl);
NI_RC NiGetSiSocket(NI_HDL hdl, SI_SOCK* pSocket);
NI_RC NiGetLoopbackAddr(NI_NODEADDR* pNodeAddr);
// Ports in host byte order; the path (108 bytes) may be null.
NI_RC NiHdlGetPeer(NI_HDL hdl, NI_NODEADDR* pNodeAddr, uint16_t* pServNo, char* pPath);
NI_RC NiHdlGetName(NI_HDL hdl, NI_NODEADDR* pNodeAddr, uint16_t* pServNo, char* pPath);
NI_RC NiHdlGetStatus(NI_HDL hdl);
NI_RC NiHdlSetBlockmode(NI_HDL hdl, int blocking);
// Binds a TLS session of the TLS layer (started for the non-blocking calls) to a connection handle:
// from now on the handle's reads and writes go through the session, and closing the handle ends
// it. ioState and qsslRc are what the session's start reported.
NI_RC NiHdlSetSslSession(NI_HDL hdl, void* session, int ioState, int qsslRc);
NI_RC NiSecStr2(const char* pInStr, char* pSecStr, int bufferLen);

// Framed and raw I/O with a time-out and talk mode (the general form of NiRawWrite/NiRawRead).
NI_RC NiWrite(NI_HDL hdl, const void* pData, int dataLen, int timeout, uint8_t talkMode, int* pWritten);
NI_RC NiRead(NI_HDL hdl, void* pBuffer, int bufferLen, int timeout, uint8_t talkMode, int* pRead);
// Connect to a node address and port (network byte order); NIECONN_PENDING leaves a usable handle.
NI_RC NiConnectAddr(const NI_NODEADDR* pAddr, uint16_t portNet, int timeout, NI_HDL* pHdl);

// Return-code names and texts.
const char* NiIErrorName(NI_RC rc, CTrcHandle trc = nullptr);
const char* NiIErrorText(NI_RC rc);

// Node addresses and their texts.
NI_RC NiAddrToStr(const NI_NODEADDR* pNodeAddr, char* pNodeAddrStr, int bufferLen);
NI_RC NiAddrMaskToStr(const NI_NODEADDR* pNodeAddr, const NI_NODEADDR* pNodeAddrMask, char* pNodeAddrStr);
NI_RC NiStrToAddr(const char* pNodeAddrStr, NI_NODEADDR* pNodeAddr);
NI_RC NiStrToAddrMask(const char* pNodeAddrStr, NI_NODEADDR* pNodeAddr, NI_NODEADDR* pNodeAddrMask, int* pFlag);

// The TLS layer's calls that a handle with a session reads and writes through; installed by the TLS
// layer once it exists (null until then: a handle never carries a session).
struct NiSslHooks {
  int (*writeNB)(void* session, const void* buf, int len, int timeout, int* ioState, int* written);
  int (*readNB)(void* session, void* buf, int len, int flags, int timeout, uint8_t* byte, int* ioState, int* read);
  int (*sessionDone)(void* session);
  int (*lastError)(void* session, int* rc, const char** name, const char** descr);
  const char* (*errorName)(int qsslRc);  // the name of a TLS-layer code (may be null)
  const char* (*errorText)(int qsslRc);  // its description, null for a code the layer does not know (may be null)
};
void NiSetSslHooks(const NiSslHooks* hooks);

#endif  // QOVNI_H
