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

namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Spit(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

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
  std::string command = "cd " + Q(dir) + " && Q=" + Q(QOVZUN_BIN) + " && { " + line + " ; } > " +
                        Q(dir + "/.out") + " 2>&1";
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

// The key material, made once a day in the build tree.
const std::string& Pki() {
  static const std::string dir = [] {
    char day[16];
    time_t now = time(nullptr);
    strftime(day, sizeof day, "%Y%m%d", gmtime(&now));
    std::string base = std::string(QOV_TEST_BINARY_DIR) + "/tests/cli";
    std::string want = base + "/sigpki-" + day;
    struct stat st;
    if (stat((want + "/tsa.cnf").c_str(), &st) == 0) return want;
    std::string tmp = base + "/sigpki-tmp-" + std::to_string(getpid());
    RunIn(base, "rm -rf " + Q(tmp) + " && mkdir -p " + Q(tmp));
    Result r = RunIn(tmp, "bash " + Q(std::string(QOV_TEST_SOURCE_DIR) + "/tests/crypto/make_pki.sh"));
    EXPECT_EQ(0, r.code) << r.out;
    if (rename(tmp.c_str(), want.c_str()) != 0) RunIn(base, "rm -rf " + Q(tmp));
    return want;
  }();
  return dir;
}

class SigCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef QOVCRYPTO_LIB
    GTEST_SKIP() << "the crypto library is not built";
#endif
    char tmpl[] = "/tmp/qovzun_sig_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    pki_ = Pki();
    setenv("VELTDIR", pki_.c_str(), 1);
    ASSERT_EQ(0, Sh("mkdir tsa d && echo hello > d/a && echo world > d/b && echo c > c").code);
    for (const char* f : {"tsa.cnf", "tsa.pem", "tsa.key", "ca.pem", "tsaserial"})
      ASSERT_EQ(0, Sh("cp " + Q(pki_ + "/" + f) + " tsa/").code);
  }
  void TearDown() override {
    StopTsa();
    unsetenv("VELTDIR");
    if (!dir_.empty()) (void)std::system(("rm -rf " + Q(dir_)).c_str());
  }
  Result Sh(const std::string& line) { return RunIn(dir_, line); }
  std::string File(const std::string& name) { return Slurp(dir_ + "/" + name); }
  bool Exists(const std::string& name) { return access((dir_ + "/" + name).c_str(), F_OK) == 0; }

  // Starts the local time-stamp service for count requests; the signing options that use it.
  std::string Tsa(int count = 1) {
    StopTsa();
    std::string tsa = dir_ + "/tsa";
    // Each service writes its port to a file of its own, so that no earlier one is read.
    const std::string portFile = "port" + std::to_string(++tsaRuns_) + ".txt";
    std::string start = "cd " + Q(tsa) + " && { python3 " +
                        Q(std::string(QOV_TEST_SOURCE_DIR) + "/tests/tools/tsa_responder.py") + " " +
                        Q(tsa) + " " + std::to_string(count) + " > " + portFile + " 2>&1 & echo $! > pid.txt; }";
    EXPECT_EQ(0, std::system(start.c_str()));
    std::string port;
    for (int i = 0; i < 200 && port.empty(); ++i) {
      std::string text = Slurp(tsa + "/" + portFile);
      if (text.find('\n') != std::string::npos) port = text.substr(0, text.find('\n'));
      else std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(port.empty());
    tsaPid_ = std::atoi(Slurp(tsa + "/pid.txt").c_str());
    return "-key signer.pse -pwd secret -tsaurl http://127.0.0.1:" + port + "/ts";
  }
  void StopTsa() {
    if (tsaPid_ > 0) {
      kill(tsaPid_, SIGTERM);
      tsaPid_ = 0;
    }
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

  std::string dir_;
  std::string pki_;
  pid_t tsaPid_ = 0;
  int tsaRuns_ = 0;
};

TEST_F(SigCliTest, SignedCreateIsListedVerifiedAndReportsTheSigner) {
  Result r = Sh("\"$Q\" -cvSf s.zun d " + Tsa());
  ASSERT_EQ(0, r.code) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("QOVZUN: Signature of archive s.zun was successfully created\n"))
      << r.out;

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
      "QOVZUN: Signature Issuer  >CN=QOV Test Root,O=QOV Test,C=DE<",
      "QOVZUN: Signature Type    >"};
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
  Spit(dir_ + "/t.zun", text);
  for (const char* run : {"-Sf t.zun", "-aSf t.zun c"}) {
    r = Sh(std::string("\"$Q\" ") + run + " -key signer.pse -pwd secret -tsaurl http://127.0.0.1:1/ts");
    EXPECT_EQ(100, r.code) << run << "\n" << r.out;
    EXPECT_NE(std::string::npos, r.out.find("QOVZUN: invalid archive t.zun")) << r.out;
    EXPECT_EQ(text, File("t.zun")) << run;
  }
}

// An archive whose files changed after signing: the unsigned archive of other contents with the
// manifest entry of the signed one at its end.
TEST_F(SigCliTest, ChangedContentIsFoundOnReadingAndRefusedOnAppend) {
  MakeSigned("s.zun");
  ASSERT_EQ(0, Sh("mkdir o && cd o && mkdir d && echo HELLO > d/a && echo WORLD > d/b && "
                  "\"$Q\" -cf ../m.zun d")
                   .code);
  Spit(dir_ + "/m.zun", File("m.zun") + ManifestEntryBytes(File("s.zun")));
  std::string spliced = File("m.zun");

  Result r = Sh("\"$Q\" -dVf m.zun");
  EXPECT_EQ(57, r.code) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("2 files of the archive are invalid:\n")) << r.out;
  r = Sh("\"$Q\" -tVf m.zun");
  EXPECT_EQ(57, r.code) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("2 files of the archive are invalid:\n")) << r.out;

  r = Sh("\"$Q\" -aVf m.zun c " + Tsa());
  EXPECT_NE(0, r.code);
  EXPECT_NE(std::string::npos,
            r.out.find("Archive m.zun is already signed, but the content was modified.\n"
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
  Spit(dir_ + "/plain.vkm", text.substr(0, text.find("-----BEGIN SIGNATURE-----")));
  r = Sh("\"$Q\" -Mf plain.vkm");
  EXPECT_EQ(55, r.code) << r.out;
  EXPECT_EQ(0u, r.out.find("QOVZUN: Manifest verification failed with with ErrorCode: \nERROR:  ")) << r.out;

  ASSERT_EQ(0, Sh("echo changed > d/b").code);
  r = Sh("\"$Q\" -Mf m.vkm");
  EXPECT_EQ(55, r.code) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("d/b")) << r.out;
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
  r = Sh("\"$Q\" -cSf n.zun d -manifest other.vkm -key signer.pse -pwd secret "
         "-tsaurl http://127.0.0.1:1/ts");
  EXPECT_EQ(55, r.code) << r.out;
  EXPECT_FALSE(Exists("n.zun"));
}

}  // namespace
