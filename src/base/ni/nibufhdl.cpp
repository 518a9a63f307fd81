// nibufhdl.cpp: the buffered mode of a connection handle: its record, status and saved error, the
// out-queue (ready zone ahead of the user zone), buffered reading and writing, the control messages
// (NI_PING / NI_PONG / NI_RTERR) inside the message stream, and the handle parameters.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dptrc.h"
#include "nibuf.h"
#include "ni_internal.h"
#include "niselset.h"
#include "qovbytes.h"
#include "qovplat.h"

// Carries messages over a handle's socket. Incoming bytes gather in mpFragIn and, once complete
// and not used up as a control message, move to mpReadyIn for NiBufIRead; outgoing ones leave at
// once or wait in mpOutQueue. That queue is one list: mpCurrOut marks the buffer sent next,
// mpNextUser the oldest user message not yet released for sending. While mHandshake is above zero,
// user messages wait and control messages pass. NiBufISelUpdate turns this state into what the
// select set waits for, so it has to run after the state changes. An error saved by NiBufISetError
// comes out at the next read or write.
NIBUF NiBufEventMarker{};
NiBufOpcodeHook ni_buf_opcode_hook = nullptr;

namespace {

const char* const kPing = "NI_PING";  // with its zero: 8 bytes

// Handle passing over a local connection: the sender offers the handle (opcode 8, the offer below),
// the receiver answers with its process id (opcode 5, four bytes in host order: both ends run on
// this machine), the sender sends the socket(s), and the receiver reports the take-over (opcode 6).
constexpr int kOpPassOffer = 8;
constexpr int kOpPassPid = 5;
constexpr int kOpPassTaken = 6;
constexpr uint32_t kPassPidSize = 4;

// The offer, one byte a field.
namespace pass_offer {
constexpr size_t kReservedOffset = 0, kReservedSize = 1;        // zero
constexpr size_t kTypeOffset = 1, kTypeSize = 1;                // the handle's state (NIHDL::mType)
constexpr size_t kTalkModeOffset = 2, kTalkModeSize = 1;        // the buffer handle's talk mode
constexpr size_t kBufferedOffset = 3, kBufferedSize = 1;        // 1: the handle has a buffer handle
constexpr size_t kBlockModeOffset = 4, kBlockModeSize = 1;      // NIHDL::mBlockMode
constexpr size_t kSocketCountOffset = 5, kSocketCountSize = 1;  // sockets to follow: 1; a listen handle 1 or 2
constexpr size_t kSize = 6;
// The asserts chain the fields together: one that grows or moves without its neighbours stops the
// build.
static_assert(kReservedOffset + kReservedSize == kTypeOffset);
static_assert(kTypeOffset + kTypeSize == kTalkModeOffset);
static_assert(kTalkModeOffset + kTalkModeSize == kBufferedOffset);
static_assert(kBufferedOffset + kBufferedSize == kBlockModeOffset);
static_assert(kBlockModeOffset + kBlockModeSize == kSocketCountOffset);
static_assert(kSocketCountOffset + kSocketCountSize == kSize);
}  // namespace pass_offer
const char* const kPong = "NI_PONG";

// Control exchanges need message boundaries, so a running handshake forces framed messages
// whatever the user chose. mTalkmode itself stays untouched and counts again once the counter is
// back at zero.
uint8_t ModeInForce(const NIBUFHDL* b) {
  return b->mHandshake > 0 ? static_cast<uint8_t>(NI_MESG_IO) : b->mTalkmode;
}

// Output is pending when the ready zone holds a buffer or the TLS layer still has bytes to write.
// The comparison with the whole mask asks for each of its bits, not just one. Waiting user
// messages do not count.
bool OutPending(const NIHDL* h, const NIBUFHDL* b) {
  return b->mpCurrOut != nullptr || (h->mSSLState & NI_SSL_UP_WRITING) == NI_SSL_UP_WRITING;
}

// Takes a buffer out of the list and moves the head to the next older one if needed. mpCurrOut and
// mpNextUser are not adjusted, so the caller has to move them itself, and must read buf->prev
// before the call because both links are cleared.
void Unlink(NIBUFHDL* b, NIBUF* buf) {
  // next: older neighbour, prev: newer neighbour.
  if (buf->prev != nullptr) buf->prev->next = buf->next;
  if (buf->next != nullptr) buf->next->prev = buf->prev;
  if (b->mpOutQueue == buf) b->mpOutQueue = buf->next;
  buf->next = buf->prev = nullptr;
}

void PutBE32(uint8_t* p, uint32_t v) {
  QovStoreBE32(p, v);
}
uint32_t GetBE32(const uint8_t* p) {
  return QovLoadBE32(p);
}

// The position of the handle's socket in a select set, or -1.
int SetPosition(const NiSelSet* set, NI_HDL hdl) {
  for (size_t i = 0; i < set->entries.size(); ++i)
    if (set->entries[i].hdl == hdl) return static_cast<int>(i);
  return -1;
}
char Flag(int bits, int bit, char c) {
  return (bits & bit) != 0 ? c : '-';
}

// The event marker is a static object known by its address, not a heap block. It is just dropped
// here and must not reach NiBufFree, so mpReadyIn is freed through this function wherever it may
// hold the marker.
void FreeIn(NIBUF** pp) {
  if (*pp == &NiBufEventMarker) {
    *pp = nullptr;
    return;
  }
  NiBufFree(pp);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Record, status, saved error, handshake.

NI_RC NiBufIHdlInit(NIHDL* pHdl) {
  const char* fn = "NiBufIHdlInit";
  DPTRC_INFO(3, "%s: init for hdl %d\n", fn, pHdl->mHdl);
  // A second init would lose the first record together with its queue, so both fields have to be
  // empty.
  if (pHdl->mBufHdl != nullptr || pHdl->mBufOps != nullptr) {
    NI_ERR_REPORT(NIEINTERN, "internal error", "%s: called with filled extension", fn);
    DPTRC_ERR("%s: called with filled extension (%p;%p)\n", fn, static_cast<void*>(pHdl->mBufHdl), pHdl->mBufOps);
    return NIEINTERN;
  }
  // The zeroed record means no queue, no filter and no select set. It also means mMaxUserQueLen is
  // 0, and with that NiBufIAddToUserQueue refuses each message until NI_MAX_QUEUE sets a length.
  auto* b = static_cast<NIBUFHDL*>(std::calloc(1, sizeof(NIBUFHDL)));
  if (b == nullptr) {
    // Kept at once, because the reporting calls below may change errno before it is traced.
    const int e = errno;
    NI_ERR_REPORT(NIEINTERN, "internal error", "%s: malloc failed for %d bytes", fn,
                  static_cast<int>(sizeof(NIBUFHDL)));
    DPTRC_ERR("%s: malloc failed for %d bytes (hdl %d) errno %d\n", fn, static_cast<int>(sizeof(NIBUFHDL)), pHdl->mHdl,
              e);
    return NIEINTERN;
  }
  static const int kOpsTable = 0;  // the one operations table; only its presence is looked at here
  pHdl->mBufOps = const_cast<int*>(&kOpsTable);
  pHdl->mBufHdl = b;
  b->mStat = NI_BUFSTAT_OK;
  b->mTalkmode = NI_MESG_IO;
  b->mAllocFunc = NiBufAlloc2;
  b->mMaxMsgLen = NI_MAX_MSGLEN_DEFAULT;
  b->mPeerIsLocal = NiILocalCheck(&pHdl->con.mPeerAddr) ? 1 : 0;
  return QOV_O_K;
}

// Takes the buffered mode off a handle without closing the handle or its socket. Output still
// queued is dropped, not sent, and unread input is lost. The filter's close runs first, while the
// record is still whole.
void NiBufIClose(NIHDL* pHdl, NIBUFHDL* b) {
  const char* fn = "NiBufIClose";
  if (b == nullptr) return;
  if (b->mFilter != nullptr && b->mFilter->close != nullptr) b->mFilter->close(pHdl, b, b->mFilterCtx);
  NI_HTRACE(pHdl, 2, "%s: clear buffered extension for hdl %d\n", fn, pHdl->mHdl);
  // A taken-over handle that nobody fetched still belongs to this record; without this close it
  // would stay open with no owner.
  if (b->mpAcceptedHdl != nullptr) {
    NiICloseHandle(b->mpAcceptedHdl, 1);
    b->mpAcceptedHdl = nullptr;
  }
  std::free(b->mpPassHdlData);
  b->mpPassHdlData = nullptr;
  if (auto* sel = static_cast<NiSelSet*>(b->mpSelSet); sel != nullptr) {
    // The set keeps the socket, now with the user's own interest and off the list of ready handles.
    const int pos = SetPosition(sel, pHdl->mHdl);
    if (pos >= 0) {
      // Only a handle with a status is on the ready list, so only then is there an entry to
      // remove.
      if (b->mUserStat != 0) NiSelIListRemove(sel, &sel->buf, pos);
      // When both modes agree the set already waits for the right thing. Otherwise the user's mode
      // is written back, with bit 8 beside the read bit as in NiBufISelUpdate.
      if (b->mUserMode != b->mSetMode)
        sel->entries[static_cast<size_t>(pos)].mode =
            static_cast<uint8_t>(b->mUserMode | ((b->mUserMode & 1) != 0 ? 8 : 0));
    }
  }
  if ((b->mpFragIn != nullptr && b->mpFragIn->len > 0) || b->mpCurrOut != nullptr)
    NI_HTRACE(pHdl, 2, "%s: called while buffer filled %c%c\n", fn,
              b->mpFragIn != nullptr && b->mpFragIn->len > 0 ? 'r' : '-', b->mpCurrOut != nullptr ? 'w' : '-');
  if (b->mpOutQueue != nullptr) {
    // The ready zone first (towards the newer end, up to the user zone), then all that is left.
    NIBUF* cur = b->mpCurrOut;
    // With A and B ready and C the oldest user message, the walk frees A, then B, and stops at C.
    // The newer neighbour is read first because Unlink clears the links.
    while (cur != nullptr && cur != b->mpNextUser) {
      NIBUF* newer = cur->prev;
      Unlink(b, cur);
      NiBufFree(&cur);
      cur = newer;
    }
    b->mpCurrOut = nullptr;
    while (b->mpOutQueue != nullptr) {
      NIBUF* n = b->mpOutQueue;
      Unlink(b, n);
      NiBufFree(&n);
      // Only user messages are counted and the ready ones are already gone, so the counter has to
      // end at zero; anything else is traced below.
      if (b->mUserQueueLen > 0) --b->mUserQueueLen;
    }
    b->mpNextUser = nullptr;
    if (b->mUserQueueLen != 0)
      DPTRC_ERR("%s: mUserQueueLen=%d after freeing queue\n", fn, static_cast<int>(b->mUserQueueLen));
    NI_HTRACE(pHdl, 2, "%s: freed out-queue (hdl %d, heap %u)\n", fn, pHdl->mHdl, nibuf_heap_total);
  }
  // mpFragIn holds real buffers only, while mpReadyIn may hold the event marker and therefore goes
  // through FreeIn.
  NiBufFree(&b->mpFragIn);
  FreeIn(&b->mpReadyIn);
  pHdl->mBufHdl = nullptr;
  pHdl->mBufOps = nullptr;
  // The record ends here. Callers that still hold the pointer, such as NiBufISetHdlParam after
  // NI_BUFSTAT, may not touch it again.
  std::memset(b, 0x76, sizeof(*b));
  std::free(b);
}

NI_RC NiBufIGetBufHdl(NIHDL* pHdl, NIBUFHDL** ppBufHdl) {
  *ppBufHdl = pHdl->mBufHdl;
  // A handle without the buffered mode is an invalid parameter here, and the caller's pointer is
  // null in that case.
  if (*ppBufHdl == nullptr) {
    NI_ERR_REPORT(NIEINVAL, NI_EINVAL_TEXT, "%s: parameter invalid (*ppBufHdl == NULL)", "NiBufIGetBufHdl");
    DPTRC_WARN("%s: parameter invalid (*ppBufHdl == NULL)\n", "NiBufIGetBufHdl");
    return NIEINVAL;
  }
  return QOV_O_K;
}

const char* NiBufIStatusText(int stat) {
  // Indexed by the NI_BUFSTAT values, so the order has to follow that enumeration: 3 gives "ERR".
  // The range check below has to grow with the table.
  static const char* const kTexts[] = {"OFF", "CONN_WAIT", "OK", "ERR", "ACCEPTING", "SENDING"};
  if (stat >= 0 && stat <= 5) return kTexts[stat];
  DPTRC_INFO(1, "%s: unknown status %d\n", "NiBufIStatusText", stat);
  return "???";
}

// Changes and traces the status only. It does not update the select set; where the new status
// matters there, the caller runs NiBufISelUpdate.
void NiBufISetStatus(NIHDL* pHdl, NIBUFHDL* b, uint8_t stat) {
  if (b->mStat == stat) return;
  NI_HTRACE(pHdl, 3, "%s: hdl %d changed from %s to %s\n", "NiBufISetStatus", pHdl->mHdl, NiBufIStatusText(b->mStat),
            NiBufIStatusText(stat));
  b->mStat = stat;
}

// Puts the handle into the error state and keeps a copy of the current error information in
// mpReadyIn, where a message would otherwise wait. The information has to be set before the call.
// The result is rc itself when the update of the select set works and -1 when it fails, which is
// why NiBufIPassStep compares the result with its code.
int NiBufISetError(NIHDL* pHdl, NIBUFHDL* b, int rc) {
  const char* fn = "NiBufISetError";
  // The first error wins: a later one is mostly a consequence of it, and saving it would overwrite
  // the cause.
  if (b->mStat == NI_BUFSTAT_ERR) {
    NI_HTRACE(pHdl, 2, "%s: discarding error %d due to older error\n", fn, rc);
    return rc;
  }
  NI_HTRACE(pHdl, 3, "%s: save rc %d in buffer (hdl %d)\n", fn, rc, pHdl->mHdl);
  // Input not yet read is given up, and mpReadyIn has to be empty to take the copy.
  NiBufFree(&b->mpFragIn);
  FreeIn(&b->mpReadyIn);
  b->mStat = NI_BUFSTAT_ERR;
  char* area = nullptr;
  int len = 0;
  const int arc = ErrGetAttr(&area, &len);
  if (arc == 0 && len > 0) {
    // The saved copy always comes from the interface's own allocator.
    const NiBufAllocFunc saved = b->mAllocFunc;
    // NiBufICopyTo finds its allocator through the record, so the field is swapped for the length
    // of the call and then restored.
    b->mAllocFunc = NiBufAlloc2;
    NiBufICopyTo(pHdl, b, &b->mpReadyIn, reinterpret_cast<const uint8_t*>(area), static_cast<uint32_t>(len));
    b->mAllocFunc = saved;
  } else {
    // With no information to copy, mpReadyIn stays null, and NiBufICheckError will answer
    // NIEINTERN instead of the original code.
    NI_ERR_REPORT(NIEINTERN, "internal error", "%s: no error information found", fn);
    DPTRC_ERR("%s: ErrGetAttr failed (rc=%d) for hdl %d\n", fn, arc != 0 ? arc : -2, pHdl->mHdl);
  }
  // The error state makes the handle ready in the select set, so a waiting user wakes up and meets
  // the error.
  if (NiBufISelUpdate(pHdl, b, nullptr, 0, 0) != 0) return -1;
  return rc;
}

NI_RC NiBufICheckError(NIHDL* pHdl, NIBUFHDL* b) {
  const char* fn = "NiBufICheckError";
  if (b->mStat != NI_BUFSTAT_ERR) return QOV_O_K;
  // In the error state mpReadyIn must hold the saved information. Null or the event marker means
  // that it is missing or was already reported.
  if (b->mpReadyIn == nullptr || b->mpReadyIn == &NiBufEventMarker) {
    NI_ERR_REPORT(NIEINTERN, "internal error", "%s: buffer of hdl %d in stat err without errinfo", fn, pHdl->mHdl);
    return NIEINTERN;
  }
  // ErrCpTo checks the eye-catchers and the size of the saved copy and counts the record.
  if (ErrCpTo(reinterpret_cast<const char*>(b->mpReadyIn->data), static_cast<int>(b->mpReadyIn->len)) != 0) {
    NiBufFree(&b->mpReadyIn);
    NI_ERR_REPORT(NIEINTERN, "internal error", "%s: buffer of hdl %d in stat err without errinfo", fn, pHdl->mHdl);
    return NIEINTERN;
  }
  // The code was not stored on its own: it is read back from the restored information, where it
  // stands as text, so "-5" becomes -5.
  const NI_RC rc = static_cast<NI_RC>(std::atoi(ErrIGet()));
  NI_HTRACE(pHdl, 3, "%s: setting errInfo for hdl %d (rc=%d)\n", fn, pHdl->mHdl, rc);
  // The copy serves one report. The status stays at ERR, so a later call finds mpReadyIn null and
  // returns NIEINTERN.
  NiBufFree(&b->mpReadyIn);
  return rc;
}

// Works out two bit masks, 1 for read, 2 for write and 4 for a taken-over handle. The first,
// mSetMode, is what the socket must be watched for; the second, mUserStat, is what the user can
// already have without waiting. Both are compared with their old values and only differences go to
// the select set. Returns 0, or -1 when the handle is not found in its set.
int NiBufISelUpdate(NIHDL* pHdl, NIBUFHDL* b, void* p, int forceInsert, int forceRemove) {
  const char* fn = "NiBufISelUpdate";
  (void)p;  // passed on to a select set's mode setting; the sets here need nothing of it
  NI_HTRACE(pHdl, 2,
            ">>> %s: hdl %d mStat %x SetMode %x UserStat %x UserMode %x forceSet %x forceRemove %x SSLState %x\n", fn,
            pHdl->mHdl, b->mStat, b->mSetMode, b->mUserStat, b->mUserMode, forceInsert, forceRemove, pHdl->mSSLState);
  NiBufIDumpHdlInfo(pHdl, b, 3, 1, 1, 1);
  const uint8_t oldSet = b->mSetMode, oldStat = b->mUserStat;
  uint8_t set = 0, stat = 0;
  // A failed handle waits for nothing and counts as ready for read and write, so that either call
  // reports the error. The exception is a handle still connecting whose user did not ask for read:
  // it shows write only.
  if (b->mStat == NI_BUFSTAT_ERR) {
    stat = 2;
    if (!(pHdl->mType == NI_CONN_WAIT && (b->mUserMode & 1) == 0)) stat = 3;
  } else {
    // A waiting message is reported at once and asks for no further reading, which holds back more
    // input until the user takes it. Otherwise the socket is watched for read when a fragment is
    // begun, a handshake runs, or the user wants data or handles (bits 1 and 4, together 5).
    if (b->mpReadyIn != nullptr)
      stat = b->mpAcceptedHdl != nullptr ? 4 : 1;
    else if (b->mpFragIn != nullptr || b->mHandshake > 0 || (b->mUserMode & 5) != 0)
      set = 1;
    // The TLS layer's own needs are added whatever the user asked for, since a session can need to
    // read in order to write.
    if ((pHdl->mSSLState & NI_SSL_WANT_READ) != 0) set |= 1;
    const bool queued = b->mpOutQueue != nullptr;
    const bool userWrite = (b->mUserMode & 2) != 0;
    // Ready output and an open connect need writability in each case. User messages, and a user
    // who waits for write, count only outside a handshake; in the new mode that user also needs
    // mWritable to be 0, because a known writable socket is reported through the status below
    // instead.
    const bool wantWrite =
        b->mpCurrOut != nullptr || pHdl->mType == NI_CONN_WAIT ||
        (b->mHandshake == 0 && (queued || ((ni_buf_write_mode_off || b->mWritable == 0) && userWrite)));
    if (wantWrite) {
      // The new mode waits for writability only when no TLS handshake runs; the old one always.
      const bool inHandshake = (pHdl->mSSLState & NI_SSL_UP) == NI_SSL_ACTIVE;
      if (!ni_buf_write_mode_off && inHandshake)
        NI_HTRACE(pHdl, 2, "%s: want WRITE but SSL HS ongoing\n", fn);
      else
        set |= 2;
    }
    if ((pHdl->mSSLState & NI_SSL_WANT_WRITE) != 0) set |= 2;
    // With the socket writable and nothing queued ahead, the user may write at once. An unfinished
    // TLS handshake holds that back.
    if (b->mWritable == 1 && !queued && b->mHandshake == 0 && pHdl->mType != NI_CONN_WAIT) {
      if (pHdl->mSSLState == 0 || (pHdl->mSSLState & NI_SSL_CONNECTED) != 0)
        stat |= 2;
      else
        NI_HTRACE(pHdl, 2, "%s: hdl not writable, SSL HS ongoing\n", fn);
    }
  }
  // Only what the user asked for is reported: status 3 with user mode 1 becomes 1.
  stat &= b->mUserMode;
  b->mSetMode = set;
  b->mUserStat = stat;
  DPTRC_INFO(3, "  M/S:  mSetMode 0x%x mUserStat 0x%x mUserMode 0x%x\n", b->mSetMode, b->mUserStat, b->mUserMode);
  int result = 0;
  auto* sel = static_cast<NiSelSet*>(b->mpSelSet);
  if (sel == nullptr) {
    NI_HTRACE(pHdl, 2, "%s: skip setting mode/stat, handle not in select set\n", fn);
    // Back to zero, so that a later insertion into a set sees the wanted mode as a change and
    // sends it there.
    b->mSetMode = 0;
  } else {
    NI_HTRACE(pHdl, 2, "%s: update mode: oldMode %x mSetMode %x\n", fn, oldSet, b->mSetMode);
    const int pos = SetPosition(sel, pHdl->mHdl);
    // The entry is rewritten only on a change or on demand. When the handle is being removed its
    // entry no longer matters.
    if (!forceRemove && (b->mSetMode != oldSet || forceInsert)) {
      NI_HTRACE(pHdl, 2, "%s: new MODE %c%c (%c%c) for hdl %d in set%s\n", fn, Flag(b->mSetMode, 1, 'r'),
                Flag(b->mSetMode, 2, 'w'), Flag(oldSet, 1, 'r'), Flag(oldSet, 2, 'w'), pHdl->mHdl, sel->name);
      if (pos < 0) {
        NiSelISetFailed(sel, SI_EINTERN, fn, pHdl->mHdl);
        result = -1;
      } else {
        sel->entries[static_cast<size_t>(pos)].mode =
            static_cast<uint8_t>(b->mSetMode | ((b->mSetMode & 1) != 0 ? 8 : 0));
      }
    }
    // The ready list follows the steps between zero and non-zero: 0 to 1 inserts, 1 to 3 does
    // nothing, 3 to 0 removes. forceInsert also inserts a handle whose status was already set, as
    // is needed when it joins a new set.
    const bool insert = (forceInsert && b->mUserStat != 0) || (oldStat == 0 && b->mUserStat != 0);
    const bool remove = (forceRemove && oldStat != 0) || (oldStat != 0 && b->mUserStat == 0);
    NI_HTRACE(pHdl, 2, "%s: update status: statChange %x insertBuf %x removeBuf %x\n", fn,
              static_cast<unsigned>(oldStat ^ b->mUserStat), insert ? 1u : 0u, remove ? 1u : 0u);
    if (result == 0 && (insert || remove)) {
      if (!forceRemove)
        NI_HTRACE(pHdl, 2, "%s: new STAT %c%c%c (%c%c%c) for hdl %d in set%s\n", fn, Flag(b->mUserStat, 1, 'r'),
                  Flag(b->mUserStat, 2, 'w'), Flag(b->mUserStat, 4, 'c'), Flag(oldStat, 1, 'r'), Flag(oldStat, 2, 'w'),
                  Flag(oldStat, 4, 'c'), pHdl->mHdl, sel->name);
      if (pos < 0) {
        NI_ERR_REPORT(NIEINTERN, "internal error", "%s: getSocketPos failed for hdl %d (rc=%d)", fn, pHdl->mHdl,
                      SI_EINVAL);
        DPTRC_ERR("%s: getSocketPos failed (sirc=%d;hdl %d)\n", fn, SI_EINVAL, pHdl->mHdl);
        result = -1;
      } else if (insert) {
        NiSelIListInsert(sel, &sel->buf, pos);
      } else {
        NiSelIListRemove(sel, &sel->buf, pos);
      }
    }
  }
  NI_HTRACE(pHdl, 2, "<<< %s: hdl %d(%d, %s) SetMode %x UserStat %x UserMode %x\n", fn, pHdl->mHdl, result,
            NiIErrorName(result), b->mSetMode, b->mUserStat, b->mUserMode);
  return result;
}

void NiBufIDumpHdlInfo(NIHDL* pHdl, NIBUFHDL* b, int level, int title, int general, int queue) {
  if (trc_level < level) return;
  if (title) DPTRC_INFO(level, "\n%s: hdl %d\n", "NiBufIDumpHdlInfo", pHdl->mHdl);
  if (general)
    DPTRC_INFO(level,
               "  Misc: mType 0x%x mStat 0x%x mTalkmode 0x%x mHandshake 0x%x mWritable 0x%x\n        mpAcceptedHdl %p\n"
               "        mMaxMsgLen %u mMaxUserQueLen %u mWarnUserQueLen %u\n",
               pHdl->mType, b->mStat, b->mTalkmode, b->mHandshake, b->mWritable, static_cast<void*>(b->mpAcceptedHdl),
               b->mMaxMsgLen, b->mMaxUserQueLen, b->mWarnUserQueLen);
  DPTRC_INFO(level, "  M/S:  mSetMode 0x%x mUserStat 0x%x mUserMode 0x%x\n", b->mSetMode, b->mUserStat, b->mUserMode);
  if (queue)
    DPTRC_INFO(level,
               "  IN:   mpFragIn %p mpReadyIn %p\n  OUT:  mUserQueueLen %u\n        mpOutQueue %p mpNextUser %p "
               "mpCurrOut %p\n",
               static_cast<void*>(b->mpFragIn), static_cast<void*>(b->mpReadyIn), b->mUserQueueLen,
               static_cast<void*>(b->mpOutQueue), static_cast<void*>(b->mpNextUser), static_cast<void*>(b->mpCurrOut));
}

void NiBufIDumpOutQueue(NIHDL* pHdl, NIBUFHDL* b, int level) {
  if (trc_level < level || b->mpOutQueue == nullptr) return;
  DPTRC_INFO(level, "\n%s: mpOutQueue for hdl %d\n", "NiBufIDumpOutQueue", pHdl->mHdl);
  NiBufIDumpHdlInfo(pHdl, b, level, 0, 1, 1);
  // Newest towards the buffer being sent; the walk stops where a back link does not lead to the
  // buffer printed before (a damaged list).
  std::string line;
  char piece[64];
  bool metNextUser = false;
  unsigned counted = 0;
  const NIBUF* before = nullptr;
  for (const NIBUF* q = b->mpOutQueue; q != nullptr && q != b->mpCurrOut; before = q, q = q->next) {
    if (q->prev != before) {
      std::snprintf(piece, sizeof(piece), ", prev %p, break loop", static_cast<const void*>(q->prev));
      line += piece;
      break;
    }
    // Counts from the newest buffer up to and including mpNextUser, which is the user zone. In the
    // list D C B A with C next, this gives 2, and mUserQueueLen should say the same.
    if (!metNextUser) ++counted;
    if (q == b->mpNextUser) metNextUser = true;
    std::snprintf(piece, sizeof(piece), "%c%p (%d)", q == b->mpNextUser ? '_' : ' ', static_cast<const void*>(q),
                  static_cast<int>(q->len));
    line += piece;
  }
  DPTRC_INFO(level, "%s\n", line.c_str());
  if (b->mpCurrOut != nullptr)
    DPTRC_INFO(level, ">%p (%d)\n", static_cast<void*>(b->mpCurrOut), static_cast<int>(b->mpCurrOut->len));
  if (b->mpNextUser != nullptr && !metNextUser)
    DPTRC_INFO(level, "mpNextUser %p: prev %p, next %p\n", static_cast<void*>(b->mpNextUser),
               static_cast<void*>(b->mpNextUser->prev), static_cast<void*>(b->mpNextUser->next));
  // Without meeting mpNextUser the walk saw no user zone, so the number compared below is zero.
  if (!metNextUser) counted = 0;
  if (counted != b->mUserQueueLen)
    DPTRC_INFO(level, "mUserQueueLen %d<>%d\n", static_cast<int>(counted), static_cast<int>(b->mUserQueueLen));
  DPTRC_INFO(level, "\n");
}

// Counts the control exchanges in progress, one up for on and one down for off. The first and the
// last of them change the framing between talk mode and messages, so pending output is tried
// before either switch. The attempt does not wait, and a timeout does not stop the switch.
NI_RC NiBufISetHS(NIHDL* pHdl, NIBUFHDL* b, int on) {
  const char* fn = "NiBufISetHS";
  auto flushReady = [&](bool onlyWhenNotWaiting) -> NI_RC {
    if (!OutPending(pHdl, b)) return QOV_O_K;
    const NI_RC rc = NiBufISendReadyQueue(pHdl, b, 0);
    if (rc != QOV_O_K && rc != NIETIMEOUT) return rc;
    if (rc == NIETIMEOUT) {
      // The flag only decides whether a timeout is traced: on the way into a handshake, a
      // connection still being set up is expected to have unsent output.
      if (!onlyWhenNotWaiting || pHdl->mType != NI_CONN_WAIT)
        NI_HTRACE(pHdl, 2, "%s: ready-queue could not be freed (hdl %d)\n", fn, pHdl->mHdl);
      if (b->mpFragIn != nullptr) DPTRC_WARN("%s: hdl %d in fragment read\n", fn, pHdl->mHdl);
    }
    return QOV_O_K;
  };
  if (on) {
    if (b->mHandshake == 0) {
      const NI_RC rc = flushReady(true);
      if (rc != QOV_O_K) return rc;
    }
    // The counter is one byte: one more step from 0xFF would wrap to 0 and look like no handshake.
    if (b->mHandshake == 0xFF) {
      NI_ERR_REPORT(NIEINTERN, "internal error", "%s: invalid status for hdl %d", fn, pHdl->mHdl);
      return NIEINTERN;
    }
    ++b->mHandshake;
    // Only the steps from 0 to 1 and from 1 to 0 alter what the socket has to be watched for;
    // nested exchanges leave it alone.
    if (b->mHandshake == 1) {
      const int r = NiBufISelUpdate(pHdl, b, nullptr, 0, 0);
      if (r != 0) DPTRC_ERR("%s: NiBufISelUpdate failed (rc=%d)\n", fn, r);
    }
    return QOV_O_K;
  }
  // An off without its on would wrap the counter to 255 and hold back user messages for good.
  if (b->mHandshake == 0) {
    NI_ERR_REPORT(NIEINTERN, "internal error", "%s: invalid status for hdl %d", fn, pHdl->mHdl);
    return NIEINTERN;
  }
  if (b->mHandshake == 1) {
    const NI_RC rc = flushReady(false);
    if (rc != QOV_O_K) return rc;
  }
  --b->mHandshake;
  if (b->mHandshake == 0) {
    const int r = NiBufISelUpdate(pHdl, b, nullptr, 0, 0);
    if (r != 0) DPTRC_ERR("%s: NiBufISelUpdate failed (rc=%d)\n", fn, r);
    // User messages collected during the handshake may leave now. What does not fit into the
    // socket stays queued, so a timeout is no failure.
    if (b->mpOutQueue != nullptr) {
      const NI_RC rc = NiBufIEmptyOutQueue(pHdl, b, 0);
      if (rc != QOV_O_K && rc != NIETIMEOUT) return rc;
    }
  }
  return QOV_O_K;
}

// ---------------------------------------------------------------------------------------------------
// Out-queue and writing.

NI_RC NiBufIAddToUserQueue(NIHDL* pHdl, NIBUFHDL* b, const uint8_t* data, uint32_t len) {
  const char* fn = "NiBufIAddToUserQueue";
  // NIETIMEOUT here means that the message was not taken and the caller still has it.
  if (b->mUserQueueLen >= b->mMaxUserQueLen) {
    NI_HTRACE(pHdl, 2, "%s: queue for hdl %d full (%d packets)\n", fn, pHdl->mHdl, static_cast<int>(b->mUserQueueLen));
    return NIETIMEOUT;
  }
  NIBUF* nb = nullptr;
  // nb is null, so this allocates a buffer and copies; the caller may reuse its data on return.
  NI_RC rc = NiBufICopyTo(pHdl, b, &nb, data, len);
  if (rc != QOV_O_K) return rc;
  // New messages enter at the head: next leads to older buffers, prev to newer ones, and sending
  // starts from the old end.
  nb->next = b->mpOutQueue;
  nb->prev = nullptr;
  if (b->mpOutQueue != nullptr) b->mpOutQueue->prev = nb;
  b->mpOutQueue = nb;
  // Set only when the user zone was empty; otherwise an older message is still first in line.
  if (b->mpNextUser == nullptr) b->mpNextUser = nb;
  ++b->mUserQueueLen;
  if (b->mHandshake == 0 && NiBufISelUpdate(pHdl, b, nullptr, 0, 0) != 0) return NIEINTERN;
  NI_HTRACE(pHdl, 2, "%s: added buffer %p to out-queue (hdl %d, %d packets, heap %d)\n", fn, static_cast<void*>(nb),
            pHdl->mHdl, static_cast<int>(b->mUserQueueLen), static_cast<int>(nibuf_heap_total));
  NiBufIDumpOutQueue(pHdl, b, 3);
  // Warns before the queue is full. With a maximum of 10 and a warning at 3, the seventh message
  // already returns NIEQUE_FULL, since 3 + 7 reaches 10. That message is queued all the same, so
  // this result is not a refusal.
  if (b->mWarnUserQueLen + b->mUserQueueLen >= b->mMaxUserQueLen) {
    NI_HTRACE(pHdl, 2, "%s: out-queue for hdl %d down to %d packets\n", fn, pHdl->mHdl,
              static_cast<int>(b->mMaxUserQueLen - b->mUserQueueLen));
    return NIEQUE_FULL;
  }
  return QOV_O_K;
}

// Takes the oldest message out of the user zone. With keep it becomes the newest of the ready
// zone, which needs no change to the list, only the border moves; without keep it is unlinked and
// freed, as after a filter has used it up.
void NiBufIRemoveFromUserQueue(NIHDL* pHdl, NIBUFHDL* b, int keep) {
  const char* fn = "NiBufIRemoveFromUserQueue";
  NIBUF* u = b->mpNextUser;
  if (u == nullptr) return;
  // The next newer message becomes the oldest one. This has to be read before Unlink clears the
  // link.
  b->mpNextUser = u->prev;
  --b->mUserQueueLen;
  if (keep) {
    // If the ready zone already holds buffers, they are older and are sent first, so mpCurrOut
    // stays.
    if (b->mpCurrOut == nullptr) b->mpCurrOut = u;
  } else {
    Unlink(b, u);
    NiBufFree(&u);
  }
  const int r = NiBufISelUpdate(pHdl, b, nullptr, 0, 0);
  if (r != 0) DPTRC_ERR("%s: NiBufISelUpdate failed (rc=%d)\n", fn, r);
  if (b->mUserQueueLen > 0) {
    NI_HTRACE(pHdl, 3, "%s: reduced user-queue (hdl %d, %d packets, heap now %d)\n", fn, pHdl->mHdl,
              static_cast<int>(b->mUserQueueLen), static_cast<int>(nibuf_heap_total));
  } else {
    NI_HTRACE(pHdl, 3, "%s: free user-queue (hdl %d, heap now %d)\n", fn, pHdl->mHdl,
              static_cast<int>(nibuf_heap_total));
    // Each buffer in the list belongs to one of the two zones; when both are empty the list has to
    // be empty too.
    if (b->mpCurrOut == nullptr && b->mpOutQueue != nullptr) {
      DPTRC_ERR("%s: internal status error\n", fn);
      b->mpOutQueue = nullptr;
    }
  }
  NiBufIDumpOutQueue(pHdl, b, 3);
}

// Sends bytes ahead of the waiting user messages. QOV_O_K means that everything went out;
// NIETIMEOUT means that the rest is copied into the ready zone and will follow, so the caller must
// not send it again; another result is a failure. Control messages and filter output take this
// way, as do user messages once nothing is left ahead of them.
NI_RC NiBufIPrivWrite(NIHDL* pHdl, NIBUFHDL* b, const uint8_t* data, uint32_t len, int timeout) {
  const char* fn = "NiBufIPrivWrite";
  int written = 0;
  NI_RC rc = QOV_O_K;
  bool queueAll = false;
  // Older ready output has to leave first to keep the order on the wire. If it cannot, the new
  // bytes are queued whole without an attempt.
  if (OutPending(pHdl, b)) {
    rc = NiBufISendReadyQueue(pHdl, b, timeout);
    if (rc == NIETIMEOUT)
      queueAll = true;
    else if (rc != QOV_O_K)
      return rc;
  }
  if (!queueAll) {
    b->mWritable = 0;
    // Nothing is written into a TLS session that is still being set up; written stays 0 and the
    // whole message is queued.
    if ((pHdl->mSSLState & NI_SSL_ACTIVE) == 0 || (pHdl->mSSLState & NI_SSL_CONNECTED) != 0) {
      rc = NiIWrite(pHdl, data, len, timeout, ModeInForce(b), &written);
      if (rc != NIETIMEOUT) return rc;
    }
  }
  // The rest waits in the ready zone, ahead of the user messages.
  NIBUF* nb = nullptr;
  // Of 100 bytes with 40 written, the last 60 are copied. The copy also frees the caller from
  // keeping its data.
  rc = NiBufICopyTo(pHdl, b, &nb, data + written, len - static_cast<uint32_t>(written));
  if (rc != QOV_O_K) {
    // Nothing waits in the queue: the caller must not take the message as sent. The copy's failure
    // is in the error information and is the result.
    DPTRC_ERR("%s: rest of %d bytes could not be queued for hdl %d (rc=%d)\n", fn,
              static_cast<int>(len - static_cast<uint32_t>(written)), pHdl->mHdl, rc);
    return rc;
  }
  // The new buffer goes between the oldest user message and the ready zone. With D and C from the
  // user and B and A ready, the list becomes D C new B A, and the sending order is A, B, new, C.
  if (b->mpNextUser != nullptr) {
    NIBUF* older = b->mpNextUser->next;
    nb->prev = b->mpNextUser;
    nb->next = older;
    b->mpNextUser->next = nb;
    if (older != nullptr) older->prev = nb;
  } else {
    // With no user zone the head is the newest ready buffer, so the new one goes in front of it.
    nb->next = b->mpOutQueue;
    nb->prev = nullptr;
    if (b->mpOutQueue != nullptr) b->mpOutQueue->prev = nb;
    b->mpOutQueue = nb;
  }
  // The ready zone was empty, so this buffer is sent next and the socket has to be watched for
  // write from now on. With older buffers ahead that is already the case.
  if (b->mpCurrOut == nullptr) {
    b->mpCurrOut = nb;
    if (NiBufISelUpdate(pHdl, b, nullptr, 0, 0) != 0) return NIEINTERN;
  }
  NI_HTRACE(pHdl, 3, "%s: put buffer %p in ready-queue for hdl %d\n", fn, static_cast<void*>(nb), pHdl->mHdl);
  NiBufIDumpOutQueue(pHdl, b, 3);
  return NIETIMEOUT;
}

// Sends the ready zone from its oldest buffer on, then what the TLS layer still holds. User
// messages are not touched. NIETIMEOUT leaves the rest in place for another call.
NI_RC NiBufISendReadyQueue(NIHDL* pHdl, NIBUFHDL* b, int timeout) {
  const char* fn = "NiBufISendReadyQueue";
  if ((pHdl->mSSLState & NI_SSL_ACTIVE) != 0) {
    // Nothing goes out through a session whose handshake is not finished: drive it first.
    const NI_RC rc = NiISSLCheckState(pHdl, fn, __LINE__);
    if (rc != QOV_O_K) {
      NI_HTRACE(pHdl, 2, "%s: SSL %s hdl %d (SSLState %x) rc %d\n", fn, rc == NIETIMEOUT ? "HS" : "error", pHdl->mHdl,
                pHdl->mSSLState, rc);
      return rc;
    }
  }
  while (b->mpCurrOut != nullptr) {
    NIBUF* cur = b->mpCurrOut;
    b->mWritable = 0;
    int written = 0;
    // The rest of a partly written framed message resumes the write's pending state (same length).
    const NI_RC rc = NiIWrite(pHdl, cur->data, cur->len, timeout, ModeInForce(b), &written);
    if (rc == NIETIMEOUT) {
      // The window shrinks from the front: after 30 of 100 bytes, data is 30 further on and 70
      // remain, so the next call goes on at the first unsent byte.
      if (written > 0) {
        cur->data += written;
        cur->len -= static_cast<uint32_t>(written);
        b->mQueueProgress = 1;
      }
      return NIETIMEOUT;
    }
    if (rc != QOV_O_K) return rc;
    b->mQueueProgress = 1;
    // Read before Unlink, which clears it, and before the buffer is freed.
    NIBUF* newer = cur->prev;
    Unlink(b, cur);
    NiBufFree(&cur);
    b->mpCurrOut = newer;
    // Reaching the oldest user message means that the ready zone is empty. mpCurrOut must not run
    // into the user zone, or messages held back by a handshake would be sent.
    if (newer == nullptr || newer == b->mpNextUser) {
      b->mpCurrOut = nullptr;
      if (NiBufISelUpdate(pHdl, b, nullptr, 0, 0) != 0) return -1;
      break;
    }
  }
  // The TLS layer can accept a buffer and still have encrypted bytes to write. Until they are out
  // the output does not count as sent.
  if ((pHdl->mSSLState & NI_SSL_UP_WRITING) == NI_SSL_UP_WRITING) {
    const NI_RC rc = NiISSLWritePending(pHdl, timeout, fn, __LINE__);
    if (rc != QOV_O_K && rc != NIETIMEOUT)
      DPTRC_INFO(1, "%s: hdl %d got invalid state from SSL layer rc = %d\n", fn, pHdl->mHdl, rc);
    return rc;
  }
  return QOV_O_K;
}

NI_RC NiBufIFinishHandshake(NIHDL* pHdl, NIBUFHDL* b, int timeout) {
  const int64_t deadline = SiDeadline(timeout);  // one end for all the waits of the call
  // The counter is not lowered here. NiBufIIn reads the peer's answers and handling these lowers
  // it. Results other than QOV_O_K go back to the caller, among them NIEACCEPT and NIEPING.
  while (b->mHandshake > 0) {
    NI_RC rc;
    // Output goes first, since the peer may be waiting for it before it answers.
    if (OutPending(pHdl, b)) {
      rc = NiBufISendReadyQueue(pHdl, b, SiTimeLeft(deadline, timeout));
    } else {
      // A complete message (or event) still waits for the user: reading on would replace it.
      if (b->mpReadyIn != nullptr) return NIETIMEOUT;
      rc = NiBufIIn(pHdl, b, SiTimeLeft(deadline, timeout));
      if (rc == NIEPING) DPTRC_WARN("%s: PONG received during handshake\n", "NiBufIFinishHandshake");
    }
    if (rc != QOV_O_K) return rc;
  }
  return QOV_O_K;
}

// Tries to send everything queued, first the ready zone, then the user messages one by one.
// QOV_O_K means that nothing is left ahead of a new message; NIETIMEOUT means that something is,
// or that a handshake still runs, so a new message has to queue up behind it.
NI_RC NiBufIEmptyOutQueue(NIHDL* pHdl, NIBUFHDL* b, int timeout) {
  const char* fn = "NiBufIEmptyOutQueue";
  const int64_t deadline = SiDeadline(timeout);  // one end for all the waits of the call
  NI_HTRACE(pHdl, 2, "%s: mHandshake %x mpCurrOut %p mpOutQueue %p mpNextUser %p\n", fn, b->mHandshake,
            static_cast<void*>(b->mpCurrOut), static_cast<void*>(b->mpOutQueue), static_cast<void*>(b->mpNextUser));
  while (b->mHandshake > 0) {
    const NI_RC rc = NiBufIFinishHandshake(pHdl, b, SiTimeLeft(deadline, timeout));
    // A taken-over handle is kept in the record for the user, so sending can go on.
    if (rc == QOV_O_K || rc == NIEACCEPT) continue;
    if (rc == NIEPING) {
      FreeIn(&b->mpReadyIn);
      // The PONG is of interest to the user, not to this call. The marker keeps the event until
      // the next NiBufIRead, which returns NIEPING for it.
      b->mpReadyIn = &NiBufEventMarker;
      return NIETIMEOUT;
    }
    return rc;
  }
  if (OutPending(pHdl, b)) {
    const NI_RC rc = NiBufISendReadyQueue(pHdl, b, SiTimeLeft(deadline, timeout));
    if (rc != QOV_O_K) return rc;
  }
  while (b->mpOutQueue != nullptr) {
    if (b->mHandshake > 0) return NIETIMEOUT;
    if (b->mpNextUser == nullptr) {
      DPTRC_ERR("%s: no more packets in user- or ready-queue?\n", fn);
      NiBufIDumpOutQueue(pHdl, b, 1);
      return NIETIMEOUT;
    }
    if (b->mFilter != nullptr && b->mFilter->out != nullptr) {
      uint8_t* out = nullptr;
      uint32_t outLen = 0;
      int done = 0;
      // The filter turns the oldest user message into the bytes to send. The message stays in the
      // user zone until done is set, so a filter that needs several rounds gets the same message
      // again.
      NI_RC rc = b->mFilter->out(pHdl, b, b->mFilterCtx, b->mpNextUser->data, b->mpNextUser->len, &out, &outLen, &done);
      if (rc != QOV_O_K) return rc;
      // A timeout here means that the output waits in the ready zone. The message is therefore
      // removed below before rc is looked at, otherwise it would be filtered and sent twice.
      rc = NiBufIPrivWrite(pHdl, b, out, outLen, SiTimeLeft(deadline, timeout));
      if (done) NiBufIRemoveFromUserQueue(pHdl, b, 0);
      if (rc != QOV_O_K) return rc;
    } else {
      // The message is moved to the ready zone before sending. If only part of it goes out, it
      // stays there as the older buffer, and a control message queued later cannot land in its
      // middle.
      NiBufIRemoveFromUserQueue(pHdl, b, 1);
      const NI_RC rc = NiBufISendReadyQueue(pHdl, b, SiTimeLeft(deadline, timeout));
      if (rc != QOV_O_K) return rc;
    }
  }
  if ((pHdl->mSSLState & NI_SSL_UP_WRITING) == NI_SSL_UP_WRITING) {
    const NI_RC rc = NiISSLWritePending(pHdl, SiTimeLeft(deadline, timeout), fn, __LINE__);
    if (rc != QOV_O_K && rc != NIETIMEOUT)
      DPTRC_INFO(1, "%s: hdl %d got invalid state from SSL layer rc = %d\n", fn, pHdl->mHdl, rc);
    return rc;
  }
  return QOV_O_K;
}

// Takes a user message whole or not at all: *pWritten is len or 0. A message that cannot leave at
// once is copied into the queue and counts as written. NIEQUE_FULL is a warning with the message
// taken, while NIETIMEOUT means that the queue had no room.
NI_RC NiBufIWrite(NIHDL* pHdl, NIBUFHDL* b, const void* data, int len, int timeout, int* pWritten) {
  const char* fn = "NiBufIWrite";
  DPTRC_INFO(3, "\n%s: start\n", fn);
  *pWritten = 0;
  if (len < 0) {
    NI_ERR_REPORT(NIEINVAL, NI_EINVAL_TEXT, "%s: parameter invalid (len < 0)", fn);
    return NIEINVAL;
  }
  NI_RC rc = NiBufICheckError(pHdl, b);
  if (rc != QOV_O_K) return rc;
  const auto* d = static_cast<const uint8_t*>(data);
  const auto n = static_cast<uint32_t>(len);
  // Older messages go first. Only with the queue empty is this one written directly.
  rc = NiBufIEmptyOutQueue(pHdl, b, timeout);
  if (rc == NIETIMEOUT) {
    rc = NiBufIAddToUserQueue(pHdl, b, d, n);
    if (rc != QOV_O_K && rc != NIEQUE_FULL) return rc;
  } else if (rc == QOV_O_K) {
    if (b->mFilter != nullptr && b->mFilter->out != nullptr) {
      uint8_t* out = nullptr;
      uint32_t outLen = 0;
      int done = 0;
      rc = b->mFilter->out(pHdl, b, b->mFilterCtx, d, n, &out, &outLen, &done);
      if (rc != QOV_O_K) return rc;
      rc = NiBufIPrivWrite(pHdl, b, out, outLen, timeout);
      if (rc != QOV_O_K && rc != NIETIMEOUT) return rc;
      rc = QOV_O_K;
      // The filter has more to do with this message, so it is queued and offered to the filter
      // again from NiBufIEmptyOutQueue.
      if (!done) {
        rc = NiBufIAddToUserQueue(pHdl, b, d, n);
        if (rc != QOV_O_K && rc != NIEQUE_FULL) return rc;
      }
    } else {
      rc = NiBufIPrivWrite(pHdl, b, d, n, timeout);
      if (rc != QOV_O_K && rc != NIETIMEOUT) return rc;
      // After a timeout the rest already waits in the ready zone, so the user sees success and
      // must not repeat the message.
      rc = QOV_O_K;
    }
  } else {
    return rc;
  }
  *pWritten = len;
  if (NiBufISelUpdate(pHdl, b, nullptr, 0, 0) != 0) return -1;
  return rc;
}

// ---------------------------------------------------------------------------------------------------
// Reading.

NI_RC NiBufIIn(NIHDL* pHdl, NIBUFHDL* b, int timeout) {
  const char* fn = "NiBufIIn";
  // After an accepted offer the next thing on the connection is a socket and not a framed message,
  // so normal reading would misread the stream.
  if (b->mStat == NI_BUFSTAT_ACCEPTING) {
    NI_RC rc = NiBufIAcceptSentHdl(pHdl, b, timeout);
    if (rc == QOV_O_K) return NIEACCEPT;
    // The offer failed here: the passing side learns why, and this side stops waiting for it.
    std::free(b->mpPassHdlData);
    b->mpPassHdlData = nullptr;
    // Takes back the step made when the offer was accepted, so that user messages can flow again.
    if (b->mHandshake > 0) --b->mHandshake;
    NiBufISetStatus(pHdl, b, NI_BUFSTAT_OK);
    NiBufISendErr(pHdl, b, 0, rc);
    // A timeout would invite the caller to wait on, but the offer is already given up, so a final
    // error is returned instead.
    return rc == NIETIMEOUT ? NIEINTERN : rc;
  }
  for (;;) {
    // Read anew in each round, because a handled message can start or end a handshake and with it
    // change the framing.
    const uint8_t mode = ModeInForce(b);
    uint8_t* into = nullptr;
    int room = 0;
    if (b->mpFragIn != nullptr) {
      // Reading goes on behind what is already there: with capacity 100 and 40 bytes collected,
      // the next byte goes to offset 40 and 60 may follow.
      into = b->mpFragIn->data + b->mpFragIn->len;
      room = static_cast<int>(b->mpFragIn->capacity - static_cast<uint32_t>(b->mpFragIn->data - b->mpFragIn->bufStart) -
                              b->mpFragIn->len);
    } else if (mode == NI_RAW_IO) {
      const bool v6 = pHdl->con.mSocket.family == SI_AF_INET6 && !NiIIsIPv4(&pHdl->con.mPeerAddr);
      // Raw data carries no length to size a buffer by, so a fixed piece is used: 1440 bytes for
      // an IPv6 peer, 1460 for others, including an IPv4 peer on an IPv6 socket.
      const uint32_t piece = v6 ? 1440 : 1460;
      NI_RC rc = NiBufICallAlloc(pHdl, b, &b->mpFragIn, piece, "NIBUF-IN");
      if (rc != QOV_O_K) return rc;
      if (NiBufISelUpdate(pHdl, b, nullptr, 0, 0) != 0) return NIEINTERN;
      into = b->mpFragIn->data;
      room = static_cast<int>(piece);
    }
    int got = 0;
    NI_RC rc = NiIRead(pHdl, into, room, timeout, mode, &got);
    // The normal start of a framed message: a read without a buffer learns the length and stops.
    // For a length of 300 a buffer of 300 is allocated and the loop reads again. With a buffer in
    // place, or in raw mode, this result makes no sense.
    if (rc == NIETOO_SMALL) {
      if (b->mpFragIn != nullptr || mode == NI_RAW_IO) {
        NI_ERR_REPORT(NIEINTERN, "internal error", "%s: NIETOO_SMALL with allocated buffer", fn);
        DPTRC_ERR("%s: NIETOO_SMALL with allocated buffer (hdl %d)\n", fn, pHdl->mHdl);
        return NIEINTERN;
      }
      const int want = pHdl->con.mPendDataLenToRead;
      // The length comes from the peer, so it is checked before memory is taken. A negative value
      // is caught by its own test, ahead of the unsigned comparison.
      if (want < 0 || static_cast<uint32_t>(want) > b->mMaxMsgLen) {
        NI_ERR_REPORT(NIETOO_BIG, "Network packet too big", "%s: message length %d exceeds max (%d)", fn, want,
                      static_cast<int>(b->mMaxMsgLen));
        char peer[160] = "-";
        NiIAddrPortText(&pHdl->con.mPeerAddr, pHdl->con.mPeerServNo, peer, sizeof(peer));
        uint16_t lp = 0;
        SiGetSockName(&pHdl->con.mSocket, nullptr, &lp);
        DPTRC_ERR("%s: invalid data (len=%d;0x%x;max=%d;hdl %d;peer=%s;local=%d)\n", fn, want,
                  static_cast<unsigned>(want), static_cast<int>(b->mMaxMsgLen), pHdl->mHdl, peer,
                  static_cast<int>(ntohs_port(lp)));
        return NIETOO_BIG;
      }
      rc = NiBufICallAlloc(pHdl, b, &b->mpFragIn, static_cast<uint32_t>(want), "NIBUF-IN");
      if (rc != QOV_O_K) return rc;
      continue;
    }
    if (rc == NIETIMEOUT) {
      if (b->mpFragIn == nullptr) return rc;
      // The part received stays in mpFragIn, and the next call goes on from there.
      b->mpFragIn->len += static_cast<uint32_t>(got);
      NI_HTRACE(pHdl, 3, "%s: NIBUF len=%d\n", fn, static_cast<int>(b->mpFragIn->len));
      return NIETIMEOUT;
    }
    if (rc != QOV_O_K) return rc;
    // A message of length zero completes without a buffer ever being asked for. An empty one is
    // allocated so that the steps below have data to point at and the user gets an empty message.
    if (b->mpFragIn == nullptr) {
      rc = NiBufICallAlloc(pHdl, b, &b->mpFragIn, 0, "NIBUF-IN");
      if (rc != QOV_O_K) return rc;
      if (NiBufISelUpdate(pHdl, b, nullptr, 0, 0) != 0) return NIEINTERN;
    }
    b->mpFragIn->len += static_cast<uint32_t>(got);
    NI_HTRACE(pHdl, 3, "%s: NIBUF len=%d\n", fn, static_cast<int>(b->mpFragIn->len));
    // With NI_ROUT_IO or raw data, control messages are left in the stream for the user, unless a
    // handshake runs or the route is not yet confirmed.
    if (b->mTalkmode == NI_MESG_IO || b->mHandshake > 0 || b->mStat == NI_BUFSTAT_CONN_WAIT) {
      int peerRc = 0;
      uint32_t mlen = b->mpFragIn->len;
      const uint8_t* m = b->mpFragIn->data;
      // Error information (not an operation code) in an NI_RTERR message, recognised before it is used up.
      const bool errInfo = mlen >= 24 && std::memcmp(m, "NI_RTERR", 9) == 0 && (m[9] <= 28 || m[10] == 0);
      rc = NiBufIProcMsg(pHdl, b, b->mpFragIn->data, &mlen, &peerRc);
      // NiBufIProcMsg sets the length to 0 for a message it used up and to 1 for a version answer,
      // which goes on to the user as a message of one byte.
      b->mpFragIn->len = mlen;
      if (rc == NIEOPCODE) {
        NiBufFree(&b->mpFragIn);
        if (NiBufISelUpdate(pHdl, b, nullptr, 0, 0) != 0) return NIEINTERN;
        // A router's error information that holds no failure code is no answer to the route: taken as
        // success it would leave a route standing that the router never confirmed.
        if (errInfo && peerRc >= 0 && b->mStat == NI_BUFSTAT_CONN_WAIT) return NIEINTERN;
        // A failure reported by the peer becomes the result. Otherwise the call succeeds with
        // mpReadyIn still empty, and NiBufIRead turns that into NIETIMEOUT.
        return peerRc != 0 ? peerRc : QOV_O_K;
      }
      if (rc == NIEPING) {
        NiBufFree(&b->mpFragIn);
        if (NiBufISelUpdate(pHdl, b, nullptr, 0, 0) != 0) return NIEINTERN;
        // On a connection waiting for its route, the PONG is the confirmation: the handle becomes
        // usable and the handshake ends instead of the event going to the user.
        if (b->mStat == NI_BUFSTAT_CONN_WAIT) {
          NiBufISetStatus(pHdl, b, NI_BUFSTAT_OK);
          return NiBufISetHS(pHdl, b, 0);
        }
        return NIEPING;
      }
      if (rc != QOV_O_K) {
        DPTRC_ERR("%s: NiBufIProcMsg failed (rc=%d)\n", fn, rc);
        // The message is used up either way: the next read starts with the next message.
        NiBufFree(&b->mpFragIn);
        return rc;
      }
      // Before the route is confirmed only control messages may arrive; user data at this point
      // breaks the protocol.
      if (b->mStat == NI_BUFSTAT_CONN_WAIT) {
        NI_ERR_REPORT(NIEINTERN, "internal error", "%s: invalid data received", fn);
        DPTRC_ERR("%s: invalid data received (hdl %d;len=%d;msg=%d)\n", fn, pHdl->mHdl,
                  static_cast<int>(b->mpFragIn->len), pHdl->con.mMsgsRead);
        return NIEINTERN;
      }
    }
    if (b->mFilter != nullptr && b->mFilter->in != nullptr) {
      const NIBUF* f = b->mpFragIn;
      const bool ping = f->len == 8 && std::memcmp(f->data, kPing, 8) == 0;
      const bool rterr = f->len >= 24 && std::memcmp(f->data, "NI_RTERR", 9) == 0;
      // With NI_ROUT_IO these messages were not handled above. They go round the filter unchanged,
      // so that the user can recognise them.
      if (b->mTalkmode == NI_ROUT_IO && (ping || rterr)) {
        NI_HTRACE(pHdl, 3, ping ? "%s: NI_PING detected on hdl %d\n" : "%s: error message detected on hdl %d\n", fn,
                  pHdl->mHdl);
      } else {
        uint8_t* out = nullptr;
        uint32_t outLen = 0;
        rc = b->mFilter->in(pHdl, b, b->mFilterCtx, f->data, f->len, timeout, &out, &outLen);
        // The filter kept the message for itself, so there is nothing for the user yet and reading
        // goes on with the next one.
        if (rc == NIEOPCODE) {
          NiBufFree(&b->mpFragIn);
          continue;
        }
        if (rc != QOV_O_K) return rc;
        // Output that lies inside the fragment only moves its window; output from elsewhere is
        // copied.
        rc = NiBufICopyTo(pHdl, b, &b->mpFragIn, out, outLen);
        if (rc != QOV_O_K) return rc;
      }
    }
    break;
  }
  // A message still waiting in mpReadyIn is dropped here, so a caller that must keep it, like
  // NiBufIFinishHandshake, has to look first. The fragment changes its owner and must be cleared
  // below.
  FreeIn(&b->mpReadyIn);
  b->mpReadyIn = b->mpFragIn;
  b->mpFragIn = nullptr;
  NI_HTRACE(pHdl, 3, "%s: packet complete for hdl %d\n", fn, pHdl->mHdl);
  return QOV_O_K;
}

// Reads one message while output is pending without letting the two block each other: the poll
// waits for both directions, and queued data leaves whenever the socket takes it. Without pending
// output NiBufIIn does the waiting by itself.
NI_RC NiBufITryToRead(NIHDL* pHdl, NIBUFHDL* b, int timeout) {
  const char* fn = "NiBufITryToRead";
  const int64_t deadline = SiDeadline(timeout);  // one end for all the waits of the call
  while (OutPending(pHdl, b)) {
    NiPollFd pfd{pHdl->con.mSocket.socketNo, static_cast<int16_t>(0x300 | 0x10), 0};
    const NI_RC rc = NiIPoll(&pfd, SiTimeLeft(deadline, timeout));
    if (rc != QOV_O_K) return rc;
    // Bits 1, 2 and 4 were not asked for but end the loop like data, so that the read below finds
    // out what happened to the socket.
    const bool readable = (pfd.revents & (0x300 | 1 | 2 | 4)) != 0;
    if ((pfd.revents & 0x10) != 0) {
      // The poll has done the waiting, so this sends only what fits now. A timeout leaves the rest
      // for the next round.
      const NI_RC e = NiBufIEmptyOutQueue(pHdl, b, 0);
      if (e != QOV_O_K && e != NIETIMEOUT) {
        DPTRC_ERR("%s: NiBufIEmptyOutQueue failed (rc=%d)\n", fn, e);
        return e;
      }
    }
    if (readable) break;
  }
  return NiBufIIn(pHdl, b, SiTimeLeft(deadline, timeout));
}

// Gives the user at most one message a call. If the buffer is too small, the part that fits is
// copied, NIETOO_SMALL is returned and the rest stays for the next call. Saved errors and events
// come before data.
NI_RC NiBufIRead(NIHDL* pHdl, NIBUFHDL* b, void* buffer, int len, int timeout, int* pRead) {
  const char* fn = "NiBufIRead";
  DPTRC_INFO(3, "\n%s starting\n", fn);
  *pRead = 0;
  if (len < 0) {
    NI_ERR_REPORT(NIEINVAL, NI_EINVAL_TEXT, "%s: parameter invalid (len < 0)", fn);
    return NIEINVAL;
  }
  NI_RC rc = NiBufICheckError(pHdl, b);
  if (rc != QOV_O_K) return rc;
  if (b->mpReadyIn == &NiBufEventMarker) {
    // The marker stays as long as the handle waits, so each read says NIEACCEPT until
    // NiBufITakeAcceptedHdl fetches it. The other event, a PONG, is reported once.
    if (b->mpAcceptedHdl != nullptr) return NIEACCEPT;
    b->mpReadyIn = nullptr;
    const int r = NiBufISelUpdate(pHdl, b, nullptr, 0, 0);
    if (r != 0) DPTRC_ERR("%s: NiBufISelUpdate failed (rc=%d)\n", fn, r);
    return NIEPING;
  }
  if (b->mpReadyIn == nullptr) {
    rc = NiBufITryToRead(pHdl, b, timeout);
    if (rc != QOV_O_K) return rc;
    // The read handled a control message and left nothing for the user.
    if (b->mpReadyIn == nullptr) return NIETIMEOUT;
    // The inner call ends at the marker test above, so this goes one level deep.
    if (b->mpReadyIn == &NiBufEventMarker) return NiBufIRead(pHdl, b, buffer, len, 0, pRead);
  }
  NIBUF* m = b->mpReadyIn;
  const uint32_t n = m->len < static_cast<uint32_t>(len) ? m->len : static_cast<uint32_t>(len);
  if (n > 0) std::memcpy(buffer, m->data, n);
  *pRead = static_cast<int>(n);
  // A message of 100 bytes read with len 60 gives 60 and NIETOO_SMALL; the next call gets the
  // other 40 and ends here. An empty message also ends here, with *pRead at 0.
  if (n == m->len) {
    NiBufFree(&b->mpReadyIn);
    const int r = NiBufISelUpdate(pHdl, b, nullptr, 0, 0);
    if (r != 0) DPTRC_ERR("%s: NiBufISelUpdate failed (rc=%d)\n", fn, r);
    return QOV_O_K;
  }
  NI_HTRACE(pHdl, 3, "%s: NIBUF len=%d\n", fn, static_cast<int>(m->len));
  NI_ERR_REPORT(NIETOO_SMALL, NI_EINVAL_TEXT, "%s: buffer too small (%d<%d)", fn, len, static_cast<int>(m->len));
  m->data += n;
  m->len -= n;
  return NIETOO_SMALL;
}

NI_RC NiBufICheck(NIHDL* pHdl, NIBUFHDL* b, int timeout, int* pLen, int mode) {
  DPTRC_INFO(2, "NiBufICheck: mode %x hdl %d\n", mode, pHdl->mHdl);
  // Mode 1 asks whether a message can be read; other modes push the queued output and report no
  // length.
  if (mode != 1) {
    if (pLen != nullptr) *pLen = 0;
    return NiBufIEmptyOutQueue(pHdl, b, timeout);
  }
  // A complete message is left where it is. Reading goes on only for a begun fragment or when
  // nothing waits.
  if (b->mpFragIn != nullptr || b->mpReadyIn == nullptr) {
    const NI_RC rc = NiBufITryToRead(pHdl, b, timeout);
    if (rc != QOV_O_K && rc != NIETIMEOUT) return rc;
  }
  // The event marker carries no data and does not count as a message. While one is still
  // incomplete, *pLen holds the bytes collected so far and the result is NIETIMEOUT.
  const bool ready = b->mpReadyIn != nullptr && b->mpReadyIn != &NiBufEventMarker;
  if (pLen != nullptr)
    *pLen = ready                    ? static_cast<int>(b->mpReadyIn->len)
            : b->mpFragIn != nullptr ? static_cast<int>(b->mpFragIn->len)
                                     : 0;
  return ready ? QOV_O_K : NIETIMEOUT;
}

// ---------------------------------------------------------------------------------------------------
// Control messages.

NI_RC NiBufISendMsg2(NIHDL* pHdl, NIBUFHDL* b, int timeout, int rc, int opCode, const uint8_t* data, uint32_t dataLen) {
  const char* fn = "NiBufISendMsg2";
  char* area = nullptr;
  int infoLen = 0;
  // The message carries the current error information as its text, so that has to be set first.
  // NiBufISendMsg sets its own for this purpose.
  const int arc = ErrGetAttr(&area, &infoLen);
  if (arc != 0 || infoLen <= 0) {
    const int code = arc != 0 ? arc : -2;
    NI_ERR_REPORT(NIEINTERN, "internal error", "%s: ErrGetAttr failed (rc=%d)", fn, code);
    DPTRC_ERR("%s: ErrGetAttr failed (rc=%d) for hdl %d\n", fn, code, pHdl->mHdl);
    return NIEINTERN;
  }
  // Layout: name with its zero in bytes 0 to 8, version at 9, operation code at 10, rc at 12, text
  // length L at 16, text from 20, then the data and four zero bytes. A text of 80 with 4 bytes of
  // data puts the data at 100 and makes 108 in total. The text takes one byte a character, so the
  // block is large enough.
  const size_t size = 24 + static_cast<size_t>(dataLen) + 2 * static_cast<size_t>(infoLen);
  auto* msg = static_cast<uint8_t*>(std::calloc(1, size));
  if (msg == nullptr) {
    NI_ERR_REPORT(NIEINTERN, "internal error", "%s: malloc failed for %d bytes", fn, static_cast<int>(size));
    DPTRC_ERR("%s: malloc failed for %d bytes (hdl %d)\n", fn, static_cast<int>(size), pHdl->mHdl);
    return NIEINTERN;
  }
  // Eight characters are copied; the zero after them comes from calloc and belongs to the name,
  // since receivers compare nine bytes.
  std::memcpy(msg, "NI_RTERR", 8);
  msg[9] = static_cast<uint8_t>(NI_VERSION);
  msg[10] = static_cast<uint8_t>(opCode);
  PutBE32(msg + 12, static_cast<uint32_t>(rc));
  uint32_t L = 0;
  for (int i = 0; i < infoLen; ++i) {
    const auto c = static_cast<uint8_t>(area[i]);
    // Bytes above 0x7F depend on the sender's code page, so each goes out as '#' and the text
    // stays plain ASCII.
    msg[20 + L++] = c > 0x7F ? static_cast<uint8_t>('#') : c;
  }
  PutBE32(msg + 16, L);
  if (dataLen > 0) std::memcpy(msg + 20 + L, data, dataLen);
  ErrClear();  // sending uses the information up
  uint32_t total = 24 + L + dataLen;
  // A version question or answer needs the header alone. The text length is set to zero and the
  // first text bytes, which now fall into the closing four, are cleared.
  if ((opCode == 1 || opCode == 2) && dataLen == 0) {
    PutBE32(msg + 16, 0);
    std::memset(msg + 20, 0, 4);
    total = 24;
  }
  NI_RC wrc;
  if (b != nullptr) {
    // Raw data has no message bounds, so the peer could not tell this message from the stream.
    // During a handshake the framing is on and sending works.
    if (b->mHandshake == 0 && b->mTalkmode == NI_RAW_IO) {
      std::free(msg);
      NI_ERR_REPORT(NIEINVAL, NI_EINVAL_TEXT, "%s: invalid talkmode of hdl %d", fn, pHdl->mHdl);
      DPTRC_ERR("%s: invalid talkmode of hdl %d\n", fn, pHdl->mHdl);
      return NIEINVAL;
    }
    wrc = NiBufIPrivWrite(pHdl, b, msg, total, timeout);
    // The rest is queued ahead of the user messages, which is as good as sent for the caller.
    if (wrc == NIETIMEOUT) wrc = QOV_O_K;
  } else {
    // Without a buffered mode there is no queue: the message is written framed, and a timeout is a
    // failure.
    int w = 0;
    wrc = NiIWrite(pHdl, msg, total, timeout, NI_MESG_IO, &w);
  }
  std::free(msg);
  if (wrc != QOV_O_K) {
    DPTRC_ERR("%s: send for hdl %d failed (rc=%d)\n", fn, pHdl->mHdl, wrc);
    return wrc;
  }
  return QOV_O_K;
}

NI_RC NiBufISendErr(NIHDL* pHdl, NIBUFHDL* b, int timeout, int rc) {
  const char* fn = "NiBufISendErr";
  char* area = nullptr;
  int len = 0;
  // Without error information NiBufISendMsg2 would refuse, so an internal error is recorded to
  // have something to send.
  if (ErrGetAttr(&area, &len) != 0 || len <= 0) {
    NI_ERR_REPORT(NIEINTERN, "internal error", "%s: error in hdl %d", fn, pHdl->mHdl);
    DPTRC_ERR("%s: no errInfo set for hdl %d\n", fn, pHdl->mHdl);
  }
  // A handle with a saved error takes no more output; skipping the message counts as success.
  if (b != nullptr && b->mStat == NI_BUFSTAT_ERR) {
    NI_HTRACE(pHdl, 2, "%s: hdl %d already in Error state, skip sending errinfo\n", fn, pHdl->mHdl);
    return QOV_O_K;
  }
  NI_HTRACE(pHdl, 2, "%s: send ni-error rc %d to hdl %d\n", fn, rc, pHdl->mHdl);
  return NiBufISendMsg2(pHdl, b, timeout, rc, 0, nullptr, 0);
}

// Operation codes travel in the form of an error message. A receiver that knows the code ignores
// rc and text; one that takes it for error information reads "invalid client version". The call
// replaces the current error information, and sending then clears it.
NI_RC NiBufISendMsg(NIHDL* pHdl, NIBUFHDL* b, int timeout, int opCode, const uint8_t* data, uint32_t dataLen) {
  const char* fn = "NiBufISendMsg";
  ErrSetText(NI_COMPONENT, NI_VERSION, __FILE__, __LINE__, "%s", NIEVERSION, "%s: local hdl %d",
             "invalid client version", fn, pHdl->mHdl);
  NI_HTRACE(pHdl, 2, "%s: send opCode %d to hdl %d (dataLen=%d)\n", fn, opCode, pHdl->mHdl, static_cast<int>(dataLen));
  return NiBufISendMsg2(pHdl, b, timeout, NIEVERSION, opCode, data, dataLen);
}

// Sorts a received message. QOV_O_K leaves it to the user, NIEOPCODE says that it was used up,
// NIEPING reports an awaited PONG, and other results are failures. *pPeerRc is set only from the
// peer's error information, so after NIEOPCODE the caller has to look at it too. b may be null for
// a handle without the buffered mode.
NI_RC NiBufIProcMsg(NIHDL* pHdl, NIBUFHDL* b, uint8_t* msg, uint32_t* pLen, int* pPeerRc) {
  const char* fn = "NiBufIProcMsg";
  *pPeerRc = 0;
  const uint32_t len = *pLen;
  // A reply written now must not land inside a message that is partly written on an unbuffered handle.
  const bool halfWritten = b == nullptr && pHdl->con.mPendDataLenToWrite > 0;
  if (len == 8) {
    if (std::memcmp(msg, kPing, 8) == 0) {
      *pLen = 0;
      NI_HTRACE(pHdl, 2, "%s: hdl %d received NI_PING, reply NI_PONG\n", fn, pHdl->mHdl);
      if (halfWritten) {
        DPTRC_WARN("%s: hdl %d mPendDataLenToWrite > 0 (%d), do not send PONG\n", fn, pHdl->mHdl,
                   pHdl->con.mPendDataLenToWrite);
        return NIEOPCODE;
      }
      const NI_RC rc = NiICheck(pHdl);
      if (rc != QOV_O_K) {
        DPTRC_ERR("%s: NiICheck failed (rc=%d)\n", fn, rc);
        return rc;
      }
      return NIEOPCODE;
    }
    if (std::memcmp(msg, kPong, 8) == 0) {
      *pLen = 0;
      // With mPingCheck at 1 somebody waits for this PONG and the check ends; at 2 the answers are
      // only counted; otherwise it is swallowed.
      if (pHdl->con.mPingCheck == 1) {
        NI_HTRACE(pHdl, 2, "%s: hdl %d received NI_PONG, check o.k.\n", fn, pHdl->mHdl);
        pHdl->con.mPingCheck = 0;
        return NIEPING;
      }
      if (pHdl->con.mPingCheck == 2) {
        ++pHdl->con.mWaitCount;
        NI_HTRACE(pHdl, 2, "%s: hdl %d received NI_PONG: wait_count: %d\n", fn, pHdl->mHdl, pHdl->con.mWaitCount);
        return NIEOPCODE;
      }
      NI_HTRACE(pHdl, 2, "%s: hdl %d received NI_PONG\n", fn, pHdl->mHdl);
      return NIEOPCODE;
    }
    return QOV_O_K;
  }
  if (len < 24 || std::memcmp(msg, "NI_RTERR", 9) != 0) return QOV_O_K;
  DPTRC_INFO(3, "%s: message detected\n", fn);
  const uint32_t L = GetBE32(msg + 16);
  // L comes from the peer and is checked before it serves as an offset. len is at least 24 here,
  // so the subtraction cannot wrap. A message that contradicts itself is passed on as user data.
  if (L > len - 24) {
    DPTRC_ERR("%s: invalid error-msg received (%d>%d)\n", fn, static_cast<int>(L), static_cast<int>(len - 24));
    return QOV_O_K;
  }
  const uint8_t version = msg[9];
  const uint8_t opCode = msg[10];
  // Up to version 28 the byte at 10 is not read as an operation code, and the message is handled
  // as error information.
  if (version > 28 && opCode != 0) {
    *pLen = 0;
    // The data length is what remains after header, text and the closing four bytes: 108 - 80 - 24
    // gives 4.
    const uint32_t D = len - L - 24;
    NI_HTRACE(pHdl, 2, "%s: hdl %d processing opcode %d (len=%d; vers=%d)\n", fn, pHdl->mHdl, opCode,
              static_cast<int>(D), version);
    // Code 1 asks for the version. The answer with code 2 needs no data, because each such message
    // has the version in byte 9.
    if (opCode == 1) {
      if (halfWritten) {
        DPTRC_WARN("%s: hdl %d mPendDataLenToWrite > 0 (%d), do not send VERSION\n", fn, pHdl->mHdl,
                   pHdl->con.mPendDataLenToWrite);
        return NIEOPCODE;
      }
      const NI_RC rc = NiBufISendMsg(pHdl, b, 0, 2, nullptr, 0);
      if (rc != QOV_O_K) {
        DPTRC_ERR("%s: NiBufISendMsg failed (rc=%d)\n", fn, rc);
        return rc;
      }
      return NIEOPCODE;
    }
    if (opCode == 2) {
      // An answer somebody asked for is cut down to one byte, the version, and goes to the user as
      // a message. Clearing the flag makes sure that a later, unrequested answer is swallowed.
      if (pHdl->con.mVersionWanted == 1) {
        msg[0] = version;
        *pLen = 1;
        pHdl->con.mVersionWanted = 0;
        return QOV_O_K;
      }
      return NIEOPCODE;
    }
    // The steps keep their state in the buffered record, so without one these codes end up as
    // unknown.
    if (b != nullptr && (opCode == kOpPassPid || opCode == kOpPassTaken || opCode == kOpPassOffer))
      return NiBufIPassStep(pHdl, b, opCode, msg + 20 + L, D);
    if (b != nullptr && ni_buf_opcode_hook != nullptr) {
      const NI_RC hrc = ni_buf_opcode_hook(pHdl, b, opCode, 0, msg + 20 + L, D);
      if (hrc != NIEINVAL) return hrc;
    }
    NI_ERR_REPORT(NIEVERSION, "invalid client version", "%s: unknown opcode %d received", fn, opCode);
    DPTRC_ERR("%s: unknown opcode %d received (hdl %d)\n", fn, opCode, pHdl->mHdl);
    if (halfWritten) {
      DPTRC_WARN("%s: hdl %d mPendDataLenToWrite > 0 (%d), do not send ERROR-INFO\n", fn, pHdl->mHdl,
                 pHdl->con.mPendDataLenToWrite);
      return NIEOPCODE;
    }
    // The peer learns that its code is not known here. The text sent is the error recorded just
    // above, and the connection stays in use.
    const NI_RC rc = NiBufISendErr(pHdl, b, 0, NIEVERSION);
    if (rc != QOV_O_K) {
      DPTRC_ERR("%s: NiBufISendErr failed (rc=%d)\n", fn, rc);
      return NIEINTERN;
    }
    return NIEOPCODE;
  }
  *pLen = 0;
  // The peer's text is taken over first, so the error information matches the code that the caller
  // finds in *pPeerRc.
  ErrCpNetToInt(msg + 20, static_cast<int>(L));
  *pPeerRc = static_cast<int>(GetBE32(msg + 12));
  DPTRC_ERR("%s: hdl %d received rc=%d (%s) from peer\n", fn, pHdl->mHdl, *pPeerRc, NiIErrorName(*pPeerRc));
  return NIEOPCODE;
}

// ---------------------------------------------------------------------------------------------------
// Handle passing to a process on this host: the descriptor travels over the local connection.

NI_RC NiBufISendSocket(NIHDL* pHdl, NIBUFHDL* b, SI_SOCK* pSock, int pid) {
  const char* fn = "NiBufISendSocket";
  (void)pid;  // the descriptor is duplicated into whichever process receives it
  SI_RC src;
  // A signal that interrupts the call is no failure, so it is repeated.
  do {
    src = SiSendSocket(&pHdl->con.mSocket, pSock);
  } while (src == SI_EINTR);
  if (src == SI_OK) return QOV_O_K;
  // A failed socket ends the whole passing: the three steps taken in NiBufIStartPassHdl are undone
  // and the connection is usable again.
  b->mpPassHdl = nullptr;
  NiBufISetStatus(pHdl, b, NI_BUFSTAT_OK);
  if (b->mHandshake > 0) --b->mHandshake;
  NI_ERR_REPORT(NIEINTERN, "internal error", "%s: SiSendSocket failed (sirc=%d) for sock %d over hdl %d", fn, src,
                static_cast<int>(pSock->socketNo), pHdl->mHdl);
  DPTRC_ERR("%s: SiSendSocket failed (sirc=%d) for sock %d over hdl %d\n", fn, src, static_cast<int>(pSock->socketNo),
            pHdl->mHdl);
  return NIEINTERN;
}

// Sends the offer and waits in the state SENDING for the peer's process id. It works only over a
// Unix domain socket, the kind that can carry a descriptor, and for one handle at a time. pPass is
// kept by pointer, so it must stay open until the peer reports the take-over.
NI_RC NiBufIStartPassHdl(NIHDL* pHdl, NIBUFHDL* b, NIHDL* pPass) {
  const char* fn = "NiBufIStartPassHdl";
  if (b->mStat != NI_BUFSTAT_OK || b->mpPassHdl != nullptr || pHdl->con.mSocket.family != SI_AF_UNIX ||
      (pPass->mType & 0x0F) == 2) {
    NI_ERR_REPORT(NIEINVAL, NI_EINVAL_TEXT, "%s: hdl %d cannot pass hdl %d now", fn, pHdl->mHdl, pPass->mHdl);
    DPTRC_ERR("%s: hdl %d cannot pass hdl %d now\n", fn, pHdl->mHdl, pPass->mHdl);
    return NIEINVAL;
  }
  uint8_t d[pass_offer::kSize] = {};
  d[pass_offer::kTypeOffset] = pPass->mType;
  d[pass_offer::kBlockModeOffset] = pPass->mBlockMode;
  d[pass_offer::kSocketCountOffset] = 1;
  if (pPass->mBufHdl != nullptr) {
    d[pass_offer::kTalkModeOffset] = pPass->mBufHdl->mTalkmode;
    d[pass_offer::kBufferedOffset] = 1;
  }
  // A listen handle can have a local and a network socket. With both open the count is 2, and the
  // receiver waits for just as many.
  if (pPass->mType == NI_LISTEN)
    d[pass_offer::kSocketCountOffset] =
        static_cast<uint8_t>((pPass->lis.mUdsSock.socketNo != NI_INVALID_SOCK ? 1 : 0) +
                             (pPass->lis.mListenSock.socketNo != NI_INVALID_SOCK ? 1 : 0));
  // Sent before the state changes, so a failed offer leaves the handle as it was.
  const NI_RC rc = NiBufISendMsg(pHdl, b, 0, kOpPassOffer, d, sizeof(d));
  if (rc != QOV_O_K) return rc;
  NiBufISetStatus(pHdl, b, NI_BUFSTAT_SENDING);
  b->mpPassHdl = pPass;
  // Holds back user messages until NiBufIPassStep sees the take-over, so that they do not mix with
  // the sockets on the same connection.
  ++b->mHandshake;
  return QOV_O_K;
}

// Handles the three messages of a passing on both sides. The receiver gets the offer, answers with
// its process id and turns to ACCEPTING; the sender gets the id and sends the sockets, then gets
// the take-over and lets go of the handle. Each step checks the state first, so a message out of
// order is refused. NIEOPCODE is the good result.
NI_RC NiBufIPassStep(NIHDL* pHdl, NIBUFHDL* b, int opCode, const uint8_t* data, uint32_t dataLen) {
  const char* fn = "NiBufIProcMsg";
  if (opCode == kOpPassOffer) {
    if (b->mStat != NI_BUFSTAT_OK || b->mpAcceptedHdl != nullptr || b->mpPassHdlData != nullptr ||
        dataLen != pass_offer::kSize) {
      NI_ERR_REPORT(NIEINTERN, "internal error", "%s: invalid internal state (hdl %d;%d;%p;%p;%d)", fn, pHdl->mHdl,
                    b->mStat, static_cast<void*>(b->mpAcceptedHdl), static_cast<void*>(b->mpPassHdlData),
                    static_cast<int>(dataLen));
      DPTRC_ERR("%s: invalid internal state (hdl %d;%d;%p;%p;%d)\n", fn, pHdl->mHdl, b->mStat,
                static_cast<void*>(b->mpAcceptedHdl), static_cast<void*>(b->mpPassHdlData), static_cast<int>(dataLen));
      return NIEINTERN;
    }
    const int32_t pid = PlatProcessId();
    uint8_t pidBytes[kPassPidSize];
    static_assert(sizeof(pid) == kPassPidSize);
    std::memcpy(pidBytes, &pid, kPassPidSize);
    const NI_RC rc = NiBufISendMsg(pHdl, b, 0, kOpPassPid, pidBytes, kPassPidSize);
    if (rc != QOV_O_K) {
      DPTRC_ERR("%s: NiBufISendMsg failed (rc=%d)\n", fn, rc);
      return rc;
    }
    b->mpPassHdlData = static_cast<uint8_t*>(std::malloc(pass_offer::kSize));
    if (b->mpPassHdlData == nullptr) {
      const int size = static_cast<int>(pass_offer::kSize);
      NI_ERR_REPORT(NIEINTERN, "internal error", "%s: malloc failed for %d bytes (hdl %d)", fn, size, pHdl->mHdl);
      DPTRC_ERR("%s: malloc failed for %d bytes (hdl %d) errno %d\n", fn, size, pHdl->mHdl, errno);
      return NIEINTERN;
    }
    // Copied because data points into the receive buffer, which NiBufIIn frees after this call.
    std::memcpy(b->mpPassHdlData, data, pass_offer::kSize);
    // From this status on NiBufIIn hands the next read to NiBufIAcceptSentHdl, which lowers the
    // counter again when the sockets have arrived.
    NiBufISetStatus(pHdl, b, NI_BUFSTAT_ACCEPTING);
    ++b->mHandshake;
    return NIEOPCODE;
  }
  if (opCode == kOpPassPid) {
    if (b->mStat != NI_BUFSTAT_SENDING || b->mpPassHdl == nullptr || dataLen < kPassPidSize) {
      const int need = static_cast<int>(kPassPidSize);
      NI_ERR_REPORT(NIEINTERN, "internal error", "%s: invalid internal state (hdl %d;%d;%p;%d<%d)", fn, pHdl->mHdl,
                    b->mStat, static_cast<void*>(b->mpPassHdl), static_cast<int>(dataLen), need);
      DPTRC_ERR("%s: invalid internal state (hdl %d;%d;%p;%d<%d)\n", fn, pHdl->mHdl, b->mStat,
                static_cast<void*>(b->mpPassHdl), static_cast<int>(dataLen), need);
      return NIEINTERN;
    }
    int32_t pid = 0;
    std::memcpy(&pid, data, kPassPidSize);
    NIHDL* h = b->mpPassHdl;
    NI_HTRACE(pHdl, 2, "%s: sending hdl %d over hdl %d to pid %d\n", fn, h->mHdl, pHdl->mHdl, pid);
    NI_RC rc = QOV_O_K;
    if (h->mType == NI_LISTEN) {
      if (h->lis.mUdsSock.socketNo != NI_INVALID_SOCK) rc = NiBufISendSocket(pHdl, b, &h->lis.mUdsSock, pid);
      // The second socket follows only if the first one went out. The receiver tells the two apart
      // by their family, not by their order.
      if (rc == QOV_O_K && h->lis.mListenSock.socketNo != NI_INVALID_SOCK)
        rc = NiBufISendSocket(pHdl, b, &h->lis.mListenSock, pid);
    } else if ((h->mType & 0x0F) == 2) {
      NI_ERR_REPORT(NIEINVAL, NI_EINVAL_TEXT, "%s: invalid type of hdl %d", fn, h->mHdl);
      DPTRC_ERR("%s: invalid type of hdl %d\n", fn, h->mHdl);
      return NIEINVAL;
    } else {
      rc = NiBufISendSocket(pHdl, b, &h->con.mSocket, pid);
    }
    if (rc != QOV_O_K) return rc;
    NI_HTRACE(pHdl, 3, "%s: sent hdl %d successfully\n", fn, h->mHdl);
    // The status stays at SENDING and the handle is kept, since only the peer's report proves the
    // take-over.
    return NIEOPCODE;
  }
  // kOpPassTaken: the peer took the handle over.
  if (b->mStat != NI_BUFSTAT_SENDING || b->mpPassHdl == nullptr) {
    NI_ERR_REPORT(NIEINTERN, "internal error", "%s: invalid internal state (hdl %d;%d;%p)", fn, pHdl->mHdl, b->mStat,
                  static_cast<void*>(b->mpPassHdl));
    DPTRC_ERR("%s: invalid internal state (hdl %d;%d;%p)\n", fn, pHdl->mHdl, b->mStat,
              static_cast<void*>(b->mpPassHdl));
    return NIEINTERN;
  }
  NIHDL* h = b->mpPassHdl;
  if (h->mBufHdl != nullptr) {
    // The local handle still exists but its connection now lives in the other process. The saved
    // NIEPASSED tells its user so at the next call, and ErrClear keeps that error from showing up
    // on this connection.
    NI_ERR_REPORT(NIEPASSED, "Handle passed to other process", "%s:  passed by hdl %d", fn, pHdl->mHdl);
    const int r = NiBufISetError(h, h->mBufHdl, NIEPASSED);
    if (r != NIEPASSED) {
      DPTRC_ERR("%s: NiBufISetError failed (rc=%d)\n", fn, r);
      return r;
    }
    ErrClear();
  }
  b->mpPassHdl = nullptr;
  NiBufISetStatus(pHdl, b, NI_BUFSTAT_OK);
  // Matches the step in NiBufIStartPassHdl and lets user messages go again.
  if (b->mHandshake > 0) --b->mHandshake;
  return NIEOPCODE;
}

// Builds a handle from the stored offer and the sockets that follow it, and parks it in
// mpAcceptedHdl for the user. On failure only the new handle is closed here; NiBufIIn drops the
// offer and resets the status.
NI_RC NiBufIAcceptSentHdl(NIHDL* pHdl, NIBUFHDL* b, int timeout) {
  const char* fn = "NiBufIAcceptSentHdl";
  if (b->mpAcceptedHdl != nullptr) {
    NI_ERR_REPORT(NIEINTERN, "internal error", "%s: mpAcceptedHdl != NULL for hdl %d", fn, pHdl->mHdl);
    DPTRC_ERR("%s: mpAcceptedHdl != NULL for hdl %d\n", fn, pHdl->mHdl);
    return NIEINTERN;
  }
  if (b->mpPassHdlData == nullptr) {
    NI_ERR_REPORT(NIEINTERN, "internal error", "%s: mpPassHdlData = NULL for hdl %d", fn, pHdl->mHdl);
    DPTRC_ERR("%s: mpPassHdlData = NULL for hdl %d\n", fn, pHdl->mHdl);
    return NIEINTERN;
  }
  const uint8_t* d = b->mpPassHdlData;
  const bool listen = d[pass_offer::kTypeOffset] == NI_LISTEN;
  NIHDL* nh = nullptr;
  NI_RC rc = NiICreateHandle(&nh, listen ? NI_INITIAL_LIS : NI_INITIAL_CON);
  if (rc != QOV_O_K) {
    DPTRC_ERR("%s: NiICreateHandle failed (rc=%d)\n", fn, rc);
    return rc;
  }
  // From here on each failure has to close the new handle, along with the sockets it has received
  // so far.
  auto fail = [&](NI_RC r) {
    NiICloseHandle(nh, 1);
    return r;
  };
  const int count = d[pass_offer::kSocketCountOffset];
  // A connection travels as one socket; a listen handle as one or two.
  if (count < 1 || count > 2 || (!listen && count != 1)) {
    NI_ERR_REPORT(NIEINTERN, "internal error", "%s: noOfSockets = %d for hdl %d", fn, count, pHdl->mHdl);
    DPTRC_ERR("%s: noOfSockets = %d for hdl %d\n", fn, count, pHdl->mHdl);
    return fail(NIEINTERN);
  }
  int wait = timeout;
  for (int i = 0; i < count; ++i) {
    // The first socket gets the caller's wait, a second at least 500, because it follows right
    // behind: with timeout 0 the waits are 0 and then 500.
    if (i > 0 && (wait < 500)) wait = 500;
    rc = NiIPeek(pHdl, 1, wait);
    if (rc != QOV_O_K) {
      DPTRC_ERR("%s: NiIPeek failed (rc=%d)\n", fn, rc);
      return fail(rc);
    }
    SI_SOCK ns{};
    ns.socketNo = NI_INVALID_SOCK;
    SI_RC src;
    do {
      src = SiRecvSocket(&pHdl->con.mSocket, &ns);
    } while (src == SI_EINTR);
    if (src != SI_OK) {
      rc = NiIMapSiError(src, SI_FC_RECVSOCKET, pHdl, &pHdl->con.mSocket, pHdl->con.mSocket.lastError, nullptr, nullptr,
                         nullptr, fn, __FILE__, __LINE__, 1);
      return fail(rc);
    }
    // Stored in the new handle at once, so that a later failure closes it together with the
    // handle.
    if (!listen)
      nh->con.mSocket = ns;
    else if (ns.family == SI_AF_UNIX)
      nh->lis.mUdsSock = ns;
    else
      nh->lis.mListenSock = ns;
  }
  nh->mTrace = pHdl->mTrace;
  rc = NiIBlockMode(nh, d[pass_offer::kBlockModeOffset], 0);
  if (rc != QOV_O_K) {
    DPTRC_ERR("%s: NiIBlockMode failed (rc=%d)\n", fn, rc);
    return fail(rc);
  }
  NiISetState(nh, d[pass_offer::kTypeOffset], fn);
  const bool buffered = d[pass_offer::kBufferedOffset] == 1;
  if (listen) {
    // A listen handle gets no record of its own, only the function that sets up the buffered mode.
    if (buffered) nh->lis.mAcceptBufInit = reinterpret_cast<void*>(&NiBufIHdlInit);
    NI_HTRACE(pHdl, 2, "%s: hdl %d accepted listen hdl %d\n", fn, pHdl->mHdl, nh->mHdl);
  } else {
    if (buffered) {
      // The record is new, not passed along: queue lengths, allocator and message limit start from
      // their defaults. Only the talk mode comes from the offer, and it goes through the parameter
      // function so that an invalid value is refused.
      rc = NiBufIHdlInit(nh);
      if (rc != QOV_O_K) {
        DPTRC_ERR("%s: NiBufIHdlInit failed (rc=%d)\n", fn, rc);
        return fail(rc);
      }
      NI_PARAM_DATA p{};
      p.param = NI_TALKMODE;
      p.datatype = NI_DT_RAW;
      p.value.raw_val = d[pass_offer::kTalkModeOffset];
      int handled = 0;
      rc = NiBufISetHdlParam(nh, nh->mBufHdl, &p, &handled);
      if (rc != QOV_O_K || !handled) {
        DPTRC_ERR("%s: NiBufISetParam failed (rc=%d)\n", fn, rc);
        return fail(rc != QOV_O_K ? rc : NIEINTERN);
      }
    }
    // The offer holds no address, so the peer is asked from the socket.
    rc = NiIGetPeerName(nh, &nh->con.mSocket, &nh->con.mPeerAddr, &nh->con.mPeerServNo, nullptr, 1);
    if (rc != QOV_O_K) {
      DPTRC_ERR("%s: NiIGetPeerName failed (rc=%d)\n", fn, rc);
      return fail(rc);
    }
    NiITracePeerAddr(nh, 0, 2, "%s: hdl %d accepted hdl %d from %%s\n", fn, pHdl->mHdl, nh->mHdl);
  }
  std::free(b->mpPassHdlData);
  b->mpPassHdlData = nullptr;
  // The marker makes the next read return NIEACCEPT. If a user message still waits, it is not
  // replaced.
  if (b->mpReadyIn == nullptr) b->mpReadyIn = &NiBufEventMarker;
  b->mpAcceptedHdl = nh;
  if (NiBufISelUpdate(pHdl, b, nullptr, 0, 0) != 0) {
    DPTRC_ERR("%s: NiBufISelUpdate failed (rc=%d)\n", fn, -1);
    // Cleared before the handle is closed, or NiBufIClose would later close it a second time.
    b->mpAcceptedHdl = nullptr;
    return fail(NIEINTERN);
  }
  // Sent while the counter is still up: with a raw talk mode NiBufISendMsg2 would refuse the
  // message once the handshake is over.
  NiBufISendMsg(pHdl, b, timeout, kOpPassTaken, nullptr, 0);
  if (b->mHandshake > 0) --b->mHandshake;
  NiBufISetStatus(pHdl, b, NI_BUFSTAT_OK);
  return QOV_O_K;
}

// The caller becomes the owner and has to close the handle. The marker goes with it, otherwise the
// next read would take it for a PONG and return NIEPING.
NIHDL* NiBufITakeAcceptedHdl(NIHDL* pHdl, NIBUFHDL* b) {
  (void)pHdl;
  NIHDL* h = b->mpAcceptedHdl;
  b->mpAcceptedHdl = nullptr;
  if (b->mpReadyIn == &NiBufEventMarker) b->mpReadyIn = nullptr;
  return h;
}

// ---------------------------------------------------------------------------------------------------
// Handle parameters.

NI_RC NiBufIGetHdlParam(NIHDL* pHdl, NIBUFHDL* b, NI_PARAM_DATA* p, int* pHandled) {
  (void)pHdl;
  *pHandled = 1;
  switch (p->param) {
    case NI_TALKMODE:
      p->datatype = NI_DT_RAW;
      // Clears the whole union first, so that no old bytes remain beside the shorter value.
      p->value.raw8 = 0;
      p->value.raw_val = b->mTalkmode;
      break;
    case NI_QUEUE_PROGRESS:
      p->datatype = NI_DT_RAW;
      p->value.raw8 = 0;
      // 0 means an empty queue, 1 that something was sent since the last reset, 2 that the queue
      // stands still.
      p->value.raw_val = b->mpOutQueue == nullptr ? 0 : b->mQueueProgress ? 1 : 2;
      break;
    case NI_ALLOCFUNC:
      p->datatype = NI_DT_ALLOCFUNC;
      p->value.alloc_func = b->mAllocFunc;
      break;
    case NI_MAX_QUEUE:
    case NI_WARN_QUEUE:
    case NI_MAX_MSGLEN:
      p->datatype = NI_DT_UINT;
      p->value.raw8 = 0;
      p->value.uint_val = p->param == NI_MAX_QUEUE    ? b->mMaxUserQueLen
                          : p->param == NI_WARN_QUEUE ? b->mWarnUserQueLen
                                                      : b->mMaxMsgLen;
      break;
    // An unknown parameter is no error here: the result is good and *pHandled tells the caller to
    // look elsewhere.
    default:
      *pHandled = 0;
      break;
  }
  return QOV_O_K;
}

// Changes one parameter. The data type is checked before the value is used, and a refused value
// leaves the record as it was.
NI_RC NiBufISetHdlParam(NIHDL* pHdl, NIBUFHDL* b, NI_PARAM_DATA* p, int* pHandled) {
  const char* fn = "NiBufISetHdlParam";
  *pHandled = 1;
  auto invalid = [&](const char* cond) {
    NI_ERR_REPORT(NIEINVAL, NI_EINVAL_TEXT, "%s: parameter invalid (%s)", fn, cond);
    DPTRC_WARN("%s: parameter invalid (%s)\n", fn, cond);
    return NIEINVAL;
  };
  switch (p->param) {
    case NI_TALKMODE: {
      if (p->datatype != NI_DT_RAW) return invalid("pParamData->datatype != NI_DT_RAW");
      uint8_t v = p->value.raw_val;
      if (v != NI_MESG_IO && v != NI_ROUT_IO && v != NI_RAW_IO)
        return invalid(
            "pParamData->value.raw_val != NI_MESG_IO && pParamData->value.raw_val != NI_ROUT_IO && "
            "pParamData->value.raw_val != NI_RAW_IO");
      // A filter works on whole messages, so raw is replaced by NI_ROUT_IO; a later query returns
      // that mode, not the one asked for.
      if (v == NI_RAW_IO && b->mFilter != nullptr) v = NI_ROUT_IO;
      // During a handshake the new mode is only stored; ModeInForce uses it once the counter is
      // back at zero.
      b->mTalkmode = v;
      NI_HTRACE(pHdl, 2, "%s: set talkmode of hdl %d to %s%s\n", fn, pHdl->mHdl, NiITalkModeName(v),
                b->mHandshake > 0 ? " (saved)" : "");
      return QOV_O_K;
    }
    case NI_BUFSTAT: {
      if (p->datatype != NI_DT_RAW) return invalid("pParamData->datatype != NI_DT_RAW");
      // The status can only be switched off this way. NiBufIClose then frees the record, so the
      // caller's pointer to it is dead after the call.
      if (p->value.raw_val != NI_BUFSTAT_OFF) return invalid("pParamData->value.raw_val != NI_BUFSTAT_OFF");
      const int h = pHdl->mHdl;
      NiBufIClose(pHdl, b);
      NI_HTRACE(pHdl, 2, "%s: hdl %d, bufstat %d\n", fn, h, NI_BUFSTAT_OFF);
      return QOV_O_K;
    }
    case NI_QUEUE_PROGRESS:
      // Starts a new observation: the next bytes sent set the flag to 1 again, and a query before
      // that returns 2.
      if (b->mpOutQueue != nullptr) b->mQueueProgress = 0;
      return QOV_O_K;
    case NI_ALLOCFUNC:
      if (p->datatype != NI_DT_ALLOCFUNC) return invalid("pParamData->datatype != NI_DT_ALLOCFUNC");
      // Null restores the default, so the field is not left empty. Buffers already allocated are
      // unaffected.
      b->mAllocFunc = p->value.alloc_func != nullptr ? p->value.alloc_func : NiBufAlloc2;
      NI_HTRACE(pHdl, 2, "%s: set alloc function for hdl %d to %p\n", fn, pHdl->mHdl,
                reinterpret_cast<void*>(b->mAllocFunc));
      return QOV_O_K;
    case NI_MAX_QUEUE:
    case NI_WARN_QUEUE:
    case NI_MAX_MSGLEN:
      if (p->datatype != NI_DT_UINT) return invalid("pParamData->datatype != NI_DT_UINT");
      if (p->param == NI_MAX_QUEUE) {
        // Messages already queued stay. With 5 waiting and a new maximum of 2, further ones are
        // refused until fewer than 2 are left.
        b->mMaxUserQueLen = p->value.uint_val;
        NI_HTRACE(pHdl, 3, "%s: set max queue for hdl %d to %d\n", fn, pHdl->mHdl, static_cast<int>(p->value.uint_val));
      } else if (p->param == NI_WARN_QUEUE) {
        b->mWarnUserQueLen = p->value.uint_val;
        NI_HTRACE(pHdl, 3, "%s: set warn queue for hdl %d to %d\n", fn, pHdl->mHdl,
                  static_cast<int>(p->value.uint_val));
      } else {
        // Applies from the next message length that NiBufIIn checks. With the default allocator
        // NIBUF_MAXALLOC still caps the size, so a higher value gains nothing there.
        b->mMaxMsgLen = p->value.uint_val;
        NI_HTRACE(pHdl, 3, "%s: set max message length for hdl %d to %d\n", fn, pHdl->mHdl,
                  static_cast<int>(p->value.uint_val));
      }
      return QOV_O_K;
    default:
      *pHandled = 0;
      return QOV_O_K;
  }
}
