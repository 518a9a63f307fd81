// Internal helpers of the TLS layer shared by its files: code names and texts, the layer's trace.
#pragma once

#include "dptrc.h"
#include "qovssl.h"

// The layer's trace stream; the base library's trace file until QovSSLSetTraceFile names another.
extern CTrcHandle qssl_trace_file;

#define QSSL_TRC(level, ...)                                            \
  do {                                                                  \
    if (trc_level >= (level)) {                                         \
      ++trc_in_trace;                                                   \
      DpTrc(qssl_trace_file ? qssl_trace_file : trc_file, __VA_ARGS__); \
      --trc_in_trace;                                                   \
    }                                                                   \
  } while (0)

// Name of a code; a code without a name gives "QSSLERR-Unknown-0x%04x" in a per-thread buffer.
const char* QovISSLGetErrorName(int rc);
// One-line text of a code, or null for a code without a name.
const char* QovISSLGetErrorText(int rc);
// Number of named codes (QOV_O_K included).
int QovISSLErrorTableRows();
