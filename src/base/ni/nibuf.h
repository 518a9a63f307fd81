// nibuf.h: private to the network interface: the reference-counted network buffer of the buffered
// mode and the parts of the buffered-handle record that the buffers use.
#ifndef NIBUF_H
#define NIBUF_H

#include <cstdint>

#include "ni_internal.h"

inline constexpr uint32_t NIBUF_MAXALLOC = 8388608;

struct NIBUF {
  uint8_t* data;      // first byte of valid data
  uint32_t len;       // bytes of valid data
  uint8_t* bufStart;  // first byte of the data area
  uint32_t capacity;
  int kind;           // 0 owned, 1 wraps another NIBUF, 2 user data with a release function
  uint16_t refCount;
  union {
    void (*release)(NIBUF** ppBuf, NIBUF* pBuf);  // kinds 0 (pool, optional) and 2
    NIBUF* wrapped;                                // kind 1
  };
  uint64_t reserved;
  NIBUF* next;
  NIBUF* prev;
};

typedef NI_RC (*NiBufAllocFunc)(NIBUF** ppBuf, int length, const char* tag);

struct NIBUFHDL {
  NiBufAllocFunc mAllocFunc;
};

extern uint32_t nibuf_heap_total;

NI_RC NiBufIAlloc(NIBUF** ppBuf, uint32_t length, const char* tag);
NI_RC NiBufAlloc2(NIBUF** ppBuf, int length, const char* tag);
NI_RC NiBufICallAlloc(NIHDL* pHdl, NIBUFHDL* pBufHdl, NIBUF** ppBuf, uint32_t length, const char* tag);
void NiBufFree(NIBUF** ppBuf);
NI_RC NiBufICopyTo(NIHDL* pHdl, NIBUFHDL* pBufHdl, NIBUF** ppBuf, const uint8_t* pData, uint32_t length);

#endif  // NIBUF_H
