// The time-stamp client's reply reader on bytes given as the reads that deliver them: where a read
// ends matters for a proxy's answer, and any cut of a reply must read the same.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace
