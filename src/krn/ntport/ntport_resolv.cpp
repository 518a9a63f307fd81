// ntport_resolv.cpp: the built-in IPv4 name lookup that stands in when no system resolver function can
// be bound: forward lookup into one heap block, reverse lookup, service names and the error texts.
// Results are Winsock codes, as the callers of the resolver slots expect.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ntport.h"
#include "qovstr.h"

namespace {

// Block sizes run by doubling from the first to the last: 256 * 2^11 is exactly 524288, so the
// loop in BuildBlock can land on the upper bound but not pass it.
constexpr size_t kFirstBlock = 256;
constexpr size_t kLastBlock = 524288;

// Integer division makes this work for any non-zero a, not just powers of two: AlignUp(40, 16) is
// 55 / 16 * 16 = 48, and 48 stays 48.
size_t AlignUp(size_t n, size_t a) {
  return (n + a - 1) / a * a;
}

// The fully qualified name of a host entry: the official name when it holds a point; else the first
// alias holding a point whose leading decimal number does not end exactly at that point (an address
// text) and does not overflow; else none.
const char* nt_hostent_fqdn(const struct hostent* entry) {
  if (entry->h_name && strchr(entry->h_name, '.')) return entry->h_name;
  for (char** alias = entry->h_aliases; alias && *alias; ++alias) {
    const char* point = strchr(*alias, '.');
    if (point == nullptr) continue;
    errno = 0;
    char* end = nullptr;
    long value = strtol(*alias, &end, 10);
    if ((value == LONG_MAX || value == LONG_MIN) && errno == ERANGE) continue;
    if (end == point) continue;
    return *alias;
  }
  return nullptr;
}

// Strict dotted quad: four decimal parts of at most 255, each beginning with a digit, the first three
// followed by a point; the text must hold a point and no colon. What follows the fourth part is ignored.
bool ParseNumericHost(const char* node, uint8_t out[4]) {
  if (strchr(node, '.') == nullptr || strchr(node, ':') != nullptr) return false;
  const char* p = node;
  for (int part = 0; part < 4; ++part) {
    if (!isdigit(static_cast<unsigned char>(*p))) return false;
    unsigned value = 0;
    while (isdigit(static_cast<unsigned char>(*p))) {
      value = value * 10 + static_cast<unsigned>(*p - '0');
      // Checking after each digit also keeps value from overflowing, however long the digit run:
      // it never exceeds 2559 before being refused. Leading zeros stay decimal, so "010" is 10.
      if (value > 255) return false;
      ++p;
    }
    out[part] = static_cast<uint8_t>(value);
    if (part < 3) {
      if (*p != '.') return false;
      ++p;
    }
  }
  return true;
}

// The answer before it is laid out in the block.
struct Answer {
  // Must hold at least one entry when passed to BuildBlock, which hands out the first record
  // unconditionally.
  std::vector<uint32_t> addresses;  // network byte order
  int flags = 0;
  int socktype = 0;
  uint16_t port = 0;  // network byte order
  std::string canon;
  // Kept apart from canon so that "no name" becomes a null ai_canonname rather than a pointer to
  // an empty text.
  bool hasCanon = false;
};

// Lays out records, then socket addresses, then the optional name in one allocation, so a single
// free releases everything. On failure *res is left alone; nt_getaddrinfo has already set it to
// null.
int BuildBlock(const Answer& answer, struct addrinfo** res) {
  size_t count = answer.addresses.size();
  // With 48-byte records and 16-byte addresses, three addresses give addrOffset 144 and
  // canonOffset 192; a 12-character name then needs 205 bytes and fits the first block.
  size_t addrOffset = AlignUp(count * sizeof(struct addrinfo), 16);
  size_t canonOffset = addrOffset + count * AlignUp(sizeof(struct sockaddr_in), 16);
  size_t need = canonOffset + (answer.hasCanon ? answer.canon.size() + 1 : 0);
  // The block starts at 256 bytes and doubles while the answer does not fit.
  size_t blockSize = kFirstBlock;
  while (blockSize < need && blockSize < kLastBlock) blockSize *= 2;
  // The doubling stops at kLastBlock, so a larger answer is refused here instead of being written
  // past the end of the block.
  if (blockSize < need) return NT_WSA_NOT_ENOUGH_MEMORY;
  // Zeroed memory also clears what the loop below does not set, such as the padding in
  // sockaddr_in.
  auto* block = static_cast<unsigned char*>(calloc(1, blockSize));
  if (block == nullptr) return NT_WSA_NOT_ENOUGH_MEMORY;
  char* canon = nullptr;
  if (answer.hasCanon) {
    canon = reinterpret_cast<char*>(block + canonOffset);
    memcpy(canon, answer.canon.c_str(), answer.canon.size() + 1);
  }
  auto* records = reinterpret_cast<struct addrinfo*>(block);
  for (size_t i = 0; i < count; ++i) {
    auto* sin = reinterpret_cast<struct sockaddr_in*>(block + addrOffset + i * AlignUp(sizeof(sockaddr_in), 16));
    sin->sin_family = AF_INET;
    sin->sin_port = answer.port;
    sin->sin_addr.s_addr = answer.addresses[i];
    struct addrinfo& r = records[i];
    r.ai_flags = answer.flags;
    r.ai_family = AF_INET;
    r.ai_socktype = answer.socktype;
    r.ai_protocol = 0;
    r.ai_addrlen = sizeof(struct sockaddr_in);
    r.ai_addr = reinterpret_cast<struct sockaddr*>(sin);
    // All records share the one copy of the name, so no record's name may be freed on its own.
    r.ai_canonname = canon;
    r.ai_next = i + 1 < count ? &records[i + 1] : nullptr;
  }
  *res = records;
  return 0;
}

// Accepts only digits up to 65535 and leaves *port untouched on failure. An empty text fails the
// first digit test; "00080" gives 80.
bool AllDecimalPort(const char* service, uint16_t* port) {
  if (!isdigit(static_cast<unsigned char>(*service))) return false;
  unsigned long value = 0;
  for (const char* p = service; *p; ++p) {
    if (!isdigit(static_cast<unsigned char>(*p))) return false;
    value = value * 10 + static_cast<unsigned long>(*p - '0');
    if (value > 65535) return false;
  }
  *port = htons(static_cast<uint16_t>(value));
  return true;
}

// Translates h_errno. NO_DATA, a known name without an address, is folded into "host not found"
// because the caller gets no address either way.
int HostErrorCode(int error) {
  switch (error) {
    case HOST_NOT_FOUND:
    case NO_DATA:
      return NT_WSAHOST_NOT_FOUND;
    case TRY_AGAIN:
      return NT_WSATRY_AGAIN;
    default:
      return NT_WSANO_RECOVERY;
  }
}

// port is in network byte order, as getservbyport expects. A found name that does not fit is an
// error; it does not fall back to the number.
int nt_port_to_service(uint16_t port, int flags, char* service, NtDWORD serviceSize) {
  if (!(flags & NI_NUMERICSERV)) {
    struct servent* entry = getservbyport(port, (flags & NI_DGRAM) ? "udp" : "tcp");
    if (entry && entry->s_name) {
      if (service == nullptr || strlen(entry->s_name) + 1 > serviceSize) return NT_WSA_NOT_ENOUGH_MEMORY;
      memcpy(service, entry->s_name, strlen(entry->s_name) + 1);
      return 0;
    }
  }
  // Six bytes hold "65535" and its terminator. The room is demanded even for a shorter number such
  // as 80.
  if (service == nullptr || serviceSize < 6) return NT_WSA_NOT_ENOUGH_MEMORY;
  snprintf(service, serviceSize, "%u", static_cast<unsigned>(ntohs(port)));
  return 0;
}

}  // namespace

int nt_getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res) {
  if (res == nullptr) return NT_WSAEINVAL;
  *res = nullptr;
  int hintFlags = 0;
  if (hints) {
    // Only the flags are taken from the hints; the members that describe a result must be zero or
    // null.
    if (hints->ai_addrlen != 0 || hints->ai_canonname || hints->ai_addr || hints->ai_next) return NT_WSAEINVAL;
    hintFlags = hints->ai_flags;
  }
  if (node == nullptr && service == nullptr) return NT_WSAHOST_NOT_FOUND;

  Answer answer;
  if (service) {
    // The service database is asked first and the decimal reading is the fallback. A number
    // without an entry therefore yields a port but leaves socktype 0.
    struct servent* entry = getservbyname(service, "tcp");
    if (entry) {
      // s_port is already in network byte order, so it is narrowed without htons.
      answer.port = static_cast<uint16_t>(entry->s_port);
      if (entry->s_proto && strcmp(entry->s_proto, "tcp") == 0) {
        answer.socktype = SOCK_STREAM;
      } else if (entry->s_proto && strcmp(entry->s_proto, "udp") == 0) {
        answer.socktype = SOCK_DGRAM;
      }
    } else if (!AllDecimalPort(service, &answer.port)) {
      return NT_WSAHOST_NOT_FOUND;
    }
  }

  if (node == nullptr) {
    if (hintFlags & AI_CANONNAME) return NT_WSAEINVAL;
    answer.addresses.push_back(htonl((hintFlags & AI_PASSIVE) ? INADDR_ANY : INADDR_LOOPBACK));
    return BuildBlock(answer, res);
  }

  if (hintFlags & AI_NUMERICHOST) {
    uint8_t quad[4];
    if (!ParseNumericHost(node, quad)) return NT_WSAHOST_NOT_FOUND;
    uint32_t address;
    // quad already lies in network byte order, so its bytes are copied without swapping.
    memcpy(&address, quad, 4);
    answer.addresses.push_back(address);
    answer.flags = AI_NUMERICHOST;
    if (hintFlags & AI_CANONNAME) {
      char text[32];
      if (answer.port != 0) {
        snprintf(text, sizeof text, "%d.%d.%d.%d:%d", quad[0], quad[1], quad[2], quad[3], ntohs(answer.port));
      } else {
        snprintf(text, sizeof text, "%d.%d.%d.%d", quad[0], quad[1], quad[2], quad[3]);
      }
      answer.canon = text;
      answer.hasCanon = true;
    }
    return BuildBlock(answer, res);
  }

  struct hostent* entry = gethostbyname(node);
  if (entry == nullptr) return HostErrorCode(h_errno);
  // Guards the four-byte copies below, which rely on IPv4 entries.
  if (entry->h_addrtype != AF_INET || entry->h_length != 4 || entry->h_addr_list == nullptr) {
    return NT_WSAHOST_NOT_FOUND;
  }
  for (char** a = entry->h_addr_list; *a; ++a) {
    uint32_t address;
    memcpy(&address, *a, 4);
    answer.addresses.push_back(address);
  }
  if (answer.addresses.empty()) return NT_WSAHOST_NOT_FOUND;
  if (hintFlags & AI_CANONNAME) {
    const char* fqdn = nt_hostent_fqdn(entry);
    // Without a qualified name the lookup still succeeds, and ai_canonname stays null although it
    // was asked for.
    if (fqdn) {
      answer.canon = fqdn;
      answer.hasCanon = true;
    }
  }
  return BuildBlock(answer, res);
}

// Takes the list head from nt_getaddrinfo, which is the start of the block. A later record points
// inside the block and must not be passed. Null is harmless.
void nt_freeaddrinfo_block(struct addrinfo* list) {
  free(list);
}

// A size of zero means that the host or service text is not wanted, and that part is skipped.
int nt_getnameinfo(const struct sockaddr* addr, socklen_t, char* host, NtDWORD hostSize, char* service,
                   NtDWORD serviceSize, int flags) {
  if (addr == nullptr) return NT_WSAEINVAL;
  uint16_t port = 0;
  if (addr->sa_family == AF_INET) {
    struct sockaddr_in sin;
    memcpy(&sin, addr, sizeof sin);
    port = sin.sin_port;
    if (hostSize != 0) {
      bool done = false;
      if (!(flags & NI_NUMERICHOST)) {
        struct hostent* entry = gethostbyaddr(&sin.sin_addr, 4, AF_INET);
        if (entry) {
          const char* name = entry->h_name;
          if (!(flags & NI_NOFQDN)) {
            const char* fqdn = nt_hostent_fqdn(entry);
            if (fqdn) name = fqdn;
          }
          // A name that does not fit ends the call; the numeric form is used only when no entry
          // was found or NI_NUMERICHOST was set.
          if (name == nullptr || host == nullptr || strlen(name) + 1 > hostSize) return NT_WSA_NOT_ENOUGH_MEMORY;
          memcpy(host, name, strlen(name) + 1);
          done = true;
        } else if (flags & NI_NAMEREQD) {
          return NT_WSAHOST_NOT_FOUND;
        }
      }
      if (!done) {
        if (host == nullptr || hostSize < 16) return NT_WSA_NOT_ENOUGH_MEMORY;
        const auto* b = reinterpret_cast<const uint8_t*>(&sin.sin_addr);
        snprintf(host, hostSize, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
      }
    }
  } else if (addr->sa_family == AF_INET6) {
    struct sockaddr_in6 sin6;
    memcpy(&sin6, addr, sizeof sin6);
    port = sin6.sin6_port;
    if (hostSize != 0) {
      // IPv6 addresses are only formatted, never looked up, so a required name cannot be supplied.
      if (flags & NI_NAMEREQD) return NT_WSAHOST_NOT_FOUND;
      if (host == nullptr || hostSize < 46) return NT_WSA_NOT_ENOUGH_MEMORY;
      const auto* b = sin6.sin6_addr.s6_addr;
      unsigned g[8];
      for (int i = 0; i < 8; ++i) g[i] = static_cast<unsigned>(b[2 * i] << 8 | b[2 * i + 1]);
      // Leading zeros within a group are dropped but runs of zero groups are not shortened:
      // loopback reads "0:0:0:0:0:0:0:1". At most 39 characters are written.
      snprintf(host, hostSize, "%x:%x:%x:%x:%x:%x:%x:%x", g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7]);
    }
  } else {
    return NT_WSAHOST_NOT_FOUND;
  }
  if (serviceSize != 0) {
    // The host text is already written by now, so it may be filled even when this fails.
    int rc = nt_port_to_service(port, flags, service, serviceSize);
    if (rc != 0) return rc;
  }
  return 0;
}

// Returns static text that the caller must neither change nor free.
char* nt_gai_strerror(int code) {
  const char* text;
  switch (code) {
    case NT_WSA_NOT_ENOUGH_MEMORY:
      text = "Not enough storage is available to process this command. ";
      break;
    case NT_WSAEINVAL:
      text = "An invalid argument was supplied. ";
      break;
    case NT_WSAESOCKTNOSUPPORT:
      text = "The support for the specified socket type does not exist in this address family. ";
      break;
    case NT_WSAEAFNOSUPPORT:
      text = "An address incompatible with the requested protocol was used. ";
      break;
    case NT_WSATYPE_NOT_FOUND:
      text = "The specified class was not found. ";
      break;
    case NT_WSAHOST_NOT_FOUND:
      text = "No such host is known. ";
      break;
    case NT_WSATRY_AGAIN:
      text =
          "This is usually a temporary error during hostname resolution and means that the local server did "
          "not receive a response from an authoritative server. ";
      break;
    case NT_WSANO_RECOVERY:
      text = "A non-recoverable error occurred during a database lookup. ";
      break;
    // Zero and every code not listed above share the success text.
    default:
      text = "The operation completed successfully. ";
      break;
  }
  // The slot's signature hands out a writable pointer; the texts are never written.
  return const_cast<char*>(text);
}
