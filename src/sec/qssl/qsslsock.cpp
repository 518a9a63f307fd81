// Socket routines of the provider: block mode, connection test, waits with a counting-down time-out,
// complete sends and receives with an optional one-byte look-ahead.
#include <cstring>
#include <ctime>

#include "qsslint.h"

namespace {

// Wraps the SI socket calls for the TLS layer and turns most of their results into the provider's
// own codes. Sends and receives loop over partial transfers; when the socket cannot proceed they
// go through WaitReady to QovISSLSiSelect, which lowers the caller's remaining budget after a
// timed wait. QovISSLSetCallTimeout stores the deadline that WaitReady applies, so it must run
// before the transfers it is to limit. The block mode and status routines work on the bare socket
// and need no session.
const char* RcName(int rc) {
  const char* n = SiErrorName(rc);
  return n != nullptr ? n : "??";
}

// Gives the width of the blank field after a name, so that the columns behind it line up: a
// 4-character name gets 7, a 10-character name gets 1, and longer ones get 0.
int Pad(const char* name) {
  int len = static_cast<int>(std::strlen(name));
  return len > 10 ? 0 : 11 - len;
}

void TraceSend(int sock_no, int rc, int out, int todo) {
  const char* name = RcName(rc);
  QSSL_TRC(2, "  SSL:SiSend(sock=%4d)==%2d (%.48s) %*.20s(out=%d of %d)\n", sock_no, rc, name, Pad(name), "", out,
           todo);
}

void TraceRecv(int sock_no, int rc, int in, int max, bool peeked) {
  const char* name = RcName(rc);
  QSSL_TRC(2, "  SSL:SiRecv(sock=%4d)==%2d (%.48s) %*.20s(in=%d, max=%d%s)%s\n", sock_no, rc, name, Pad(name), "", in,
           max, peeked ? ", peeked" : "", (rc == SI_OK && in == 0) ? " EOF!" : "");
}

// The values are passed in the fixed order string, int, int, string, int, so the conversions in
// fmt must follow that order. The location recorded is this helper's, not the caller's.
void ErrLine(const char* fmt, const char* a, int b = 0, int c = 0, const char* d = "", int e = 0) {
  if (trc_level < 1) return;
  ++trc_in_trace;
  DpTrcSetLocation(__FILE__, __LINE__);
  DpTrcErr(qssl_trace_file ? qssl_trace_file : trc_file, fmt, a, b, c, d, e);
  --trc_in_trace;
}

}  // namespace

// The monotonic clock does not jump when the system time is set, so differences between two
// readings are usable as durations; a single reading is no calendar time. 2 s and 345678901 ns
// give 2345.
int64_t QovISSLTickMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The deadline is fixed once here, so that several waits within one call share a single limit
// instead of each starting afresh.
void QovISSLSetCallTimeout(QSSL_HDL hdl, int timeout) {
  hdl->timeout = timeout;
  hdl->deadline = SiDeadline(timeout);
}

// Only status -6 counts as closed. Any other status yields QOV_O_K, which therefore does not prove
// that the connection is usable.
int QovISSLCheckPeerClosed(NI_HDL ni_hdl) {
  if (NiHdlGetStatus(ni_hdl) == -6) {
    QSSL_TRC(3, "  peer has already closed the connection\n");
    return QSSLRC_CONN_CLOSED;
  }
  return QOV_O_K;
}

// Only the value 1 asks for blocking mode; any other value asks for non-blocking. An interrupted
// call is repeated, as it says nothing about the mode.
int QovISSLSiSetBlockMode(SI_SOCK* sock, char blocking) {
  if (sock == nullptr) return QSSLERR_NEED_SI_SOCK;
  SI_RC rc;
  do {
    rc = SiSetBlockMode(sock, blocking == 1 ? 1 : 0);
  } while (rc == SI_EINTR);
  if (rc == SI_OK || rc == SI_EINVAL_SOCK) {
    QSSL_TRC(2, "  SSL:SiSetBlockMode(sock=%d, block=%.8s)==%d (%.48s)\n", sock->socketNo,
             blocking == 1 ? "TRUE" : "FALSE", rc, RcName(rc));
    return rc == SI_OK ? QOV_O_K : QSSLERR_BAD_SI_SOCK;
  }
  if (trc_level >= 1) {
    ++trc_in_trace;
    DpTrcSetLocation(__FILE__, __LINE__);
    DpTrcErr(qssl_trace_file ? qssl_trace_file : trc_file,
             "(Unexpected rval) SSL:SiSetBlockMode(sock=%d, block=%.8s)==%d (%.48s)\n", sock->socketNo,
             blocking == 1 ? "TRUE" : "FALSE", rc, RcName(rc));
    --trc_in_trace;
  }
  // The socket may still be in the wrong mode: never report that as done.
  return QSSLERR_BAD_SI_SOCK;
}

// Peeks one byte, so pending data stays in the socket for the real reader. With switch_mode 1 the
// peek runs in non-blocking mode and blocking mode is requested afterwards, whatever mode the
// socket had before.
int QovISSLSiSockStatus(SI_SOCK* sock, char switch_mode) {
  if (sock == nullptr) return QSSLERR_NEED_SI_SOCK;
  if (switch_mode == 1) {
    int rc = QovISSLSiSetBlockMode(sock, 0);
    if (rc != QOV_O_K) {
      QSSL_TRC(2, "  SSL:SiSockStatus(): SiSetBlockMode failed\n");
      // After a failed switch the mode is uncertain, so blocking is requested again; the first
      // failure is what the caller gets.
      QovISSLSiSetBlockMode(sock, 1);
      return rc;
    }
  }
  char byte = 0;
  int got = 0;
  SI_RC rc;
  do {
    rc = SiRecv(sock, &byte, 1, SI_MSG_PEEK, &got);
  } while (rc == SI_EINTR);
  int result = QOV_O_K;
  if (rc == SI_OK && got == 0) rc = SI_ECONN_BROKEN;  // an orderly close reads as end of stream
  // A time-out here only means that no data is waiting, which is normal for an idle connection.
  if (rc == SI_OK || rc == SI_ETIMEOUT) {
    QSSL_TRC(2, "  SSL:SiSockStatus(sock=%d) OK\n", sock->socketNo);
  } else {
    if (rc == SI_ECONN_BROKEN) {
      result = QSSLRC_CONN_CLOSED;
    } else {
      QSSL_TRC(2, "SiRecv(SI_MSG_PEEK) failed unexpectedly with %s\n", RcName(rc));
      result = QSSLERR_BAD_SI_SOCK;
    }
    QSSL_TRC(2, "  SSL:SiSockStatus(sock=%d)==%d (%s)\n", sock->socketNo, result, QovISSLGetErrorName(result));
  }
  if (switch_mode == 1) QovISSLSiSetBlockMode(sock, 1);
  return result;
}

// Returns SI codes, not provider codes. A null timeout_ms waits without limit, while a budget of 0
// returns SI_OK at once with *ready_out still 0, so callers must check *ready_out as well as the
// result.
int QovISSLSiSelect(SI_SOCK* sock, int event, short* ready_out, int* timeout_ms) {
  static const char fn[] = "SSL:SiSelect";
  if (ready_out != nullptr) *ready_out = 0;
  if (sock == nullptr) {
    ErrLine("%s() called with si_sock==NULL\n", fn);
    return SI_EINVAL;
  }
  const int timeout = timeout_ms != nullptr ? *timeout_ms : -1;
  const char* evt = event == 1 ? "R" : "W";
  QSSL_TRC(2, "  --> %.32s(sock=%d, evt=%.16s, timeout=%4d ms)%.16s\n", fn, sock->socketNo, evt, timeout,
           (timeout > 0 || timeout == -1) ? "" : " Huh!?");
  if (timeout == 0) return SI_OK;
  // The clock is read only if the remaining budget must be computed or the trace shows the time
  // slept.
  const int64_t start = (timeout > 0 || trc_level >= 2) ? QovISSLTickMs() : 0;
  SI_RC rc;
  do {
    rc = SiPeek(sock, event == 1 ? 1 : 2, timeout < 0 ? -1 : timeout);
  } while (rc == SI_EINTR);
  if (rc != SI_OK && rc != SI_ETIMEOUT) {
    if (trc_level >= 1) {
      ++trc_in_trace;
      DpTrcSetLocation(__FILE__, __LINE__);
      DpTrcErr(qssl_trace_file ? qssl_trace_file : trc_file, "%.32s(sock=%d)==%d (%.64s) (errno=%d)\n", fn,
               sock->socketNo, rc, RcName(rc), sock->lastError);
      --trc_in_trace;
    }
    return rc;
  }
  const bool ready = rc == SI_OK;
  if (ready && ready_out != nullptr) *ready_out = static_cast<short>(event);
  int elapsed = 0;
  if (timeout > 0 || trc_level >= 2) {
    const int64_t diff = QovISSLTickMs() - start;
    elapsed = diff > 0 ? static_cast<int>(diff) : 0;
  }
  int slept = elapsed;
  // With a budget of 500 ms, a socket ready after 120 ms leaves 380; a time-out leaves 0. An
  // unlimited wait leaves the caller's value alone, and a positive timeout implies that timeout_ms
  // is not null.
  if (timeout > 0) {
    if (ready && elapsed <= timeout) {
      *timeout_ms = timeout - elapsed;
    } else {
      *timeout_ms = 0;
      slept = timeout;
    }
  }
  QSSL_TRC(2, "  <-- %.32s(sock=%d, evt=%s, slept  =%4d ms) %.32s\n", fn, sock->socketNo, evt, slept,
           ready ? "Ready" : "Timeout!");
  return ready ? SI_OK : SI_ETIMEOUT;
}

namespace {

// Waits until the session's socket is ready for `event` within the time the call has left (its
// deadline, at most the budget `*timeout_ms`, which is brought down to what is left): SI_OK when
// ready, SI_ETIMEOUT when no waiting is allowed or the time is over, else the wait's failure.
SI_RC WaitReady(QSSL_HDL hdl, int event, int* timeout_ms) {
  // A null budget forbids waiting here, the opposite of its meaning in QovISSLSiSelect.
  if (timeout_ms == nullptr || *timeout_ms == 0) return SI_ETIMEOUT;
  if (hdl->deadline != 0) *timeout_ms = SiTimeLeft(hdl->deadline, *timeout_ms);
  if (*timeout_ms == 0) return SI_ETIMEOUT;
  short ready = 0;
  const SI_RC rc = QovISSLSiSelect(hdl->sock, event, &ready, timeout_ms);
  // SI_OK without readiness becomes a time-out; otherwise the transfer loops would take it as
  // leave to retry at once.
  return rc == SI_OK && ready == 0 ? SI_ETIMEOUT : rc;
}

}  // namespace

// *sent is valid on failure too: if 600 of 1000 bytes go out and no waiting is allowed, the result
// is QSSLRC_EWOULDBLOCK with *sent at 600, and the caller resumes from there.
int QovISSLSiSend(QSSL_HDL hdl, const char* data, int len, int* timeout_ms, int* sent) {
  *sent = 0;
  if (len <= 0) return QOV_O_K;
  if (hdl == nullptr || hdl->sock == nullptr) return QSSLERR_NEED_SI_SOCK;
  while (*sent < len) {
    const int todo = len - *sent;
    int out = 0;
    SI_RC rc = SiSend(hdl->sock, data + *sent, todo, &out);
    if (rc == SI_EINTR) continue;
    if (rc == SI_OK) {
      TraceSend(hdl->sock_no, rc, out, todo);
      *sent += out;
      continue;
    }
    if (rc == SI_ETIMEOUT) {
      TraceSend(hdl->sock_no, rc, 0, todo);
      const SI_RC wr = WaitReady(hdl, 2, timeout_ms);
      if (wr == SI_OK) continue;
      if (wr == SI_ETIMEOUT) return QSSLRC_EWOULDBLOCK;
      // A failed wait takes the place of the time-out, so the code below classifies it like a
      // failed send.
      rc = wr;
    }
    TraceSend(hdl->sock_no, rc, 0, todo);
    return rc == SI_ECONN_BROKEN ? QSSLRC_CONN_CLOSED : QSSLERR_SISEND;
  }
  return QOV_O_K;
}

int QovISSLSiRecv(QSSL_HDL hdl, char* buf, int size, int want, int* timeout_ms, int* got, char cautious) {
  *got = 0;
  if (size < 1 || hdl == nullptr || hdl->sock == nullptr) return QSSLERR_INTERNAL_BUG;
  // The cautious form keeps the last byte in the socket: it is only peeked, so that the
  // socket still shows readable for whoever waits on it next.
  const int room = cautious == 1 ? size - 1 : size;
  // For size 100 and want 5, the loop may read up to 99 bytes and stops once it has 4. With want 1
  // the goal is 0, so nothing is consumed and only the peek below runs.
  const int goal = cautious == 1 ? want - 1 : want;
  SI_RC fail = SI_OK;
  while (*got < room && *got < goal) {
    int in = 0;
    SI_RC rc = SiRecv(hdl->sock, buf + *got, room - *got, 0, &in);
    if (rc == SI_EINTR) continue;
    if (rc == SI_OK) {
      TraceRecv(hdl->sock_no, rc, in, room - *got, false);
      // Zero bytes with SI_OK is the end of the stream. Bytes read earlier in this call remain
      // counted in *got.
      if (in == 0) return QSSLRC_CONN_CLOSED;
      *got += in;
      continue;
    }
    if (rc == SI_ETIMEOUT) {
      TraceRecv(hdl->sock_no, rc, 0, room - *got, false);
      const SI_RC wr = WaitReady(hdl, 1, timeout_ms);
      if (wr == SI_OK) continue;
      if (wr == SI_ETIMEOUT) return QSSLRC_EWOULDBLOCK;
      rc = wr;
    }
    fail = rc;
    break;
  }
  if (fail == SI_OK && cautious == 1) {
    for (;;) {
      int in = 0;
      SI_RC rc = SiRecv(hdl->sock, buf + *got, 1, SI_MSG_PEEK, &in);
      if (rc == SI_EINTR) continue;
      if (rc == SI_OK) {
        TraceRecv(hdl->sock_no, rc, in, 1, true);
        // The peeked byte is copied to the buffer and counted, yet it stays in the socket, so the
        // next read delivers it again.
        if (in == 0) return QSSLRC_CONN_CLOSED;
        *got += 1;
        return QOV_O_K;
      }
      if (rc == SI_ETIMEOUT) {
        TraceRecv(hdl->sock_no, rc, 0, 1, true);
        const SI_RC wr = WaitReady(hdl, 1, timeout_ms);
        if (wr == SI_OK) return QOV_O_K;
        if (wr == SI_ETIMEOUT) return QSSLRC_EWOULDBLOCK;
        rc = wr;
      }
      fail = rc;
      break;
    }
  }
  if (fail == SI_OK) return QOV_O_K;
  if (fail == SI_ETIMEOUT) return QSSLRC_EWOULDBLOCK;
  TraceRecv(hdl->sock_no, fail, 0, size, false);
  return fail == SI_ECONN_BROKEN ? QSSLRC_CONN_CLOSED : QSSLERR_SIRECV;
}
