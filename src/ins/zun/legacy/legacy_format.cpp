// The old archive format as far as it is read: a text table of entry lines
// between comment lines and a closing '#' line, followed by the entries'
// compressed data. Also the include file of names (-A).
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "legacy_engine.h"
#include "path_util.h"
#include "shown_name.h"

namespace {

// Table lines are read in pieces of at most this many characters.
constexpr int kLineBuffer = 4096;

struct SpaceListDeleter {
  void operator()(FreeSpaceList* list) const {
    FreeSpaceListFree(list);
    std::free(list);
  }
};
using SpaceListPtr = std::unique_ptr<FreeSpaceList, SpaceListDeleter>;

struct SpecDeleter {
  void operator()(OldFileSpec* spec) const { OldFreeFileSpec(spec); }
};

bool IsSpace(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// The numbers of a table line stand between blanks or tabs; the line may end in CR LF. Any
// other byte there (a control byte, a letter) is damage: the scan would stop at it and drop
// the fields after it, the checksum among them.
bool NumbersAreClean(const char* text) {
  for (const char* p = text; *p != '\0'; ++p) {
    const char c = *p;
    if ((c >= '0' && c <= '9') || c == ' ' || c == '\t' || c == '+' || c == '-') continue;
    if (c == '\n' && p[1] == '\0') continue;
    if (c == '\r' && (p[1] == '\0' || (p[1] == '\n' && p[2] == '\0'))) continue;
    return false;
  }
  return true;
}

// Narrows the scanned numbers; a value out of range (a negative number read
// as unsigned included) is a format error.
bool StoreNumbers(unsigned mode, unsigned long size, unsigned long clen, int64_t date, unsigned long checksum,
                  OldTableLine& out) {
  if (mode > 077777 || size > 0xFFFFFFFFul || clen > 0x7FFFFFFFul || checksum > 0xFFFFFFFFul) return false;
  out.mode = mode;
  out.size = static_cast<uint32_t>(size);
  out.compressedLength = static_cast<int32_t>(clen);
  out.date = date;
  out.checksum = static_cast<uint32_t>(checksum);
  return true;
}

std::string ModeText(uint32_t mode) {
  std::string text = "----------";
  if (mode & OLD_MODE_DIR) text[0] = 'd';
  if (mode & 0x100) text[1] = 'r';
  if (mode & 0x80) text[2] = 'w';
  if (mode & 0x40) text[3] = 'x';
  return text;
}

std::string DateText(int64_t date) {
  const time_t value = static_cast<time_t>(date);
  struct tm local;
  char text[13];
  if (localtime_r(&value, &local) == nullptr || std::strftime(text, sizeof text, "%b %d %H:%M", &local) == 0)
    return "??? ?? ??:??";
  return text;
}

// The requirement as a listing shows it. Below a target directory each row names its directory
// joined with it, as the check asks for it: a "." would name the current directory instead.
char* ListingReport(const FreeSpaceList* list, const char* targetDirectory) {
  if (!targetDirectory || !list || list->count == 0) return OldReportFreeSpace(list, 0);
  std::vector<std::string> texts;
  std::vector<FreeSpaceSlot> slots(list->slots, list->slots + list->count);
  texts.reserve(slots.size());
  for (FreeSpaceSlot& slot : slots) {
    const char* clean = OldCleanPath(slot.directory ? slot.directory : ".");
    std::string joined = targetDirectory;
    if (*clean != '\0') OldJoinPath(targetDirectory, clean, 4097, joined);
    if (joined.empty()) joined.push_back('.');  // "./" as the target directory normalises to nothing
    texts.push_back(joined);
    slot.directory = texts.back().data();
  }
  FreeSpaceList shown{slots.data(), list->count, list->count, nullptr};
  return OldReportFreeSpace(&shown, 0);
}

void PrintListingLine(const OldFileSpec* entry, const std::string& name) {
  std::printf("%s  %9lu  %s   %s\n", ModeText(entry->mode).c_str(), static_cast<unsigned long>(entry->size),
              DateText(entry->date).c_str(), ShownName(name).c_str());
}

}  // namespace

bool OldScanTableLine(const char* line, OldTableLine& out) {
  static_assert(kLineBuffer == 4096, "the name width below follows the line buffer");
  std::unique_ptr<char[]> name(new char[kLineBuffer]);
  char type = 0;
  unsigned mode = 0;
  unsigned long size = 0;
  unsigned long clen = 0;
  int64_t date = 0;
  unsigned long checksum = 0;
  int nameEnd = -1;
  const int fields = std::sscanf(line, "%c %4095s%n %5o %10lu %9lu %10" SCNd64 " %10lu", &type, name.get(), &nameEnd,
                                 &mode, &size, &clen, &date, &checksum);
  if ((fields == 6 || fields == 7) && nameEnd >= 0 && NumbersAreClean(line + nameEnd)) {
    if (fields == 6) checksum = 0;
    out.type = type;
    out.name = name.get();
    return StoreNumbers(mode, size, clen, date, checksum, out);
  }

  // A name with blanks: the last five fields are numbers, found from the end.
  const size_t length = std::strlen(line);
  size_t numbers = std::string::npos;
  int runs = 0;
  for (size_t i = length; i-- > 0;) {
    const char c = line[i];
    if (std::isdigit(static_cast<unsigned char>(c))) {
      if (i > 0 && IsSpace(line[i - 1]) && ++runs == 5) {
        numbers = i;
        break;
      }
    } else if (!IsSpace(c)) {
      return false;
    }
  }
  if (numbers == std::string::npos || length < 3) return false;
  size_t end = numbers;
  while (end > 2 && IsSpace(line[end - 1])) --end;
  if (end < 2 + 2) return false;
  if (!NumbersAreClean(line + numbers)) return false;
  mode = 0;
  size = clen = checksum = 0;
  date = 0;
  if (std::sscanf(line + numbers, " %5o %10lu %9lu %10" SCNd64 " %10lu", &mode, &size, &clen, &date, &checksum) != 5)
    return false;
  out.type = line[0];
  out.name.assign(line + 2, end - 2);
  return StoreNumbers(mode, size, clen, date, checksum, out);
}

bool OldNameSelectsEntry(const OldFileSpec* name, const OldFileSpec* entry) {
  if (!name->fullPath || !entry->fullPath) return false;
  const size_t length = std::strlen(name->fullPath);
  if (std::strncmp(name->fullPath, entry->fullPath, length) != 0) return false;
  const char next = entry->fullPath[length];
  return next == '\0' || next == '/' || next == '\\';
}

bool OldNameSelects(const OldOptions* options, const OldFileSpec* entry) {
  if (!options->names.head) return true;
  for (const OldFileSpec* name = options->names.head; name; name = name->next)
    if (OldNameSelectsEntry(name, entry)) return true;
  return false;
}

int OldReadIncludeFile(OldOptions* options, const char* fileName, int* code, char** message) {
  OldClear(code, message);
  if (!options || !fileName) return OldFail(code, message, OLD_E_NULLPARAM, "needed parameter is null");
  OldFilePtr file(std::fopen(fileName, "r"));
  if (!file) return OldFailSystem(code, message, errno, fileName);

  std::unique_ptr<char[]> line(new char[kLineBuffer]);
  std::unique_ptr<char[]> word(new char[kLineBuffer]);
  while (std::fgets(line.get(), kLineBuffer, file.get())) {
    if (line[0] == '#') continue;
    if (std::sscanf(line.get(), "%4095s", word.get()) != 1)
      return OldFail(code, message, OLD_E_INCLUDE_FORMAT,
                     "format error in include-file (A-option) " + ShownName(fileName));
    OldFileSpec* spec = OldNewFileSpec(word.get(), nullptr, OldEntryBase(options));
    if (!spec) return OldFail(code, message, OLD_E_NOMEM, "can't allocate memory");
    spec->origin = 'A';
    OldAppendFileSpec(&options->names, spec);
  }
  if (std::ferror(file.get())) return OldFailSystem(code, message, errno ? errno : EIO, fileName);
  if (std::fclose(file.release()) != 0) return OldFailSystem(code, message, errno, fileName);
  return 1;
}

int OldReadArchive(OldOptions* options, void* /*unused*/, int* code, char** message) {
  OldClear(code, message);
  if (!options) return OldFail(code, message, OLD_E_NULLPARAM, "needed parameter is null");
  const std::string archive = options->archive ? options->archive : "";
  OldFilePtr file(std::fopen(archive.c_str(), "rb"));
  if (!file) return OldFailSystem(code, message, errno, archive);

  SpaceListPtr requirement;
  SpaceListPtr shortage;
  if (options->freeSpaceCheck) {
    requirement.reset(FreeSpaceListNew());
    shortage.reset(FreeSpaceListNew());
    if (!requirement || !shortage) return OldFail(code, message, OLD_E_NOMEM, "can't allocate memory");
  }
  OldFreeEntryList(&options->entries);

  std::unique_ptr<char[]> line(new char[kLineBuffer]);
  FILE* in = file.get();
  int64_t position = 0;  // after the last line looked at
  bool lineHasNul = false;
  auto readLine = [&]() -> bool {
    const int64_t before = position;
    if (!std::fgets(line.get(), kLineBuffer, in)) return false;
    position = ftello(in);
    // A NUL byte would end the line's text early and hide the fields behind it.
    lineHasNul = position >= before && static_cast<uint64_t>(position - before) != std::strlen(line.get());
    return true;
  };

  int result = 1;
  bool haveLine = false;
  // The table must end with its '#' line: a table cut short is damage, not an archive with
  // fewer entries (and a file without any line is no archive at all).
  bool closed = false;
  while ((haveLine = readLine()) && line[0] == '#') closed = true;
  if (!haveLine && std::ferror(in)) return OldFailSystem(code, message, errno ? errno : EIO, archive);

  const bool listing = options->verbose && options->command == 't';
  if (haveLine) closed = false;
  while (haveLine) {
    if (line[0] == '#') {  // the end of the table
      closed = true;
      break;
    }
    OldTableLine entryLine;
    if (lineHasNul || !OldScanTableLine(line.get(), entryLine) ||
        (entryLine.type == 'F' && entryLine.compressedLength == 0 && entryLine.size > 0)) {
      result = OldFail(code, message, OLD_E_HEADER_FORMAT, "format error in header");
      break;
    }
    uint32_t mode = entryLine.mode;
    if (entryLine.type == 'D') mode += OLD_MODE_DIR;
    std::string name = entryLine.name;
    if (options->command == 'x' && options->pathValidation) NormalizeArchivePath(name);

    std::unique_ptr<OldFileSpec, SpecDeleter> entry(OldNewFileSpec(name.c_str(), nullptr, OldEntryBase(options)));
    if (!entry) {
      result = OldFail(code, message, OLD_E_NOMEM, "can't allocate memory");
      break;
    }
    entry->mode = mode;
    entry->compressedLength = entryLine.compressedLength;
    entry->date = entryLine.date;
    entry->size = entryLine.size;
    entry->checksum = entryLine.checksum;
    if (requirement && !OldAccountFreeSpace(options, entry.get(), requirement.get())) {
      result = OldFail(code, message, OLD_E_NOMEM, "can't allocate memory");
      break;
    }
    OldFileSpec* appended = entry.release();
    OldAppendFileSpec(&options->entries, appended);
    if (listing && OldNameSelects(options, appended)) PrintListingLine(appended, name);

    haveLine = readLine();
    if (!haveLine && std::ferror(in)) return OldFailSystem(code, message, errno ? errno : EIO, archive);
  }
  if (result == 1 && !closed) result = OldFail(code, message, OLD_E_HEADER_FORMAT, "format error in header");
  std::fflush(stdout);

  if (requirement) {
    if (options->command == 't') {
      char* report = ListingReport(requirement.get(), options->targetDirectory);
      if (report) {
        std::printf("%s", report);
        std::fflush(stdout);
        std::free(report);
      }
    }
    if (options->command == 't' || options->command == 'x') {
      int checkCode = 0;
      char* checkMessage = nullptr;
      if (!OldCheckFreeSpace(options, requirement.get(), shortage.get(), &checkCode, &checkMessage)) {
        if (message) {
          std::free(*message);
          *message = checkMessage;
        } else {
          std::free(checkMessage);
        }
        if (code) *code = checkCode;
        result = 0;
      }
    }
  }

  options->dataStart = position;
  if (std::fclose(file.release()) != 0 && result == 1) return OldFailSystem(code, message, errno, archive);
  return result;
}
