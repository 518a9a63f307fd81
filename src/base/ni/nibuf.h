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
  int kind;  // 0 owned, 1 wraps another NIBUF, 2 user data with a release function
  uint16_t refCount;
  union {
    void (*release)(NIBUF** ppBuf, NIBUF* pBuf);  // kinds 0 (pool, optional) and 2
    NIBUF* wrapped;                               // kind 1
  };
  uint64_t reserved;
  NIBUF* next;
  NIBUF* prev;
};

typedef NI_RC (*NiBufAllocFunc)(NIBUF** ppBuf, int length, const char* tag);

// Buffer status of a buffered handle.
enum : uint8_t {
  NI_BUFSTAT_OFF = 0,
  NI_BUFSTAT_CONN_WAIT = 1,
  NI_BUFSTAT_OK = 2,
  NI_BUFSTAT_ERR = 3,
  NI_BUFSTAT_ACCEPTING = 4,
  NI_BUFSTAT_SENDING = 5,
};

struct NIBUFHDL;
// An optional message filter; nothing in this system installs one.
struct NiBufFilter {
  NI_RC (*in)
  (NIHDL* pHdl, NIBUFHDL* pBufHdl, void* ctx, const uint8_t* data, uint32_t len, int timeout, uint8_t** ppOut,
   uint32_t* pOutLen);
  NI_RC (*out)
  (NIHDL* pHdl, NIBUFHDL* pBufHdl, void* ctx, const uint8_t* data, uint32_t len, uint8_t** ppOut, uint32_t* pOutLen,
   int* pDone);
  void (*close)(NIHDL* pHdl, NIBUFHDL* pBufHdl, void* ctx);
};

struct NIBUFHDL {
  uint8_t mStat;
  uint8_t mTalkmode;
  uint8_t mHandshake;
  NiBufAllocFunc mAllocFunc;
  void* mFilterCtx;
  const NiBufFilter* mFilter;
  uint32_t mMaxMsgLen;
  uint8_t mQueueProgress;
  NIBUF* mpOutQueue;  // newest
  NIBUF* mpNextUser;  // oldest user buffer not sent
  NIBUF* mpCurrOut;   // oldest of the ready zone
  uint32_t mUserQueueLen;
  uint32_t mMaxUserQueLen;
  uint32_t mWarnUserQueLen;
  NIBUF* mpFragIn;
  NIBUF* mpReadyIn;
  uint8_t mPeerIsLocal;
  NIHDL* mpPassHdl;
  uint8_t* mpPassHdlData;
  NIHDL* mpAcceptedHdl;
  void* mpSelSet;
  uint8_t mUserMode;
  uint8_t mSetMode;
  uint8_t mUserStat;
  uint8_t mWritable;
};

inline constexpr uint32_t NI_MAX_MSGLEN_DEFAULT = 8388608;
extern NIBUF NiBufEventMarker;

// The buffered mode of a connection handle.
NI_RC NiBufIHdlInit(NIHDL* pHdl);
NI_RC NiBufIGetBufHdl(NIHDL* pHdl, NIBUFHDL** ppBufHdl);
const char* NiBufIStatusText(int stat);
void NiBufISetStatus(NIHDL* pHdl, NIBUFHDL* pBufHdl, uint8_t stat);
int NiBufISetError(NIHDL* pHdl, NIBUFHDL* pBufHdl, int rc);
NI_RC NiBufICheckError(NIHDL* pHdl, NIBUFHDL* pBufHdl);
NI_RC NiBufISetHS(NIHDL* pHdl, NIBUFHDL* pBufHdl, int on);
int NiBufISelUpdate(NIHDL* pHdl, NIBUFHDL* pBufHdl, void* p, int forceInsert, int forceRemove);
// Trace dumps of a buffered handle: the record (title, general and queue lines by flag; the mode line
// always) and its out-queue, each written when the trace level reaches the level given.
void NiBufIDumpHdlInfo(NIHDL* pHdl, NIBUFHDL* pBufHdl, int level, int title, int general, int queue);
void NiBufIDumpOutQueue(NIHDL* pHdl, NIBUFHDL* pBufHdl, int level);
// 1 when NIBUF_NEW_WRITE_FLAG_MODE_OFF was set at the start: the old write-interest mode.
extern int ni_buf_write_mode_off;
// A handler of further operation codes on buffered handles (null: none); NIEINVAL from it means
// "not mine", any other result is the result of the message.
typedef NI_RC (*NiBufOpcodeHook)(NIHDL* pHdl, NIBUFHDL* pBufHdl, int opCode, int zero, const uint8_t* data,
                                 uint32_t dataLen);
extern NiBufOpcodeHook ni_buf_opcode_hook;
NI_RC NiBufIAddToUserQueue(NIHDL* pHdl, NIBUFHDL* pBufHdl, const uint8_t* data, uint32_t len);
void NiBufIRemoveFromUserQueue(NIHDL* pHdl, NIBUFHDL* pBufHdl, int keep);
NI_RC NiBufIPrivWrite(NIHDL* pHdl, NIBUFHDL* pBufHdl, const uint8_t* data, uint32_t len, int timeout);
NI_RC NiBufISendReadyQueue(NIHDL* pHdl, NIBUFHDL* pBufHdl, int timeout);
NI_RC NiBufIEmptyOutQueue(NIHDL* pHdl, NIBUFHDL* pBufHdl, int timeout);
NI_RC NiBufIFinishHandshake(NIHDL* pHdl, NIBUFHDL* pBufHdl, int timeout);
NI_RC NiBufIWrite(NIHDL* pHdl, NIBUFHDL* pBufHdl, const void* data, int len, int timeout, int* pWritten);
NI_RC NiBufIIn(NIHDL* pHdl, NIBUFHDL* pBufHdl, int timeout);
NI_RC NiBufITryToRead(NIHDL* pHdl, NIBUFHDL* pBufHdl, int timeout);
NI_RC NiBufIRead(NIHDL* pHdl, NIBUFHDL* pBufHdl, void* buffer, int len, int timeout, int* pRead);
NI_RC NiBufICheck(NIHDL* pHdl, NIBUFHDL* pBufHdl, int timeout, int* pLen, int mode);
// Control messages.
NI_RC NiBufISendMsg2(NIHDL* pHdl, NIBUFHDL* pBufHdl, int timeout, int rc, int opCode, const uint8_t* data,
                     uint32_t dataLen);
NI_RC NiBufISendErr(NIHDL* pHdl, NIBUFHDL* pBufHdl, int timeout, int rc);
NI_RC NiBufISendMsg(NIHDL* pHdl, NIBUFHDL* pBufHdl, int timeout, int opCode, const uint8_t* data, uint32_t dataLen);
NI_RC NiBufIProcMsg(NIHDL* pHdl, NIBUFHDL* pBufHdl, uint8_t* msg, uint32_t* pLen, int* pPeerRc);
// Handle passing over a local connection.
NI_RC NiBufISendSocket(NIHDL* pHdl, NIBUFHDL* pBufHdl, SI_SOCK* pSock, int pid);
// Offers a handle of this process to the peer (the first step of a passing).
NI_RC NiBufIStartPassHdl(NIHDL* pHdl, NIBUFHDL* pBufHdl, NIHDL* pPass);
NI_RC NiBufIPassStep(NIHDL* pHdl, NIBUFHDL* pBufHdl, int opCode, const uint8_t* data, uint32_t dataLen);
NI_RC NiBufIAcceptSentHdl(NIHDL* pHdl, NIBUFHDL* pBufHdl, int timeout);
// Hands the taken-over handle to the caller and clears it (null when none waits).
NIHDL* NiBufITakeAcceptedHdl(NIHDL* pHdl, NIBUFHDL* pBufHdl);
// Handle parameters.
enum : uint8_t { NI_DT_RAW = 2, NI_DT_UINT = 4, NI_DT_ALLOCFUNC = 8 };
enum : uint8_t {
  NI_TALKMODE = '<',
  NI_BUFSTAT = '=',
  NI_QUEUE_PROGRESS = '>',
  NI_ALLOCFUNC = '?',
  NI_MAX_QUEUE = '@',
  NI_WARN_QUEUE = 'A',
  NI_MAX_MSGLEN = 'B',
};
struct NI_PARAM_DATA {
  uint8_t param;
  uint8_t datatype;
  union {
    uint8_t raw_val;
    uint32_t uint_val;
    NiBufAllocFunc alloc_func;
    uint64_t raw8;
  } value;
};
NI_RC NiBufIGetHdlParam(NIHDL* pHdl, NIBUFHDL* pBufHdl, NI_PARAM_DATA* p, int* pHandled);
NI_RC NiBufISetHdlParam(NIHDL* pHdl, NIBUFHDL* pBufHdl, NI_PARAM_DATA* p, int* pHandled);

extern uint32_t nibuf_heap_total;

NI_RC NiBufIAlloc(NIBUF** ppBuf, uint32_t length, const char* tag);
NI_RC NiBufAlloc2(NIBUF** ppBuf, int length, const char* tag);
NI_RC NiBufICallAlloc(NIHDL* pHdl, NIBUFHDL* pBufHdl, NIBUF** ppBuf, uint32_t length, const char* tag);
void NiBufFree(NIBUF** ppBuf);
NI_RC NiBufICopyTo(NIHDL* pHdl, NIBUFHDL* pBufHdl, NIBUF** ppBuf, const uint8_t* pData, uint32_t length);

#endif  // NIBUF_H
