// The last system error as the archive tool sees it: the errno value that
// the failing call left, kept until the next failure or an explicit clear.
// The system suffix of the exceptions reads it (GetSystemErrorText).
#ifndef QOVZUN_SYS_ERR_H
#define QOVZUN_SYS_ERR_H

int GetSystemError();
void SetSystemError(int error);

#endif
