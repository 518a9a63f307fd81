// Compressed streams for the read-side tests, made by the compression library the way the
// archive writer makes them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "qovcs.h"

namespace zunfix {

// One finished compressed stream of data (LZH, level 2, as the writer makes them).
inline std::string Compress(const std::string& data) {
  EXPECT_GE(CsReserveHandle(300), 0);
  std::string out(data.size() + 65536, '\0');
  unsigned read = 0;
  unsigned written = 0;
  int rc = CsRCompress(300, static_cast<int>(data.size()), reinterpret_cast<const uint8_t*>(data.data()),
                       static_cast<int>(data.size()), reinterpret_cast<uint8_t*>(out.data()),
                       static_cast<int>(out.size()), 0x23, &read, &written);
  EXPECT_EQ(rc, CSR_STREAM_DONE);
  out.resize(written);
  return out;
}

}  // namespace zunfix
