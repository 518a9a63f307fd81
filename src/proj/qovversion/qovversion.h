// Version report: a fixed text about the build, printed to standard output
// before the program ends.
#pragma once

#include <cstdint>

constexpr int VERSION_KIND_UNIVERSAL = 6;
constexpr int VERSION_KIND_DBSL = 7;
constexpr int VERSION_KIND_QOVZUN = 16;
constexpr int VERSION_PROGRAM_KINDS = 63;
constexpr int VERSION_MAX_PATCH_LINES = 4999;

struct VersionPatchRow {
  int32_t level;
  int32_t patch;  // 0 ends a list of further rows
  int32_t kind;
  const char* dbfilter;  // "ALL" or a database type name
  int32_t note;
  const char* text;
};

struct VersionProgramRow {
  const char* name;
  const char* version_cmd;
};

struct VersionDbInfoRecord {
  char dbtype[33];                         // blank-padded to 32
  const char* client_lib;                  // database client library text
  const char* const* servers;              // NULL-terminated
  const char* dbsl_version;                // database library version text
  const VersionPatchRow* further_patches;  // ended by patch number 0, or null
};

// Prints the report and ends the process (status 0) when there is no argument,
// or exactly one that reads "-V" or "-VERSION" in any case; returns otherwise.
void VersionCheckArgs(int argc, char** argv);
// 0 when the first argument is "-VERSION" (any case), else 1.
int VersionPatchInfoWanted(int argc, char** argv);
[[noreturn]] void PrintVersionAndExit(int patch_info, int kind);
void PrintVersionReport(int patch_info, int kind);
void VersionGetPatchLevel(int kind, int* level, int* patch);
// NULL-terminated list of patch lines; *count gets the lines from the table.
char** VersionBuildPatchList(int kind, int* count);
bool VersionRowMatches(int kind, int row);
const char* VersionProgramName(int kind);
VersionDbInfoRecord* VersionDbInfo();

// Test support: forget the database type computed once per process; use
// another patch table (null restores the built-in one).
void VersionResetDbType();
void VersionSetPatchTableForTest(const VersionPatchRow* rows, int count);
// The build-platform text of the "compiled on" line.
const char* VersionBuildPlatform();
