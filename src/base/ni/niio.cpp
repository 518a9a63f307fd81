// niio.cpp: writing and reading on a connected handle, raw or framed.
//
// Message framing puts a 4-byte big-endian length before the data. A message may leave or arrive in any
// number of pieces: what is missing when the time-out runs out stays in the handle record (prefix bytes
// and data length), and the next call goes on where this one stopped. The prefix and the data go out in
// one two-buffer send.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "dptrc.h"
#include "ni_internal.h"

namespace {
// Shared by all handles and by both directions. TraceWouldBlock raises it when a socket would
// block although that is not the expected first-pass case.
unsigned g_eagain_after_select = 0;
unsigned g_sendv_error0 = 0;
// Size of the stack buffer in which the prefix and the data are joined for one SSL write. A longer
// message takes several rounds: 40000 data bytes go out as 4+15996, then 16000, then 8004, if each
// write is taken whole.
constexpr int kSslBufSize = 16000;
constexpr int QSSLRC_EWOULDBLOCK = -71;
constexpr int QSSLRC_CONN_CLOSED = -10;

// Thins out repeated messages: true for the first ten, for the powers of ten up to 100000, and
// then for every full million.
bool ShowCount(unsigned n) {
  return n <= 10 || n == 100 || n == 1000 || n == 10000 || n == 100000 || n % 1000000 == 0;
}

void SetSslError(NIHDL* pHdl, int qsslRc) {
  int rc = qsslRc;
  const char* name = nullptr;
  const char* descr = nullptr;
  // The hook may replace the code and supply a name and description. Without a hook the original
  // code is recorded with null texts.
  if (ni_ssl_hooks.lastError != nullptr) ni_ssl_hooks.lastError(pHdl->con.mSSLHandle, &rc, &name, &descr);
  NiISetSslRcInErrInfo(rc, name, descr, __LINE__);
}

// The would-block case of a read or write: expected on the first pass of a non-blocking socket;
// after a successful wait it is counted and shown at error level only now and then.
void TraceWouldBlock(NIHDL* pHdl, bool firstPass, const char* fn, const char* siName) {
  if (pHdl->mBlockMode == 0 && firstPass) {
    NI_HTRACE(pHdl, 2, "%s: hdl %d %s would block (errno=EAGAIN)\n", fn, pHdl->mHdl, siName);
    return;
  }
  ++g_eagain_after_select;
  if (ShowCount(g_eagain_after_select)) {
    DPTRC_ERR("%s: hdl %d %s got EAGAIN after select socket successfully; call operating system-supplier (count=%u)\n",
              fn, pHdl->mHdl, siName, g_eagain_after_select);
  } else {
    DPTRC_INFO(2,
               "%s: hdl %d %s got EAGAIN after select socket successfully; call operating system-supplier (count=%u)\n",
               fn, pHdl->mHdl, siName, g_eagain_after_select);
  }
}
}  // namespace

const char* NiITalkModeName(uint8_t mode) {
  return mode == NI_MESG_IO ? "MESG_IO" : mode == NI_RAW_IO ? "RAW_IO" : mode == NI_ROUT_IO ? "ROUT_IO" : "???";
}

// *pWritten counts the data bytes of this call, without the prefix. After a framed call ends with
// NIETIMEOUT, the next one must pass just the rest: if 300 of 1000 bytes went out, it passes pData
// + 300 and dataLen 700. The rest is kept in the handle record, so calls for different messages
// must not be mixed on one handle.
NI_RC NiIWrite(NIHDL* pHdl, const void* pData, uint32_t dataLen, int timeout, uint8_t talkMode, int* pWritten) {
  const char* fn = "NiIWrite";
  *pWritten = 0;
  auto& c = pHdl->con;
  // Every wait of the call takes what is left of its time, so the call ends by one fixed moment.
  const int64_t deadline = SiDeadline(timeout);
  NI_HTRACE(pHdl, 3, "%s: hdl %d SSLState %x\n", fn, pHdl->mHdl, pHdl->mSSLState);
  if (pHdl->mType == NI_CONN_WAIT) {
    // A connect still under way is finished first. The deadline was taken before this, so time
    // spent here is missing from the waits that follow.
    const NI_RC rc = NiICheckPendConnection(pHdl, timeout, 1);
    if (rc != QOV_O_K) return rc == NIESERV_USED ? NIECONN_REFUSED : rc;
  }
  if ((pHdl->mSockOptPostponed & 1) != 0 && (pHdl->mType == NI_CONNECTED || pHdl->mType == NI_ACCEPTED)) {
    // The bit is cleared before the option is set, so keepalive is tried once. Its result does not
    // affect the write.
    pHdl->mSockOptPostponed &= static_cast<uint8_t>(~1);
    int on = 1;
    SI_SOCKOPT_VAL val{};
    val.value = &on;
    NiISetSockOpt(pHdl, SI_SO_KEEPALIVE, &val, "1");
  }
  if (talkMode == NI_RAW_IO) {
    // A raw write has no prefix and starts afresh each time, overwriting whatever an earlier call
    // left pending.
    c.mPendHdrLenToWrite = 0;
    c.mPendDataLenToWrite = static_cast<int>(dataLen);
  } else if (talkMode == NI_MESG_IO || talkMode == NI_ROUT_IO) {
    if (c.mPendHdrLenToWrite != 0 || c.mPendDataLenToWrite != 0) {
      // The receiver has been, or will be, told the full length by the prefix already prepared. A
      // different length now would put the two sides out of step, so the call is refused before
      // anything is sent.
      if (static_cast<int>(dataLen) != c.mPendDataLenToWrite) {
        char detail[160];
        std::snprintf(detail, sizeof(detail), "%s: data not equal with pending data length (%d<>%d)", fn,
                      static_cast<int>(dataLen), c.mPendDataLenToWrite);
        ErrSetText(NI_COMPONENT, NI_VERSION, __FILE__, __LINE__, "%s", NIEINVAL, "%s", NI_EINVAL_TEXT, detail);
        DPTRC_ERR("%s: dataLen <> mPendDataLenToWrite (hdl %d;%d<>%d;%d)\n", fn, pHdl->mHdl, static_cast<int>(dataLen),
                  c.mPendDataLenToWrite, c.mPendHdrLenToWrite);
        return NIEINVAL;
      }
    } else {
      // The prefix is stored in the record and not on the stack because it may go out in pieces
      // over several calls. A length of 1000 (0x3E8) is stored as 00 00 03 E8.
      c.mPendHdrLenToWrite = 4;
      c.mPendDataLenToWrite = static_cast<int>(dataLen);
      c.mHdrToWrite[0] = static_cast<uint8_t>(dataLen >> 24);
      c.mHdrToWrite[1] = static_cast<uint8_t>(dataLen >> 16);
      c.mHdrToWrite[2] = static_cast<uint8_t>(dataLen >> 8);
      c.mHdrToWrite[3] = static_cast<uint8_t>(dataLen);
    }
  } else {
    NiErrSet(__FILE__, __LINE__, NIEINTERN, "internal error", "%s: invalid mode %d for hdl %d", fn, talkMode,
             pHdl->mHdl);
    return NIEINTERN;
  }
  const uint8_t* data = static_cast<const uint8_t*>(pData);
  bool firstPass = true;
  int pieces = 0;
  int callEvents = 0;
  for (;;) {
    // Tested before sending, so a raw write of 0 bytes succeeds without a send, while a framed
    // message of 0 bytes still sends its four prefix bytes.
    if (c.mPendHdrLenToWrite == 0 && c.mPendDataLenToWrite == 0) {
      c.mBytesWritten += static_cast<uint64_t>(*pWritten);
      c.mMsgsWritten += 1;
      NI_HTRACE(pHdl, 2, "%s: hdl %d sent data (wrt=%d,pac=%d,%s)\n", fn, pHdl->mHdl, *pWritten, pieces,
                NiITalkModeName(talkMode));
      return QOV_O_K;
    }
    // A non-blocking handle tries first and waits only after the socket would block. A blocking
    // handle with a time-out waits before each attempt, since the send itself could outlast the
    // time-out.
    if (!firstPass || (pHdl->mBlockMode == 1 && timeout >= 0)) {
      const NI_RC rc = NiIPeek(pHdl, 2, SiTimeLeft(deadline, timeout));
      if (rc == NIETIMEOUT) break;
      if (rc != QOV_O_K) return rc;
    }
    const int hdrPend = c.mPendHdrLenToWrite;
    // Local copy that the reduce case may shorten. The record keeps the true rest, and the result
    // is judged against that further down.
    int dataPend = c.mPendDataLenToWrite;
    const uint8_t* dataPtr = data + *pWritten;
    // Skips the prefix bytes already sent: with 3 pending, the pointer starts at byte 1.
    const uint8_t* hdrPtr = c.mHdrToWrite + (4 - hdrPend);
    SI_RC src = SI_OK;
    int written = 0;
    int funcCode = hdrPend != 0 ? SI_FC_SENDV : SI_FC_SEND;
    bool sslBroken = false;
    // The reduce case shortens the attempt until the platform takes it or 32 bytes are reached.
    for (;;) {
      if (pHdl->mSSLState != 0 && ni_ssl_hooks.writeNB != nullptr) {
        funcCode = SI_FC_SEND;
        uint8_t buf[kSslBufSize];
        std::memcpy(buf, hdrPtr, static_cast<size_t>(hdrPend));
        const int take = dataPend < kSslBufSize - hdrPend ? dataPend : kSslBufSize - hdrPend;
        std::memcpy(buf + hdrPend, dataPtr, static_cast<size_t>(take));
        int ioState = 0;
        const int qrc = ni_ssl_hooks.writeNB(c.mSSLHandle, buf, hdrPend + take, SiTimeLeft(deadline, timeout),
                                             &ioState, &written);
        if (qrc == 0 || qrc == QSSLRC_EWOULDBLOCK) NiISSLSetState(pHdl, ioState, 0, 0, fn, __LINE__);
        // Mapped to the same code as a plain socket that would block, so both kinds share the
        // waiting and tracing below.
        if (qrc == QSSLRC_EWOULDBLOCK) {
          src = SI_ETIMEOUT;
        } else if (qrc == QSSLRC_CONN_CLOSED) {
          SetSslError(pHdl, qrc);
          NiISSLSetState(pHdl, ioState, qrc, 0, fn, __LINE__);
          // A closed connection goes on to the common error mapping below, while the other SSL
          // errors return at once with their own mapping.
          src = SI_ECONN_BROKEN;
          sslBroken = true;
        } else if (qrc != 0) {
          SetSslError(pHdl, qrc);
          NiISSLSetState(pHdl, ioState, qrc, 0, fn, __LINE__);
          return NiISSLRcToNiRc(qrc);
        }
      } else if (hdrPend == 0) {
        // An interrupted send has transferred nothing, so it is repeated with the same arguments.
        do {
          src = SiSend(&c.mSocket, dataPtr, dataPend, &written);
        } while (src == SI_EINTR);
      } else {
        do {
          src = SiSendV(&c.mSocket, hdrPtr, hdrPend, dataPtr, dataPend, &written);
        } while (src == SI_EINTR);
      }
      if (src != SI_EMEMORY) break;
      char peer[160];
      NiIAddrPortText(&c.mPeerAddr, c.mPeerServNo, peer, sizeof(peer));
      DpTrc(trc_file, "%s: hdl %d %s failed (errno=%d; hdlLen=%d; dataLen=%d; %s; %s; %s)\n", fn, pHdl->mHdl,
            SiFuncName(funcCode), c.mSocket.lastError, hdrPend, dataPend, NiIFamCode(c.mSocket.family),
            NiITypeCode(c.mSocket.type), peer);
      const int n = hdrPend + dataPend;
      int total;
      // The total includes the prefix. With 4+10000 bytes refused, the total becomes 4096 and
      // dataPend 4092; further refusals go down to 1024, 512, 128 and 32. If 32 bytes or fewer are
      // refused as well, the call gives up.
      if (n > 4096)
        total = 4096;
      else if (n > 1024)
        total = 1024;
      else if (n > 512)
        total = 512;
      else if (n > 128)
        total = 128;
      else if (n > 32)
        total = 32;
      else {
        ErrSetText(NI_COMPONENT, NI_VERSION, __FILE__, __LINE__, "%s", NIEINTERN,
                   "%s: MTU size reached (%d+%d<=%d;hdl %d)", "internal error", fn, hdrPend, dataPend, 32, pHdl->mHdl);
        DPTRC_ERR("%s: MTU size reached (%d+%d<=%d) for hdl %d; flag connection as broken\n", fn, hdrPend, dataPend, 32,
                  pHdl->mHdl);
        return NIECONN_BROKEN;
      }
      dataPend = total - hdrPend;
      DpTrc(trc_file, "%s: reduce data length (hdlLen=%d; dataLen=%d)\n", fn, hdrPend, dataPend);
    }
    if (src == SI_ETIMEOUT) {
      TraceWouldBlock(pHdl, firstPass, "NiIWrite", SiFuncName(funcCode));
      ++callEvents;
      // With no time left the call ends with the rest pending. Otherwise clearing firstPass makes
      // the next round wait in NiIPeek, which keeps the loop from spinning.
      if (SiTimeLeft(deadline, timeout) == 0) break;
      firstPass = false;
      continue;
    }
    if (src == SI_ESENDV_ERROR0) {
      ++callEvents;
      ++g_sendv_error0;
      if (ShowCount(g_sendv_error0))
        DPTRC_INFO(2, "%s: hdl %d %s WSASend / WSAGetLastError = 0 (count=%u)\n", fn, pHdl->mHdl, SiFuncName(funcCode),
                   g_sendv_error0);
      // callEvents covers this call only and counts would-block cases as well. Up to the third
      // event the send is tried again after a wait; from the fourth on, the error is treated as a
      // failed system call.
      if (callEvents <= 3) {
        firstPass = false;
        continue;
      }
      src = SI_ESYSCALL;
    }
    if (src != SI_OK) {
      (void)sslBroken;
      const NI_RC rc = NiIMapSiError(src, funcCode, pHdl, &c.mSocket, c.mSocket.lastError, nullptr, nullptr, nullptr,
                                     fn, __FILE__, __LINE__, 1);
      // In this method NIEINVAL tells the caller that dataLen does not match the pending length,
      // so the same code coming from the socket layer is turned into NIEINTERN.
      return rc == NIEINVAL ? NIEINTERN : rc;
    }
    ++pieces;
    const int w = written;
    // Compared with the rest in the record and not with dataPend. After an attempt reduced to
    // 4+4092 of 10000 data bytes, 4096 written is a partial send: *pWritten grows by 4092 and 5908
    // stay pending for the next round.
    if (w == hdrPend + c.mPendDataLenToWrite) {
      *pWritten += c.mPendDataLenToWrite;
      c.mPendHdrLenToWrite = 0;
      c.mPendDataLenToWrite = 0;
    } else if (w < hdrPend) {
      // Not even the prefix is through, so no data byte has gone and *pWritten stays as it is.
      c.mPendHdrLenToWrite = static_cast<uint8_t>(hdrPend - w);
      NI_HTRACE(pHdl, 3, "%s: hdl %d sent incomplete hdr (wrt=%d,pnd=%d,pac=%d)\n", fn, pHdl->mHdl, w,
                c.mPendHdrLenToWrite, pieces);
    } else if (w < hdrPend + c.mPendDataLenToWrite) {
      const int d = w - hdrPend;
      *pWritten += d;
      c.mPendDataLenToWrite -= d;
      c.mPendHdrLenToWrite = 0;
      NI_HTRACE(pHdl, 3, "%s: hdl %d sent incomplete data (wrt=%d,pnd=%d,pac=%d)\n", fn, pHdl->mHdl, d,
                c.mPendDataLenToWrite, pieces);
    } else {
      ErrSetText(NI_COMPONENT, NI_VERSION, __FILE__, __LINE__, "%s", NIEINTERN,
                 "%s: more data written as passed (hdl %d)", "internal error", fn, pHdl->mHdl);
      DPTRC_ERR("%s: more data written as passed (%d>%d;hdl %d)\n", fn, w, hdrPend + c.mPendDataLenToWrite, pHdl->mHdl);
      return NIEINTERN;
    }
    // Something was sent, so a non-blocking handle tries again without waiting, and a socket that
    // now would block counts as the expected case.
    firstPass = true;
  }
  // Time-out return: the pending counts stay in the record.
  if (c.mPendHdrLenToWrite != 0)
    NI_HTRACE(pHdl, 2, "%s: hdl %d sent incomplete hdr (wrt=%d,pnd=%d)\n", fn, pHdl->mHdl, 4 - c.mPendHdrLenToWrite,
              c.mPendHdrLenToWrite);
  else
    NI_HTRACE(pHdl, 2, "%s: hdl %d sent incomplete data (wrt=%d,pnd=%d,pac=%d,%s,%dms)\n", fn, pHdl->mHdl, *pWritten,
              c.mPendDataLenToWrite, pieces, NiITalkModeName(talkMode), timeout);
  return NIETIMEOUT;
}

// A framed read takes the prefix and the data in separate receives. *pRead counts the data bytes
// of this call; it is -1 after a receive error and 0 when the peer has closed. After NIETIMEOUT or
// NIETOO_SMALL the *pRead bytes already delivered are not repeated: the next call stores what
// follows from the start of its own buffer.
NI_RC NiIRead(NIHDL* pHdl, void* pBuffer, int bufferLen, int timeout, uint8_t talkMode, int* pRead) {
  const char* fn = "NiIRead";
  *pRead = 0;
  auto& c = pHdl->con;
  // As in the write: one deadline for all the waits of the call.
  const int64_t deadline = SiDeadline(timeout);
  NI_HTRACE(pHdl, 3, "%s: hdl %d SSLState %x\n", fn, pHdl->mHdl, pHdl->mSSLState);
  if (pHdl->mType == NI_CONN_WAIT) {
    const NI_RC rc = NiICheckPendConnection(pHdl, timeout, 1);
    if (rc != QOV_O_K) return rc == NIESERV_USED ? NIECONN_REFUSED : rc;
  }
  const bool raw = talkMode == NI_RAW_IO;
  if (raw) {
    // A receive into 0 bytes returns 0, which could not be told from a peer that closed the
    // connection.
    if (bufferLen == 0) {
      ErrSetText(NI_COMPONENT, NI_VERSION, __FILE__, __LINE__, "%s", NIETOO_SMALL, "%s: buffer length 0",
                 NI_EINVAL_TEXT, fn);
      DPTRC_ERR("%s: RAW_MODE read with buffer length 0 (hdl %d)\n", fn, pHdl->mHdl);
      return NIETOO_SMALL;
    }
    c.mPendHdrLenToRead = 0;
    c.mPendDataLenToRead = 0;
  } else if (c.mPendHdrLenToRead == 0) {
    if (c.mPendDataLenToRead != 0) {
      if (bufferLen == 0) return NIETOO_SMALL;
    } else {
      c.mPendHdrLenToRead = 4;
    }
  }
  uint8_t* buf = static_cast<uint8_t*>(pBuffer);
  bool firstPass = true;
  int pieces = 0;
  for (;;) {
    if (!firstPass || (pHdl->mBlockMode == 1 && timeout >= 0)) {
      const NI_RC rc = NiIPeek(pHdl, 1, SiTimeLeft(deadline, timeout));
      if (rc == NIETIMEOUT) break;
      if (rc != QOV_O_K) return rc;
    }
    uint8_t* target;
    int size;
    const bool readingHdr = !raw && c.mPendHdrLenToRead != 0;
    if (readingHdr) {
      target = c.mHdrToRead + (4 - c.mPendHdrLenToRead);
      size = c.mPendHdrLenToRead;
    } else {
      target = buf + *pRead;
      size = bufferLen - *pRead;
      // A framed read never asks for more than the rest of its message, so the prefix of the next
      // one stays in the socket. A raw read takes whatever fits.
      if (!raw && c.mPendDataLenToRead < size) size = c.mPendDataLenToRead;
    }
    int got = 0;
    SI_RC src = SI_OK;
    if (pHdl->mSSLState != 0 && ni_ssl_hooks.readNB != nullptr) {
      // A handshake in progress is driven first; the data are read once it is complete.
      const NI_RC crc = NiISSLCheckState(pHdl, fn, __LINE__);
      if ((pHdl->mSSLState & NI_SSL_CONNECTED) == 0) {
        NI_HTRACE(pHdl, 2, "%s: in handshake SSLState %x  return rc %d\n", fn, pHdl->mSSLState, crc);
        // A handshake that goes on without error is reported as a time-out even if time is left,
        // so the caller simply calls again.
        return crc != QOV_O_K ? crc : NIETIMEOUT;
      }
      uint8_t byte = 0;
      int ioState = 0;
      const int qrc =
          ni_ssl_hooks.readNB(c.mSSLHandle, target, size, 0x8000, SiTimeLeft(deadline, timeout), &byte, &ioState, &got);
      if (qrc == 0 && got > 0) {
        NiISSLSetState(pHdl, ioState, 0, 0, fn, __LINE__);
      } else if ((qrc == 0 && got == 0) || qrc == QSSLRC_EWOULDBLOCK) {
        NiISSLSetState(pHdl, ioState, QSSLRC_EWOULDBLOCK, 0, fn, __LINE__);
        src = SI_ETIMEOUT;
      } else if (qrc == QSSLRC_CONN_CLOSED) {
        SetSslError(pHdl, qrc);
        NiISSLSetState(pHdl, ioState, qrc, 0, fn, __LINE__);
        // src is still SI_OK here, so the closed SSL connection takes the same got == 0 branch as
        // a plain receive that returns 0.
        got = 0;
      } else {
        SetSslError(pHdl, qrc);
        NiISSLSetState(pHdl, ioState, qrc, 0, fn, __LINE__);
        *pRead = -1;
        return NiISSLRcToNiRc(qrc);
      }
    } else {
      do {
        src = SiRecv(&c.mSocket, target, size, 0, &got);
      } while (src == SI_EINTR);
    }
    if (src == SI_ETIMEOUT) {
      TraceWouldBlock(pHdl, firstPass, fn, SiFuncName(SI_FC_RECV));
      if (SiTimeLeft(deadline, timeout) == 0) break;
      // The next round waits in NiIPeek for the time that is left before it tries again.
      firstPass = false;
      continue;
    }
    if (src != SI_OK) {
      if (c.mSocket.lastError == WSAEFAULT)
        DPTRC_ERR("%s: recv(%d,%p,%d,0) caused EFAULT\n", fn, c.mSocket.socketNo, static_cast<void*>(target), size);
      const NI_RC rc = NiIMapSiError(src, SI_FC_RECV, pHdl, &c.mSocket, c.mSocket.lastError, nullptr, nullptr, nullptr,
                                     fn, __FILE__, __LINE__, 1);
      *pRead = -1;
      return rc == NIEINVAL ? NIEINTERN : rc;
    }
    ++pieces;
    if (got == 0) {
      // An orderly close sets no error number, so one left over from an earlier call is cleared
      // before the broken connection is reported.
      c.mSocket.lastError = 0;
      const NI_RC rc = NiIMapSiError(SI_ECONN_BROKEN, SI_FC_RECV, pHdl, &c.mSocket, 0, nullptr, nullptr, nullptr, fn,
                                     __FILE__, __LINE__, 0);
      *pRead = 0;
      return rc;
    }
    if (got > size) {
      ErrSetText(NI_COMPONENT, NI_VERSION, __FILE__, __LINE__, "%s", NIEINTERN,
                 "%s: more data received as buffer length (%d>%d+%d)", "internal error", fn, got, *pRead, size);
      DPTRC_ERR("%s: more data received as buffer length (%d>%d+%d;hdl %d)\n", fn, got, *pRead, size, pHdl->mHdl);
      return NIEINTERN;
    }
    bool complete = false;
    // A raw read is complete with the first piece, whatever its size. It does not go on to fill
    // the buffer.
    if (raw) {
      *pRead += got;
      complete = true;
    } else if (readingHdr) {
      if (got == c.mPendHdrLenToRead) {
        const bool fragmented = got < 4;
        c.mPendHdrLenToRead = 0;
        // Big-endian, so 00 00 03 E8 gives 1000. A first byte of 0x80 or more turns the length
        // negative, which the check below refuses.
        const int32_t len = static_cast<int32_t>(static_cast<uint32_t>(c.mHdrToRead[0]) << 24 |
                                                 static_cast<uint32_t>(c.mHdrToRead[1]) << 16 |
                                                 static_cast<uint32_t>(c.mHdrToRead[2]) << 8 | c.mHdrToRead[3]);
        if (fragmented)
          NI_HTRACE(pHdl, 2, "%s: hdl %d received fragmented hdr (rcd=%d,pac=%d,len=%d)\n", fn, pHdl->mHdl, got, pieces,
                    len);
        // A limit of 0 means that only negative lengths are refused. With a limit set, unframed
        // input is often caught here: the text "GET " would read as the length 0x47455420, over a
        // billion.
        if (len < 0 || (pHdl->mReadLenLimit != 0 && static_cast<uint32_t>(len) > pHdl->mReadLenLimit)) {
          ErrSetText(NI_COMPONENT, NI_VERSION, __FILE__, __LINE__, "%s", NIEINTERN,
                     "%s: invalid data (0x%x/0x%x); probably RAW_IO", "internal error", fn, static_cast<unsigned>(len),
                     pHdl->mReadLenLimit);
          char peer[160];
          NiIAddrPortText(&c.mPeerAddr, c.mPeerServNo, peer, sizeof(peer));
          uint16_t lp = 0;
          SiGetSockName(&c.mSocket, nullptr, &lp);
          DPTRC_ERR("%s: invalid data (0x%x/0x%x;mode=%d;hdl %d;peer=%s;local=%d)\n", fn, static_cast<unsigned>(len),
                    pHdl->mReadLenLimit, talkMode, pHdl->mHdl, peer, static_cast<int>(ntohs_port(lp)));
          return NIEINTERN;
        }
        // With an empty buffer the call only learns the length. The prefix is used up, the length
        // stays in the record and NIETOO_SMALL is returned, so the next call with a real buffer
        // reads the data straight away. An empty message has nothing left to fetch and is complete
        // at once.
        if (bufferLen == 0) {
          c.mPendDataLenToRead = len;
          if (len == 0) {
            c.mMsgsRead += 1;
            return QOV_O_K;
          }
          return NIETOO_SMALL;
        }
        c.mPendDataLenToRead = len;
        // An empty message must end here, since another round would receive into 0 bytes and take
        // the result for a closed connection.
        if (len == 0) complete = true;
      } else {
        // The bytes so far stay in mHdrToRead. After 1 of 4 has come, 3 are pending and the next
        // receive writes from byte 1.
        c.mPendHdrLenToRead = static_cast<uint8_t>(c.mPendHdrLenToRead - got);
        NI_HTRACE_AT(pHdl, 3, 2, "%s: hdl %d received incomplete hdr (rcd=%d,pnd=%d,pac=%d)\n", fn, pHdl->mHdl, got,
                     c.mPendHdrLenToRead, pieces);
      }
    } else if (got == c.mPendDataLenToRead) {
      *pRead += got;
      c.mPendDataLenToRead = 0;
      complete = true;
    } else {
      *pRead += got;
      c.mPendDataLenToRead -= got;
      // The buffer is full but the message is not at its end. With a buffer of 100 and a message
      // of 250 bytes, *pRead is 100, 150 stay pending, and the error text gives 250 as the size
      // needed. The next call can fetch the 150.
      if (*pRead >= bufferLen) {
        char peer[160];
        NiIAddrPortText(&c.mPeerAddr, c.mPeerServNo, peer, sizeof(peer));
        NI_HTRACE(pHdl, 2, "%s: hdl %d receive reached bufferLen (rcd=%d,pnd=%d,pac=%d), peer=%s\n", fn, pHdl->mHdl,
                  *pRead, c.mPendDataLenToRead, pieces, peer);
        ErrSetText(NI_COMPONENT, NI_VERSION, __FILE__, __LINE__, "%s", NIETOO_SMALL,
                   "%s: hdl %d buffer too small (%d<%d), peer=%s", NI_EINVAL_TEXT, fn, pHdl->mHdl, bufferLen,
                   *pRead + c.mPendDataLenToRead, peer);
        return NIETOO_SMALL;
      }
      NI_HTRACE_AT(pHdl, 3, 2, "%s: hdl %d received incomplete data (rcd=%d,pnd=%d,pac=%d)\n", fn, pHdl->mHdl, got,
                   c.mPendDataLenToRead, pieces);
    }
    if (complete) {
      c.mPendHdrLenToRead = 0;
      c.mPendDataLenToRead = 0;
      c.mBytesRead += static_cast<uint64_t>(*pRead);
      c.mMsgsRead += 1;
      NI_HTRACE(pHdl, 2, "%s: hdl %d received data (rcd=%d,pac=%d,%s)\n", fn, pHdl->mHdl, *pRead, pieces,
                NiITalkModeName(talkMode));
      return QOV_O_K;
    }
    // After a finished prefix the loop comes round again for the data, under the same deadline.
    firstPass = true;
  }
  // For a framed read the pending prefix count tells where it stopped: 0 is within the data, 4
  // before anything of a new message came, and 1 to 3 inside the prefix.
  if (raw)
    NI_HTRACE(pHdl, 2, "%s: raw read for hdl %d timed out (%dms)\n", fn, pHdl->mHdl, timeout);
  else if (c.mPendHdrLenToRead == 0)
    NI_HTRACE(pHdl, 2, "%s: hdl %d received incomplete data (rcd=%d,pnd=%d,pac=%d,%s,%dms)\n", fn, pHdl->mHdl, *pRead,
              c.mPendDataLenToRead, pieces, NiITalkModeName(talkMode), timeout);
  else if (c.mPendHdrLenToRead == 4)
    NI_HTRACE(pHdl, 2, "%s: read for hdl %d timed out (%dms)\n", fn, pHdl->mHdl, timeout);
  else
    NI_HTRACE(pHdl, 2, "%s: hdl %d received incomplete hdr (rcd=%d,pnd=%d)\n", fn, pHdl->mHdl, 4 - c.mPendHdrLenToRead,
              c.mPendHdrLenToRead);
  return NIETIMEOUT;
}
