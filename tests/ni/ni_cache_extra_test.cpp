// The cache operations beyond the front: resize, host entries set from outside, the tidying of the
// IPv4/IPv6 table, the slow-lookup trace and the service-entry trace. A table resolver answers "hN"
// with 127.0.1.N; nothing asks a name server.
#include <netdb.h>

#include <algorithm>
#include <cstdlib>

#include "ni_test_util.h"

namespace {
using nitest::Captured;

int g_lookups = 0;
// The numbered names of nitest::NumberedGai, each lookup counted.
int CountingGai(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
  if (node == nullptr) return EAI_SERVICE;  // no services file either
  ++g_lookups;
  return nitest::NumberedGai(node, service, hints, res);
}

// Neither addresses nor ports have names here: computed names are the only ones.
int NoNameInfo(const sockaddr*, unsigned, char*, unsigned, char*, unsigned, int) {
  return EAI_NONAME;
}

class NiCacheExtra : public nitest::NiTest {
 protected:
  void SetUp() override {
    NiTest::SetUp();
    NiResolver r{CountingGai, NoNameInfo, nullptr};
    NiPSetResolverForTests(&r);
    g_lookups = 0;
  }
  static std::string List(bool host, int format) {
    std::string s;
    EXPECT_EQ(NiICacheListing(host, format, &s), QOV_O_K);
    return s;
  }
};
using NiCacheExtraStarted = nitest::Started<NiCacheExtra>;

TEST_F(NiCacheExtraStarted, IndexSizeRebuildsTheTable) {
  NI_NODEADDR a{};
  for (const char* n : {"h1", "h2", "h3"}) ASSERT_EQ(NiIGetNodeAddr(n, &a), QOV_O_K);
  ASSERT_EQ(NiICacheSetIndexSize(true, 3), QOV_O_K);
  EXPECT_EQ(List(true, 1), "");  // the old entries are gone with the old table
  EXPECT_TRUE(Traced("NiHLInit: alloc host buf (3 entries)"));
  ASSERT_EQ(NiIGetNodeAddr("h1", &a), QOV_O_K);
  ASSERT_EQ(NiIGetNodeAddr("h2", &a), QOV_O_K);
  EXPECT_EQ(List(true, 1), "0\tVALID\tA\t127.0.1.1\t~\th1\n1\tVALID\tA\t127.0.1.2\t~\th2\n");
  ASSERT_EQ(NiIGetNodeAddr("h3", &a), QOV_O_K);  // the third entry fills the small table: emptied
  EXPECT_EQ(List(true, 1), "");
  // Size 0 switches the cache off; names still resolve, every time through the resolver.
  ASSERT_EQ(NiICacheSetIndexSize(true, 0), QOV_O_K);
  EXPECT_TRUE(Traced("NiHLInit: disable host buf"));
  g_lookups = 0;
  ASSERT_EQ(NiIGetNodeAddr("h4", &a), QOV_O_K);
  ASSERT_EQ(NiIGetNodeAddr("h4", &a), QOV_O_K);
  EXPECT_EQ(g_lookups, 2);
  // The service cache resizes the same way.
  uint16_t p = 0;
  ASSERT_EQ(NiIGetServNo("qovdp07", &p), QOV_O_K);
  ASSERT_EQ(NiICacheSetIndexSize(false, 5), QOV_O_K);
  EXPECT_EQ(List(false, 1), "");
  EXPECT_TRUE(Traced("NiSrvLInit: alloc serv bufs (5 entries)"));
  ASSERT_EQ(NiICacheFlush(false), QOV_O_K);
  EXPECT_TRUE(Traced("NiSrvLFlush: service cache flushed"));
}

TEST_F(NiCacheExtraStarted, HostEntriesSetFromOutsideIPv4) {
  ASSERT_EQ(NiISetHostEntry("myhost", "10.1.2.3", 8, 0), QOV_O_K);
  NI_NODEADDR a{};
  ASSERT_EQ(NiIGetNodeAddr("myhost", &a), QOV_O_K);
  EXPECT_EQ(g_lookups, 0);  // answered by the cache
  EXPECT_EQ(a.addr[12], 10);
  EXPECT_EQ(a.addr[15], 3);
  // The same address again updates that entry: now both sides are valid.
  ASSERT_EQ(NiISetHostEntry(nullptr, "10.1.2.3", 12, 0), QOV_O_K);
  EXPECT_TRUE(Traced("NiHLsetHostEntry: found (replacing) address '10.1.2.3' in cache"));
  EXPECT_TRUE(Traced("NiHLsetHostEntry: set EntryType to '12 = STAT_VALID_ADDR | STAT_VALID_NAME'"));
  char name[256];
  ASSERT_EQ(NiIGetHostName(&a, name, nullptr), QOV_O_K);
  EXPECT_STREQ(name, "myhost");
  // Unknown name: the address goes.
  ASSERT_EQ(NiISetHostEntry("myhost", nullptr, 2, 0), QOV_O_K);
  EXPECT_EQ(NiIGetNodeAddr("myhost", &a), NIEHOST_UNKNOWN);
  EXPECT_EQ(List(true, 3), "0   UNKNOWN A[-] H[I]  02 -               myhost [-]\n");

  const std::string longName(256, 'n');
  struct Bad {
    const char* name;
    const char* addr;
    unsigned type;
    const char* trace;
  } bad[] = {{longName.c_str(), nullptr, 8, "too long for buffer"},
             {"x", "1.2.3", 8, "address invalid '1.2.3'"},
             {"x", "10.1.2.300", 8, "address invalid '10.1.2.300'"},
             {"x", "10.1.2.4", 3, "Entrytype invalid '3'"},
             {"h\xe9st", "10.1.2.4", 8, "illeagal character in hostname"},
             {"x", "fd00::1234", 8, "implementation doesn't support IPv6"}};
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.trace);
    Captured().clear();
    EXPECT_EQ(NiISetHostEntry(b.name, b.addr, b.type, 0), NIEINVAL);
    EXPECT_TRUE(Traced(b.trace));
  }
}

TEST_F(NiCacheExtra, HostEntriesAndTidyingInTheIPv6Table) {
  ASSERT_NO_FATAL_FAILURE(nitest::InitWithIPv6());  // the IPv4/IPv6 cache
  const int64_t stale = 1;                          // long before the valid lifetime of a day
  ASSERT_EQ(NiISetHostEntry("Old", "fd00::10", 8, stale), QOV_O_K);
  ASSERT_EQ(NiISetHostEntry("Mid", "fd00::11", 8, 0), QOV_O_K);
  ASSERT_EQ(NiISetHostEntry("New", "10.0.0.12", 8, 0), QOV_O_K);
  // Keys compare without regard to case.
  NI_NODEADDR a{};
  ASSERT_EQ(NiIGetNodeAddr("MID", &a), QOV_O_K);
  EXPECT_EQ(g_lookups, 0);
  EXPECT_EQ(a.addr[15], 0x11);
  ASSERT_EQ(NiISetHostEntry("mid", "fd00::13", 8, 0), QOV_O_K);
  EXPECT_TRUE(Traced("NiHL6SetHostEntry: updating hostname 'mid' in cache"));
  // The listing tidies first: the stale entry in slot 0 is freed and the highest entry fills the gap.
  EXPECT_EQ(List(true, 1), "0\tVALID\tA\t10.0.0.12\t~\tNew\n1\tVALID\tA\t~\tfd00::13\tmid\n");
  // A second stale entry and a fresh one: everything stale gone, the rest together from slot 0.
  ASSERT_EQ(NiISetHostEntry("gone1", "fd00::20", 8, stale), QOV_O_K);
  ASSERT_EQ(NiISetHostEntry("gone2", "fd00::21", 8, stale), QOV_O_K);
  ASSERT_EQ(NiISetHostEntry("Last", "fd00::22", 8, 0), QOV_O_K);
  ASSERT_EQ(NiISetHostInvalid("New", nullptr), QOV_O_K);
  EXPECT_EQ(List(true, 1), "0\tVALID\tA\t~\tfd00::22\tLast\n1\tVALID\tA\t~\tfd00::13\tmid\n");
  // Everything stale: an empty listing.
  ASSERT_EQ(NiICacheSetIndexSize(true, 4), QOV_O_K);
  EXPECT_TRUE(Traced("NiHL6Init: alloc host buf (4 entries)"));
  ASSERT_EQ(NiISetHostEntry("s1", "fd00::30", 8, stale), QOV_O_K);
  ASSERT_EQ(NiISetHostEntry("s2", "fd00::31", 4, stale), QOV_O_K);
  EXPECT_EQ(List(true, 1), "");
}

int64_t g_clock_us = 0;
int64_t FakeClock() {
  g_clock_us += 5000000;  // every reading five seconds later
  return g_clock_us;
}
int64_t WrappingClock() {
  // The day clock's seconds wrap at 65536: a reading below the earlier one is 65536 s later.
  static const int64_t readings[] = {65535000000, 1000000};
  return readings[g_clock_us++ % 2];
}

TEST_F(NiCacheExtraStarted, SlowLookupsAreTracedWithTheLimitSet) {
  NI_NODEADDR a{};
  ASSERT_EQ(NiIGetNodeAddr("h7", &a), QOV_O_K);
  EXPECT_FALSE(Traced("to get"));  // no limit: not measured
  NiICacheSetLookupLimit(1, FakeClock);
  ASSERT_EQ(NiIGetNodeAddr("h8", &a), QOV_O_K);
  EXPECT_TRUE(Traced("NiHLGetNodeAddr: to get 'h8' succeeded in 5000ms (tl=1ms; MT)"));
  uint16_t p = 0;
  EXPECT_EQ(NiIGetServNo("no-such-service-y", &p), NIESERV_UNKNOWN);
  EXPECT_TRUE(Traced("NiSrvLGetServNo: to get 'no-such-service-y' failed in 5000ms (tl=1ms; MT)"));
  char n[256];
  NI_NODEADDR other{};
  NiStrToAddr("127.0.1.200", &other);
  EXPECT_EQ(NiITestHostName(&other, n, 0), NIEHOST_UNKNOWN);
  EXPECT_TRUE(Traced("NiHLGetHostName: to get 127.0.1.200 failed in 5000ms (tl=1ms; MT)"));
  g_clock_us = 0;
  NiICacheSetLookupLimit(1, WrappingClock);
  ASSERT_EQ(NiIGetNodeAddr("h9", &a), QOV_O_K);
  EXPECT_TRUE(Traced("to get 'h9' succeeded in 2000ms (tl=1ms; MT)"));
  // A limit above the time taken stays silent.
  Captured().clear();
  NiICacheSetLookupLimit(6000, FakeClock);
  ASSERT_EQ(NiIGetNodeAddr("h10", &a), QOV_O_K);
  EXPECT_FALSE(Traced("to get"));
}

TEST_F(NiCacheExtraStarted, ServiceEntryTraceAndComputedNameChecks) {
  char n0[] = "qovdp00", a1[] = "a1", a2[] = "a2", tcp[] = "tcp";
  char* aliases[] = {a1, a2, nullptr};
  servent se{n0, aliases, static_cast<int>(htons(3200)), tcp};
  NiISrvTraceEntry(&se, 2);
  EXPECT_TRUE(Traced("SN='qovdp00'; Ali[0]='a1'; Ali[1]='a2'; Port=3200; PC=tcp\n"));
  char* none[] = {nullptr};
  servent bare{nullptr, none, static_cast<int>(htons(7)), nullptr};
  NiISrvTraceEntry(&bare, 2);
  EXPECT_TRUE(Traced("SN='(null)'; Port=7; PC=(null)\n"));
  Captured().clear();
  NiISrvTraceEntry(&se, 3 + 1);  // above the trace level: nothing
  EXPECT_EQ(Captured(), "");
  uint16_t p = 0;
  EXPECT_EQ(NiIGetServNo("qovdp1", &p), NIESERV_UNKNOWN);
  EXPECT_TRUE(Traced("NiIQovServNameCheck: qovdp1 not supported (len 6)"));
  ASSERT_EQ(NiIGetServNo("qovgw99s", &p), QOV_O_K);
  EXPECT_TRUE(Traced("NiIGetCalcNetServNoForServName: qovgw99s -> 4899 OK (NN 99)"));
  char name[32];
  ASSERT_EQ(NiITestServName(htons(3299), name, 0), QOV_O_K);
  EXPECT_STREQ(name, "qovdp99");
  EXPECT_TRUE(Traced("NiIGetCalcServNameForNetServNo: 3299 -> qovdp99 (buflen 32)"));
}

TEST_F(NiCacheExtraStarted, LookupResultsAreTracedAtLevelThree) {
  NI_NODEADDR a{};
  ASSERT_EQ(NiIGetNodeAddr("h3", &a), QOV_O_K);
  EXPECT_TRUE(Traced("addrinfo of 'h3':\n0: 127.0.1.3:0 'h3' STREAM (")) << Captured();
  Captured().clear();
  trc_level = 2;
  ASSERT_EQ(NiIGetNodeAddr("h4", &a), QOV_O_K);
  EXPECT_FALSE(Traced("addrinfo of"));
}

TEST_F(NiCacheExtra, AccessListReleaseOnlyForListenHandles) {
  EXPECT_EQ(NiIAclDelete(nullptr), NIEINVAL);
  EXPECT_EQ(Detail(), "NiIAclDelete: parameter invalid (pHdl == NULL)");
  NIHDL h{};
  h.mType = NI_CONNECTED;
  EXPECT_EQ(NiIAclDelete(&h), NIEINVAL);
  EXPECT_EQ(Detail(), "NiIAclDelete: parameter invalid (pHdl->mType != NI_LISTEN)");
  h.mType = NI_LISTEN;
  EXPECT_EQ(NiIAclDelete(&h), NIEINVAL);
  EXPECT_EQ(Detail(), "NiIAclDelete: parameter invalid (pHdl->lis.mAcl == NULL)");
  h.lis.mAcl = std::malloc(16);
  EXPECT_EQ(NiIAclDelete(&h), QOV_O_K);
  EXPECT_EQ(h.lis.mAcl, nullptr);
}

}  // namespace
