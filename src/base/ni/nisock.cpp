// nisock.cpp: the socket of a handle (creation and standard options) and the conversion between node
// addresses with ports and the socket layer's address form, with the address trace lines.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "dptrc.h"
#include "ni_internal.h"

// Highest socket number NiIInitSocket has seen. It is only raised there, and stays as it is when
// that function closes a socket of an invalid type.
int ni_highest_socket = 0;

namespace {
// Set by the first NiIMakeSockAddr call, so the byte order is examined once per process.
bool g_byte_order_traced = false;

// Sets an int socket option, repeating on SI_EINTR.
SI_RC SetOpt(SI_SOCK* s, int level, int option, int value) {
  SI_SOCKOPT_VAL val{};
  val.value = &value;
  SI_RC rc;
  do {
    rc = SiSetSockOpt(s, level, option, &val);
  } while (rc == SI_EINTR);
  return rc;
}

// The result arrives through val.value, which points straight at the caller's int. An interrupted
// call is repeated, as in SetOpt.
SI_RC GetOpt(SI_SOCK* s, int option, int* value) {
  SI_SOCKOPT_VAL val{};
  val.value = value;
  SI_RC rc;
  do {
    rc = SiGetSockOpt(s, option, &val);
  } while (rc == SI_EINTR);
  return rc;
}
}  // namespace

const char* NiIFamCode(int family) {
  return family == SI_AF_UNIX ? "UD" : family == SI_AF_INET ? "I4" : family == SI_AF_INET6 ? "I6" : "??";
}

const char* NiITypeCode(int type) {
  return type == SI_SOCK_STREAM ? "ST" : type == SI_SOCK_DGRAM ? "DG" : "??";
}

void NiIAppendPortSep(char* text, size_t size) {
  const bool ipv6 = std::strchr(text, '.') == nullptr && std::strchr(text, ':') != nullptr;
  const size_t l = std::strlen(text);
  if (l + 1 < size) {
    text[l] = ipv6 ? '.' : ':';
    text[l + 1] = '\0';
  }
}

void NiIAddrPortText(const NI_NODEADDR* pAddr, uint16_t portNet, char* out, size_t size) {
  char a[NI_ADDRMASK_STR_LEN];
  if (NiAddrToStr(pAddr, a, sizeof(a)) != QOV_O_K) std::snprintf(a, sizeof(a), "???");
  std::snprintf(out, size, "%s", a);
  NiIAppendPortSep(out, size);
  const size_t l = std::strlen(out);
  std::snprintf(out + l, size - l, "%u", static_cast<unsigned>(ntohs_port(portNet)));
}

namespace {
// Writes the second stage of an address trace: the "%s" left by the first stage gets the text.
void TraceWithAddress(CTrcHandle trc, int level, const char* stage, const char* addrText) {
  std::string line;
  bool placed = false;
  for (const char* p = stage; *p != '\0'; ++p) {
    if (!placed && p[0] == '%' && p[1] == 's') {
      line += addrText;
      placed = true;
      ++p;
    } else {
      line += *p;
    }
  }
  // The nesting counter and the entry level are global, so both are put back after the call;
  // otherwise later trace lines would run with this line's values.
  ++trc_in_trace;
  const int saved = trc_entry_level;
  trc_entry_level = level;
  // The finished line is passed as an argument and not as the format, so a percent sign in a host
  // name or path is printed and not interpreted.
  DpTrc(trc != nullptr ? trc : trc_file, "%s", line.c_str());
  trc_entry_level = saved;
  --trc_in_trace;
}

}  // namespace

void NiITracePeerAddr(NIHDL* pHdl, int names, int level, const char* fmt, ...) {
  // A handle with mTrace set lowers the needed level to 1, so its lines appear at trace level 1
  // even when the caller asked for 2 or 3.
  const int lv = pHdl != nullptr && pHdl->mTrace ? 1 : level;
  if (trc_level < lv) return;
  char stage[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(stage, sizeof(stage), fmt, ap);
  va_end(ap);
  stage[255] = '\0';
  char addrText[400];
  if (pHdl == nullptr) {
    std::snprintf(addrText, sizeof(addrText), "-");
  } else if (names) {
    char host[256], serv[32];
    NiIGetHostName(&pHdl->con.mPeerAddr, host, trc_file);
    NiIGetServName(pHdl->con.mPeerServNo, serv, trc_file);
    std::snprintf(addrText, sizeof(addrText), "%s", host);
    // The separator is chosen while the buffer holds the host text alone; the service name is
    // added afterwards and cannot influence the choice.
    NiIAppendPortSep(addrText, sizeof(addrText));
    std::strncat(addrText, serv, sizeof(addrText) - std::strlen(addrText) - 1);
  } else {
    NiIAddrPortText(&pHdl->con.mPeerAddr, pHdl->con.mPeerServNo, addrText, sizeof(addrText));
  }
  // The first stage turned "%%s" into "%s"; the address goes in its place as plain text.
  TraceWithAddress(trc_file, lv, stage, addrText);
}

// Creates the socket if pSock has none, otherwise applies the settings to the one it has. Family
// and type must be filled in beforehand, and pHdl must not be null because the traces read it.
// Only a failed creation or an invalid type makes the call fail; a failing option is at most
// reported, and the socket stays usable.
NI_RC NiIInitSocket(NIHDL* pHdl, SI_SOCK* pSock) {
  const char* fn = "NiIInitSocket";
  bool isNew = false;
  if (pSock->socketNo == NI_INVALID_SOCK) {
    SI_RC rc;
    do {
      rc = SiSocket(pSock->family, pSock->type, pSock);
    } while (rc == SI_EINTR);
    if (rc != SI_OK) {
      char txt[256];
      DPTRC_ERR("%s: SiSocket failed (sirc=%d; %s; %s; errno=%d: %s)\n", fn, rc, NiIFamCode(pSock->family),
                NiITypeCode(pSock->type), pSock->lastError, SiErrorText(pSock->lastError, txt));
      NiIMapSiError(rc, SI_FC_SOCKET, pHdl, pSock, pSock->lastError, nullptr, nullptr, nullptr, fn, __FILE__, __LINE__,
                    1);
      // Marks the structure as having no socket, so that a later call tries the creation again.
      pSock->socketNo = NI_INVALID_SOCK;
      return NIEINTERN;
    }
    isNew = true;
  }
  if (pSock->socketNo > ni_highest_socket) ni_highest_socket = pSock->socketNo;
  // Close-on-exec keeps programs started from this process from inheriting the connection and
  // holding it open.
  if (SiSetCloseExec(pSock) != SI_OK)
    NiIMapSiError(pSock->lastError == WSAENOTSOCK ? SI_EINVAL_SOCK : SI_ESYSCALL, SI_FC_SETCLOSEEXEC, pHdl, pSock,
                  pSock->lastError, nullptr, nullptr, nullptr, fn, __FILE__, __LINE__, 1);
  int rcv = 0, snd = 0;
  // The setting carries a flag bit next to the size, so the bit is masked out first. With 65536
  // and no flag, a current buffer of 32768 is raised and one of 131072 is kept; with the flag both
  // are set to 65536.
  const uint32_t minSize = ni_sock_buf_size & ~NI_SOCK_BUF_FORCED;
  const bool forced = (ni_sock_buf_size & NI_SOCK_BUF_FORCED) != 0;
  if (pSock->family != SI_AF_UNIX) {
    for (int opt : {SI_SO_RCVBUF, SI_SO_SNDBUF}) {
      int* cur = opt == SI_SO_RCVBUF ? &rcv : &snd;
      const char* name = opt == SI_SO_RCVBUF ? "SO_RCVBUF" : "SO_SNDBUF";
      SI_RC rc = GetOpt(pSock, opt, cur);
      if (rc != SI_OK) {
        NiIMapSiError(rc, SI_FC_GETSOCKOPT, pHdl, pSock, pSock->lastError, name, nullptr, nullptr, fn, __FILE__,
                      __LINE__, 1);
        // Without the current size there is nothing to compare with the minimum, so this buffer is
        // left alone and the loop goes on to the other one.
        continue;
      }
      if ((minSize != 0 || forced) && (static_cast<uint32_t>(*cur) < minSize || forced)) {
        rc = SetOpt(pSock, SI_SOL_SOCKET, opt, static_cast<int>(minSize));
        if (rc != SI_OK)
          NiIMapSiError(rc, SI_FC_SETSOCKOPT, pHdl, pSock, pSock->lastError, name, nullptr, nullptr, fn, __FILE__,
                        __LINE__, 1);
      }
    }
    // Turning V6ONLY off lets an IPv6 socket carry IPv4 traffic too, through addresses of the form
    // ::ffff:a.b.c.d. The result is not looked at, so a refusal goes unnoticed here.
    if (pSock->family == SI_AF_INET6) SetOpt(pSock, SI_IPPROTO_IPV6, SI_IPV6_V6ONLY, 0);
  }
  if (pSock->type == SI_SOCK_STREAM && pSock->family != SI_AF_UNIX) {
    // Switches off Nagle's algorithm, so small writes go out at once and do not wait for earlier
    // data to be acknowledged.
    SI_RC rc = SetOpt(pSock, SI_IPPROTO_TCP, SI_TCP_NODELAY, 1);
    // Codes up to SI_EINVAL are passed over here and after SO_REUSEADDR; the SO_KEEPALIVE step
    // below is the one that turns SI_EINVAL into a warning.
    if (rc > SI_EINVAL)
      NiIMapSiError(rc, SI_FC_SETSOCKOPT, pHdl, pSock, pSock->lastError, "TCP_NODELAY", nullptr, nullptr, fn, __FILE__,
                    __LINE__, 1);
    rc = SetOpt(pSock, SI_SOL_SOCKET, SI_SO_REUSEADDR, 1);
    if (rc > SI_EINVAL)
      NiIMapSiError(rc, SI_FC_SETSOCKOPT, pHdl, pSock, pSock->lastError, "SO_REUSEADDR", nullptr, nullptr, fn, __FILE__,
                    __LINE__, 1);
    rc = SetOpt(pSock, SI_SOL_SOCKET, SI_SO_KEEPALIVE, 0);
    // SI_EINVAL is taken as a sign that the peer's connection is already gone. That is only a
    // warning: the function still returns success, and the caller meets the broken connection at
    // its next use.
    if (rc == SI_EINVAL) {
      if (trc_level >= 1)
        NiITracePeerAddr(pHdl, 0, 1, "*** WARNING => %s: connection from %%s has been already shut down (hdl %d)\n", fn,
                         pHdl->mHdl);
    } else if (rc != SI_OK) {
      NiIMapSiError(rc, SI_FC_SETSOCKOPT, pHdl, pSock, pSock->lastError, "SO_KEEPALIVE", nullptr, nullptr, fn, __FILE__,
                    __LINE__, 1);
    }
  } else if (pSock->type == SI_SOCK_DGRAM) {
    // Datagram sockets of every family come here, and each failure is reported, without the
    // SI_EINVAL exception of the stream branch.
    const SI_RC rc = SetOpt(pSock, SI_SOL_SOCKET, SI_SO_REUSEADDR, 1);
    if (rc != SI_OK)
      NiIMapSiError(rc, SI_FC_SETSOCKOPT, pHdl, pSock, pSock->lastError, "SO_REUSEADDR", nullptr, nullptr, fn, __FILE__,
                    __LINE__, 1);
  } else if (pSock->type != SI_SOCK_STREAM) {
    // Unix-domain stream sockets match none of these branches and keep their defaults; only a type
    // that is neither stream nor datagram ends here.
    NiErrSet(__FILE__, __LINE__, NIEINVAL, NI_EINVAL_TEXT, "%s: invalid socket type (%d)", fn, pSock->type);
    DPTRC_INFO(1, "%s: invalid socket type for %shdl %d/sock %d (%d)\n", fn, isNew ? "new " : "", pHdl->mHdl,
               pSock->socketNo, pSock->type);
    // The socket is closed even if it existed before this call, so its number is cleared as well:
    // the system may soon give the same number to another socket.
    SiClose(pSock);
    pSock->socketNo = NI_INVALID_SOCK;
    return NIEINVAL;
  }
  NI_HTRACE(pHdl, 2, "%s: set default settings for %shdl %d/sock %d (%s; %s)\n", fn, isNew ? "new " : "", pHdl->mHdl,
            pSock->socketNo, NiIFamCode(pSock->family), NiITypeCode(pSock->type));
  if (pSock->family != SI_AF_UNIX) {
    // The sizes are read again because the system may round or limit what was asked for; the trace
    // shows what is really in force.
    GetOpt(pSock, SI_SO_RCVBUF, &rcv);
    GetOpt(pSock, SI_SO_SNDBUF, &snd);
    DPTRC_INFO(3, "BufSize: Min %d Rcv %d Snd %d %s\n", static_cast<int>(minSize), rcv, snd,
               forced ? "(forced set)" : " ");
  }
  return QOV_O_K;
}

// Writes the raw address bytes to out and their number to outLen: 4 for IPv4, 16 for IPv6, 108 for
// a Unix-domain path, so out needs room for the family in use. The port, in network byte order,
// goes only into the Unix path; for the IP families the caller has to pass it on separately. pHdl
// may be null.
NI_RC NiIMakeSockAddr(NIHDL* pHdl, SI_SOCK* pSock, const NI_NODEADDR* pAddr, uint16_t port, uint8_t* out, int* outLen) {
  const char* fn = "NiIMakeSockAddr";
  if (!g_byte_order_traced) {
    g_byte_order_traced = true;
    const uint16_t probe = 1;
    uint8_t first;
    // The first byte in memory of the 16-bit value 1 is 1 on a little-endian CPU and 0 on a
    // big-endian one.
    std::memcpy(&first, &probe, 1);
    if (first == 1)
      DPTRC_INFO(2, "%s: CPU byte order: little endian, reverse network, low val .. high val\n", "NiITraceByteOrder");
    else
      DPTRC_INFO(2, "%s: CPU byte order: big endian, network, high val..low val\n", "NiITraceByteOrder");
  }
  const int hdl = pHdl != nullptr ? pHdl->mHdl : -1;
  switch (pSock->family) {
    case SI_AF_INET:
      // An IPv4 socket can only reach addresses held as ::ffff:a.b.c.d; a genuine IPv6 address has
      // no four-byte form and is refused.
      if (!NiIIsIPv4(pAddr)) {
        char a[NI_NODEADDR_STR_LEN];
        NiAddrToStr(pAddr, a, sizeof(a));
        ErrSetText(NI_COMPONENT, NI_VERSION, __FILE__, __LINE__, "%s", NIEINVAL, "%s: socket does not support IPv6",
                   NI_EINVAL_TEXT, fn);
        DPTRC_ERR(
            "%s: IPv6 address '%s' not supported by hdl %d with AF_INET sock %d (probably IPv6 not enabled (%s))\n", fn,
            a, hdl, pSock->socketNo, (ni_ip_mode & 4) != 0 ? "IPv4/IPv6" : "IPv4");
        return NIEINVAL;
      }
      std::memcpy(out, pAddr->addr + 12, 4);
      *outLen = 4;
      return QOV_O_K;
    case SI_AF_INET6: {
      static constexpr uint8_t kAny4[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0};
      // The IPv4 "any" address in its mapped form is only complained about; it is still copied,
      // and the call succeeds.
      if (std::memcmp(pAddr->addr, kAny4, 16) == 0)
        DPTRC_ERR(
            "%s: probably requested address 0.0.0.0 can't be assign to IPv6 socket (hdl %d/sock %d; "
            "NI_USE_IP_PROTO=%s)\n",
            fn, hdl, pSock->socketNo, (ni_ip_mode & 4) != 0 ? "IPv4/IPv6" : "IPv4");
      std::memcpy(out, pAddr->addr, 16);
      *outLen = 16;
      return QOV_O_K;
    }
    case SI_AF_UNIX: {
      char path[108];
      // The host-order port makes the path unique: with the default template, port 3299 gives
      // "/tmp/.qovstream3299".
      std::snprintf(path, sizeof(path), ni_uds_path_template[0] != '\0' ? ni_uds_path_template : "/tmp/.qovstream%d",
                    static_cast<int>(ntohs_port(port)));
      std::memcpy(out, path, sizeof(path));
      *outLen = 108;
      return QOV_O_K;
    }
    default:
      NiErrSet(__FILE__, __LINE__, NIEINVAL, NI_EINVAL_TEXT, "%s: invalid family %d", fn, pSock->family);
      DPTRC_INFO(1, "%s: invalid family %d for hdl %d/sock %d\n", fn, pSock->family, hdl, pSock->socketNo);
      return NIEINVAL;
  }
}

// The way back from NiIMakeSockAddr. Each of the three outputs may be null and is then skipped.
// The port stays in network byte order, and pPath needs 108 bytes.
NI_RC NiISolveSockAddr(NIHDL* pHdl, SI_SOCK* pSock, const uint8_t* addr, uint16_t port, int ask, int peer,
                       NI_NODEADDR* pAddr, uint16_t* pPort, char* pPath) {
  const char* fn = "NiISolveSockAddr";
  switch (pSock->family) {
    case SI_AF_INET:
      if (pAddr != nullptr) NiIMakeIPv4(pAddr, addr);
      if (pPort != nullptr) *pPort = port;
      if (pPath != nullptr) pPath[0] = '\0';
      return QOV_O_K;
    case SI_AF_INET6:
      if (pAddr != nullptr) std::memcpy(pAddr->addr, addr, 16);
      if (pPort != nullptr) *pPort = port;
      if (pPath != nullptr) pPath[0] = '\0';
      return QOV_O_K;
    case SI_AF_UNIX:
      // A Unix-domain peer is on this host by nature, so it is given the loopback address and port
      // 0; the path alone tells such sockets apart.
      if (pAddr != nullptr) *pAddr = ni_loopback_addr;
      if (pPort != nullptr) *pPort = 0;
      if (pPath != nullptr) std::snprintf(pPath, 108, "%s", reinterpret_cast<const char*>(addr));
      (void)ask;
      (void)peer;
      return QOV_O_K;
    default:
      NiErrSet(__FILE__, __LINE__, NIEINVAL, NI_EINVAL_TEXT, "%s: invalid family %d", fn, pSock->family);
      DPTRC_INFO(1, "%s: invalid family %d for hdl %d/sock %d\n", fn, pSock->family, pHdl != nullptr ? pHdl->mHdl : -1,
                 pSock->socketNo);
      return NIEINVAL;
  }
}

namespace {
// Common body of NiIGetSockName and NiIGetPeerName: asks the socket layer, repeating on SI_EINTR,
// then lets NiISolveSockAddr fill the outputs that are not null.
NI_RC GetName(NIHDL* pHdl, SI_SOCK* pSock, NI_NODEADDR* pAddr, uint16_t* pPort, char* pPath, int report, bool peer) {
  const char* fn = peer ? "NiIGetPeerName" : "NiIGetSockName";
  uint8_t a[16] = {0};
  uint16_t p = 0;
  SI_RC rc;
  do {
    rc = peer ? SiGetPeerName(pSock, a, &p) : SiGetSockName(pSock, a, &p);
  } while (rc == SI_EINTR);
  if (rc == SI_OK) {
    const NI_RC nrc = NiISolveSockAddr(pHdl, pSock, a, p, 1, peer ? 1 : 0, pAddr, pPort, pPath);
    if (nrc != QOV_O_K) {
      DPTRC_ERR("%s: NiISolveSockAddr failed (rc=%d)\n", fn, nrc);
      return NIEINTERN;
    }
    return QOV_O_K;
  }
  // With report 0 the caller gets NIEINTERN without any error mapping, for queries whose failure
  // is expected.
  if (!report) return NIEINTERN;
  // The socket layer's "invalid" is treated as a lost connection, so callers see a broken
  // connection and not a wrong parameter.
  if (rc == SI_EINVAL) rc = SI_ECONN_BROKEN;
  return NiIMapSiError(rc, peer ? SI_FC_GETPEERNAME : SI_FC_GETSOCKNAME, pHdl, pSock, pSock->lastError, nullptr,
                       nullptr, nullptr, fn, __FILE__, __LINE__, rc != SI_ECONN_BROKEN ? 1 : 0);
}
}  // namespace

NI_RC NiIGetSockName(NIHDL* pHdl, SI_SOCK* pSock, NI_NODEADDR* pAddr, uint16_t* pPort, char* pPath, int report) {
  return GetName(pHdl, pSock, pAddr, pPort, pPath, report, false);
}

NI_RC NiIGetPeerName(NIHDL* pHdl, SI_SOCK* pSock, NI_NODEADDR* pAddr, uint16_t* pPort, char* pPath, int report) {
  return GetName(pHdl, pSock, pAddr, pPort, pPath, report, true);
}

namespace {
void AddrText(const NI_NODEADDR* pAddr, const uint16_t* pPort, int names, char* out, size_t size) {
  out[0] = '\0';
  if (pAddr != nullptr) {
    if (names)
      NiIGetHostName(pAddr, out, trc_file);
    else
      NiAddrToStr(pAddr, out, static_cast<int>(size));
  }
  if (pPort != nullptr) {
    NiIAppendPortSep(out, size);
    const size_t l = std::strlen(out);
    if (names) {
      char serv[32];
      NiIGetServName(*pPort, serv, trc_file);
      std::snprintf(out + l, size - l, "%s", serv);
    } else {
      std::snprintf(out + l, size - l, "%u", static_cast<unsigned>(ntohs_port(*pPort)));
    }
  }
}
}  // namespace

void NiITraceAddr(const NI_NODEADDR* pAddr, const uint16_t* pPort, int names, CTrcHandle trc, int level,
                  const char* fmt, ...) {
  // The level is tested before any formatting, as names may cost a host lookup.
  if (trc_level < level) return;
  char stage[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(stage, sizeof(stage), fmt, ap);
  va_end(ap);
  stage[255] = '\0';
  char text[400];
  AddrText(pAddr, pPort, names, text, sizeof(text));
  TraceWithAddress(trc, level, stage, text);
}

void NiITraceSockAddr(NIHDL* pHdl, SI_SOCK* pSock, const uint8_t* addr, uint16_t port, int ask, int peer, int names,
                      int level, const char* fmt, ...) {
  if (trc_level < level) return;
  char stage[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(stage, sizeof(stage), fmt, ap);
  va_end(ap);
  stage[255] = '\0';
  NI_NODEADDR a;
  uint16_t p = 0;
  char path[108] = "";
  const NI_RC rc = NiISolveSockAddr(pHdl, pSock, addr, port, ask, peer, &a, &p, path);
  char text[400];
  // A failed conversion still produces the trace line, with an error mark in the address's place,
  // so the caller's message is not lost.
  if (rc != QOV_O_K) {
    DPTRC_ERR("%s: NiISolveSockAddr failed (rc=%d)\n", "NiITraceSockAddr", rc);
    std::snprintf(text, sizeof(text), "*** ERROR ***");
  } else if (pSock->family == SI_AF_UNIX) {
    std::snprintf(text, sizeof(text), "%s", path);
  } else {
    AddrText(&a, &p, names, text, sizeof(text));
  }
  // Goes to the handle's own trace file, unlike NiITracePeerAddr; TraceWithAddress falls back to
  // trc_file if that is null.
  TraceWithAddress(pHdl != nullptr ? pHdl->mTrcFile : trc_file, level, stage, text);
}
