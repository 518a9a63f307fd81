// Version report.
#include "qovversion.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qovstr.h"

#ifndef QOV_BUILD_SYSTEM
// Builds and prints a version report, and can end the process with it. VersionCheckArgs looks at
// the command line and, on a match, goes through PrintVersionAndExit to PrintVersionReport, which
// gathers the build texts, the patch level and the patch lines. RowMatches decides which patch
// rows count, from the program kind and from a database type that DbType works out once and
// caches. The platform text, the database record and the patch list live in static storage that a
// later call overwrites, so a caller must finish with them first.
#define QOV_BUILD_SYSTEM "Linux"
#endif
#ifndef QOV_BUILD_SYSTEM_VERSION
#define QOV_BUILD_SYSTEM_VERSION "0.0"
#endif
#ifndef QOV_BUILD_PROCESSOR
#define QOV_BUILD_PROCESSOR "x86_64"
#endif

namespace {

constexpr const char* kRelease = "754";
constexpr const char* kMakeVariant = "754_REL";
// The platform this build is for: the operating system and the processor.
constexpr const char* kTargetPlatform = "LINUXX86_64";
// Date and time at which this source file was compiled, so the value moves only when this file is
// rebuilt, not when the rest of the program is.
constexpr const char* kCompileTime = __DATE__ " " __TIME__;
constexpr int kSourceIdMajor = 0;
constexpr int kSourceIdMinor = 639;
constexpr int kTvlLevel = 1;
constexpr int kKbFrtLevel = 600;
// Room for one formatted patch line with its terminating zero. With a text cut to 70 characters
// the fixed parts, a two-digit level, a three-digit patch and a ten-digit note bring the line to
// 97 characters.
constexpr int kLineSize = 100;
constexpr int kPatchTextCut = 70;

// These lists end with a null pointer, which is what the printing loops stop on, so a new entry
// goes before it.
const char* const kDbReleases[] = {"740", "750", "751", "752", "769", nullptr};
const char* const kOperatingSystems[] = {"Linux x86_64", nullptr};
const char* const kNoServers[] = {nullptr};

// Indexed directly by program kind, so the order is fixed: entry 6 is QOVALL, 7 is QOVDBSL and 16
// is QOVZUN, in step with the VERSION_KIND constants. Inserting a row in the middle would shift
// the names of the kinds behind it.
const VersionProgramRow VersionProgramTable[VERSION_PROGRAM_KINDS] = {
    {"QOVKERNEL", "QOVKERNEL -version"}, {"QOVDISP", "QOVDISP -version"},     {"QOVWORK", "QOVWORK -version"},
    {"QOVGATE", "QOVGATE -version"},     {"QOVMSG", "QOVMSG -version"},       {"QOVENQ", "QOVENQ -version"},
    {"QOVALL", "QOVALL -version"},       {"QOVDBSL", "QOVDBSL -version"},     {"QOVSPOOL", "QOVSPOOL -version"},
    {"QOVICM", "QOVICM -version"},       {"QOVROUTER", "QOVROUTER -version"}, {"QOVSTART", "QOVSTART -version"},
    {"QOVCTRL", "QOVCTRL -version"},     {"QOVTRANS", "QOVTRANS -version"},   {"QOVLOAD", "QOVLOAD -version"},
    {"QOVCOPY", "QOVCOPY -version"},     {"QOVZUN", "QOVZUN -version"},       {"QOVSIGN", "QOVSIGN -version"},
    {"QOVGENPSE", "QOVGENPSE -version"}, {"QOVNIPING", "QOVNIPING -version"}, {"QOVSSLTEST", "QOVSSLTEST -version"},
    {"QOVPROG21", "QOVPROG21 -version"}, {"QOVPROG22", "QOVPROG22 -version"}, {"QOVPROG23", "QOVPROG23 -version"},
    {"QOVPROG24", "QOVPROG24 -version"}, {"QOVPROG25", "QOVPROG25 -version"}, {"QOVPROG26", "QOVPROG26 -version"},
    {"QOVPROG27", "QOVPROG27 -version"}, {"QOVPROG28", "QOVPROG28 -version"}, {"QOVPROG29", "QOVPROG29 -version"},
    {"QOVPROG30", "QOVPROG30 -version"}, {"QOVPROG31", "QOVPROG31 -version"}, {"QOVPROG32", "QOVPROG32 -version"},
    {"QOVPROG33", "QOVPROG33 -version"}, {"QOVPROG34", "QOVPROG34 -version"}, {"QOVPROG35", "QOVPROG35 -version"},
    {"QOVPROG36", "QOVPROG36 -version"}, {"QOVPROG37", "QOVPROG37 -version"}, {"QOVPROG38", "QOVPROG38 -version"},
    {"QOVPROG39", "QOVPROG39 -version"}, {"QOVPROG40", "QOVPROG40 -version"}, {"QOVPROG41", "QOVPROG41 -version"},
    {"QOVPROG42", "QOVPROG42 -version"}, {"QOVPROG43", "QOVPROG43 -version"}, {"QOVPROG44", "QOVPROG44 -version"},
    {"QOVPROG45", "QOVPROG45 -version"}, {"QOVPROG46", "QOVPROG46 -version"}, {"QOVPROG47", "QOVPROG47 -version"},
    {"QOVPROG48", "QOVPROG48 -version"}, {"QOVPROG49", "QOVPROG49 -version"}, {"QOVPROG50", "QOVPROG50 -version"},
    {"QOVPROG51", "QOVPROG51 -version"}, {"QOVPROG52", "QOVPROG52 -version"}, {"QOVPROG53", "QOVPROG53 -version"},
    {"QOVPROG54", "QOVPROG54 -version"}, {"QOVPROG55", "QOVPROG55 -version"}, {"QOVPROG56", "QOVPROG56 -version"},
    {"QOVPROG57", "QOVPROG57 -version"}, {"QOVPROG58", "QOVPROG58 -version"}, {"QOVPROG59", "QOVPROG59 -version"},
    {"QOVPROG60", "QOVPROG60 -version"}, {"QOVPROG61", "QOVPROG61 -version"}, {"unknown", "unknown"},
};

// Sorted by update level, then patch number. Every row is a fix this code
// carries and applies to every program (kind 6); the note number counts the
// fixes in the order they were made.
const VersionPatchRow VersionPatchTable[] = {
    {0, 12, 6, "ALL", 1, "Network interface: only the router's pong ends a route wait"},
    {0, 87, 6, "ALL", 2, "Network interface: a failed route send drops the first hop's cached name"},
    {0, 203, 6, "ALL", 3, "Network interface: setting an IPv6 host entry searches every used slot"},
    {0, 355, 6, "ALL", 4, "Code page conversion: ISO-2022 tables start from the current shift state"},
    {0, 481, 6, "ALL", 5, "Compression: the decoder's careful refill never shifts by 64 bits"},
    {0, 600, 6, "ALL", 6, "Trace: no password, pin or key text reaches a trace line"},
};
// Derived from the array, 6 at present, so a new row needs no second edit.
constexpr int kBuiltInRows = sizeof VersionPatchTable / sizeof VersionPatchTable[0];

// Short database codes and the type names the patch rows filter on.
const struct {
  // DbType replaces a code by the name beside it: dbms_type=ORA becomes ORACLE, which is the form
  // a row filter is compared with.
  const char* code;
  const char* name;
} kDbCodes[7] = {
    {"ORA", "ORACLE"}, {"MSS", "MSSQLNT"}, {"DB4", "DB400"},    {"DB2", "DB2"},
    {"DB6", "DB6"},    {"QDB", "QOVDB"},   {"MEM", "MEMORYDB"},
};

// The table in force. The row functions go through this pair and not through VersionPatchTable, so
// that a test can swap the table; pointer and count must change together.
const VersionPatchRow* g_rows = VersionPatchTable;
int g_row_count = kBuiltInRows;

VersionDbInfoRecord g_dbinfo;
// 32 characters and the terminating zero, the same size as the dbtype field of the record.
char g_dbtype[33];
bool g_dbtype_done = false;

char g_lines[VERSION_MAX_PATCH_LINES][kLineSize];
// One slot more than there are lines, so the closing null fits even when the list is full.
char* g_list[VERSION_MAX_PATCH_LINES + 1];
char g_platform[200];

// Works out the database type on the first call and returns the cached text afterwards; a later
// change of dbms_type is not seen until VersionResetDbType. The first call also runs
// VersionDbInfo, which refills the shared record.
const char* DbType() {
  if (g_dbtype_done) return g_dbtype;
  g_dbtype_done = true;
  g_dbtype[0] = 0;
  const VersionDbInfoRecord* rec = VersionDbInfo();
  if (rec->dbtype[0] != 0) std::snprintf(g_dbtype, sizeof g_dbtype, "%-32.32s", rec->dbtype);
  const char* env = std::getenv("dbms_type");
  if (env != nullptr && env[0] != 0) {
    // The unpadded environment text replaces the blank-padded copy from the record, because the
    // code comparison below needs the bare code. If the copy reports an error the type becomes
    // empty, and RowMatches then no longer filters by database.
    if (strcpy_s_port(g_dbtype, sizeof g_dbtype, env) != 0) g_dbtype[0] = 0;
  }
  for (const auto& c : kDbCodes) {
    if (strcasecmpMB(g_dbtype, c.code) == 0) {
      strcpy_s_port(g_dbtype, sizeof g_dbtype, c.name);
      break;
    }
  }
  return g_dbtype;
}

// A row passes on kind when either side is the universal kind 6 or both are equal, and then on
// database type. The kind test comes first, so DbType is not called for a row that fails it.
bool RowMatches(int kind, const VersionPatchRow& row) {
  if (!(kind == VERSION_KIND_UNIVERSAL || row.kind == VERSION_KIND_UNIVERSAL || row.kind == kind)) return false;
  const char* type = DbType();
  if (type[0] == 0) return true;
  const char* filter = row.dbfilter != nullptr ? row.dbfilter : "";
  // The filter is a prefix of the type, so a type padded with blanks still matches its name, and a
  // filter DB4 would accept DB400. A null filter counts as an empty prefix and accepts every type.
  return std::strcmp(filter, "ALL") == 0 || std::strncmp(type, filter, std::strlen(filter)) == 0;
}

// The first built-in row starts "( 0.012) Network interface". The precision cuts the text after 70
// characters: the row for patch 87 has 72, so it ends in "cached na" before its note number.
void FormatLine(char* out, const VersionPatchRow& row) {
  std::snprintf(out, kLineSize, "(%2d.%03d) %-.*s (note %d)", row.level, row.patch, kPatchTextCut,
                row.text != nullptr ? row.text : "", row.note);
}

// Compares an upper-cased copy of arg with what, which must itself be in upper case. At most 15
// characters are copied; a longer argument is cut, but still cannot equal "-V" or "-VERSION". The
// cast to unsigned char keeps toupper within its defined range for bytes above 127.
bool UpperEquals(const char* arg, const char* what) {
  char buf[16];
  size_t i = 0;
  for (; arg[i] != 0 && i < 15; ++i) buf[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(arg[i])));
  buf[i] = 0;
  return std::strcmp(buf, what) == 0;
}

}  // namespace

const char* VersionBuildPlatform() {
  // Operating system, its version (major.minor), the rest of the release,
  // the processor, the compiler's short name and version, and an empty
  // suffix behind a blank.
  const char* release = QOV_BUILD_SYSTEM_VERSION;
  // Finds where major.minor ends: at the second dot, or at a dash after the first dot.
  // "5.14.0-427" gives the head "5.14" and the rest "0-427"; "5.14-rc1" gives "5.14" and "rc1".
  const char* p = release;
  int dots = 0;
  while (*p != 0) {
    if (*p == '.' && ++dots == 2) break;
    if (*p == '-' && dots == 1) break;
    ++p;
  }
  const int head = static_cast<int>(p - release);
  // A release with nothing behind major.minor, such as "0.0", reports "0" as its rest; the test in
  // the call below does the same for a release that ends in the separator.
  const char* rest = *p != 0 ? p + 1 : "0";
  std::snprintf(g_platform, sizeof g_platform, "%s %.*s %s %s %s %d.%02d ", QOV_BUILD_SYSTEM, head, release,
                rest[0] != 0 ? rest : "0", QOV_BUILD_PROCESSOR, "GCC", __GNUC__, __GNUC_MINOR__);
  return g_platform;
}

// Clears and refills the one shared record on each call, so earlier pointers see the new contents
// and fields a caller has set are lost. Anyone setting further_patches must do it after the last
// refill, including the one made by the first DbType call.
VersionDbInfoRecord* VersionDbInfo() {
  std::memset(&g_dbinfo, 0, sizeof g_dbinfo);
  g_dbinfo.client_lib = "";
  g_dbinfo.dbsl_version = "";
  g_dbinfo.servers = kNoServers;
  g_dbinfo.further_patches = nullptr;
  const char* env = std::getenv("dbms_type");
  if (env != nullptr) std::snprintf(g_dbinfo.dbtype, sizeof g_dbinfo.dbtype, "%-32.32s", env);
  return &g_dbinfo;
}

// A kind outside the table yields "executable"; the last entry inside it, 62, yields "unknown".
const char* VersionProgramName(int kind) {
  if (kind < 0 || kind >= VERSION_PROGRAM_KINDS) return "executable";
  return VersionProgramTable[kind].name;
}

bool VersionRowMatches(int kind, int row) {
  if (row < 0 || row >= g_row_count) return false;
  return RowMatches(kind, g_rows[row]);
}

// The last matching row wins, which is the highest level and patch only because the table is
// sorted upwards; the built-in table gives 0 and 600. Without a match both results are 0. Either
// pointer may be null.
void VersionGetPatchLevel(int kind, int* level, int* patch) {
  int l = 0, p = 0;
  for (int i = 0; i < g_row_count; ++i) {
    if (RowMatches(kind, g_rows[i])) {
      l = g_rows[i].level;
      p = g_rows[i].patch;
    }
  }
  if (level != nullptr) *level = l;
  if (patch != nullptr) *patch = p;
}

char** VersionBuildPatchList(int kind, int* count) {
  int n = 0;
  // Walks backwards so that the newest patch is listed first, and stops when the line buffers are
  // used up.
  for (int i = g_row_count - 1; i >= 0 && n < VERSION_MAX_PATCH_LINES; --i) {
    if (RowMatches(kind, g_rows[i])) {
      FormatLine(g_lines[n], g_rows[i]);
      g_list[n] = g_lines[n];
      ++n;
    }
  }
  // Taken before the further rows are added: the report uses this count as the index at which the
  // second heading belongs.
  if (count != nullptr) *count = n;
  const VersionPatchRow* more = g_dbinfo.further_patches;
  // Further rows are added in their own order and without the RowMatches filter. They share the
  // line limit with the table rows.
  for (; more != nullptr && more->patch != 0 && n < VERSION_MAX_PATCH_LINES; ++more) {
    FormatLine(g_lines[n], *more);
    g_list[n] = g_lines[n];
    ++n;
  }
  g_list[n] = nullptr;
  return g_list;
}

// The result becomes patch_info: "-version" asks for the short report (0), while "-V" or no
// argument gives the one with patch lines (1).
int VersionPatchInfoWanted(int argc, char** argv) {
  if (argc <= 1 || argv == nullptr || argv[1] == nullptr) return 1;
  return UpperEquals(argv[1], "-VERSION") ? 0 : 1;
}

void PrintVersionReport(int patch_info, int kind) {
  const VersionDbInfoRecord* rec = VersionDbInfo();
  const char* name = VersionProgramName(kind);
  std::printf("\n--------------------\n");
  std::printf("%s information\n", name);
  std::printf("--------------------\n");
  std::printf("\nkernel release                %s\n", kRelease);
  std::printf("\nkernel make variant           %s\n", kMakeVariant);
  if (patch_info) {
    // The comparison is exact: "none " with its trailing blank and a single blank are the texts
    // that suppress this line.
    const char* client = rec->client_lib != nullptr ? rec->client_lib : "";
    if (std::strcmp(client, "none ") != 0 && std::strcmp(client, " ") != 0)
      std::printf("\nDBMS client library           %s\n", client);
    if (rec->dbsl_version != nullptr && rec->dbsl_version[0] != 0)
      std::printf("\nDBSL shared library version   %s\n", rec->dbsl_version);
  }
  std::printf("\ncompiled on                   %s for %s\n", VersionBuildPlatform(), kTargetPlatform);
  std::printf("\ncompiled for                  64 BIT\n");
  std::printf("\ncompilation mode              Non-Unicode\n");
  std::printf("\ncompile time                  %s\n", kCompileTime);
  int level = 0, patch = 0;
  VersionGetPatchLevel(kind, &level, &patch);
  std::printf("\nupdate level                  %d\n", level);
  std::printf("\npatch number                  %d\n", patch);
  std::printf("\nsource id                     %d.%03d\n", kSourceIdMajor, kSourceIdMinor);
  std::printf("\nTVL compatibility level       %d\n", kTvlLevel);
  std::printf("\nKB_FRT compatibility level    %d\n", kKbFrtLevel);
  std::printf("\n\n---------------------\n");
  std::printf("supported environment\n");
  std::printf("---------------------\n");
  std::printf("\ndatabase (QOV, table ZOMAR)   ");
  // After each release the cursor moves to the value column of the next line, so the releases
  // stand below each other.
  for (const char* const* r = kDbReleases; *r != nullptr; ++r) std::printf("%s\n                              ", *r);
  if (patch_info && rec->servers != nullptr && rec->servers[0] != nullptr) {
    std::printf("\nDBMS server\n");
    for (const char* const* s = rec->servers; *s != nullptr; ++s) std::printf("   %s\n", *s);
  }
  std::printf("\noperating system\n");
  for (const char* const* o = kOperatingSystems; *o != nullptr; ++o) std::printf("%s\n", *o);
  if (patch_info) {
    std::printf("\n");
    int own = 0;
    char** list = VersionBuildPatchList(kind, &own);
    if (list[0] != nullptr) {
      std::printf("\n---------------------------\n");
      std::printf("%s patch information\n", name);
      std::printf("---------------------------\n");
      for (int i = 0; list[i] != nullptr; ++i) {
        // Reached only if the list goes on past the table rows; with no further rows the loop ends
        // before i equals own.
        if (i == own) {
          std::printf("\n----------------------\n");
          std::printf("%s patch information\n", VersionProgramName(VERSION_KIND_DBSL));
          std::printf("----------------------\n");
        }
        std::printf("%s\n", list[i]);
      }
    }
  }
}

void PrintVersionAndExit(int patch_info, int kind) {
  PrintVersionReport(patch_info, kind);
  // Status 0, since a version report counts as success; exit also flushes the standard output the
  // report was written to.
  std::exit(0);
}

// With two or more arguments, or one that is neither form of the option, control returns and the
// program goes on. The name in the report is fixed to kind 16, QOVZUN.
void VersionCheckArgs(int argc, char** argv) {
  if (argc <= 1) {
    PrintVersionAndExit(VersionPatchInfoWanted(argc, argv), VERSION_KIND_QOVZUN);
  }
  if (argc == 2 && argv != nullptr && argv[1] != nullptr &&
      (UpperEquals(argv[1], "-V") || UpperEquals(argv[1], "-VERSION"))) {
    PrintVersionAndExit(VersionPatchInfoWanted(argc, argv), VERSION_KIND_QOVZUN);
  }
}

// Needed after changing dbms_type within a process, since the cached type would otherwise go on
// deciding which rows match.
void VersionResetDbType() {
  g_dbtype_done = false;
  g_dbtype[0] = 0;
}

// Keeps the pointer and makes no copy, so the rows must outlive their use. They should be in
// ascending order for VersionGetPatchLevel; count is ignored when rows is null.
void VersionSetPatchTableForTest(const VersionPatchRow* rows, int count) {
  if (rows == nullptr) {
    g_rows = VersionPatchTable;
    g_row_count = kBuiltInRows;
  } else {
    g_rows = rows;
    g_row_count = count;
  }
}
