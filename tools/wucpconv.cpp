// wucpconv: convert text from one code page to another, a small iconv.
//
//   wucpconv -f FROM -t TO [-b SIZE] [FILE...]   convert the files (or
//                                                standard input, also "-")
//   wucpconv FROM TO < in > out                  the same, short form
//   wucpconv -l                                  list the code pages with data
//
// The converter is prepared like the archive tool's (control codes allowed
// on both sides, '#' for what TO cannot carry). Input is read in pieces of
// SIZE bytes (default 65536) and converted in input mode 2, which leaves a
// character cut by the end of a piece in the input (and keeps the shift
// state of ISO-2022 input) until the next piece completes it; the last call
// uses input mode 1, so a character cut by the end of the text becomes '#'
// as in a single call over all of it. Output goes out through a buffer of
// fixed size, so memory does not grow with the input.
//
// The converter ends every call in the unshifted output state: an ISO-2022
// target (JIS, 8200) gets its shift-in at the end of each call. So for such
// pages the pieces are converted up to their last line end (where the text
// is unshifted anyway), which gives the same bytes as a single call; a line
// longer than 1 MiB is converted in parts, each closed with its shift-in.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "wucp.h"
#include "wucpcat.h"
#include "wucpint.h"
#include "wucpseg.h"

namespace {

constexpr size_t kOutSize = 65536;
constexpr size_t kLineLimit = 1u << 20;
WucpErrorHookFn g_next_hook = nullptr;

// A character cut by the end of a piece and a full output buffer are
// ordinary events of the loop below, not errors to report.
int quiet_hook(int code, int area, int mask, const char* module_id, int location, int line, const char* message,
               const char* key, const char* d1, int l1, const char* d2, int l2) {
  if (key && ((code == WUCPEUNIQ && !std::strcmp(key, "F40")) || (code == WUCPETOOLONG && !std::strcmp(key, "F39"))))
    return code;
  return g_next_hook(code, area, mask, module_id, location, line, message, key, d1, l1, d2, l2);
}

int usage() {
  std::fprintf(stderr,
               "usage: wucpconv -f FROM -t TO [-b SIZE] [FILE...]\n"
               "       wucpconv FROM TO < in > out\n"
               "       wucpconv -l\n"
               "FROM and TO are four-digit code pages (e.g. 4110 for UTF-8, 1100 for ISO 8859-1).\n");
  return 2;
}

bool has_data(const char* id) {
  char name[5];
  std::memcpy(name, id, 4);
  name[4] = 'T';
  return wucp_find_segment(name) != nullptr;
}

const WucpCatalogueRow* catalogue_row(const char* id) {
  size_t n = 0;
  const WucpCatalogueRow* rows = wucp_catalogue(&n);
  for (size_t i = 0; i < n; ++i)
    if (!std::memcmp(rows[i].id, id, 4)) return &rows[i];
  return nullptr;
}

int list_pages() {
  size_t n = 0;
  const WucpCatalogueRow* rows = wucp_catalogue(&n);
  for (size_t i = 0; i < n; ++i)
    if (rows[i].segment[0] && has_data(rows[i].segment)) std::printf("%.4s  %s\n", rows[i].id, rows[i].description);
  return 0;
}

bool write_all(const char* data, size_t n) {
  return std::fwrite(data, 1, n, stdout) == n;
}

struct Stream {
  WucpConverter* conv = nullptr;
  std::vector<char> out = std::vector<char>(kOutSize);
  std::string pending;   // input not yet converted (a cut character)
  long long offset = 0;  // of pending[0] in the whole input
  std::string line_end;  // a line feed in the source page, for ISO-2022 pages

  // Converts pending; at the end of all input with input mode 1. False
  // on an error (reported).
  bool convert(bool last) {
    conv->input_mode = last ? 1 : 2;
    size_t upto = pending.size();
    if (!last && !line_end.empty()) {
      size_t at = pending.rfind(line_end);
      if (at != std::string::npos)
        upto = at + line_end.size();
      else if (pending.size() < kLineLimit)
        return true;
    }
    const char *ip = pending.data(), *end = pending.data() + upto;
    while (true) {
      char* op = out.data();
      const char* before = ip;
      int rc = wucpCConvert(conv, &op, out.data() + out.size(), &ip, end);
      if (!write_all(out.data(), static_cast<size_t>(op - out.data()))) {
        std::fprintf(stderr, "wucpconv: cannot write: %s\n", std::strerror(errno));
        return false;
      }
      if (rc == 0 && ip == end) break;
      if (rc == WUCPETOOLONG && (ip != before || op != out.data())) continue;  // output full: go on
      // A character cut by the end of the piece (never longer than a
      // long code): wait for the next piece.
      if (rc == WUCPEUNIQ && !last && end - ip <= 128) break;
      std::fprintf(stderr, "wucpconv: conversion stopped at input byte %lld (error %d)\n",
                   offset + static_cast<long long>(ip - pending.data()), rc);
      return false;
    }
    offset += ip - pending.data();
    pending.erase(0, static_cast<size_t>(ip - pending.data()));
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const char *from = nullptr, *to = nullptr;
  size_t piece = 65536;
  std::vector<const char*> files;
  bool list = false, options = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (options && a == "--") {
      options = false;
    } else if (options && a == "-l") {
      list = true;
    } else if (options && (a == "-f" || a == "-t" || a == "-b")) {
      if (i + 1 >= argc) return usage();
      const char* v = argv[++i];
      if (a == "-f")
        from = v;
      else if (a == "-t")
        to = v;
      else {
        char* e = nullptr;
        unsigned long n = std::strtoul(v, &e, 10);
        if (!e || *e || n == 0 || n > (1ul << 30)) return usage();
        piece = n;
      }
    } else if (options && a.size() > 1 && a[0] == '-') {
      return usage();
    } else {
      files.push_back(argv[i]);
    }
  }
  wucpi_startup();
  if (list) return files.empty() && !from && !to ? list_pages() : usage();
  if (!from && !to && files.size() == 2) {  // short form: wucpconv FROM TO
    from = files[0];
    to = files[1];
    files.clear();
  }
  if (!from || !to || std::strlen(from) != 4 || std::strlen(to) != 4) return usage();
  if (files.empty()) files.push_back("-");
  WucpConverter conv;
  int rc = wucpCInit(&conv, from, to);
  if (!rc) {
    conv.ctrl_in = 1;
    conv.ctrl_out = 1;
    rc = wucpCPrepare(&conv, 1, 1);
  }
  if (rc) {
    // A page of the catalogue without data: name the segment it lacks.
    bool named = false;
    for (const char* id : {from, to}) {
      const WucpCatalogueRow* row = catalogue_row(id);
      if (!row) continue;
      char segment[6] = {};
      std::memcpy(segment, row->segment[0] ? row->segment : row->id, 4);
      segment[4] = 'T';
      if (wucp_find_segment(segment)) continue;
      std::fprintf(stderr,
                   "wucpconv: code page %.4s is empty: its segment %s is not built in (no public table defines it)\n",
                   id, segment);
      named = true;
    }
    if (!named) std::fprintf(stderr, "wucpconv: cannot prepare %s -> %s (error %d)\n", from, to, rc);
    return 1;
  }
  Stream s;
  s.conv = &conv;
  if (conv.state & (0x3FFu | 0x3FFu << 14)) {  // flag bits of an ISO-2022 page (input, output)
    WucpConverter nl;
    char bytes[16], *op = bytes;
    const char* in = "\n";
    if (!wucpCInit(&nl, "4110", from) && !(nl.ctrl_in = 1, nl.ctrl_out = 1, wucpCPrepare(&nl, 1, 1)) &&
        !wucpCConvert(&nl, &op, bytes + sizeof bytes, &in, in + 1) && nl.subst_count == 0)
      s.line_end.assign(bytes, op);
  }
  g_next_hook = WucpErrorHook;
  WucpErrorHook = quiet_hook;
  std::vector<char> buf(piece);
  int status = 0;
  // The files form one text, as with iconv: a character may run from one
  // file into the next.
  for (const char* name : files) {
    bool std_in = !std::strcmp(name, "-");
    FILE* f = std_in ? stdin : std::fopen(name, "rb");
    if (!f) {
      std::fprintf(stderr, "wucpconv: cannot open %s: %s\n", name, std::strerror(errno));
      status = 1;
      continue;
    }
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) {
      s.pending.append(buf.data(), n);
      if (!s.convert(false)) return 1;
    }
    bool failed = std::ferror(f) != 0;
    if (failed) std::fprintf(stderr, "wucpconv: cannot read %s: %s\n", name, std::strerror(errno));
    if (!std_in) std::fclose(f);
    if (failed) return 1;
  }
  if (!s.convert(true)) return 1;
  if (std::fflush(stdout) != 0) {
    std::fprintf(stderr, "wucpconv: cannot write: %s\n", std::strerror(errno));
    return 1;
  }
  return status;
}
