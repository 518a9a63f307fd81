// nixx.cpp: the public calls of the network interface: raw and framed I/O on a handle, close, socket
// and address queries, status, the loopback query, password hiding for route strings, and the raw
// connect by host and service.
#include <cstdio>
#include <cstring>

#include "dptrc.h"
#include "ni_internal.h"

// The archiver's own road (time-stamp requests) asks for waits without limit; a silent server must end
// in an error, not a hang, so the raw calls wait at most this long for any one step.
int ni_road_timeout_ms = 120000;

namespace {
NI_NODEADDR g_loopback_cache = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1}};
bool g_loopback_pending = true;

// Records the violated condition as text and returns NIEINVAL, so a check can report and leave in
// one statement.
NI_RC ParamFail(const char* fn, const char* cond) {
  NiErrSet(__FILE__, __LINE__, NIEINVAL, NI_EINVAL_TEXT, "%s: parameter invalid (%s)", fn, cond);
  return NIEINVAL;
}

}  // namespace

void NiResetLoopbackForTests() {
  // Makes the next NiGetLoopbackAddr look up "localhost" again; the cached address itself is not
  // touched.
  g_loopback_pending = true;
}

namespace {
int RoadTimeout(int timeout) {
  // Any negative time-out, NI_BLOCK included, becomes the limit of 120000 ms by default; 0 and
  // 5000 pass unchanged.
  return timeout < 0 ? ni_road_timeout_ms : timeout;
}
}  // namespace

NI_RC NiRawWrite(NI_HDL hdl, const void* pData, int dataLen, int* pWritten) {
  const char* fn = "NiRawWrite";
  NIHDL* h = NiICheckHdl(hdl, fn);
  if (h == nullptr) return NIEINVAL;
  if (pData == nullptr) return ParamFail(fn, "pData == NULL");
  // Must come before the cast to uint32_t below, which would turn -1 into 4294967295. A length of
  // 0 is let through.
  if (dataLen < 0) return ParamFail(fn, "dataLen < 0");
  if (pWritten == nullptr) return ParamFail(fn, "pWritten == NULL");
  return NiIWrite(h, pData, static_cast<uint32_t>(dataLen), RoadTimeout(NI_BLOCK), NI_RAW_IO, pWritten);
}

NI_RC NiRawRead(NI_HDL hdl, void* pBuffer, int* pRead) {
  const char* fn = "NiRawRead";
  NIHDL* h = NiICheckHdl(hdl, fn);
  if (h == nullptr) return NIEINVAL;
  if (pBuffer == nullptr) return ParamFail(fn, "pBuffer == NULL && bufferLen != 0");
  if (pRead == nullptr) return ParamFail(fn, "pRead == NULL");
  // No length is passed in, so the caller's buffer must hold 8192 bytes.
  return NiIRead(h, pBuffer, 8192, RoadTimeout(NI_BLOCK), NI_RAW_IO, pRead);
}

// Unlike NiRawWrite, this hands the time-out on unchanged, so NI_BLOCK is not cut to the road
// limit.
NI_RC NiWrite(NI_HDL hdl, const void* pData, int dataLen, int timeout, uint8_t talkMode, int* pWritten) {
  const char* fn = "NiWrite";
  NIHDL* h = NiICheckHdl(hdl, fn);
  if (h == nullptr) return NIEINVAL;
  if (pData == nullptr && dataLen != 0) return ParamFail(fn, "pData == NULL");
  if (dataLen < 0) return ParamFail(fn, "dataLen < 0");
  if (pWritten == nullptr) return ParamFail(fn, "pWritten == NULL");
  // A null pointer is allowed with length 0; NiIWrite then gets the address of this byte, so it is
  // never handed a null pointer from here.
  static const uint8_t kEmpty = 0;
  return NiIWrite(h, pData != nullptr ? pData : &kEmpty, static_cast<uint32_t>(dataLen), timeout, talkMode, pWritten);
}

NI_RC NiRead(NI_HDL hdl, void* pBuffer, int bufferLen, int timeout, uint8_t talkMode, int* pRead) {
  const char* fn = "NiRead";
  NIHDL* h = NiICheckHdl(hdl, fn);
  if (h == nullptr) return NIEINVAL;
  if (pBuffer == nullptr && bufferLen != 0) return ParamFail(fn, "pBuffer == NULL && bufferLen != 0");
  if (bufferLen < 0) return ParamFail(fn, "bufferLen < 0");
  if (pRead == nullptr) return ParamFail(fn, "pRead == NULL");
  return NiIRead(h, pBuffer, bufferLen, timeout, talkMode, pRead);
}

NI_RC NiCloseHandle(NI_HDL hdl) {
  const char* fn = "NiCloseHandle";
  NIHDL* h = NiICheckHdl(hdl, fn);
  if (h == nullptr) return NIEINVAL;
  // Datagram handles are refused here before anything is released, so they remain open.
  if (h->mType == NI_DG_UNCONNECTED) return ParamFail(fn, "pHdl->mType == NI_DG_UNCONNECTED");
  if (h->mType == NI_DG_CONNECTED) return ParamFail(fn, "pHdl->mType == NI_DG_CONNECTED");
  return NiICloseHandle(h, 1);
}

// Hands out a copy of the structure: the socket number is the same, but later changes to the
// handle's own structure do not show in it. Listening and waiting handles are refused.
NI_RC NiGetSiSocket(NI_HDL hdl, SI_SOCK* pSocket) {
  const char* fn = "NiGetSiSocket";
  NIHDL* h = NiICheckHdl(hdl, fn);
  if (h == nullptr) return NIEINVAL;
  if (pSocket == nullptr) return ParamFail(fn, "pSocket == NULL");
  if (h->mType == NI_CONN_WAIT) return ParamFail(fn, "pHdl->mType == NI_CONN_WAIT");
  if (h->mType == NI_LISTEN) return ParamFail(fn, "pHdl->mType == NI_LISTEN");
  if (h->mType == NI_RI_LISTEN) return ParamFail(fn, "pHdl->mType == NI_RI_LISTEN");
  if (h->con.mSocket.socketNo == NI_INVALID_SOCK) return ParamFail(fn, "pHdl->con.mSocket.socketNo == NI_INVALID_SOCK");
  *pSocket = h->con.mSocket;
  return QOV_O_K;
}

NI_RC NiGetLoopbackAddr(NI_NODEADDR* pNodeAddr) {
  const char* fn = "NiGetLoopbackAddr";
  if (pNodeAddr == nullptr) return ParamFail(fn, "pNodeAddr == NULL");
  // The name is looked up once and later calls are answered from the cache, until
  // NiResetLoopbackForTests sets the flag again.
  if (g_loopback_pending) {
    NI_NODEADDR a = ni_any_addr;
    const NI_RC rc = NiIGetNodeAddr("localhost", &a);
    if (rc != QOV_O_K) DPTRC_ERR("%s: NiIGetNodeAddr failed (rc=%d)\n", fn, rc);
    g_loopback_cache = a;
    g_loopback_pending = false;
  }
  *pNodeAddr = g_loopback_cache;
  if (trc_level >= 3) {
    char t[NI_NODEADDR_STR_LEN];
    NiAddrToStr(pNodeAddr, t, sizeof(t));
    DPTRC_INFO(3, "%s: return %s\n", fn, t);
  }
  return QOV_O_K;
}

NI_RC NiHdlGetPeer(NI_HDL hdl, NI_NODEADDR* pNodeAddr, uint16_t* pServNo, char* pPath) {
  const char* fn = "NiHdlGetPeer";
  NIHDL* h = NiICheckHdl(hdl, fn);
  if (h == nullptr) return NIEINVAL;
  if (pServNo == nullptr) return ParamFail(fn, "pServNo == NULL");
  *pServNo = 0;
  if (h->mType == NI_LISTEN) return ParamFail(fn, "pHdl->mType == NI_LISTEN");
  if (h->mType == NI_RI_LISTEN) return ParamFail(fn, "pHdl->mType == NI_RI_LISTEN");
  uint16_t p = 0;
  // pNodeAddr and pPath may be null, since NiISolveSockAddr skips missing outputs. The port goes
  // through a local first, so on failure the caller keeps the 0 set above.
  const NI_RC rc = NiIGetPeerName(h, &h->con.mSocket, pNodeAddr, &p, pPath, 1);
  if (rc != QOV_O_K) return rc;
  *pServNo = ntohs_port(p);
  return QOV_O_K;
}

NI_RC NiHdlGetName(NI_HDL hdl, NI_NODEADDR* pNodeAddr, uint16_t* pServNo, char* pPath) {
  const char* fn = "NiHdlGetName";
  NIHDL* h = NiICheckHdl(hdl, fn);
  if (h == nullptr) return NIEINVAL;
  if (pServNo == nullptr) return ParamFail(fn, "pServNo == NULL");
  *pServNo = 0;
  uint16_t p = 0;
  // These types keep their socket in lis.mListenSock, not in con.mSocket. If that socket does not
  // exist yet, the call still succeeds, with port 0 and the address untouched.
  if ((h->mType & 0x0F) == 1) {
    if (pNodeAddr != nullptr && h->lis.mListenSock.socketNo != NI_INVALID_SOCK) {
      const NI_RC rc = NiIGetSockName(h, &h->lis.mListenSock, pNodeAddr, &p, nullptr, 1);
      if (rc != QOV_O_K) return rc;
    }
    if (pPath != nullptr) pPath[0] = '\0';
  } else {
    const NI_RC rc = NiIGetSockName(h, &h->con.mSocket, pNodeAddr, &p, pPath, 1);
    if (rc != QOV_O_K) return rc;
  }
  *pServNo = ntohs_port(p);
  return QOV_O_K;
}

NI_RC NiHdlGetStatus(NI_HDL hdl) {
  const char* fn = "NiHdlGetStatus";
  NIHDL* h = NiICheckHdl(hdl, fn);
  if (h == nullptr) return NIEINVAL;
  if (h->mType == NI_LISTEN) return ParamFail(fn, "pHdl->mType == NI_LISTEN");
  if (h->mType == NI_RI_LISTEN) return ParamFail(fn, "pHdl->mType == NI_RI_LISTEN");
  return NiIHdlGetStatus(h);
}

NI_RC NiHdlSetBlockmode(NI_HDL hdl, int blocking) {
  NIHDL* h = NiICheckHdl(hdl, "NiHdlSetBlockmode");
  if (h == nullptr) return NIEINVAL;
  return NiIBlockMode(h, blocking, 1);
}

NI_RC NiSecStr2(const char* pInStr, char* pSecStr, int bufferLen) {
  const char* fn = "NiSecStr2";
  if (pInStr == nullptr) return ParamFail(fn, "pInStr == NULL");
  if (pSecStr == nullptr) return ParamFail(fn, "pSecStr == NULL");
  const int inLen = static_cast<int>(std::strlen(pInStr));
  // The buffer must hold the whole input and its terminator, even if masking would shorten it.
  if (inLen >= bufferLen) {
    ParamFail(fn, "strlenU(pInStr) >= bufferLen");
    return NIETOO_SMALL;
  }
  // Counts the output bytes not needed for the rest of the input. It never drops below 0, which is
  // what keeps the copies inside the buffer.
  int spare = bufferLen - inLen - 1;
  const char* in = pInStr;
  char* out = pSecStr;
  for (;;) {
    const char* p = std::strstr(in, "/P/");
    const char* w = std::strstr(in, "/W/");
    // Takes whichever marker comes first, so passwords are masked from left to right.
    const char* m = p == nullptr ? w : (w == nullptr || p < w ? p : w);
    if (m == nullptr) break;
    const size_t head = static_cast<size_t>(m - in) + 3;
    std::memcpy(out, in, head);
    out += head;
    in += head;
    const char* end = std::strchr(in, '/');
    if (end == nullptr) end = in + std::strlen(in);
    spare += static_cast<int>(end - in);
    in = end;
    if (spare >= 3) {
      std::memcpy(out, "***", 3);
      out += 3;
      spare -= 3;
    }
  }
  std::strcpy(out, in);
  return QOV_O_K;
}

NI_RC NiRawHandle(const char* host, const char* service, int timeout, NI_HDL* pHdl) {
  const char* fn = "NiRawHandle";
  if (pHdl == nullptr) return ParamFail(fn, "pHdl == NULL");
  *pHdl = NI_INVALID_HDL;
  if (host == nullptr) return ParamFail(fn, "pHostName == NULL");
  if (service == nullptr) return ParamFail(fn, "pServName == NULL");
  NIHDL* h = nullptr;
  const NI_RC rc = NiBufIConnect(host, service, RoadTimeout(timeout), NI_RAW_IO, &h);
  // The handle number is handed out only on success; with any other code, NIECONN_PENDING
  // included, the caller keeps NI_INVALID_HDL.
  if (rc == QOV_O_K && h != nullptr) *pHdl = h->mHdl;
  return rc;
}
