// The last system error as the archive tool sees it: the errno value that
// the failing call left, kept until the next failure or an explicit clear.
// The system suffix of the exceptions reads it (GetSystemErrorText).
#ifndef QOVZUN_SYS_ERR_H
#define QOVZUN_SYS_ERR_H

#include <string>

int GetSystemError();
void SetSystemError(int error);

// The text of the last system error of the platform layer, with its line
// break; empty when no error is pending.
std::string GetSystemErrorText();
// Clears the last system error (before parsing, so that option errors carry
// no stale text).
void ClearSystemError();

#endif
