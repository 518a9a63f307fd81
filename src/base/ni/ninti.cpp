// ninti.cpp: what the caches and the start-up ask of the platform: addresses of a host name, the name
// of an address, the port of a service and the name of a port, and this host's own addresses.
// The resolver is reached through a small table so that tests can answer for it; the platform's codes
// are translated into the Winsock numbers the interface compares.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "dptrc.h"
#include "ni_internal.h"
#include "ntport.h"

namespace {
// The platform layer's bound lookup, fetched on first use and kept; a test's functions stand in
// front of it.
const NiResolver& PlatformResolver() {
  // The language initialises a local static once, even when several threads arrive together. The
  // initialiser order must match the members of NiResolver, and each cast must match the function
  // its index asks for.
  static const NiResolver platform{
      reinterpret_cast<NtGetaddrinfoFunc>(nt_addrinfo_function(NT_ADDRINFO_GETADDRINFO)),
      reinterpret_cast<NtGetnameinfoFunc>(nt_addrinfo_function(NT_ADDRINFO_GETNAMEINFO)),
      reinterpret_cast<NtFreeaddrinfoFunc>(nt_addrinfo_function(NT_ADDRINFO_FREEADDRINFO))};
  return platform;
}
// A null member means "use the platform's function", so a test may replace just one of the three.
NiResolver g_test{};  // set by tests only
// The choice is made on every call, so a table set or cleared between two lookups takes effect at
// once.
int Getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
  return (g_test.getaddrinfo != nullptr ? g_test.getaddrinfo : PlatformResolver().getaddrinfo)(node, service, hints,
                                                                                               res);
}
int Getnameinfo(const sockaddr* sa, unsigned salen, char* host, unsigned hostlen, char* serv, unsigned servlen,
                int flags) {
  return (g_test.getnameinfo != nullptr ? g_test.getnameinfo : PlatformResolver().getnameinfo)(
      sa, salen, host, hostlen, serv, servlen, flags);
}
// A list must go back to the family of functions that allocated it: a test that supplies its own
// getaddrinfo with its own list needs a matching freeaddrinfo too.
void Freeaddrinfo(addrinfo* res) {
  (g_test.freeaddrinfo != nullptr ? g_test.freeaddrinfo : PlatformResolver().freeaddrinfo)(res);
}

// Copies at most size - 1 characters and terminates the result; size must be at least 1. Bytes
// above 0x7F become '#', one for one, so a two-byte UTF-8 letter gives "##" and the length stays
// the same.
void CopyAscii(char* out, size_t size, const char* in) {
  size_t i = 0;
  for (; in[i] != '\0' && i + 1 < size; ++i) out[i] = static_cast<unsigned char>(in[i]) > 0x7F ? '#' : in[i];
  out[i] = '\0';
}

// Bytes FE 80 followed by six zeros count as link local whatever the flags say. The IPv4 range
// 169.254.x.x counts only when bit 1 of ni_link_local_flags is set; its four bytes sit at the end
// of the 16-byte address, hence indexes 12 and 13.
bool IsLinkLocal(const NI_NODEADDR& a) {
  static constexpr uint8_t kFe80[8] = {0xFE, 0x80, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(a.addr, kFe80, 8) == 0) return true;
  return (ni_link_local_flags & 1) != 0 && NiIIsIPv4(&a) && a.addr[12] == 169 && a.addr[13] == 254;
}

// Zero has to stay zero, because NiPGetServByPort translates the result before it looks at
// success, and both error helpers read 0 as "not found".
int GaiToWsa(int rc) {
  return rc == 0 ? 0 : SiEaiToWsa(rc);
}
}  // namespace

// The trace of a lookup result (level 3): one line per entry.
void NiPTraceAddrInfo(const addrinfo* list, const char* name) {
  // Leaving here spares the formatting below when nobody would see it.
  if (trc_level < 3) return;
  DPTRC_INFO(3, "addrinfo of '%s':\n", name);
  int i = 0;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next, ++i) {
    char addr[NI_NODEADDR_STR_LEN + 32];
    unsigned port = 0;
    if (ai->ai_family == AF_INET && ai->ai_addr != nullptr) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      // The address is in network order, so its bytes in memory are already in the order they are
      // printed.
      const auto* b = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
      std::snprintf(addr, sizeof(addr), "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
      port = ntohs(sin->sin_port);
    } else if (ai->ai_family == AF_INET6 && ai->ai_addr != nullptr) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      NI_NODEADDR a;
      std::memcpy(a.addr, &sin6->sin6_addr, 16);
      NiAddrToStr(&a, addr, sizeof(addr));
      port = ntohs(sin6->sin6_port);
    } else {
      std::snprintf(addr, sizeof(addr), "<unknown family %d>", ai->ai_family);
    }
    // The separator of the address texts: '.' after an IPv6 text, ':' otherwise.
    const char sep = std::strchr(addr, '.') == nullptr && std::strchr(addr, ':') != nullptr ? '.' : ':';
    // Stays empty without a canonical name. Otherwise the text brings its own trailing space, so
    // the line format needs no case for it.
    char canon[300] = "";
    if (ai->ai_canonname != nullptr) std::snprintf(canon, sizeof(canon), "'%s' ", ai->ai_canonname);
    char type[40];
    if (ai->ai_socktype == SOCK_STREAM)
      std::snprintf(type, sizeof(type), "STREAM ");
    else if (ai->ai_socktype == SOCK_DGRAM)
      std::snprintf(type, sizeof(type), "DGRAM ");
    else if (ai->ai_socktype == SOCK_RAW)
      std::snprintf(type, sizeof(type), "RAW ");
    else
      std::snprintf(type, sizeof(type), "<unknown socket type %d> ", ai->ai_socktype);
    DPTRC_INFO(3, "%d: %s%c%d %s%s(%d-%d-%d-%d-%d)\n", i, addr, sep, static_cast<int>(port), canon, type, ai->ai_flags,
               ai->ai_family, ai->ai_socktype, ai->ai_protocol, static_cast<int>(ai->ai_addrlen));
  }
}

namespace {

// Sorts a failed host lookup into two results. "No such name" or "no data", and also error 0,
// become NIEHOST_UNKNOWN and are recorded with system error 0. Any other code becomes NIEINTERN
// and keeps its number in the error text, so callers can tell a missing name from a failing
// resolver.
NI_RC NiPGetHostInfoError(const char* op, const char* sys, int error, const char* host) {
  if (error == 0 || error == WSAHOST_NOT_FOUND || error == WSANO_DATA) {
    ErrSetSysText(NI_COMPONENT, NI_VERSION, __FILE__, __LINE__, 0, "hostname '%s' unknown", NIEHOST_UNKNOWN,
                  "%s: '%s' not found", sys, 0, host, op, host);
    return NIEHOST_UNKNOWN;
  }
  ErrSetSysText(NI_COMPONENT, NI_VERSION, __FILE__, __LINE__, 0, "internal error", NIEINTERN, "%s: '%s' not found", sys,
                error, op, host);
  return NIEINTERN;
}

// The service counterpart of NiPGetHostInfoError, which also takes WSATYPE_NOT_FOUND as unknown.
// The return code does not depend on report; with report 0 only the error text is left out, for
// callers that merely probe.
NI_RC NiPGetServInfoError(const char* op, const char* sys, int error, const char* serv, int report) {
  DPTRC_INFO(2, "NiPGetServInfoError: func %s; sys %s; log %x; isErr %x; errorNo %d\n", op, sys, 0, report, error);
  if (error == 0 || error == WSATYPE_NOT_FOUND || error == WSAHOST_NOT_FOUND || error == WSANO_DATA) {
    if (report)
      ErrSetSysText(NI_COMPONENT, NI_VERSION, __FILE__, __LINE__, 0, "service '%s' unknown", NIESERV_UNKNOWN,
                    "%s: '%s' not found", sys, 0, serv, op, serv);
    return NIESERV_UNKNOWN;
  }
  if (report)
    ErrSetSysText(NI_COMPONENT, NI_VERSION, __FILE__, __LINE__, 0, "internal error", NIEINTERN, "%s: '%s' not found",
                  sys, error, op, serv);
  return NIEINTERN;
}

// Appends one interface address to the result. The caller must have set *count before the first
// call. The count runs on past the capacity so the caller learns the size needed: with capacity 2
// and three addresses, two are stored and *count ends at 3.
NI_RC InsertSockAddr(const sockaddr* sa, NI_NODEADDR* addrs, uint8_t* markers, int capacity, int includeLinkLocal,
                     int* count) {
  NI_NODEADDR a;
  if (sa->sa_family == AF_INET) {
    NiIMakeIPv4(&a, reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr));
  } else if (sa->sa_family == AF_INET6) {
    std::memcpy(a.addr, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
  } else {
    return QOV_O_K;  // link-layer entries of the interface list carry no address of ours
  }
  if (trc_level >= 3) {
    char t[NI_NODEADDR_STR_LEN];
    NiAddrToStr(&a, t, sizeof(t));
    DPTRC_INFO(3, "%s: got address '%s' (%s)\n", "NiPInsertSockAddr", t, "unicast");
  }
  // Two switches lead to the skip: the caller did not ask for link local addresses, or bit 2 of
  // the flags bars them even if it did.
  if ((includeLinkLocal == 0 || (ni_link_local_flags & 2) != 0) && IsLinkLocal(a)) {
    DPTRC_INFO(3, "-> skip because link local address\n");
    return QOV_O_K;
  }
  // With capacity 0 neither array is touched, so such a call only counts.
  if (*count < capacity) {
    addrs[*count] = a;
    markers[*count] = 1;
  }
  ++*count;
  return QOV_O_K;
}

// Reads the interface list of the system. If that fails, *count keeps its old value. A result
// larger than capacity still returns QOV_O_K, so the caller has to compare *count with its
// capacity.
NI_RC NiPGetNodeAddrList03(NI_NODEADDR* addrs, uint8_t* markers, int capacity, int includeLinkLocal, int* count) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    // errno is read first, before any other call can overwrite it.
    const int wsa = SiErrnoToWsa(errno);
    ErrSetSysText(NI_COMPONENT, NI_VERSION, __FILE__, __LINE__, 0, "internal error", NIEINTERN, "%s",
                  "GetAdaptersAddresses", wsa, "NiPGetNodeAddrList03");
    DPTRC_ERR("%s: GetAdaptersAddresses failed (%d)\n", "NiPGetNodeAddrList03", wsa);
    return NIEINTERN;
  }
  *count = 0;
  // Bit 4 of ni_ip_mode lets IPv6 addresses in; without it the loop passes on AF_INET entries
  // only.
  const bool v6 = (ni_ip_mode & 4) != 0;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // getifaddrs lists interfaces without an address too, with a null pointer here.
    if (i->ifa_addr == nullptr) continue;
    if (!v6 && i->ifa_addr->sa_family != AF_INET) continue;
    // The result can be ignored: InsertSockAddr returns QOV_O_K on every path.
    InsertSockAddr(i->ifa_addr, addrs, markers, capacity, includeLinkLocal, count);
  }
  ::freeifaddrs(list);
  DPTRC_INFO(3, "%s: got %d interface(s) from operating system\n", "NiPGetNodeAddrList03", *count);
  return QOV_O_K;
}

// First target of ni_local_addr_func. It points the variable at the real implementation and
// forwards the call, so the first caller gets a full answer and later calls skip this step.
NI_RC NiPGetNodeAddrListInit(NI_NODEADDR* addrs, uint8_t* markers, int capacity, int includeLinkLocal, int* count) {
  DPTRC_INFO(2, "%s: use GetAdaptersAddresses implementation (03)\n", "NiPGetNodeAddrListInit");
  ni_local_addr_func = NiPGetNodeAddrList03;
  return ni_local_addr_func(addrs, markers, capacity, includeLinkLocal, count);
}
}  // namespace

// Callers go through this pointer, never to an implementation directly; otherwise the switch made
// on the first call would be bypassed.
NiLocalAddrFunc ni_local_addr_func = NiPGetNodeAddrListInit;

// Null restores the platform for all three functions. A table is merged, not swapped in: its null
// members leave earlier settings standing, so setting getaddrinfo and then a table with only
// getnameinfo leaves both replaced.
void NiPSetResolverForTests(const NiResolver* r) {
  if (r == nullptr) {
    g_test = NiResolver{};
    return;
  }
  if (r->getaddrinfo != nullptr) g_test.getaddrinfo = r->getaddrinfo;
  if (r->getnameinfo != nullptr) g_test.getnameinfo = r->getnameinfo;
  if (r->freeaddrinfo != nullptr) g_test.freeaddrinfo = r->freeaddrinfo;
}

// On entry *count is the capacity of addrs, on return the number of addresses. If the lookup
// itself fails, *count is unchanged. nameBuf may be null; otherwise it must hold 256 bytes.
NI_RC NiPGetHostByName(const char* host, int ipv4Only, NI_NODEADDR* addrs, int* count, char* nameBuf) {
  const char* fn = "NiPGetHostByName";
  char copy[256];
  CopyAscii(copy, sizeof(copy), host);
  addrinfo hints{};
  hints.ai_family = ipv4Only ? AF_INET : AF_UNSPEC;
  // Without a socket type the resolver would return each address once per type, and the list would
  // fill with duplicates.
  hints.ai_socktype = SOCK_STREAM;
  if (nameBuf != nullptr) hints.ai_flags = AI_CANONNAME;
  addrinfo* res = nullptr;
  const int grc = Getaddrinfo(copy, nullptr, &hints, &res);
  if (grc != 0) {
    // The resolver knows no other road on this platform: the fallback lookup would ask the same tables.
    const int wsa = GaiToWsa(grc);
    return NiPGetHostInfoError(fn, "getaddrinfo", wsa, copy);
  }
  NiPTraceAddrInfo(res, copy);
  if (nameBuf != nullptr) {
    // The resolver puts the canonical name on the first entry only, so there is no need to search
    // the list.
    CopyAscii(nameBuf, 256, res->ai_canonname != nullptr ? res->ai_canonname : "");
  }
  const int capacity = *count;
  int stored = 0, unprocessed = 0;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    // Entries beyond the capacity are counted without the family and link local checks, so the
    // count returned with NIETOO_SMALL is an upper bound. Capacity 2 and five usable entries give
    // stored 2, unprocessed 3 and *count 5.
    if (stored >= capacity) {
      ++unprocessed;
      continue;
    }
    NI_NODEADDR a;
    if (ai->ai_family == AF_INET) {
      NiIMakeIPv4(&a, reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr));
    } else if (ai->ai_family == AF_INET6) {
      // The hints already ask for IPv4 alone; this holds even if the resolver in use ignores them.
      if (ipv4Only) {
        DPTRC_INFO(2, "%s: found unwanted family %d\n", fn, SI_AF_INET6);
        continue;
      }
      std::memcpy(a.addr, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
    } else {
      DPTRC_WARN("%s: invalid family %d for host %s\n", fn, ai->ai_family, copy);
      continue;
    }
    if ((ni_link_local_flags & 2) != 0 && IsLinkLocal(a)) {
      char t[NI_NODEADDR_STR_LEN];
      NiAddrToStr(&a, t, sizeof(t));
      DPTRC_INFO(2, "%s: ignore link local addr [%s]\n", fn, t);
      continue;
    }
    // addrs may be null when only the number is wanted; the capacity still limits stored.
    if (addrs != nullptr) addrs[stored] = a;
    ++stored;
  }
  // The addresses and the name have been copied out by now; res must not be used below.
  Freeaddrinfo(res);
  *count = stored;
  if (unprocessed > 0) {
    *count = stored + unprocessed;
    return NIETOO_SMALL;
  }
  return stored == 0 ? NIEHOST_UNKNOWN : QOV_O_K;
}

// With numeric set the answer is the address as text. Otherwise NI_NAMEREQD makes an address
// without a name fail, where the resolver would by default hand back the number as if it were a
// name.
NI_RC NiPGetHostByAddr(const NI_NODEADDR* pAddr, int numeric, char* name, int size) {
  const char* fn = "NiPGetHostByAddr";
  sockaddr_storage ss{};
  unsigned len;
  if (NiIIsIPv4(pAddr)) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    // An IPv4 address is passed in its own family, from the last four of the 16 bytes, so the
    // resolver looks it up as IPv4.
    std::memcpy(&sin->sin_addr, pAddr->addr + 12, 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    std::memcpy(&sin6->sin6_addr, pAddr->addr, 16);
    len = sizeof(sockaddr_in6);
  }
  char host[256];
  const int grc = Getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof(host), nullptr, 0,
                                    numeric ? NI_NUMERICHOST : NI_NAMEREQD);
  if (grc != 0) {
    char t[NI_NODEADDR_STR_LEN] = "???";
    if (!numeric) NiAddrToStr(pAddr, t, sizeof(t));
    return NiPGetHostInfoError(fn, "getnameinfo", GaiToWsa(grc), t);
  }
  // Equality is refused as well, since the terminator needs a byte: with size 10, nine characters
  // fit and ten give NIETOO_SMALL.
  if (static_cast<int>(std::strlen(host)) >= size) {
    DPTRC_ERR("NiPGetHostByAddr: name '%s' too long (%d>=%d)\n", host, static_cast<int>(std::strlen(host)), size);
    return NIETOO_SMALL;
  }
  CopyAscii(name, static_cast<size_t>(size), host);
  return QOV_O_K;
}

// Delivers the port in network byte order, so port 80 lies in memory as the bytes 0 and 80. On
// failure *pPort is not written.
NI_RC NiPGetServByName(const char* service, uint16_t* pPort, int report) {
  const char* fn = "NiPGetServByName";
  char copy[32];
  CopyAscii(copy, sizeof(copy), service);
  // A number is a port, never a name: one beyond the port range is unknown (the platform would wrap it).
  bool digits = copy[0] != '\0';
  for (const char* p = copy; *p != '\0'; ++p)
    if (*p < '0' || *p > '9') digits = false;
  // "8080" ends here as NIESERV_UNKNOWN without asking the resolver, while "http" goes on. An
  // empty name does not count as digits and goes on as well.
  if (digits) return NiPGetServInfoError(fn, "getaddrinfo", WSATYPE_NOT_FOUND, copy, report);
  addrinfo hints{};
  addrinfo* res = nullptr;
  // Ask for numeric hosts only: a service lookup must not send a name query anywhere.
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  hints.ai_socktype = SOCK_STREAM;
  const int grc = Getaddrinfo(nullptr, copy, &hints, &res);
  if (grc != 0) return NiPGetServInfoError(fn, "getaddrinfo", GaiToWsa(grc), copy, report);
  NiPTraceAddrInfo(res, copy);
  if (res == nullptr) {
    if (report) NI_ERR_REPORT(NIEINTERN, "internal error", "%s: result for '%s' is NULL", fn, copy);
    return NIEINTERN;
  }
  NI_RC rc = QOV_O_K;
  // Only the first entry is read, and its port is copied without ntohs to keep network order.
  if (res->ai_family == AF_INET)
    *pPort = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_port;
  else if (res->ai_family == AF_INET6)
    *pPort = reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_port;
  else {
    if (report) NI_ERR_REPORT(NIEINTERN, "internal error", "%s: invalid family %d", fn, res->ai_family);
    rc = NIEINTERN;
  }
  Freeaddrinfo(res);
  return rc;
}

// Takes the port in network byte order; name must hold 32 bytes and is written only on success.
NI_RC NiPGetServByPort(uint16_t portNet, char* name, int report) {
  const char* fn = "NiPGetServByPort";
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = portNet;
  char serv[32] = "";
  // No host buffer is passed, so the zero address is never looked up. NI_NAMEREQD concerns host
  // names: a port without a name still succeeds and comes back as digits.
  const int grc =
      Getnameinfo(reinterpret_cast<sockaddr*>(&sin), sizeof(sin), nullptr, 0, serv, sizeof(serv), NI_NAMEREQD);
  char portText[8];
  std::snprintf(portText, sizeof(portText), "%u", static_cast<unsigned>(ntohs_port(portNet)));
  int wsa = GaiToWsa(grc);
  if (grc == 0) {
    // Tells a real name from that fallback. A port 54321 without an entry yields "54321", numeric
    // stays true, and the result is NIESERV_UNKNOWN.
    bool numeric = serv[0] != '\0';
    for (const char* p = serv; *p != '\0'; ++p)
      if (*p < '0' || *p > '9') numeric = false;
    if (!numeric && serv[0] != '\0') {
      if (std::strlen(serv) >= 32) {
        DPTRC_ERR("NiPGetServByPort: name '%s' too long (%d>=%d)\n", serv, static_cast<int>(std::strlen(serv)), 32);
        return NIETOO_SMALL;
      }
      CopyAscii(name, 32, serv);
      DPTRC_INFO(3, "%s: servname of %s is '%s'\n", fn, portText, name);
      return QOV_O_K;
    }
    wsa = 0;
  }
  return NiPGetServInfoError(fn, "getnameinfo", wsa, portText, report);
}
