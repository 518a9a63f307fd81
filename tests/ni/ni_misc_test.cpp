// Binding and the free-port search, keep-alive reply, select-set lists, TLS hooks with a fake TLS
// layer, and receiving a socket over a local connection.
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "niselset.h"
#include "ni_test_util.h"

using nitest::Listener;
using nitest::NiTest;

namespace {

class NiMisc : public NiTest {};
using NiMiscStarted = nitest::Started<NiMisc>;

// The free-port search sees a system on which port 65000 is taken and every other port is free,
// whatever other processes hold: binds to fixed ports are answered by the seam, and a "free" port
// binds the socket to a port of the system's choice on the same address.
std::vector<int> g_bind_ports;

int FakeBind(int fd, const void* addr, unsigned len) {
  sockaddr_storage ss{};
  std::memcpy(&ss, addr, len < sizeof ss ? len : sizeof ss);
  uint16_t* port = ss.ss_family == AF_INET6 ? &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                            : &reinterpret_cast<sockaddr_in*>(&ss)->sin_port;
  const int wanted = ntohs(*port);
  g_bind_ports.push_back(wanted);
  if (wanted == 65000) {
    errno = EADDRINUSE;
    return -1;
  }
  *port = 0;
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len);
}

TEST_F(NiMiscStarted, FreePortSearchRunsDownFrom65000) {
  NiIResetLastPortForTests();
  g_bind_ports.clear();
  SiSysCalls calls{};
  calls.bind = FakeBind;
  SiSetSysCallsForTests(&calls);
  NI_NODEADDR loop = nitest::Loop4();
  NIHDL* h = nullptr;
  ASSERT_EQ(NiICreateHandle(&h, NI_INITIAL_CON), QOV_O_K);
  h->con.mSocket = SI_SOCK{NI_INVALID_SOCK, SI_AF_INET, SI_SOCK_STREAM, 0};
  ASSERT_EQ(NiIInitSocket(h, &h->con.mSocket), QOV_O_K);
  uint16_t port = 0xFFFF;
  // 65000 is in use, so the search steps on to the next port down.
  EXPECT_EQ(NiIBind(h, &loop, &port), QOV_O_K) << Detail();
  EXPECT_EQ(ntohs(port), 64999);
  EXPECT_TRUE(Traced("port 65000 already used"));
  EXPECT_EQ(g_bind_ports, (std::vector<int>{65000, 64999}));
  // The socket is bound after all (to the system's port in this test).
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ASSERT_EQ(::getsockname(h->con.mSocket.socketNo, reinterpret_cast<sockaddr*>(&bound), &len), 0);
  EXPECT_NE(bound.sin_port, 0);
  EXPECT_EQ(bound.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  NiICloseHandle(h, 0);
  NIHDL* h2 = nullptr;
  ASSERT_EQ(NiICreateHandle(&h2, NI_INITIAL_CON), QOV_O_K);
  h2->con.mSocket = SI_SOCK{NI_INVALID_SOCK, SI_AF_INET, SI_SOCK_STREAM, 0};
  ASSERT_EQ(NiIInitSocket(h2, &h2->con.mSocket), QOV_O_K);
  port = 0xFFFF;
  g_bind_ports.clear();
  EXPECT_EQ(NiIBind(h2, &loop, &port), QOV_O_K);
  EXPECT_EQ(ntohs(port), 64998);  // the next search starts behind the last port found
  EXPECT_EQ(g_bind_ports, std::vector<int>{64998});
  NiICloseHandle(h2, 0);
  SiSetSysCallsForTests(nullptr);
}

TEST_F(NiMiscStarted, BindToAPortInUseIsServiceUsed) {
  Listener l;
  NI_NODEADDR loop = nitest::Loop4();
  NIHDL* h = nullptr;
  ASSERT_EQ(NiICreateHandle(&h, NI_INITIAL_CON), QOV_O_K);
  h->con.mSocket = SI_SOCK{NI_INVALID_SOCK, SI_AF_INET, SI_SOCK_STREAM, 0};
  ASSERT_EQ(NiIInitSocket(h, &h->con.mSocket), QOV_O_K);
  uint16_t port = htons(l.port);
  EXPECT_EQ(NiIBind(h, &loop, &port), NIESERV_USED);
  EXPECT_NE(Text().find("in use"), std::string::npos);
  port = 0;
  ASSERT_EQ(NiIBind(h, &loop, &port), QOV_O_K);
  EXPECT_NE(port, 0);  // the port the system chose
  NiICloseHandle(h, 0);
}

TEST_F(NiMiscStarted, KeepAliveReplyIsAFramedPong) {
  Listener l;
  NI_NODEADDR a = nitest::Loop4();
  NI_HDL hdl = NI_INVALID_HDL;
  ASSERT_EQ(NiConnectAddr(&a, htons(l.port), NI_BLOCK, &hdl), QOV_O_K);
  const int peer = l.Accept();
  ASSERT_EQ(NiICheck(NiICheckHdl(hdl, "t")), QOV_O_K);
  EXPECT_EQ(nitest::RecvExactly(peer, 12), std::string("\0\0\0\x08NI_PONG\0", 12));
  ::close(peer);
  NiCloseHandle(hdl);
}

TEST_F(NiMisc, SelectSetLists) {
  NiSelSet set;
  set.name = "T";
  set.maxSockets = 3;
  set.entries.resize(3);
  for (int i = 0; i < 3; ++i) set.entries[static_cast<size_t>(i)].hdl = 10 + i;
  NiSelIListInsert(&set, &set.sel, 0);
  NiSelIListInsert(&set, &set.sel, 1);
  NiSelIListInsert(&set, &set.sel, 1);  // already linked: unchanged
  EXPECT_EQ(set.sel.first, 1);
  EXPECT_EQ(set.sel.count, 2);
  NiSelIListRemove(&set, &set.sel, 2);  // not linked, not first: unchanged
  EXPECT_EQ(set.sel.count, 2);
  NiSelIListInsert(&set, &set.buf, 2);
  set.cursor = 0;
  NiSelIListRemove(&set, &set.sel, 0);  // the cursor moves on to the "buf" list
  EXPECT_EQ(set.cursor, 2);
  EXPECT_EQ(set.phase, 1);
  EXPECT_EQ(set.sel.count, 1);
  EXPECT_EQ(set.sel.first, 1);
  EXPECT_EQ(NiSelISetFailed(&set, SI_EINVAL, "c", 10), NIEINVAL);
  EXPECT_NE(Detail().find("maxSockets reached (3)"), std::string::npos);
  EXPECT_EQ(NiSelISetFailed(&set, SI_EINTERN, "c", 10), NIEINTERN);
}

// A fake TLS layer: the handshake completes on the second write-pending call; data passes unchanged.
int g_calls = 0;
int FakeWrite(void*, const void* buf, int len, int, int* ioState, int* written) {
  if (len == 0) {
    ++g_calls;
    *ioState = g_calls < 2 ? 0x101 : 0;
    *written = 0;
    return g_calls < 2 ? -71 : 0;
  }
  *ioState = 0;
  *written = len;
  (void)buf;
  return 0;
}
int FakeRead(void*, void* buf, int len, int, int, uint8_t*, int* ioState, int* read) {
  *ioState = 0;
  const int n = len < 3 ? len : 3;
  std::memcpy(buf, "tls", static_cast<size_t>(n));
  *read = n;
  return 0;
}
int g_done = 0;
int FakeDone(void*) {
  ++g_done;
  return 0;
}

TEST_F(NiMiscStarted, TlsStateFollowsTheSession) {
  Listener l;
  NI_NODEADDR a = nitest::Loop4();
  NI_HDL hdl = NI_INVALID_HDL;
  ASSERT_EQ(NiConnectAddr(&a, htons(l.port), NI_BLOCK, &hdl), QOV_O_K);
  const int peer = l.Accept();
  NiSslHooks hooks{FakeWrite, FakeRead, FakeDone, nullptr, nullptr, nullptr};
  NiSetSslHooks(&hooks);
  NIHDL* h = NiICheckHdl(hdl, "t");
  int session = 0;
  h->con.mSSLHandle = &session;
  h->mSSLState = 1;
  g_calls = 0;
  EXPECT_EQ(NiISSLWritePending(h, 0, "t", 1), NIETIMEOUT);
  EXPECT_EQ(h->mSSLState, 3);
  EXPECT_STREQ(NiSSLIStatStr(h), "SSL: ACTIVE + HS + READ");
  EXPECT_EQ(NiISSLWritePending(h, 0, "t", 2), QOV_O_K);
  EXPECT_EQ(h->mSSLState, 9);
  EXPECT_TRUE(Traced("SSL handshake finished now"));
  // Reads and writes of the handle now go through the session.
  int w = 0;
  ASSERT_EQ(NiWrite(hdl, "abc", 3, NI_BLOCK, NI_RAW_IO, &w), QOV_O_K);
  EXPECT_EQ(w, 3);
  char buf[8];
  int r = 0;
  ASSERT_EQ(NiRead(hdl, buf, sizeof(buf), NI_BLOCK, NI_RAW_IO, &r), QOV_O_K);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(r)), "tls");
  g_done = 0;
  EXPECT_EQ(NiCloseHandle(hdl), QOV_O_K);  // ends the session
  EXPECT_EQ(g_done, 1);
  NiSetSslHooks(nullptr);
  ::close(peer);
  EXPECT_EQ(NiISSLRcToNiRc(-71), NIESSL_ERROR);
  EXPECT_EQ(NiISSLRcToNiRc(-10), NIESSL_CONN_CLOSED);
  NIHDL fake{};
  fake.mSSLState = 6;
  EXPECT_STREQ(NiSSLIStatStr(&fake), "NIEINVAL");
  fake.mSSLState = 0;
  EXPECT_EQ(NiISSLStopOnConn(&fake), QOV_O_K);
}

TEST_F(NiMisc, SocketReceivedOverALocalConnection) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  // The sender's 372-byte description: family and type at bytes 4 and 8, the descriptor beside it.
  unsigned char rec[372] = {0};
  const int32_t fam = SI_AF_INET, type = SI_SOCK_STREAM;
  std::memcpy(rec + 4, &fam, 4);
  std::memcpy(rec + 8, &type, 4);
  iovec iov{rec, 100};  // the first part carries the descriptor; the rest follows separately
  alignas(cmsghdr) unsigned char cbuf[CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = cbuf;
  msg.msg_controllen = sizeof(cbuf);
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &pipefd[1], sizeof(int));
  ASSERT_EQ(::sendmsg(sv[0], &msg, 0), 100);
  ASSERT_EQ(::send(sv[0], rec + 100, 272, 0), 272);
  SI_SOCK local{sv[1], SI_AF_UNIX, SI_SOCK_STREAM, 0};
  SI_SOCK got{NI_INVALID_SOCK, 0, 0, 0};
  ASSERT_EQ(SiRecvSocket(&local, &got), SI_OK);
  EXPECT_EQ(got.family, SI_AF_INET);
  EXPECT_GE(got.socketNo, 0);
  // The received descriptor is the pipe's writing end: what goes in comes out of the pipe.
  ASSERT_EQ(::write(got.socketNo, "p", 1), 1);
  char ch = 0;
  ASSERT_EQ(::read(pipefd[0], &ch, 1), 1);
  EXPECT_EQ(ch, 'p');
  ::close(got.socketNo);
  // Over a network socket no descriptor can travel.
  SI_SOCK tcp{3, SI_AF_INET, SI_SOCK_STREAM, 0};
  EXPECT_EQ(SiRecvSocket(&tcp, &got), SI_ENOTIMPL);
  ::close(sv[0]);
  ::close(sv[1]);
  ::close(pipefd[0]);
  ::close(pipefd[1]);
}

}  // namespace

namespace {

class NiSockSetUp : public nitest::Started<nitest::NiTest> {};

int SndBuf(NI_HDL h) {
  SI_SOCK s{};
  NiGetSiSocket(h, &s);
  int v = 0;
  socklen_t len = sizeof(v);
  ::getsockopt(s.socketNo, SOL_SOCKET, SO_SNDBUF, &v, &len);
  return v;
}

TEST_F(NiSockSetUp, BufferMinimumIsRaisedUnlessZero) {
  Listener l;
  NI_NODEADDR a = nitest::Loop4();
  NI_HDL h = NI_INVALID_HDL;
  ASSERT_EQ(NiConnectAddr(&a, htons(l.port), NI_BLOCK, &h), QOV_O_K);
  ::close(l.Accept());
  EXPECT_GE(SndBuf(h), 32768);
  EXPECT_TRUE(Traced("BufSize: Min 32768"));
  NiCloseHandle(h);
  NiExit();
  setenv("NI_SOCK_BUF_SIZE", "0", 1);
  ASSERT_EQ(NiInit(), QOV_O_K);
  unsetenv("NI_SOCK_BUF_SIZE");
  nitest::Captured().clear();
  ASSERT_EQ(NiConnectAddr(&a, htons(l.port), NI_BLOCK, &h), QOV_O_K);
  ::close(l.Accept());
  EXPECT_TRUE(Traced("BufSize: Min 0 "));
  NiCloseHandle(h);
}

TEST_F(NiSockSetUp, AddressFormsOfTheSocketLayer) {
  NIHDL* h = nullptr;
  ASSERT_EQ(NiICreateHandle(&h, NI_INITIAL_CON), QOV_O_K);
  SI_SOCK s4{NI_INVALID_SOCK, SI_AF_INET, SI_SOCK_STREAM, 0};
  NI_NODEADDR v6{};
  v6.addr[15] = 1;
  uint8_t out[108];
  int len = 0;
  EXPECT_EQ(NiIMakeSockAddr(h, &s4, &v6, htons(80), out, &len), NIEINVAL);
  EXPECT_TRUE(Traced("IPv6 address '::1' not supported by hdl"));
  EXPECT_TRUE(Traced("(probably IPv6 not enabled (IPv4))"));
  SI_SOCK s6{NI_INVALID_SOCK, SI_AF_INET6, SI_SOCK_STREAM, 0};
  NI_NODEADDR any4{};
  any4.addr[10] = any4.addr[11] = 0xFF;
  EXPECT_EQ(NiIMakeSockAddr(h, &s6, &any4, htons(80), out, &len), QOV_O_K);
  EXPECT_EQ(len, 16);
  EXPECT_TRUE(Traced("probably requested address 0.0.0.0 can't be assign to IPv6 socket"));
  SI_SOCK su{NI_INVALID_SOCK, SI_AF_UNIX, SI_SOCK_STREAM, 0};
  EXPECT_EQ(NiIMakeSockAddr(h, &su, &any4, htons(3299), out, &len), QOV_O_K);
  EXPECT_EQ(len, 108);
  EXPECT_STREQ(reinterpret_cast<char*>(out), "/tmp/.qovstream3299");
  NiICloseHandle(h, 0);
}

}  // namespace

namespace {

class NiTraceAddr : public nitest::Started<nitest::NiTest> {};

TEST_F(NiTraceAddr, PlaceholderGetsTheAddressAsPlainText) {
  NI_NODEADDR a = nitest::Loop4();
  const uint16_t port = htons(3299);
  // A '%' in a first-stage argument stays text: it never becomes a directive of the second stage.
  NiITraceAddr(&a, &port, 0, nullptr, 2, "%s: to %%s (%s)\n", "fn", "100%s");
  EXPECT_TRUE(Traced("fn: to 127.0.0.1:3299 (100%s)"));
  NiITraceAddr(nullptr, nullptr, 0, nullptr, 2, "%s: none [%%s]\n", "fn");
  EXPECT_TRUE(Traced("fn: none []"));
  NiITraceAddr(&a, &port, 1, nullptr, 2, "%s: named %%s\n", "fn");
  EXPECT_TRUE(Traced("fn: named 127.0.0.1:qovdp99") || Traced("fn: named 127.0.0.1:3299"));
}

}  // namespace
