// The route connect's failure roads through the buffered handle: a packet that cannot be sent drops
// the first hop's name from the host cache, and a router that never answers ends in a time-out whose
// texts show the route with its passwords hidden.
#include <netdb.h>

#include <cerrno>

#include "ni_test_util.h"

namespace {
using nitest::Listener;

// "gwhost" is 127.0.0.1; nothing else has an address.
int GwGai(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
  if (node == nullptr || std::strcmp(node, "gwhost") != 0) return EAI_NONAME;
  addrinfo h{};
  h.ai_flags = AI_NUMERICHOST;
  h.ai_family = AF_INET;
  h.ai_socktype = SOCK_STREAM;
  const int rc = ::getaddrinfo("127.0.0.1", service, &h, res);
  if (rc == 0 && hints != nullptr && (hints->ai_flags & AI_CANONNAME) != 0) (*res)->ai_canonname = strdup(node);
  return rc;
}

long ResetSend(int, const void*, unsigned long, int) {
  errno = ECONNRESET;
  return -1;
}
long ResetSendMsg(int, const void*, int) {
  errno = ECONNRESET;
  return -1;
}

class NiRouteBuf : public nitest::Started<nitest::NiTest> {
 protected:
  void SetUp() override {
    NiTest::SetUp();
    NiResolver r{GwGai, nullptr, nullptr};
    NiPSetResolverForTests(&r);
  }
};

TEST_F(NiRouteBuf, PacketThatCannotBeSentDropsTheFirstHopName) {
  Listener l;
  NI_NODEADDR a{};
  ASSERT_EQ(NiIGetNodeAddr("gwhost", &a), QOV_O_K);
  std::string list;
  ASSERT_EQ(NiICacheListing(true, 1, &list), QOV_O_K);
  ASSERT_NE(list.find("gwhost"), std::string::npos);
  SiSysCalls calls{};
  calls.send = ResetSend;
  calls.sendmsg = ResetSendMsg;
  SiSetSysCallsForTests(&calls);
  const std::string route = "/H/gwhost/S/" + std::to_string(l.port) + "/H/target/S/1";
  NI_HDL h = NI_INVALID_HDL;
  EXPECT_EQ(NiRawHandle(route.c_str(), "1", NI_BLOCK, &h), NIECONN_BROKEN);
  SiSetSysCallsForTests(nullptr);
  EXPECT_EQ(h, NI_INVALID_HDL);
  EXPECT_TRUE(Traced("found (resetting) hostname 'gwhost' in cache"));
  list.clear();
  ASSERT_EQ(NiICacheListing(true, 1, &list), QOV_O_K);
  EXPECT_EQ(list.find("gwhost"), std::string::npos);
}

TEST_F(NiRouteBuf, SilentRouterEndsInATimeOutWithTheRouteHidden) {
  const int saved = ni_road_timeout_ms;
  ni_road_timeout_ms = 50;
  Listener l;  // accepts in its backlog and never answers
  const std::string route = "/H/127.0.0.1/S/" + std::to_string(l.port) + "/H/target/S/1/P/secret";
  NI_HDL h = NI_INVALID_HDL;
  EXPECT_EQ(NiRawHandle(route.c_str(), "1", NI_BLOCK, &h), NIETIMEOUT);
  ni_road_timeout_ms = saved;
  EXPECT_EQ(h, NI_INVALID_HDL);
  const std::string hidden = "/H/127.0.0.1/S/" + std::to_string(l.port) + "/H/target/S/1/P/***";
  EXPECT_EQ(Detail(), "NiBufIConnect: route connect '" + hidden + "' timeout");
  EXPECT_EQ(Text(), "timeout occured");
  EXPECT_TRUE(Traced("NiBufIConnect: connect to route:\n"));
  EXPECT_TRUE(Traced("\t<target>\t\t<1>\t\t<pass>\n"));
  EXPECT_FALSE(Traced("secret"));
}

}  // namespace
