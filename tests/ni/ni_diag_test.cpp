// Diagnostics and bookkeeping at the edges of the interface: the handle dump of every kind of
// handle, closing listen handles (access list, local socket file) and counted reverse-invoke
// connections, the trace of a failed select, the TLS hooks' error information, and the trace
// levels of partial reads.
#include <fcntl.h>
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "nibuf.h"
#include "ni_test_util.h"
#include "tempdir.h"

using nitest::Captured;
using nitest::Listener;
using nitest::NiTest;

namespace {

class NiDiag : public NiTest {};
using NiDiagStarted = nitest::Started<NiDiag>;

// A local stream socket bound to `path`, listening.
int LocalListener(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) return -1;
  return fd;
}

// A listen handle over an adopted network listen socket and a local one (as handle passing
// leaves it), with an access list.
NIHDL* ListenHandle(int netFd, int localFd) {
  NIHDL* h = nullptr;
  if (NiICreateHandle(&h, NI_INITIAL_LIS) != QOV_O_K) return nullptr;
  h->lis.mListenSock = SI_SOCK{netFd, SI_AF_INET, SI_SOCK_STREAM, 0};
  h->lis.mUdsSock = SI_SOCK{localFd, SI_AF_UNIX, SI_SOCK_STREAM, 0};
  h->lis.mAcl = std::malloc(64);  // freed by the close (the leak check would tell)
  h->mType = NI_LISTEN;
  return h;
}

// A handle connected to the listener, and the listener's end of the connection.
NIHDL* ConnectTo(const Listener& l, int* peer) {
  NI_NODEADDR a = nitest::Loop4();
  NI_HDL hdl = NI_INVALID_HDL;
  if (NiConnectAddr(&a, htons(l.port), NI_BLOCK, &hdl) != QOV_O_K) return nullptr;
  *peer = l.Accept();
  return NiICheckHdl(hdl, "test");
}

bool Exists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

TEST_F(NiDiagStarted, ListenHandleDumpShowsBothSocketsAndCloseRemovesTheLocalFile) {
  qovtest::TempDir dir("ni_diag_");
  ASSERT_TRUE(dir.ok());
  for (int removeFile : {1, 0}) {
    const std::string path = dir.Path() + "/listen" + std::to_string(removeFile);
    Listener net;
    const int netFd = ::dup(net.fd);
    const int localFd = LocalListener(path);
    ASSERT_GE(localFd, 0);
    NIHDL* h = ListenHandle(netFd, localFd);
    ASSERT_NE(h, nullptr);
    Captured().clear();
    EXPECT_EQ(NiIDumpHdl(h), 0);
    const std::string dump = Captured();
    EXPECT_NE(dump.find("SOCKET   = " + std::to_string(netFd) + ", " + std::to_string(localFd) + "\n"),
              std::string::npos)
        << dump;
    EXPECT_NE(dump.find("STAT     = NI_LISTEN\nTYPE     = STREAM IPv4 LOCAL\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("LOCAL    = 127.0.0.1:" + std::to_string(net.port) + " " + path + "\n"), std::string::npos)
        << dump;
    EXPECT_NE(dump.find("REMOTE   = -\nOPTIONS  = \n"), std::string::npos) << dump;
    ASSERT_TRUE(Exists(path));
    EXPECT_EQ(NiICloseHandle(h, removeFile), QOV_O_K);
    EXPECT_EQ(Exists(path), removeFile == 0) << removeFile;
    EXPECT_EQ(h->lis.mAcl, nullptr);
    EXPECT_EQ(::fcntl(localFd, F_GETFD), -1);  // both sockets closed
    EXPECT_EQ(::fcntl(netFd, F_GETFD), -1);
  }
}

TEST_F(NiDiagStarted, ConnectionDumpShowsBufferedOnlyWhenConnectedAndTheFilter) {
  Listener l;
  int peer = -1;
  NIHDL* h = ConnectTo(l, &peer);
  ASSERT_NE(h, nullptr);
  const NI_HDL hdl = h->mHdl;
  ASSERT_EQ(NiBufIHdlInit(h), QOV_O_K) << Detail();
  Captured().clear();
  NiIDumpHdl(h);
  EXPECT_NE(Captured().find("TYPE     = STREAM IPv4\n"), std::string::npos) << Captured();
  EXPECT_NE(Captured().find("REMOTE   = 127.0.0.1:" + std::to_string(l.port) + "\n"), std::string::npos) << Captured();
  EXPECT_NE(Captured().find("OPTIONS  = BUFFERED \n"), std::string::npos) << Captured();
  static const NiBufFilter filter{};
  h->mBufHdl->mFilter = &filter;
  h->mTrace = 1;
  Captured().clear();
  NiIDumpHdl(h);
  EXPECT_NE(Captured().find("OPTIONS  = BUFFERED TRACE WQC\n"), std::string::npos) << Captured();
  h->mBufHdl->mFilter = nullptr;
  // The same record while the connect is pending is no buffered connection.
  h->mType = NI_CONN_WAIT;
  Captured().clear();
  NiIDumpHdl(h);
  EXPECT_NE(Captured().find("REMOTE   = -\nOPTIONS  = TRACE \n"), std::string::npos) << Captured();
  h->mType = NI_CONNECTED;
  EXPECT_EQ(NiCloseHandle(hdl), QOV_O_K);
  ::close(peer);
}

TEST_F(NiDiagStarted, ClosedConnectionGivesBackItsReverseInvokeCount) {
  NI_NODEADDR peer = nitest::Loop4();
  NI_NODEADDR other = nitest::Loop4();
  other.addr[15] = 9;
  NiIRiListAdd(&other, 5);
  NiIRiListAdd(&peer, 2);
  for (int expected : {1, 0, 0}) {
    NIHDL* h = nullptr;
    ASSERT_EQ(NiICreateHandle(&h, NI_INITIAL_CON), QOV_O_K);
    h->con.mPeerAddr = peer;
    h->con.mRiCounted = 1;
    h->mType = NI_CONNECTED;
    EXPECT_EQ(NiICloseHandle(h, 1), QOV_O_K);
    EXPECT_EQ(NiIRiListCount(&peer), expected);
    EXPECT_EQ(h->con.mRiCounted, 0);
  }
  EXPECT_EQ(NiIRiListCount(&other), 5);
  // A connection that was not counted leaves the list alone.
  NIHDL* h = nullptr;
  ASSERT_EQ(NiICreateHandle(&h, NI_INITIAL_CON), QOV_O_K);
  h->con.mPeerAddr = other;
  EXPECT_EQ(NiICloseHandle(h, 1), QOV_O_K);
  EXPECT_EQ(NiIRiListCount(&other), 5);
  // A reverse-invoke listen handle shows what it stored, and its close says that reverse invoke is
  // inactive.
  NIHDL* ri = nullptr;
  ASSERT_EQ(NiICreateHandle(&ri, NI_INITIAL_RIL), QOV_O_K);
  ri->con.mPeerAddr = other;
  ri->con.mPeerServNo = htons(3299);
  ri->mType = NI_RI_LISTEN;
  Captured().clear();
  NiIDumpHdl(ri);
  EXPECT_NE(Captured().find("LOCAL    = 127.0.0.9:3299 \n"), std::string::npos) << Captured();
  EXPECT_EQ(NiICloseHandle(ri, 1), NIEINTERN);
  EXPECT_TRUE(Traced("NiIRiSrvCloseHandle: reverse invoke (RI) inactive"));
  // The shut-down empties the list.
  NiExit();
  EXPECT_EQ(NiIRiListCount(&other), -1);
}

int g_pollCalls = 0;
int FaultingPoll(void*, unsigned long, int) {
  ++g_pollCalls;
  errno = EFAULT;
  return -1;
}

TEST_F(NiDiag, FailedSelectWritesWhatItHadInHand) {
  Listener l;
  SI_SOCK s{l.fd, SI_AF_INET, SI_SOCK_STREAM, 0};
  SI_MASK rd, wr;
  SiMaskAdd(&s, &rd, 65536);
  SiSysCalls calls{};
  calls.poll = FaultingPoll;
  SiSetSysCallsForTests(&calls);
  for (int level : {1, 0}) {
    trc_level = level;
    Captured().clear();
    int ready = -1, sysErr = 0;
    EXPECT_EQ(SiSelect(l.fd + 1, &rd, &wr, nullptr, 1500, &ready, &sysErr), SI_ESYSCALL);
    EXPECT_EQ(sysErr, 10014);  // WSAEFAULT
    const std::string t = Captured();
    EXPECT_EQ(t.find("ERROR => select 10014") != std::string::npos, level == 1) << t;
    for (const std::string& line :
         {"maxFDp1:    " + std::to_string(l.fd + 1) + "\n", std::string("pExceptSet: (nil)\n"),
          std::string("\ngPendingConnSet.fd_count: 0\npReadSet->fd_count:       1\npWriteSet->fd_count:      0\n"
                      "pTimeout->tv_sec:         1\npTimeout->tv_usec:        500000\n\n")})
      EXPECT_NE(t.find(line), std::string::npos) << level << "\n" << t;
    EXPECT_EQ(t.find("pExceptSet->fd_count"), std::string::npos) << t;
  }
  // Without a time limit there is no time value.
  Captured().clear();
  int ready = -1;
  EXPECT_EQ(SiSelect(l.fd + 1, &rd, nullptr, nullptr, -1, &ready, nullptr), SI_ESYSCALL);
  EXPECT_NE(Captured().find("pTimeout:   (nil)\n"), std::string::npos) << Captured();
  EXPECT_EQ(Captured().find("tv_sec"), std::string::npos) << Captured();
  // Other failures leave no dump.
  SiSetSysCallsForTests(nullptr);
  EXPECT_GE(g_pollCalls, 3);
}

// The wait of the interface names the sockets it waits on from level 3, and from level 1 when one
// of them is no socket.
TEST_F(NiDiagStarted, SelectTracesItsMasks) {
  Listener l;
  SI_SOCK s{l.fd, SI_AF_INET, SI_SOCK_STREAM, 0};
  SI_MASK rd;
  SiMaskAdd(&s, &rd, 65536);
  trc_level = 3;
  Captured().clear();
  EXPECT_EQ(NiISelect(&rd, nullptr, 0), NIETIMEOUT);
  EXPECT_TRUE(Traced("NiISelect: maximum fd=")) << Captured();
  EXPECT_TRUE(Traced("NiISelect: fds in read-mask: " + std::to_string(l.fd) + " \n")) << Captured();
  EXPECT_TRUE(Traced("NiISelect: write-mask is NULL\n")) << Captured();
  // A closed descriptor: the masks are shown from level 1.
  const int gone = ::dup(l.fd);
  ::close(gone);
  SI_SOCK g{gone, SI_AF_INET, SI_SOCK_STREAM, 0};
  SI_MASK bad;
  SiMaskAdd(&g, &bad, 65536);
  trc_level = 1;
  Captured().clear();
  EXPECT_EQ(NiISelect(nullptr, &bad, 0), NIEINTERN);
  EXPECT_TRUE(Traced("NiISelect: read-mask is NULL\n")) << Captured();
  EXPECT_TRUE(Traced("NiISelect: fds in write-mask: " + std::to_string(gone) + " \n")) << Captured();
  trc_level = 2;
  Captured().clear();
  SiMaskAdd(&s, &rd, 65536);
  EXPECT_EQ(NiISelect(&rd, nullptr, 0), NIETIMEOUT);
  EXPECT_FALSE(Traced("fds in")) << Captured();
}

// A fake TLS layer whose session end fails (and frees the session all the same) and whose last
// error is known while a session lives.
struct FakeSession {
  bool alive = true;
};
int FailingDone(void* s) {
  static_cast<FakeSession*>(s)->alive = false;
  return -36;
}
int KnownLastError(void* s, int* rc, const char** name, const char** descr) {
  EXPECT_TRUE(static_cast<FakeSession*>(s)->alive) << "the last error of an ended session was asked for";
  *rc = -14;
  *name = "QSSLERR_BAD_QSSL_HDL";
  *descr = "bad session handle";
  return 0;
}
const char* KnownName(int rc) {
  return rc == -36 ? "QSSLERR_SISEND" : "QSSLERR-Unknown";
}
const char* KnownText(int rc) {
  return rc == -36 ? "sending on the socket failed" : nullptr;
}
int UnusedWrite(void*, const void*, int, int, int*, int*) {
  return 0;
}
int UnusedRead(void*, void*, int, int, int, uint8_t*, int*, int*) {
  return 0;
}

TEST_F(NiDiagStarted, TlsHooksReportIntoTheErrorInformation) {
  NiSslHooks hooks{UnusedWrite, UnusedRead, FailingDone, KnownLastError, KnownName, KnownText};
  NiSetSslHooks(&hooks);
  NIHDL h{};
  FakeSession session;
  h.mHdl = 8;
  h.con.mSSLHandle = &session;
  h.mSSLState = NI_SSL_UP;
  // A failed session end is traced and its code put into the error information (the session is
  // gone by then); the state drops all the same.
  EXPECT_EQ(NiISSLStopOnConn(&h), QOV_O_K);
  EXPECT_EQ(h.mSSLState, 0);
  EXPECT_EQ(h.con.mSSLHandle, nullptr);
  EXPECT_TRUE(Traced("NiISSLSetState: hdl 8 QovSSLSessionDone failed rc = ffffffdc\n")) << Captured();
  EXPECT_EQ(Text(), "QSSLERR_SISEND");
  EXPECT_EQ(Detail(), "QSSL: sending on the socket failed");
  // Without the layer's texts the code is named as an unknown one.
  hooks.errorName = nullptr;
  hooks.errorText = nullptr;
  NiSetSslHooks(&hooks);
  session.alive = true;
  h.con.mSSLHandle = &session;
  h.mSSLState = NI_SSL_UP;
  EXPECT_EQ(NiISSLStopOnConn(&h), QOV_O_K);
  EXPECT_EQ(Text(), "QSSLERR-Unknown-0xffdc");
  EXPECT_EQ(Detail(), "QSSL: <?>");
  // The last error of a live session.
  session.alive = true;
  h.con.mSSLHandle = &session;
  EXPECT_EQ(NiISetSslErrorInErrInfo(&h, 1), QOV_O_K);
  EXPECT_EQ(Text(), "QSSLERR_BAD_QSSL_HDL");
  EXPECT_EQ(Detail(), "QSSL: bad session handle");
  // The entry line of the TLS layer's call, at level 3 only.
  Captured().clear();
  EXPECT_EQ(NiISetSslErrorInErrInfo(&h, 1), QOV_O_K);
  EXPECT_TRUE(Traced("->> QovSSLSessionLastError(qssl_hdl=")) << Captured();
  trc_level = 2;
  Captured().clear();
  EXPECT_EQ(NiISetSslErrorInErrInfo(&h, 1), QOV_O_K);
  EXPECT_FALSE(Traced("QovSSLSessionLastError")) << Captured();
  // No handle: the error information and a trace warning.
  Captured().clear();
  EXPECT_STREQ(NiSSLIStatStr(nullptr), "NIEINVAL");
  EXPECT_TRUE(Traced("WARNING => NiSSLIStatStr: parameter invalid (pHdl == NULL)")) << Captured();
  EXPECT_EQ(Detail(), "NiSSLIStatStr: parameter invalid (pHdl == NULL)");
  NiSetSslHooks(nullptr);
}

// A partial message is traced from level 3, or from level 2 when the handle traces on its own.
TEST_F(NiDiagStarted, PartialReadTracesFollowTheHandleSwitch) {
  const struct {
    uint8_t own;
    int level;
    bool traced;
  } cases[] = {{0, 2, false}, {1, 2, true}, {1, 1, false}, {0, 3, true}};
  for (const auto& c : cases) {
    const uint8_t own = c.own;
    Listener l;
    int peer = -1;
    NIHDL* h = ConnectTo(l, &peer);
    ASSERT_NE(h, nullptr);
    const NI_HDL hdl = h->mHdl;
    h->mTrace = own;
    trc_level = c.level;
    Captured().clear();
    ASSERT_EQ(::write(peer, "\0\0", 2), 2);
    char buf[16];
    int r = 0;
    EXPECT_EQ(NiRead(hdl, buf, sizeof buf, 200, NI_MESG_IO, &r), NIETIMEOUT);
    EXPECT_EQ(Traced("received incomplete hdr (rcd=2,pnd=2,pac=1)"), c.traced) << Captured();
    ASSERT_EQ(::write(peer, "\0\x05" "ab", 4), 4);
    EXPECT_EQ(NiRead(hdl, buf, sizeof buf, 200, NI_MESG_IO, &r), NIETIMEOUT);
    EXPECT_EQ(Traced("received incomplete data (rcd=2,pnd=3,pac=2)\n"), c.traced) << Captured();
    ASSERT_EQ(::write(peer, "cde", 3), 3);
    EXPECT_EQ(NiRead(hdl, buf + r, static_cast<int>(sizeof buf) - r, 200, NI_MESG_IO, &r), QOV_O_K);
    EXPECT_EQ(NiCloseHandle(hdl), QOV_O_K);
    ::close(peer);
  }
}

}  // namespace
