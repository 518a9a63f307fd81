// Fuzz target: the time-stamp client's HTTP response reader (status line, header lines, content
// length and type, body) on arbitrary replies, cut into reads of varying size. The first byte
// chooses the caller (bit 0: a body is expected, as for the service's reply, or not, as for a
// proxy's CONNECT answer; bit 1: the content type is asked for) and the second the size of each
// read (0: the whole reply in one read). Any reply must end in one of the reader's codes, never in
// a crash, a leak or the reader's internal-state failure.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "vkm_crypto.h"
#include "vkm_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > (1u << 20)) return 0;
  const bool expectBody = (data[0] & 1) != 0;
  const bool wantType = (data[0] & 2) != 0;
  const size_t step = data[1];
  const std::string reply(reinterpret_cast<const char*>(data + 2), size - 2);
  std::vector<std::string> pieces;
  if (step == 0) {
    pieces.push_back(reply);
  } else {
    for (size_t at = 0; at < reply.size(); at += step) pieces.push_back(reply.substr(at, step));
  }
  VkmUtilLowMemory = 0;
  VkmUtilErrorText et{nullptr, 0};
  std::string type, body;
  const int rc = VkmUtilHttpReadPieces(&et, pieces, wantType, expectBody, &type, &body);
  // 0 success, 5 malformed, 6 a status other than 200; -1 (memory) cannot happen here.
  if (rc != 0 && rc != 5 && rc != 6) std::abort();
  // Every failure says why; a success has nothing to say.
  if ((rc != 0) != (et.text != nullptr && et.text[0] != '\0')) std::abort();
  if (rc == 0 && expectBody && body.size() > reply.size()) std::abort();
  if (!wantType && !type.empty()) std::abort();
  VkmUtilFree(et.text, __LINE__);
  return 0;
}
