// Starting the helper threads of a command: the test limit on starts.
#include "thread_start.h"

#include <atomic>

#include "qovcs.h"
#include "qovthr.h"

namespace {

std::atomic<int> g_startsAllowed{-1};

}  // namespace

void SetThreadStartsForTest(int allowed) {
  g_startsAllowed.store(allowed < 0 ? -1 : allowed);
}

bool ThreadStartAllowed() {
  int allowed = g_startsAllowed.load();
  while (allowed >= 0) {
    if (allowed == 0) return false;
    if (g_startsAllowed.compare_exchange_weak(allowed, allowed - 1)) return true;
  }
  return true;
}

void EnableBaseLibraryLocks() {
  if (thr_enabled != 0) return;
  // Set up before anything locks: ThrInit makes the library's own locks, which a lock taken with
  // the switch on may need.
  if (thr_init_done == 0) ThrInit();
  thr_enabled = 1;
}

void StartOnHandles(std::vector<int>& handles, std::vector<std::thread>& threads,
                    const std::function<void(int)>& body) {
  size_t started = 0;
  for (; started < handles.size(); ++started) {
    const int handle = handles[started];
    std::thread thread;
    if (!StartThread(thread, [body, handle] { body(handle); })) break;
    threads.push_back(std::move(thread));
  }
  for (size_t i = started; i < handles.size(); ++i) CsFreeHandle(handles[i] - CS_HANDLE_FIRST);
  handles.resize(started);
}
