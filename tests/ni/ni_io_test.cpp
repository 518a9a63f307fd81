// Connecting, raw and framed reading and writing over real loopback sockets, with a peer in the test.
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "../common/dribbling_peer.h"
#include "ni_test_util.h"

using nitest::Listener;
using nitest::NiTest;

namespace {

// Waits until the handle's socket has something to read (data or the peer's close).
void WaitReadable(NI_HDL h) {
  SI_SOCK s{};
  // The handle must be connected, since NiGetSiSocket refuses one whose connect is pending.
  NiGetSiSocket(h, &s);
  // The wait ends after 10 seconds at the latest and does not say why it ended; the caller's next
  // check shows whether anything arrived.
  pollfd p{s.socketNo, POLLIN, 0};
  ::poll(&p, 1, 10000);
}

// Tests directly on NiIo call NiInit themselves, because the environment or the address hook must
// be set before the start. NiIoStarted is for those that can use a library already running.
class NiIo : public NiTest {
 protected:
  // Connects a new handle to the listener and accepts its peer socket.
  NI_HDL ConnectTo(const Listener& l, int* peer, int timeout = NI_BLOCK) {
    NI_NODEADDR a = nitest::Loop4();
    NI_HDL h = NI_INVALID_HDL;
    // Connecting before accepting works in a single thread: the kernel completes the handshake for
    // a listening socket and queues the connection until Accept. The port goes in in network byte
    // order, while Listener holds it in host order.
    const NI_RC rc = NiConnectAddr(&a, htons(l.port), timeout, &h);
    // Pending is accepted too, for callers that pass a short time-out. The caller owns both ends
    // and closes the peer socket as well as the handle.
    EXPECT_TRUE(rc == QOV_O_K || rc == NIECONN_PENDING) << rc;
    *peer = l.Accept();
    return h;
  }
};
using NiIoStarted = nitest::Started<NiIo>;

TEST_F(NiIoStarted, ConnectReachesAListeningPeer) {
  Listener l;
  int peer = -1;
  const NI_HDL h = ConnectTo(l, &peer);
  NIHDL* rec = NiICheckHdl(h, "t");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->mType, NI_CONNECTED);
  NI_NODEADDR pa{};
  uint16_t pp = 0;
  ASSERT_EQ(NiHdlGetPeer(h, &pa, &pp, nullptr), QOV_O_K);
  EXPECT_EQ(pp, l.port);  // host byte order
  // Addresses are 16 bytes long, and an IPv4 address sits in the last four, so byte 12 is the
  // first part of 127.0.0.1.
  EXPECT_EQ(pa.addr[12], 127);
  uint16_t lp = 0;
  ASSERT_EQ(NiHdlGetName(h, nullptr, &lp, nullptr), QOV_O_K);
  // No port was asked for, so the system must have picked one.
  EXPECT_NE(lp, 0);
  SI_SOCK s{};
  ASSERT_EQ(NiGetSiSocket(h, &s), QOV_O_K);
  EXPECT_EQ(s.family, SI_AF_INET);
  EXPECT_EQ(s.type, SI_SOCK_STREAM);
  // Both option variables start with the opposite of the expected value (0 here, 1 for keep), so a
  // failing getsockopt cannot pass unnoticed.
  int nodelay = 0;
  socklen_t len = sizeof(nodelay);
  ::getsockopt(s.socketNo, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
  EXPECT_EQ(nodelay, 1);
  int keep = 1;
  ::getsockopt(s.socketNo, SOL_SOCKET, SO_KEEPALIVE, &keep, &len);
  EXPECT_EQ(keep, 0);
  // Without this flag a program started by the process would inherit the connection.
  EXPECT_NE(::fcntl(s.socketNo, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(NiCloseHandle(h), QOV_O_K);
  ::close(peer);
}

TEST_F(NiIoStarted, ClosedPortIsRefusedAndTheHandleFreed) {
  const uint16_t port = nitest::ClosedPort();
  NI_NODEADDR a = nitest::Loop4();
  NI_HDL h = NI_INVALID_HDL;
  // On a refusal NiConnectAddr frees the record itself and gives no handle back, so there is
  // nothing to close.
  EXPECT_EQ(NiConnectAddr(&a, htons(port), NI_BLOCK, &h), NIECONN_REFUSED);
  EXPECT_EQ(h, NI_INVALID_HDL);
  EXPECT_NE(Detail().find("NiPConnect"), std::string::npos) << Detail();
  EXPECT_NE(Detail().find("127.0.0.1:" + std::to_string(port)), std::string::npos) << Detail();
  EXPECT_EQ(std::string(ErrGetFld(ERR_FLD_SYSCALL)), "connect");
  // The system's ECONNREFUSED is stored under its Winsock number.
  EXPECT_EQ(std::string(ErrGetFld(ERR_FLD_ERRNO)), "10061");
  // The slot is free again: the next handle reuses slot 0.
  NIHDL* next = nullptr;
  ASSERT_EQ(NiICreateHandle(&next, NI_INITIAL_CON), QOV_O_K);
  EXPECT_EQ(next->mHdl >> 3, 0);
  NiICloseHandle(next, 0);
}

TEST_F(NiIoStarted, RawHandleByNameAndPortText) {
  Listener l;
  NI_HDL h = NI_INVALID_HDL;
  ASSERT_EQ(NiRawHandle("127.0.0.1", std::to_string(l.port).c_str(), NI_BLOCK, &h), QOV_O_K);
  const int peer = l.Accept();
  int w = 0;
  ASSERT_EQ(NiRawWrite(h, "GET / HTTP/1.0\r\n\r\n", 18, &w), QOV_O_K);
  EXPECT_EQ(w, 18);
  EXPECT_EQ(nitest::RecvExactly(peer, 18), "GET / HTTP/1.0\r\n\r\n");
  nitest::SendAll(peer, "HTTP/1.0 200 OK\r\n", 17);
  // NiRawRead takes no buffer length, so its callers have to agree on the size.
  char buf[8192];
  int r = 0;
  ASSERT_EQ(NiRawRead(h, buf, &r), QOV_O_K);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(r)), "HTTP/1.0 200 OK\r\n");
  ::close(peer);
  // The peer's close is reported as a broken connection with length 0, not as a successful empty
  // read.
  EXPECT_EQ(NiRawRead(h, buf, &r), NIECONN_BROKEN);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(NiCloseHandle(h), QOV_O_K);
  // "localhost" resolves through the host cache (the hosts file, no name server).
  ASSERT_EQ(NiRawHandle("localhost", std::to_string(l.port).c_str(), NI_BLOCK, &h), QOV_O_K);
  ::close(l.Accept());
  NiCloseHandle(h);
}

TEST_F(NiIoStarted, MessageFramingOnTheWire) {
  Listener l;
  int peer = -1;
  const NI_HDL h = ConnectTo(l, &peer);
  int w = -1;
  ASSERT_EQ(NiWrite(h, "hello", 5, NI_BLOCK, NI_MESG_IO, &w), QOV_O_K);
  // The count covers the 5 data bytes, without the 4-byte prefix.
  EXPECT_EQ(w, 5);
  // The prefix is the data length, highest byte first. The explicit length 9 is needed because the
  // text contains zero bytes.
  EXPECT_EQ(nitest::RecvExactly(peer, 9), std::string("\0\0\0\5hello", 9));
  // An empty message is still a message: its prefix of four zero bytes goes out. An empty raw
  // write succeeds with a count of 0.
  ASSERT_EQ(NiWrite(h, nullptr, 0, NI_BLOCK, NI_MESG_IO, &w), QOV_O_K);
  EXPECT_EQ(nitest::RecvExactly(peer, 4), std::string("\0\0\0\0", 4));
  ASSERT_EQ(NiWrite(h, nullptr, 0, NI_BLOCK, NI_RAW_IO, &w), QOV_O_K);
  EXPECT_EQ(w, 0);
  ::close(peer);
  NiCloseHandle(h);
}

TEST_F(NiIoStarted, FramedReadsAssembleFragments) {
  Listener l;
  int peer = -1;
  const NI_HDL h = ConnectTo(l, &peer);
  // One byte at a time, with pauses so each arrives in its own segment.
  std::thread t([peer] {
    const char msg[] = "\0\0\0\5hello";
    // Nine bytes are the prefix and the data; the literal's own terminator is not sent.
    for (int i = 0; i < 9; ++i) {
      nitest::SendAll(peer, msg + i, 1);
      ::usleep(2000);
    }
  });
  char buf[16];
  int r = 0;
  // A single call has to collect both the prefix and the data over nine arrivals.
  EXPECT_EQ(NiRead(h, buf, sizeof(buf), NI_BLOCK, NI_MESG_IO, &r), QOV_O_K);
  t.join();
  EXPECT_EQ(std::string(buf, static_cast<size_t>(r)), "hello");
  // Empty message: read with buffer length 0 and with a buffer.
  nitest::SendAll(peer, "\0\0\0\0\0\0\0\0", 8);
  // Eight zero bytes are two empty messages, and each read must take only one of them. A null
  // buffer of length 0 is allowed here because there is no data to deliver.
  EXPECT_EQ(NiRead(h, nullptr, 0, NI_BLOCK, NI_MESG_IO, &r), QOV_O_K);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(NiRead(h, buf, sizeof(buf), NI_BLOCK, NI_MESG_IO, &r), QOV_O_K);
  EXPECT_EQ(r, 0);
  ::close(peer);
  NiCloseHandle(h);
}

TEST_F(NiIoStarted, SmallBufferContinuation) {
  Listener l;
  int peer = -1;
  const NI_HDL h = ConnectTo(l, &peer);
  // The literal is split after \x0a because the digits that follow would otherwise be read as part
  // of the hex escape.
  nitest::SendAll(peer,
                  "\0\0\0\x0a"
                  "0123456789",
                  14);
  char buf[4];
  int r = 0;
  std::string got;
  // NIETOO_SMALL loses nothing: the buffer is filled and the rest of the message stays for the
  // next call. Ten bytes through a buffer of 4 come as 4, 4 and 2, and only the last part returns
  // QOV_O_K.
  EXPECT_EQ(NiRead(h, buf, 4, NI_BLOCK, NI_MESG_IO, &r), NIETOO_SMALL);
  EXPECT_EQ(r, 4);
  got.append(buf, 4);
  EXPECT_EQ(NiRead(h, buf, 4, NI_BLOCK, NI_MESG_IO, &r), NIETOO_SMALL);
  EXPECT_EQ(r, 4);
  got.append(buf, 4);
  EXPECT_EQ(NiRead(h, buf, 4, NI_BLOCK, NI_MESG_IO, &r), QOV_O_K);
  EXPECT_EQ(r, 2);
  got.append(buf, 2);
  EXPECT_EQ(got, "0123456789");
  ::close(peer);
  NiCloseHandle(h);
}

TEST_F(NiIoStarted, CorruptPrefixIsRefused) {
  Listener l;
  int peer = -1;
  const NI_HDL h = ConnectTo(l, &peer);
  // The prefix 0x80000001 has its top bit set and is negative as a signed 32-bit length. It must
  // be refused before any data is read by it.
  nitest::SendAll(peer, "\x80\0\0\1x", 5);
  char buf[16];
  int r = 0;
  EXPECT_EQ(NiRead(h, buf, sizeof(buf), NI_BLOCK, NI_MESG_IO, &r), NIEINTERN);
  EXPECT_NE(Detail().find("probably RAW_IO"), std::string::npos);
  ::close(peer);
  NiCloseHandle(h);
}

TEST_F(NiIoStarted, TimeoutZeroAndPeerClose) {
  Listener l;
  int peer = -1;
  const NI_HDL h = ConnectTo(l, &peer);
  char buf[16];
  int r = -1;
  // A time-out of 0 asks once and does not wait.
  EXPECT_EQ(NiRead(h, buf, sizeof(buf), 0, NI_RAW_IO, &r), NIETIMEOUT);
  EXPECT_TRUE(Traced("raw read for hdl " + std::to_string(h) + " timed out (0ms)"));
  EXPECT_EQ(NiRead(h, buf, sizeof(buf), 0, NI_MESG_IO, &r), NIETIMEOUT);
  // A raw read with length 0 is refused at once, even with NI_BLOCK, whereas a framed read may use
  // length 0 to take an empty message.
  EXPECT_EQ(NiRead(h, buf, 0, NI_BLOCK, NI_RAW_IO, &r), NIETOO_SMALL);
  EXPECT_EQ(NiHdlGetStatus(h), NIETIMEOUT);  // open, nothing waiting
  nitest::SendAll(peer, "z", 1);
  // NiHdlGetStatus reports only what is there now, so the byte must have arrived first.
  WaitReadable(h);
  EXPECT_EQ(NiHdlGetStatus(h), QOV_O_K);
  // The status call left the byte in the socket, so the read still gets it.
  EXPECT_EQ(NiRead(h, buf, sizeof(buf), NI_BLOCK, NI_RAW_IO, &r), QOV_O_K);
  ::close(peer);
  EXPECT_EQ(NiRead(h, buf, sizeof(buf), NI_BLOCK, NI_RAW_IO, &r), NIECONN_BROKEN);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(NiHdlGetStatus(h), NIECONN_BROKEN);
  // So NI_BLOCK is a limit on how long a call waits, not a mode of the socket.
  EXPECT_EQ(NiICheckHdl(h, "t")->mBlockMode, 0);  // connect leaves the socket non-blocking
  NiCloseHandle(h);
}

// The limit of a read holds for the whole call: a peer that sends a long message a byte every half
// millisecond, each byte well within any single wait, is cut off when the call's time is over.
TEST_F(NiIoStarted, ReadLimitHoldsAgainstADribblingPeer) {
  // The prefix 0x00004800 announces 18432 bytes. At one byte each half millisecond they take about
  // 9 seconds, far more than the 2 seconds the read allows.
  qovtest::DribblingPeer peer(std::string("\0\0\x48\0", 4), 0x4800, 15000);
  ASSERT_GT(peer.port(), 0);
  NI_NODEADDR a = nitest::Loop4();
  NI_HDL h = NI_INVALID_HDL;
  ASSERT_EQ(NiConnectAddr(&a, htons(static_cast<uint16_t>(peer.port())), NI_BLOCK, &h), QOV_O_K);
  // The buffer holds the whole message, so the read cannot end early with NIETOO_SMALL.
  std::vector<char> buf(0x4800);
  int n = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(NiRead(h, buf.data(), static_cast<int>(buf.size()), 2000, NI_MESG_IO, &n), NIETIMEOUT);
  const auto took = std::chrono::steady_clock::now() - start;
  // Closed before CutOff is asked, since the time-out alone leaves the connection open.
  EXPECT_EQ(NiCloseHandle(h), QOV_O_K);
  EXPECT_TRUE(peer.CutOff()) << peer.sent() << " bytes sent";
  EXPECT_LT(took, std::chrono::seconds(10));  // only a guard against a read without end
}

TEST_F(NiIoStarted, StatusLeavesABlockingHandleBlocking) {
  Listener l;
  int peer = -1;
  const NI_HDL h = ConnectTo(l, &peer);
  ASSERT_EQ(NiHdlSetBlockmode(h, 1), QOV_O_K);
  ::close(peer);
  WaitReadable(h);
  // The status call must not hang on a blocking socket, and must leave both the record and the
  // real socket flag as they were.
  EXPECT_EQ(NiHdlGetStatus(h), NIECONN_BROKEN);
  NIHDL* rec = NiICheckHdl(h, "t");
  EXPECT_EQ(rec->mBlockMode, 1);
  EXPECT_EQ(::fcntl(rec->con.mSocket.socketNo, F_GETFL) & O_NONBLOCK, 0);
  NiCloseHandle(h);
}

TEST_F(NiIoStarted, WriteToAGonePeerIsBrokenNotASignal) {
  Listener l;
  int peer = -1;
  const NI_HDL h = ConnectTo(l, &peer);
  // Lingering with a time of 0 makes close send a reset instead of an orderly end.
  linger lg{1, 0};
  ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
  ::close(peer);  // reset
  WaitReadable(h);
  std::string big(65536, 'x');
  NI_RC rc = QOV_O_K;
  int w = 0;
  // Several writes are allowed because an early one may still succeed. The failure has to come
  // back as a return code; a SIGPIPE would end the whole test program.
  for (int i = 0; i < 10 && rc == QOV_O_K; ++i)
    rc = NiWrite(h, big.data(), static_cast<int>(big.size()), 1000, NI_RAW_IO, &w);
  EXPECT_EQ(rc, NIECONN_BROKEN);
  NiCloseHandle(h);
}

TEST_F(NiIoStarted, PendingConnectCompletedByFirstWrite) {
  Listener l;
  NI_NODEADDR a = nitest::Loop4();
  NI_HDL h = NI_INVALID_HDL;
  const NI_RC rc = NiConnectAddr(&a, htons(l.port), 0, &h);
  // With a time-out of 0 either result is right, depending on how fast loopback completes the
  // connect.
  ASSERT_TRUE(rc == NIECONN_PENDING || rc == QOV_O_K) << rc;
  NIHDL* rec = NiICheckHdl(h, "t");
  ASSERT_NE(rec, nullptr);
  if (rc == NIECONN_PENDING) {
    EXPECT_EQ(rec->mType, NI_CONN_WAIT);
    SI_SOCK s{};
    EXPECT_EQ(NiGetSiSocket(h, &s), NIEINVAL);  // refused while the connect is pending
  }
  int w = 0;
  // The write first waits for the connect to finish and then sends, so the same record moves on to
  // NI_CONNECTED.
  ASSERT_EQ(NiWrite(h, "abc", 3, NI_BLOCK, NI_RAW_IO, &w), QOV_O_K);
  EXPECT_EQ(rec->mType, NI_CONNECTED);
  const int peer = l.Accept();
  EXPECT_EQ(nitest::RecvExactly(peer, 3), "abc");
  ::close(peer);
  NiCloseHandle(h);
}

TEST_F(NiIoStarted, PendingConnectToAClosedPortIsRefusedAtFirstUse) {
  const uint16_t port = nitest::ClosedPort();
  NI_NODEADDR a = nitest::Loop4();
  NI_HDL h = NI_INVALID_HDL;
  const NI_RC rc = NiConnectAddr(&a, htons(port), 0, &h);
  if (rc == NIECONN_REFUSED) GTEST_SKIP() << "refused at once by this stack";
  ASSERT_EQ(rc, NIECONN_PENDING);
  int w = 0;
  // Unlike a refusal inside NiConnectAddr, this one leaves the handle open: the record is still
  // found below and has to be closed.
  EXPECT_EQ(NiWrite(h, "abc", 3, NI_BLOCK, NI_RAW_IO, &w), NIECONN_REFUSED);
  // The socket layer keeps the failure for later questions, since SO_ERROR clears on reading.
  NIHDL* rec = NiICheckHdl(h, "t");
  EXPECT_EQ(SiPeekPendConn(&rec->con.mSocket, 0), SI_ECONN_REFUSE);
  EXPECT_TRUE(SiIsBrokenConn(rec->con.mSocket.socketNo));
  NiCloseHandle(h);
}

// A send that takes at most 3 bytes per call, to show partial writes and their resumption.
long SmallSend(int fd, const void* buf, unsigned long len, int flags) {
  // Eight raw bytes need three calls, 3 + 3 + 2, which is the pac=3 in the trace.
  return ::send(fd, buf, len < 3 ? len : 3, flags);
}
long SmallSendMsg(int fd, const void* m, int flags) {
  const msghdr* msg = static_cast<const msghdr*>(m);
  // Only the first piece is sent, at most 2 bytes of it. In a framed write that is the 4-byte
  // prefix, so 2 bytes of it remain pending.
  const iovec& first = msg->msg_iov[0];
  return ::send(fd, first.iov_base, first.iov_len < 2 ? first.iov_len : 2, flags);
}
// Shared by both functions below: each call uses up one refusal, and at 0 they send normally.
std::atomic<int> g_eagain_left{0};
long BlockingSend(int fd, const void* buf, unsigned long len, int flags) {
  if (g_eagain_left > 0) {
    --g_eagain_left;
    errno = EAGAIN;
    return -1;
  }
  return ::send(fd, buf, len, flags);
}
long BlockingSendMsg(int fd, const void* m, int flags) {
  if (g_eagain_left > 0) {
    --g_eagain_left;
    errno = EAGAIN;
    return -1;
  }
  return ::sendmsg(fd, static_cast<const msghdr*>(m), flags);
}

TEST_F(NiIoStarted, PartialWritesFinishInPieces) {
  Listener l;
  int peer = -1;
  const NI_HDL h = ConnectTo(l, &peer);
  SiSysCalls calls{};
  calls.send = SmallSend;
  calls.sendmsg = SmallSendMsg;
  // Installed after the connect and removed with nullptr before the local table goes out of scope.
  SiSetSysCallsForTests(&calls);
  int w = 0;
  ASSERT_EQ(NiWrite(h, "abcdefgh", 8, NI_BLOCK, NI_RAW_IO, &w), QOV_O_K);
  EXPECT_EQ(w, 8);
  EXPECT_TRUE(Traced("sent data (wrt=8,pac=3,RAW_IO)"));
  EXPECT_EQ(nitest::RecvExactly(peer, 8), "abcdefgh");
  // Framed: the prefix goes out 2 bytes at a time first, then the data.
  ASSERT_EQ(NiWrite(h, "hello", 5, NI_BLOCK, NI_MESG_IO, &w), QOV_O_K);
  EXPECT_TRUE(Traced("sent incomplete hdr (wrt=2,pnd=2"));
  EXPECT_EQ(nitest::RecvExactly(peer, 9), std::string("\0\0\0\5hello", 9));
  SiSetSysCallsForTests(nullptr);
  ::close(peer);
  NiCloseHandle(h);
}

TEST_F(NiIoStarted, TimedOutFramedWriteResumesWithTheSameLength) {
  Listener l;
  int peer = -1;
  const NI_HDL h = ConnectTo(l, &peer);
  SiSysCalls calls{};
  calls.send = BlockingSend;
  calls.sendmsg = BlockingSendMsg;
  SiSetSysCallsForTests(&calls);
  // Far more refusals than one write with time-out 0 uses up, so nothing can slip out.
  g_eagain_left = 1000;
  int w = -1;
  EXPECT_EQ(NiWrite(h, "hello", 5, 0, NI_MESG_IO, &w), NIETIMEOUT);
  EXPECT_EQ(w, 0);
  NIHDL* rec = NiICheckHdl(h, "t");
  // All 4 prefix bytes are still owed, and they already stand for a length of 5.
  EXPECT_EQ(rec->con.mPendHdrLenToWrite, 4);
  // Another length would contradict the prefix begun for the first call, so it is refused and the
  // pending write stays as it is.
  EXPECT_EQ(NiWrite(h, "hell", 4, 0, NI_MESG_IO, &w), NIEINVAL);  // another length
  g_eagain_left = 0;
  EXPECT_EQ(NiWrite(h, "hello", 5, 0, NI_MESG_IO, &w), QOV_O_K);
  // The prefix appears once: the repeated call continued the message and did not start a second
  // one.
  EXPECT_EQ(nitest::RecvExactly(peer, 9), std::string("\0\0\0\5hello", 9));
  SiSetSysCallsForTests(nullptr);
  ::close(peer);
  NiCloseHandle(h);
}

TEST_F(NiIoStarted, RoadWaitsAreFinite) {
  const int saved = ni_road_timeout_ms;
  // NiRawRead has no time-out argument and takes its limit from this global, which is shortened
  // here to keep the test quick and restored below.
  ni_road_timeout_ms = 50;
  Listener l;
  NI_HDL h = NI_INVALID_HDL;
  ASSERT_EQ(NiRawHandle("127.0.0.1", std::to_string(l.port).c_str(), NI_BLOCK, &h), QOV_O_K);
  const int peer = l.Accept();
  char buf[8192];
  int r = 0;
  // A silent server ends the read with a time-out, not a hang.
  EXPECT_EQ(NiRawRead(h, buf, &r), NIETIMEOUT);
  ni_road_timeout_ms = saved;
  ::close(peer);
  NiCloseHandle(h);
}

TEST_F(NiIo, ConnectRestrictionRefusesOtherHostsWithoutASocket) {
  setenv("QOV_CONNECT_RESTRICTION", "LOCAL", 1);
  ASSERT_EQ(NiInit(), QOV_O_K);
  unsetenv("QOV_CONNECT_RESTRICTION");
  NI_NODEADDR far{};
  ASSERT_EQ(NiStrToAddr("10.9.9.9", &far), QOV_O_K);  // never contacted: refused before any socket
  NI_HDL h = NI_INVALID_HDL;
  // The refusal comes from the address alone, so the test needs no network.
  EXPECT_EQ(NiConnectAddr(&far, htons(3299), NI_BLOCK, &h), NIEINVAL);
  EXPECT_NE(Detail().find("blocked connection to 10.9.9.9"), std::string::npos);
  NIHDL* next = nullptr;
  ASSERT_EQ(NiICreateHandle(&next, NI_INITIAL_CON), QOV_O_K);
  EXPECT_EQ(next->mHdl >> 3, 0);  // the refused connect left no handle behind
  NiICloseHandle(next, 0);
  Listener l;
  NI_NODEADDR loop = nitest::Loop4();
  // The same restriction still lets loopback through.
  ASSERT_EQ(NiConnectAddr(&loop, htons(l.port), NI_BLOCK, &h), QOV_O_K);
  ::close(l.Accept());
  NiCloseHandle(h);
}

TEST_F(NiIoStarted, LocalCheck) {
  struct Case {
    const char* addr;
    bool local;
  } cases[] = {{"127.0.0.2", true}, {"::1", true}, {"0.0.0.0", false}, {"::", false}, {"10.9.9.9", false}};
  for (const Case& c : cases) {
    NI_NODEADDR a{};
    ASSERT_EQ(NiStrToAddr(c.addr, &a), QOV_O_K);
    EXPECT_EQ(NiILocalCheck(&a), c.local) << c.addr;
  }
}

NI_RC GlobalAndLoopback6(NI_NODEADDR* addrs, uint8_t* markers, int, int, int* count) {
  // The start needs an address besides ::1, or it would fall back to mode 2.
  NiStrToAddr("fd00::2", &addrs[0]);
  std::memset(addrs[1].addr, 0, 16);
  addrs[1].addr[15] = 1;
  markers[0] = markers[1] = 1;
  *count = 2;
  return QOV_O_K;
}

TEST_F(NiIo, IPv6LoopbackConnect) {
  const NiLocalAddrFunc saved = ni_local_addr_func;
  ni_local_addr_func = GlobalAndLoopback6;
  setenv("QOV_IPv6_ACTIVE", "1", 1);
  ASSERT_EQ(NiInit(), QOV_O_K);
  unsetenv("QOV_IPv6_ACTIVE");
  // The list has served its purpose once NiInit is done, so the hook is put back before anything
  // can fail.
  ni_local_addr_func = saved;
  ASSERT_EQ(ni_ip_mode, 6);
  Listener l6(true);
  NI_HDL h = NI_INVALID_HDL;
  ASSERT_EQ(NiRawHandle("::1", std::to_string(l6.port).c_str(), NI_BLOCK, &h), QOV_O_K) << Detail();
  const int peer = l6.Accept();
  NI_NODEADDR pa{};
  uint16_t pp = 0;
  ASSERT_EQ(NiHdlGetPeer(h, &pa, &pp, nullptr), QOV_O_K);
  EXPECT_EQ(pa.addr[15], 1);
  EXPECT_FALSE(NiIIsIPv4(&pa));
  EXPECT_EQ(pp, l6.port);
  // An IPv6 socket also reaches IPv4 peers (mapped).
  Listener l4;
  NI_HDL h4 = NI_INVALID_HDL;
  ASSERT_EQ(NiRawHandle("127.0.0.1", std::to_string(l4.port).c_str(), NI_BLOCK, &h4), QOV_O_K) << Detail();
  ::close(l4.Accept());
  ::close(peer);
  NiCloseHandle(h);
  NiCloseHandle(h4);
}

TEST_F(NiIoStarted, IPv6AddressRefusedWhileIPv6IsOff) {
  NI_HDL h = NI_INVALID_HDL;
  // The text is a valid address, but in this mode it is refused as an argument error before any
  // connect.
  EXPECT_EQ(NiRawHandle("::1", "80", NI_BLOCK, &h), NIEINVAL);
  EXPECT_NE(Detail().find("IPv6 not active"), std::string::npos);
}

}  // namespace
