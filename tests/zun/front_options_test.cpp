// The command-line parser, the file-list normalisation and the option checks.
#include <gtest/gtest.h>

#include "except.h"
#include "front_args.h"
#include "front_fixture.h"
#include "options.h"

namespace {

using front::Argv;

// Checks how command-line words become fields of the shared options record, and how that record is
// then completed. Parse fills the record GetOptions returns, so tests that parse twice call
// front::ResetProcessState in between to keep the first run's fields out of the second. ParseCode
// resets by itself and turns a thrown CExcept into its code. The last three tests set fields by
// hand and call NormaliseFileList or CheckOptions without parsing.
class OptionsTest : public front::FrontTest {
 protected:
  COptions* Parse(Argv& args) {
    COptions* options = GetOptions();
    ParseCommandLine(options, args.argc(), args.argv());
    return options;
  }
  // Parses in a fresh state and returns the refusal's code (0 when none).
  int ParseCode(Argv args, std::string* text = nullptr) {
    front::ResetProcessState();
    try {
      Parse(args);
    } catch (const CExcept& e) {
      if (text != nullptr) *text = e.GetText();
      return e.GetCode();
    }
    return 0;
  }
};

TEST_F(OptionsTest, JoinedAndSeparateLettersGiveTheSameRecord) {
  Argv joined{"-cvf", "a.zux", "x"};
  COptions* options = Parse(joined);
  EXPECT_EQ(options->command, CMD_CREATE);
  EXPECT_TRUE(options->verbose);
  EXPECT_STREQ(options->archive, "a.zux");
  EXPECT_EQ(options->files, std::vector<std::string>{"x"});

  front::ResetProcessState();
  Argv separate{"-c", "-v", "-f", "a.zux", "x"};
  options = Parse(separate);
  EXPECT_EQ(options->command, CMD_CREATE);
  EXPECT_TRUE(options->verbose);
  EXPECT_STREQ(options->archive, "a.zux");
  EXPECT_EQ(options->files, std::vector<std::string>{"x"});

  front::ResetProcessState();
  // A letter after f in the same word is lost: v is neither a flag nor the archive name, which
  // still comes from the next word.
  Argv dropped{"-cfv", "a.zux", "x"};
  options = Parse(dropped);
  EXPECT_FALSE(options->verbose);
  EXPECT_STREQ(options->archive, "a.zux");
}

// Letter order counts. In -tc the later command wins, yet -tM stays a listing and only gains
// verification. S before c asks for signing alone, while S after c or x turns on verification too.
TEST_F(OptionsTest, CommandLettersAndSignatureFlags) {
  struct Case {
    const char* word;
    uint32_t command;
    bool sign;
    bool verify;
  };
  const Case cases[] = {
      {"-tc", CMD_CREATE, false, false},        {"-Sc", CMD_CREATE, true, false}, {"-cS", CMD_CREATE, true, true},
      {"-M", CMD_VERIFY_MANIFEST, false, true}, {"-tM", CMD_LIST, false, true},   {"-S", CMD_SIGN, true, false},
      {"-VS", CMD_SIGN, true, false},           {"-tS", CMD_LIST, true, false},   {"-xS", CMD_EXTRACT, true, true},
      {"-l", CMD_SCAN, false, false},           {"-dV", CMD_VERIFY, false, true}, {"-am", CMD_MERGE, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    front::ResetProcessState();
    Argv args{c.word};
    COptions* options = Parse(args);
    EXPECT_EQ(options->command, c.command);
    EXPECT_EQ(options->sign, c.sign);
    EXPECT_EQ(options->verifySignatures, c.verify);
  }
}

TEST_F(OptionsTest, FlagLettersAndWords) {
  Argv args{"-xrsighjn", "-e", "-P", "-lower", "-flat", "-xnopvalid", "-xkeepsbit", "-V"};
  COptions* options = Parse(args);
  EXPECT_FALSE(options->resolveLinks);
  EXPECT_TRUE(options->freeSpaceCheck);
  EXPECT_TRUE(options->ignoreInaccessible);
  EXPECT_TRUE(options->ignoreCase);
  EXPECT_FALSE(options->changeDirPermissions);
  EXPECT_TRUE(options->force);
  EXPECT_TRUE(options->statistics);
  EXPECT_TRUE(options->redirectOutput);
  EXPECT_TRUE(options->absolutePaths);
  EXPECT_TRUE(options->lowerCase);
  EXPECT_TRUE(options->flat);
  EXPECT_TRUE(options->noPathValidation);
  EXPECT_TRUE(options->keepSBit);
  EXPECT_TRUE(options->verifySignatures);
}

TEST_F(OptionsTest, PermissionValue) {
  Argv args{"-c", "-p", "0644", "x"};
  EXPECT_EQ(Parse(args)->permValue, 0644u);

  front::ResetProcessState();
  // A -p with no word after it is accepted and leaves the text null, while -pwd in the same place
  // is refused with 19.
  Argv last{"-c", "x", "-p"};
  COptions* options = Parse(last);
  EXPECT_EQ(options->permText, nullptr);
  EXPECT_EQ(options->permValue, 0u);

  // Octal 7777 is the highest value accepted; 10000, one above it, is refused like signs,
  // prefixes, trailing text and an empty word.
  EXPECT_EQ(ParseCode(Argv{"-c", "-p", "7777", "x"}), 0);
  for (const char* bad : {"9", "-1", "10000", "77777777", "644x", "", "0x1f", "+644"})
    EXPECT_EQ(ParseCode(Argv{"-c", "-p", bad, "x"}), 27) << bad;
  std::string text;
  EXPECT_EQ(ParseCode(Argv{"-p", "1", "-p", "2"}, &text), 18);
  EXPECT_EQ(text, "QOVZUN: use p-option only once (error 18). ");
}

TEST_F(OptionsTest, StaleSystemErrorIsNotAppended) {
  // Leaves an old error number behind on purpose: the exact comparison at the end fails if the
  // message picks up the text for ENOENT.
  PlatSetLastError(ENOENT);
  std::string text;
  Argv args{"-cvq", "x"};
  try {
    Parse(args);
    FAIL();
  } catch (const CExcept& e) {
    text = e.GetText();
  }
  EXPECT_EQ(text, "QOVZUN: unknown command option q (error 20). ");
}

TEST_F(OptionsTest, PasswordIsCopiedAndWipedFromTheVector) {
  ScrubSecretArguments(0, nullptr);
  Argv args{"-S", "-f", "a.zux", "-pwd", "s3cret", "-key", "k.pse"};
  // The scrub blanks the password word before the parser runs, yet the parser must still deliver
  // the password, so a copy has to outlive the word.
  ScrubSecretArguments(args.argc(), args.argv());
  EXPECT_EQ(args.Word(5), "");
  COptions* options = Parse(args);
  EXPECT_STREQ(options->password, "s3cret");
  EXPECT_STREQ(options->keyFile, "k.pse");
  EXPECT_EQ(args.Word(5), "");

  // Without the early scrub the parser wipes the word itself.
  front::ResetProcessState();
  Argv late{"-S", "-pwd", "late"};
  options = Parse(late);
  EXPECT_STREQ(options->password, "late");
  EXPECT_EQ(late.Word(3), "");

  std::string text;
  EXPECT_EQ(ParseCode(Argv{"-S", "-pwd", "a", "-pwd", "b"}, &text), 18);
  EXPECT_EQ(text, "QOVZUN: pwd: use option only once (error 18). ");
  EXPECT_EQ(ParseCode(Argv{"-S", "-pwd"}, &text), 19);
  EXPECT_EQ(text, "QOVZUN: pwd-option specified without filename (error 19). ");
  // A next word that starts with a dash counts as a missing value, so -x is not taken as the
  // password.
  EXPECT_EQ(ParseCode(Argv{"-S", "-pwd", "-x"}), 19);
}

TEST_F(OptionsTest, UrlCredentialsAreCopiedAndWipedFromTheVector) {
  ScrubSecretArguments(0, nullptr);
  Argv args{"-S", "-f", "a.zux", "-tsaurl", "https://u:pw@127.0.0.1:8443/ts", "-proxy", "http://p:q@127.0.0.1:3128"};
  ScrubSecretArguments(args.argc(), args.argv());
  EXPECT_EQ(args.Word(5), "");
  EXPECT_EQ(args.Word(7), "");
  COptions* options = Parse(args);
  EXPECT_STREQ(options->tsaUrl, "https://u:pw@127.0.0.1:8443/ts");
  EXPECT_STREQ(options->proxy, "http://p:q@127.0.0.1:3128");

  // Without credentials the word stays as it is; without the early scrub the
  // parser wipes a URL with credentials itself.
  front::ResetProcessState();
  // The first URL has no user part and stays readable in the vector. The second has a user name
  // without a password, and that alone gets the word wiped.
  Argv plain{"-S", "-tsaurl", "http://127.0.0.1:8080/ts", "-proxy", "http://x@127.0.0.1/"};
  options = Parse(plain);
  EXPECT_STREQ(options->tsaUrl, "http://127.0.0.1:8080/ts");
  EXPECT_EQ(plain.Word(3), "http://127.0.0.1:8080/ts");
  EXPECT_STREQ(options->proxy, "http://x@127.0.0.1/");
  EXPECT_EQ(plain.Word(5), "");

  std::string text;
  EXPECT_EQ(ParseCode(Argv{"-S", "-tsaurl", "http://a:b@h/", "-tsaurl", "http://a:b@h/"}, &text), 18);
  EXPECT_EQ(text, "QOVZUN: tsaurl: use option only once (error 18). ");
}

TEST_F(OptionsTest, FileListNormalisation) {
  COptions* options = GetOptions();
  // Trailing separators are stripped, so both spellings of a become one name, and the names are
  // sorted. The two dots collapse into a single *, which comes last although it would sort before
  // the letters.
  options->files = {"b", "a\\", ".", "a", "d/e/", "."};
  options->NormaliseFileList();
  EXPECT_EQ(options->files, (std::vector<std::string>{"a", "b", "d/e", "*"}));
}

TEST_F(OptionsTest, CreateWithRenamesTakesTheOldNames) {
  COptions* options = GetOptions();
  options->command = CMD_CREATE;
  options->renameFile = "ren";
  // With no files given, the old name of each pair becomes a file to archive, in sorted order.
  options->renames = {{"b", "B"}, {"a", "A"}};
  CheckOptions();
  EXPECT_EQ(options->files, (std::vector<std::string>{"a", "b"}));

  front::ResetProcessState();
  options = GetOptions();
  options->command = CMD_CREATE;
  options->renameFile = "ren";
  // An include file switches that off: the list stays empty although a rename pair is present.
  options->includeFile = "inc";
  options->renames = {{"b", "B"}};
  CheckOptions();
  EXPECT_TRUE(options->files.empty());
}

TEST_F(OptionsTest, ChecksExpandArchiveNamesOnce) {
  COptions* options = GetOptions();
  options->command = CMD_EXTRACT;
  // No archive was named, so the default name fills the list. The second call must leave it at one
  // entry instead of adding the name again.
  CheckOptions();
  EXPECT_TRUE(options->archiveNamesExpanded);
  EXPECT_EQ(options->archiveNames, std::vector<std::string>{"DEFAULT.ZUX"});
  CheckOptions();
  EXPECT_EQ(options->archiveNames.size(), 1u);

  front::ResetProcessState();
  options = GetOptions();
  options->command = CMD_VERIFY_MANIFEST;
  options->archive = "none*.zux";
  options->manifestFile = "qov.manifest";
  EXPECT_NO_THROW(CheckOptions());
  EXPECT_TRUE(options->archiveNames.empty());
}

}  // namespace
