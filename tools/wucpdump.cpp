// wucpdump: start the code page converter cache as the archive tool does
// and print its state, section by section.
//
//   wucpdump [SECTIONS]    SECTIONS: bit mask of the dump (default 0x25f)
#include <cstdio>
#include <cstdlib>
#include <string>

#include "wucp.h"
#include "wucpint.h"

namespace {

// One line of the dump. The dump shows data read from files ("TCPDB.DAT"
// among them), so control bytes and bytes above 0x7E are
// written as \xNN: the terminal gets no escape sequences from the data.
int write_line(const char* text, int length) {
  return std::printf("%s\n", wucp_printable(text, length).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  unsigned sections = 0x25f;
  if (argc > 2 || (argc == 2 && (argv[1][0] == '-' || argv[1][0] == 0))) {
    std::fprintf(stderr, "usage: wucpdump [SECTIONS]\n");
    return 2;
  }
  if (argc == 2) {
    char* end = nullptr;
    sections = static_cast<unsigned>(std::strtoul(argv[1], &end, 0));
    if (!end || *end) {
      std::fprintf(stderr, "wucpdump: bad section mask '%s'\n", argv[1]);
      return 2;
    }
  }
  wucpi_startup();
  wucpmi_dump_cache(sections, write_line);
  long errors = 0, warnings = 0;
  wucpqc_quality_check(nullptr, nullptr, nullptr, nullptr, 3, &errors, &warnings);
  std::printf("quality check: %ld errors, %ld warnings\n", errors, warnings);
  return errors ? 1 : 0;
}
