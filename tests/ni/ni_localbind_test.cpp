// The local interface of a thread's connects: a connect leaves from the address chosen, and an
// interface of the other address kind is reported and refused with no handle left behind.
#include "ni_test_util.h"

namespace {
using nitest::Listener;

class NiLocalBind : public nitest::NiTest {
 protected:
  void TearDown() override {
    if (ni_init_counter > 0) NiISetLocalInterface(nullptr);
    NiTest::TearDown();
  }
};
using NiLocalBindStarted = nitest::Started<NiLocalBind>;

TEST_F(NiLocalBind, ConnectLeavesFromTheChosenInterface) {
  // 127.0.0.2 belongs to the loopback net; skip where this host does not route it locally.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in pa{};
  pa.sin_family = AF_INET;
  pa.sin_addr.s_addr = htonl(0x7F000002);
  const bool usable = ::bind(probe, reinterpret_cast<sockaddr*>(&pa), sizeof(pa)) == 0;
  ::close(probe);
  if (!usable) GTEST_SKIP() << "127.0.0.2 is not a local address here";
  ASSERT_EQ(NiInit(), QOV_O_K);
  NI_NODEADDR local{};
  ASSERT_EQ(NiStrToAddr("127.0.0.2", &local), QOV_O_K);
  ASSERT_EQ(NiISetLocalInterface(&local), QOV_O_K);
  Listener l;
  NI_NODEADDR a = nitest::Loop4();
  NI_HDL h = NI_INVALID_HDL;
  ASSERT_EQ(NiConnectAddr(&a, htons(l.port), NI_BLOCK, &h), QOV_O_K) << Detail();
  sockaddr_in peer{};
  socklen_t len = sizeof(peer);
  const int fd = ::accept4(l.fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
  ASSERT_GE(fd, 0);
  char text[INET_ADDRSTRLEN];
  EXPECT_STREQ(inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text)), "127.0.0.2");
  char expect[64];
  std::snprintf(expect, sizeof(expect), "NiIBind: hdl %d bound to 127.0.0.2:%u\n", h, ntohs(peer.sin_port));
  EXPECT_TRUE(Traced(expect)) << nitest::Captured();
  ::close(fd);
  NiCloseHandle(h);
  // Back to any interface: no bind before the connect.
  ASSERT_EQ(NiISetLocalInterface(nullptr), QOV_O_K);
  nitest::Captured().clear();
  ASSERT_EQ(NiConnectAddr(&a, htons(l.port), NI_BLOCK, &h), QOV_O_K);
  EXPECT_FALSE(Traced("NiIBind"));
  NiCloseHandle(h);
}

TEST_F(NiLocalBindStarted, InterfaceOfTheOtherKindIsReportedAndRefused) {
  ASSERT_EQ(ni_ip_mode, 2);
  NI_NODEADDR local{};
  local.addr[15] = 1;  // ::1 for an IPv4 connect
  ASSERT_EQ(NiISetLocalInterface(&local), QOV_O_K);
  Listener l;
  NI_NODEADDR a = nitest::Loop4();
  NI_HDL h = NI_INVALID_HDL;
  EXPECT_NE(NiConnectAddr(&a, htons(l.port), NI_BLOCK, &h), QOV_O_K);
  EXPECT_EQ(h, NI_INVALID_HDL);
  EXPECT_TRUE(Traced("tries to connect to '127.0.0.1' over interface '::1'"));
  EXPECT_TRUE(Traced("NiIConnect: NiIBind failed (rc="));
  // The refused connect gave its slot back: the next handle takes the first slot again (with the next
  // reuse count).
  ASSERT_EQ(NiISetLocalInterface(nullptr), QOV_O_K);
  ASSERT_EQ(NiConnectAddr(&a, htons(l.port), NI_BLOCK, &h), QOV_O_K);
  EXPECT_EQ(h >> 3, 0);
  NiCloseHandle(h);
}

}  // namespace
