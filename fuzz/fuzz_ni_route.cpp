// Fuzz target: routes. The first byte chooses what the rest is:
//   even: an NI_ROUTE packet as a router receives it (the rest laid over the zeroed 10024-byte packet
//         buffer); its entries are taken one after the other from the offset the packet gives, with
//         host, service and hop index resolved, as the reader of a route does;
//   odd:  a route string ("/H/host/S/service/P/password/W/...") or host name, built into a packet with
//         the connect's service, whose entries are then read back.
// Host names are resolved only when they are numeric addresses (no name service is ever asked);
// services through the local service table. Any input must end in a return code, never a crash or
// a read outside the packet.
#include <netdb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ni_internal.h"

namespace {

constexpr size_t kPacket = 10024;

int NumericOnly(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
  if (node == nullptr) return ::getaddrinfo(node, service, hints, res);
  addrinfo h = hints != nullptr ? *hints : addrinfo{};
  h.ai_flags |= AI_NUMERICHOST;
  return ::getaddrinfo(node, service, &h, res);
}
int NoNames(const sockaddr*, unsigned, char*, unsigned, char*, unsigned, int) {
  return EAI_NONAME;
}

uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

// Takes entries from `offset` on until one fails or the area ends; every taken entry moves on.
void Walk(const uint8_t* route, uint32_t offset, bool resolve) {
  for (int i = 0; i < 10000; ++i) {
    const uint32_t before = offset;
    NI_NODEADDR addr;
    uint16_t port = 0;
    int index = 0;
    const NI_RC rc = NiBufIRouteGetNext(route, &offset, resolve ? &addr : nullptr, resolve ? &port : nullptr, &index);
    if (rc != QOV_O_K && offset == before) return;
    if (offset <= before || offset > Be32(route + 16)) std::abort();
    if (rc != QOV_O_K) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    static const NiResolver resolver{NumericOnly, NoNames, ::freeaddrinfo};
    NiPSetResolverForTests(&resolver);
    return NiInit() == QOV_O_K;
  }();
  if (!ready || size < 1 || size > kPacket + 1) return 0;
  std::vector<uint8_t> route(kPacket, 0);
  if ((data[0] & 1) == 0) {
    std::memcpy(route.data(), data + 1, size - 1);
    Walk(route.data(), Be32(route.data() + 20), true);
    return 0;
  }
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (NiBufIHostToRoute(text.c_str(), "3299", route.data()) != QOV_O_K) return 0;
  // What was built reads back: the packet header and one entry per hop.
  if (std::memcmp(route.data(), "NI_ROUTE", 9) != 0 || route[9] != 2 || route[10] != 40) std::abort();
  if (route[11] != route[15] || Be32(route.data() + 16) > 10000) std::abort();
  Walk(route.data(), 0, false);
  return 0;
}
