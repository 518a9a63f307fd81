// Dynamic library loader: a table of 64 handles for shared libraries loaded by
// file name, shared with a usage count, looked up by function name.
#pragma once

#include <cstddef>

constexpr int DL_MAX_HANDLES = 64;
constexpr int DL_MAX_NAME = 255;

#define DLENOACCESS (-2)  // library could not be loaded, or function not found
#define DLEINVAL (-3)     // no or empty name, name too long, invalid handle
#define DLENOHANDLE (-4)  // all 64 rows in use
#define DLEUNLOAD (-5)    // library could not be freed

// Windows-style error numbers the loader reports (synthesised from dlerror).
constexpr unsigned DL_ERR_MOD_NOT_FOUND = 126;
constexpr unsigned DL_ERR_PROC_NOT_FOUND = 127;
constexpr unsigned DL_ERR_BAD_EXE_FORMAT = 193;

extern int dl_error_mode;  // 0: leave the process's error mode alone

// Loads the library (or shares a loaded one); *hdl is -1 unless the result is 0.
// A name without '/' is looked for beside the executable first, then on the
// system library path; never in the current directory.
int DlLoadLib(const char* name, int* hdl);
// Lets one user go; *hdl becomes -1 on success.
int DlUnloadLib(int* hdl);
// Looks the function up; *func is left unchanged when it is not found.
int DlLoadFunc(int hdl, const char* func_name, void** func);
template <class Fn>
inline int DlLoadFuncT(int hdl, const char* func_name, Fn* func) {
  void* p = nullptr;
  int rc = DlLoadFunc(hdl, func_name, &p);
  if (rc == 0) *func = reinterpret_cast<Fn>(p);
  return rc;
}
// Text for a loader error number; the variable argument is the library name
// (for 193). Returns buf when the text came from the system, else null.
const char* DlErrorText(char* buf, size_t size, unsigned error, ...);

// Usage count of a handle's row, -1 when the handle is not loaded (for tests).
int DlUsageCount(int hdl);
