// nihdl.cpp: the handle table nitab, handle numbers, states, creating and closing a handle.
//
// A handle number is the slot index shifted left by 3 with the slot's reuse count (0..7) below it, so a
// number kept after a close is refused once its slot has been handed out again. The free slots sit in
// an element table "NITAB_FREE" whose free list is LIFO: the slot closed last is used next.
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "dptrc.h"
#include "ni_internal.h"
#include "nibuf.h"
#include "qovft.h"
#include "qovplat.h"

// Keeps the table of network handles and takes a handle from creation to close. NiICreateHandle
// takes a free slot, gives it a new number and links it to the end of a chain; NiICheckHdl turns a
// number back into a pointer; NiICloseHandle ends SSL, buffer and sockets and then returns the
// slot. The free list and the chain are shared, and both functions change them under ni_hdl_mtx. A
// separate list with its own lock counts connections per reverse-invoke peer. The dump functions
// write the open handles to the trace, newest first.
NIHDL* nitab = nullptr;
int ni_max_handles = 0;
// Guards the free list and the mPrev/mNext chain. It is recursive, so a thread holding it may
// enter another function that takes it.
ThrRecMtx ni_hdl_mtx{0, -1, PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP, nullptr};
void* ni_free_table = nullptr;  // the FtTable inside ni_free_block
void* ni_free_block = nullptr;
NIHDL* ni_last_hdl = nullptr;
// Copied into mTrace when a handle is created, so a later change does not reach handles that
// already exist.
uint8_t ni_default_trace = 0;

namespace {
struct StateName {
  int state;
  const char* name;
};
constexpr StateName kStates[] = {{NI_FREE, "NI_FREE"},
                                 {NI_INITIAL_LIS, "NI_INITIAL_LIS"},
                                 {NI_INITIAL_RIL, "NI_INITIAL_RIL"},
                                 {NI_INITIAL_CON, "NI_INITIAL_CON"},
                                 {NI_LISTEN, "NI_LISTEN"},
                                 {NI_RI_LISTEN, "NI_RI_LISTEN"},
                                 {NI_CONN_WAIT, "NI_CONN_WAIT"},
                                 {NI_CONNECTED, "NI_CONNECTED"},
                                 {NI_ACCEPTED, "NI_ACCEPTED"},
                                 {NI_DG_CONNECTED, "NI_DG_CONNECTED"},
                                 {NI_DG_UNCONNECTED, "NI_DG_UNCONNECTED"}};

const char* LookupState(int state) {
  for (const StateName& s : kStates)
    if (s.state == state) return s.name;
  return nullptr;
}

// The reverse-invoke list: peers and their connection counts. Reverse invoke is not active, so
// nothing adds entries in the product; the close still gives back what a connection counted.
struct RiEntry {
  NI_NODEADDR addr;
  // Entries in use must stand before unused ones: RiUncount stops at the first entry with 0, while
  // NiIRiListCount merely skips it.
  uint8_t inUse;
  uint16_t connCount;
};
std::mutex g_riLock;
std::vector<RiEntry> g_riList;

// Lowers the count of the peer's entry, as far as the entries in use reach.
void RiUncount(const NI_NODEADDR& peer) {
  std::lock_guard<std::mutex> guard(g_riLock);
  for (RiEntry& e : g_riList) {
    if (e.inUse == 0) break;
    if (std::memcmp(e.addr.addr, peer.addr, sizeof(peer.addr)) == 0) {
      // A count of 0 stays 0, as lowering it would wrap the 16-bit value to 65535.
      if (e.connCount != 0) --e.connCount;
      break;
    }
  }
}

// The path a local socket is bound to; false when it has none (or is no local socket).
bool LocalSocketPath(const SI_SOCK& sock, char (&path)[sizeof(sockaddr_un::sun_path) + 1]) {
  sockaddr_un a{};
  socklen_t len = sizeof(a);
  int grc;
  do {
    grc = ::getsockname(sock.socketNo, reinterpret_cast<sockaddr*>(&a), &len);
  } while (grc != 0 && errno == EINTR);
  // An unbound local socket yields no path bytes, and a name that starts with a zero byte is no
  // file path; both give false.
  if (grc != 0 || a.sun_family != AF_UNIX || len <= offsetof(sockaddr_un, sun_path) || a.sun_path[0] == '\0')
    return false;
  // sun_path may be filled to its last byte without a terminator, so path is one byte longer and
  // gets its own.
  std::memcpy(path, a.sun_path, sizeof(a.sun_path));
  path[sizeof(a.sun_path)] = '\0';
  return true;
}

// The file of a local listen socket goes with the handle; one already gone is no failure.
void RemoveLocalSocketFile(NIHDL* pHdl, const SI_SOCK& sock) {
  char path[sizeof(sockaddr_un::sun_path) + 1];
  if (!LocalSocketPath(sock, path)) return;
  if (!PlatDeleteFile(path) && errno != ENOENT)
    DPTRC_ERR("%s: remove '%s' failed for hdl %d\n", "NiICloseHandle", path, pHdl->mHdl);
}

const char* SockTypeName(const SI_SOCK& s) {
  return s.type == 1 ? "STREAM" : s.type == 2 ? "DATAGRAM" : "INVALID";
}

// The own address of a socket as "address<sep>port", or the name the resolution gave when the port
// is 0 (a local socket: its path); false when nothing could be had.
bool OwnAddressText(NIHDL* pHdl, const SI_SOCK& s, char* out, size_t size) {
  if (s.socketNo == NI_INVALID_SOCK) return false;
  if (s.family == SI_AF_UNIX) {
    char path[sizeof(sockaddr_un::sun_path) + 1];
    if (!LocalSocketPath(s, path)) return false;
    std::snprintf(out, size, "%s", path);
    return true;
  }
  NI_NODEADDR a;
  uint16_t p = 0;
  char name[256] = "";
  SI_SOCK tmp = s;
  if (NiIGetSockName(pHdl, &tmp, &a, &p, name, 0) != QOV_O_K) return false;
  if (p == 0 && name[0] != '\0')
    std::snprintf(out, size, "%s", name);
  else
    NiIAddrPortText(&a, p, out, size);
  return true;
}

// A failure is mapped before the socket number is wiped, because the trace line prints that
// number. The wipe happens even after a failed close, so the handle cannot close the same number
// twice.
NI_RC CloseSock(NIHDL* pHdl, SI_SOCK* sock) {
  NI_RC rc = QOV_O_K;
  const SI_RC src = SiClose(sock);
  if (src != SI_OK)
    rc = NiIMapSiError(src, SI_FC_CLOSE, pHdl, sock, sock->lastError, nullptr, nullptr, nullptr, "NiICloseHandle",
                       __FILE__, __LINE__, 1);
  sock->socketNo = NI_INVALID_SOCK;
  return rc;
}
}  // namespace

const char* NiIStateName(int state) {
  const char* n = LookupState(state);
  return n != nullptr ? n : "INVALID";
}

// Changes the state and nothing else. Setting NI_FREE here would make NiICloseHandle take the
// handle as already closed and keep its slot, so that state is left to the close.
void NiISetState(NIHDL* pHdl, uint8_t state, const char* caller) {
  const char* n = LookupState(state);
  NI_HTRACE(pHdl, 2, "%s: state of hdl %d %s\n", caller, pHdl->mHdl, n != nullptr ? n : "???");
  pHdl->mType = state;
}

// The type must be one of the three initial states. On success the handle is stored in *ppHdl; on
// failure *ppHdl is left untouched.
NI_RC NiICreateHandle(NIHDL** ppHdl, uint8_t type) {
  if (ni_init_counter < 1) {
    const NI_RC rc = NiInit();
    if (rc != QOV_O_K) {
      DPTRC_INFO(1, "%s: NiInit failed (rc=%d)\n", "NiICreateHandle", rc);
      return rc;
    }
  }
  if (*ppHdl != nullptr) DPTRC_ERR("%s: *ppHdl should be NULL\n", "NiICreateHandle");
  if (ni_free_table == nullptr) {
    DPTRC_ERR("%s: nitab_free_hdl=NULL; niIsInitialized=%d\n", "NiICreateHandle", ni_init_counter);
    NI_ERR_REPORT(NIEINTERN, "internal error", "%s: handle table missing", "NiICreateHandle");
    return NIEINTERN;
  }
  NIHDL* h;
  {
    ThrRecMtxGuard g(&ni_hdl_mtx);
    const int32_t slot = FtTakeSlot(ni_free_table);
    // Slot value 0 means that no slot is free; the index into nitab comes from FtSlotIndex, not
    // from this value.
    if (slot == 0) {
      NiErrSet(__FILE__, __LINE__, NIEINVAL, NI_EINVAL_TEXT, "%s: no more free handles (%d)", "NiICreateHandle",
               ni_max_handles);
      return NIEINVAL;
    }
    const int index = FtSlotIndex(ni_free_table, slot);
    h = &nitab[index];
    // Saved before the memset wipes it, since the new number is derived from the old one.
    const NI_HDL old = h->mHdl;
    std::memset(h, 0, sizeof(*h));
    // Slot 5 last used as 42 (5 << 3 | 2) now becomes 43. After 47 the count wraps: (47 + 1) & 7
    // is 0, which gives 40. The count stays within the low three bits and so never touches the
    // index.
    h->mHdl = (index << 3) | ((old + 1) & 7);
    h->mType = type;
    h->mPrev = ni_last_hdl;
    if (ni_last_hdl != nullptr) ni_last_hdl->mNext = h;
    ni_last_hdl = h;
  }
  // The rest needs no lock for the slot, which is already off the free list and cannot be handed
  // to another create.
  h->mCreateTime = static_cast<int64_t>(std::time(nullptr));
  h->mTrace = ni_default_trace;
  h->mTrcFile = trc_file;
  h->mBlockMode = 1;
  h->mInTrafficControl = 0;
  h->mSSLState = 0;
  NiIMakeIPv4(&h->con.mPeerAddr, reinterpret_cast<const uint8_t*>("\0\0\0\0"));
  // The memset left 0 in the socket numbers, and 0 is a valid descriptor. Without NI_INVALID_SOCK,
  // closing a handle that never got a socket would close descriptor 0.
  switch (type) {
    case NI_INITIAL_LIS:
      h->lis.mListenSock.socketNo = NI_INVALID_SOCK;
      h->lis.mUdsSock.socketNo = NI_INVALID_SOCK;
      h->lis.mAcl = nullptr;
      break;
    case NI_INITIAL_RIL:
    case NI_INITIAL_CON:
      h->con.mSocket.socketNo = NI_INVALID_SOCK;
      h->lis.mListenSock.socketNo = NI_INVALID_SOCK;
      h->lis.mUdsSock.socketNo = NI_INVALID_SOCK;
      break;
    default: {
      NiErrSet(__FILE__, __LINE__, NIEINVAL, NI_EINVAL_TEXT, "%s: invalid type (%d)", "NiICreateHandle", type);
      // The slot goes back, so a bad call cannot drain the table.
      h->con.mSocket.socketNo = NI_INVALID_SOCK;
      h->lis.mListenSock.socketNo = NI_INVALID_SOCK;
      h->lis.mUdsSock.socketNo = NI_INVALID_SOCK;
      // A known state must replace the bad one first: if the bad type equalled NI_FREE,
      // NiICloseHandle would take the handle as closed and not return the slot.
      h->mType = NI_INITIAL_CON;
      NiICloseHandle(h, 0);
      return NIEINVAL;
    }
  }
  NI_HTRACE(h, 2, "%s: hdl %d state %s\n", "NiICreateHandle", h->mHdl, NiIStateName(type));
  *ppHdl = h;
  return QOV_O_K;
}

// Does not look for an existing entry. After adding a peer with 2 and again with 3, NiIRiListCount
// finds the first entry and returns 2.
void NiIRiListAdd(const NI_NODEADDR* peer, uint16_t connCount) {
  std::lock_guard<std::mutex> guard(g_riLock);
  g_riList.push_back(RiEntry{*peer, 1, connCount});
}

// A result of -1 means the peer has no entry, as opposed to an entry whose count is 0.
int NiIRiListCount(const NI_NODEADDR* peer) {
  std::lock_guard<std::mutex> guard(g_riLock);
  for (const RiEntry& e : g_riList)
    if (e.inUse != 0 && std::memcmp(e.addr.addr, peer->addr, sizeof(peer->addr)) == 0) return e.connCount;
  return -1;
}

void NiIRiListFree() {
  std::lock_guard<std::mutex> guard(g_riLock);
  // The swap also gives the memory back, whereas clear() would empty the list but keep its
  // capacity.
  std::vector<RiEntry>().swap(g_riList);
}

// pHdl must point into nitab. A failed socket close or the reverse-invoke error does not stop the
// slot from being returned, so the caller must drop the handle even when an error code comes back.
// With removeFile 1 the file of a local listen socket is deleted too.
NI_RC NiICloseHandle(NIHDL* pHdl, int removeFile) {
  NI_RC rc = QOV_O_K;
  const char* fn = "NiICloseHandle";
  if (pHdl->mType == NI_CONN_WAIT)
    NI_HTRACE(pHdl, 2, "%s: called for hdl %d while waiting for connection\n", fn, pHdl->mHdl);
  switch (pHdl->mType) {
    case NI_INITIAL_LIS:
    case NI_INITIAL_RIL:
    case NI_INITIAL_CON:
      NI_HTRACE(pHdl, 2, "%s: closing initial hdl %d\n", fn, pHdl->mHdl);
      break;
    case NI_LISTEN:
      NI_HTRACE(pHdl, 2, "%s: shutdown and close hdl %d/sock %d/UDS sock %d\n", fn, pHdl->mHdl,
                pHdl->lis.mListenSock.socketNo, pHdl->lis.mUdsSock.socketNo);
      break;
    case NI_RI_LISTEN:
      NI_HTRACE(pHdl, 2, "%s: shutdown and close pseudo listen hdl %d/sock %d\n", fn, pHdl->mHdl,
                pHdl->con.mSocket.socketNo);
      break;
    default:
      NI_HTRACE(pHdl, 2, "%s: shutdown and close hdl %d/sock %d\n", fn, pHdl->mHdl, pHdl->con.mSocket.socketNo);
      break;
  }
  if ((pHdl->mSSLState & NI_SSL_ACTIVE) != 0) NiISSLStopOnConn(pHdl);
  // The low four bits of the state choose the teardown: 1 for listen sockets, 2 for reverse
  // invoke, and other values are handled as connections.
  const int kind = pHdl->mType & 0x0F;
  if (kind == 1) {
    if (pHdl->lis.mAcl != nullptr) NiIAclDelete(pHdl);
    if (pHdl->lis.mListenSock.socketNo != NI_INVALID_SOCK) rc = CloseSock(pHdl, &pHdl->lis.mListenSock);
    if (pHdl->lis.mUdsSock.socketNo != NI_INVALID_SOCK) {
      // Must come before CloseSock, because the path is read from the open socket.
      if (removeFile == 1) RemoveLocalSocketFile(pHdl, pHdl->lis.mUdsSock);
      // The result is dropped, so rc tells only of the network socket; a failure here still
      // reaches the error information.
      CloseSock(pHdl, &pHdl->lis.mUdsSock);
    }
  } else if (kind == 2) {
    NiErrSet(__FILE__, __LINE__, NIEINTERN, "internal error", "%s: reverse invoke (RI) inactive",
             "NiIRiSrvCloseHandle");
    rc = NIEINTERN;
  } else {
    // The buffer is closed while the socket is still open, and its pointer is cleared below so
    // that nothing refers to it afterwards.
    if (pHdl->mBufHdl != nullptr) NiBufIClose(pHdl, pHdl->mBufHdl);
    if (pHdl->con.mRiCounted == 1) RiUncount(pHdl->con.mPeerAddr);
    pHdl->con.mRiCounted = 0;
    if (pHdl->con.mSocket.socketNo != NI_INVALID_SOCK) rc = CloseSock(pHdl, &pHdl->con.mSocket);
    pHdl->con.mPendDataLenToRead = 0;
    pHdl->con.mPendHdrLenToRead = 0;
    pHdl->con.mPendDataLenToWrite = 0;
    pHdl->con.mPendHdrLenToWrite = 0;
    pHdl->mBufHdl = nullptr;
    pHdl->mBufOps = nullptr;
  }
  if (pHdl->mInTrafficControl) NiITcDelHdl(pHdl);
  ThrRecMtxGuard g(&ni_hdl_mtx);
  // Tested under the lock so that a slot enters the free list once. A second closer finds NI_FREE
  // here, leaves list and chain alone and gets NIEINVAL.
  if (pHdl->mType != NI_FREE) {
    // mHdl must keep its value, because the next NiICreateHandle on this slot counts up from it.
    pHdl->mType = NI_FREE;
    const int index = static_cast<int>(pHdl - nitab);
    FtReturnSlot(ni_free_table, FtSlotOffset(ni_free_table, index));
    if (pHdl->mPrev != nullptr) pHdl->mPrev->mNext = pHdl->mNext;
    if (pHdl->mNext != nullptr) pHdl->mNext->mPrev = pHdl->mPrev;
    if (ni_last_hdl == pHdl) ni_last_hdl = pHdl->mPrev;
    pHdl->mPrev = pHdl->mNext = nullptr;
  } else {
    DPTRC_ERR("%s: hdl %d closed in the meantime; race? (old rc=%d)\n", fn, pHdl->mHdl, rc);
    rc = NIEINVAL;
  }
  return rc;
}

// Takes no lock, so the caller must make sure the handle stays open while it uses the pointer.
// When null is returned, the error information is already set.
NIHDL* NiICheckHdl(NI_HDL hdl, const char* caller) {
  if (hdl >= 0 && nitab != nullptr && (hdl >> 3) < ni_max_handles) {
    NIHDL* h = &nitab[hdl >> 3];
    // The whole number is compared, not just the slot: with slot 5 open as 43, a kept 42 has the
    // same index but is refused.
    if ((h->mType & 0xF0) != 0 && h->mHdl == hdl) return h;
  }
  char detail[128];
  std::snprintf(detail, sizeof(detail), "%s: invalid hdl %d", caller, hdl);
  ErrSetText(NI_COMPONENT, NI_VERSION, __FILE__, __LINE__, "%s", NIEINVAL, "%s", NI_EINVAL_TEXT, detail);
  // NI_INVALID_HDL is traced from level 2 on only, while another bad number is reported as an
  // error.
  if (hdl == NI_INVALID_HDL) {
    DPTRC_INFO(2, "%s\n", detail);
  } else {
    DPTRC_ERR("%s\n", detail);
  }
  return nullptr;
}

void NiIWalkNitab() {
  ThrRecMtxGuard g(&ni_hdl_mtx);
  for (NIHDL* h = ni_last_hdl; h != nullptr; h = h->mPrev) {
    // A close sets NI_FREE and unlinks the handle under one lock, so a free handle in the chain
    // means the links are wrong and cannot be followed further.
    if (h->mType == NI_FREE) {
      DPTRC_ERR("%s: NI-chain destroyed\n", "NiIWalkNitab");
      break;
    }
    NiIDumpHdl(h);
  }
}

const char* NiIFamilyName(const SI_SOCK* pSock) {
  switch (pSock->family) {
    case SI_AF_UNIX:
      return "LOCAL";
    case SI_AF_INET:
      return "IPv4";
    case SI_AF_INET6:
      return "IPv6";
    default:
      return "INVALID";
  }
}

int NiIDumpHdl(NIHDL* pHdl) {
  if (trc_level < 1) return 0;
  char tbuf[64] = "";
  const time_t t = static_cast<time_t>(pHdl->mCreateTime);
  // ctime_r ends its text with a newline, which is why the TIME field has none of its own in the
  // format below.
  ctime_r(&t, tbuf);
  const int kind = pHdl->mType & 0x0F;
  const bool listen = kind == 1;
  const SI_SOCK& lis = pHdl->lis.mListenSock;
  const SI_SOCK& uds = pHdl->lis.mUdsSock;
  const bool both = listen && lis.socketNo != NI_INVALID_SOCK && uds.socketNo != NI_INVALID_SOCK;
  // The first socket of the handle: the network listen socket, else the local one, else the connection's.
  const SI_SOCK& first = !listen ? pHdl->con.mSocket : lis.socketNo != NI_INVALID_SOCK ? lis : uds;
  char sockText[32], typeText[64];
  if (both) {
    std::snprintf(sockText, sizeof(sockText), "%d, %d", lis.socketNo, uds.socketNo);
    std::snprintf(typeText, sizeof(typeText), "%s %s %s", SockTypeName(lis), NiIFamilyName(&lis), NiIFamilyName(&uds));
  } else {
    std::snprintf(sockText, sizeof(sockText), "%d", first.socketNo);
    std::snprintf(typeText, sizeof(typeText), "%s %s", SockTypeName(first), NiIFamilyName(&first));
  }
  char local[200] = "-", localName[120] = "";
  if (kind == 2) {
    // A reverse-invoke listen handle shows what it stored.
    NiIAddrPortText(&pHdl->con.mPeerAddr, pHdl->con.mPeerServNo, local, sizeof(local));
  } else if (!OwnAddressText(pHdl, first, local, sizeof(local))) {
    std::snprintf(local, sizeof(local), "-");
  }
  if (both && !OwnAddressText(pHdl, uds, localName, sizeof(localName))) localName[0] = '\0';
  char remote[200] = "-";
  // The stored peer is printed in these three states only; otherwise REMOTE stays "-".
  if (pHdl->mType == NI_CONNECTED || pHdl->mType == NI_ACCEPTED || pHdl->mType == NI_DG_CONNECTED)
    NiIAddrPortText(&pHdl->con.mPeerAddr, pHdl->con.mPeerServNo, remote, sizeof(remote));
  const bool connected = pHdl->mType == NI_CONNECTED || pHdl->mType == NI_ACCEPTED;
  const bool buffered = connected && pHdl->mBufHdl != nullptr;
  // buffered already implies that mBufHdl is not null, so mFilter may be read after it.
  const bool filtered = buffered && pHdl->mBufHdl->mFilter != nullptr;
  char buf[512];
  // A report longer than 511 characters is cut at its end, so OPTIONS is the first line to be
  // lost.
  std::snprintf(buf, sizeof(buf),
                "\nHANDLE   = %-5d\nTIME     = %sSOCKET   = %s\nSTAT     = %s\nTYPE     = %s\nOUT      = %lu "
                "messages %lu bytes\nIN       = %lu messages %lu bytes\nLOCAL    = %s %s\nREMOTE   = %s\nOPTIONS  = "
                "%s%s%s\n",
                pHdl->mHdl, tbuf, sockText, NiIStateName(pHdl->mType), typeText,
                static_cast<unsigned long>(pHdl->con.mMsgsWritten), static_cast<unsigned long>(pHdl->con.mBytesWritten),
                static_cast<unsigned long>(pHdl->con.mMsgsRead), static_cast<unsigned long>(pHdl->con.mBytesRead),
                local, localName, remote, buffered ? "BUFFERED " : "", pHdl->mTrace ? "TRACE " : "",
                filtered ? "WQC" : "");
  ++trc_in_trace;
  DpTrc(pHdl->mTrcFile != nullptr ? pHdl->mTrcFile : trc_file, "%s", buf);
  --trc_in_trace;
  return 0;
}
