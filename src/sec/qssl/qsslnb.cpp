// The non-blocking read and write calls: they serve sessions in block mode 0 and drive a handshake that
// is still under way one step at a time.
#include <cstdio>

#include "qsslcred.h"

namespace {

int CheckNbState(QSSL_HDL hdl) {
  switch (hdl->state) {
    case 0:
    case 1:
      return QSSLERR_SESSION_NOT_STARTED;
    case 5:
      return QSSLERR_NO_CLIENT_CERT;
    case 8:
      return QSSLRC_CONN_CLOSED;
    case 2:
    case 4:
      return QOV_O_K;
    default:
      return QSSLERR_NO_CONTEXT_YET;
  }
}

// One handshake step (a zero-length provider call) and, when the handshake ended, its completion.
// 1 when the caller goes on with the data phase, else 0 with *rc the result to return.
bool HandshakeStep(QSSL_HDL hdl, bool read, int* rc) {
  const QSSL_PROVIDER* prov = QovISSLProvider();
  int n = 0;
  char none = 0;
  *rc = read ? prov->read_nb(hdl, &none, 0, &n) : prov->write_nb(hdl, &none, 0, &n);
  if (hdl->io_state & 0x100) {
    if (*rc == QOV_O_K) return hdl->state == 4;
    if (*rc == QSSLRC_EWOULDBLOCK) return false;
  }
  *rc = QovSSLISessionStartFin(nullptr, hdl, *rc);
  return *rc == QOV_O_K && hdl->state == 4;
}

// Whether a call on a session in state 2 or 4 goes on with its data (after a handshake step while
// the handshake runs); otherwise *rc is the result to return.
bool DataPhase(QSSL_HDL hdl, bool read, int* rc) {
  if (hdl->state == 2 && !HandshakeStep(hdl, read, rc)) return false;
  hdl->io_state = 0;
  return true;
}

// What both calls check and set once their arguments are sound: a started layer, a valid handle in
// block mode 0, the call's flags and time-out, a session state that allows the call. True to go on;
// otherwise *result is the call's traced return.
bool EnterNB(const char* fn, QSSL_HDL hdl, int flags, int timeout, int* result) {
  int rc = QOV_O_K;
  QSSL_HDL shown = nullptr;
  if (QovISSLProvider() == nullptr) {
    rc = QSSLERR_INIT_FIRST;
  } else if (!QovISSLValidHdl(hdl)) {
    rc = QSSLERR_BAD_QSSL_HDL;
  } else {
    shown = hdl;
    if (hdl->block_mode != 0) {
      rc = QSSLERR_BLOCKMODE_MISMATCH;
    } else {
      hdl->io_flags = flags;
      QovISSLSetCallTimeout(hdl, timeout);
      hdl->io_state = 0;
      rc = CheckNbState(hdl);
    }
  }
  if (rc == QOV_O_K) return true;
  *result = QovISSLTraceReturn(shown, fn, rc, 0);
  return false;
}

}  // namespace

int QovSSLReadNB(QSSL_HDL hdl, char* buf, int buf_max, int flags, int timeout, char* bMoreData, int* IOstate,
                 int* readlen) {
  static const char fn[] = "QovSSLReadNB";
  QSSL_TRC(
      3,
      "->> %.64s(qssl_hdl=%p, buf=%p, buf_max=%d, flags=0x%04x, timeout=%d, &bMoreData=%p, &IOstate=%p, &readlen=%p)\n",
      fn, static_cast<void*>(hdl), static_cast<void*>(buf), buf_max, static_cast<unsigned>(flags), timeout,
      static_cast<void*>(bMoreData), static_cast<void*>(IOstate), static_cast<void*>(readlen));
  if (readlen) *readlen = 0;
  if (IOstate) *IOstate = 0;
  if (bMoreData) *bMoreData = 0;
  if ((buf == nullptr && buf_max > 0) || bMoreData == nullptr || IOstate == nullptr || readlen == nullptr ||
      timeout < -1 || buf_max < 0)
    return QovISSLTraceReturn(nullptr, fn, QSSLERR_FUNC_ARGS, 0);
  int rc = QOV_O_K;
  if (!EnterNB(fn, hdl, flags, timeout, &rc)) return rc;
  if (DataPhase(hdl, true, &rc)) {
    int n = 0;
    rc = QovISSLProvider()->read_nb(hdl, buf, buf_max, &n);
    if (rc == QOV_O_K) *readlen = n;
  }
  *IOstate = hdl->io_state;
  *bMoreData = hdl->more_data ? 1 : 0;
  char text[128];
  std::snprintf(text, sizeof(text), "fl=0x%02x, max=%d, got=%d%.16s, more=%c, io=%.16s", static_cast<unsigned>(flags),
                buf_max, *readlen, (*readlen == buf_max && buf_max > 0) ? " (max)" : "", *bMoreData ? 'Y' : 'N',
                QovISSLIOStateName(*IOstate));
  return QovISSLTraceReturn(hdl, fn, rc, trc_level >= 2 ? QSSL_ARG_TEXT : 0, "...", text, 0L);
}

int QovSSLWriteNB(QSSL_HDL hdl, const void* buf, int len, int flags, int timeout, int* IOstate, int* written) {
  static const char fn[] = "QovSSLWriteNB";
  QSSL_TRC(3, "->> %.64s(qssl_hdl=%p, buf=%p, len=%d, flags=0x%04x, timeout=%d, &IOstate=%p, &written=%p)\n", fn,
           static_cast<void*>(hdl), buf, len, static_cast<unsigned>(flags), timeout, static_cast<void*>(IOstate),
           static_cast<void*>(written));
  if (written) *written = 0;
  if (IOstate) *IOstate = 0;
  if ((buf == nullptr && len > 0) || timeout < -1 || IOstate == nullptr || written == nullptr || len < 0)
    return QovISSLTraceReturn(nullptr, fn, QSSLERR_FUNC_ARGS, 0);
  int rc = QOV_O_K;
  if (!EnterNB(fn, hdl, flags, timeout, &rc)) return rc;
  if (DataPhase(hdl, false, &rc)) {
    int n = 0;
    rc = QovISSLProvider()->write_nb(hdl, buf, len, &n);
    *written = n;  // a partial write reports what went
  }
  *IOstate = hdl->io_state;
  char text[128];
  std::snprintf(text, sizeof(text), "buf= %p, written= %d of %d%.16s io=%.16s", buf, *written, len,
                (*written == len && len > 0) ? " (all)" : "", QovISSLIOStateName(*IOstate));
  const bool show = trc_level >= 2 || rc != QOV_O_K;
  return QovISSLTraceReturn(hdl, fn, rc, show ? QSSL_ARG_TEXT : 0, "...", text, 0L);
}
