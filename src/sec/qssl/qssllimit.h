// Internal calls of the TLS layer for the callers inside this system (not part of the public interface).
#pragma once

#include "qovssl.h"

// Sets the time, in milliseconds, that the next QovSSLSessionStart of the session may take in all
// (every wait of the handshake counts against it); -1, the default, waits without limit. A handshake
// that runs out of time returns QSSLRC_EWOULDBLOCK. Values below -1 and 0: QSSLERR_FUNC_ARGS; an
// invalid handle: QSSLERR_BAD_QSSL_HDL.
int QovISSLSetStartTimeout(QSSL_HDL hdl, int ms);
