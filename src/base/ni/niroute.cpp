// niroute.cpp: route strings, the NI_ROUTE packet and the connect by host (or route) and service.
//
// A plain host gives one entry and a direct connect. A route of several hops connects to the first
// hop, sends it the packet in message framing and waits for its answer: only NI_PONG means the route
// stands; a keep-alive probe on the way is answered and the wait goes on.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dptrc.h"
#include "ni_internal.h"
#include "nibuf.h"
#include "qovbytes.h"

namespace {
// The whole packet: a 24-byte header followed by the 10000 bytes of kRouteArea for the entries.
constexpr int kRouteBuf = 10024;
constexpr int kRouteArea = 10000;

// Numbers in the packet header are big-endian whatever the host, since the packet goes over the
// wire.
uint32_t Be32(const uint8_t* p) {
  return QovLoadBE32(p);
}
void PutBe32(uint8_t* p, uint32_t v) {
  QovStoreBE32(p, v);
}

// Common exit for a malformed packet. The callers pass only offsets, lengths and counts, so no
// part of the route, and no password, reaches the trace.
NI_RC RouteInvalid(const char* numbers) {
  ErrSetText(NI_COMPONENT, NI_VERSION, __FILE__, __LINE__, "%s", NIEINVAL, "%s: invalid route received", NI_EINVAL_TEXT,
             "NiBufIRouteGetNext");
  DPTRC_ERR("%s: invalid route received %s\n", "NiBufIRouteGetNext", numbers);
  return NIEINVAL;
}
}  // namespace

// Appends host, service and password as three zero-terminated strings. Bytes 16 to 19 of the
// header hold the used length, byte 11 the number of entries and byte 15 those still to be
// visited, so both counts grow here.
NI_RC NiBufIAddRouteEntry(const char* host, const char* service, const char* password, uint8_t* route) {
  const uint32_t used = Be32(route + 16);
  const size_t hl = std::strlen(host), sl = std::strlen(service), pl = std::strlen(password);
  // The 3 stands for the terminators: "hosta", "3299" and an empty password need 5 + 4 + 0 + 3 =
  // 12 bytes.
  const size_t need = hl + sl + pl + 3;
  // Checked before the first write, so an entry goes in whole or the packet stays as it was.
  if (need > kRouteArea - used) {
    ErrSetText(NI_COMPONENT, NI_VERSION, __FILE__, __LINE__, "%s", NIETOO_SMALL, "%s: not enough space (%d>%d-%d)",
               NI_EINVAL_TEXT, "NiBufIAddRouteEntry", static_cast<int>(need), kRouteArea, static_cast<int>(used));
    DPTRC_ERR("%s: not enough space (%d>%d-%d)\n", "NiBufIAddRouteEntry", static_cast<int>(need), kRouteArea,
              static_cast<int>(used));
    return NIETOO_SMALL;
  }
  uint8_t* out = route + 24 + used;
  // Replacing a byte by '#' keeps the length, so need remains exact.
  for (const char* t : {host, service, password}) {
    for (const char* p = t; *p != '\0'; ++p)
      *out++ = static_cast<unsigned char>(*p) > 0x7F ? '#' : static_cast<uint8_t>(*p);
    *out++ = 0;
  }
  route[15] = static_cast<uint8_t>(route[15] + 1);
  route[11] = static_cast<uint8_t>(route[11] + 1);
  PutBe32(route + 16, static_cast<uint32_t>(used + need));
  return QOV_O_K;
}

// Builds the packet from a plain host or a route string. The buffer must have kRouteBuf bytes;
// clearing it sets both counts, the used length and the offset in bytes 20 to 23 to zero, which
// NiBufIAddRouteEntry and NiBufIConnect build on.
NI_RC NiBufIHostToRoute(const char* host, const char* service, uint8_t* route) {
  std::memset(route, 0, kRouteBuf);
  std::memcpy(route, "NI_ROUTE", 8);
  route[9] = 2;
  route[10] = 40;
  route[12] = 1;
  // Anything not starting with "/H/" is taken whole as a host name and becomes the single entry.
  if (std::strncmp(host, "/H/", 3) != 0) return NiBufIAddRouteEntry(host, service, "", route);
  const size_t len = std::strlen(host);
  // The parser cuts the string by writing zeros into it, so it works on a copy. hop, serv and pw
  // may point into that copy, which therefore lives until the loop is done.
  char* copy = static_cast<char*>(std::malloc(len + 1));
  if (copy == nullptr) {
    NI_ERR_REPORT(NIEINTERN, "internal error", "%s: malloc failed for %d bytes", "NiBufIHostToRoute",
                  static_cast<int>(len + 1));
    return NIEINTERN;
  }
  std::memcpy(copy, host, len + 1);
  if (trc_level >= 2) {
    // A route string can hold passwords, so only the text made by NiSecStr2 is traced, and nothing
    // if that fails.
    char* sec = static_cast<char*>(std::malloc(len + 1));
    if (sec != nullptr && NiSecStr2(host, sec, static_cast<int>(len + 1)) == QOV_O_K)
      DPTRC_INFO(2, "RouteString <%s>\n", sec);
    std::free(sec);
  }
  char* hop = copy + 3;
  const char* handedPw = nullptr;
  NI_RC rc = QOV_O_K;
  // With "/H/e4/J/vy/N/jsvqyk/I/2443" the first round adds r1, 3299 and an empty password and
  // keeps "pw"; the second adds target, 3200 and "pw".
  while (hop != nullptr) {
    // The hop is cut off first; otherwise the searches for "/S/", "/P/" and "/W/" would run into
    // later hops.
    char* next = std::strstr(hop, "/H/");
    if (next != nullptr) {
      *next = '\0';
      next += 3;
    }
    const char* serv;
    char* searchStart;
    if (char* s = std::strstr(hop, "/S/"); s != nullptr) {
      *s = '\0';
      serv = s + 3;
      searchStart = s + 3;
    } else {
      // The caller's service belongs to the last hop alone; a hop before it without "/S/" gets
      // 3299.
      serv = next != nullptr ? "3299" : service;
      searchStart = hop;
    }
    const char* pw = "";
    char* wStart = searchStart;
    // A password handed on by the previous hop takes precedence over a "/P/" of this one.
    if (handedPw != nullptr) {
      pw = handedPw;
    } else if (char* p = std::strstr(searchStart, "/P/"); p != nullptr) {
      *p = '\0';
      pw = p + 3;
      // "/W/" after "/P/" still hands its password on to the next hop, and does not stay in this one's.
      wStart = p + 3;
    }
    handedPw = nullptr;
    if (char* w = std::strstr(wStart, "/W/"); w != nullptr) {
      *w = '\0';
      handedPw = w + 3;
    }
    // A difference is only traced; the service written in the route is the one used.
    if (next == nullptr && std::strncmp(serv, service, std::strlen(service)) != 0)
      DPTRC_INFO(2, "service in route <%s> != servname param <%s>\n", serv, service);
    rc = NiBufIAddRouteEntry(hop, serv, pw, route);
    if (rc != QOV_O_K) {
      DPTRC_ERR("%s: NiBufIAddRouteEntry failed (rc=%d)\n", "NiBufIHostToRoute", rc);
      break;
    }
    hop = next;
  }
  std::free(copy);
  return rc;
}

// Reads the entry at *pOffset and moves the offset behind it. Lengths h, s and p include their
// terminators. With L 12 and offset 0, "hosta", "3299" and "" give 6, 5 and 1; the sum 12 equals
// L, so the entry is accepted, and a further call at offset 12 is refused. A null pAddr or pPort
// skips that lookup.
NI_RC NiBufIRouteGetNext(const uint8_t* route, uint32_t* pOffset, NI_NODEADDR* pAddr, uint16_t* pPort, int* pIndex) {
  const uint32_t L = Be32(route + 16);
  const uint32_t o = *pOffset;
  char nums[96];
  // This comes before any read of the area: it keeps the reads below inside the buffer and the
  // sums small enough not to wrap.
  if (L > kRouteArea || o >= L) {
    std::snprintf(nums, sizeof(nums), "(%d;%d)", static_cast<int>(o), static_cast<int>(L));
    return RouteInvalid(nums);
  }
  const uint8_t* area = route + 24;
  // A string without a terminator gives the remaining length plus one, which pushes the sum past L
  // and fails the next check.
  const uint32_t h = static_cast<uint32_t>(strnlen(reinterpret_cast<const char*>(area + o), L - o)) + 1;
  if (o + h >= L) {
    std::snprintf(nums, sizeof(nums), "(%d;%d;%d)", static_cast<int>(o), static_cast<int>(h), static_cast<int>(L));
    return RouteInvalid(nums);
  }
  const uint32_t s = static_cast<uint32_t>(strnlen(reinterpret_cast<const char*>(area + o + h), L - o - h)) + 1;
  if (o + h + s >= L) {
    std::snprintf(nums, sizeof(nums), "(%d;%d;%d;%d)", static_cast<int>(o), static_cast<int>(h), static_cast<int>(s),
                  static_cast<int>(L));
    return RouteInvalid(nums);
  }
  const uint32_t p = static_cast<uint32_t>(strnlen(reinterpret_cast<const char*>(area + o + h + s), L - o - h - s)) + 1;
  // Unlike the two checks above, equality is allowed, because the password may end exactly at the
  // end of the area.
  if (o + h + s + p > L) {
    std::snprintf(nums, sizeof(nums), "(%d;%d;%d;%d;%d)", static_cast<int>(o), static_cast<int>(h), static_cast<int>(s),
                  static_cast<int>(p), static_cast<int>(L));
    return RouteInvalid(nums);
  }
  *pOffset = o + h + s + p;
  // A host name too long for the name buffer is refused, never cut: a cut name is another host.
  if (h > 256 || s > 32) {
    std::snprintf(nums, sizeof(nums), "(%d;%d)", static_cast<int>(h), static_cast<int>(s));
    return RouteInvalid(nums);
  }
  char host[256], serv[32];
  std::memcpy(host, area + o, h);
  std::memcpy(serv, area + o + h, s);
  if (pAddr != nullptr) {
    *pAddr = ni_any_addr;
    const NI_RC rc = NiIGetNodeAddr(host, pAddr);
    if (rc != QOV_O_K) return rc;
  }
  if (pPort != nullptr) {
    *pPort = 0;
    const NI_RC rc = NiIGetServNo(serv, pPort);
    if (rc != QOV_O_K) return rc;
  }
  // The index comes from the header counts, not from the offset: of 3 entries, 2 left gives 0 and
  // 1 left gives 1.
  if (pIndex != nullptr) {
    if (route[15] > route[11]) {
      std::snprintf(nums, sizeof(nums), "(%d;%d)", route[15], route[11]);
      return RouteInvalid(nums);
    }
    *pIndex = route[11] - route[15] - 1;
  }
  return QOV_O_K;
}

// Connects directly or through routers. *ppHdl is written only on success, and the handle then
// belongs to the caller.
NI_RC NiBufIConnect(const char* host, const char* service, int timeout, uint8_t talkMode, NIHDL** ppHdl) {
  const char* fn = "NiBufIConnect";
  // The connect, the route's sending and the wait for its answer end together by one deadline.
  const int64_t deadline = SiDeadline(timeout);
  uint8_t* route = static_cast<uint8_t*>(std::calloc(1, kRouteBuf));
  if (route == nullptr) {
    NI_ERR_REPORT(NIEINTERN, "internal error", "%s: malloc failed for %d bytes", fn, kRouteBuf);
    return NIEINTERN;
  }
  // Frees the packet on every return below, so no exit has to remember it.
  struct Free {
    uint8_t* p;
    ~Free() { std::free(p); }
  } guard{route};
  NI_RC rc = NiBufIHostToRoute(host, service, route);
  if (rc != QOV_O_K) {
    DPTRC_ERR("%s: NiBufIHostToRoute failed (rc=%d)\n", fn, rc);
    return rc;
  }
  const int entries = route[11];
  if (entries > 1 && trc_level >= 2) {
    DPTRC_INFO(2, "%s: connect to route:\n", fn);
    // Steps from string to string, three per entry, relying on the terminators NiBufIAddRouteEntry
    // wrote. A password shows only as a marker.
    const char* e = reinterpret_cast<const char*>(route + 24);
    for (int i = 0; i < entries; ++i) {
      const char* svc = e + std::strlen(e) + 1;
      const char* pw = svc + std::strlen(svc) + 1;
      DPTRC_INFO(2, "\t<%s>\t", e);
      DPTRC_INFO(2, "\t<%s>\t", svc);
      DPTRC_INFO(2, "\t%s\n", pw[0] != '\0' ? "<pass>" : "");
      e = pw + std::strlen(pw) + 1;
    }
  }
  uint32_t offset = Be32(route + 20);
  NI_NODEADDR addr;
  uint16_t port = 0;
  rc = NiBufIRouteGetNext(route, &offset, &addr, &port, nullptr);
  if (rc != QOV_O_K) return rc;
  // NiBufIRouteGetNext leaves the header alone, so the first hop is ticked off here. This must
  // precede the sending, so that the router finds the offset of the next entry; for two hops byte
  // 15 goes from 2 to 1.
  PutBe32(route + 20, offset);
  route[15] = static_cast<uint8_t>(route[15] - 1);
  NIHDL* h = nullptr;
  rc = NiIConnect(&addr, port, route[15] > 0 ? 6 : 0, SiTimeLeft(deadline, timeout), &h);
  // The time ran out before the connection stood. The unfinished handle is closed here, and the
  // caller sees NIECONN_REFUSED.
  if (rc == NIECONN_PENDING) {
    char partner[320], serv[32];
    NiIGetHostName(&addr, partner, trc_file);
    NiIAppendPortSep(partner, sizeof(partner));
    NiIGetServName(port, serv, trc_file);
    std::strncat(partner, serv, sizeof(partner) - std::strlen(partner) - 1);
    ErrSetSysText(NI_COMPONENT, NI_VERSION, __FILE__, __LINE__, 1, "partner '%s' not reached", NIECONN_REFUSED,
                  "%s: connection pending after %dms", "connect", h->con.mSocket.lastError, partner, fn, timeout);
    DPTRC_ERR("%s: non-buffered connect pending after %dms (hdl %d;%s)\n", fn, timeout, h->mHdl, partner);
    NiICloseHandle(h, 1);
    return NIECONN_REFUSED;
  }
  if (rc != QOV_O_K) return rc;
  // No hops are left, so the first entry was the target itself and no packet is sent.
  if (route[15] == 0) {
    *ppHdl = h;
    return QOV_O_K;
  }
  // Route through routers: the handle is buffered while the rest of the route goes to the first hop
  // and its answer is awaited; packet and answer travel in message framing (the handshake), and the
  // router's NI_PONG ends the wait.
  std::vector<char> routeText(std::strlen(host) + 16, '\0');
  // If this fails the text is emptied, so later messages show an empty route rather than the raw
  // string.
  if (NiSecStr2(host, routeText.data(), static_cast<int>(routeText.size())) != QOV_O_K) routeText[0] = '\0';
  (void)entries;
  NIBUFHDL* b = nullptr;
  rc = NiBufIHdlInit(h);
  if (rc == QOV_O_K) rc = NiBufIGetBufHdl(h, &b);
  if (rc != QOV_O_K) {
    NiICloseHandle(h, 1);
    return rc;
  }
  b->mTalkmode = talkMode;
  DPTRC_INFO(2, "%s: forward route to QOVrouter\n", fn);
  // Set before the packet goes out: the loop below waits only while this status stands and would
  // otherwise end after one read.
  NiBufISetStatus(h, b, NI_BUFSTAT_CONN_WAIT);
  h->con.mPingCheck = 1;
  rc = NiBufISetHS(h, b, 1);
  // Only the header and the used part are sent, not the whole buffer: 36 bytes for 12 used.
  if (rc == QOV_O_K) rc = NiBufIPrivWrite(h, b, route, 24 + Be32(route + 16), SiTimeLeft(deadline, timeout));
  if (rc != QOV_O_K) {
    // A timeout while sending is reported as a refused connection; one while waiting for the
    // answer, further down, stays NIETIMEOUT.
    if (rc == NIETIMEOUT) {
      char partner[320], serv[32];
      NiIGetHostName(&addr, partner, trc_file);
      NiIAppendPortSep(partner, sizeof(partner));
      NiIGetServName(port, serv, trc_file);
      std::strncat(partner, serv, sizeof(partner) - std::strlen(partner) - 1);
      ErrSetText(NI_COMPONENT, NI_VERSION, __FILE__, __LINE__, "partner '%s' not reached", NIECONN_REFUSED,
                 "%s: route could not be sent in %dms", partner, fn, timeout);
      DPTRC_ERR("%s: non-buffered hdl %d could not be sent in %dms (%s)\n", fn, h->mHdl, timeout, routeText.data());
      rc = NIECONN_REFUSED;
    }
    // The first hop's name goes from the host cache (the route string itself is never cached).
    NiISetHostInvalid(reinterpret_cast<const char*>(route + 24), trc_file);
    NiICloseHandle(h, 1);
    return rc;
  }
  // An NI_PING of the router is answered and the wait goes on: only its NI_PONG (the status back at
  // "OK") says that the route stands.
  do {
    // Every round gets only the time left to the deadline, so repeated probes cannot prolong the
    // wait.
    rc = NiBufIIn(h, b, SiTimeLeft(deadline, timeout));
  } while (rc == QOV_O_K && b->mStat == NI_BUFSTAT_CONN_WAIT);
  if (rc == NIETIMEOUT) {
    DPTRC_INFO(1, "%s: route connect of non-buffered hdl %d to '%s' timeout\n", fn, h->mHdl, routeText.data());
    NI_ERR_REPORT(NIETIMEOUT, "timeout occured", "%s: route connect '%s' timeout", fn, routeText.data());
    NiICloseHandle(h, 1);
    return NIETIMEOUT;
  }
  if (rc != QOV_O_K) {
    DPTRC_ERR("%s: route connect for non-buffered hdl %d failed (rc=%d;%s); pong not received\n", fn, h->mHdl, rc,
              routeText.data());
    NiICloseHandle(h, 1);
    return rc;
  }
  // The buffer served only the handshake; the caller gets a non-buffered handle, as after a direct
  // connect.
  NiBufIClose(h, b);
  *ppHdl = h;
  return QOV_O_K;
}
