// nierr.cpp: return codes of the network interface, their names and texts, the error report, and the
// mapping of a failed socket-layer call to a return code with its error information.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "dptrc.h"
#include "errinfo.h"
#include "ni_internal.h"

namespace {
// Gives names and texts to the NI return codes and turns a failed socket-layer call into one of
// them. Lookups go through the table kRc, and a code without a fitting row yields "*** ERROR ***"
// plus a trace message. NiErrSet records an error from a message its caller supplies.
// NiIMapSiError starts from an SI code instead: it collects the partner's address and name, picks
// return code and text by the SI code and the failed call, records them and then traces. Code that
// traces raises trc_in_trace first and lowers it afterwards, so the two steps must stay paired.
struct RcRow {
  int rc;
  const char* name;
  const char* text;  // null: none
};
constexpr RcRow kRc[] = {
    {0, "QOV_O_K", nullptr},
    {-1, "NIEINTERN", "internal error"},
    {-2, "NIEHOST_UNKNOWN", "hostname '%s' unknown"},
    {-3, "NIESERV_UNKNOWN", "service '%s' unknown"},
    {-4, "NIESERV_USED", "service '%s' in use"},
    {-5, "NIETIMEOUT", "timeout occured"},
    {-6, "NIECONN_BROKEN", "connection to partner '%s' broken"},
    {-7, "NIETOO_SMALL", NI_EINVAL_TEXT},
    {-8, "NIEINVAL", NI_EINVAL_TEXT},
    {-10, "NIECONN_REFUSED", "partner '%s' not reached"},
    {-11, "NIEPING", NI_EINVAL_TEXT},
    {-12, "NIECONN_PENDING", "timeout while pending for route completion"},
    {-13, "NIEVERSION", "invalid client version"},
    {-15, "NIENOFREEPORT", "no free connect port found within range"},
    {-16, "NIEMYHOST_VERIFY", "verify own hostname '%s' failed"},
    {-17, "NIEWQC_FAILURE", "WQC processing failed:\n%s"},
    {-18, "NIEOPCODE", "Opcode received"},
    {-19, "NIEQUE_FULL", "Queue overflow"},
    {-20, "NIETOO_BIG", "Network packet too big"},
    {-21, "NIEACCEPT", "Accepted handle pending"},
    {-22, "NIEPASSED", "Handle passed to other process"},
    {-23, "NIENO_ANSWER", nullptr},
    {-24, "NIECALL", "Unexpected function call"},
    {-25, "NIEACLDENY", nullptr},
    {-26, "NIEACLLOAD", nullptr},
    {-29, "NIESSL_ERROR", nullptr},
    {-30, "NIESSL_CONN_CLOSED", nullptr},
    {-31, "NIESSL_BAD_QSSL_HDL", nullptr},
    {-32, "NIESSL_BAD_AUTH_TYPE", nullptr},
    {-33, "NIESSL_PEER_INFO_FAILED", nullptr},
    {-34, "NIESSL_NO_CLIENT_CERT", nullptr},
    {-35, "NIESSL_NO_SERVER_CERT", nullptr},
    {-36, "NIESSL_NO_SSL3_REQUEST", nullptr},
    {-37, "NIESSL_SERVER_CERT_MISMATCH", nullptr},
    {-38, "NIESSL_PSE_ERROR", nullptr},
    {-39, "NIESSL_CRED_NOT_FOUND", nullptr},
    {-40, "NIESSL_BAD_TARGET_NAME", nullptr},
    {-41, "NIESSL_BAD_MATCH_TYPE", nullptr},
    {-42, "NIESSL_BAD_MATCH_VALUE", nullptr},
    {-90, "NIEROUT_HOST_UNKNOWN", "hostname '%s' unknown"},
    {-91, "NIEROUT_SERV_UNKNOWN", "service '%s' unknown"},
    {-92, "NIEROUT_CONN_REFUSED", "partner '%s' not reached"},
    {-93, "NIEROUT_INTERN", "internal error"},
    {-94, "NIEROUT_PERM_DENIED", "%s: route permission denied (%s to %s, %s)"},
    {-95, "NIEROUT_CONN_BROKEN", "connection to %s, %s broken"},
    {-96, "NIEROUT_VERSION", "invalid client version"},
    {-97, "NIEROUT_CANCELED", "route canceled by administator"},
    {-98, "NIEROUT_SHUTDOWN", "router shutdown"},
    {-99, "NIEROUT_INFO_DENIED", "info access denied (%s to %s, %s)"},
    {-100, "NIEROUT_OVERFLOW", "maximum number of clients reached"},
    {-101, "NIEROUT_MODE_DENIED", "talkmode Native2 not allowed"},
    {-102, "NIEROUT_NOCLIENT", "invalid client requested"},
    {-103, "NIEROUT_EXTERN", nullptr},
    {-104, "NIEROUT_WQC_FAILURE", "WQC processing failed:\n%s"},
};

// Goes through the rows one by one. The codes have gaps, so -9 or -14 gives null, which both
// callers test before they use the row.
const RcRow* Find(int rc) {
  for (const RcRow& r : kRc)
    if (r.rc == rc) return &r;
  return nullptr;
}

// Speaks up only from trace level 2 on. The entry level is 1 for this one message and is then put
// back, so the caller's setting survives.
void TraceUnknown(CTrcHandle trc, const char* func, int rc) {
  if (trc_level >= 2) {
    ++trc_in_trace;
    const int saved = trc_entry_level;
    trc_entry_level = 1;
    DpTrc(trc != nullptr ? trc : trc_file, "%s: unknown error %d\n", func, rc);
    trc_entry_level = saved;
    --trc_in_trace;
  }
}

// Replaces the first "%s" of a short text by an argument (the texts hold at most a few).
void FillText(char* out, size_t size, const char* text, const char* a1, const char* a2 = "", const char* a3 = "",
              const char* a4 = "") {
  const char* args[4] = {a1, a2, a3, a4};
  size_t o = 0;
  int ai = 0;
  // Each "%s" takes the next argument, and one past the fourth becomes empty. Arguments are copied
  // as plain characters, so a percent sign in them stays as it is. Both loops keep one byte free
  // for the terminator: with size 8 at most 7 characters are stored, and size must not be 0.
  for (const char* p = text; *p != '\0' && o + 1 < size; ++p) {
    if (p[0] == '%' && p[1] == 's') {
      const char* a = ai < 4 ? args[ai++] : "";
      for (; *a != '\0' && o + 1 < size; ++a) out[o++] = *a;
      ++p;
    } else {
      out[o++] = *p;
    }
  }
  out[o] = '\0';
}
}  // namespace

const char* NiIErrorName(NI_RC rc, CTrcHandle trc) {
  const RcRow* r = Find(rc);
  if (r == nullptr) {
    TraceUnknown(trc, "NiIErrorName", rc);
    return "*** ERROR ***";
  }
  return r->name;
}

const char* NiIErrorText(NI_RC rc) {
  const RcRow* r = Find(rc);
  // A row without a text counts as unknown here although NiIErrorName knows it: -29 gives
  // "NIESSL_ERROR" there and "*** ERROR ***" here.
  if (r == nullptr || r->text == nullptr) {
    TraceUnknown(nullptr, "NiIErrorText", rc);
    return "*** ERROR ***";
  }
  // The text comes back as a template with its placeholders unfilled: the one for -2 still holds
  // one "%s", the one for -94 four.
  return r->text;
}

void NiErrSet(const char* module, int line, int rc, const char* text, const char* detailFmt, ...) {
  char detail[512];
  va_list ap;
  va_start(ap, detailFmt);
  std::vsnprintf(detail, sizeof(detail), detailFmt, ap);
  va_end(ap);
  ErrSetText(NI_COMPONENT, NI_VERSION, module, line, "%s", rc, "%s", text, detail);
  if (trc_level >= 1) {
    ++trc_in_trace;
    DpTrcSetLocation(module, line);
    // The finished detail goes in as an argument, so percent signs inside it are not read as a
    // format again.
    DpTrcErr(trc_file, "%s\n", detail);
    --trc_in_trace;
  }
}

NI_RC NiIMapSiError(SI_RC siRc, int funcCode, NIHDL* pHdl, SI_SOCK* pSock, int sysErr, const char* extra,
                    const void* peerSockAddr, const uint16_t* peerPort, const char* func, const char* module, int line,
                    int errLevel) {
  // 1. The numeric partner.
  char numeric[160] = "";
  // Without an address, or when the address resolves to a path, numeric stays empty, and the later
  // steps read that as "no numeric partner".
  if (peerSockAddr != nullptr && pSock != nullptr) {
    NI_NODEADDR a;
    uint16_t p = 0;
    char path[108] = "";
    if (NiISolveSockAddr(pHdl, pSock, static_cast<const uint8_t*>(peerSockAddr), peerPort != nullptr ? *peerPort : 0, 0,
                         1, &a, &p, path) == QOV_O_K &&
        path[0] == '\0')
      NiIAddrPortText(&a, p, numeric, sizeof(numeric));
  }
  // 2. Names.
  const char* siName = SiErrorName(siRc);
  if (siName == nullptr) siName = "???";
  const char* fName = SiFuncName(funcCode);
  const char* sysCall = SiSysCallName(funcCode);
  if (sysCall == nullptr) sysCall = "???";
  // 3. The named partner.
  char named[320] = "";
  // Peer names are looked up only from this state value on. The result is host, separator and
  // service; strncat gets the room left, less one byte for the terminator.
  if (pHdl != nullptr && pHdl->mType >= NI_CONN_WAIT) {
    char host[256], serv[32];
    NiIGetHostName(&pHdl->con.mPeerAddr, host, trc_file);
    NiIGetServName(pHdl->con.mPeerServNo, serv, trc_file);
    std::snprintf(named, sizeof(named), "%s", host);
    NiIAppendPortSep(named, sizeof(named));
    std::strncat(named, serv, sizeof(named) - std::strlen(named) - 1);
  }
  const bool listenState =
      pHdl != nullptr && (pHdl->mType == NI_LISTEN || pHdl->mType == NI_RI_LISTEN || pHdl->mType == NI_INITIAL_RIL);
  const char* partner = (numeric[0] == '\0' || !listenState) && named[0] != '\0' ? named : numeric;
  if (partner[0] == '\0') partner = numeric[0] != '\0' ? numeric : "???";
  char text[512];
  char extraBuf[256] = "";
  if (extra != nullptr) std::snprintf(extraBuf, sizeof(extraBuf), "%s", extra);
  const char* reportFunc = func;
  const char* detailPartner = numeric;
  NI_RC rc;
  const bool isBind = funcCode == SI_FC_BIND || funcCode == SI_FC_BIND2;
  const bool isConnect = funcCode == SI_FC_CONNECT || funcCode == SI_FC_CONNECT2;
  char brokenDetail[400] = "";
  // Each case must set both rc and text, since neither has a starting value.
  switch (siRc) {
    case SI_EINVAL:
    case SI_EINVAL_SOCK:
      rc = NIEINVAL;
      std::snprintf(text, sizeof(text), "%s", NI_EINVAL_TEXT);
      break;
    case SI_EINVAL_FAMI:
      rc = NIEINTERN;
      std::snprintf(text, sizeof(text), "internal error");
      {
        // The family goes behind the caller's extra text: "abc" and family 7 give "abc; 7", an
        // empty extra gives "7". At most 255 characters are stored, so there is room for a
        // terminator at l.
        const size_t l = std::strlen(extraBuf);
        std::snprintf(extraBuf + l, sizeof(extraBuf) - l, "%s%d", l != 0 ? "; " : "",
                      pSock != nullptr ? pSock->family : 0);
      }
      break;
    case SI_EADDR_NAVAIL:
    case SI_ECONN_REFUSE:
      // The meaning depends on the call: binding a local socket reports the service as in use,
      // another bind the own address as not verified, and a call other than bind the partner as
      // not reached.
      if (isBind && pSock != nullptr && pSock->family == SI_AF_UNIX) {
        rc = NIESERV_USED;
        FillText(text, sizeof(text), "service '%s' in use", numeric[0] != '\0' ? numeric : "???");
      } else if (isBind) {
        rc = NIEMYHOST_VERIFY;
        FillText(text, sizeof(text), "verify own hostname '%s' failed", numeric[0] != '\0' ? numeric : "???");
      } else {
        rc = NIECONN_REFUSED;
        FillText(text, sizeof(text), "partner '%s' not reached", partner);
        // Here func gives way to a fixed name. Reports show the system call "connect" even when
        // the code came from SI_FC_PEEKPENDCONN and not from a connect call.
        if (isConnect) {
          reportFunc = "NiPConnect";
          sysCall = "connect";
        } else if (funcCode == SI_FC_PEEKPENDCONN) {
          reportFunc = "NiPConnect2";
          sysCall = "connect";
        }
      }
      break;
    case SI_EPORT_INUSE:
      rc = NIESERV_USED;
      FillText(text, sizeof(text), "service '%s' in use", isBind && numeric[0] != '\0' ? numeric : "0");
      break;
    case SI_ECONN_BROKEN:
      rc = NIECONN_BROKEN;
      FillText(text, sizeof(text), "connection to partner '%s' broken", partner);
      if (numeric[0] == '\0' && pHdl != nullptr && pSock != nullptr) {
        char peer[160], local[160] = "???";
        NiIAddrPortText(&pHdl->con.mPeerAddr, pHdl->con.mPeerServNo, peer, sizeof(peer));
        uint8_t la[16];
        uint16_t lp = 0;
        SI_RC lrc;
        // The query works on a copy, so the caller's socket record stays as it was, and it is
        // repeated while a signal interrupts it.
        SI_SOCK tmp = *pSock;
        do {
          lrc = SiGetSockName(&tmp, la, &lp);
        } while (lrc == SI_EINTR);
        if (lrc == SI_OK) {
          NI_NODEADDR ln;
          if (tmp.family == SI_AF_INET)
            NiIMakeIPv4(&ln, la);
          else
            std::memcpy(ln.addr, la, 16);
          NiIAddrPortText(&ln, lp, local, sizeof(local));
        }
        if (pSock->family == SI_AF_UNIX)
          std::snprintf(brokenDetail, sizeof(brokenDetail), "; L=%s", local);
        else
          std::snprintf(brokenDetail, sizeof(brokenDetail), "P=%s; L=%s", peer, local);
        detailPartner = brokenDetail;
      }
      break;
    case SI_ETIMEOUT:
      // A connect that times out is returned as NIECONN_REFUSED, so a caller waiting for
      // NIETIMEOUT will not see it from a connect; the other calls do return NIETIMEOUT.
      if (isConnect) {
        rc = NIECONN_REFUSED;
        FillText(text, sizeof(text), "partner '%s' not reached", named[0] != '\0' ? named : partner);
      } else {
        rc = NIETIMEOUT;
        std::snprintf(text, sizeof(text), "timeout occured");
      }
      break;
    case SI_EMFILE:
      rc = NIEINVAL;
      std::snprintf(text, sizeof(text), "%s", NI_EINVAL_TEXT);
      {
        // NIEINVAL also stands for bad arguments, so rc alone does not show this case; the SI name
        // and these numbers in the trace do.
        const size_t l = std::strlen(extraBuf);
        std::snprintf(extraBuf + l, sizeof(extraBuf) - l, "; own high %d; max hds %d", ni_highest_socket,
                      ni_max_handles);
      }
      break;
    default:
      rc = NIEINTERN;
      std::snprintf(text, sizeof(text), "internal error");
      break;
  }
  // 4. Error information.
  char detail[512];
  if (detailPartner != nullptr && detailPartner[0] != '\0')
    std::snprintf(detail, sizeof(detail), "%s: %s", reportFunc, detailPartner);
  else
    std::snprintf(detail, sizeof(detail), "%s", reportFunc);
  ErrSetSysText(NI_COMPONENT, NI_VERSION, module, line, errLevel, "%s", rc, "%s", sysCall, sysErr, text, detail);
  // 5. Trace.
  if ((errLevel && trc_level >= 1) || trc_level >= 2) {
    char ext[600] = "";
    const char* shownDetail = detailPartner != nullptr && detailPartner[0] != '\0' ? detailPartner : "";
    if (extraBuf[0] != '\0') std::snprintf(ext, sizeof(ext), "; %s", extraBuf);
    char lineBuf[1400];
    // Without pSock the line shows both listen sockets of the handle instead of one socket;
    // without pHdl it has no handle or socket number at all.
    if (pHdl != nullptr && pSock != nullptr)
      std::snprintf(lineBuf, sizeof(lineBuf), "%s: %s failed for hdl %d/sock %d\n    (%s/%d; %s; %s%s%s)\n", reportFunc,
                    fName, pHdl->mHdl, pSock->socketNo, siName, sysErr, NiIFamCode(pSock->family),
                    NiITypeCode(pSock->type), shownDetail, ext);
    else if (pHdl != nullptr)
      std::snprintf(lineBuf, sizeof(lineBuf), "%s: %s failed for hdl %d / sock %d - sock %d\n    (%s/%d%s%s%s)\n",
                    reportFunc, fName, pHdl->mHdl, pHdl->lis.mListenSock.socketNo, pHdl->lis.mUdsSock.socketNo, siName,
                    sysErr, shownDetail[0] != '\0' ? "; " : "", shownDetail, ext);
    else
      std::snprintf(lineBuf, sizeof(lineBuf), "%s: %s failed (%s/%d%s%s%s)\n", reportFunc, fName, siName, sysErr,
                    shownDetail[0] != '\0' ? "; " : "", shownDetail, ext);
    ++trc_in_trace;
    if (errLevel) {
      DpTrcSetLocation(module, line);
      DpTrcErr(trc_file, "%s", lineBuf);
    } else {
      const int saved = trc_entry_level;
      trc_entry_level = 1;
      DpTrc(trc_file, "%s", lineBuf);
      trc_entry_level = saved;
    }
    --trc_in_trace;
  }
  return rc;
}
