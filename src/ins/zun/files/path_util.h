// Path normalisation, wildcard matching and white-space trimming.
//
// NormalizeArchivePath turns any stored entry name into a relative path with
// "/" separators that never climbs above its start (except a name made of
// parent references only, which ends as ".." and EndsWithParentRef catches).
// The legacy engine applies it to old-format names too and relies on exactly
// these results.
#ifndef QOVZUN_PATH_UTIL_H
#define QOVZUN_PATH_UTIL_H

#include <string>

// In place; an empty text stays empty. A leading drive prefix ("C:" with a
// separator after it) is dropped as often as one appears at the start, so
// the result never begins with one; "a:b" keeps its colon.
void NormalizeArchivePath(std::string& path);

// True when the path begins with one ASCII letter, ':' and a separator
// ("C:/", "C:\\").
bool StartsWithDrivePrefix(const std::string& path);

// True when NormalizeArchivePath drops a drive prefix from the path: a name
// below a directory named like a drive ("x:/y", "./C:/z") that would be
// extracted somewhere else than its name says.
bool NormalizingDropsDrivePrefix(const std::string& path);

// True when the path ends in a reference to a parent or current directory.
bool EndsWithParentRef(const std::string& path);

// Byte-wise, case-sensitive match: "*" any run (also empty, also with "/"),
// "?" exactly one byte, no escape character. Both texts end at their NUL.
bool MatchWildcard(const char* name, const char* pattern);

// Removes leading white space (isspace); returns the number removed.
size_t TrimLeft(std::string& text);
// Removes leading and trailing white space.
void Trim(std::string& text);

// True when the part after the last "/" (the whole path when there is none)
// holds "*" or "?". Shared by the create walk and the archive-name expansion.
bool HasWildcard(const std::string& path);

// Every "\\" becomes "/".
void ToForwardSlashes(std::string& path);

// dir + "/" + name; the "/" left out when dir ends with "/" or name begins
// with "/"; name alone when dir is empty.
std::string JoinDirAndName(const std::string& dir, const std::string& name);

// Absolute means a leading '/' (or a leading drive prefix "X:" followed by a separator); every
// other path is relative ("a:b" too).
bool IsRelativePath(const std::string& path);

// Joins base and name (empty base or name: name unchanged). A leading drive prefix "X:" of the
// name is dropped; '\\' in the base becomes '/'; a '/' is put between.
void JoinBaseDir(std::string& name, const std::string& base);

// A relative path joined below base (the target directory of an extraction) with JoinBaseDir;
// unchanged when base is null or the path is absolute.
void ApplyBaseDir(std::string& path, const char* base);

#endif
