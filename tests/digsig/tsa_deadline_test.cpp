// The time-stamp client's limit over the whole exchange: a service on 127.0.0.1 that answers one
// byte at a time, each well within any single wait, is cut off when the exchange's time is over.
// The limit is shortened for the test (the product's is 60 seconds).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "../common/loopback.h"
#include "../common/tempdir.h"

#include "vkm_crypto.h"
#include "vkm_internal.h"

namespace {

// Accepts one connection, reads the request and then sends `reply` one byte every `stepMs`, until the
// reply is out, the client hangs up or the object ends.
class TricklingService {
 public:
  TricklingService(std::string reply, int stepMs) : reply_(std::move(reply)), stepMs_(stepMs) {
    lfd_ = qovtest::ListenOnLoopback(&port_);
    if (lfd_ < 0) return;
    thread_ = std::thread([this] { Serve(); });
  }
  ~TricklingService() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (lfd_ >= 0) close(lfd_);
  }
  int port() const { return lfd_ >= 0 ? port_ : -1; }
  int sent() const { return sent_; }

 private:
  bool Wait(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
  }
  void Serve() {
    int c = -1;
    for (int i = 0; i < 200 && !stop_ && c < 0; ++i)
      if (Wait(lfd_, 50)) c = accept(lfd_, nullptr, nullptr);
    if (c < 0) return;
    // The request: header and the 3-byte body.
    std::string request;
    char buf[4096];
    while (!stop_ && request.find("\r\n\r\n") == std::string::npos && Wait(c, 5000)) {
      const ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    for (size_t i = 0; i < reply_.size() && !stop_; ++i) {
      if (send(c, &reply_[i], 1, MSG_NOSIGNAL) != 1) break;
      ++sent_;
      // A hang-up of the client ends the service early.
      if (Wait(c, stepMs_) && read(c, buf, sizeof buf) <= 0) break;
    }
    close(c);
  }
  std::string reply_;
  int stepMs_;
  int lfd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0};
  std::thread thread_;
};

class TsaDeadline : public ::testing::Test {
 protected:
  void SetUp() override {
    VkmUtilSetPostForTests(nullptr);
    VkmUtilLowMemory = 0;
  }
  void TearDown() override { VkmUtilSetNetTimeoutForTests(0); }
  int Post(int port, std::string* text, std::string* body) {
    VkmUtilErrorText et{nullptr, 0};
    unsigned char* reply = nullptr;
    uint64_t length = 0;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/ts";
    const int code =
        VkmUtilHttpPost(&et, 0, url.c_str(), nullptr, "application/timestamp-query", 3,
                        reinterpret_cast<const unsigned char*>("qry"), "application/timestamp-reply", &reply, &length);
    *text = et.text ? et.text : "";
    body->assign(reply != nullptr ? reinterpret_cast<char*>(reply) : "", static_cast<size_t>(length));
    VkmUtilFree(reply, __LINE__);
    VkmUtilFree(et.text, __LINE__);
    return code;
  }
};

const std::string kHeader = "HTTP/1.0 200 OK\r\nContent-Type: application/timestamp-reply\r\n\r\n";

TEST_F(TsaDeadline, TricklingServiceIsCutOffWhenTheExchangeTimeIsOver) {
  // A reply far longer than the limit allows at one byte per 50 ms; every single wait is short.
  VkmUtilSetNetTimeoutForTests(1500);
  TricklingService service(kHeader + std::string(100000, 'x'), 50);
  ASSERT_GT(service.port(), 0);
  std::string text, body;
  EXPECT_EQ(Post(service.port(), &text, &body), 4);
  EXPECT_NE(text.find("The exchange with the partner was not complete within 1500 ms"), std::string::npos) << text;
  EXPECT_TRUE(body.empty());
  EXPECT_GT(service.sent(), 3);  // the service did answer, a byte at a time
}

TEST_F(TsaDeadline, ReplyWithinTheLimitIsTakenAlthoughItTrickles) {
  VkmUtilSetNetTimeoutForTests(20000);
  TricklingService service(kHeader + "abc", 5);
  ASSERT_GT(service.port(), 0);
  std::string text, body;
  EXPECT_EQ(Post(service.port(), &text, &body), 0) << text;
  EXPECT_EQ(body, "abc");
}

// The test service of tests/tools, keeping the connection open after its reply. Its directory
// has no authority, so it answers 500 with the text of the failed reply and a Content-Length.
TEST_F(TsaDeadline, CompleteReplyEndsTheExchangeWhileTheServiceKeepsTheConnection) {
  // A reader that waited for the close would fail when the exchange's time is over; the limit is
  // only a safety net here, the reply is complete long before.
  VkmUtilSetNetTimeoutForTests(30000);
  qovtest::TempDir dir("qov_tsakeep_");
  ASSERT_TRUE(dir.ok());
  const std::string cmd = "exec python3 '" + std::string(QOV_TEST_SOURCE_DIR) + "/tests/tools/tsa_responder.py' '" +
                          dir.Path() + "' 1 --keep-open";
  FILE* service = popen(cmd.c_str(), "r");
  ASSERT_NE(service, nullptr);
  char line[64] = "";
  ASSERT_NE(fgets(line, sizeof line, service), nullptr);
  std::string text, body;
  EXPECT_EQ(Post(std::atoi(line), &text, &body), 6) << text;
  EXPECT_NE(text.find("Server response has response code 500 (Internal Server Error); Body:\n>>>\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("was not complete within"), std::string::npos) << text;
  // The service ends once the client has hung up.
  EXPECT_EQ(pclose(service), 0);
}

}  // namespace
