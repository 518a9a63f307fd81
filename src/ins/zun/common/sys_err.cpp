// Last system error of the archive tool: the platform layer's, so that a
// failure inside a file stream and one in the tool's own calls read alike.
#include "sys_err.h"

#include <cstring>

#include "qovplat.h"

int GetSystemError() {
  return PlatGetLastError();
}

void SetSystemError(int error) {
  PlatSetLastError(error);
}

std::string GetSystemErrorText() {
  const int error = GetSystemError();
  if (error == 0) return std::string();
  char buffer[256];
  // GNU strerror_r returns the text, which need not be in buffer.
  const char* text = strerror_r(error, buffer, sizeof buffer);
  if (text == nullptr || *text == '\0') return std::string();
  return std::string(text) + "\n";
}

void ClearSystemError() {
  SetSystemError(0);
}
