// Name lists (-A include, -X exclude, -T rename files) and the expansion of
// the -f value into the list of archive names.
//
// List files are read as text lines; one trailing carriage return is taken
// off each line, so files written on Windows read the same.
#ifndef QOVZUN_NAME_LIST_H
#define QOVZUN_NAME_LIST_H

#include <string>
#include <vector>

class COptions;

// Reads the -A file into the list of files and the -X file into the exclude
// list, then removes excluded names from the list of files.
void ReadIncludeExcludeFiles(COptions* options);
// Reads the -T file into the rename map.
void ReadRenameFile(COptions* options);

// Fills the list of archive names from the -f value ("DEFAULT.ZUX" without
// -f). Callers set archiveNamesExpanded first and call it only while it was
// off, so it runs at most once.
void ExpandArchiveNames(COptions* options);

// Appends the names of the existing files that match the pattern (never "."
// or "..") and returns their number.
int ExpandArchivePattern(std::vector<std::string>& names, const std::string& pattern, bool ignoreCase);

// Directory part of a path by its last "/" (see the .cpp for the rules).
std::string GetParentDirectory(const std::string& path);
// GetParentDirectory, or "" when that equals the whole path.
std::string GetPatternDirectory(const std::string& path);

#endif
