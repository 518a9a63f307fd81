// The options record, the command-line parser and the option checks.
#include "options.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "app_context.h"
#include "except.h"
#include "fs_util.h"
#include "log_man.h"
#include "name_list.h"

namespace {

// Null until GetOptions builds the record and null again after DestroyOptions, so the next
// GetOptions starts with a fresh one. This pointer owns the object.
COptions* g_options = nullptr;

// Copies of the -pwd values, by the index of the word they were taken from.
std::vector<std::pair<int, std::string>>& SecretCopies() {
  // One store for the whole process: ScrubSecretArguments fills it, ParseCommandLine takes from it
  // and ResetSecretArguments empties it. Entries are keyed by the word index alone, not by the
  // vector, so the copies of one argument vector must be forgotten before another vector is
  // parsed.
  static std::vector<std::pair<int, std::string>> copies;
  return copies;
}

// The bytes are zeroed before clear(), because clear() sets the size to 0 and the length to wipe
// would be lost. explicit_bzero is used since a compiler may drop a plain memset of memory that is
// not read again.
void WipeString(std::string& text) {
  if (!text.empty()) explicit_bzero(text.data(), text.size());
  text.clear();
}

// Copies the word at index and wipes it in the vector, unless that was done
// already; returns the copy.
std::string TakeSecretWord(char** argv, int index) {
  // The lookup comes first: a word taken earlier is already zeroed in the vector, and copying it
  // again would yield an empty string.
  for (auto& entry : SecretCopies()) {
    if (entry.first == index) return entry.second;
  }
  std::string copy(argv[index]);
  // strlen runs before the wipe, so the whole word is covered. Afterwards the word reads as an
  // empty string, but its slot stays in the vector and the indexes of the later words do not move.
  explicit_bzero(argv[index], std::strlen(argv[index]));
  SecretCopies().emplace_back(index, copy);
  return copy;
}

// The copy of the word at index, or none when it was not taken.
const std::string* SecretCopyAt(int index) {
  // The returned pointer points into the vector of copies, so it holds only until the next
  // TakeSecretWord or ResetSecretArguments.
  for (auto& entry : SecretCopies()) {
    if (entry.first == index) return &entry.second;
  }
  return nullptr;
}

// True when a URL carries credentials: "user:password@" (or anything up to an
// '@') between the scheme's "://" and the first '/'.
bool UrlHoldsCredentials(const char* url) {
  // Without a scheme the search starts at the first character. For "u:p@host/x" the '@' is at 3
  // and the '/' at 8, so the answer is true; for "host/a@b" the '/' at 4 comes before the '@' at
  // 6, so that '@' belongs to the path and the answer is false.
  const char* start = std::strstr(url, "://");
  start = start != nullptr ? start + 3 : url;
  const char* slash = std::strchr(start, '/');
  const char* at = std::strchr(start, '@');
  return at != nullptr && (slash == nullptr || at < slash);
}

// ScrubSecretArguments and ParseCommandLine share this test, so both treat the same options as
// possible holders of credentials.
bool IsUrlOption(const char* word) {
  return std::strcmp(word, "-tsaurl") == 0 || std::strcmp(word, "-proxy") == 0;
}

[[noreturn]] void ThrowOnce(const char* name) {
  throw CExcept(std::string("QOVZUN: ") + name + ": use option only once", kExitOptionTwice, true);
}

// Reads an octal permission value; only 0..07777 (permission, set-id and
// sticky bits) is a permission. A wider value would spill into the type
// and attribute bits of every entry.
bool ParsePermission(const char* word, uint32_t& value) {
  // "755" runs through 7, 61 and 493. Empty text, signs and the digits 8 and 9 are refused;
  // leading zeros are accepted.
  if (word == nullptr || *word == '\0') return false;
  uint32_t result = 0;
  for (const char* p = word; *p != '\0'; ++p) {
    if (*p < '0' || *p > '7') return false;
    result = result * 8 + static_cast<uint32_t>(*p - '0');
    // Testing inside the loop also prevents overflow: the result is at most 07777 before each
    // multiplication, however long the word is. "10000" reaches 4096 and is refused.
    if (result > 07777) return false;
  }
  // The caller's value is written only on success and keeps its old content after a refusal.
  value = result;
  return true;
}

}  // namespace

COptions::COptions() = default;

// The three pointers may point into the private copies, so each is cleared along with the copy it
// may refer to.
COptions::~COptions() {
  WipeString(passwordCopy);
  password = nullptr;
  WipeString(tsaUrlCopy);
  tsaUrl = nullptr;
  WipeString(proxyCopy);
  proxy = nullptr;
}

COptions* GetOptions() {
  if (g_options == nullptr) g_options = new COptions;
  return g_options;
}

// Pointers obtained from GetOptions are invalid after this call. The destructor wipes the secret
// copies of the record, but not those in SecretCopies.
void DestroyOptions() {
  delete g_options;
  g_options = nullptr;
}

void ScrubSecretArguments(int argc, char** argv) {
  if (argv == nullptr) return;
  // The bound i + 1 < argc leaves out an option that is the last word and so has no value;
  // ParseCommandLine reports that case.
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] != nullptr && std::strcmp(argv[i], "-pwd") == 0 && argv[i + 1] != nullptr) {
      TakeSecretWord(argv, i + 1);
      // Skipping the value keeps a password that happens to read "-proxy" or "-pwd" from being
      // taken for an option.
      ++i;
    } else if (argv[i] != nullptr && IsUrlOption(argv[i]) && argv[i + 1] != nullptr &&
               UrlHoldsCredentials(argv[i + 1])) {
      // A URL with user and password is a secret like -pwd.
      TakeSecretWord(argv, i + 1);
      ++i;
    }
  }
}

void ResetSecretArguments() {
  // Each copy is zeroed before the vector is cleared, because destroying a string frees its memory
  // without overwriting it.
  for (auto& entry : SecretCopies()) WipeString(entry.second);
  SecretCopies().clear();
}

// Stores the pointer and not a copy, so the argument vector must outlive the record. A null field
// means "not given yet", which is how a repeated option is noticed. A value that begins with '-'
// counts as missing, so "-f -v" is refused; an empty value is accepted.
void SetOptionArgument(const char** field, const char* value, const char* name) {
  if (*field != nullptr) ThrowOnce(name);
  if (value == nullptr || value[0] == '-')
    throw CExcept(std::string("QOVZUN: ") + name + "-option specified without filename", kExitOptionWithoutFile, true);
  *field = value;
}

// Each word is tried as a whole option first, then as a cluster of letters, and otherwise becomes
// a file name. The whole words must come first: as a cluster, "-flat" would read 'f' and take the
// next word as the archive.
void ParseCommandLine(COptions* options, int argc, char** argv) {
  // Parse and check errors carry the system suffix; no failed system call
  // stands behind them, so nothing stale may show there.
  ClearSystemError();

  // The pointer to member lets one loop fill different fields of the record; name is the spelling
  // used in messages.
  struct ArgOption {
    const char* word;
    const char* name;
    const char* COptions::*field;
  };
  static const ArgOption kFirstGroup[] = {
      {"-C", "C", &COptions::changeDir},  {"-f", "f", &COptions::archive},  {"-A", "A", &COptions::includeFile},
      {"-R", "R", &COptions::extractDir}, {"-H", "H", &COptions::fileHash},
  };
  // Kept apart from the first group because this loop treats -pwd, -tsaurl and -proxy specially:
  // their values may have to be moved out of the argument vector.
  static const ArgOption kSecondGroup[] = {
      {"-key", "key", &COptions::keyFile},
      {"-L", "L", &COptions::cryptoLib},
      {"-pwd", "pwd", &COptions::password},
      {"-y", "y", &COptions::sigHash},
      {"-manifest", "manifest", &COptions::manifestFile},
      {"-crl", "crl", &COptions::crlFile},
      {"-F", "F", &COptions::sigFormat},
      {"-tsaurl", "tsaurl", &COptions::tsaUrl},
      {"-proxy", "proxy", &COptions::proxy},
  };

  // Gives null after the last word, which SetOptionArgument reports as a missing value.
  auto nextWord = [&](int i) -> const char* { return i + 1 < argc ? argv[i + 1] : nullptr; };

  for (int i = 1; i < argc; ++i) {
    const char* word = argv[i];
    if (word == nullptr) continue;
    const std::string w(word);

    if (w == "-X") {
      SetOptionArgument(&options->excludeFile, nextWord(i), "X");
      ++i;
      continue;
    }
    if (w == "-backup") {
      GetLogMan()->Print("QOVZUN: option -backup only supported by UNICODE QOVZun (option ignored)");
      continue;
    }
    if (w == "-lower") {
      options->lowerCase = true;
      continue;
    }
    if (w == "-flat") {
      options->flat = true;
      continue;
    }
    if (w == "-xnopvalid") {
      options->noPathValidation = true;
      continue;
    }
    if (w == "-xkeepsbit") {
      options->keepSBit = true;
      continue;
    }
    if (w == "-V") {
      options->verifySignatures = true;
      continue;
    }
    if (w == "-v") {
      options->verbose = true;
      continue;
    }
    // -e and -P exist only as words of their own. In a cluster such as "-cP" the letter P reaches
    // the unknown-option error.
    if (w == "-e") {
      options->redirectOutput = true;
      continue;
    }
    if (w == "-g") {
      options->ignoreCase = true;
      continue;
    }
    if (w == "-h") {
      options->changeDirPermissions = false;
      continue;
    }
    // -j includes -h: existing directories keep their permissions in both cases.
    if (w == "-j") {
      options->changeDirPermissions = false;
      options->force = true;
      continue;
    }
    if (w == "-n") {
      options->statistics = true;
      continue;
    }
    if (w == "-P") {
      options->absolutePaths = true;
      continue;
    }
    if (w == "-T") {
      SetOptionArgument(&options->renameFile, nextWord(i), "T");
      ++i;
      continue;
    }
    if (w == "-p") {
      if (options->permText != nullptr) throw CExcept("QOVZUN: use p-option only once", kExitOptionTwice, true);
      const char* value = nextWord(i);
      ++i;
      if (value == nullptr) break;
      // permText marks that -p was given, since permValue alone can't tell: "-p 0" is a valid
      // value of zero. It also serves to notice a second -p.
      options->permText = value;
      if (!ParsePermission(value, options->permValue))
        throw CExcept("QOVZUN: no octal value specified for p-option", kExitPOptionNoValue, true);
      continue;
    }

    // The break in the table loops leaves only the inner loop; this flag carries the match to the
    // outer one.
    bool matched = false;
    for (const auto& option : kFirstGroup) {
      if (w == option.word) {
        SetOptionArgument(&(options->*option.field), nextWord(i), option.name);
        ++i;
        matched = true;
        break;
      }
    }
    if (matched) continue;
    for (const auto& option : kSecondGroup) {
      if (w != option.word) continue;
      // Comparing field addresses picks out the password entry without comparing the word again.
      if (&(options->*option.field) == &options->password) {
        if (options->password != nullptr) ThrowOnce("pwd");
        if (i + 1 >= argc) throw CExcept("QOVZUN: pwd-option specified without filename", kExitOptionWithoutFile, true);
        // The password is kept only as a private copy; the word in the
        // argument vector is wiped so the process list never shows it.
        std::string secret = TakeSecretWord(argv, i + 1);
        // The dash must be tested on the copy, because the word in the vector is already wiped. An
        // empty password is accepted.
        if (!secret.empty() && secret[0] == '-') {
          WipeString(secret);
          throw CExcept("QOVZUN: pwd-option specified without filename", kExitOptionWithoutFile, true);
        }
        WipeString(options->passwordCopy);
        options->passwordCopy = std::move(secret);
        // c_str() is taken after the move, because the move may give passwordCopy another buffer.
        // Later code must not change passwordCopy without setting this pointer again.
        options->password = options->passwordCopy.c_str();
      } else if (IsUrlOption(w.c_str()) && i + 1 < argc && argv[i + 1] != nullptr &&
                 (SecretCopyAt(i + 1) != nullptr || UrlHoldsCredentials(argv[i + 1]))) {
        // A URL with credentials is kept only as a private copy; its word in
        // the argument vector is wiped.
        if (options->*option.field != nullptr) ThrowOnce(option.name);
        // After ScrubSecretArguments the word itself is empty and no longer looks like a URL with
        // credentials. The existing copy for this index leads into this branch, and TakeSecretWord
        // returns that copy.
        std::string secret = TakeSecretWord(argv, i + 1);
        if (secret.empty() || secret[0] == '-') {
          WipeString(secret);
          throw CExcept(std::string("QOVZUN: ") + option.name + "-option specified without filename",
                        kExitOptionWithoutFile, true);
        }
        // The choice between two copies is enough only while IsUrlOption accepts exactly two
        // words; a third URL option would need its own copy here.
        std::string& copy = &(options->*option.field) == &options->tsaUrl ? options->tsaUrlCopy : options->proxyCopy;
        WipeString(copy);
        copy = std::move(secret);
        options->*option.field = copy.c_str();
      } else {
        SetOptionArgument(&(options->*option.field), nextWord(i), option.name);
      }
      // Steps over the value for all three branches above.
      ++i;
      matched = true;
      break;
    }
    if (matched) continue;

    if (word[0] == '-') {
      // Letters act from left to right, and a later c, d, x, t, a, m or l replaces an earlier
      // command. "-cvf MY.ZUX" sets create, then verbose, then takes MY.ZUX. A lone "-" has no
      // letters and changes nothing.
      for (const char* letter = word + 1; *letter != '\0'; ++letter) {
        switch (*letter) {
          case 'c':
            options->command = CMD_CREATE;
            break;
          case 'd':
            options->command = CMD_VERIFY;
            break;
          case 'x':
            options->command = CMD_EXTRACT;
            break;
          case 't':
            options->command = CMD_LIST;
            break;
          case 'a':
            options->command = CMD_APPEND;
            break;
          case 'm':
            options->command = CMD_MERGE;
            break;
          case 'l':
            options->command = CMD_SCAN;
            break;
          case 'M':
            options->verifySignatures = true;
            // M names a command only when none is set: "-M" alone verifies a manifest, while "-dM"
            // stays with verify and just turns signature checking on.
            if (options->command == CMD_NONE) options->command = CMD_VERIFY_MANIFEST;
            break;
          case 'S':
            options->sign = true;
            // The meaning of S depends on what was read before it. "-Svf" finds no command and
            // signs an existing archive; "-cSvf" finds create and keeps it, with signing and
            // signature checking both on.
            if (options->command == CMD_NONE) {
              options->command = CMD_SIGN;
              options->verifySignatures = false;
            } else if (options->command == CMD_CREATE || options->command == CMD_EXTRACT ||
                       options->command == CMD_APPEND) {
              options->verifySignatures = true;
            }
            break;
          case 'V':
            options->verifySignatures = true;
            break;
          case 'f':
            SetOptionArgument(&options->archive, nextWord(i), "f");
            ++i;
            // The value of f is the next word, so the cluster ends here and letters after f are
            // not read. A break would leave only the switch and go on with the next letter.
            goto next_word;
          case 'v':
            options->verbose = true;
            break;
          case 's':
            options->freeSpaceCheck = true;
            break;
          case 'i':
            options->ignoreInaccessible = true;
            break;
          case 'r':
            options->resolveLinks = false;
            break;
          case 'g':
            options->ignoreCase = true;
            break;
          case 'h':
            options->changeDirPermissions = false;
            break;
          case 'j':
            options->changeDirPermissions = false;
            options->force = true;
            break;
          case 'n':
            options->statistics = true;
            break;
          default:
            // ShownName gets the rest of the word from the unknown letter on, so for "-cqv" it
            // receives "qv".
            throw CExcept("QOVZUN: unknown command option " + ShownName(letter), kExitBadArguments, true);
        }
      }
    next_word:
      continue;
    }

    options->files.emplace_back(word);
  }
}

// The names "b/", "a\c", "." and "b" become "a/c", "b" and "*": separators are unified, one
// trailing slash is dropped, and "." turns into a pattern placed last.
void COptions::NormaliseFileList() {
  for (std::string& name : files) {
    for (char& c : name)
      if (c == '\\') c = '/';
    if (!name.empty() && name.back() == '/') name.pop_back();
  }
  // Sorting brings equal names together, which the final unique needs because it drops only
  // neighbours.
  std::sort(files.begin(), files.end());
  const auto dot = std::remove(files.begin(), files.end(), std::string("."));
  if (dot != files.end()) {
    files.erase(dot, files.end());
    files.emplace_back("*");
  }
  files.erase(std::unique(files.begin(), files.end()), files.end());
}

namespace {

void ExpandOnce(COptions* options) {
  if (!options->archiveNamesExpanded) {
    // Set before the call, so an expansion that throws is not tried again.
    options->archiveNamesExpanded = true;
    ExpandArchiveNames(options);
  }
}

}  // namespace

bool RefusesEmptyArchiveList(const COptions& options) {
  switch (options.command) {
    case CMD_EXTRACT:
    case CMD_SIGN:
      return true;
    // With -manifest the command has a file to work on and needs no archive name.
    case CMD_VERIFY_MANIFEST:
      return options.manifestFile == nullptr;
    default:
      return false;
  }
}

void CheckOptions() {
  COptions* options = GetOptions();
  // Both flags are taken before the switch, so names added from the rename map below do not count
  // as files given by the user.
  const bool haveFiles = !options->files.empty();
  const bool haveInclude = options->includeFile != nullptr;

  switch (options->command) {
    case CMD_CREATE:
      if (!haveFiles && !haveInclude && options->renameFile == nullptr)
        throw CExcept("QOVZUN: no files given for archiving", kExitNoFiles, true);
      if (options->renameFile != nullptr && !haveInclude) {
        // Without -A the old names of the rename map are archived too, beside any names from the
        // command line. The map must therefore be filled before this check runs.
        for (const auto& rename : options->renames) options->files.push_back(rename.first);
      }
      break;
    case CMD_EXTRACT:
      // The expansion has to come before the test for an empty list, since it is what fills
      // archiveNames.
      ExpandOnce(options);
      if (options->archiveNames.empty() && RefusesEmptyArchiveList(*options))
        throw CExcept("QOVZUN: no archives specified for extracting", kExitNoFiles, true);
      break;
    case CMD_SIGN:
      ExpandOnce(options);
      if (options->archiveNames.empty() && RefusesEmptyArchiveList(*options))
        throw CExcept("QOVZUN: no archives specified for extracting", kExitNoFiles, true);
      if (haveFiles || haveInclude)
        throw CExcept("QOVZUN: additionally files are not allowed for signing an archive", kExitBadArguments, false);
      break;
    case CMD_APPEND:
      if (!haveFiles && !haveInclude) throw CExcept("QOVZUN: no files specified for appending", kExitNoFiles, true);
      break;
    case CMD_SCAN:
      if (!haveFiles && !haveInclude) throw CExcept("QOVZUN: no files specified for scanning", kExitNoFiles, true);
      break;
    case CMD_VERIFY_MANIFEST:
      ExpandOnce(options);
      if (options->archiveNames.empty() && RefusesEmptyArchiveList(*options))
        throw CExcept("QOVZUN: no manifest specified", kExitBadArguments, false);
      break;
    case CMD_MERGE:
      if (options->verifySignatures || options->sign)
        throw CExcept("QOVZUN: no signatures supported for merging", kExitMergeSigned, false);
      break;
    case CMD_VERIFY:
    case CMD_LIST:
      break;
    case CMD_NONE:
      throw CExcept("QOVZUN: please specify a command (one of -c, -x, -t, -d, -a, -m, -l, -S, -M)", kExitNoCommand,
                    true);
    default:
      break;
  }

  // Placement checks follow the checks of each command, and the first failure is the one reported.
  // With -x, -P and -C together the message is about P and C, not about C without create.
  const uint32_t command = options->command;
  if (options->changeDir != nullptr && options->absolutePaths)
    throw CExcept("QOVZUN: don't use both P-option and C-option", kExitOptionsPAndC, true);
  if (options->changeDir != nullptr && command != CMD_CREATE)
    throw CExcept("QOVZUN: use C-option only with create (-c)", kExitCOptionNotCreate, true);
  if (options->renameFile != nullptr && command != CMD_CREATE && command != CMD_APPEND)
    throw CExcept("QOVZUN: use T-option only with create (-c) or append (-a)", kExitTOptionMisplaced, true);
  if (options->excludeFile != nullptr && command != CMD_CREATE && command != CMD_APPEND && command != CMD_SCAN)
    throw CExcept("QOVZUN: use X-option only with create (-c), append (-a) or scan (-l)", kExitXOptionMisplaced, true);
  if (options->extractDir != nullptr && command != CMD_EXTRACT && command != CMD_LIST)
    throw CExcept("QOVZUN: use R-option only with extract (-x) or list content (-t)", kExitROptionMisplaced, true);
  if (options->freeSpaceCheck && command != CMD_LIST)
    throw CExcept("QOVZUN: use s-option only with list content (-t)", kExitSOptionMisplaced, true);
  if (options->lowerCase && command != CMD_EXTRACT)
    throw CExcept("QOVZUN: use -lower only with extract (-x)", kExitLowerOptionMisplaced, true);
}
