// Fuzz target: the list and verify commands of the archive tool on an archive of arbitrary
// bytes, run in this process the way main runs them (option parsing, dispatch, the legacy engine
// for unknown magics, decompression and checksums on verify, the report of a failure). Bad input
// must end in a reported error and an exit code, never in a crash, a hang or a stray access.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app_context.h"
#include "command.h"
#include "except.h"
#include "legacy_handover.h"
#include "log_man.h"
#include "options.h"
#include "tool_run.h"

namespace {

void Run(std::vector<std::string> args) {
  DestroyAppContext();
  ResetDispatcherState();
  ResetLegacyHandover();
  args.insert(args.begin(), "qovzun");
  std::vector<char*> argv;
  for (std::string& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(args.size());
  CAppContext* context = GetAppContext();
  context->logMan = new CConsoleLogMan;
  RunReportingExceptions(context, [&] { RunCommandLine(context, argc, argv.data()); });
  DestroyAppContext();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string path = [] {
    // The tool's reports go nowhere: only crashes count.
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, STDOUT_FILENO);
      close(null);
    }
    char tmpl[] = "/tmp/fuzz_zun_list_XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd >= 0) close(fd);
    return std::string(tmpl);
  }();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  Run({"-tvf", path});
  Run({"-df", path});
  return 0;
}
