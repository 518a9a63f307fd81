// Fuzz target: message framing of the network interface on a handle without buffering. The far end
// of a loopback connection sends the input (after the first byte) and closes its side; the handle
// reads it in message framing until the connection ends. The first byte chooses the talk mode (bit
// 0: NI_ROUT_IO, where keep-alive probes and error messages of the stream are handled, else
// NI_MESG_IO), the size of the reader's buffer (bits 1-3) and whether a limit on the message length
// applies (bit 4). With bit 5 the input is also written framed through the handle and must arrive
// as one length prefix and the same bytes. Bits 6-7 cut every receive and send of the handle to 1,
// 3 or 5 bytes (or not at all), so that headers and data come in pieces. Any stream must end in a return code, never a
// crash, a hang or a write past the reader's buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_ni_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > fuzzni::kMaxInput) return 0;
  const uint8_t mode = data[0];
  const uint8_t talkMode = (mode & 1) ? NI_ROUT_IO : NI_MESG_IO;
  static const int kSizes[] = {0, 1, 7, 8, 24, 100, 4096, 65536};
  const int bufferLen = kSizes[(mode >> 1) & 7];
  fuzzni::Connection c;
  if (!fuzzni::Open(&c, data + 1, size - 1)) return 0;
  if (mode & 0x10) c.hdl->mReadLenLimit = 1000;
  static const int kCuts[] = {0, 1, 3, 5};
  fuzzni::CutIo(kCuts[mode >> 6]);
  // One byte more than the reader may use: a write into it is caught.
  std::vector<char> buffer(static_cast<size_t>(bufferLen) + 1, '\x5A');
  for (int i = 0; i < 2000; ++i) {
    int got = -2;
    const NI_RC rc = NiRead(c.hdl->mHdl, bufferLen ? buffer.data() : nullptr, bufferLen, 1000, talkMode, &got);
    if (buffer[static_cast<size_t>(bufferLen)] != '\x5A') std::abort();
    if (rc == QOV_O_K && (got < 0 || got > bufferLen)) std::abort();
    if (rc != QOV_O_K && rc != NIETOO_SMALL && rc != NIEOPCODE) break;
  }
  if (mode & 0x20) {
    int written = 0;
    const NI_RC rc = NiWrite(c.hdl->mHdl, data + 1, static_cast<int>(size - 1), 1000, NI_MESG_IO, &written);
    if (rc == QOV_O_K) {
      if (written != static_cast<int>(size - 1)) std::abort();
      // Our side ends its sending (no reset, whatever is still unread), the far end reads it all.
      fuzzni::CutIo(0);
      ::shutdown(c.hdl->con.mSocket.socketNo, SHUT_WR);
      std::string got;
      char chunk[4096];
      for (;;) {
        const ssize_t n = ::recv(c.peer, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        got.append(chunk, static_cast<size_t>(n));
      }
      // Whatever the reads answered (keep-alive replies, error messages) came first; the message is last.
      const uint32_t n = static_cast<uint32_t>(size - 1);
      const char prefix[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                              static_cast<char>(n)};
      const std::string expected = std::string(prefix, 4) + std::string(reinterpret_cast<const char*>(data + 1), n);
      if (got.size() < expected.size() || got.compare(got.size() - expected.size(), expected.size(), expected) != 0)
        std::abort();
    }
  }
  return 0;
}
