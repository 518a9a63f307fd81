// The time-stamp client's reply reader on bytes given as the reads that deliver them: where a read
// ends matters for a proxy's answer, and any cut of a reply must read the same.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../common/fileio.h"
#include "../common/tempdir.h"

#include "vkm_crypto.h"
#include "vkm_internal.h"

namespace {

struct Outcome {
  int code;
  std::string type, body, text;
};

Outcome Read(const std::vector<std::string>& pieces, bool expectBody = true) {
  VkmUtilLowMemory = 0;
  VkmUtilErrorText et{nullptr, 0};
  Outcome o;
  o.code = VkmUtilHttpReadPieces(&et, pieces, true, expectBody, &o.type, &o.body);
  o.text = et.text ? et.text : "";
  VkmUtilFree(et.text, __LINE__);
  return o;
}

// Every byte its own read.
std::vector<std::string> Bytewise(const std::string& s) {
  std::vector<std::string> v;
  for (char c : s) v.emplace_back(1, c);
  return v;
}

const std::string kOk = "HTTP/1.0 200 OK\r\nContent-Type: application/timestamp-reply\r\n";

TEST(TsaReader, CutsOfAReplyReadTheSame) {
  const std::string replies[] = {
      kOk + "Content-Length: 3\r\n\r\nabc", "HTTP/1.1 200 OK\nContent-Type: application/timestamp-reply\n\nno length",
      kOk + "\r\n" + std::string(2500, 'z'),  // grows through blocks of 1000 and 3000 bytes
  };
  for (const std::string& r : replies) {
    const Outcome whole = Read({r});
    EXPECT_EQ(whole.code, 0) << whole.text;
    EXPECT_EQ(whole.type, "application/timestamp-reply");
    const Outcome bytes = Read(Bytewise(r));
    EXPECT_EQ(bytes.code, whole.code) << r.substr(0, 40);
    EXPECT_EQ(bytes.body, whole.body);
    EXPECT_EQ(bytes.type, whole.type);
  }
  EXPECT_EQ(Read({replies[2]}).body, std::string(2500, 'z'));
}

TEST(TsaReader, ProxyAnswerMustEndWithARead) {
  const std::string answer = "HTTP/1.0 200 Connection established\r\n\r\n";
  EXPECT_EQ(Read({answer}, false).code, 0);
  EXPECT_EQ(Read(Bytewise(answer), false).code, 0);
  // The tunnel's first bytes in the same read as the header's end.
  const Outcome early = Read({answer + "\x16\x03"}, false);
  EXPECT_EQ(early.code, 5);
  EXPECT_NE(early.text.find("the last byte of the header-end mark was not on the last byte"), std::string::npos)
      << early.text;
  EXPECT_EQ(Read({"HTTP/1.0 407 Proxy Authentication Required\r\n\r\n"}, false).code, 6);
}

// A reply is complete once its announced body is in: the reader reads no further, as a service
// that keeps the connection open sends nothing more (here: whatever a further read would bring
// is never read, however the reply is cut).
TEST(TsaReader, AnnouncedBodyEndsTheReadWithoutTheClose) {
  const std::string replies[] = {kOk + "Content-Length: 5\r\n\r\nabcde", kOk + "Content-Length: 0\r\n\r\n",
                                 "HTTP/1.0 500 Oops\r\nContent-Length: 4\r\n\r\nsick"};
  const int codes[] = {0, 0, 6};
  for (size_t i = 0; i < 3; ++i) {
    for (std::vector<std::string> pieces : {std::vector<std::string>{replies[i]}, Bytewise(replies[i])}) {
      pieces.push_back("more data that is never read");
      const Outcome o = Read(pieces);
      EXPECT_EQ(o.code, codes[i]) << i << " " << pieces.size() << " " << o.text;
      if (codes[i] == 0) {
        EXPECT_EQ(o.body, replies[i].substr(replies[i].find("\r\n\r\n") + 4));
      }
      EXPECT_EQ(o.text.find("even more data"), std::string::npos) << o.text;
    }
  }
  EXPECT_NE(Read({replies[2], "x"}).text.find(">>>\nsick\n<<<"), std::string::npos);
  // Without an announced length only the close ends the reply.
  EXPECT_EQ(Read({kOk + "\r\nab", "cd"}).body, "abcd");
}

TEST(TsaReader, LongHeaderLineIsCutTo255Characters) {
  // The content type sits at the end of a 300-character line: the first 255 characters are kept.
  const std::string value(300 - 14, 't');
  const Outcome o = Read({"HTTP/1.0 200 OK\r\nContent-Type: " + value + "\r\n\r\nx"});
  EXPECT_EQ(o.code, 0) << o.text;
  EXPECT_EQ(o.type, value.substr(0, 255 - 14));
}

TEST(TsaReader, BodyLongerThanAnnouncedFailsAtTheExtraByte) {
  const Outcome o = Read({kOk + "Content-Length: 5\r\n\r\nabcdef"});
  EXPECT_EQ(o.code, 5);
  EXPECT_NE(o.text.find("Body data are already completely read"), std::string::npos) << o.text;
  EXPECT_EQ(Read({kOk + "Content-Length: 5\r\n\r\nabcd"}).code, 5);
  // Closed inside the header: not a reply at all.
  EXPECT_EQ(Read({"HTTP/1.0 200 OK\r\nContent-"}).code, 5);
  EXPECT_EQ(Read({}).code, 5);
}

// Replies the reader refuses or shows differently from what their bytes would suggest at a glance,
// each read directly (whole, and cut into small reads) and from a service on 127.0.0.1 that sends
// it and hangs up.
struct ReplyCase {
  const char* what;
  std::string reply;
  int code;
  std::string message;    // part of the error text
  size_t maxText = 4096;  // the error text is at most this long
};

std::vector<ReplyCase> ReplyCases() {
  const std::string big(900000, 'e');
  return {
      {"length past 2^32 does not wrap", kOk + "Content-Length: 4294967299\r\n\r\nabc", 5,
       "Content length cannot be parsed from header line \"Content-Length: 4294967299\""},
      {"digits then a word", kOk + "Content-Length: 2841abc\r\n\r\n" + std::string(2841, 'b'), 5,
       "Content length cannot be parsed from header line \"Content-Length: 2841abc\""},
      {"a sign", kOk + "Content-Length: +3\r\n\r\nabc", 5, "Content length cannot be parsed"},
      {"two lengths that differ", kOk + "Content-Length: 4\r\nContent-Length: 3\r\n\r\nabc", 5,
       "Content length in header line \"Content-Length: 3\" differs from the length 4 announced before"},
      {"a list of lengths", kOk + "Content-Length: 3, 3\r\n\r\nabc", 5, "Content length cannot be parsed"},
      {"large error body shown to its first kilobyte",
       "HTTP/1.0 500 Internal Server Error\r\nContent-Length: 900000\r\n\r\n" + big, 6,
       "Server response has response code 500 (Internal Server Error); Body:\n>>>\n" + big.substr(0, 1024) +
           "\n[900000 bytes in all, the first 1024 shown]\n<<<",
       1200},
      {"large error body without a length", "HTTP/1.0 404 Not Found\r\n\r\n" + big, 6,
       ">>>\n" + big.substr(0, 1024) + "\n[900000 bytes in all, the first 1024 shown]\n<<<", 1200},
      {"closed before a byte", "", 5, "connection closed by the time-stamp service before its reply", 200},
  };
}

// The reply cut into reads of `size` bytes (the reader takes at most 8192 a read).
std::vector<std::string> Cut(const std::string& s, size_t size) {
  std::vector<std::string> v;
  for (size_t at = 0; at < s.size(); at += size) v.push_back(s.substr(at, size));
  return v;
}

void ExpectRefused(const ReplyCase& k, const std::string& road, int code, const std::string& text) {
  EXPECT_EQ(code, k.code) << k.what << " (" << road << "): " << text.substr(0, 300);
  EXPECT_NE(text.find(k.message), std::string::npos) << k.what << " (" << road << "): " << text.substr(0, 300);
  EXPECT_LE(text.size(), k.maxText) << k.what << " (" << road << ")";
}

TEST(TsaReader, RepliesRefusedOrShownCut) {
  const std::vector<ReplyCase> cases = ReplyCases();
  for (const ReplyCase& k : cases) {
    const Outcome whole = Read(Cut(k.reply, 8192));
    ExpectRefused(k, "whole", whole.code, whole.text);
    const Outcome cut = Read(Cut(k.reply, k.reply.size() < 4096 ? 1 : 1000));
    ExpectRefused(k, "cut", cut.code, cut.text);
  }

  qovtest::TempDir dir("qov_tsareply_");
  ASSERT_TRUE(dir.ok());
  std::string cmd = "exec python3 '" + std::string(QOV_TEST_SOURCE_DIR) + "/tests/tools/canned_http.py'";
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string name = dir.Path("reply" + std::to_string(i));
    qovtest::Put(name, cases[i].reply);
    cmd += " '" + name + "'";
  }
  FILE* peer = popen(cmd.c_str(), "r");
  ASSERT_NE(peer, nullptr);
  char line[64] = "";
  ASSERT_NE(fgets(line, sizeof line, peer), nullptr);
  const std::string url = "http://127.0.0.1:" + std::string(line, std::strcspn(line, "\n")) + "/ts";
  VkmUtilSetPostForTests(nullptr);
  for (const ReplyCase& k : cases) {
    VkmUtilLowMemory = 0;
    VkmUtilErrorText et{nullptr, 0};
    unsigned char* reply = nullptr;
    uint64_t length = 0;
    const int code =
        VkmUtilHttpPost(&et, 0, url.c_str(), nullptr, "application/timestamp-query", 3,
                        reinterpret_cast<const unsigned char*>("qry"), "application/timestamp-reply", &reply, &length);
    ExpectRefused(k, "127.0.0.1", code, et.text ? et.text : "");
    EXPECT_EQ(reply, nullptr) << k.what;
    VkmUtilFree(reply, __LINE__);
    VkmUtilFree(et.text, __LINE__);
  }
  pclose(peer);
}

// What the stricter length reading still takes, and the proxy's hang-up named as the proxy's.
TEST(TsaReader, LengthsThatStillCountAndTheProxysHangUp) {
  const std::string lengths[] = {"Content-Length: 3", "content-length:3", "Content-Length: \t003 \t",
                                 "Content-Length: 3\r\nContent-Length: 3"};
  for (const std::string& l : lengths) {
    const Outcome o = Read({kOk + l + "\r\n\r\nabc"});
    EXPECT_EQ(o.code, 0) << l << ": " << o.text;
    EXPECT_EQ(o.body, "abc") << l;
  }
  const Outcome proxy = Read({}, false);
  EXPECT_EQ(proxy.code, 5);
  EXPECT_EQ(proxy.text, "connection closed by the proxy before its reply");
}

}  // namespace
