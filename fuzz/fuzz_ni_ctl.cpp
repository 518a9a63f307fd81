// Fuzz target: control messages inside the message stream of a buffered handle (NI_PING, NI_PONG,
// NI_RTERR with error information or an operation code: version request and answer, handle passing,
// unknown codes) and the framed messages around them. The far end of a loopback connection sends the
// input (after the first two bytes) and closes its side; the buffered handle reads messages until
// the connection ends. The first byte sets the handle's state:
//   bit 0: talk mode NI_ROUT_IO, else NI_MESG_IO;
//   bit 1: waiting for a router's answer to a route (status CONN_WAIT during a handshake);
//   bits 2-3: keep-alive check state (none, a check waiting for NI_PONG, a wait count);
//   bit 4: a version answer is wanted;
//   bits 5-7: the size of the reader's buffer.
// The second byte (bits 0-1) cuts every receive and send of the handle to 1, 3 or 5 bytes (or not
// at all), so that messages and the handle's answers move in pieces.
// Any stream must end in a return code, never a crash, a hang, a leak or a write past the buffer.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_ni_common.h"
#include "nibuf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > fuzzni::kMaxInput) return 0;
  const uint8_t mode = data[0];
  fuzzni::Connection c;
  if (!fuzzni::Open(&c, data + 2, size - 2)) return 0;
  static const int kCuts[] = {0, 1, 3, 5};
  fuzzni::CutIo(kCuts[data[1] & 3]);
  NIHDL* h = c.hdl;
  if (NiBufIHdlInit(h) != QOV_O_K) std::abort();
  NIBUFHDL* b = h->mBufHdl;
  b->mTalkmode = (mode & 1) ? NI_ROUT_IO : NI_MESG_IO;
  if (mode & 2) {
    NiBufISetStatus(h, b, NI_BUFSTAT_CONN_WAIT);
    NiBufISetHS(h, b, 1);
  }
  h->con.mPingCheck = static_cast<uint8_t>((mode >> 2) & 3) % 3;
  h->con.mVersionWanted = (mode & 0x10) ? 1 : 0;
  static const int kSizes[] = {0, 1, 8, 24, 100, 1000, 4096, 65536};
  const int bufferLen = kSizes[mode >> 5];
  std::vector<char> buffer(static_cast<size_t>(bufferLen) + 1, '\x5A');
  for (int i = 0; i < 2000; ++i) {
    int got = -2;
    const NI_RC rc = NiBufIRead(h, b, buffer.data(), bufferLen, 1000, &got);
    if (buffer[static_cast<size_t>(bufferLen)] != '\x5A') std::abort();
    if (rc == QOV_O_K && (got < 0 || got > bufferLen)) std::abort();
    if (rc != QOV_O_K && rc != NIETOO_SMALL && rc != NIEPING) break;
  }
  return 0;
}
