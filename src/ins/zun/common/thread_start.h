// Starting the helper threads of a command.
//
// A thread may fail to start: the process or its user has reached its limit of threads, or memory
// is short. No command needs its helpers: every family of them (the create pipeline's workers and
// writer, the create prefetch helpers, the decode-ahead workers, the extraction's writer thread)
// goes on with the threads that did start, or without any on the command's own thread, with the
// same output, archive and tree. StartThread therefore never throws for a thread that cannot
// start: it says so, and the caller takes the smaller road.
// Which threads run together, what each may call, the locks and their order: THREADS.md.
#ifndef QOVZUN_THREAD_START_H
#define QOVZUN_THREAD_START_H

#include <functional>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

// Tests: how many more threads may start (negative: no limit, the default). Each start takes one;
// a start with none left fails as one beyond the system's limit does.
void SetThreadStartsForTest(int allowed);
// Takes one start from what a test allows; false when none is left.
bool ThreadStartAllowed();
// Switches the base library's locks on (its thread support set up first when needed): from the
// first helper thread on, the compression library and the other base code the helpers reach lock
// their shared records. Only the command's thread calls it (every start is made there), before the
// thread starts; the switch stays on for the rest of the process.
void EnableBaseLibraryLocks();

// Starts `body` on `thread` (which must not be running); false when the thread could not start.
template <typename Body>
bool StartThread(std::thread& thread, Body&& body) {
  if (!ThreadStartAllowed()) return false;
  EnableBaseLibraryLocks();
  try {
    thread = std::thread(std::forward<Body>(body));
  } catch (const std::system_error&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// One worker per compression handle: body(handle) on a thread of its own for each handle, started
// in order until one cannot start. The handles of the workers that did not start are given back to
// the compression library and dropped, so that `handles` and `threads` stay one to one.
void StartOnHandles(std::vector<int>& handles, std::vector<std::thread>& threads,
                    const std::function<void(int)>& body);

// Number of compressing (and decoding) workers: QOVZUN_WORKERS (0 to 256) when set, else the
// processors this process may run on, less one from four on: the command's thread (the walk and
// the reads, or the checks) keeps a processor of its own, since the workers starve when it waits
// for one. 0 keeps the single-threaded road (tests compare with it).
unsigned BlockWorkerCount();

#endif
