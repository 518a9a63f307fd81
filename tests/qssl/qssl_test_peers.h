// Helpers of the tests that run real TLS: key material made with the `openssl` command, loopback
// servers that answer with fixed bytes or not at all, child processes on pipes, and the capture of
// the TLS layer's trace.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "../common/loopback.h"
#include "dptrc.h"
#include "qovssl.h"

namespace qssl_test {

inline std::string ShQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs a shell command in `dir` with its output discarded; whether it succeeded.
inline bool RunIn(const std::string& dir, const std::string& cmd) {
  return std::system(("cd " + ShQuote(dir) + " && { " + cmd + " ; } >/dev/null 2>&1").c_str()) == 0;
}

// A self-signed RSA 2048 key and certificate (<stem>.key, <stem>.pem in `dir`) for /CN=<cn>, valid two
// days, with the subjectAltName DNS:<dns> when one is given. RSA: the client default excludes ECDSA.
inline bool SelfSigned(const std::string& dir, const std::string& stem, const std::string& cn,
                       const std::string& dns = "") {
  return RunIn(dir, "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + ShQuote(stem + ".key") + " -out " +
                        ShQuote(stem + ".pem") + " -subj " + ShQuote("/CN=" + cn) +
                        (dns.empty() ? "" : " -addext " + ShQuote("subjectAltName=DNS:" + dns)) + " -days 2");
}

// A PKCS#12 key file `out` in `dir`: the certificate, its key when one is named (else no key), further
// certificates from `more` when named, under `password` (empty: none).
inline bool Pkcs12(const std::string& dir, const std::string& out, const std::string& cert, const std::string& key = "",
                   const std::string& more = "", const std::string& password = "") {
  return RunIn(dir, "openssl pkcs12 -export -in " + ShQuote(cert) +
                        (key.empty() ? " -nokeys" : " -inkey " + ShQuote(key)) +
                        (more.empty() ? "" : " -certfile " + ShQuote(more)) + " -out " + ShQuote(out) + " -passout " +
                        ShQuote("pass:" + password));
}

// A listening TCP socket on 127.0.0.1 with a port of the system's choice; -1 on failure.
inline int Listen(int* port) {
  return qovtest::ListenOnLoopback(port, 4);
}

// A server on 127.0.0.1 for one connection: it reads the client's first bytes, sends `answer` (if
// any), and then either hangs up or reads until the client closes. With no answer and no hang-up it
// never says anything: a silent server. Its waits are bounded, and it ends with the object.
class RawServer {
 public:
  explicit RawServer(std::string answer = "", bool hang_up = false) : answer_(std::move(answer)), hang_up_(hang_up) {
    lfd_ = Listen(&port_);
    if (lfd_ >= 0) thread_ = std::thread([this] { Serve(); });
  }
  ~RawServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (lfd_ >= 0) close(lfd_);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;
  int port() const { return lfd_ >= 0 ? port_ : -1; }

 private:
  // Waits until fd is readable or the server is stopped (at most 60 s in all).
  bool Readable(int fd) {
    for (int rounds = 0; rounds < 1200 && !stop_; ++rounds) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }
  void Serve() {
    if (!Readable(lfd_)) return;
    const int c = accept(lfd_, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    if (Readable(c) && read(c, buf, sizeof buf) > 0) {
      if (!answer_.empty()) (void)!send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      while (!hang_up_ && Readable(c) && read(c, buf, sizeof buf) > 0) {
      }
    }
    close(c);
  }
  std::string answer_;
  bool hang_up_;
  int lfd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A child process with its standard input and output (and error) on pipes.
struct Child {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  std::string seen;
  ~Child() { Stop(); }
  void Start(const std::vector<std::string>& args) {
    int pin[2], pout[2];
    ASSERT_EQ(pipe(pin), 0);
    ASSERT_EQ(pipe(pout), 0);
    pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      dup2(pin[0], 0);
      dup2(pout[1], 1);
      dup2(pout[1], 2);
      close(pin[1]);
      close(pout[0]);
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    close(pin[0]);
    close(pout[1]);
    in = pin[1];
    out = pout[0];
  }
  // Reads the output until it holds `needle` or the child ends; returns whether it was seen.
  bool WaitFor(const std::string& needle) {
    for (int rounds = 0; rounds < 200 && seen.find(needle) == std::string::npos; ++rounds) {
      pollfd p{out, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[512];
      ssize_t n = read(out, buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<size_t>(n));
    }
    return seen.find(needle) != std::string::npos;
  }
  void CloseInput() {
    if (in >= 0) close(in);
    in = -1;
  }
  void Stop() {
    CloseInput();
    if (pid > 0) {
      kill(pid, SIGTERM);
      kill(pid, SIGCONT);  // a stopped child ends too
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
    if (out >= 0) close(out);
    out = -1;
  }
};

// Sends the process trace, and the TLS layer's with it, at `level` into a temporary file until Stop,
// which puts the former trace back and returns what was written.
class TraceCapture {
 public:
  explicit TraceCapture(int level) : file_(std::tmpfile()), old_file_(trc_file), old_level_(trc_level) {
    if (file_ == nullptr) return;
    trc_file = file_;
    trc_level = level;
    QovSSLSetTraceFile();
  }
  ~TraceCapture() { Stop(); }
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;
  bool ok() const { return file_ != nullptr; }
  std::string Stop() {
    std::string text;
    if (file_ == nullptr) return text;
    trc_file = old_file_;
    trc_level = old_level_;
    QovSSLSetTraceFile();
    std::rewind(file_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) text.append(buf, n);
    std::fclose(file_);
    file_ = nullptr;
    return text;
  }

 private:
  FILE* file_;
  CTrcHandle old_file_;
  int old_level_;
};

// Starts the layer with one kind of default credentials from the key file `pse` (and the client's
// cipher suites when given).
inline int Init(int creds, const std::string& pse, const char* client_csuites = nullptr) {
  qovssl_init_params p{};
  p.size = sizeof p;
  p.default_creds = creds;
  p.crypto_lib = QOVCRYPTO_LIB;
  if (creds == QSSL_DEFCRED_ANON) p.anon_pse = pse.c_str();
  if (creds == QSSL_DEFCRED_CLIENT) p.client_pse = pse.c_str();
  if (creds == QSSL_DEFCRED_SERVER) p.server_pse = pse.c_str();
  p.client_csuites = client_csuites;
  return QovSSLInit(0, &p, nullptr);
}

// A listening socket on 127.0.0.1, an `openssl s_client` started towards it (checking the server
// against `ca_pem` under the name `server_name`), and the connection accepted from it.
inline void AcceptOpensslClient(Child* client, const std::string& ca_pem, const std::string& server_name, int* lfd,
                                int* fd) {
  int port = 0;
  *lfd = Listen(&port);
  ASSERT_GE(*lfd, 0);
  client->Start({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-CAfile", ca_pem,
                 "-servername", server_name, "-verify_return_error", "-quiet"});
  *fd = accept(*lfd, nullptr, nullptr);
  ASSERT_GE(*fd, 0);
}

// What a session reads with the blocking call until `size` bytes came (or the connection or a
// read failed).
inline std::string ReadAtLeast(QSSL_HDL h, size_t size) {
  std::string got;
  char buf[4096];
  while (got.size() < size) {
    int n = 0;
    if (QovSSLRead(h, buf, sizeof buf, 5000, &n) != 0 || n == 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

}  // namespace qssl_test
