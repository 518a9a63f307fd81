// Starting the helper threads of a command: the test limit on starts.
#include "thread_start.h"

#include <atomic>
#include <cstdlib>

#include "qovcs.h"
#include "qovsysinfo.h"
#include "qovthr.h"

namespace {

std::atomic<int> g_startsAllowed{-1};

// The most workers QOVZUN_WORKERS may ask for.
constexpr unsigned kMaxWorkers = 256;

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

unsigned BlockWorkerCount() {
  if (const char* text = std::getenv("QOVZUN_WORKERS")) {
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (end != text && *end == '\0' && value >= 0 && value <= static_cast<long>(kMaxWorkers))
      return static_cast<unsigned>(value);
  }
  unsigned count = static_cast<unsigned>(UsableProcessorCount());
  if (count == 0) count = 1;
  // From four processors on the command's thread keeps one for itself.
  // measured: create/verify/extract of a source tree on 8 cores, alternating runs, 7 workers against 8:
  // create 211 ms vs 231 ms, verify 69 vs 69-70 ms, extract 158 vs 168 ms (with 8 the walk waited for a
  // processor while the workers starved).
  if (count >= 4) --count;
  return count > kMaxWorkers ? kMaxWorkers : count;
}
