// The TLS handshake drive of a network handle, with a fake TLS layer: zero-length session calls follow
// a script of (code, I/O state) answers; data calls pass the bytes straight to the socket, so the peer
// sees what the handle would have sent through the session.
#include <fcntl.h>

#include <utility>
#include <vector>

#include "nibuf.h"
#include "ni_test_util.h"

namespace {
using nitest::Listener;
using nitest::RecvExactly;
using nitest::SendAll;

struct FakeSession {
  int fd = -1;
  std::vector<std::pair<int, int>> script;  // answers of the zero-length calls, then (0, 0)
  size_t next = 0;
  int driveCalls = 0;
};

// A zero-length call drives the handshake: it gives the next scripted answer.
int NextAnswer(FakeSession* s, int* ioState) {
  ++s->driveCalls;
  const auto a = s->next < s->script.size() ? s->script[s->next++] : std::pair<int, int>{0, 0};
  *ioState = a.second;
  return a.first;
}

int FakeWriteNB(void* session, const void* buf, int len, int, int* ioState, int* written) {
  auto* s = static_cast<FakeSession*>(session);
  *written = 0;
  if (len == 0) return NextAnswer(s, ioState);
  *ioState = 0;
  const ssize_t w = ::send(s->fd, buf, static_cast<size_t>(len), MSG_NOSIGNAL);
  if (w < 0) return -10;
  *written = static_cast<int>(w);
  return 0;
}

int FakeReadNB(void* session, void* buf, int len, int, int, uint8_t*, int* ioState, int* read) {
  auto* s = static_cast<FakeSession*>(session);
  *read = 0;
  if (len == 0) return NextAnswer(s, ioState);
  *ioState = 0;
  const ssize_t r = ::recv(s->fd, buf, static_cast<size_t>(len), MSG_DONTWAIT);
  if (r < 0) return -71;
  *read = static_cast<int>(r);
  return 0;
}

const char* FakeName(int rc) {
  return rc == -30 ? "QSSLERR_SERVER_CERT_MISMATCH" : nullptr;
}

class NiTlsDrive : public nitest::NiTest {
 protected:
  void SetUp() override {
    NiTest::SetUp();
    static const NiSslHooks hooks{FakeWriteNB, FakeReadNB, nullptr, nullptr, FakeName, nullptr};
    NiSetSslHooks(&hooks);
  }
  void TearDown() override {
    NiSetSslHooks(nullptr);
    NiTest::TearDown();
  }
  // A connected handle on 127.0.0.1 with the fake session attached in the given TLS state.
  NIHDL* Connect(Listener& l, FakeSession* s, uint8_t state, int* peer) {
    NI_NODEADDR a = nitest::Loop4();
    NI_HDL hdl = NI_INVALID_HDL;
    if (NiConnectAddr(&a, htons(l.port), NI_BLOCK, &hdl) != QOV_O_K) return nullptr;
    *peer = l.Accept();
    NIHDL* h = NiICheckHdl(hdl, "test");
    s->fd = static_cast<int>(h->con.mSocket.socketNo);
    h->con.mSSLHandle = s;
    h->mSSLState = state;
    return h;
  }
  // Takes the fake session off the handle, then closes it and the peer.
  static void Close(NIHDL* h, int peer) {
    h->con.mSSLHandle = nullptr;
    h->mSSLState = 0;
    NiCloseHandle(h->mHdl);
    ::close(peer);
  }
};

struct DriveCase {
  const char* what;
  uint8_t state;
  std::vector<std::pair<int, int>> script;
  NI_RC rc;
  uint8_t stateAfter;
  int calls;
};

TEST_F(NiTlsDrive, CheckStateTable) {
  const DriveCase cases[] = {
      {"no TLS", 0, {}, QOV_O_K, 0, 0},
      {"connected, nothing pending", 9, {}, QOV_O_K, 9, 0},
      {"handshake, nothing pending, not finished by one drive", 1, {{-71, 0x100}}, NIESSL_ERROR, 1, 1},
      {"handshake, nothing pending, finished by the drive", 1, {{0, 0}}, QOV_O_K, 9, 1},
      {"handshake, write pending, still going", 5, {{-71, 0x102}}, NIETIMEOUT, 5, 1},
      {"handshake, read pending, still going", 3, {{-71, 0x101}}, NIETIMEOUT, 3, 1},
      {"handshake, read pending, finished", 3, {{0, 0}}, QOV_O_K, 9, 1},
      {"handshake, write then read pending", 7, {{-71, 0x101}, {0, 0}}, QOV_O_K, 9, 2},
      {"session failure", 5, {{-30, 0}}, NIESSL_SERVER_CERT_MISMATCH, 1, 1},
      {"connected, write pending, not buffered", 13, {}, QOV_O_K, 13, 0},
  };
  for (const DriveCase& c : cases) {
    SCOPED_TRACE(c.what);
    FakeSession s;
    s.script = c.script;
    NIHDL h{};
    h.mHdl = 8;
    h.con.mSSLHandle = &s;
    h.mSSLState = c.state;
    EXPECT_EQ(NiISSLCheckState(&h, "test", 1), c.rc);
    EXPECT_EQ(h.mSSLState, c.stateAfter);
    EXPECT_EQ(s.driveCalls, c.calls);
  }
  EXPECT_TRUE(Traced("in HS no pending event, get SSL state [test 1]"));
  EXPECT_TRUE(Traced("still in HS no pending event, return NIESSL_ERROR"));
  EXPECT_TRUE(Traced("QovSSLWriteNB failed, rc=-30, QSSLERR_SERVER_CERT_MISMATCH"));
  EXPECT_TRUE(Traced("got invalid state from SSL layer rc = -37"));
  EXPECT_EQ(NiISSLCheckState(nullptr, "test", 2), NIEINVAL);
  EXPECT_EQ(Detail(), "NiISSLCheckState: parameter invalid (pHdl == NULL)");
}

// A connected handle in the handshake, waiting to read: the first drive leaves it reading, the
// second finishes it.
class NiTlsReadingHandshake : public NiTlsDrive {
 protected:
  void SetUp() override {
    NiTlsDrive::SetUp();
    ASSERT_EQ(NiInit(), QOV_O_K);
    s.script = {{-71, 0x101}, {0, 0}};
    h = Connect(l, &s, 3, &peer);
    ASSERT_NE(h, nullptr);
  }
  void TearDown() override {
    if (h != nullptr) Close(h, peer);
    NiTlsDrive::TearDown();
  }
  Listener l;
  FakeSession s;
  int peer = -1;
  NIHDL* h = nullptr;
};

TEST_F(NiTlsReadingHandshake, ReadDrivesTheHandshakeBeforeItReads) {
  SendAll(peer, "hello", 5);
  char buf[16];
  int r = -1;
  EXPECT_EQ(NiRead(h->mHdl, buf, sizeof(buf), 0, NI_RAW_IO, &r), NIETIMEOUT);
  EXPECT_EQ(r, 0);
  EXPECT_TRUE(Traced("handshake ongoing"));
  // The second drive finishes the handshake and the data come through the session.
  std::string got;
  for (int i = 0; i < 100 && got.size() < 5; ++i) {
    const NI_RC rc = NiRead(h->mHdl, buf, sizeof(buf), 1000, NI_RAW_IO, &r);
    if (rc == QOV_O_K)
      got.append(buf, static_cast<size_t>(r));
    else
      ASSERT_EQ(rc, NIETIMEOUT);
  }
  EXPECT_EQ(got, "hello");
  EXPECT_EQ(h->mSSLState & 9, 9);
}

TEST_F(NiTlsReadingHandshake, BufferedWriteWaitsForTheHandshakeThenGoesOut) {
  ASSERT_EQ(NiBufIHdlInit(h), QOV_O_K);
  NIBUFHDL* b = h->mBufHdl;
  int w = 0;
  // In the handshake nothing is written: the message waits in the ready zone and counts as accepted.
  ASSERT_EQ(NiBufIWrite(h, b, "hello", 5, 0, &w), QOV_O_K);
  EXPECT_EQ(w, 5);
  ASSERT_NE(b->mpCurrOut, nullptr);
  char probe[4];
  EXPECT_EQ(::recv(peer, probe, sizeof(probe), MSG_DONTWAIT), -1);
  // First check: the session still reads its handshake.
  int len = 0;
  EXPECT_EQ(NiBufICheck(h, b, 0, &len, 0), NIETIMEOUT);
  EXPECT_NE(b->mpCurrOut, nullptr);
  EXPECT_TRUE(Traced("NiBufISendReadyQueue: SSL HS hdl"));
  // Second check: the handshake completes and the framed message goes out through the session.
  EXPECT_EQ(NiBufICheck(h, b, 0, &len, 0), QOV_O_K);
  EXPECT_EQ(b->mpCurrOut, nullptr);
  EXPECT_EQ(RecvExactly(peer, 9), std::string("\0\0\0\5hello", 9));
}

}  // namespace
