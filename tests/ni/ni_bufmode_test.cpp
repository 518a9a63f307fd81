// Buffered mode of a connection handle: out-queue with partial writes, buffered reads, control
// messages (keep-alive, error information, version query), handle parameters and the saved error.
// Peers are plain loopback sockets in the test.
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "cat.h"
#include "nibuf.h"
#include "ni_bufparam.h"
#include "ni_test_util.h"
#include "niselset.h"

using nitest::Captured;
using nitest::Listener;
using nitest::NiTest;

namespace {

std::string Framed(const std::string& body) {
  const auto n = static_cast<uint32_t>(body.size());
  std::string s;
  s.push_back(static_cast<char>(n >> 24));
  s.push_back(static_cast<char>(n >> 16));
  s.push_back(static_cast<char>(n >> 8));
  s.push_back(static_cast<char>(n));
  return s + body;
}

std::string ReadFramed(int fd) {
  const std::string hdr = nitest::RecvExactly(fd, 4);
  if (hdr.size() != 4) return "<closed>";
  const uint32_t n = (static_cast<uint32_t>(static_cast<uint8_t>(hdr[0])) << 24) |
                     (static_cast<uint32_t>(static_cast<uint8_t>(hdr[1])) << 16) |
                     (static_cast<uint32_t>(static_cast<uint8_t>(hdr[2])) << 8) | static_cast<uint8_t>(hdr[3]);
  return nitest::RecvExactly(fd, n);
}

std::string BE32(uint32_t v) {
  std::string s(4, '\0');
  s[0] = static_cast<char>(v >> 24);
  s[1] = static_cast<char>(v >> 16);
  s[2] = static_cast<char>(v >> 8);
  s[3] = static_cast<char>(v);
  return s;
}

// An NI_RTERR message as a peer builds it: header, text, operation data, four zero bytes.
std::string Rterr(int version, int opCode, int rc, const std::string& text, const std::string& data = "") {
  std::string m("NI_RTERR", 8);
  m.push_back('\0');
  m.push_back(static_cast<char>(version));
  m.push_back(static_cast<char>(opCode));
  m.push_back('\0');
  m += BE32(static_cast<uint32_t>(rc));
  m += BE32(static_cast<uint32_t>(text.size()));
  return m + text + data + std::string(4, '\0');
}

std::atomic<int> g_max_per_send{0};

// System calls whose first send takes 6 bytes at the most; every send after it finds the socket
// blocked (until g_max_per_send is reset).
SiSysCalls SixBytesThenBlocked() {
  SiSysCalls calls{};
  calls.send = [](int fd, const void* buf, unsigned long len, int flags) -> long {
    if (g_max_per_send < 0) {
      errno = EAGAIN;
      return -1;
    }
    g_max_per_send = -1;
    return ::send(fd, buf, len < 6 ? len : 6, flags);
  };
  calls.sendmsg = [](int fd, const void* mp, int flags) -> long {
    if (g_max_per_send < 0) {
      errno = EAGAIN;
      return -1;
    }
    g_max_per_send = -1;
    const msghdr* msg = static_cast<const msghdr*>(mp);
    std::string both(static_cast<const char*>(msg->msg_iov[0].iov_base), msg->msg_iov[0].iov_len);
    both.append(static_cast<const char*>(msg->msg_iov[1].iov_base), msg->msg_iov[1].iov_len);
    return ::send(fd, both.data(), both.size() < 6 ? both.size() : 6, flags);
  };
  return calls;
}

class NiBufMode : public nitest::Started<NiTest> {
 protected:
  Listener l_;
  int peer_ = -1;
  NIHDL* h_ = nullptr;
  NIBUFHDL* b_ = nullptr;

  void SetUp() override {
    NiTest::SetUp();
    if (HasFatalFailure()) return;
    NI_NODEADDR a = nitest::Loop4();
    NI_HDL hdl = NI_INVALID_HDL;
    const NI_RC rc = NiConnectAddr(&a, htons(l_.port), NI_BLOCK, &hdl);
    ASSERT_TRUE(rc == QOV_O_K || rc == NIECONN_PENDING) << rc;
    peer_ = l_.Accept();
    h_ = NiICheckHdl(hdl, "test");
    ASSERT_NE(h_, nullptr);
    ASSERT_EQ(NiBufIHdlInit(h_), QOV_O_K);
    b_ = h_->mBufHdl;
    ASSERT_NE(b_, nullptr);
  }
  void TearDown() override {
    SiSetSysCallsForTests(nullptr);
    g_max_per_send = 0;
    if (h_ != nullptr) NiCloseHandle(h_->mHdl);
    if (peer_ >= 0) ::close(peer_);
    NiTest::TearDown();
  }
  void SetUint(uint8_t key, uint32_t v) {
    int handled = 0;
    ASSERT_EQ(nitest::SetBufParam(h_, b_, key, NI_DT_UINT, v, &handled), QOV_O_K);
    ASSERT_EQ(handled, 1);
  }
  void WaitReadable() const {
    pollfd p{h_->con.mSocket.socketNo, POLLIN, 0};
    ::poll(&p, 1, 10000);
  }
  // Reads until a message or a result other than the time-out of an empty read comes.
  NI_RC ReadOne(std::string* out, int bufLen = 1000) {
    std::vector<char> buf(static_cast<size_t>(bufLen) + 1);
    for (int i = 0; i < 50; ++i) {
      int n = 0;
      const NI_RC rc = NiBufIRead(h_, b_, buf.data(), bufLen, 10000, &n);
      if (rc != NIETIMEOUT) {
        out->assign(buf.data(), static_cast<size_t>(n));
        return rc;
      }
    }
    return NIETIMEOUT;
  }
};

TEST_F(NiBufMode, RecordStartsInStatusOkAndASecondInitIsRefused) {
  EXPECT_EQ(b_->mStat, NI_BUFSTAT_OK);
  EXPECT_EQ(b_->mTalkmode, NI_MESG_IO);
  EXPECT_EQ(b_->mMaxMsgLen, 8388608u);
  EXPECT_EQ(b_->mPeerIsLocal, 1);
  EXPECT_EQ(NiBufIHdlInit(h_), NIEINTERN);
  EXPECT_EQ(h_->mBufHdl, b_);
  EXPECT_STREQ(NiBufIStatusText(6), "???");
  EXPECT_STREQ(NiBufIStatusText(1), "CONN_WAIT");
  EXPECT_EQ(NiBufISelUpdate(h_, b_, nullptr, 0, 0), 0);
  EXPECT_EQ(b_->mSetMode, 0);
}

TEST_F(NiBufMode, WriteWithEmptyQueueGoesOutFramed) {
  int w = 0;
  EXPECT_EQ(NiBufIWrite(h_, b_, "hello", 5, 0, &w), QOV_O_K);
  EXPECT_EQ(w, 5);
  EXPECT_EQ(b_->mpOutQueue, nullptr);
  EXPECT_EQ(nitest::RecvExactly(peer_, 9), Framed("hello"));
}

TEST_F(NiBufMode, PartialWriteWaitsInTheReadyZoneAndFinishesLater) {
  // The first send takes 6 bytes (the prefix and 2 data bytes), then the socket blocks.
  int w = 0;
  SiSysCalls one = SixBytesThenBlocked();
  SiSetSysCallsForTests(&one);
  ASSERT_EQ(NiBufIWrite(h_, b_, "abcdefghij", 10, 0, &w), QOV_O_K);
  EXPECT_EQ(w, 10);  // accepted: the rest waits in the ready zone
  ASSERT_NE(b_->mpCurrOut, nullptr);
  EXPECT_EQ(b_->mpCurrOut->len, 8u);
  EXPECT_EQ(b_->mUserQueueLen, 0u);
  // With the limits at 0 no user message is queued while the rest waits.
  EXPECT_EQ(NiBufIWrite(h_, b_, "xyz", 3, 0, &w), NIETIMEOUT);
  EXPECT_EQ(w, 0);
  NI_PARAM_DATA p{};
  p.param = NI_QUEUE_PROGRESS;
  int handled = 0;
  ASSERT_EQ(NiBufIGetHdlParam(h_, b_, &p, &handled), QOV_O_K);
  EXPECT_EQ(p.value.raw_val, 2);  // nothing of the queue went out yet
  // The socket takes data again: the check in write mode empties the queue.
  SiSetSysCallsForTests(nullptr);
  int len = -1;
  EXPECT_EQ(NiBufICheck(h_, b_, 1000, &len, 0), QOV_O_K);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(b_->mpOutQueue, nullptr);
  EXPECT_EQ(nitest::RecvExactly(peer_, 14), Framed("abcdefghij"));
  ASSERT_EQ(NiBufIGetHdlParam(h_, b_, &p, &handled), QOV_O_K);
  EXPECT_EQ(p.value.raw_val, 0);  // empty out-queue
}

// An allocation function that hands out buffers too small for anything but the shortest rests.
NI_RC FourBytes(NIBUF** pp, int, const char* tag) {
  return NiBufIAlloc(pp, 4, tag);
}

TEST_F(NiBufMode, RestThatCannotBeQueuedIsAFailureNotASend) {
  // The first send takes 6 bytes (the prefix and 2 data bytes), then the socket blocks; the rest of
  // 8 bytes does not fit the buffers of the handle's allocation function.
  SiSysCalls one = SixBytesThenBlocked();
  b_->mAllocFunc = FourBytes;
  SiSetSysCallsForTests(&one);
  int w = -1;
  EXPECT_EQ(NiBufIWrite(h_, b_, "abcdefghij", 10, 0, &w), NIETOO_BIG);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(b_->mpCurrOut, nullptr);  // nothing claims to wait in the ready zone
  EXPECT_EQ(b_->mpOutQueue, nullptr);
  EXPECT_EQ(Text(), "Network packet too big");
}

// Every send blocks: nothing leaves, so whole messages wait.
long AlwaysBlocks(int, const void*, unsigned long, int) {
  errno = EAGAIN;
  return -1;
}
long AlwaysBlocksMsg(int, const void*, int) {
  errno = EAGAIN;
  return -1;
}

TEST_F(NiBufMode, QueueLimitsWarnAndRefuse) {
  SetUint(NI_MAX_QUEUE, 10);
  SetUint(NI_WARN_QUEUE, 3);
  SiSysCalls calls{};
  calls.send = AlwaysBlocks;
  calls.sendmsg = AlwaysBlocksMsg;
  SiSetSysCallsForTests(&calls);
  int w = 0;
  // The first message waits whole in the ready zone; then the user zone fills.
  ASSERT_EQ(NiBufIWrite(h_, b_, "m0", 2, 0, &w), QOV_O_K);
  ASSERT_NE(b_->mpCurrOut, nullptr);
  const NI_RC expected[] = {QOV_O_K,     QOV_O_K,     QOV_O_K,     QOV_O_K,     QOV_O_K,   QOV_O_K,
                            NIEQUE_FULL, NIEQUE_FULL, NIEQUE_FULL, NIEQUE_FULL, NIETIMEOUT};
  for (int i = 0; i < 11; ++i) {
    const std::string m = qovtest::Cat("u", std::to_string(i + 1));
    EXPECT_EQ(NiBufIWrite(h_, b_, m.data(), static_cast<int>(m.size()), 0, &w), expected[i]) << "message " << i + 1;
    EXPECT_EQ(w, expected[i] == NIETIMEOUT ? 0 : static_cast<int>(m.size()));
  }
  EXPECT_EQ(b_->mUserQueueLen, 10u);
  // An internal message goes ahead of the waiting user messages.
  SiSetSysCallsForTests(nullptr);
  EXPECT_EQ(NiICheck(h_), QOV_O_K);
  int len = 0;
  EXPECT_EQ(NiBufICheck(h_, b_, 1000, &len, 0), QOV_O_K);
  EXPECT_EQ(ReadFramed(peer_), "m0");
  EXPECT_EQ(ReadFramed(peer_), std::string("NI_PONG", 8));
  for (int i = 1; i <= 10; ++i) EXPECT_EQ(ReadFramed(peer_), qovtest::Cat("u", std::to_string(i)));
  EXPECT_EQ(b_->mUserQueueLen, 0u);
}

TEST_F(NiBufMode, ReadsHandOutOneMessageInPieces) {
  const std::string body = "0123456789abcdefghijKLMNO";
  nitest::SendAll(peer_, Framed(body).data(), 29);
  nitest::SendAll(peer_, Framed("").data(), 4);
  WaitReadable();
  char buf[10];
  int n = 0;
  std::string got;
  NI_RC rc = NIETIMEOUT;
  for (int i = 0; i < 50 && rc == NIETIMEOUT; ++i) rc = NiBufIRead(h_, b_, buf, 10, 10000, &n);
  EXPECT_EQ(rc, NIETOO_SMALL);
  got.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(NiBufIRead(h_, b_, buf, 10, 0, &n), NIETOO_SMALL);
  got.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(NiBufIRead(h_, b_, buf, 10, 0, &n), QOV_O_K);
  EXPECT_EQ(n, 5);
  got.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(got, body);
  // The empty message arrives as an empty message.
  std::string empty = "x";
  EXPECT_EQ(ReadOne(&empty), QOV_O_K);
  EXPECT_EQ(empty, "");
}

TEST_F(NiBufMode, MessageBeyondTheLimitIsTooBig) {
  SetUint(NI_MAX_MSGLEN, 16);
  nitest::SendAll(peer_, BE32(17).data(), 4);
  std::string m;
  EXPECT_EQ(ReadOne(&m), NIETOO_BIG);
  EXPECT_NE(Detail().find("exceeds max (16)"), std::string::npos);
}

TEST_F(NiBufMode, PingIsAnsweredAndNotDelivered) {
  nitest::SendAll(peer_, Framed(std::string("NI_PING", 8)).data(), 12);
  // The same 8 bytes inside a longer message are data.
  const std::string data = std::string("NI_PING", 8) + "!";
  nitest::SendAll(peer_, Framed(data).data(), data.size() + 4);
  std::string m;
  EXPECT_EQ(ReadOne(&m), QOV_O_K);
  EXPECT_EQ(m, data);
  EXPECT_EQ(ReadFramed(peer_), std::string("NI_PONG", 8));
  EXPECT_TRUE(Traced("received NI_PING, reply NI_PONG"));
}

TEST_F(NiBufMode, PongAnswersAPendingCheckOrIsUsedUp) {
  const std::string pong = Framed(std::string("NI_PONG", 8));
  struct Case {
    uint8_t pingCheck;
    NI_RC rc;
    uint8_t after;
    int waitCount;
  };
  const Case cases[] = {{0, NIETIMEOUT, 0, 0}, {1, NIEPING, 0, 0}, {2, NIETIMEOUT, 2, 1}};
  for (const Case& c : cases) {
    h_->con.mPingCheck = c.pingCheck;
    h_->con.mWaitCount = 0;
    nitest::SendAll(peer_, pong.data(), pong.size());
    WaitReadable();
    char buf[16];
    int n = 0;
    // An answered check is reported; a used-up PONG leaves nothing to read.
    EXPECT_EQ(NiBufIRead(h_, b_, buf, 16, 0, &n), c.rc) << int{c.pingCheck};
    EXPECT_EQ(h_->con.mPingCheck, c.after);
    EXPECT_EQ(h_->con.mWaitCount, c.waitCount);
  }
}

TEST_F(NiBufMode, PeerErrorInformationEndsTheReadWithItsCode) {
  // The peer's record, built the way this system builds its own.
  ErrSetText("NI (network interface)", 40, "router.c", 12, "%s", NIEROUT_PERM_DENIED, "%s", "route permission denied",
             "detail \xC3\xA9");
  char* area = nullptr;
  int len = 0;
  ASSERT_EQ(ErrGetAttr(&area, &len), 0);
  std::string record(area, static_cast<size_t>(len));
  for (char& c : record)
    if (static_cast<uint8_t>(c) > 0x7F) c = '#';
  ErrClear();
  const std::string m = Rterr(40, 0, NIEROUT_PERM_DENIED, record);
  nitest::SendAll(peer_, Framed(m).data(), m.size() + 4);
  std::string got;
  EXPECT_EQ(ReadOne(&got), NIEROUT_PERM_DENIED);
  EXPECT_EQ(Text(), "route permission denied");
  EXPECT_EQ(Detail(), "detail ##");
}

TEST_F(NiBufMode, MalformedErrorMessageIsData) {
  std::string m = Rterr(40, 0, -1, "abc");
  m[19] = 100;  // text length beyond the message
  nitest::SendAll(peer_, Framed(m).data(), m.size() + 4);
  std::string got;
  EXPECT_EQ(ReadOne(&got), QOV_O_K);
  EXPECT_EQ(got, m);
}

TEST_F(NiBufMode, VersionRequestAndUnknownCodesAreAnswered) {
  // Version 40, code 1: answered with a 24-byte version reply.
  std::string m = Rterr(40, 1, NIEVERSION, "");
  nitest::SendAll(peer_, Framed(m).data(), m.size() + 4);
  WaitReadable();
  char buf[64];
  int n = 0;
  EXPECT_EQ(NiBufIRead(h_, b_, buf, 64, 0, &n), NIETIMEOUT);
  EXPECT_EQ(ReadFramed(peer_), Rterr(40, 2, NIEVERSION, ""));
  // Version byte 28 with code 1 is error information, not a request.
  ErrSetText("NI (network interface)", 40, "x.c", 1, "%s", -1, "%s", "old peer", "d");
  char* area = nullptr;
  int len = 0;
  ASSERT_EQ(ErrGetAttr(&area, &len), 0);
  const std::string rec(area, static_cast<size_t>(len));
  ErrClear();
  m = Rterr(28, 1, -1, rec);
  nitest::SendAll(peer_, Framed(m).data(), m.size() + 4);
  std::string got;
  EXPECT_EQ(ReadOne(&got), NIEINTERN);
  EXPECT_EQ(Text(), "old peer");
  // Code 7 is answered with error information holding NIEVERSION.
  m = Rterr(40, 7, NIEVERSION, "");
  nitest::SendAll(peer_, Framed(m).data(), m.size() + 4);
  WaitReadable();
  EXPECT_EQ(NiBufIRead(h_, b_, buf, 64, 0, &n), NIETIMEOUT);
  const std::string reply = ReadFramed(peer_);
  ASSERT_GE(reply.size(), 24u);
  EXPECT_EQ(reply.substr(0, 12), std::string("NI_RTERR\0\x28\0\0", 12));
  EXPECT_EQ(reply.substr(12, 4), BE32(static_cast<uint32_t>(NIEVERSION)));
  EXPECT_NE(reply.find("unknown opcode 7 received"), std::string::npos);
}

TEST_F(NiBufMode, SendErrUsesTheInformationUpAndMarksHighBytes) {
  ErrSetText("NI (network interface)", 40, "m.c", 3, "%s", NIECONN_BROKEN, "%s", "broken \xFF", "d");
  EXPECT_EQ(NiBufISendErr(h_, b_, 1000, NIECONN_BROKEN), QOV_O_K);
  char* area = nullptr;
  int len = 0;
  ErrGetAttr(&area, &len);
  EXPECT_EQ(len, 0);
  const std::string first = ReadFramed(peer_);
  EXPECT_EQ(first.substr(12, 4), BE32(static_cast<uint32_t>(NIECONN_BROKEN)));
  EXPECT_NE(first.find("broken #"), std::string::npos);
  EXPECT_EQ(first.substr(first.size() - 4), std::string(4, '\0'));
  // Without new information the second one reports an internal error of the handle.
  EXPECT_EQ(NiBufISendErr(h_, b_, 1000, NIEINTERN), QOV_O_K);
  const std::string second = ReadFramed(peer_);
  EXPECT_NE(second.find("NiBufISendErr: error in hdl"), std::string::npos);
}

TEST_F(NiBufMode, RawTalkModeRefusesControlMessagesAndPongs) {
  int handled = 0;
  ASSERT_EQ(nitest::SetBufParam(h_, b_, NI_TALKMODE, NI_DT_RAW, NI_RAW_IO, &handled), QOV_O_K);
  EXPECT_EQ(NiICheck(h_), NIEINVAL);
  ErrSetText("NI (network interface)", 40, "m.c", 3, "%s", -1, "%s", "x", "d");
  EXPECT_EQ(NiBufISendErr(h_, b_, 0, -1), NIEINVAL);
  // Raw reads hand over what arrived, PING bytes included.
  nitest::SendAll(peer_, Framed(std::string("NI_PING", 8)).data(), 12);
  std::string got;
  EXPECT_EQ(ReadOne(&got), QOV_O_K);
  EXPECT_FALSE(got.empty());
  EXPECT_LE(got.size(), 12u);
}

TEST_F(NiBufMode, ParametersTable) {
  struct Case {
    uint8_t key;
    uint8_t type;
    uint32_t value;
    NI_RC rc;
    int handled;
  };
  const Case cases[] = {
      {NI_TALKMODE, NI_DT_RAW, 3, NIEINVAL, 1},   {NI_TALKMODE, NI_DT_UINT, 1, NIEINVAL, 1},
      {NI_TALKMODE, NI_DT_RAW, 2, QOV_O_K, 1},    {NI_BUFSTAT, NI_DT_RAW, 1, NIEINVAL, 1},
      {NI_MAX_QUEUE, NI_DT_RAW, 5, NIEINVAL, 1},  {NI_MAX_QUEUE, NI_DT_UINT, 5, QOV_O_K, 1},
      {NI_WARN_QUEUE, NI_DT_UINT, 2, QOV_O_K, 1}, {NI_MAX_MSGLEN, NI_DT_UINT, 99, QOV_O_K, 1},
      {NI_ALLOCFUNC, NI_DT_UINT, 0, NIEINVAL, 1}, {'C', NI_DT_RAW, 0, QOV_O_K, 0},
  };
  for (const Case& c : cases) {
    int handled = -1;
    EXPECT_EQ(nitest::SetBufParam(h_, b_, c.key, c.type, c.value, &handled), c.rc) << c.key;
    EXPECT_EQ(handled, c.handled) << c.key;
  }
  struct Get {
    uint8_t key;
    uint8_t type;
    uint32_t value;
  };
  const Get gets[] = {{NI_TALKMODE, NI_DT_RAW, 2},
                      {NI_MAX_QUEUE, NI_DT_UINT, 5},
                      {NI_WARN_QUEUE, NI_DT_UINT, 2},
                      {NI_MAX_MSGLEN, NI_DT_UINT, 99},
                      {NI_QUEUE_PROGRESS, NI_DT_RAW, 0}};
  for (const Get& g : gets) {
    NI_PARAM_DATA p{};
    p.param = g.key;
    int handled = 0;
    EXPECT_EQ(NiBufIGetHdlParam(h_, b_, &p, &handled), QOV_O_K);
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(p.datatype, g.type);
    EXPECT_EQ(g.type == NI_DT_RAW ? p.value.raw_val : p.value.uint_val, g.value) << g.key;
  }
  NI_PARAM_DATA p{};
  p.param = 'C';
  int handled = 1;
  EXPECT_EQ(NiBufIGetHdlParam(h_, b_, &p, &handled), QOV_O_K);
  EXPECT_EQ(handled, 0);
  // Talk mode during a handshake is saved; leaving the buffered mode keeps the handle open.
  b_->mHandshake = 1;
  EXPECT_EQ(nitest::SetBufParam(h_, b_, NI_TALKMODE, NI_DT_RAW, NI_MESG_IO, &handled), QOV_O_K);
  EXPECT_TRUE(Traced("to MESG_IO (saved)"));
  b_->mHandshake = 0;
  EXPECT_EQ(nitest::SetBufParam(h_, b_, NI_BUFSTAT, NI_DT_RAW, NI_BUFSTAT_OFF, &handled), QOV_O_K);
  EXPECT_EQ(h_->mBufHdl, nullptr);
  b_ = nullptr;
  int w = 0;
  EXPECT_EQ(NiWrite(h_->mHdl, "z", 1, 1000, NI_MESG_IO, &w), QOV_O_K);
  EXPECT_EQ(ReadFramed(peer_), "z");
}

TEST_F(NiBufMode, SavedErrorIsReportedOnceThenInternal) {
  ErrSetText("NI (network interface)", 40, "m.c", 3, "%s", NIECONN_BROKEN, "%s", "first", "d1");
  EXPECT_EQ(NiBufISetError(h_, b_, NIECONN_BROKEN), NIECONN_BROKEN);
  ErrSetText("NI (network interface)", 40, "m.c", 4, "%s", NIETIMEOUT, "%s", "second", "d2");
  EXPECT_EQ(NiBufISetError(h_, b_, NIETIMEOUT), NIETIMEOUT);  // the older error stays
  ErrClear();
  int w = 0;
  EXPECT_EQ(NiBufIWrite(h_, b_, "a", 1, 0, &w), NIECONN_BROKEN);
  EXPECT_EQ(Text(), "first");
  char buf[4];
  EXPECT_EQ(NiBufIRead(h_, b_, buf, 4, 0, &w), NIEINTERN);
  EXPECT_EQ(b_->mStat, NI_BUFSTAT_ERR);
}

TEST_F(NiBufMode, HandshakeCountsAndHoldsUserMessages) {
  EXPECT_EQ(NiBufISetHS(h_, b_, 0), NIEINTERN);
  ASSERT_EQ(NiBufISetHS(h_, b_, 1), QOV_O_K);
  ASSERT_EQ(NiBufISetHS(h_, b_, 1), QOV_O_K);
  SetUint(NI_MAX_QUEUE, 4);
  // During the handshake the user's message waits in the queue.
  int w = 0;
  EXPECT_EQ(NiBufIWrite(h_, b_, "later", 5, 0, &w), QOV_O_K);
  EXPECT_EQ(w, 5);
  EXPECT_EQ(b_->mUserQueueLen, 1u);
  ASSERT_EQ(NiBufISetHS(h_, b_, 0), QOV_O_K);
  EXPECT_EQ(b_->mUserQueueLen, 1u);  // one more off is needed
  ASSERT_EQ(NiBufISetHS(h_, b_, 0), QOV_O_K);
  EXPECT_EQ(b_->mUserQueueLen, 0u);
  EXPECT_EQ(ReadFramed(peer_), "later");
}

TEST_F(NiBufMode, MessagesArrivingDuringAHandshakeAreAllDelivered) {
  SetUint(NI_MAX_QUEUE, 4);
  ASSERT_EQ(NiBufISetHS(h_, b_, 1), QOV_O_K);
  nitest::SendAll(peer_, (Framed("a") + Framed("b")).data(), 10);
  WaitReadable();
  int w = 0;
  // The write drives the handshake, which reads; the first message must not be lost to the second.
  EXPECT_EQ(NiBufIWrite(h_, b_, "w", 1, 0, &w), QOV_O_K);
  EXPECT_EQ(NiBufIWrite(h_, b_, "x", 1, 0, &w), QOV_O_K);
  std::string m;
  EXPECT_EQ(ReadOne(&m), QOV_O_K);
  EXPECT_EQ(m, "a");
  EXPECT_EQ(ReadOne(&m), QOV_O_K);
  EXPECT_EQ(m, "b");
  ASSERT_EQ(NiBufISetHS(h_, b_, 0), QOV_O_K);
  EXPECT_EQ(ReadFramed(peer_), "w");
  EXPECT_EQ(ReadFramed(peer_), "x");
}

}  // namespace

// Handle passing over a local connection.
namespace {

class NiPass : public nitest::Started<nitest::NiTest> {
 public:
  // A connected, buffered handle over one end of a local stream pair.
  static NIHDL* LocalHandle(int fd) {
    NIHDL* h = nullptr;
    if (NiICreateHandle(&h, NI_INITIAL_CON) != QOV_O_K) return nullptr;
    h->con.mSocket.socketNo = fd;
    h->con.mSocket.family = SI_AF_UNIX;
    h->con.mSocket.type = 1;
    h->con.mSocket.lastError = 0;
    NiISetState(h, NI_CONNECTED, "test");
    if (NiBufIHdlInit(h) != QOV_O_K) return nullptr;
    return h;
  }
  static NI_RC ReadOnce(NIHDL* h, int timeout = 10000) {
    char buf[64];
    int n = 0;
    return NiBufIRead(h, h->mBufHdl, buf, sizeof(buf), timeout, &n);
  }
};

int ChildTakesOver(int fd) {
  NIHDL* l = NiPass::LocalHandle(fd);
  if (l == nullptr) return 10;
  NI_RC rc = NIETIMEOUT;
  for (int i = 0; i < 20 && rc != NIEACCEPT; ++i) {
    rc = NiPass::ReadOnce(l);
    if (rc != NIETIMEOUT && rc != NIEACCEPT && rc != QOV_O_K) return 11;
  }
  if (rc != NIEACCEPT) return 12;
  NIHDL* got = NiBufITakeAcceptedHdl(l, l->mBufHdl);
  if (got == nullptr || got->mType != NI_CONNECTED || got->mBufHdl == nullptr) return 13;
  int w = 0;
  if (NiBufIWrite(got, got->mBufHdl, "from child", 10, 10000, &w) != QOV_O_K || w != 10) return 14;
  NiCloseHandle(got->mHdl);
  NiCloseHandle(l->mHdl);
  return 0;
}

TEST_F(NiPass, ConnectionMovesToAnotherProcess) {
  Listener l;
  NI_NODEADDR a = nitest::Loop4();
  NI_HDL hdl = NI_INVALID_HDL;
  ASSERT_EQ(NiConnectAddr(&a, htons(l.port), NI_BLOCK, &hdl), QOV_O_K);
  const int peer = l.Accept();
  NIHDL* h = NiICheckHdl(hdl, "test");
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(NiBufIHdlInit(h), QOV_O_K);
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(sv[0]);
    trc_level = 0;
    ::_exit(ChildTakesOver(sv[1]));
  }
  ::close(sv[1]);
  NIHDL* lh = LocalHandle(sv[0]);
  ASSERT_NE(lh, nullptr);
  NIBUFHDL* lb = lh->mBufHdl;
  ASSERT_EQ(NiBufIStartPassHdl(lh, lb, h), QOV_O_K);
  EXPECT_EQ(lb->mStat, NI_BUFSTAT_SENDING);
  for (int i = 0; i < 20 && lb->mpPassHdl != nullptr; ++i) {
    const NI_RC rc = ReadOnce(lh);
    ASSERT_TRUE(rc == NIETIMEOUT || rc == QOV_O_K) << rc;
  }
  EXPECT_EQ(lb->mStat, NI_BUFSTAT_OK);
  EXPECT_EQ(lb->mHandshake, 0);
  // The child writes on the connection it took over; the peer sees it.
  EXPECT_EQ(ReadFramed(peer), "from child");
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Here the passed handle reports the passing once.
  EXPECT_EQ(ReadOnce(h, 0), NIEPASSED);
  EXPECT_EQ(Text(), "Handle passed to other process");
  EXPECT_EQ(ReadOnce(h, 0), NIEINTERN);
  NiCloseHandle(lh->mHdl);
  NiCloseHandle(hdl);
  ::close(peer);
}

TEST_F(NiPass, BadOffersAreRefused) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  timeval tv{10, 0};  // a missing answer fails the test instead of hanging it
  ::setsockopt(sv[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  NIHDL* lh = LocalHandle(sv[0]);
  ASSERT_NE(lh, nullptr);
  // Five data bytes: refused, the status stays OK.
  std::string m = Rterr(40, 8, NIEVERSION, "", std::string(5, '\0'));
  nitest::SendAll(sv[1], Framed(m).data(), m.size() + 4);
  EXPECT_EQ(ReadOnce(lh), NIEINTERN);
  EXPECT_EQ(lh->mBufHdl->mStat, NI_BUFSTAT_OK);
  // A connection offered with three sockets: the offer is answered, then the take-over fails.
  m = Rterr(40, 8, NIEVERSION, "", std::string("\0\x35\0\0\0\x03", 6));
  nitest::SendAll(sv[1], Framed(m).data(), m.size() + 4);
  EXPECT_EQ(ReadOnce(lh), NIETIMEOUT);
  EXPECT_EQ(lh->mBufHdl->mStat, NI_BUFSTAT_ACCEPTING);
  const std::string answer = ReadFramed(sv[1]);
  ASSERT_GE(answer.size(), 24u);
  EXPECT_EQ(answer[10], 5);
  EXPECT_EQ(ReadOnce(lh), NIEINTERN);
  EXPECT_TRUE(Traced("noOfSockets = 3 for hdl"));  // the information itself went to the peer
  EXPECT_EQ(lh->mBufHdl->mStat, NI_BUFSTAT_OK);
  const std::string err = ReadFramed(sv[1]);
  EXPECT_NE(err.find("noOfSockets = 3"), std::string::npos);
  NiCloseHandle(lh->mHdl);
  ::close(sv[1]);
}

// ---------------------------------------------------------------------------------------------------
// Trace dumps, the select interest, and the handler of further operation codes.

long NoRoomSend(int, const void*, unsigned long, int) {
  errno = EAGAIN;
  return -1;
}
long NoRoomSendMsg(int, const void*, int) {
  errno = EAGAIN;
  return -1;
}

TEST_F(NiBufMode, OutQueueDumpShowsBothZones) {
  SetUint(NI_MAX_QUEUE, 10);
  SiSysCalls calls{};
  calls.send = NoRoomSend;
  calls.sendmsg = NoRoomSendMsg;
  SiSetSysCallsForTests(&calls);
  int w = 0;
  ASSERT_EQ(NiBufIWrite(h_, b_, "first", 5, 0, &w), QOV_O_K);   // ready zone
  ASSERT_EQ(NiBufIWrite(h_, b_, "second", 6, 0, &w), QOV_O_K);  // user zone
  ASSERT_EQ(NiBufIWrite(h_, b_, "third!!", 7, 0, &w), QOV_O_K);
  Captured().clear();
  NiBufIDumpOutQueue(h_, b_, 3);
  char expect[256];
  std::snprintf(expect, sizeof(expect), " %p (7)_%p (6)\n>%p (5)\n", static_cast<void*>(b_->mpOutQueue),
                static_cast<void*>(b_->mpNextUser), static_cast<void*>(b_->mpCurrOut));
  EXPECT_TRUE(Traced(expect)) << Captured();
  EXPECT_TRUE(Traced("NiBufIDumpOutQueue: mpOutQueue for hdl"));
  EXPECT_TRUE(Traced("  OUT:  mUserQueueLen 2\n"));
  EXPECT_FALSE(Traced("<>"));
  // A damaged back link ends the walk; the missed zone mark and the count are reported.
  NIBUF* saved = b_->mpNextUser->prev;
  b_->mpNextUser->prev = b_->mpCurrOut;
  Captured().clear();
  NiBufIDumpOutQueue(h_, b_, 3);
  std::snprintf(expect, sizeof(expect), ", prev %p, break loop\n", static_cast<void*>(b_->mpCurrOut));
  EXPECT_TRUE(Traced(expect)) << Captured();
  EXPECT_TRUE(Traced("mUserQueueLen 0<>2\n"));
  b_->mpNextUser->prev = saved;
  // Below the level nothing is written.
  Captured().clear();
  trc_level = 2;
  NiBufIDumpOutQueue(h_, b_, 3);
  NiBufIDumpHdlInfo(h_, b_, 3, 1, 1, 1);
  EXPECT_EQ(Captured(), "");
  trc_level = 3;
  SiSetSysCallsForTests(nullptr);
  int len = 0;
  for (int i = 0; i < 10 && b_->mpOutQueue != nullptr; ++i) NiBufICheck(h_, b_, 1000, &len, 0);
  EXPECT_EQ(ReadFramed(peer_), "first");
  EXPECT_EQ(ReadFramed(peer_), "second");
  EXPECT_EQ(ReadFramed(peer_), "third!!");
}

TEST_F(NiBufMode, ReadyMessagesEnterTheSelectSetsReadyList) {
  NiSelSet set;
  set.name = " test";
  set.entries.resize(3);
  set.entries[2].hdl = h_->mHdl;
  b_->mpSelSet = &set;
  b_->mUserMode = 1;  // the user waits for messages
  ASSERT_EQ(NiBufISelUpdate(h_, b_, nullptr, 0, 0), 0);
  EXPECT_EQ(b_->mSetMode, 1);
  EXPECT_EQ(set.entries[2].mode, 9);  // read, with the read interest kept
  EXPECT_TRUE(Traced("new MODE r- (--) for hdl"));
  const std::string m = Framed("ping me");
  nitest::SendAll(peer_, m.data(), m.size());
  WaitReadable();
  ASSERT_EQ(NiBufIIn(h_, b_, 1000), QOV_O_K);
  ASSERT_EQ(NiBufISelUpdate(h_, b_, nullptr, 0, 0), 0);
  EXPECT_EQ(b_->mUserStat, 1);
  EXPECT_EQ(set.buf.first, 2);
  EXPECT_TRUE(Traced("new STAT r-- (---) for hdl"));
  std::string got;
  ASSERT_EQ(ReadOne(&got), QOV_O_K);
  EXPECT_EQ(got, "ping me");
  EXPECT_EQ(b_->mUserStat, 0);
  EXPECT_EQ(set.buf.first, -1);
  // A socket the set does not know: the mode cannot be set.
  set.entries[2].hdl = NI_INVALID_HDL;
  b_->mUserMode = 3;
  b_->mWritable = 0;
  EXPECT_EQ(NiBufISelUpdate(h_, b_, nullptr, 1, 0), -1);
  set.entries[2].hdl = h_->mHdl;
  b_->mUserMode = 5;
  NiBufIClose(h_, b_);
  b_ = nullptr;
  EXPECT_EQ(set.entries[2].mode, 13);  // the user's own interest stays with the socket (read kept)
}

TEST_F(NiBufMode, WriteInterestDuringATlsHandshakeByMode) {
  NiSelSet set;
  set.entries.resize(1);
  set.entries[0].hdl = h_->mHdl;
  b_->mpSelSet = &set;
  b_->mUserMode = 2;  // the user waits to write
  h_->mSSLState = 1;  // handshake running, nothing pending
  ASSERT_EQ(NiBufISelUpdate(h_, b_, nullptr, 0, 0), 0);
  EXPECT_EQ(b_->mSetMode & 2, 0);
  EXPECT_TRUE(Traced("want WRITE but SSL HS ongoing"));
  ni_buf_write_mode_off = 1;  // the old mode asks for writability all the same
  ASSERT_EQ(NiBufISelUpdate(h_, b_, nullptr, 0, 0), 0);
  EXPECT_EQ(b_->mSetMode & 2, 2);
  // In the old mode a handle reported writable still asks again; in the new one it does not.
  h_->mSSLState = 0;
  b_->mWritable = 1;
  ASSERT_EQ(NiBufISelUpdate(h_, b_, nullptr, 0, 0), 0);
  EXPECT_EQ(b_->mSetMode & 2, 2);
  EXPECT_EQ(b_->mUserStat, 2);
  ni_buf_write_mode_off = 0;
  ASSERT_EQ(NiBufISelUpdate(h_, b_, nullptr, 0, 0), 0);
  EXPECT_EQ(b_->mSetMode & 2, 0);
  EXPECT_EQ(b_->mUserStat, 2);
  b_->mpSelSet = nullptr;
}

std::vector<std::pair<int, std::string>> g_hooked;
NI_RC TestOpcodeHook(NIHDL*, NIBUFHDL*, int opCode, int zero, const uint8_t* data, uint32_t len) {
  g_hooked.emplace_back(opCode + zero, std::string(reinterpret_cast<const char*>(data), len));
  return opCode == 7 ? NIEOPCODE : NIEINVAL;
}

TEST_F(NiBufMode, FurtherOperationCodesGoToTheHook) {
  g_hooked.clear();
  ni_buf_opcode_hook = TestOpcodeHook;
  std::string m = Rterr(40, 7, NIEVERSION, "", "xyz");
  nitest::SendAll(peer_, Framed(m).data(), m.size() + 4);
  WaitReadable();
  char buf[64];
  int n = 0;
  EXPECT_EQ(NiBufIRead(h_, b_, buf, 64, 0, &n), NIETIMEOUT);  // used up by the hook
  ASSERT_EQ(g_hooked.size(), 1u);
  EXPECT_EQ(g_hooked[0].first, 7);
  EXPECT_EQ(g_hooked[0].second, "xyz");
  // A code the hook refuses is answered as unknown.
  m = Rterr(40, 9, NIEVERSION, "");
  nitest::SendAll(peer_, Framed(m).data(), m.size() + 4);
  WaitReadable();
  EXPECT_EQ(NiBufIRead(h_, b_, buf, 64, 0, &n), NIETIMEOUT);
  ni_buf_opcode_hook = nullptr;
  EXPECT_EQ(g_hooked.size(), 2u);
  const std::string reply = ReadFramed(peer_);
  ASSERT_GE(reply.size(), 24u);
  EXPECT_NE(reply.find("unknown opcode 9 received"), std::string::npos);
  // Nothing was sent back for the handled code: the unknown one's answer is the first message.
  char probe[4];
  EXPECT_EQ(::recv(peer_, probe, sizeof(probe), MSG_DONTWAIT), -1);
}

}  // namespace
