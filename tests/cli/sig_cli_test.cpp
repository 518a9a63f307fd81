// Signed archives through the built qovzun with the stand-in crypto library: signing on create,
// append and the sign command, verification on list, verify and extract, the manifest command
// -M, revocation lists, external manifests and a missing time-stamp service. Key material is
// made by openssl in the build tree; time stamps come from a local responder on 127.0.0.1.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cat.h"
#include "fileio.h"

#include "tempdir.h"

namespace {

using qovtest::Put;
using qovtest::Slurp;

std::string Q(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

struct Result {
  int code = -1;
  std::string out;
};

Result RunIn(const std::string& dir, const std::string& line) {
  std::string command =
      "cd " + Q(dir) + " && Q=" + Q(QOVZUN_BIN) + " && { " + line + " ; } > " + Q(dir + "/.out") + " 2>&1";
  Result r;
  int status = std::system(command.c_str());
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = Slurp(dir + "/.out");
  return r;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The suite's key material (made per run by openssl, in a temporary directory) and its local
// time-stamp service, shared by every test of the suite: /ts answers with the test authority,
// /ts/tsa_other with a stranger's, /ts/tsa_brief with one whose certificate runs out soon.
class SigCliTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
#ifdef QOVCRYPTO_LIB
    pki_ = qovtest::MakeTempDir("qovzun_sigpki_");
    ASSERT_FALSE(pki_.empty());
    const std::string src = std::string(QOV_TEST_SOURCE_DIR) + "/tests/";
    Result r = RunIn(pki_, "bash " + Q(src + "crypto/make_pki.sh") + " && bash " + Q(src + "cli/sig_pki_extras.sh"));
    ASSERT_EQ(0, r.code) << r.out;
    // The service ends by itself after a while should the suite never stop it.
    std::string start = "cd " + Q(pki_) + " && { timeout 900 python3 " + Q(src + "tools/tsa_responder.py") + " " +
                        Q(pki_) + " 1000 > port.txt 2>&1 & echo $! > pid.txt; }";
    ASSERT_EQ(0, std::system(start.c_str()));
    for (int i = 0; i < 400 && tsaPort_.empty(); ++i) {
      std::string text = Slurp(pki_ + "/port.txt");
      if (text.find('\n') != std::string::npos)
        tsaPort_ = text.substr(0, text.find('\n'));
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    tsaPid_ = std::atoi(Slurp(pki_ + "/pid.txt").c_str());
    ASSERT_FALSE(tsaPort_.empty());
#endif
  }
  static void TearDownTestSuite() {
    if (tsaPid_ > 0) kill(tsaPid_, SIGTERM);
    tsaPid_ = 0;
    tsaPort_.clear();
    qovtest::RemoveTree(pki_);
    pki_.clear();
  }
  void SetUp() override {
#ifndef QOVCRYPTO_LIB
    GTEST_SKIP() << "the crypto library is not built";
#endif
    ASSERT_FALSE(tsaPort_.empty());
    dir_ = qovtest::MakeTempDir("qovzun_sig_");
    ASSERT_FALSE(dir_.empty());
    setenv("VELTDIR", pki_.c_str(), 1);
    ASSERT_EQ(0, Sh("mkdir d && echo hello > d/a && echo world > d/b && echo c > c").code);
  }
  void TearDown() override {
    unsetenv("VELTDIR");
    qovtest::RemoveTree(dir_);
  }
  Result Sh(const std::string& line) {
    return RunIn(dir_, line);
  }
  std::string File(const std::string& name) {
    return Slurp(dir_ + "/" + name);
  }
  bool Exists(const std::string& name) {
    return access((dir_ + "/" + name).c_str(), F_OK) == 0;
  }

  // The base URL of the suite's time-stamp service.
  static std::string TsaUrl() {
    return "http://127.0.0.1:" + tsaPort_;
  }
  // Starts a time-stamp service of the test's own in front of the suite's key material, with
  // options after the count, marking each request as it comes in (the file "asked"). Its signing
  // options ("" when it did not start) and its process.
  std::string StartOwnService(const std::string& options, pid_t* pid) {
    const std::string src = std::string(QOV_TEST_SOURCE_DIR) + "/tests/";
    if (Sh("{ timeout 300 python3 " + Q(src + "tools/tsa_responder.py") + " " + Q(pki_) + " 40 --mark " +
           Q(dir_ + "/asked") + " " + options + " > own.txt 2>&1 & echo $! > own.pid; }")
            .code != 0)
      return std::string();
    std::string port;
    for (int i = 0; i < 400 && port.empty(); ++i) {
      std::string text = File("own.txt");
      if (text.find('\n') != std::string::npos)
        port = text.substr(0, text.find('\n'));
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    *pid = std::atoi(File("own.pid").c_str());
    return port.empty() ? std::string() : "-key signer.pse -pwd secret -tsaurl http://127.0.0.1:" + port + "/ts";
  }
  // The signing options that use the suite's time-stamp service.
  std::string Tsa() {
    return "-key signer.pse -pwd secret -tsaurl " + TsaUrl() + "/ts";
  }
  // A signed archive of d (d/a, d/b) named name.
  void MakeSigned(const std::string& name) {
    Result r = Sh("\"$Q\" -cSf " + name + " d " + Tsa());
    ASSERT_EQ(0, r.code) << r.out;
  }
  // The manifest entry's bytes (header to the end of the archive).
  static std::string ManifestEntryBytes(const std::string& archive) {
    size_t name = archive.rfind(std::string("SIGNATURE.VKM") + '\0');
    if (name == std::string::npos || name < 34) return std::string();
    return archive.substr(name - 34);
  }

  static std::string pki_;
  static std::string tsaPort_;
  static pid_t tsaPid_;
  std::string dir_;
};
std::string SigCliTest::pki_;
std::string SigCliTest::tsaPort_;
pid_t SigCliTest::tsaPid_ = 0;

TEST_F(SigCliTest, SignedCreateIsListedVerifiedAndReportsTheSigner) {
  Result r = Sh("\"$Q\" -cvSf s.zun d " + Tsa());
  ASSERT_EQ(0, r.code) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("QOVZUN: Signature of archive s.zun was successfully created\n")) << r.out;

  // The manifest is the last entry: "RG", mode 0x4180, name SIGNATURE.VKM.
  std::string bytes = File("s.zun");
  std::string entry = ManifestEntryBytes(bytes);
  ASSERT_FALSE(entry.empty());
  EXPECT_EQ("RG", entry.substr(0, 2));
  EXPECT_EQ(std::string("\x80\x41\0\0", 4), entry.substr(2, 4));
  EXPECT_EQ(1u, Count(bytes, "SIGNATURE.VKM"));

  r = Sh("\"$Q\" -tvVf s.zun");
  ASSERT_EQ(0, r.code) << r.out;
  const std::vector<std::string> lines = {
      "QOVZUN: Error category    >", "QOVZUN: Signature Subject >C=DE,O=QOV Test,CN=QOV Test Signer<",
      "QOVZUN: Signature Issuer  >CN=QOV Test Root,O=QOV Test,C=DE<", "QOVZUN: Signature Type    >"};
  size_t at = 0;
  for (const std::string& line : lines) {
    size_t found = r.out.find(line, at);
    ASSERT_NE(std::string::npos, found) << line << "\n" << r.out;
    at = found;
  }
  // Without -v no signer lines; without -V the manifest is an ordinary entry.
  r = Sh("\"$Q\" -tVf s.zun");
  EXPECT_EQ(0, r.code) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("Signature Type")) << r.out;
  r = Sh("\"$Q\" -tvf s.zun");
  EXPECT_EQ(0, r.code) << r.out;
  EXPECT_NE(std::string::npos, r.out.find(" SIGNATURE.VKM\n")) << r.out;

  r = Sh("\"$Q\" -dVf s.zun");
  EXPECT_EQ(0, r.code) << r.out;

  // Extracted with -manifest, the text lists each file with the digest sha256sum gives.
  ASSERT_EQ(0, Sh("mkdir x && cd x && \"$Q\" -xVf ../s.zun -manifest m.vkm").code);
  std::string manifest = File("x/m.vkm");
  Result sum = Sh("sha256sum d/a | cut -d' ' -f1");
  ASSERT_EQ(0, sum.code);
  EXPECT_NE(std::string::npos, manifest.find(sum.out.substr(0, 64) + " 0003 d/a\n")) << manifest;
  EXPECT_EQ("hello\n", File("x/d/a"));
  EXPECT_FALSE(Exists("x/SIGNATURE.VKM"));
}

TEST_F(SigCliTest, AppendAndSignKeepOneManifestAtTheEnd) {
  MakeSigned("s.zun");
  std::string before = File("s.zun");
  std::string oldEntry = ManifestEntryBytes(before);
  std::string oldFiles = before.substr(0, before.size() - oldEntry.size());

  Result r = Sh("\"$Q\" -aSf s.zun c " + Tsa());
  ASSERT_EQ(0, r.code) << r.out;
  std::string after = File("s.zun");
  EXPECT_EQ(1u, Count(after, "SIGNATURE.VKM"));
  // The new entry follows the last old file entry, the new manifest ends the archive.
  EXPECT_EQ(oldFiles, after.substr(0, oldFiles.size()));
  EXPECT_EQ(0u, after.find(oldFiles + "RG", 0));
  EXPECT_EQ(std::string("c") + '\0', after.substr(oldFiles.size() + 34, 2));
  r = Sh("\"$Q\" -tf s.zun");
  EXPECT_NE(std::string::npos, r.out.find(" c\n")) << r.out;
  EXPECT_LT(r.out.find(" c\n"), r.out.find(" SIGNATURE.VKM\n")) << r.out;
  r = Sh("\"$Q\" -dVf s.zun");
  EXPECT_EQ(0, r.code) << r.out;

  // The sign command re-signs: still one manifest, still valid.
  r = Sh("\"$Q\" -Sf s.zun " + Tsa());
  ASSERT_EQ(0, r.code) << r.out;
  EXPECT_EQ(1u, Count(File("s.zun"), "SIGNATURE.VKM"));
  EXPECT_EQ(0, Sh("\"$Q\" -dVf s.zun").code);
}

TEST_F(SigCliTest, SignCommandOnAnUnsignedArchiveAppendsTheManifest) {
  ASSERT_EQ(0, Sh("\"$Q\" -cf u.zun d c").code);
  std::string before = File("u.zun");
  Result r = Sh("\"$Q\" -dVf u.zun");
  EXPECT_EQ(59, r.code) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("QOVZUN: u.zun is not digitally signed")) << r.out;
  // -S alone on reading goes on without a signature.
  r = Sh("\"$Q\" -tSf u.zun");
  EXPECT_EQ(0, r.code) << r.out;

  r = Sh("\"$Q\" -vSf u.zun " + Tsa());
  ASSERT_EQ(0, r.code) << r.out;
  std::string after = File("u.zun");
  EXPECT_EQ(before, after.substr(0, before.size()));
  EXPECT_EQ(after.substr(before.size()), ManifestEntryBytes(after));
  EXPECT_EQ(0, Sh("\"$Q\" -dVf u.zun").code);

  // A file that is not an archive is never written into.
  const std::string text = "just some text, not an archive\n";
  Put(dir_ + "/t.zun", text);
  for (const char* run : {"-Sf t.zun", "-aSf t.zun c"}) {
    r = Sh(std::string("\"$Q\" ") + run + " -key signer.pse -pwd secret -tsaurl http://127.0.0.1:1/ts");
    EXPECT_EQ(100, r.code) << run << "\n" << r.out;
    EXPECT_NE(std::string::npos, r.out.find("QOVZUN: invalid archive t.zun")) << r.out;
    EXPECT_EQ(text, File("t.zun")) << run;
  }
}

// Signing an existing archive while the time-stamp service is slow to answer: a signal at that
// moment leaves the archive byte for byte as it was; a kill leaves its old end in the journal
// beside it, and the next command puts it back and says so. Killed at other moments, the archive
// is afterwards either as it was or signed with the new entry, and verifies.
TEST_F(SigCliTest, InterruptedSigningLeavesTheArchiveAsItWas) {
  MakeSigned("s.zun");
  // Unsigned entries after the manifest, moved up over it by signing; an unsigned archive.
  ASSERT_EQ(0, Sh("cp s.zun m.zun && \"$Q\" -af m.zun c && \"$Q\" -cf u.zun d").code);
  // A slow service in front of the suite's key material.
  pid_t slowPid = 0;
  const std::string slow = StartOwnService("--delay 60", &slowPid);
  ASSERT_FALSE(slow.empty());

  struct Case {
    const char* archive;
    const char* run;
    bool signedBefore;
  };
  const Case cases[] = {{"s.zun", "-aSf w.zun c", true}, {"s.zun", "-Sf w.zun", true},
                        {"m.zun", "-Sf w.zun", false},   {"u.zun", "-Sf w.zun", false},
                        {"u.zun", "-aSf w.zun c", false}};
  const char* signals[] = {"INT", "TERM", "HUP"};
  const int codes[] = {130, 143, 129};
  // Runs the line in the background, and once the service has its request sends the signal;
  // prints the run's exit code.
  auto interrupt = [&](const std::string& run, const std::string& signal) {
    return Sh("rm -f asked && { \"$Q\" " + run + " " + slow + " > run.out 2>&1 & p=$!; }; " +
              "for i in $(seq 600); do [ -e asked ] && break; sleep 0.05; done; [ -e asked ] || exit 99; " +
              "kill -" + signal + " $p; wait $p; echo rc=$?");
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string what = std::string(c.archive) + " " + c.run;
    const int k = n++ % 3;
    ASSERT_EQ(0, Sh(std::string("cp ") + c.archive + " w.zun").code);
    const std::string before = File("w.zun");
    Result r = interrupt(c.run, signals[k]);
    EXPECT_NE(std::string::npos, r.out.find("rc=" + std::to_string(codes[k]))) << what << "\n" << r.out;
    EXPECT_TRUE(File("w.zun") == before) << what << " " << signals[k];
    EXPECT_FALSE(Exists("w.zun.zunundo")) << what;

    r = interrupt(c.run, "KILL");
    EXPECT_NE(std::string::npos, r.out.find("rc=137")) << what << "\n" << r.out;
    r = Sh("\"$Q\" -tf w.zun");
    EXPECT_EQ(0, r.code) << what << "\n" << r.out;
    EXPECT_NE(std::string::npos,
              r.out.find("QOVZUN: archive w.zun was left unfinished by an interrupted run; it is restored to what it "
                         "was before that run (from "))
        << what << "\n" << r.out;
    EXPECT_TRUE(File("w.zun") == before) << what;
    EXPECT_FALSE(Exists("w.zun.zunundo")) << what;
    if (c.signedBefore) {
      EXPECT_EQ(0, Sh("\"$Q\" -dVf w.zun").code) << what;
    }
  }
  kill(slowPid, SIGTERM);

  // Killed at several moments with the suite's own service: whatever the moment, the next command
  // leaves no journal and an archive that verifies, either the old one or the one signed with c.
  const std::string moments = "0.01 0.05 0.1 0.2 0.3 0.5 0.8 1.2 1.8";
  Result r = Sh("for t in " + moments + "; do cp s.zun w.zun && { \"$Q\" -aSf w.zun c " + Tsa() +
                " > /dev/null 2>&1 & p=$!; }; sleep $t; kill -KILL $p 2> /dev/null; wait $p; "
                "\"$Q\" -tf w.zun > list.out 2>&1 || { echo \"$t: does not list\"; exit 1; }; "
                "[ ! -e w.zun.zunundo ] || { echo \"$t: journal left\"; exit 1; }; "
                "\"$Q\" -dVf w.zun > /dev/null 2>&1 || { echo \"$t: does not verify\"; exit 1; }; "
                "cmp -s s.zun w.zun || grep -q ' c$' list.out || { echo \"$t: neither old nor new\"; exit 1; }; done");
  EXPECT_EQ(0, r.code) << r.out;
}

// While a signing run waits for the time-stamp service, the archive's readers wait for it (saying
// so once) and then see the whole new archive, or the old one when the run is interrupted; they
// end 0 either way. A journal that is not applied and stands in the way of a signing run is named.
TEST_F(SigCliTest, ReadersWaitWhileASigningRunHoldsTheArchive) {
  MakeSigned("s.zun");
  // A service that answers only when the test lets it.
  pid_t heldPid = 0;
  const std::string held = StartOwnService("--hold " + Q(dir_ + "/release"), &heldPid);
  ASSERT_FALSE(held.empty());
  const std::string waiting = "QOVZUN: archive w.zun is being changed by another process; waiting until it is done";

  struct Case {
    const char* reader;
    bool interrupted;
  };
  const Case cases[] = {{"-tf w.zun", false}, {"-dVf w.zun", false}, {"-xf w.zun -R out", false},
                        {"-tf w.zun", true},  {"-dVf w.zun", true}};
  for (const Case& c : cases) {
    const std::string what = std::string(c.reader) + (c.interrupted ? " (interrupted)" : "");
    // The reader starts once the writer waits for the service, and the service answers (or the
    // writer is interrupted) once the reader says it waits.
    Result r = Sh("cp s.zun w.zun && rm -rf asked release out && mkdir out && "
                  "{ \"$Q\" -aSf w.zun c " + held + " > writer.out 2>&1 & w=$!; } && "
                  "for i in $(seq 600); do [ -e asked ] && break; sleep 0.05; done; [ -e asked ] || exit 99; "
                  "{ \"$Q\" " + c.reader + " > reader.out 2>&1 & r=$!; } && "
                  "for i in $(seq 600); do grep -q 'waiting until it is done' reader.out && break; sleep 0.05; done; " +
                  (c.interrupted ? "kill -INT $w; " : "touch release; ") +
                  "wait $w; echo writer=$?; wait $r; echo reader=$?; touch release");
    const std::string reader = File("reader.out");
    EXPECT_NE(std::string::npos, r.out.find(c.interrupted ? "writer=130" : "writer=0"))
        << what << "\n" << r.out << File("writer.out");
    EXPECT_NE(std::string::npos, r.out.find("reader=0")) << what << "\n" << r.out << reader;
    EXPECT_EQ(1u, Count(reader, waiting)) << what << "\n" << reader;
    if (std::string(c.reader) == "-tf w.zun") {
      EXPECT_EQ(c.interrupted, reader.find(" c\n") == std::string::npos) << what << "\n" << reader;
    }
    if (c.reader[1] == 'x') {
      EXPECT_EQ("c\n", File("out/c")) << what;
    }
    if (c.interrupted) {
      EXPECT_TRUE(File("w.zun") == File("s.zun")) << what;
    }
    EXPECT_EQ(0, Sh("\"$Q\" -dVf w.zun").code) << what;
  }
  kill(heldPid, SIGTERM);

  // A journal left that is not applied (here: not 0600) stands in the way of a signing run: named.
  ASSERT_EQ(0, Sh("cp s.zun w.zun && echo x > w.zun.zunundo && chmod 0644 w.zun.zunundo").code);
  const std::string before = File("w.zun");
  for (const std::string run : {"-aSf w.zun c", "-Sf w.zun"}) {
    Result r = Sh("\"$Q\" " + run + " " + Tsa());
    EXPECT_EQ(6, r.code) << run << "\n" << r.out;
    EXPECT_NE(std::string::npos, r.out.find("QOVZUN: archive w.zun is not changed while undo journal ")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("w.zun.zunundo is beside it; if no interrupted run of yours left it, remove it"))
        << r.out;
    EXPECT_TRUE(File("w.zun") == before) << run;
  }
}

// A signed entry whose data cannot be read back (a damaged block) is reported as damaged, and the
// digest record opened for it goes with it: the run ends with the damage's code, not with a leak
// report of the memory checker.
TEST_F(SigCliTest, ASignedEntryWhoseDataFailsIsReportedAndLetGo) {
  MakeSigned("s.zun");
  std::string bytes = File("s.zun");
  const size_t name = bytes.find(std::string("d/a") + '\0');
  ASSERT_NE(std::string::npos, name);
  bytes[name + 16] = static_cast<char>(bytes[name + 16] ^ 0x5A);
  Put(dir_ + "/damaged.zun", bytes);
  for (const char* command : {"-dVf", "-tVf", "-xVf"}) {
    Result r = Sh(std::string("rm -rf x && mkdir x && cd x && \"$Q\" ") + command + " ../damaged.zun");
    SCOPED_TRACE(command);
    EXPECT_TRUE(r.code == 11 || r.code == 12) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("LeakSanitizer")) << r.out;
  }
}

// An archive whose files changed after signing: the unsigned archive of other contents with the
// manifest entry of the signed one at its end.
TEST_F(SigCliTest, ChangedContentIsFoundOnReadingAndRefusedOnAppend) {
  MakeSigned("s.zun");
  ASSERT_EQ(0, Sh("mkdir o && cd o && mkdir d && echo HELLO > d/a && echo WORLD > d/b && "
                  "\"$Q\" -cf ../m.zun d")
                   .code);
  Put(dir_ + "/m.zun", File("m.zun") + ManifestEntryBytes(File("s.zun")));
  std::string spliced = File("m.zun");

  Result r = Sh("\"$Q\" -dVf m.zun");
  EXPECT_EQ(57, r.code) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("2 files of the archive are invalid:\n")) << r.out;
  r = Sh("\"$Q\" -tVf m.zun");
  EXPECT_EQ(57, r.code) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("2 files of the archive are invalid:\n")) << r.out;

  r = Sh("\"$Q\" -aVf m.zun c " + Tsa());
  EXPECT_NE(0, r.code);
  EXPECT_NE(std::string::npos, r.out.find("Archive m.zun is already signed, but the content was modified.\n"
                                          "        This is not supported!"))
      << r.out;
  EXPECT_EQ(spliced, File("m.zun"));
}

TEST_F(SigCliTest, WithoutTimeStampServiceNothingIsKept) {
  struct Case {
    std::string options;
    int code;
  };
  // No service named; a service that refuses the connection.
  const Case cases[] = {{"-key signer.pse -pwd secret", 54},
                        {"-key signer.pse -pwd secret -tsaurl http://127.0.0.1:1/ts", 60}};
  for (const Case& c : cases) {
    Result r = Sh("\"$Q\" -cSf s.zun d " + c.options);
    EXPECT_EQ(c.code, r.code) << c.options << "\n" << r.out;
    EXPECT_FALSE(Exists("s.zun")) << c.options;
    EXPECT_EQ(std::string::npos, r.out.find("secret")) << r.out;
  }
  ASSERT_EQ(0, Sh("\"$Q\" -cf u.zun d").code);
  std::string before = File("u.zun");
  Result r = Sh("\"$Q\" -aSf u.zun c -key signer.pse -pwd secret -tsaurl http://127.0.0.1:1/ts");
  EXPECT_EQ(60, r.code) << r.out;
  EXPECT_EQ(before, File("u.zun"));

  // A signed archive: the new entries would overwrite its manifest; it stays as it was, also
  // for the sign command and with -i.
  MakeSigned("s.zun");
  before = File("s.zun");
  for (const char* run : {"-aSf s.zun c", "-aSif s.zun c", "-Sf s.zun"}) {
    r = Sh(std::string("\"$Q\" ") + run + " -key signer.pse -pwd secret -tsaurl http://127.0.0.1:1/ts");
    EXPECT_EQ(60, r.code) << run << "\n" << r.out;
    EXPECT_EQ(before, File("s.zun")) << run;
  }
  EXPECT_EQ(0, Sh("\"$Q\" -dVf s.zun").code);
}

TEST_F(SigCliTest, ManifestCommandChecksLocalFiles) {
  MakeSigned("s.zun");
  ASSERT_EQ(0, Sh("\"$Q\" -xVf s.zun -manifest m.vkm").code);

  Result r = Sh("\"$Q\" -Mvf m.vkm");
  ASSERT_EQ(0, r.code) << r.out;
  EXPECT_EQ(0u, r.out.find("QOVZUN:  Signature of manifest m.vkm was successfully validated\n"
                           "QOVZUN: Error category    >"))
      << r.out;
  EXPECT_NE(std::string::npos, r.out.find("QOVZUN: Signature Subject >C=DE,O=QOV Test,CN=QOV Test Signer<\n"
                                          "QOVZUN: Signature Issuer  >CN=QOV Test Root,O=QOV Test,C=DE<\n"
                                          "QOVZUN: Signature Type    >"))
      << r.out;

  r = Sh("\"$Q\" -Mf gone.vkm");
  EXPECT_EQ(55, r.code);
  EXPECT_EQ("QOVZUN: Manifest file was not found \n", r.out);

  // The text without its signature block is not a signed manifest.
  std::string text = File("m.vkm");
  Put(dir_ + "/plain.vkm", text.substr(0, text.find("-----BEGIN SIGNATURE-----")));
  r = Sh("\"$Q\" -Mf plain.vkm");
  EXPECT_EQ(55, r.code) << r.out;
  EXPECT_EQ(0u, r.out.find("QOVZUN: Manifest verification failed with with ErrorCode: \nERROR:  ")) << r.out;

  // The usage text's example: without -f the -manifest file is the one checked.
  r = Sh("\"$Q\" -M -manifest m.vkm");
  EXPECT_EQ(0, r.code) << r.out;
  EXPECT_EQ("QOVZUN:  Signature of manifest m.vkm was successfully validated\n", r.out);

  // Line ends an editor leaves after the END line are taken; anything else there is refused.
  ASSERT_EQ(std::string::npos, text.find('\r'));
  ASSERT_EQ(text.size() - 23, text.rfind("-----END SIGNATURE-----"));
  const struct {
    const char* tail;
    int code;
  } tails[] = {
      {"", 0},       {"\n", 0},         {"\r\n", 0},        {"\n\n\n", 0},  {"\r\n\r\n\r\n", 0},
      {"\n\r\n", 0}, {"\r", 55},        {"\n\r", 55},       {" \n", 55},  {"\t", 55},
      {"\nX", 55},   {"\n\nQOV-MANIFEST\n", 55}, {"\r\r\n", 55},
  };
  for (size_t i = 0; i < sizeof tails / sizeof *tails; ++i) {
    const auto& row = tails[i];
    Put(dir_ + "/tail.vkm", text + row.tail);
    r = Sh("\"$Q\" -Mf tail.vkm");
    EXPECT_EQ(row.code, r.code) << "tail row " << i << "\n" << r.out;
    r = Sh("\"$Q\" -M -manifest tail.vkm");
    EXPECT_EQ(row.code, r.code) << "tail row " << i << "\n" << r.out;
  }
  // A line end in the middle of the signed text is still a changed text.
  const size_t firstEnd = text.find('\n');
  std::string crlf = qovtest::Cat(text.substr(0, firstEnd), "\r", text.substr(firstEnd));
  Put(dir_ + "/crlf.vkm", crlf + "\r\n");
  EXPECT_EQ(55, Sh("\"$Q\" -Mf crlf.vkm").code);

  ASSERT_EQ(0, Sh("echo changed > d/b").code);
  r = Sh("\"$Q\" -Mf m.vkm");
  EXPECT_EQ(55, r.code) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("d/b")) << r.out;
}

// The README's two lines: extract and verify a signed archive keeping its
// manifest, then verify that manifest against the files extracted.
TEST_F(SigCliTest, ReadmeManifestExampleWorksAsWritten) {
  MakeSigned("backup.zun");
  Result r = Sh("mkdir restore && cd restore && \"$Q\" -xVf ../backup.zun -manifest qov.manifest");
  ASSERT_EQ(0, r.code) << r.out;
  r = Sh("cd restore && \"$Q\" -Mf qov.manifest");
  EXPECT_EQ(0, r.code) << r.out;
  EXPECT_EQ(0u, r.out.find("QOVZUN:  Signature of manifest qov.manifest was successfully validated\n")) << r.out;
}

TEST_F(SigCliTest, RevocationListsAndExternalManifests) {
  MakeSigned("s.zun");
  struct Case {
    std::string crl;
    int code;
  };
  const Case cases[] = {{"clean.p7s", 0}, {"signer-revoked.p7s", 61}, {"outdated.p7s", 61}};
  for (const Case& c : cases) {
    Result r = Sh("\"$Q\" -dVf s.zun -crl " + Q(pki_ + "/" + c.crl));
    EXPECT_EQ(c.code, r.code) << c.crl << "\n" << r.out;
  }
  Result r = Sh("\"$Q\" -dVf s.zun -crl none.p7s");
  EXPECT_EQ(54, r.code) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("Cannot open CRL file >none.p7s<")) << r.out;
  r = Sh("mkdir crldir && \"$Q\" -dVf s.zun -crl crldir");
  EXPECT_EQ(54, r.code) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("CRL file could not be read ")) << r.out;

  // An existing external manifest is compared; one of another archive differs.
  // (Extracting the files again writes the same contents.)
  ASSERT_EQ(0, Sh("\"$Q\" -xVf s.zun -manifest same.vkm").code);
  ASSERT_TRUE(Exists("same.vkm"));
  r = Sh("\"$Q\" -tVf s.zun -manifest same.vkm");
  EXPECT_EQ(0, r.code) << r.out;
  ASSERT_EQ(0, Sh("\"$Q\" -cSf t.zun c " + Tsa()).code);
  ASSERT_EQ(0, Sh("\"$Q\" -xVf t.zun -manifest other.vkm").code);
  ASSERT_TRUE(Exists("other.vkm"));
  r = Sh("\"$Q\" -tVf s.zun -manifest other.vkm");
  // Reported as a differing manifest, not as the revocation warning that came before it.
  EXPECT_EQ(55, r.code) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("external manifest differs to internal content")) << r.out;
  // Signing compares with an external manifest before it signs: no archive is left.
  r =
      Sh("\"$Q\" -cSf n.zun d -manifest other.vkm -key signer.pse -pwd secret "
         "-tsaurl http://127.0.0.1:1/ts");
  EXPECT_EQ(55, r.code) << r.out;
  EXPECT_FALSE(Exists("n.zun"));
}

// Signed archives under attack and at the edges, one case per outcome, against the suite's
// PKI: what each run exits with, what it says and never says, and what it leaves behind.
TEST_F(SigCliTest, SignedArchiveOutcomes) {
  // Helpers: the manifest entry of a signed archive appended to another archive; the last
  // "SIGNATURE.VKM" entry of an archive turned into a manifest entry (mode 0x4180).
  Put(dir_ + "/splice.py",
      "import sys\n"
      "s = open(sys.argv[2], 'rb').read()\n"
      "i = s.rfind(b'SIGNATURE.VKM\\0') - 34\n"
      "open(sys.argv[1], 'ab').write(s[i:])\n");
  Put(dir_ + "/mkman.py",
      "import sys\n"
      "d = bytearray(open(sys.argv[1], 'rb').read())\n"
      "i = d.rfind(b'SIGNATURE.VKM\\0') - 34\n"
      "d[i + 2:i + 6] = b'\\x80\\x41\\x00\\x00'\n"
      "open(sys.argv[1], 'wb').write(d)\n");
  // A manifest with the time-stamp token of another manifest's signature: the signer's unsigned
  // attributes swapped in the DER (lengths of the enclosing structures recomputed).
  Put(dir_ + "/graft.py",
      "import base64, sys\n"
      "def parse(b, i=0, end=None):\n"
      "    end = len(b) if end is None else end\n"
      "    out = []\n"
      "    while i < end:\n"
      "        tag, n, j = b[i], b[i + 1], i + 2\n"
      "        if n & 0x80:\n"
      "            k = n & 0x7f; n = int.from_bytes(b[j:j + k], 'big'); j += k\n"
      "        out.append([tag, b[j:j + n], parse(b, j, j + n) if tag & 0x20 else None]); i = j + n\n"
      "    return out\n"
      "def enc(node):\n"
      "    tag, val, kids = node\n"
      "    if kids is not None: val = b''.join(enc(k) for k in kids)\n"
      "    n = len(val); k = (n.bit_length() + 7) // 8\n"
      "    return bytes([tag]) + (bytes([n]) if n < 128 else bytes([0x80 | k]) + n.to_bytes(k, 'big')) + val\n"
      "def split(path):\n"
      "    t = open(path, 'rb').read(); i = t.index(b'-----BEGIN SIGNATURE-----')\n"
      "    return t[:i], parse(base64.b64decode(b''.join(t[i:].split(b'\\n')[1:-1])))\n"
      "def signer(tree): return tree[0][2][1][2][0][2][-1][2][0]\n"
      "head, a = split(sys.argv[1]); _, b = split(sys.argv[2])\n"
      "sa, sb = signer(a), signer(b)\n"
      "sa[2] = [k for k in sa[2] if k[0] != 0xa1] + [k for k in sb[2] if k[0] == 0xa1]\n"
      "b64 = base64.b64encode(enc(a[0]))\n"
      "lines = b'\\n'.join(b64[i:i + 64] for i in range(0, len(b64), 64))\n"
      "open(sys.argv[3], 'wb').write(head + b'-----BEGIN SIGNATURE-----\\n' + lines + b'\\n-----END "
      "SIGNATURE-----')\n");
  const std::string env = "P=" + Q(pki_) + " && U=" + Q(TsaUrl()) + " && T=" + Q(Tsa()) + " && ";
  // A time-stamp authority whose certificate runs out within this test: an archive is stamped by
  // it now and checked at the end, after its certificate expired. The cases in between take most
  // of its validity; a machine too slow to stamp within it gets a longer one.
  Result r;
  for (const char* seconds : {"12", "60"}) {
    ASSERT_EQ(0, RunIn(pki_, "bash " + Q(std::string(QOV_TEST_SOURCE_DIR) + "/tests/cli/sig_pki_extras.sh") +
                                 " brief " + seconds)
                     .code);
    r = Sh(env + "\"$Q\" -cSf brief.zun d -key signer.pse -pwd secret -tsaurl $U/ts/tsa_brief");
    if (r.code == 0) break;
  }
  ASSERT_EQ(0, r.code) << r.out;
  MakeSigned("s.zun");

  struct Case {
    const char* what;
    std::string prep;  // must succeed
    std::string run;
    int code;
    std::vector<std::string> says;
    std::vector<std::string> never;
    std::string after;  // must succeed
  };
  const std::string weakManifest =
      "printf 'QOV-MANIFEST\\nVersion: 1.0\\nHash: %s\\nSignature: PKCS7-TSTAMP,SHA256\\n"
      "Body: Digest | Name-Length | Name\\n\\n%s 0003 d/a\\n\\n-----BEGIN SIGNATURE-----\\nAAAA\\n"
      "-----END SIGNATURE-----' ";
  const Case cases[] = {
      // Trust comes from the key-store directory only; a stranger's stores planted in the working
      // directory are never read.
      {"a stranger's archive and stores planted in the working directory",
       "mkdir att && cd att && mkdir d && echo evil > d/a && VELTDIR=$P/planted \"$Q\" -cSf ../evil.zun d "
       "-key $P/stranger.pse -pwd secret -tsaurl $U/ts/tsa_other && cd .. && cp $P/planted/* .",
       "VELTDIR=$P/novalidation \"$Q\" -dVf evil.zun",
       60,
       {"not trusted by key file GPXsldkms"},
       {"cannot be opened"},
       ""},
      {"the same with a validation key installed",
       "",
       "\"$Q\" -dVf evil.zun",
       60,
       {"not trusted by key file LUZfsvaegspxy"},
       {},
       ""},
      {"the same without VELTDIR",
       "",
       "env -u VELTDIR \"$Q\" -dVf evil.zun",
       54,
       {"key file GPXsldkms cannot be opened (/"},
       {},
       ""},
      {"the stranger's archive where the stranger's stores are the key store",
       "",
       "VELTDIR=$P/planted \"$Q\" -dVf evil.zun",
       0,
       {},
       {},
       ""},
      // Every line of the manifest needs its entry.
      {"a signed file's entry dropped",
       "mkdir o && cd o && mkdir d && echo hello > d/a && \"$Q\" -cf ../drop.zun d/a && cd .. && "
       "python3 splice.py drop.zun s.zun",
       "\"$Q\" -dVf drop.zun",
       57,
       {"invalid digest of archive file(s) (error 57)", "File >d/b< of the manifest was not found in the archive"},
       {"d/a<"},
       ""},
      {"a signed file's entry dropped, listed",
       "",
       "\"$Q\" -tVf drop.zun",
       57,
       {"File >d/b< of the manifest was not found in the archive"},
       {},
       ""},
      {"every file entry dropped",
       "head -c 8 s.zun > empty.zun && python3 splice.py empty.zun s.zun && mkdir xe",
       "cd xe && \"$Q\" -xVf ../empty.zun",
       57,
       {"File >d/a< of the manifest was not found in the archive",
        "File >d/b< of the manifest was not found in the archive"},
       {},
       "test -z \"$(ls -A xe)\""},
      {"a subset of an archive with a dropped entry",
       "mkdir sub",
       "cd sub && \"$Q\" -xVf ../drop.zun d/a",
       0,
       {},
       {},
       "test \"$(cat sub/d/a)\" = hello"},
      // No weak digests.
      {"CRC32 for signing",
       "",
       "\"$Q\" -cSf crc.zun d -H CRC32 $T",
       54,
       {"ZRP_API_INSECURE_MDALG", "CRC32 is not secure"},
       {},
       "test ! -e crc.zun"},
      {"MD5 for signing", "", "\"$Q\" -cSf md5.zun d -H MD5 $T", 54, {"MD5 is not secure"}, {}, "test ! -e md5.zun"},
      {"MD5 as the signature hash",
       "",
       "\"$Q\" -cSf md5.zun d -y MD5 $T",
       54,
       {"MD5 is not secure"},
       {},
       "test ! -e md5.zun"},
      {"SHA1 signs with a warning",
       "",
       "\"$Q\" -cSf sha1.zun d -H SHA1 $T && \"$Q\" -dVf sha1.zun",
       0,
       {"QOVZUN: warning: SHA1 is a weak hash algorithm"},
       {},
       ""},
      {"a manifest of CRC32 digests",
       "mkdir w1 && cd w1 && cp -r ../d . && " + weakManifest +
           "CRC32 363a3020 > SIGNATURE.VKM && \"$Q\" -cf ../crc32m.zun SIGNATURE.VKM d && cd .. && "
           "python3 mkman.py crc32m.zun",
       "\"$Q\" -dVf crc32m.zun",
       60,
       {"ZRP_API_INSECURE_MDALG", "file hash algorithm CRC32 is not secure"},
       {},
       ""},
      {"a manifest of MD5 digests",
       "mkdir w2 && cd w2 && cp -r ../d . && " + weakManifest +
           "MD5 b1946ac92492d2347c6235b4d2611184 > SIGNATURE.VKM && \"$Q\" -cf ../md5m.zun SIGNATURE.VKM d && "
           "cd .. && python3 mkman.py md5m.zun",
       "\"$Q\" -xVf md5m.zun",
       60,
       {"file hash algorithm MD5 is not secure"},
       {},
       ""},
      // A name stored twice (a changed file appended again): each entry is checked against its
      // own line, so the old content cannot stand in for the new one.
      {"a file appended again, signed",
       "cp s.zun twice.zun && echo v2 > d/a && \"$Q\" -aSf twice.zun d/a $T && "
       "echo hello > d/a && mkdir tw",
       "cd tw && \"$Q\" -xVf ../twice.zun",
       0,
       {},
       {},
       "test \"$(cat tw/d/a)\" = v2"},
      {"its new content replaced by the old",
       "\"$Q\" -cf one.zun d/a && \"$Q\" -cf two.zun d/b && head -c 8 one.zun > roll.zun && "
       "for f in one two one; do tail -c +9 $f.zun >> roll.zun; done && python3 splice.py roll.zun twice.zun && "
       "mkdir ro",
       "cd ro && \"$Q\" -xVf ../roll.zun",
       57,
       {"Digest of file >d/a< is not correct"},
       {},
       ""},
      {"the name once more than signed",
       "head -c 8 one.zun > thrice.zun && for f in one two one one; do tail -c +9 $f.zun >> thrice.zun; done && "
       "python3 splice.py thrice.zun s.zun",
       "\"$Q\" -dVf thrice.zun",
       58,
       {"File >d/a< was not found in manifest"},
       {},
       ""},
      // Named files: every line of a named file needs its entry, so a dropped newer copy cannot
      // make the older one pass as the signed one; the newest copy is the one taken.
      {"a file appended again, extracted by name",
       "mkdir tn",
       "cd tn && \"$Q\" -xVf ../twice.zun d/a",
       0,
       {},
       {},
       "test \"$(cat tn/d/a)\" = v2"},
      {"its newer copy dropped, extracted by name",
       "head -c 8 one.zun > dropnew.zun && for f in one two; do tail -c +9 $f.zun >> dropnew.zun; done && "
       "python3 splice.py dropnew.zun twice.zun && mkdir dn",
       "cd dn && \"$Q\" -xVf ../dropnew.zun d/a",
       57,
       {"File >d/a< of the manifest was not found in the archive"},
       {},
       "test -z \"$(ls -A dn)\""},
      {"its newer copy dropped, verified by name",
       "",
       "\"$Q\" -dVf dropnew.zun d/a",
       57,
       {"File >d/a< of the manifest was not found in the archive"},
       {},
       ""},
      {"its newer copy dropped, listed by name",
       "",
       "\"$Q\" -tVf dropnew.zun d/a",
       57,
       {"File >d/a< of the manifest was not found in the archive"},
       {},
       ""},
      {"its newer copy dropped, extracted by name under -flat",
       "mkdir dnf",
       "cd dnf && \"$Q\" -xVf ../dropnew.zun a -flat",
       57,
       {"File >d/a< of the manifest was not found in the archive"},
       {},
       "test -z \"$(ls -A dnf)\""},
      {"its newer copy dropped, another file extracted by name",
       "mkdir dno",
       "cd dno && \"$Q\" -xVf ../dropnew.zun d/b",
       0,
       {},
       {},
       "test \"$(cat dno/d/b)\" = world"},
      // The manifest ends a signed archive: nothing after it is signed.
      {"a file entry after the manifest",
       "cp s.zun after.zun && echo new > n && \"$Q\" -cf n.zun n && tail -c +9 n.zun >> after.zun && mkdir af",
       "cd af && \"$Q\" -xVf ../after.zun",
       58,
       {"File >n< was not found in manifest: it follows the signed manifest"},
       {},
       "test -z \"$(ls -A af)\""},
      {"a file entry after the manifest, extracting a signed file by name",
       "mkdir afn",
       "cd afn && \"$Q\" -xVf ../after.zun d/a",
       0,
       {},
       {},
       "test \"$(cat afn/d/a)\" = hello"},
      {"the file entry after the manifest, extracted by name",
       "mkdir afm",
       "cd afm && \"$Q\" -xVf ../after.zun n",
       58,
       {"File >n< was not found in manifest"},
       {},
       "test ! -e afm/n"},
      {"another archive's signed manifest after the manifest",
       "cp s.zun second.zun && echo c > cc && \"$Q\" -cSf other.zun cc $T && python3 splice.py second.zun other.zun",
       "\"$Q\" -xVf second.zun -manifest second.vkm",
       58,
       {"Entry >SIGNATURE.VKM< follows the signed manifest"},
       {},
       "test ! -e second.vkm"},
      {"the same, extracting a file by name",
       "",
       "\"$Q\" -xVf second.zun d/a -manifest second.vkm",
       58,
       {"Entry >SIGNATURE.VKM< follows the signed manifest"},
       {},
       "test ! -e second.vkm"},
      // Signing again keeps what was appended after the manifest, and leaves one manifest.
      {"a file appended without signing, then signed again",
       "cp after.zun resign.zun && mkdir rs",
       "\"$Q\" -Sf resign.zun $T && cd rs && \"$Q\" -xVf ../resign.zun",
       0,
       {},
       {},
       "test \"$(cat rs/n)\" = new && test \"$(grep -ao SIGNATURE.VKM resign.zun | wc -l)\" = 1"},
      {"two manifests, signed again",
       "cp second.zun resign2.zun",
       "\"$Q\" -Sf resign2.zun $T && \"$Q\" -dVf resign2.zun",
       0,
       {},
       {},
       "test \"$(grep -ao SIGNATURE.VKM resign2.zun | wc -l)\" = 1"},
      // Renaming on extraction: the manifest knows the stored names.
      {"-flat with -V",
       "mkdir fl",
       "cd fl && \"$Q\" -xVf ../s.zun -flat",
       0,
       {},
       {"not found in manifest"},
       "test \"$(cat fl/a)\" = hello && test \"$(cat fl/b)\" = world"},
      {"-lower with -V",
       "mkdir U && echo up > U/X && \"$Q\" -cSf up.zun U $T && mkdir lo",
       "cd lo && \"$Q\" -xVf ../up.zun -lower",
       0,
       {},
       {},
       "test \"$(cat lo/u/x)\" = up"},
      // Outcomes that say what happened.
      {"an unsigned file added",
       "cp s.zun add.zun && echo new > n && \"$Q\" -af add.zun n",
       "\"$Q\" -dVf add.zun",
       58,
       {"at least one file was not signed (error 58)", "File >n< was not found in manifest"},
       {"CRL missing", "revocation"},
       ""},
      {"an unsigned file added, with a CRL",
       "",
       "\"$Q\" -dVf add.zun -crl $P/clean.p7s",
       58,
       {"File >n< was not found in manifest"},
       {"revocation"},
       ""},
      {"a file changed",
       "mkdir o2 && cd o2 && mkdir d && echo hello > d/a && echo WORLD > d/b && \"$Q\" -cf ../chg.zun d && cd .. && "
       "python3 splice.py chg.zun s.zun",
       "\"$Q\" -dVf chg.zun",
       57,
       {"Detail: Digest of file >d/b< is not correct"},
       {"CRL missing", "d/a"},
       ""},
      {"an external key that does not know the signer",
       "",
       "\"$Q\" -dVf s.zun -key $P/otherstore.pse",
       60,
       {"not trusted by key file"},
       {"verified with an external key"},
       ""},
      {"an external key with a wrong password",
       "",
       "\"$Q\" -dVf s.zun -key $P/signer.pse -pwd wrong",
       54,
       {"cannot be opened with the password given"},
       {"verified with an external key", "wrong"},
       ""},
      {"an external key that verifies",
       "",
       "\"$Q\" -tvVf s.zun -key $P/GPXsldkms",
       0,
       {"Validation reason >The signature was verified with an external key<", "Signature Type    >External<"},
       {},
       ""},
      {"a manifest cut before its signature block",
       "\"$Q\" -xVf s.zun -manifest m.vkm && sed -n '1,/^-----BEGIN/p' m.vkm | sed '$d' > cut.vkm",
       "\"$Q\" -Mf cut.vkm",
       55,
       {"ERROR:  The signed manifest has no signature block"},
       {},
       ""},
      // The signature, its time stamp and the manifest entry hold together.
      {"the time stamp of another signature",
       "mkdir gr && cd gr && cp -r ../d . && \"$Q\" -xVf ../s.zun -manifest a.vkm && "
       "\"$Q\" -xVf ../other.zun -manifest b.vkm && python3 ../graft.py a.vkm a.vkm same.vkm && cmp a.vkm same.vkm && "
       "python3 ../graft.py a.vkm b.vkm g.vkm && \"$Q\" -Mf a.vkm",
       "cd gr && \"$Q\" -Mf g.vkm",
       55,
       {"the time stamp is not valid for this signature"},
       {},
       ""},
      {"the manifest entry cut at any byte",
       "size=$(stat -c %s s.zun) && from=$(( $(grep -abo SIGNATURE.VKM s.zun | tail -1 | cut -d: -f1) - 34 )) && "
       "for n in $(seq $from 41 $((size - 1))) $(seq $((size - 40)) $((size - 1))); do head -c $n s.zun > cut$n.zun; "
       "done",
       "for f in cut*.zun; do \"$Q\" -dVf $f > /dev/null 2>&1; rc=$?; [ $rc -ne 0 ] && [ $rc -lt 128 ] || "
       "{ echo \"$f accepted or crashed: $rc\"; exit 1; }; done; exit 3",
       3,
       {},
       {"accepted or crashed"},
       ""},
      // Signing checks what verification will check, and leaves the archive as it was.
      {"an expired signer",
       "",
       "\"$Q\" -cSf exp.zun d -key expired.pse -pwd secret -tsaurl $U/ts",
       60,
       {"ZRP_API_CERT_EXPIRED", "the signer certificate is not valid at the signing time"},
       {},
       "test ! -e exp.zun"},
      {"an expired signer appending to a signed archive",
       "cp s.zun keep.zun",
       "\"$Q\" -aSf keep.zun c -key expired.pse -pwd secret -tsaurl $U/ts",
       60,
       {"not valid at the signing time"},
       {},
       "cmp s.zun keep.zun"},
      {"a time-stamp service the key store does not trust",
       "",
       "\"$Q\" -cSf ut.zun d -key signer.pse -pwd secret -tsaurl $U/ts/tsa_other",
       60,
       {"its authority is not trusted"},
       {},
       "test ! -e ut.zun"},
      {"a key whose certificate is for time stamps only",
       "",
       "\"$Q\" -cSf tk.zun d -key tsasigner.pse -pwd secret -tsaurl $U/ts",
       60,
       {"ZRP_API_SIGNER_NOT_OK", "the signer certificate is not meant for signing"},
       {},
       "test ! -e tk.zun && cd $P && openssl pkcs12 -in tsasigner.pse -passin pass:secret -nodes -out tk.pem && "
       "echo x > tk.txt && openssl cms -sign -binary -signer tk.pem -in tk.txt -outform DER -out tk.der && "
       "! openssl cms -verify -binary -inform DER -in tk.der -content tk.txt -CAfile ca.pem -out /dev/null"},
      // The manifest entry is read with a bound.
      {"a manifest entry that claims 8 MiB",
       "head -c 8388608 /dev/zero > SIGNATURE.VKM && \"$Q\" -cf bomb.zun d SIGNATURE.VKM && rm SIGNATURE.VKM && "
       "python3 mkman.py bomb.zun && cp bomb.zun bomb.orig",
       "\"$Q\" -tVf bomb.zun",
       12,
       {"QOVZUN: checksum error in SIGNATURE.VKM"},
       {},
       ""},
      {"appending to it",
       "",
       "\"$Q\" -aSf bomb.zun c $T",
       12,
       {"QOVZUN: checksum error in SIGNATURE.VKM"},
       {},
       "cmp bomb.zun bomb.orig"},
      // Credentials of the service URL are never traced.
      {"credentials in -tsaurl",
       "",
       "QOVMANIFEST_TRACELEVEL=3 \"$Q\" -cSf cred.zun d -key signer.pse -pwd secret "
       "-tsaurl http://tsuser:tspass@127.0.0.1:${U##*:}/ts",
       0,
       {},
       {"tspass"},
       "test -s dev_qovmanifest.trc && ! grep -q -e tspass -e tsuser -e dHN1c2VyOnRzcGFzcw dev_qovmanifest.trc"},
      // A time stamp outlives its authority's certificate; a stamp made after it does not.
      {"the time-stamp service's certificate expired after stamping",
       "for i in $(seq 90); do openssl x509 -checkend 0 -in $P/brief.pem > /dev/null || break; sleep 1; done; "
       "! openssl x509 -checkend 0 -in $P/brief.pem > /dev/null",
       "\"$Q\" -dVf brief.zun -crl $P/clean.p7s",
       0,
       {},
       {},
       ""},
      {"stamping with that expired certificate",
       "",
       "\"$Q\" -cSf late.zun d -key signer.pse -pwd secret -tsaurl $U/ts/tsa_brief",
       60,
       {},
       {},
       "test ! -e late.zun"},
  };
  for (const Case& c : cases) {
    if (!c.prep.empty()) {
      Result p = Sh(env + c.prep);
      ASSERT_EQ(0, p.code) << c.what << "\n" << p.out;
    }
    r = Sh(env + c.run);
    EXPECT_EQ(c.code, r.code) << c.what << "\n" << r.out;
    for (const std::string& text : c.says) EXPECT_NE(std::string::npos, r.out.find(text)) << c.what << "\n" << r.out;
    for (const std::string& text : c.never) EXPECT_EQ(std::string::npos, r.out.find(text)) << c.what << "\n" << r.out;
    if (!c.after.empty()) {
      Result a = Sh(env + c.after);
      EXPECT_EQ(0, a.code) << c.what << ": " << c.after << "\n" << a.out;
    }
  }
}

// What qovzun signs is a detached CMS signature over the manifest's header and body, with an
// RFC 3161 token over its signature value: openssl's own verifiers accept both.
TEST_F(SigCliTest, OpensslAcceptsWhatWeSign) {
  MakeSigned("s.zun");
  ASSERT_EQ(0, Sh("\"$Q\" -xVf s.zun -manifest m.vkm").code);
  const std::string script = R"(set -e
sed -n '1,/^-----BEGIN SIGNATURE-----$/p' m.vkm | sed '$d' > signed.bin
sed -n '/^-----BEGIN SIGNATURE-----$/,$p' m.vkm | grep -v -e '-----' | base64 -d > sig.der
openssl cms -verify -binary -inform DER -in sig.der -content signed.bin -CAfile "$P/ca.pem" -purpose any -out /dev/null
)" + std::string("bash ") + Q(std::string(QOV_TEST_SOURCE_DIR) + "/tests/crypto/verify_stamp.sh") +
                             " sig.der \"$P/ca.pem\" \"$P/tsa.pem\"\n";
  Put(dir_ + "/v.sh", script);
  Result r = Sh("P=" + Q(pki_) + " bash v.sh");
  EXPECT_EQ(0, r.code) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("Verification: OK")) << r.out;
  // The signed bytes end with the empty line after the body; a changed byte is noticed.
  std::string bytes = File("signed.bin");
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ("\n\n", bytes.substr(bytes.size() - 2));
  bytes[20] ^= 1;
  Put(dir_ + "/signed.bin", bytes);
  r = Sh("openssl cms -verify -binary -inform DER -in sig.der -content signed.bin -CAfile " + Q(pki_ + "/ca.pem") +
         " -purpose any -out /dev/null");
  EXPECT_NE(0, r.code) << r.out;
}

}  // namespace
