// Handle parameters of a buffered network handle, set as a caller sets them. Shared with the tests
// of the TLS layer, whose sessions ride on such handles.
#pragma once

#include <cstdint>

#include "nibuf.h"

namespace nitest {

// Sets the parameter `key` to `value` as a datum of `datatype` (NI_DT_RAW takes one byte of it);
// the handle's answer, and in `*handled` whether the buffered layer took the parameter.
inline NI_RC SetBufParam(NIHDL* h, NIBUFHDL* b, uint8_t key, uint8_t datatype, uint32_t value, int* handled) {
  NI_PARAM_DATA p{};
  p.param = key;
  p.datatype = datatype;
  if (datatype == NI_DT_RAW)
    p.value.raw_val = static_cast<uint8_t>(value);
  else
    p.value.uint_val = value;
  return NiBufISetHdlParam(h, b, &p, handled);
}

}  // namespace nitest
