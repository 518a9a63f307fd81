// nibuf.cpp: network buffers of the buffered mode: one heap block of header and data, reference
// counted, with a process-wide total of the bytes held.
#include <cstdlib>
#include <cstring>

#include "dptrc.h"
#include "nibuf.h"

// Hands out and takes back the blocks in which messages wait between socket and user. Code working
// for a handle allocates through NiBufICallAlloc, which picks the handle's own allocator or
// NiBufAlloc2; NiBufICopyTo fills a buffer, or only moves its window when the bytes already lie
// inside it. NiBufFree takes a buffer back in the way its kind asks for. The heap total and the
// reference counts have a lock each, and the two are not held together.
uint32_t nibuf_heap_total = 0;
// Zero means no limit. A total above the limit is only traced; the allocation goes on.
uint32_t nibuf_heap_limit = 0;

namespace {
ThrCSLock g_ref_lock{};
ThrCSLock g_heap_lock{};
}  // namespace

NI_RC NiBufIAlloc(NIBUF** ppBuf, uint32_t length, const char* tag) {
  const char* fn = "NiBufIAlloc";
  if (length > NIBUF_MAXALLOC) {
    ErrSetText(NI_COMPONENT, NI_VERSION, __FILE__, __LINE__, "%s", NIETOO_BIG, "%s: required size too big (%d>%d)",
               "Network packet too big", fn, static_cast<int>(length), static_cast<int>(NIBUF_MAXALLOC));
    DPTRC_ERR("%s: called with len %d > NIBUF_MAXALLOC (%d)\n", fn, static_cast<int>(length),
              static_cast<int>(NIBUF_MAXALLOC));
    return NIETOO_BIG;
  }
  {
    ThrCSLockGuard g(&g_heap_lock, 0);
    // The total is compared before this request is added: with limit 1000 and total 900, a request
    // for 200 passes silently and the next one reports 100 bytes over.
    if (nibuf_heap_limit != 0 && nibuf_heap_limit < nibuf_heap_total)
      DPTRC_INFO(2, "%s: Heap-space %u exhausted by %u bytes\n", fn, nibuf_heap_limit,
                 nibuf_heap_total - nibuf_heap_limit);
    // Counted before malloc, so that malloc runs outside the lock; a failed malloc takes the
    // length off again.
    nibuf_heap_total += length;
  }
  const size_t blockSize = sizeof(NIBUF) + length;
  auto* b = static_cast<NIBUF*>(std::malloc(blockSize));
  if (b == nullptr) {
    {
      ThrCSLockGuard g(&g_heap_lock, 0);
      nibuf_heap_total -= length;
    }
    NI_ERR_REPORT(NIEINTERN, "internal error", "%s: malloc failed for %d bytes", fn, static_cast<int>(blockSize));
    return NIEINTERN;
  }
  DPTRC_INFO(3, "%s: malloc %s, to %d bytes\n", fn, tag != nullptr ? tag : "(unspecified)", static_cast<int>(length));
  // Only the header is cleared. The data area behind it keeps whatever malloc returned.
  std::memset(b, 0, sizeof(NIBUF));
  b->kind = 0;
  b->refCount = 1;
  b->bufStart = reinterpret_cast<uint8_t*>(b + 1);
  b->data = b->bufStart;
  b->len = 0;
  b->capacity = length;
  *ppBuf = b;
  return QOV_O_K;
}

NI_RC NiBufAlloc2(NIBUF** ppBuf, int length, const char* tag) {
  const char* fn = "NiBufAlloc2";
  if (ppBuf == nullptr || length < 0) {
    const char* cond = ppBuf == nullptr ? "ppBuffer == NULL" : "length < 0";
    ErrSetText(NI_COMPONENT, NI_VERSION, __FILE__, __LINE__, "%s", NIEINVAL, "%s: parameter invalid (%s)",
               NI_EINVAL_TEXT, fn, cond);
    DPTRC_WARN("%s: parameter invalid (%s)\n", fn, cond);
    return NIEINVAL;
  }
  const NI_RC rc = NiBufIAlloc(ppBuf, static_cast<uint32_t>(length), tag);
  if (rc == QOV_O_K) (*ppBuf)->release = nullptr;
  return rc;
}

NI_RC NiBufICallAlloc(NIHDL* pHdl, NIBUFHDL* pBufHdl, NIBUF** ppBuf, uint32_t length, const char* tag) {
  const char* fn = "NiBufICallAlloc";
  const NiBufAllocFunc f = pBufHdl != nullptr && pBufHdl->mAllocFunc != nullptr ? pBufHdl->mAllocFunc : NiBufAlloc2;
  const NI_RC rc = f(ppBuf, static_cast<int>(length), tag);
  if (rc != QOV_O_K) return rc;
  NIBUF* b = *ppBuf;
  // An allocator may return more than was asked for. The window is reset because a reused buffer
  // may still describe old data.
  if (b->capacity >= length) {
    b->data = b->bufStart;
    b->len = 0;
    return QOV_O_K;
  }
  ErrSetText(NI_COMPONENT, NI_VERSION, __FILE__, __LINE__, "%s", NIETOO_BIG, "%s: retured buffer too small (%d<%d)",
             "Network packet too big", fn, static_cast<int>(b->capacity), static_cast<int>(length));
  char peer[160] = "-";
  uint16_t lp = 0;
  if (pHdl != nullptr) {
    NiIAddrPortText(&pHdl->con.mPeerAddr, pHdl->con.mPeerServNo, peer, sizeof(peer));
    SiGetSockName(&pHdl->con.mSocket, nullptr, &lp);
  }
  DPTRC_ERR("%s: allocfunc returned small buffer (%d<%d;hdl %d;peer=%s;local=%d)\n", fn, static_cast<int>(b->capacity),
            static_cast<int>(length), pHdl != nullptr ? pHdl->mHdl : -1, peer, static_cast<int>(ntohs_port(lp)));
  NiBufFree(ppBuf);
  return NIETOO_BIG;
}

void NiBufFree(NIBUF** ppBuf) {
  const char* fn = "NiBufFree";
  if (ppBuf == nullptr) {
    ErrSetText(NI_COMPONENT, NI_VERSION, __FILE__, __LINE__, "%s", NIEINVAL, "%s: parameter invalid (ppBuffer == NULL)",
               NI_EINVAL_TEXT, fn);
    DPTRC_WARN("%s: parameter invalid (ppBuffer == NULL)\n", fn);
    return;
  }
  NIBUF* b = *ppBuf;
  if (b == nullptr) return;
  // Kind 2 is not counted here. Its release function gets the caller's own pointer, so clearing
  // that pointer is left to it.
  if (b->kind == 2) {
    if (b->release != nullptr) b->release(ppBuf, b);
    return;
  }
  if (b->kind == 1) {
    NiBufFree(&b->wrapped);
    std::free(b);
    *ppBuf = nullptr;
    return;
  }
  {
    // Whoever brings the count to zero is the last holder, so the rest can run without this lock.
    ThrCSLockGuard g(&g_ref_lock, 0);
    --b->refCount;
    if (b->refCount > 0) {
      DPTRC_INFO(2, "%s: ref %d for buf %p\n", fn, b->refCount, static_cast<void*>(b));
      *ppBuf = nullptr;
      return;
    }
  }
  // A pooled buffer goes back with one reference and an empty window, ready for the next user; its
  // heap bytes stay counted.
  if (b->release != nullptr) {
    b->refCount = 1;
    b->len = 0;
    b->data = b->bufStart;
    *ppBuf = nullptr;
    NIBUF* local = b;
    b->release(&local, b);
    return;
  }
  {
    ThrCSLockGuard g(&g_heap_lock, 0);
    // Must equal the length NiBufIAlloc added, so capacity may not change during a buffer's life.
    nibuf_heap_total -= b->capacity;
  }
  std::free(b);
  *ppBuf = nullptr;
}

NI_RC NiBufICopyTo(NIHDL* pHdl, NIBUFHDL* pBufHdl, NIBUF** ppBuf, const uint8_t* pData, uint32_t length) {
  const char* fn = "NiBufICopyTo";
  NIBUF* b = *ppBuf;
  // With capacity 100, 50 bytes from offset 24 end at 74 and fit: only the window moves and
  // nothing is copied.
  if (b != nullptr && b->bufStart <= pData && pData + length <= b->bufStart + b->capacity) {
    b->data = const_cast<uint8_t*>(pData);
    b->len = length;
    DPTRC_INFO(3, "%s: Adjusting data in NIBUF len=%d\n", fn, static_cast<int>(length));
    return QOV_O_K;
  }
  if (b != nullptr && b->capacity < length) NiBufFree(ppBuf);
  if (*ppBuf == nullptr) {
    const NI_RC rc = NiBufICallAlloc(pHdl, pBufHdl, ppBuf, length, "NIBUF");
    if (rc != QOV_O_K) return rc;
  }
  b = *ppBuf;
  b->data = b->bufStart;
  b->len = length;
  if (length != 0) std::memcpy(b->data, pData, length);
  DPTRC_INFO(3, "%s: save data in NIBUF len=%d\n", fn, static_cast<int>(length));
  return QOV_O_K;
}
