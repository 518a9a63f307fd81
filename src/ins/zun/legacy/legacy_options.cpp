// Entry of the legacy engine: its own reading of the program's argument
// vector, the options record, and the road of a list of archives or a
// wildcard archive name.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fs_util.h"
#include "legacy_engine.h"
#include "qovplat.h"
#include "reporter.h"
#include "shown_name.h"

namespace {

// The copy comes from malloc because the option strings are later released with std::free. Null
// means the allocation failed; `text` itself must not be null, since its length is taken first.
char* CopyText(const char* text) {
  const size_t length = std::strlen(text) + 1;
  char* copy = static_cast<char*>(std::malloc(length));
  if (copy) std::memcpy(copy, text, length);
  return copy;
}

// Ties the record to OldFreeOptions, so an early return on an error also releases its strings and
// both entry lists.
struct OptionsDeleter {
  void operator()(OldOptions* options) const { OldFreeOptions(options); }
};
using OptionsPtr = std::unique_ptr<OldOptions, OptionsDeleter>;

// Step 4 of a run: the command on one parsed record.
int RunParsedCommand(OldOptions* options, int* code, char** message) {
  // Extraction runs in a fixed order: include file, archive table, then data. OldReadArchive
  // leaves the entries and `dataStart` in the record, so it has to succeed before
  // OldExtractArchive is called. For 't' the listing is printed while the table is being read, and
  // no further step is needed.
  switch (options->command) {
    case 'd':
    case 'x':
      // The include file adds to `options->names`, so it is read first to have the list of names
      // complete before any entry is handled.
      if (options->includeFile && !OldReadIncludeFile(options, options->includeFile, code, message)) return 0;
      if (!OldReadArchive(options, nullptr, code, message)) return 0;
      return OldExtractArchive(options, code, message);
    case 't':
      return OldReadArchive(options, nullptr, code, message);
    default:
      return 1;  // create: old archives are never written
  }
}

// The options of a command line whose archive is `path` (normalised) in place of the one the line
// names; null, with the code and message set, where that fails.
OptionsPtr ParseForArchive(CReporter& reporter, int argc, char** argv, const char* path, int* code, char** message) {
  OptionsPtr options(OldNewOptions(reporter));
  if (!options) {
    OldFail(code, message, OLD_E_NOMEM, "can't allocate memory");
    return nullptr;
  }
  // The whole line is parsed again for this archive, so it must still satisfy the rules on
  // commands and options even though its archive name is about to be replaced.
  if (!OldParseOptions(static_cast<unsigned>(argc), argv, options.get(), code, message)) return nullptr;
  // The new name is allocated before the old one is freed; if that fails, the record still owns a
  // valid string for its deleter to release.
  char* archive = CopyText(path);
  if (!archive) {
    OldFail(code, message, OLD_E_NOMEM, "can't allocate memory");
    return nullptr;
  }
  OldNormalizePath(archive);
  std::free(options->archive);
  options->archive = archive;
  return options;
}

}  // namespace

// ---- reporting helpers ------------------------------------------------------

void OldClear(int* code, char** message) {
  // Resets without freeing. A caller that still holds a message from an earlier call must take or
  // free it first, or the text is lost. Either pointer may be null.
  if (code) *code = 0;
  if (message) *message = nullptr;
}

// Gives back 0, the failure value of these functions, so that callers can write `return
// OldFail(...)`. The message is a malloc copy that the caller must free. If that allocation fails,
// the message is null but the code is still set.
int OldFail(int* code, char** message, int value, const std::string& text) {
  if (code) *code = value;
  if (message) {
    // An earlier text is replaced here, so `*message` must be null or come from malloc; OldClear
    // at the start of a function ensures the former.
    std::free(*message);
    *message = static_cast<char*>(std::malloc(text.size() + 1));
    if (*message) std::memcpy(*message, text.c_str(), text.size() + 1);
  }
  return 0;
}

// The separator appears only between two non-empty parts: "x" and "y" with " " give "x y", while
// an empty "x" gives just "y".
std::string OldJoinText(const std::string& a, const char* separator, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + separator + b;
}

// Error 0 gives an empty text rather than the system's wording for success; OldJoinText then
// leaves only the file name in the message.
std::string OldSystemText(int error) {
  if (error == 0) return std::string();
  return std::strerror(error);
}

// The error number is passed by value, so callers read errno before the text is built and later
// library calls can change it.
int OldFailSystem(int* code, char** message, int error, const std::string& name) {
  return OldFail(code, message, OLD_E_SYSTEM, OldJoinText(OldSystemText(error), " ", ShownName(name)));
}

// Names that are to select entries must be built on the same base as the entries, because
// OldNameSelectsEntry compares full paths. The pointer still belongs to the record and becomes
// stale when that directory is replaced.
const char* OldEntryBase(const OldOptions* options) {
  return options->targetDirectory ? options->targetDirectory : options->workingDirectory;
}

// ---- options record ---------------------------------------------------------

OldOptions* OldNewOptions(CReporter& reporter) {
  // Zeroed memory gives null strings, empty lists and unset flags. The later tests rely on this: a
  // zero command means that none was given, and a non-null string means that its option was
  // already used.
  OldOptions* options = static_cast<OldOptions*>(std::calloc(1, sizeof(OldOptions)));
  if (!options) return nullptr;
  options->reporter = &reporter;
  options->checksumCheck = 'V';
  options->pathValidation = 1;
  return options;
}

// Strings stored in the record must come from malloc, as they are freed here. The reporter is only
// borrowed and stays with the caller.
void OldFreeOptions(OldOptions* options) {
  if (!options) return;
  for (char* text :
       {options->includeFile, options->createDirectory, options->archive, options->permissionText, options->tFile,
        options->xFile, options->kFile, options->targetDirectory, options->workingDirectory})
    std::free(text);
  OldFreeEntryList(&options->names);
  OldFreeEntryList(&options->entries);
  std::free(options);
}

// Works in place: the write position never overtakes the read position, so "a,b,c" becomes "abc"
// in the same buffer.
void OldRemoveCommas(char* text) {
  if (!text) return;
  char* out = text;
  for (const char* in = text; *in; ++in)
    if (*in != ',') *out++ = *in;
  *out = '\0';
}

void OldWarnIgnoredOption(CReporter& reporter, const char* word) {
  reporter.Print("QOVZUN: the option " + ShownName(word) + " has no effect when working with old archives.");
}

// `index` is the position of the option word and the value is taken from the word after it. The
// index is not advanced here; the caller must skip the value itself after a return of 1.
int OldGetOptionFile(char** destination, const char* optionName, int index, int argc, char** argv, int* code,
                     char** message) {
  OldClear(code, message);
  if (!destination || !optionName || !argv) return OldFail(code, message, OLD_E_NULLPARAM, "needed parameter is null");
  if (*destination)
    return OldFail(code, message, OLD_E_OPTION_TWICE, std::string("use option only once ") + optionName);
  if (index + 1 >= argc || !argv[index + 1])
    return OldFail(code, message, OLD_E_OPTION_NO_FILE, std::string("option without filename specified ") + optionName);
  const char* word = argv[index + 1];
  if (word[0] == '-') return 1;  // the word is used up, the option stays unset
  char* copy = CopyText(word);
  if (!copy) return OldFail(code, message, OLD_E_NOMEM, "can't allocate memory");
  // The comparison is by text, so both callers that read an archive name must pass exactly
  // "f-option" to have commas removed.
  if (std::strcmp(optionName, "f-option") == 0) OldRemoveCommas(copy);
  OldNormalizePath(copy);
  *destination = copy;
  return 1;
}

// Fills the record from argv[1] onward and returns 1, or 0 with the code and message set.
// Whole-word options are tried before groups of letters, and words without a leading '-' become
// names. After a failure the record may be partly filled; it is still fit for OldFreeOptions.
int OldParseOptions(unsigned argc, char** argv, OldOptions* options, int* code, char** message) {
  OldClear(code, message);
  if (!options) return OldFail(code, message, OLD_E_NULLPARAM, "needed parameter is null");
  // Without a vector the loop sees no words, and the call ends with the error for a missing
  // command.
  if (!argv) argc = 0;

  {
    // The working directory is set before the words are read, since names on the line are joined
    // with it.
    std::string cwd;
    const char* dir = PlatGetCwd(&cwd) ? cwd.c_str() : ".";
    std::free(options->workingDirectory);
    options->workingDirectory = CopyText(dir);
    if (!options->workingDirectory) return OldFail(code, message, OLD_E_NOMEM, "can't allocate memory");
  }

  struct FileOption {
    const char* word;
    const char* name;
    char* OldOptions::*field;
  };
  // Each row ties an option word to the member that receives its value, so one call serves them
  // all. The middle text is what error messages show.
  static const FileOption kFileOptions[] = {
      {"-X", "X-option", &OldOptions::xFile},           {"-T", "T-option", &OldOptions::tFile},
      {"-p", "p-option", &OldOptions::permissionText},  {"-f", "f-option", &OldOptions::archive},
      {"-C", "C-option", &OldOptions::createDirectory}, {"-A", "A-option", &OldOptions::includeFile},
      {"-K", "K-option", &OldOptions::kFile},           {"-R", "R-option", &OldOptions::targetDirectory},
  };

  const int count = static_cast<int>(argc);
  bool nameFailed = false;
  for (int i = 1; i < count; ++i) {
    const char* word = argv[i];
    if (!word) continue;
    // This must be tested before the letter groups: there the 'f' of "-flat" would be read as the
    // archive option and take the next word as its file name.
    if (std::strcmp(word, "-flat") == 0) {
      OldWarnIgnoredOption(*options->reporter, word);
      continue;
    }
    // Also kept away from the letter groups, where its first letter would set the command to 'x'.
    if (std::strcmp(word, "-xnopvalid") == 0) {
      options->pathValidation = 0;
      continue;
    }
    bool matched = false;
    for (const FileOption& option : kFileOptions) {
      if (std::strcmp(word, option.word) != 0) continue;
      matched = true;
      if (!OldGetOptionFile(&(options->*option.field), option.name, i, count, argv, code, message)) return 0;
      ++i;
      break;
    }
    if (matched) continue;
    if (std::strcmp(word, "-V") == 0) {
      options->checksumCheck = 'V';
      continue;
    }
    if (std::strcmp(word, "-v") == 0) {
      options->verbose = 'v';
      continue;
    }
    if (std::strcmp(word, "-P") == 0) {
      options->pFlag = 'P';
      continue;
    }
    if (word[0] == '-') {
      // An 'f' in the group moves `i` on to its file name, so the position of the option word is
      // kept for warnings. With "-xfq a.zun", `i` stands at "a.zun" when 'q' is reached, but the
      // warning still names "-xfq".
      const int wordIndex = i;
      for (const char* letter = word + 1; *letter; ++letter) {
        switch (*letter) {
          case 'c':
          case 'd':
          case 't':
          case 'x':
            // A later command letter replaces an earlier one: "-tx" extracts.
            options->command = *letter;
            break;
          case 'v':
            options->verbose = 'v';
            break;
          case 'g':
            options->gFlag = 'g';
            break;
          case 's':
            options->freeSpaceCheck = 's';
            break;
          case 'f':
            if (!OldGetOptionFile(&options->archive, "f-option", i, count, argv, code, message)) return 0;
            ++i;
            break;
          default:
            OldWarnIgnoredOption(*options->reporter, argv[wordIndex]);
            break;
        }
      }
      continue;
    }
    // The base is chosen as each name is met, so a -C directory applies only to the names that
    // follow it.
    const char* base = options->createDirectory ? options->createDirectory : options->workingDirectory;
    OldFileSpec* spec = OldNewFileSpec(word, nullptr, base);
    // A failed name does not end the loop; the remaining words are still checked, and an option
    // error among them is reported in place of the memory error.
    if (!spec) {
      nameFailed = true;
      continue;
    }
    OldAppendFileSpec(&options->names, spec);
  }
  if (nameFailed) return OldFail(code, message, OLD_E_NOMEM, "can't allocate memory");

  // Combinations are checked only after the whole line is read, so the order of words does not
  // matter: "-R dir -x" is as good as "-x -R dir".
  const char command = options->command;
  if (!command) return OldFail(code, message, OLD_E_NO_COMMAND, "first specify the command");
  if (options->createDirectory && options->pFlag)
    return OldFail(code, message, OLD_E_C_WITH_P, "don't use C-option together with P-option");
  if (options->createDirectory && command != 'c')
    return OldFail(code, message, OLD_E_C_NOT_CREATE, "use C-option only with create");
  if (options->tFile && command != 'c')
    return OldFail(code, message, OLD_E_T_NOT_CREATE, "use T-option only with create");
  if (options->xFile && command != 'c')
    return OldFail(code, message, OLD_E_X_NOT_CREATE, "use X-option only with create");
  if (options->targetDirectory && command != 'x')
    return OldFail(code, message, OLD_E_R_NOT_EXTRACT, "use R-option only with extract");
  if (options->freeSpaceCheck && command != 't' && command != 'x')
    return OldFail(code, message, OLD_E_S_NOT_LIST, "use s-option only with extract or list content");
  // Creation needs a source of names: words on the line, an include file or a -T file.
  if (command == 'c' && !options->names.head && !options->includeFile && !options->tFile)
    return OldFail(code, message, OLD_E_NO_NAMES, "no filename(s) specified");

  int result = 1;
  if (options->permissionText) {
    unsigned value = 0;
    if (std::sscanf(options->permissionText, "%o", &value) != 1)
      result = OldFail(code, message, OLD_E_P_NOT_OCTAL, "p-options needs an octal value");
  }
  // Reached when no archive name was stored, including when the word after -f began with '-'.
  if (!options->archive) {
    options->archive = CopyText("DEFAULT.ZUN");
    if (!options->archive) return OldFail(code, message, OLD_E_NOMEM, "can't allocate memory");
  }
  return result;
}

// ---- archives -----------------------------------------------------------------

int OldProcessArchive(CReporter& reporter, int argc, char** argv, const char* path, int* code, char** message) {
  OldClear(code, message);
  if (!path) return OldFail(code, message, OLD_E_NULLPARAM, "needed parameter is null");
  // A fresh record for each archive keeps names, entries and directories of one run from reaching
  // the next.
  OptionsPtr options = ParseForArchive(reporter, argc, argv, path, code, message);
  if (!options) return 0;
  return RunParsedCommand(options.get(), code, message);
}

int OldProcessArchivePattern(CReporter& reporter, const char* pattern, int verbose, int argc, char** argv, int* code,
                             char** message) {
  OldClear(code, message);
  if (!pattern) return OldFail(code, message, OLD_E_NULLPARAM, "needed parameter is null");
  const std::string text(pattern);
  const size_t cut = text.find_last_of("/\\");
  const bool hasDirectory = cut != std::string::npos;
  const std::string directory = hasDirectory ? text.substr(0, cut) : std::string();
  const std::string rest = hasDirectory ? text.substr(cut + 1) : text;

  std::vector<std::string> found;
  // A pattern such as "/a*.zun" has an empty directory part, which has to be searched as "/". The
  // paths below are still built from the empty part, giving "/a1.zun" and not "//a1.zun".
  const std::string searchDir = hasDirectory ? (directory.empty() ? std::string("/") : directory) : std::string();
  // Cleared so that a value found after a failed search comes from that search; if it is still 0,
  // ENOENT is reported.
  errno = 0;
  if (!FindMatchingNames(searchDir, rest.c_str(), found))
    return OldFailSystem(code, message, errno ? errno : ENOENT, text);
  // Only files are archives; the directory entries "." and ".." and other
  // directories that match are passed over.
  std::vector<std::string> paths;
  for (const std::string& name : found) {
    const std::string path = hasDirectory ? directory + "/" + name : name;
    PlatStatInfo info;
    // A path whose status can't be read is kept, so the failure shows up when the archive is
    // opened instead of the name being dropped silently.
    if (PlatStat(path.c_str(), true, &info) && info.type == PLAT_TYPE_DIR) continue;
    paths.push_back(path);
  }
  if (paths.empty()) return OldFailSystem(code, message, ENOENT, text);

  int result = 1;
  for (const std::string& path : paths) {
    if (verbose) {
      std::printf("processing archive %s...\n", ShownName(path).c_str());
      // Flushed so that the heading is written out before the work on this archive begins.
      std::fflush(stdout);
    }
    result = OldProcessArchive(reporter, argc, argv, path.c_str(), code, message);
    if (result != 1) break;
  }
  return result;
}

// Only white space separates the words; commas are then removed from each. "a.zun, b*.zun" is
// handled as "a.zun" and then "b*.zun". The first failure ends the list, and archives already
// processed stay as they are.
int OldProcessArchiveList(CReporter& reporter, const char* list, int verbose, int argc, char** argv, int* code,
                          char** message) {
  OldClear(code, message);
  if (!list) return OldFail(code, message, OLD_E_NULLPARAM, "needed parameter is null");
  const char* p = list;
  for (;;) {
    while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
    // The end of the text is success, so an empty or blank list returns 1 with nothing done.
    if (!*p) return 1;
    const char* start = p;
    while (*p && !std::isspace(static_cast<unsigned char>(*p))) ++p;
    std::string word(start, p);
    char* copy = CopyText(word.c_str());
    if (!copy) return 0;
    OldRemoveCommas(copy);
    const int result = OldProcessArchivePattern(reporter, copy, verbose, argc, argv, code, message);
    std::free(copy);
    if (!result) return 0;
  }
}

// Chooses between two roads. An extraction with an archive word goes through the list functions,
// which parse the line anew for each archive; anything else is parsed once and run directly.
int OldRunCommand(CReporter& reporter, int argc, char** argv, int* code, char** message) {
  OldClear(code, message);
  if (!argv) return OldFail(code, message, OLD_E_NULLPARAM, "needed parameter is null");

  // A look at the option words for an extraction of a list of archives;
  // the last word is never an option here.
  const char* archiveList = nullptr;
  bool verbose = false;
  bool extract = false;
  if (argc >= 3) {
    // Stopping at argc - 2 also keeps argv[i + 1] within the vector when an 'f' is found.
    for (int i = 1; i <= argc - 2; ++i) {
      const char* word = argv[i];
      if (!word || word[0] != '-' || std::strcmp(word, "-flat") == 0) continue;
      for (const char* letter = word; *letter; ++letter) {
        if (*letter == 'f')
          archiveList = argv[i + 1];
        else if (*letter == 'v')
          verbose = true;
        else if (*letter == 'x')
          extract = true;
      }
    }
  }
  if (extract && archiveList)
    return OldProcessArchiveList(reporter, archiveList, verbose ? 1 : 0, argc, argv, code, message);

  OptionsPtr options(OldNewOptions(reporter));
  if (!options) return OldFail(code, message, OLD_E_NOMEM, "can't allocate memory");
  if (!OldParseOptions(static_cast<unsigned>(argc), argv, options.get(), code, message)) return 0;
  return RunParsedCommand(options.get(), code, message);
}

// Runs the line's command on one given archive and counts the results in `run`. The order matters:
// parse, set the listing directory, add the names, run, count. Names already on the line stay in
// the list beside those passed in.
int OldRunArchive(CReporter& reporter, int argc, char** argv, const char* archive,
                  const std::vector<std::string>& names, OldArchiveRun* run, int* code, char** message,
                  const char* listDirectory) {
  OldClear(code, message);
  if (!argv || !archive || !run) return OldFail(code, message, OLD_E_NULLPARAM, "needed parameter is null");
  *run = OldArchiveRun{};
  OptionsPtr options = ParseForArchive(reporter, argc, argv, archive, code, message);
  if (!options) return 0;
  // A listing counts the space its entries need below the directory they would go to, not
  // below the current one.
  if (listDirectory && options->command == 't') {
    // Set after parsing because OldParseOptions refuses a target directory unless the command is
    // 'x', and before the names are added because OldEntryBase prefers it.
    char* directory = CopyText(listDirectory);
    if (!directory) return OldFail(code, message, OLD_E_NOMEM, "can't allocate memory");
    OldNormalizePath(directory);
    std::free(options->targetDirectory);
    options->targetDirectory = directory;
  }
  // The names are archive names: they are joined with the base of the
  // entries, so that they select under a target directory too.
  for (const std::string& name : names) {
    OldFileSpec* spec = OldNewFileSpec(name.c_str(), nullptr, OldEntryBase(options.get()));
    if (!spec) return OldFail(code, message, OLD_E_NOMEM, "can't allocate memory");
    OldAppendFileSpec(&options->names, spec);
  }
  if (options->verbose && options->command == 'x') {
    std::printf("processing archive %s...\n", ShownName(archive).c_str());
    std::fflush(stdout);
  }

  // OldExtractedCount keeps running across archives, so only its growth during this call belongs
  // to this run.
  const unsigned long before = OldExtractedCount;
  const int result = RunParsedCommand(options.get(), code, message);
  // A listing extracts nothing, so its count comes from the entries read. With no names given,
  // OldNameSelects accepts every entry.
  if (options->command == 't') {
    for (const OldFileSpec* entry = options->entries.head; entry; entry = entry->next)
      if (OldNameSelects(options.get(), entry)) ++run->processed;
  } else {
    run->processed = OldExtractedCount - before;
  }
  // Missed names are counted only after success, as a failed run may have left the entry list
  // short. A name counts as found if it equals an entry or is a directory above it: "a" finds
  // "a/x" but not "ab".
  if (result == 1) {
    for (const OldFileSpec* name = options->names.head; name; name = name->next) {
      const OldFileSpec* entry = options->entries.head;
      while (entry && !OldNameSelectsEntry(name, entry)) entry = entry->next;
      if (!entry) ++run->namesMissed;
    }
  }
  return result;
}
