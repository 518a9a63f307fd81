// Framing and routes against an independent peer process (Python standard library, loopback only).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "ni_test_util.h"

using nitest::NiTest;

namespace {

// Runs tests/tools/ni_peer.py; the peer prints its port first and writes what it saw to a file.
class Peer {
 public:
  // popen connects only the script's stdout to the pipe, so the port line never mixes with what
  // goes to stderr. fgets blocks until that first line arrives. If popen fails or the script ends
  // without printing, port_ stays 0, which is why each test asserts a port above 0 before it
  // connects.
  explicit Peer(const std::string& mode) {
    errFile_ = std::string(QOV_TEST_BINARY_DIR) + "/ni_peer_" + std::to_string(::getpid()) + "_" + mode + ".txt";
    const std::string cmd =
        "python3 " + std::string(QOV_TEST_SOURCE_DIR) + "/tests/tools/ni_peer.py " + mode + " 2>" + errFile_;
    pipe_ = ::popen(cmd.c_str(), "r");
    char line[32] = "";
    if (pipe_ != nullptr && std::fgets(line, sizeof(line), pipe_) != nullptr) port_ = std::atoi(line);
  }
  // pclose waits for the script to exit. After Seen() the pipe is already closed and pipe_ is
  // null, so it is not closed a second time.
  ~Peer() {
    if (pipe_ != nullptr) ::pclose(pipe_);
    std::remove(errFile_.c_str());
  }
  int port() const { return port_; }
  // Ends the pipe before reading, because only after pclose has waited for the script is its
  // stderr output complete. Callers close their NI handle first. Trailing line ends are cut so the
  // text compares with plain hex digits; line ends between two records stay. A file that cannot be
  // read gives an empty string.
  std::string Seen() {
    if (pipe_ != nullptr) {
      ::pclose(pipe_);
      pipe_ = nullptr;
    }
    std::ifstream f(errFile_);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string s = ss.str();
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }

 private:
  FILE* pipe_ = nullptr;
  int port_ = 0;
  std::string errFile_;
};

class NiPeer : public nitest::Started<nitest::NiTest> {};

TEST_F(NiPeer, FramedEchoRoundTrip) {
  Peer peer("echo-framed");
  ASSERT_GT(peer.port(), 0);
  NI_HDL h = NI_INVALID_HDL;
  ASSERT_EQ(NiRawHandle("127.0.0.1", std::to_string(peer.port()).c_str(), NI_BLOCK, &h), QOV_O_K);
  // The empty message and the one with a zero byte in front show that the length counts, not a
  // terminator. 70000 bytes is more than a 16-bit length could express (65535).
  const std::string msgs[] = {"hello", "", std::string(70000, 'q'), std::string("\0\1\2\3", 4)};
  for (const std::string& m : msgs) {
    int w = 0;
    ASSERT_EQ(NiWrite(h, m.data(), static_cast<int>(m.size()), 5000, NI_MESG_IO, &w), QOV_O_K);
    // One byte more than was sent, so the buffer is not empty for the empty message and a reply
    // that is too long shows up as a difference.
    std::string back(m.size() + 1, '\0');
    // With -1 left in place the empty message would fail: the cast makes it the largest size_t,
    // substr then returns the whole one-byte buffer, and that is not equal to "".
    int r = -1;
    ASSERT_EQ(NiRead(h, back.data(), static_cast<int>(back.size()), 5000, NI_MESG_IO, &r), QOV_O_K);
    EXPECT_EQ(back.substr(0, static_cast<size_t>(r)), m);
  }
  NiCloseHandle(h);
}

TEST_F(NiPeer, RouteThroughARouterThatAnswersPong) {
  Peer router("router-pong");
  ASSERT_GT(router.port(), 0);
  // Two hops: the script as the router, then a target on port 40001. The test itself starts
  // nothing on that port.
  const std::string route = "/H/127.0.0.1/S/" + std::to_string(router.port()) + "/H/127.0.0.1/S/40001";
  NI_HDL h = NI_INVALID_HDL;
  ASSERT_EQ(NiRawHandle(route.c_str(), "40001", NI_BLOCK, &h), QOV_O_K) << Detail();
  int w = 0;
  ASSERT_EQ(NiRawWrite(h, "raw", 3, &w), QOV_O_K);
  char buf[8192];
  int r = 0;
  ASSERT_EQ(NiRawRead(h, buf, &r), QOV_O_K);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(r)), "raw");
  NiCloseHandle(h);
  // The packet as the router received it (without the 4-byte prefix): 2 entries, 1 still to take,
  // the offset behind the first entry.
  const std::string port = std::to_string(router.port());
  // Hex of the packet head: the eight characters "NI_ROUTE" and their zero byte, then single-byte
  // fields. The entry count is byte 11 and the entries still to take are byte 15, the same
  // positions PacketEntries and DamagedPacketsAreReadWithinBounds use.
  std::string expect =
      "4e495f524f555445"
      "00"
      "02"
      "28"
      "02"
      "01"
      "0000"
      "01";
  // Each entry is host, service and password, each ended by a zero byte; an empty password is the
  // zero alone. With a five-digit port e1 is 10 + 5 + 1 + 1 = 17, and e2 is 10 + 6 + 1 = 17.
  const size_t e1 = 10 + port.size() + 1 + 1, e2 = 10 + 6 + 1;
  char num[32];
  // Two four-byte numbers, highest byte first: the length of all entries, then the offset of the
  // second one. For 17 + 17 this prints 00000022 and 00000011.
  std::snprintf(num, sizeof(num), "%08zx%08zx", e1 + e2, e1);
  expect += num;
  // The loop variable must be unsigned: a negative char would be widened with its sign and print
  // as eight digits instead of two.
  auto hex = [](const std::string& s) {
    std::string out;
    char b[3];
    for (unsigned char c : s) {
      std::snprintf(b, sizeof(b), "%02x", c);
      out += b;
    }
    return out;
  };
  expect += hex(std::string("127.0.0.1\0", 10) + port + std::string("\0\0", 2));
  // The literal is split after the first zero because "\0" followed directly by "40001" would be
  // read as the octal escape \040. The explicit length 17 keeps the embedded zeros and equals e2.
  expect +=
      hex(std::string("127.0.0.1\0"
                      "40001\0\0",
                      17));
  EXPECT_EQ(router.Seen(), expect);
}

// The peer is started with the code -94, and the connect has to return NIEROUT_PERM_DENIED. The
// caller's handle stays invalid, so there is nothing to close.
TEST_F(NiPeer, RouterErrorBecomesTheResult) {
  Peer router("router-rterr -94");
  ASSERT_GT(router.port(), 0);
  const std::string route = "/H/127.0.0.1/S/" + std::to_string(router.port()) + "/H/127.0.0.1/S/1";
  NI_HDL h = NI_INVALID_HDL;
  EXPECT_EQ(NiRawHandle(route.c_str(), "1", NI_BLOCK, &h), NIEROUT_PERM_DENIED);
  EXPECT_EQ(h, NI_INVALID_HDL);
  EXPECT_EQ(Detail(), "route refused by test router");
}

// A router error that carries the code 0 must not pass for a successful connect, so it is turned
// into NIEINTERN.
TEST_F(NiPeer, RouterErrorWithoutAFailureCodeIsNoSuccess) {
  Peer router("router-rterr 0");
  ASSERT_GT(router.port(), 0);
  const std::string route = "/H/127.0.0.1/S/" + std::to_string(router.port()) + "/H/127.0.0.1/S/1";
  NI_HDL h = NI_INVALID_HDL;
  EXPECT_EQ(NiRawHandle(route.c_str(), "1", NI_BLOCK, &h), NIEINTERN);
}

TEST_F(NiPeer, RouterSendingDataFirstIsRefused) {
  Peer router("router-data");
  ASSERT_GT(router.port(), 0);
  const std::string route = "/H/127.0.0.1/S/" + std::to_string(router.port()) + "/H/127.0.0.1/S/1";
  NI_HDL h = NI_INVALID_HDL;
  EXPECT_EQ(NiRawHandle(route.c_str(), "1", NI_BLOCK, &h), NIEINTERN);
  EXPECT_NE(Detail().find("invalid data received"), std::string::npos);
}

TEST_F(NiPeer, VersionRequestDuringTheRouteWaitIsAnswered) {
  Peer router("router-version");
  ASSERT_GT(router.port(), 0);
  const std::string route = "/H/127.0.0.1/S/" + std::to_string(router.port()) + "/H/127.0.0.1/S/1";
  NI_HDL h = NI_INVALID_HDL;
  ASSERT_EQ(NiRawHandle(route.c_str(), "1", NI_BLOCK, &h), QOV_O_K) << Detail();
  int w = 0;
  ASSERT_EQ(NiRawWrite(h, "v", 1, &w), QOV_O_K);
  char buf[8192];
  int r = 0;
  ASSERT_EQ(NiRawRead(h, buf, &r), QOV_O_K);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(r)), "v");
  NiCloseHandle(h);
  // Second line: the 24-byte version reply (code 2, return code -13, no text).
  const std::string seen = router.Seen();
  // The first line is skipped. The expected hex is split in the middle of a byte: joined, it reads
  // "NI_RTERR" with its zero, 28, 02, 00, then fffffff3, which is -13 as a signed 32-bit number,
  // and eight zero bytes.
  EXPECT_EQ(seen.substr(seen.find('\n') + 1),
            "4e495f52544552520028020"
            "0fffffff30000000000000000");
}

TEST_F(NiPeer, PingBeforePongIsAnsweredAndTheWaitGoesOn) {
  Peer router("router-ping");
  ASSERT_GT(router.port(), 0);
  const std::string route = "/H/127.0.0.1/S/" + std::to_string(router.port()) + "/H/127.0.0.1/S/1";
  NI_HDL h = NI_INVALID_HDL;
  ASSERT_EQ(NiRawHandle(route.c_str(), "1", NI_BLOCK, &h), QOV_O_K) << Detail();
  int w = 0;
  ASSERT_EQ(NiRawWrite(h, "x", 1, &w), QOV_O_K);
  char buf[8192];
  int r = 0;
  // The first bytes read after the connect must be the echoed "x". A ping left in the stream would
  // turn up here instead.
  ASSERT_EQ(NiRawRead(h, buf, &r), QOV_O_K);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(r)), "x");
  NiCloseHandle(h);
}

class NiRoute : public NiTest {};
using NiRouteStarted = nitest::Started<NiRoute>;

// NiBufIHostToRoute is given no buffer size, so the caller must provide room for the largest
// packet. Entries start at byte 24, which leaves 10000 of the 10024 bytes for them.
TEST_F(NiRouteStarted, PacketEntries) {
  std::vector<uint8_t> route(10024);
  ASSERT_EQ(NiBufIHostToRoute("myhost", "443", route.data()), QOV_O_K);
  EXPECT_EQ(route[11], 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(route.data()) + 24, 11), std::string("myhost\0"
                                                                                     "443\0",
                                                                                     11));
  // A hop without "/S/" gets the service 3299. The 21 bytes are 3 + 5 + 1 for gw and 7 + 4 + 1 for
  // target.
  ASSERT_EQ(NiBufIHostToRoute("/H/gw/H/target/S/svc", "svc", route.data()), QOV_O_K);
  EXPECT_EQ(route[11], 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(route.data()) + 24, 21), std::string("gw\0"
                                                                                     "3299\0\0"
                                                                                     "target\0svc\0\0",
                                                                                     21));
  // The password after "/W/" is stored in the entry of the hop that follows, here target. The last
  // hop names no service, so it takes the one passed as argument.
  ASSERT_EQ(NiBufIHostToRoute("/H/gw/S/3300/W/pw2/H/target", "svc", route.data()), QOV_O_K);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(route.data()) + 24, 24), std::string("gw\0"
                                                                                     "3300\0\0"
                                                                                     "target\0svc\0pw2\0",
                                                                                     24));
  // "/W/" after "/P/" still belongs to the next hop, not to this hop's password.
  ASSERT_EQ(NiBufIHostToRoute("/H/gw/P/pw1/W/pw2/H/t", "s", route.data()), QOV_O_K);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(route.data()) + 24, 20), std::string("gw\0"
                                                                                     "3299\0pw1\0t\0s\0pw2\0",
                                                                                     20));
  // A host byte outside ASCII is replaced by '#'; byte 25 is the second character of the first
  // host.
  ASSERT_EQ(NiBufIHostToRoute("h\xe9st", "1", route.data()), QOV_O_K);
  EXPECT_EQ(route[25], '#');
  // Two hosts of 6000 characters need more than the 10000 bytes behind the head.
  std::string big(6000, 'a');
  const std::string two = "/H/" + big + "/H/" + big;
  EXPECT_EQ(NiBufIHostToRoute(two.c_str(), "1", route.data()), NIETOO_SMALL);
}

TEST_F(NiRouteStarted, NextEntryBounds) {
  std::vector<uint8_t> route(10024);
  ASSERT_EQ(NiBufIHostToRoute("/H/127.0.0.1/S/3200/H/10.1.2.3/S/80", "80", route.data()), QOV_O_K);
  // The offset counts from the start of the entry area, not of the packet, and each successful
  // call moves it to the next entry.
  uint32_t off = 0;
  NI_NODEADDR a{};
  uint16_t port = 0;
  int index = -1;
  ASSERT_EQ(NiBufIRouteGetNext(route.data(), &off, &a, &port, &index), QOV_O_K);
  EXPECT_EQ(ntohs(port), 3200);
  EXPECT_EQ(a.addr[12], 127);
  EXPECT_EQ(index, -1);  // nothing counted down yet: 2 entries, 2 still to take
  ASSERT_EQ(NiBufIRouteGetNext(route.data(), &off, &a, &port, nullptr), QOV_O_K);
  EXPECT_EQ(ntohs(port), 80);
  EXPECT_EQ(NiBufIRouteGetNext(route.data(), &off, &a, &port, nullptr), NIEINVAL);  // offset == length
  // A packet whose entry runs past the area is refused, not read beyond.
  route[16] = 0;
  route[17] = 0;
  route[18] = 0;
  route[19] = 5;
  off = 0;
  EXPECT_EQ(NiBufIRouteGetNext(route.data(), &off, nullptr, nullptr, nullptr), NIEINVAL);
}

}  // namespace

namespace {

// Damaged route packets: any entry-area length and offset, random bytes: refused or read, never
// beyond the packet.
TEST_F(NiRoute, DamagedPacketsAreReadWithinBounds) {
  trc_level = 0;
  // The fixed seed repeats the same packets in every run, so a failing round can be reproduced.
  // next() yields 0 to 32767.
  uint32_t seed = 99;
  auto next = [&seed]() {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7FFF;
  };
  std::vector<uint8_t> route(10024);
  for (int i = 0; i < 2000; ++i) {
    for (int k = 24; k < 24 + 64; ++k)
      route[static_cast<size_t>(k)] = (next() % 4 == 0) ? 0 : static_cast<uint8_t>('a' + next() % 26);
    // Up to 79, while only 64 bytes are filled at random; the rest stay zero from the vector's
    // construction.
    const uint32_t len = next() % 80;
    route[16] = 0;
    route[17] = 0;
    route[18] = static_cast<uint8_t>(len >> 8);
    route[19] = static_cast<uint8_t>(len);
    route[11] = static_cast<uint8_t>(next() % 4);
    route[15] = static_cast<uint8_t>(next() % 4);
    // Up to 89, so the offset can lie behind the longest area of 79 bytes.
    uint32_t off = next() % 90;
    int index = 0;
    const NI_RC rc = NiBufIRouteGetNext(route.data(), &off, nullptr, nullptr, &index);
    ASSERT_TRUE(rc == QOV_O_K || rc == NIEINVAL);
    if (rc == QOV_O_K) {
      EXPECT_LE(off, len);
    }
  }
}

}  // namespace
