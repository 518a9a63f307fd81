// cs_handle.cpp: the handle table and the plain path of the two stream calls.
//
// The table is five process-wide arrays; the in-use flags, use counts and total change only under
// cs_lock, which is taken only once thr_enabled is set (a single-threaded run takes no lock).

#include <cstdlib>
#include <new>

#include "cs_internal.h"
#include "qovbytes.h"
#include "qovcs.h"
#include "qovthr.h"

using namespace cs_internal;

namespace {

// Maps handle numbers to slots and sends each stream call to the LZC or LZH coder that the slot's
// option selects. A call with CS_OPT_NEW_STREAM fixes that option, from the caller's bits when
// compressing and from the stream header when decompressing, and later calls of the stream reuse
// it. The result code of the previous call stays in the slot's state, so that repeated calls
// without a needed buffer can be refused. A slot must be claimed before either stream call accepts
// its handle, and its state block may outlive the claim so that the next owner can reuse it.
CsHandleState* g_state[CS_HANDLE_COUNT];
int g_inUse[CS_HANDLE_COUNT];
int g_option[CS_HANDLE_COUNT];
int g_useCount[CS_HANDLE_COUNT];
int g_totalUses;

ThrCSLock cs_lock;  // tag never set

// Zeroed, so that no stream can see bytes of uninitialised memory. The coders' work areas
// come later, each on the first stream that needs it.
CsHandleState* CsNewHandleState() {
  return new (std::nothrow) CsHandleState{};
}

// Frees the state block with the work areas of its coders.
void CsDeleteHandleState(CsHandleState* st) {
  delete st;
}

// The coder's work area, made zeroed on first use; nullptr when it cannot be made.
template <typename Coder>
Coder* CoderOf(CsCoderPtr<Coder>& area) {
  // The area is raw zeroed memory and no constructor runs, so a coder type must be valid with all
  // bytes zero. After a failed allocation the pointer stays null and the next call tries again.
  if (area == nullptr) area.reset(static_cast<Coder*>(std::calloc(1, sizeof(Coder))));
  return area.get();
}

// A nonzero result means the lock was not obtained, so callers leave at once without Unlock.
int Lock(int failRc) {
  return ThrCSLockEnter(&cs_lock, failRc);
}
int Unlock() {
  return ThrCSUnlock(&cs_lock, CSE_UNLOCK);
}

void TraceMsg(const char* text) {
  // The text goes through "%s" so that a percent sign in it is not read as a format.
  if (cs_trace_func != nullptr) cs_trace_func("%s", text);
}

bool ValidHandle(int handle) {
  int slot = handle - CS_HANDLE_FIRST;
  // The state is tested as well as the flag because claiming sets the flag first and makes the
  // state after the lock is released.
  return slot >= 0 && slot < CS_HANDLE_COUNT && g_inUse[slot] != 0 && g_state[slot] != nullptr;
}

// The state of a valid handle, with its slot; nullptr (after tracing `invalidMessage`) for
// another.
CsHandleState* HandleState(int handle, const char* invalidMessage, int* slot) {
  if (!ValidHandle(handle)) {
    TraceMsg(invalidMessage);
    return nullptr;
  }
  *slot = handle - CS_HANDLE_FIRST;
  return g_state[*slot];
}

// The end of an untraced call: a call without input to an LZH stream that asked for input, or
// without room after a call that asked for room, is refused; otherwise rc is kept for the next
// call.
CsRc FinishCall(CsHandleState* st, CsRc rc, int inputLength, int outputLength, int slotOption, CsDirection direction) {
  // The coder has already run by now. On a refusal lastRc keeps its old value, so a repeated call
  // is judged against the same earlier result.
  const CsRc missing = CsMissingBuffer(st, rc, inputLength, outputLength, slotOption, direction);
  if (missing != 0) return missing;
  st->lastRc = rc;
  return rc;
}

}  // namespace

// Returns 1 when a new state block was made, and 0 when the slot was already in use or still had a
// block from an earlier owner. Only a fresh claim raises the use counts.
int CsReserveHandle(int handle) {
  int slot = handle - CS_HANDLE_FIRST;
  if (slot < 0 || slot >= CS_HANDLE_COUNT) return CSE_BAD_HANDLE;
  int rc = Lock(CSE_LOCK);
  if (rc != 0) return rc;
  if (g_inUse[slot] != 0) {
    rc = Unlock();
    return rc != 0 ? rc : 0;
  }
  g_inUse[slot] = 1;
  g_useCount[slot]++;
  g_totalUses++;
  rc = Unlock();
  if (rc != 0) return rc;
  if (g_state[slot] != nullptr) return 0;
  g_state[slot] = CsNewHandleState();
  if (g_state[slot] != nullptr) return 1;
  // The claim is undone under the lock, or the slot would stay taken without a state.
  rc = Lock(CSE_NO_MEMORY);
  if (rc != 0) return rc;
  g_inUse[slot] = 0;
  rc = Unlock();
  return rc != 0 ? rc : CSE_NO_MEMORY;
}

int CsAllocHandle() {
  int rc = Lock(CSE_LOCK);
  if (rc != 0) return rc;
  int slot = -1;
  // The search starts at 2, so slots 0 and 1 are handed out only by CsReserveHandle. Taking the
  // lowest free slot favours those whose state was kept.
  for (int i = 2; i < CS_HANDLE_COUNT; i++) {
    if (g_inUse[i] == 0) {
      g_inUse[i] = 1;
      slot = i;
      break;
    }
  }
  rc = Unlock();
  if (rc != 0) return rc;
  if (slot < 0) return CSE_NO_FREE_HANDLE;
  if (g_state[slot] == nullptr) {
    g_state[slot] = CsNewHandleState();
    if (g_state[slot] == nullptr) {
      rc = Lock(CSE_NO_MEMORY);
      if (rc != 0) return rc;
      g_inUse[slot] = 0;
      rc = Unlock();
      return rc != 0 ? rc : CSE_NO_MEMORY;
    }
  }
  rc = Lock(CSE_LOCK);
  if (rc != 0) return rc;
  // All counts are cleared together with the total, so the share tested in CsFreeHandle has a
  // common base again.
  if (g_totalUses < 0) {
    for (int i = 0; i < CS_HANDLE_COUNT; i++) g_useCount[i] = 0;
    g_totalUses = 0;
  }
  g_useCount[slot]++;
  g_totalUses++;
  rc = Unlock();
  if (rc != 0) return rc;
  return CS_HANDLE_FIRST + slot;
}

// Takes the slot index, not the handle number that CsAllocHandle returns. The state is dropped
// while the slot is still marked in use, so CsAllocHandle cannot claim it in between.
void CsFreeHandle(int slot) {
  if (slot < 0 || slot >= CS_HANDLE_COUNT) return;
  if (slot >= 2 && g_state[slot] != nullptr) {
    // A state is kept only if the slot below has one too and this slot was used at least 10 times.
    // The share test adds to that once the total reaches 1408: at 2560 uses the limit is 20, so a
    // slot used 15 times loses its state.
    bool drop = g_state[slot - 1] == nullptr || g_useCount[slot] < 10 ||
                (g_totalUses > 256 && g_useCount[slot] < g_totalUses / 128);
    if (drop) {
      CsDeleteHandleState(g_state[slot]);
      g_state[slot] = nullptr;
    }
  }
  if (Lock(CSE_LOCK) != 0) return;
  g_inUse[slot] = 0;
  Unlock();
}

int CsGetStreamLength(const uint8_t* header) {
  if (header == nullptr || header[5] != CS_MAGIC_0 || header[6] != CS_MAGIC_1) {
    return CSE_NOT_CS_STREAM;
  }
  uint32_t len = QovLoadLE32(header);
  // A length with the top bit set would turn negative as an int and look like an error code.
  if (len & 0x80000000u) return CSE_NOT_CS_STREAM;
  return int(len);
}

namespace cs_internal {

CsAlgorithm CsSlotAlgorithm(int slotOption, CsDirection direction) {
  if (direction == CsDirection::Compress) {
    switch (slotOption & CS_ALG_MASK) {
      case CS_ALG_LZC:
        return CsAlgorithm::Lzc;
      case CS_ALG_LZH:
        return CsAlgorithm::Lzh;
      default:
        return CsAlgorithm::Unknown;
    }
  }
  switch (slotOption & CS_HDR_ALG_MASK) {
    case CS_HDR_ALG_LZC:
      return CsAlgorithm::Lzc;
    case CS_HDR_ALG_LZH:
      return CsAlgorithm::Lzh;
    default:
      return CsAlgorithm::Unknown;
  }
}

CsRc CsMissingBuffer(const CsHandleState* st, CsRc rc, int inputLength, int outputLength, int slotOption,
                     CsDirection direction) {
  // Input is refused only when this call and the one before both ended asking for it. The output
  // test below looks at the previous result alone.
  if (inputLength == 0 && st->lastRc == CSR_INPUT_USED && rc == CSR_INPUT_USED &&
      CsSlotAlgorithm(slotOption, direction) == CsAlgorithm::Lzh) {
    return CSE_NO_INPUT;
  }
  if (outputLength == 0 && st->lastRc == CSR_OUTPUT_FULL) return CSE_NO_OUTPUT;
  return 0;
}

CsHandleState* CsSlotState(int handle) {
  return g_state[handle - CS_HANDLE_FIRST];
}
// Returns a reference, so writing through it changes which coder the next call of the stream uses.
int& CsSlotOption(int handle) {
  return g_option[handle - CS_HANDLE_FIRST];
}
int CsSlotUseCount(int slot) {
  return g_useCount[slot];
}
int CsTotalUses() {
  return g_totalUses;
}

// Takes no lock and deletes states even of slots in use, so no stream call may be running, and
// pointers from CsSlotState become invalid.
void CsResetHandleTable() {
  for (int i = 0; i < CS_HANDLE_COUNT; i++) {
    CsDeleteHandleState(g_state[i]);
    g_state[i] = nullptr;
    g_inUse[i] = 0;
    g_option[i] = 0;
    g_useCount[i] = 0;
  }
  g_totalUses = 0;
}

CsRc CsRunCompressor(CsHandleState* st, int slotOption, int streamLength, const uint8_t* input, int inputLength,
                     uint8_t* output, int outputLength, int option, unsigned* read, unsigned* written) {
  switch (CsSlotAlgorithm(slotOption, CsDirection::Compress)) {
    case CsAlgorithm::Lzc: {
      CsLzcCoder* c = CoderOf(st->lzcEnc);
      if (c == nullptr) return CSE_NO_MEMORY;
      return CsLzcCompress(*c, streamLength, input, inputLength, output, outputLength, option, read, written);
    }
    case CsAlgorithm::Lzh: {
      CsLzhEncoder* e = CoderOf(st->lzhEnc);
      if (e == nullptr) return CSE_NO_MEMORY;
      return CsLzhCompress(*e, streamLength, input, inputLength, output, outputLength, option, read, written);
    }
    case CsAlgorithm::Unknown:
      break;
  }
  return CSE_ALGORITHM;
}

CsRc CsRunDecompressor(CsHandleState* st, int slotOption, const uint8_t* input, int inputLength, uint8_t* output,
                       int outputLength, int option, unsigned* read, unsigned* written) {
  switch (CsSlotAlgorithm(slotOption, CsDirection::Decompress)) {
    case CsAlgorithm::Lzc: {
      CsLzcDecoder* d = CoderOf(st->lzcDec);
      if (d == nullptr) return CSE_NO_MEMORY;
      return CsLzcDecompress(*d, input, inputLength, output, outputLength, option, read, written);
    }
    case CsAlgorithm::Lzh: {
      // The lengths become unsigned below, where -1 would turn into 4294967295.
      if (inputLength < 0) return CSE_INPUT_SHORT;
      if (outputLength < 0) return CSE_OUTPUT_SHORT;
      CsLzhDecoder* d = CoderOf(st->lzhDec);
      if (d == nullptr) return CSE_NO_MEMORY;
      return CsLzhDecompress(*d, input, unsigned(inputLength), output, unsigned(outputLength), option, read, written);
    }
    case CsAlgorithm::Unknown:
      break;
  }
  return CSE_ALGORITHM;
}

}  // namespace cs_internal

CsRc CsRCompress(int handle, int streamLength, const uint8_t* input, int inputLength, uint8_t* output, int outputLength,
                 int option, unsigned* read, unsigned* written) {
  int slot = 0;
  CsHandleState* st = HandleState(handle, "\nERROR: CsRCompress: invalid handle", &slot);
  if (st == nullptr) return CSE_BAD_HANDLE;
  unsigned dummyRead = 0, dummyWritten = 0;
  if (read == nullptr) read = &dummyRead;
  if (written == nullptr) written = &dummyWritten;
  if (option & CS_OPT_NEW_STREAM) {
    st->lastRc = 0;
    // Option 0x23 is kept as 2. The level in the upper bits is not stored and reaches the coder
    // only through option.
    g_option[slot] = option & 0xE;
  }
  if ((g_option[slot] & CS_OPT_BLOCK_CRC) || cs_trace_level != 0) {
    return CsTracedCompress(handle, st, streamLength, input, inputLength, output, outputLength, option, read, written);
  }
  CsRc rc = CsRunCompressor(st, g_option[slot], streamLength, input, inputLength, output, outputLength, option, read,
                            written);
  return FinishCall(st, rc, inputLength, outputLength, g_option[slot], CsDirection::Compress);
}

CsRc CsRDecompress(int handle, const uint8_t* input, int inputLength, uint8_t* output, int outputLength, int option,
                   unsigned* read, unsigned* written) {
  int slot = 0;
  CsHandleState* st = HandleState(handle, "\nERROR: CsRDecompress: invalid handle", &slot);
  if (st == nullptr) return CSE_BAD_HANDLE;
  unsigned dummyRead = 0, dummyWritten = 0;
  if (read == nullptr) read = &dummyRead;
  if (written == nullptr) written = &dummyWritten;
  if (option & CS_OPT_NEW_STREAM) {
    // Tested before lastRc and the slot option change, so a refused start leaves both as they
    // were.
    if (inputLength < 8 || input == nullptr) {
      if (cs_trace_func != nullptr) {
        cs_trace_func("\nERROR: CsRDecompress(init): inlen = %d\n", inputLength);
      }
      return CSE_INPUT_SHORT;
    }
    st->lastRc = 0;
    g_option[slot] = input[4] & 0x0F;
  }
  if ((g_option[slot] & CS_OPT_BLOCK_CRC) || cs_trace_level != 0) {
    return CsTracedDecompress(handle, st, input, inputLength, output, outputLength, option, read, written);
  }
  CsRc rc = CsRunDecompressor(st, g_option[slot], input, inputLength, output, outputLength, option, read, written);
  return FinishCall(st, rc, inputLength, outputLength, g_option[slot], CsDirection::Decompress);
}
