// Dynamic library loader.
//
// Libraries are shared by the name the caller gave; a name without '/' is
// looked for beside the executable, then on the system library path. The
// current directory is never searched for a bare name: a library planted
// there would otherwise be run and trusted. File names are compared with
// regard to case, since on this platform names that differ in case name
// different files.
#include "qovdl.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "dptrc.h"
#include "errinfo.h"
#include "qovplat.h"

// Keeps a fixed table of open shared libraries, so that loads of the same name share one row and
// its usage count. A load finds or fills a row and returns its index as the handle; function
// lookups and unloads go back through that index, and the last unload closes the library and frees
// the row. The handle functions hold one lock over the table. The system's text for a failure is
// kept per thread, so it must be formatted on the thread that failed, before another failure
// replaces it.
int dl_error_mode = 0;

namespace {

constexpr const char* kModule = "src/krn/dl/qovdl.cpp";
constexpr const char* kComponent = "DL (Dynamic Loader)";
constexpr int kComponentVersion = 4;
constexpr int kBits = 64;

// Zero is neither state, so a row counts as free only after MakeTable has run.
enum SlotState : unsigned char { SLOT_FREE = 1, SLOT_LOADED = 2 };

// One handle. The module pointer is usable only in state SLOT_LOADED, and name_len leaves out the
// terminating zero.
struct DlLibSlot {
  unsigned char state;
  int32_t usage_count;
  int32_t name_len;
  char name[DL_MAX_NAME + 1];
  void* module;
};

DlLibSlot g_table[DL_MAX_HANDLES];
bool g_table_made = false;
std::recursive_mutex g_lock;
thread_local std::string t_last_error;  // the system's text of the last failure

// Runs on the first DlLoadLib, under g_lock; until then the other handle functions refuse every
// handle by testing g_table_made.
void MakeTable() {
  for (DlLibSlot& s : g_table) {
    std::memset(&s, 0, sizeof s);
    s.state = SLOT_FREE;
  }
  g_table_made = true;
}

void TrcErr(int line, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void TrcErr(int line, const char* fmt, ...) {
  if (trc_level < 1) return;
  ++trc_in_trace;
  DpTrcSetLocation(kModule, line);
  va_list ap;
  va_start(ap, fmt);
  DpTrcErrV(trc_file, DPTRC_FMT_STANDARD, 3, fmt, ap);
  va_end(ap);
  --trc_in_trace;
}

void TrcInfo(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Level 3 and above raise trc_entry_level for this one entry; it is set to 2 afterwards, not to
// its earlier value.
void TrcInfo(int level, const char* fmt, ...) {
  if (trc_level < level) return;
  ++trc_in_trace;
  if (level >= 3) trc_entry_level = 3;
  va_list ap;
  va_start(ap, fmt);
  DpTrcV(trc_file, DPTRC_FMT_STANDARD, DPTRC_F_TIMESTAMP | DPTRC_F_LINESTART, fmt, ap);
  va_end(ap);
  trc_entry_level = 2;
  --trc_in_trace;
}

// The error number a failed load stands for, from the loader's text.
unsigned ErrorNumberOf(const char* text) {
  if (text == nullptr) return DL_ERR_MOD_NOT_FOUND;
  // File format texts are looked for before the symbol text; a text matching neither group falls
  // to 126, the missing-file number.
  if (std::strstr(text, "invalid ELF header") != nullptr || std::strstr(text, "wrong ELF class") != nullptr ||
      std::strstr(text, "file too short") != nullptr || std::strstr(text, "ELF file") != nullptr ||
      std::strstr(text, "not an ELF") != nullptr)
    return DL_ERR_BAD_EXE_FORMAT;
  if (std::strstr(text, "undefined symbol") != nullptr) return DL_ERR_PROC_NOT_FOUND;
  return DL_ERR_MOD_NOT_FOUND;
}

std::string ExeDir() {
  std::string path;
  if (!PlatExecutablePath(&path)) return std::string();
  // "/app/bin/srv" gives "/app/bin", and "/srv" gives an empty string, which OpenLibrary treats as
  // no directory.
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  path.resize(slash);
  return path;
}

// PlatDlOpen, keeping the loader's text and the error number it stands for on failure.
void* Open(const char* file, unsigned* error) {
  void* m = PlatDlOpen(file);
  if (m == nullptr) {
    t_last_error = PlatDlErrorText();
    *error = ErrorNumberOf(t_last_error.c_str());
  }
  return m;
}

// PlatDlOpen with the search rule above; null and the error text on failure.
void* OpenLibrary(const char* name, unsigned* error) {
  if (std::strchr(name, '/') == nullptr) {
    const std::string dir = ExeDir();
    if (!dir.empty()) {
      const std::string path = dir + "/" + name;
      PlatStatInfo info;
      // Once a regular file lies beside the executable its result is final: if it fails to open,
      // the system path is not tried.
      if (PlatStat(path.c_str(), true, &info) && info.type == PLAT_TYPE_FILE) return Open(path.c_str(), error);
    }
    void* m = Open(name, error);
    if (m == nullptr) return nullptr;
    // A relative search path entry ("." or an empty one) would have found
    // it in the current directory: refuse what did not come from an
    // absolute directory.
    const std::string where = PlatDlLoadedPath(m);
    if (!where.empty() && where[0] != '/') {
      // The caller gets null and could not close the library itself, so the reference is given
      // back here.
      PlatDlClose(m);
      // Open succeeded and set neither text nor number, so both are supplied by hand.
      t_last_error = std::string(name) + ": cannot open shared object file: not looked for in the current directory";
      *error = DL_ERR_MOD_NOT_FOUND;
      return nullptr;
    }
    return m;
  }
  return Open(name, error);
}

}  // namespace

// Error 193 and unknown numbers return null, the former with buf filled and the latter with it
// empty, so the callers here read buf and ignore the result.
const char* DlErrorText(char* buf, size_t size, unsigned error, ...) {
  if (buf == nullptr || size <= 1) return nullptr;
  buf[0] = 0;
  if (error == DL_ERR_BAD_EXE_FORMAT) {
    // The extra argument is read for 193 alone; other numbers may be passed without it.
    va_list ap;
    va_start(ap, error);
    const char* lib = va_arg(ap, const char*);
    va_end(ap);
    std::snprintf(buf, size, "%s is no valid %d-bit DLL for %.32s", lib != nullptr ? lib : "<?>", kBits,
                  "x64/x86_64/AMD64");
    return nullptr;
  }
  std::string text;
  if ((error == DL_ERR_MOD_NOT_FOUND || error == DL_ERR_PROC_NOT_FOUND) && !t_last_error.empty())
    text = t_last_error;
  else if (error == DL_ERR_MOD_NOT_FOUND)
    text = "The library could not be found.";
  else if (error == DL_ERR_PROC_NOT_FOUND)
    text = "The function could not be found in the library.";
  else
    return nullptr;
  size_t n = 0;
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    // The last byte is kept for the terminator: a size of 256 takes at most 255 characters.
    if (n + 1 >= size) break;
    buf[n++] = c;
  }
  buf[n] = 0;
  return buf;
}

int DlLoadLib(const char* name, int* hdl) {
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  // Set before the checks, so each failure below leaves -1 behind.
  if (hdl != nullptr) *hdl = -1;
  if (!g_table_made) MakeTable();
  if (hdl == nullptr) return DLEINVAL;
  if (name == nullptr || name[0] == 0) {
    TrcErr(__LINE__, "%.32s()==DLEINVAL: %.16s libname (%d-bit DLL filename) supplied\n", "DlLoadLib",
           name == nullptr ? "no" : "empty", kBits);
    return DLEINVAL;
  }
  const size_t len = std::strlen(name);
  if (len > static_cast<size_t>(DL_MAX_NAME)) {
    TrcErr(__LINE__,
           "%.32s()==DLEINVAL: libname (%d-bit DLL filename) with %d chars is too long (max %d)\n  \"%.300s\"",
           "DlLoadLib", kBits, static_cast<int>(len), DL_MAX_NAME, name);
    return DLEINVAL;
  }
  int row = -1;
  for (int i = 0; i < DL_MAX_HANDLES; ++i) {
    const DlLibSlot& s = g_table[i];
    // Names are compared as text, so "libx.so" and "./libx.so" take separate rows, each with its
    // own system reference.
    if (s.state == SLOT_LOADED && s.name_len == static_cast<int32_t>(len) && std::strcmp(s.name, name) == 0) {
      row = i;
      break;
    }
  }
  if (row < 0) {
    // The lowest free row is taken, so a handle number comes back into use after its library is
    // unloaded.
    for (int i = 0; i < DL_MAX_HANDLES; ++i) {
      if (g_table[i].state == SLOT_FREE) {
        row = i;
        break;
      }
    }
    if (row < 0) {
      TrcErr(__LINE__, "%.32s: no free handle (max %d) for %d-bit DLL \"%.200s\"\n", "DlLoadLib", DL_MAX_HANDLES, kBits,
             name);
      return DLENOHANDLE;
    }
    unsigned error = 0;
    void* module = OpenLibrary(name, &error);
    if (module == nullptr) {
      char text[256];
      DlErrorText(text, sizeof text, error, name);
      char msg[544];
      std::snprintf(msg, sizeof msg, "%.32s(\"%.256s\") FAILED! (%d-bit)\n  Error %lu = \"%.200s\"", "LoadLibrary",
                    name, kBits, static_cast<unsigned long>(error), text);
      TrcErr(__LINE__, "%.64s - %.544s\n", "DlLoadLib()==DLENOACCESS", msg);
      // The message becomes a format: double its percent signs, never
      // splitting a pair at the limit.
      char detail[544];
      size_t n = 0;
      for (const char* p = msg; *p != 0; ++p) {
        const size_t need = *p == '%' ? 2 : 1;
        // With 542 characters written an ordinary one still fits, but a percent sign needs two
        // places, 542 + 2 > 543, and ends the copy.
        if (n + need > 543) break;
        detail[n++] = *p;
        if (*p == '%') detail[n++] = '%';
      }
      detail[n] = 0;
      ErrSetText(kComponent, kComponentVersion, kModule, __LINE__, "DlLoadLib()==DLENOACCESS", DLENOACCESS, detail);
      return DLENOACCESS;
    }
    // The row is filled only after the open succeeded; a failed load leaves it free.
    DlLibSlot& s = g_table[row];
    s.module = module;
    s.state = SLOT_LOADED;
    // The shared increment below makes this 1 for a new library, as it makes 1 into 2 for a shared
    // one.
    s.usage_count = 0;
    s.name_len = static_cast<int32_t>(len);
    std::memcpy(s.name, name, len + 1);
  }
  DlLibSlot& s = g_table[row];
  ++s.usage_count;
  *hdl = row;
  if (trc_level >= 2) {
    TrcInfo(2, "%.32s success: %.32s(\"%.256s\"), %d-bit, hdl %d, count %d, addr %p\n", "DlLoadLib", "LoadLibrary",
            name, kBits, row, s.usage_count, s.module);
    TrcInfo(2, "    using \"%.256s\"\n", PlatDlLoadedPath(s.module).c_str());
  }
  return 0;
}

int DlUnloadLib(int* hdl) {
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  const int h = hdl != nullptr ? *hdl : -1;
  if (hdl == nullptr || h < 0 || h >= DL_MAX_HANDLES || !g_table_made || g_table[h].state != SLOT_LOADED) {
    TrcErr(__LINE__, "%.32s: invalid handle (%d)\n", "DlUnloadLib", h);
    return DLEINVAL;
  }
  DlLibSlot& s = g_table[h];
  // The count may already be 0 after a close that failed; the test keeps it from going negative
  // and lets this call try the close again.
  if (s.usage_count > 0) --s.usage_count;
  if (s.usage_count > 0) {
    TrcInfo(2, "%.32s: successful (usage_count=%d) hdl %d (\"%.256s\")\n", "DlUnloadLib", s.usage_count, h, s.name);
  } else {
    if (!PlatDlClose(s.module)) {
      t_last_error = PlatDlErrorText();
      char text[256];
      DlErrorText(text, sizeof text, DL_ERR_MOD_NOT_FOUND, s.name);
      TrcErr(__LINE__, "%.32s: FAILED FreeLibrary(\"%.256s\") -> Error %lu = \"%.256s\"\n", "DlUnloadLib", s.name,
             static_cast<unsigned long>(DL_ERR_MOD_NOT_FOUND), text);
      // The row stays loaded and *hdl unchanged, so the handle can be passed in again.
      return DLEUNLOAD;
    }
    TrcInfo(2, "%.32s: successful FreeLibrary(\"%.256s\") hdl %d\n", "DlUnloadLib", s.name, h);
    s.module = nullptr;
    s.name[0] = 0;
    s.name_len = 0;
    s.usage_count = 0;
    s.state = SLOT_FREE;
  }
  *hdl = -1;
  return 0;
}

int DlLoadFunc(int hdl, const char* func_name, void** func) {
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  if (hdl < 0 || hdl >= DL_MAX_HANDLES || !g_table_made || g_table[hdl].state != SLOT_LOADED) {
    TrcErr(__LINE__, "%.32s: invalid handle (%d)\n", "DlLoadFunc", hdl);
    return DLEINVAL;
  }
  if (func_name == nullptr || func == nullptr) return DLEINVAL;
  const DlLibSlot& s = g_table[hdl];
  void* p = PlatDlSym(s.module, func_name);
  // A symbol whose address is null is treated as not found.
  if (p != nullptr) {
    *func = p;
    TrcInfo(3, "%.32s: successful GetProcAddress(\"%.256s\") from \"%.256s\"\n", "DlLoadFunc", func_name, s.name);
    return 0;
  }
  // Kept whatever the trace level, so that a caller can still get the reason from DlErrorText.
  t_last_error = PlatDlErrorText();
  if (trc_level >= 3) {
    char text[256];
    DlErrorText(text, sizeof text, DL_ERR_PROC_NOT_FOUND, s.name);
    TrcInfo(3, "%.32s: failed GetProcAddress(\"%.256s\") from \"%.256s\"\n", "DlLoadFunc", func_name, s.name);
    TrcInfo(3, "        with error %lu = \"%.256s\"\n", static_cast<unsigned long>(DL_ERR_PROC_NOT_FOUND), text);
  }
  return DLENOACCESS;
}

// 0 is possible for a loaded row whose close failed.
int DlUsageCount(int hdl) {
  std::lock_guard<std::recursive_mutex> guard(g_lock);
  if (hdl < 0 || hdl >= DL_MAX_HANDLES || !g_table_made || g_table[hdl].state != SLOT_LOADED) return -1;
  return g_table[hdl].usage_count;
}
