// Last system error of the archive tool: the platform layer's, so that a
// failure inside a file stream and one in the tool's own calls read alike.
#include "sys_err.h"

#include "qovplat.h"

int GetSystemError() {
  return PlatGetLastError();
}

void SetSystemError(int error) {
  PlatSetLastError(error);
}
