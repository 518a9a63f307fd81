// Socket layer (records, options, waits, pending connects) and the name caches.
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <algorithm>

#include "ni_test_util.h"

using nitest::Listener;
using nitest::NiTest;

namespace {

class NiSi : public NiTest {};
using NiSiStarted = nitest::Started<NiSi>;

TEST_F(NiSi, RecordsAndOptions) {
  SI_SOCK s{NI_INVALID_SOCK, 0, 0, 0};
  ASSERT_EQ(SiSocket(SI_AF_INET, SI_SOCK_STREAM, &s), SI_OK);
  EXPECT_GE(s.socketNo, 0);
  EXPECT_EQ(s.family, SI_AF_INET);
  const uint8_t six[16] = {0};
  EXPECT_EQ(SiBind(&s, six, 16, nullptr), SI_EINTERN);
  EXPECT_EQ(s.lastError, 2050);
  int v = 0;
  // val points at v: each later change of v changes what the next set call passes, and
  // SiGetSockOpt writes its result into v.
  SI_SOCKOPT_VAL val{};
  val.value = &v;
  // Keep-alive can be set through this layer but not read back, so the checks below ask the system
  // itself.
  EXPECT_EQ(SiGetSockOpt(&s, SI_SO_KEEPALIVE, &val), SI_EINVAL_OPT);
  EXPECT_EQ(s.lastError, 2049);
  // SO_KEEPALIVE takes the first byte of the value: 0x0101 sets it on (1), 0x0100 leaves it off.
  v = 0x0101;
  ASSERT_EQ(SiSetSockOpt(&s, SI_SOL_SOCKET, SI_SO_KEEPALIVE, &val), SI_OK);
  int got = 0;
  socklen_t len = sizeof(got);
  ::getsockopt(s.socketNo, SOL_SOCKET, SO_KEEPALIVE, &got, &len);
  EXPECT_EQ(got, 1);
  // Taken as a whole int this is non-zero and would switch the option on. On a little-endian
  // machine the first byte in memory is 0.
  v = 0x0100;
  ASSERT_EQ(SiSetSockOpt(&s, SI_SOL_SOCKET, SI_SO_KEEPALIVE, &val), SI_OK);
  ::getsockopt(s.socketNo, SOL_SOCKET, SO_KEEPALIVE, &got, &len);
  EXPECT_EQ(got, 0);
  v = 1;
  ASSERT_EQ(SiSetSockOpt(&s, SI_IPPROTO_TCP, SI_TCP_NODELAY, &val), SI_OK);
  ::getsockopt(s.socketNo, IPPROTO_TCP, TCP_NODELAY, &got, &len);
  EXPECT_EQ(got, 1);
  EXPECT_EQ(SiSetSockOpt(&s, SI_SOL_SOCKET, SI_SO_ERROR, &val), SI_EINVAL_OPT);
  v = 4096;
  ASSERT_EQ(SiSetSockOpt(&s, SI_SOL_SOCKET, SI_SO_SNDBUF, &val), SI_OK);
  ASSERT_EQ(SiGetSockOpt(&s, SI_SO_SNDBUF, &val), SI_OK);
  // The system may grant more than was asked for (Linux doubles the value), so only the lower
  // bound is certain.
  EXPECT_GE(v, 4096);
  EXPECT_EQ(SiClose(&s), SI_OK);
}

TEST_F(NiSi, ClosedPeerReadsZeroBytes) {
  Listener l;
  SI_SOCK s{NI_INVALID_SOCK, 0, 0, 0};
  ASSERT_EQ(SiSocket(SI_AF_INET, SI_SOCK_STREAM, &s), SI_OK);
  const uint8_t loop[4] = {127, 0, 0, 1};
  ASSERT_EQ(SiConnect(&s, loop, 4, htons(l.port)), SI_OK);
  const int peer = l.Accept();
  ::close(peer);
  char b[4];
  // Starts at -1 so that the 0 checked below must have been written by SiRecv. The end of the
  // stream is SI_OK with a count of 0, not an error.
  int got = -1;
  EXPECT_EQ(SiRecv(&s, b, sizeof(b), 0, &got), SI_OK);
  EXPECT_EQ(got, 0);
  SiClose(&s);
}

// Without waiting, in blocking mode too: nothing yet, then data (left for the reader), then the
// peer's close once the data is read.
TEST_F(NiSi, PeekPendingNeverWaits) {
  Listener l;
  SI_SOCK s{NI_INVALID_SOCK, 0, 0, 0};
  ASSERT_EQ(SiSocket(SI_AF_INET, SI_SOCK_STREAM, &s), SI_OK);
  const uint8_t loop[4] = {127, 0, 0, 1};
  ASSERT_EQ(SiConnect(&s, loop, 4, htons(l.port)), SI_OK);
  const int peer = l.Accept();
  int got = -1;
  EXPECT_EQ(SiPeekPending(&s, &got), SI_ETIMEOUT);
  EXPECT_EQ(s.lastError, WSAEWOULDBLOCK);
  ASSERT_EQ(::send(peer, "xy", 2, 0), 2);
  // send() returns before the bytes need to have reached the other socket. Without this wait the
  // next peek could still find nothing.
  pollfd p{s.socketNo, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  EXPECT_EQ(SiPeekPending(&s, &got), SI_OK);
  // One byte is reported although two are waiting: the result says whether there is data, not how
  // much.
  EXPECT_EQ(got, 1);
  char b[4];
  ASSERT_EQ(SiRecv(&s, b, sizeof(b), 0, &got), SI_OK);
  EXPECT_EQ(std::string(b, static_cast<size_t>(got)), "xy");
  ::close(peer);
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  got = -1;
  EXPECT_EQ(SiPeekPending(&s, &got), SI_OK);
  EXPECT_EQ(got, 0);
  SiClose(&s);
  // Not a socket: the system's error in the record.
  SI_SOCK none{-1, SI_AF_INET, SI_SOCK_STREAM, 0};
  EXPECT_EQ(SiPeekPending(&none, &got), SI_ESYSCALL);
  EXPECT_EQ(none.lastError, WSAENOTSOCK);
}

// The events in the record's bits, against what the system's poll reports for the same socket.
TEST_F(NiSi, PollOneTranslatesTheEvents) {
  Listener l;
  SI_SOCK s{NI_INVALID_SOCK, 0, 0, 0};
  ASSERT_EQ(SiSocket(SI_AF_INET, SI_SOCK_STREAM, &s), SI_OK);
  const uint8_t loop[4] = {127, 0, 0, 1};
  ASSERT_EQ(SiConnect(&s, loop, 4, htons(l.port)), SI_OK);
  const int peer = l.Accept();
  int seen = -1, ready = -1, err = 0;
  // With no time to wait and no event the call still succeeds; "nothing happened" is told by ready
  // being 0.
  ASSERT_EQ(SiPollOne(s.socketNo, 0x100, 0, &seen, &ready, &err), SI_OK);  // nothing to read yet
  EXPECT_EQ(ready, 0);
  EXPECT_EQ(seen, 0);
  // Reading (0x100) and writing (0x10) are both asked for. The peer has sent nothing, so only the
  // writing bit comes back.
  ASSERT_EQ(SiPollOne(s.socketNo, 0x110, 1000, &seen, &ready, &err), SI_OK);
  EXPECT_EQ(ready, 1);
  EXPECT_EQ(seen, 0x10);
  ::close(peer);  // the peer's close: readable (end of stream)
  ASSERT_EQ(SiPollOne(s.socketNo, 0x200, 5000, &seen, &ready, &err), SI_OK);
  EXPECT_EQ(ready, 1);
  // The request used 0x200, but the readable state is reported as 0x100, so the answer cannot be
  // tested with the mask that was asked for.
  EXPECT_EQ(seen & 0x100, 0x100);
  pollfd p{s.socketNo, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 0), 1);
  // Whether a close by the peer alone counts as a hang-up is up to the system, so bits 2 and 1 are
  // compared with its own poll instead of with fixed values.
  EXPECT_EQ((seen & 2) != 0, (p.revents & POLLHUP) != 0);
  EXPECT_EQ((seen & 1) != 0, (p.revents & POLLERR) != 0);
  SiClose(&s);
  // A number that is not open is reported at once, not waited on.
  ASSERT_EQ(SiPollOne(1 << 20, 0x100, 5000, &seen, &ready, &err), SI_OK);
  EXPECT_EQ(ready, 1);
  // Bit 4 is reported although only 0x100 was requested.
  EXPECT_EQ(seen, 4);
}

TEST_F(NiSi, RefusedPendingConnectSeenBySelectThenPeek) {
  const uint16_t port = nitest::ClosedPort();
  SI_SOCK s{NI_INVALID_SOCK, 0, 0, 0};
  ASSERT_EQ(SiSocket(SI_AF_INET, SI_SOCK_STREAM, &s), SI_OK);
  // Only a non-blocking socket returns from the connect while it is still in progress. Some
  // systems refuse a loopback connect at once, in which case there is no pending state to test.
  ASSERT_EQ(SiSetBlockMode(&s, 0), SI_OK);
  const uint8_t loop[4] = {127, 0, 0, 1};
  const SI_RC rc = SiConnect(&s, loop, 4, htons(port));
  if (rc == SI_ECONN_REFUSE) GTEST_SKIP() << "refused at once by this stack";
  ASSERT_EQ(rc, SI_ECONN_INPROG);
  EXPECT_TRUE(SiIsPendingConn(s.socketNo));
  SI_MASK rd, wr;
  SiMaskAdd(&s, &wr, SI_FD_SETSIZE);
  int ready = 0;
  ASSERT_EQ(SiSelect(s.socketNo + 1, &rd, &wr, nullptr, 5000, &ready, nullptr), SI_OK);
  // A failed connect is reported ready for writing (and reading, had a read mask held it).
  EXPECT_EQ(wr.count(), 1u);
  // SiSelect moves the socket from pending to broken when the connect has failed. The peek then
  // fetches the reason and puts the system's error into the record.
  EXPECT_TRUE(SiIsBrokenConn(s.socketNo));
  EXPECT_FALSE(SiIsPendingConn(s.socketNo));
  EXPECT_EQ(SiPeekPendConn(&s, 0), SI_ECONN_REFUSE);
  EXPECT_EQ(s.lastError, WSAECONNREFUSED);
  EXPECT_EQ(SiPeekPendConn(&s, 0), SI_ECONN_REFUSE);  // kept until the close
  // The close has to drop the broken mark, since the system hands out descriptor numbers again and
  // a new socket would otherwise inherit the refusal.
  SiClose(&s);
  EXPECT_FALSE(SiIsBrokenConn(s.socketNo));
}

TEST_F(NiSi, PeekOnANonConnectingSocketIsOk) {
  SI_SOCK s{NI_INVALID_SOCK, 0, 0, 0};
  ASSERT_EQ(SiSocket(SI_AF_INET, SI_SOCK_STREAM, &s), SI_OK);
  // SI_OK is also the answer for a socket that was never connected, so on its own it does not
  // prove a connection.
  EXPECT_EQ(SiPeekPendConn(&s, 0), SI_OK);
  EXPECT_TRUE(Traced("not in connecting status"));
  SiClose(&s);
}

TEST_F(NiSi, SelectWithEmptyMasksWaitsAndReportsNothing) {
  int ready = -1;
  SI_MASK empty;
  EXPECT_EQ(SiSelect(1, &empty, nullptr, nullptr, 1, &ready, nullptr), SI_OK);
  EXPECT_EQ(ready, 0);
}

TEST_F(NiSi, MasksStaySorted) {
  SI_MASK m;
  // The second 3 is dropped, so four sockets remain. The limit of 4 passed below counts entries
  // and not descriptor values: 7 and 9 are accepted.
  for (int fd : {9, 3, 7, 3, 1}) {
    SI_SOCK s{fd, SI_AF_INET, SI_SOCK_STREAM, 0};
    SiMaskAdd(&s, &m, 4);
  }
  EXPECT_EQ(m.socks, (std::vector<uint64_t>{1, 3, 7, 9}));
  SI_SOCK extra{11, SI_AF_INET, SI_SOCK_STREAM, 0};
  // A fifth socket finds the mask full. It is left out with a trace message, and the four entries
  // stay.
  SiMaskAdd(&extra, &m, 4);
  EXPECT_EQ(m.count(), 4u);
  EXPECT_TRUE(Traced("select mask"));
  uint32_t pos = 0;
  EXPECT_EQ(SiMaskFind(5, &m, &pos), nullptr);
  // For a missing socket the position is where it would be inserted: 5 belongs before 7, at index
  // 2.
  EXPECT_EQ(pos, 2u);
}

TEST_F(NiSi, PollWithoutThePlatformPollIsRefused) {
  setenv("NOPOLL", "1", 1);
  // The look-up happens once per process: a process that started with NOPOLL keeps it off.
  ASSERT_EQ(NiInit(), QOV_O_K);
  unsetenv("NOPOLL");
  const int saved = si_poll_available;
  // The flag is set directly because the environment may have been read earlier in the process.
  // The value found is put back at the end for the tests that follow.
  si_poll_available = 0;
  NiPollFd p{0, 0x100, 0};
  EXPECT_EQ(NiIPoll(&p, 0), NIEINTERN);
  EXPECT_NE(Detail().find("NiIPoll"), std::string::npos);
  si_poll_available = 1;
  // With poll: a connected socket is writable at once, nothing to read yet.
  Listener l;
  NI_NODEADDR a = nitest::Loop4();
  NI_HDL h = NI_INVALID_HDL;
  ASSERT_EQ(NiConnectAddr(&a, htons(l.port), NI_BLOCK, &h), QOV_O_K);
  const int peer = l.Accept();
  SI_SOCK s{};
  NiGetSiSocket(h, &s);
  NiPollFd w{s.socketNo, 0x10, 0};
  EXPECT_EQ(NiIPoll(&w, 1000), QOV_O_K);
  EXPECT_EQ(w.revents & 0x10, 0x10);
  EXPECT_TRUE(Traced("POLLOUT"));
  NiPollFd r{s.socketNo, 0x100, 0};
  // Unlike SiPollOne, which returns SI_OK with ready 0, NiIPoll reports an idle socket as a
  // time-out.
  EXPECT_EQ(NiIPoll(&r, 0), NIETIMEOUT);
  ::close(peer);
  NiCloseHandle(h);
  si_poll_available = saved;
}

TEST_F(NiSiStarted, MappedRefusalNamesThePartner) {
  // No connection is attempted: the record only carries the error a refused connect would have
  // left, and the mapping works from that.
  SI_SOCK s{NI_INVALID_SOCK, SI_AF_INET, SI_SOCK_STREAM, WSAECONNREFUSED};
  const uint8_t addr[4] = {10, 1, 2, 3};
  const uint16_t port = htons(3299);
  NIHDL* h = nullptr;
  ASSERT_EQ(NiICreateHandle(&h, NI_INITIAL_CON), QOV_O_K);
  h->mType = NI_CONNECTED;
  NiStrToAddr("10.1.2.3", &h->con.mPeerAddr);
  h->con.mPeerServNo = port;
  EXPECT_EQ(NiIMapSiError(SI_ECONN_REFUSE, SI_FC_CONNECT, h, &s, WSAECONNREFUSED, nullptr, addr, &port,
                          "NiIConnectSocket", __FILE__, __LINE__, 1),
            NIECONN_REFUSED);
  // The detail starts with NiPConnect and not with the function name passed in the call.
  EXPECT_EQ(Detail(), "NiPConnect: 10.1.2.3:3299");
  EXPECT_EQ(std::string(ErrGetFld(ERR_FLD_SYSCALL)), "connect");
  // Not in the host cache: the partner text is the address; the port by the computed service name.
  EXPECT_EQ(Text(), "partner '10.1.2.3:3299' not reached");
  // Handle, socket and address may all be null when the socket could not even be created.
  EXPECT_EQ(NiIMapSiError(SI_EMFILE, SI_FC_SOCKET, nullptr, nullptr, WSAEMFILE, nullptr, nullptr, nullptr, "f",
                          __FILE__, __LINE__, 1),
            NIEINVAL);
  EXPECT_TRUE(Traced("own high"));
  h->mType = NI_INITIAL_CON;
  NiICloseHandle(h, 0);
}

// ---------------------------------------------------------------------------------------------------
// Caches, with a resolver that answers from a table (no name server is ever asked).

int FakeGai(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
  // Services come from the services file, and "localhost" from the hosts file: no name server either way.
  if (node == nullptr || std::strcmp(node, "localhost") == 0) return ::getaddrinfo(node, service, hints, res);
  // The look-up compares names with regard to case, so "alpha" and "Alpha" are different hosts and
  // "DUAL" is unknown. "dual" lists its IPv6 address first, which the preference test needs.
  struct Known {
    const char* name;
    const char* canon;
    const char* addr;
  } known[] = {{"alpha", "alpha", "127.0.0.5"},
               {"beta", "beta.example", "127.0.0.6"},
               {"Alpha", "Alpha", "127.0.0.7"},
               {"dual", "dual", "::2"},
               {"dual", "dual", "127.0.0.8"}};
  addrinfo* head = nullptr;
  // Points at the link to fill next, so several addresses of one name are chained in table order.
  addrinfo** tail = &head;
  for (const Known& k : known) {
    if (std::strcmp(k.name, node) != 0) continue;
    addrinfo h{};
    // A numeric address is only converted, so the system's getaddrinfo asks no name server.
    h.ai_flags = AI_NUMERICHOST;
    h.ai_family = std::strchr(k.addr, ':') != nullptr ? AF_INET6 : AF_INET;
    if (hints != nullptr && hints->ai_family != AF_UNSPEC && hints->ai_family != h.ai_family) continue;
    h.ai_socktype = SOCK_STREAM;
    addrinfo* one = nullptr;
    if (::getaddrinfo(k.addr, nullptr, &h, &one) != 0) continue;
    // Only the first result carries the canonical name, as with the real getaddrinfo.
    if (hints != nullptr && (hints->ai_flags & AI_CANONNAME) != 0 && *tail == nullptr && head == nullptr)
      one->ai_canonname = strdup(k.canon);
    *tail = one;
    while (*tail != nullptr) tail = &(*tail)->ai_next;
  }
  if (head == nullptr) return EAI_NONAME;
  *res = head;
  return 0;
}

int g_gai_calls = 0;
int CountingGai(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
  // Service look-ups pass a null node and are not counted, so the counter shows host questions
  // alone.
  if (node != nullptr) ++g_gai_calls;
  return FakeGai(node, service, hints, res);
}

int FakeNameInfo(const sockaddr* sa, unsigned salen, char* host, unsigned hostlen, char* serv, unsigned servlen,
                 int flags) {
  if (host == nullptr) return ::getnameinfo(sa, salen, host, hostlen, serv, servlen, flags);
  if (sa->sa_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    char t[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &sin->sin_addr, t, sizeof(t));
    if (std::strcmp(t, "127.0.0.5") == 0) {
      std::snprintf(host, hostlen, "alpha");
      return 0;
    }
  }
  return EAI_NONAME;
}

class NiCache : public NiTest {
 protected:
  void SetUp() override {
    NiTest::SetUp();
    NiResolver r{FakeGai, FakeNameInfo, nullptr};
    NiPSetResolverForTests(&r);
  }
};
using NiCacheStarted = nitest::Started<NiCache>;

TEST_F(NiCacheStarted, HostNamesResolveAndAreCachedByRule) {
  NI_NODEADDR a{};
  ASSERT_EQ(NiIGetNodeAddr("alpha", &a), QOV_O_K);
  EXPECT_EQ(a.addr[15], 5);
  ASSERT_EQ(NiIGetNodeAddr("Alpha", &a), QOV_O_K);  // case matters in the IPv4 cache
  EXPECT_EQ(a.addr[15], 7);
  ASSERT_EQ(NiIGetNodeAddr("beta", &a), QOV_O_K);
  // alpha's canonical name is itself: its address gives the name from the cache alone.
  char name[256];
  NI_NODEADDR a5{};
  NiStrToAddr("127.0.0.5", &a5);
  ASSERT_EQ(NiIGetHostName(&a5, name, nullptr), QOV_O_K);
  EXPECT_STREQ(name, "alpha");
  // beta came through an alias: no name for its address from the cache.
  NI_NODEADDR a6{};
  NiStrToAddr("127.0.0.6", &a6);
  EXPECT_EQ(NiIGetHostName(&a6, name, nullptr), NIEHOST_UNKNOWN);
  // Even when the look-up fails the buffer is filled, with the address as text.
  EXPECT_STREQ(name, "127.0.0.6");
  EXPECT_EQ(NiIGetNodeAddr("nosuchhost", &a), NIEHOST_UNKNOWN);
  EXPECT_EQ(Text(), "hostname 'nosuchhost' unknown");
  NI_NODEADDR zero{};
  EXPECT_EQ(NiIGetHostName(&zero, name, nullptr), QOV_O_K);
  EXPECT_STREQ(name, "::");
  // A null name stands for the local host and gives a 127 address. IPv4 addresses occupy bytes 12
  // to 15.
  EXPECT_EQ(NiIGetNodeAddr(nullptr, &a), QOV_O_K);
  EXPECT_EQ(a.addr[12], 127);
}

TEST_F(NiCache, UnknownNamesAreRememberedAndDisabledCachesAskEveryTime) {
  NiResolver r{CountingGai, FakeNameInfo, nullptr};
  NiPSetResolverForTests(&r);
  // This test starts NI itself because the cache setting must be in the environment before NiInit.
  // The counting resolver replaces the one from SetUp before that.
  ASSERT_EQ(NiInit(), QOV_O_K);
  g_gai_calls = 0;
  NI_NODEADDR a{};
  EXPECT_EQ(NiIGetNodeAddr("nosuchhost", &a), NIEHOST_UNKNOWN);
  EXPECT_EQ(NiIGetNodeAddr("nosuchhost", &a), NIEHOST_UNKNOWN);
  EXPECT_EQ(NiIGetNodeAddr("alpha", &a), QOV_O_K);
  EXPECT_EQ(NiIGetNodeAddr("alpha", &a), QOV_O_K);
  // Four look-ups, two questions: one for the unknown name and one for alpha. The second look-up
  // of each is answered from the cache, the failure included.
  EXPECT_EQ(g_gai_calls, 2);
  NiExit();
  setenv("QOV_NI_CACHE_DISABLED", "1", 1);
  ASSERT_EQ(NiInit(), QOV_O_K);
  unsetenv("QOV_NI_CACHE_DISABLED");
  g_gai_calls = 0;
  EXPECT_EQ(NiIGetNodeAddr("alpha", &a), QOV_O_K);
  EXPECT_EQ(NiIGetNodeAddr("alpha", &a), QOV_O_K);
  EXPECT_EQ(g_gai_calls, 2);
  NI_NODEADDR a5{};
  NiStrToAddr("127.0.0.5", &a5);
  char name[256];
  // FakeNameInfo would answer "alpha" for this address, so the failure shows that this call looks
  // only in the cache, which is switched off.
  EXPECT_EQ(NiIGetHostName(&a5, name, nullptr), NIEHOST_UNKNOWN);
  EXPECT_STREQ(name, "127.0.0.5");
}

TEST_F(NiCacheStarted, NumericServicesSkipTheCacheAndComputedNamesWork) {
  uint16_t p = 0;
  ASSERT_EQ(NiIGetServNo("3200", &p), QOV_O_K);
  EXPECT_EQ(ntohs(p), 3200);
  // The two digits are added to a base port: qovdp00 is 3200 + 0, and qovgw99s is 4800 + 99 =
  // 4899.
  ASSERT_EQ(NiIGetServNo("qovdp00", &p), QOV_O_K);
  EXPECT_EQ(ntohs(p), 3200);
  ASSERT_EQ(NiIGetServNo("qovgw99s", &p), QOV_O_K);
  EXPECT_EQ(ntohs(p), 4899);
  // One digit too few, wrong case, a character too many, a number above 65535, and digits followed
  // by letters.
  for (const char* bad : {"qovdp1", "QOVDP00", "qovdp00x", "65536", "12ab"}) {
    EXPECT_EQ(NiIGetServNo(bad, &p), NIESERV_UNKNOWN) << bad;
  }
  char name[32];
  // Cache-only from the front: a computed name is known only once a normal lookup stored it.
  EXPECT_EQ(NiIGetServName(htons(3299), name, nullptr), NIESERV_UNKNOWN);
  EXPECT_STREQ(name, "3299");
  ASSERT_EQ(NiITestServName(htons(3299), name, 0), QOV_O_K);
  EXPECT_STREQ(name, "qovdp99");
  ASSERT_EQ(NiIGetServName(htons(3299), name, nullptr), QOV_O_K);
  EXPECT_STREQ(name, "qovdp99");
  ASSERT_EQ(NiITestServName(htons(4800), name, 0), QOV_O_K);
  EXPECT_STREQ(name, "qovgw00s");
}

TEST_F(NiCache, ServicesFileNamesWin) {
  servent* se = ::getservbyname("http", "tcp");
  if (se == nullptr) GTEST_SKIP() << "no services file entry for http";
  ASSERT_EQ(NiInit(), QOV_O_K);
  uint16_t p = 0;
  ASSERT_EQ(NiIGetServNo("http", &p), QOV_O_K);
  // Both numbers are in network byte order, so they are compared without conversion; s_port is an
  // int and has to be narrowed.
  EXPECT_EQ(p, static_cast<uint16_t>(se->s_port));
}

TEST_F(NiCacheStarted, SecondCacheSetUpIsRefused) {
  int e = 0;
  EXPECT_EQ(NiIHSBufInit(&e), NIECALL);
  EXPECT_EQ(NiISetHostInvalid("never-cached", nullptr), NIEHOST_UNKNOWN);
}

TEST_F(NiCache, IPv6CachePreferencePolicy) {
  // Each entry is a prefix and a preference. IPv4 addresses in mapped form get 10, everything else
  // 5. A prefix length above 128 and an entry without a comma follow, and the first two must still
  // take effect.
  setenv("NI_ADDR_POLICY", "::ffff:0:0/96,10;::/0,5;::/129,7;nocomma", 1);
  nitest::InitWithIPv6();
  unsetenv("NI_ADDR_POLICY");
  // A failed ASSERT inside the helper leaves only the helper, so the test has to check for it
  // before it goes on.
  ASSERT_FALSE(HasFatalFailure());
  NI_NODEADDR a{};
  ASSERT_EQ(NiIGetNodeAddr("dual", &a), QOV_O_K);
  EXPECT_TRUE(NiIIsIPv4(&a));  // the IPv4 address is preferred although the IPv6 one came first
  EXPECT_EQ(a.addr[15], 8);
  // Names compare without regard to case in this cache.
  ASSERT_EQ(NiIGetNodeAddr("DUAL", &a), QOV_O_K);
  // FakeGai knows no "DUAL", so the address can only have come from the cache.
  EXPECT_TRUE(Traced("found hostname 'DUAL' in cache"));
  EXPECT_EQ(NiISetHostInvalid("dual", nullptr), QOV_O_K);
}

}  // namespace

namespace {

class NiCacheTable : public nitest::Started<nitest::NiTest> {
 protected:
  void SetUp() override {
    NiTest::SetUp();
    NiResolver r{nitest::NumberedGai, nullptr, nullptr};
    NiPSetResolverForTests(&r);
  }
};

TEST_F(NiCacheTable, ListingAndRemovalKeepSlotsTogether) {
  NI_NODEADDR a{};
  // The order of the look-ups fixes the slots: h1 is in 0, h2 in 1, h3 in 2.
  for (const char* n : {"h1", "h2", "h3"}) ASSERT_EQ(NiIGetNodeAddr(n, &a), QOV_O_K);
  std::string list;
  ASSERT_EQ(NiICacheListing(true, 1, &list), QOV_O_K);
  EXPECT_EQ(list, "0\tVALID\tA\t127.0.1.1\t~\th1\n1\tVALID\tA\t127.0.1.2\t~\th2\n2\tVALID\tA\t127.0.1.3\t~\th3\n");
  // Removing slot 0 moves the last entry into the gap.
  ASSERT_EQ(NiISetHostInvalid("h1", nullptr), QOV_O_K);
  list.clear();
  ASSERT_EQ(NiICacheListing(true, 2, &list), QOV_O_K);
  // h3 now stands in slot 0 while h2 keeps slot 1, so a slot number does not identify a host after
  // a removal.
  EXPECT_EQ(list, "0   VALID   A 127.0.1.3       h3\n1   VALID   A 127.0.1.2       h2\n");
}

TEST_F(NiCacheTable, HundredthEntryEmptiesTheTable) {
  NI_NODEADDR a{};
  for (int i = 1; i <= 99; ++i) {
    char name[16];
    std::snprintf(name, sizeof(name), "h%d", i);
    ASSERT_EQ(NiIGetNodeAddr(name, &a), QOV_O_K);
  }
  std::string list;
  ASSERT_EQ(NiICacheListing(true, 1, &list), QOV_O_K);
  // The listing has one line per entry, so counting line ends counts entries.
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 99);
  // The look-up itself succeeds, but the overflow clears all 99 entries and h100 is not stored
  // either.
  ASSERT_EQ(NiIGetNodeAddr("h100", &a), QOV_O_K);
  list.clear();
  ASSERT_EQ(NiICacheListing(true, 1, &list), QOV_O_K);
  EXPECT_EQ(list, "");
  EXPECT_TRUE(Traced("hostbuf overflow"));
}

TEST_F(NiCacheTable, ServiceListing) {
  uint16_t p = 0;
  ASSERT_EQ(NiIGetServNo("qovgw01", &p), QOV_O_K);
  EXPECT_EQ(NiIGetServNo("no-such-service-x", &p), NIESERV_UNKNOWN);
  std::string list;
  ASSERT_EQ(NiICacheListing(false, 1, &list), QOV_O_K);
  // A service that was not found also takes a slot, with "-" in place of the port. qovgw01 is
  // computed as 3300 + 1.
  EXPECT_EQ(list, "0\tVALID\t3301\tqovgw01\n1\tUNKNOWN\t-\tno-such-service-x\n");
}

}  // namespace
