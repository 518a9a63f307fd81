// qovunc.h: UNC path mapping: a path "\\host\share\rest" that names a share of this very computer is
// rewritten into the share's local directory, so a process does not go through the network to reach
// its own files.
//
// The share's local directory comes from the share service (the NetShareGetInfo slot of the lazily
// bound functions) and, failing that, from the share registry. This platform has neither an operating
// system share service nor a share registry, so a path is only rewritten when the share slot has been
// given a provider; otherwise every path stays as it is.
#ifndef QOVUNC_H
#define QOVUNC_H

#include <cstddef>
#include <cstdint>

// The share record that the share service answers with (level 2); texts are UTF-16.
struct NtSHARE_INFO_2 {
  char16_t* shi2_netname;
  uint32_t shi2_type;
  char16_t* shi2_remark;
  uint32_t shi2_permissions;
  uint32_t shi2_max_uses;
  uint32_t shi2_current_uses;
  char16_t* shi2_path;
  char16_t* shi2_passwd;
};

// Rewrites `path` in place when it names a local share and the local form is not longer than the path.
void UncToLocalPath(char* path);

// 1 when `path` is "\\host\share\rest" with a host of this computer, with the share name and the rest
// (from its backslash on) copied out (each buffer `outSize` bytes, cut to fit); else 0.
int SplitLocalUncPath(const char* path, char* share, char* rest, size_t outSize);

// Appends `rest` to `base` (a buffer of `baseSize` bytes); a trailing "\" or "/" of base is replaced by
// rest (which begins with its separator). 0, or 34 with base unchanged when the result does not fit.
int JoinSharePath(char* base, size_t baseSize, const char* rest);

// Hosts of 256 characters or more are never this computer.
inline constexpr size_t UNC_MAX_HOST = 255;

#endif  // QOVUNC_H
