// si_internal.h: private to the socket layer (src/base/si); the connect masks and their lock.
#ifndef SI_INTERNAL_H
#define SI_INTERNAL_H

#include <mutex>

#include "qovsi.h"

// The SI lock: guards the pending and broken connect masks only, never held across a wait.
std::mutex& SiLock();
// Under the SI lock.
void SiMasksReset();
void SiMasksForget(int socketNo);
void SiMaskAddPending(const SI_SOCK* sock);
// poll through the test seam of SiSetSysCallsForTests.
struct pollfd;
int SiDoPoll(struct pollfd* fds, unsigned long count, int timeoutMs);

#endif  // SI_INTERNAL_H
