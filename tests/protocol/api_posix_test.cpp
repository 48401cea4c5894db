#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <set>
#include <thread>

#include "protocol/api.h"
#include "support/fake_server.h"
#include "support/silent_resolver.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace cvagent {
namespace {

using testing::FakeAnswer;
using testing::FakeServer;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kKey[] = "secret-key-123";
constexpr char kCheckin[] = "/api/agent/checkin";

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.Start()) << server.Error(); }

  std::shared_ptr<APIClient> client(const std::string& pin) {
    return NewAPIClient(server.BaseURL(), kKey, pin, std::chrono::seconds(10));
  }
  std::shared_ptr<APIClient> pinned() { return client(server.Fingerprint()); }
  std::string url(const std::string& path) const { return server.BaseURL() + path; }

  FakeServer server;
};

TEST_F(ApiTest, SendsKeyContentTypeAndBodyAndReadsTheAnswer) {
  server.SetDefault(kCheckin, {200, R"({"tasks":[],"n":7})"});
  nlohmann::json answer;
  Status st = pinned()->post(kCheckin, nlohmann::json{{"hostname", "h1"}}, &answer);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(answer["n"], 7);

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, kCheckin);
  EXPECT_EQ(reqs[0].Header("X-API-Key"), kKey);
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(nlohmann::json::parse(reqs[0].body), (nlohmann::json{{"hostname", "h1"}}));
  // Only what HTTP itself needs goes along with our two headers.
  const std::set<std::string> allowed{"host",           "x-api-key",  "content-type",
                                      "content-length", "connection", "user-agent"};
  for (const auto& [name, value] : reqs[0].headers) {
    std::string lower;
    for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(allowed.count(lower)) << "unexpected header " << name << ": " << value;
  }
}

TEST_F(ApiTest, NoBodyMeansNoContentType) {
  ASSERT_TRUE(pinned()->post("/api/agent/heartbeat", std::nullopt).ok());
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].HasHeader("Content-Type"));
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(reqs[0].Header("X-API-Key"), kKey);
}

TEST_F(ApiTest, RawBodyIsSentByteForByte) {
  const std::string text = R"({"z":1, "a":[2,3],"m":"\u00e4"})";
  nlohmann::json answer;
  ASSERT_TRUE(pinned()->postRaw("/api/agent/report", text, &answer).ok());
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, text);
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(answer, nlohmann::json::object());
}

TEST_F(ApiTest, AnswerStatusesAndBodies) {
  struct Case {
    const char* name;
    FakeAnswer answer;
    bool wantAnswer;
    std::string error;  // empty: success; otherwise the exact text, or a prefix ending in "..."
    int statusCode;     // httpStatusError code expected, 0 for none
  };
  FakeAnswer redirect{302, ""};
  redirect.headers = {{"Location", "https://127.0.0.1:1/elsewhere"}};
  FakeAnswer chunked{200, R"({"chunked":"yes, in pieces"})"};
  chunked.chunked = true;
  const Case cases[] = {
      {"empty 200", {200, ""}, true, "", 0},
      {"204", {204, ""}, true, "", 0},
      {"401 bad key", {401, "bad key", "text/plain"}, true, "server returned 401: bad key", 401},
      {"503 empty", {503, ""}, false, "server returned 503: ", 503},
      {"redirect is not followed", redirect, true, "server returned 302: ", 302},
      {"invalid JSON wanted", {200, "not json"}, true, "parse response: ...", 0},
      {"invalid JSON not wanted", {200, "not json"}, false, "", 0},
      {"chunked answer", chunked, true, "", 0},
  };
  auto c = pinned();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    server.ClearRequests();
    server.Enqueue(kCheckin, tc.answer);
    nlohmann::json answer = "untouched";
    Status st = tc.wantAnswer ? c->post(kCheckin, nlohmann::json::object(), &answer)
                              : c->post(kCheckin, nlohmann::json::object());
    EXPECT_EQ(server.RequestCount(), 1u);
    if (tc.error.empty()) {
      ASSERT_TRUE(st.ok()) << st.error().Message();
      if (tc.answer.body.empty() || !tc.wantAnswer) {
        EXPECT_EQ(answer, "untouched");
      } else {
        EXPECT_EQ(answer, nlohmann::json::parse(tc.answer.body));
      }
      continue;
    }
    ASSERT_FALSE(st.ok());
    const std::string& msg = st.error().Message();
    if (tc.error.size() > 3 && tc.error.substr(tc.error.size() - 3) == "...") {
      EXPECT_THAT(msg, StartsWith(tc.error.substr(0, tc.error.size() - 3)));
    } else {
      EXPECT_EQ(msg, tc.error);
    }
    EXPECT_THAT(msg, Not(HasSubstr(kKey)));
    const auto* se = st.error().As<httpStatusError>();
    if (tc.statusCode != 0) {
      ASSERT_NE(se, nullptr);
      EXPECT_EQ(se->Code, tc.statusCode);
      EXPECT_EQ(se->Body, tc.answer.body);
    } else {
      EXPECT_EQ(se, nullptr);
    }
  }
}

TEST_F(ApiTest, AnswerDecoderErrorsBecomeParseResponse) {
  server.SetDefault(kCheckin, {200, R"({"interval":"soon"})"});
  Status st = pinned()->post(kCheckin, std::nullopt, [](const nlohmann::json& j) -> Status {
    if (!j["interval"].is_number()) return Error("interval is not a number");
    return OkStatus();
  });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "parse response: interval is not a number");
  // A decoder that throws a JSON type error is caught the same way.
  st = pinned()->post(kCheckin, std::nullopt, [](const nlohmann::json& j) {
    return j.at("interval").get<int>() > 0 ? OkStatus() : OkStatus();
  });
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().Message(), StartsWith("parse response: "));
}

TEST_F(ApiTest, PinFormsThatMatchAndThatNever) {
  // Upper case with colons is the same pin.
  EXPECT_TRUE(client(server.FingerprintColons())->post(kCheckin, std::nullopt).ok());
  EXPECT_EQ(server.RequestCount(), 1u);

  // A trailing blank is kept and never matches.
  server.ClearRequests();
  Status st = client(server.Fingerprint() + " ")->post(kCheckin, std::nullopt);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(),
            "request failed: Post \"" + url(kCheckin) +
                "\": " + FingerprintMismatchText(server.Fingerprint() + " ", server.Fingerprint()));
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST(ApiPinning, WrongPinSendsNothingOnTls12AndTls13) {
  for (bool tls12 : {false, true}) {
    SCOPED_TRACE(tls12 ? "TLS 1.2" : "TLS 1.3");
    FakeServer::Options o;
    o.tls12Only = tls12;
    FakeServer server(o);
    ASSERT_TRUE(server.Start()) << server.Error();
    const std::string wrong(64, 'a');
    auto c = NewAPIClient(server.BaseURL(), kKey, wrong, std::chrono::seconds(10));
    Status st = c->post(kCheckin, nlohmann::json{{"secret", "payload"}});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Message(),
              "request failed: Post \"" + server.BaseURL() + kCheckin +
                  "\": " + FingerprintMismatchText(wrong, server.Fingerprint()));
    EXPECT_EQ(st.error().As<httpStatusError>(), nullptr);
    // The handshake happened, and not one request reached the server.
    EXPECT_GE(server.Connections(), 1);
    EXPECT_EQ(server.RequestCount(), 0u);

    // The right pin on the same kind of server works.
    auto good =
        NewAPIClient(server.BaseURL(), kKey, server.Fingerprint(), std::chrono::seconds(10));
    EXPECT_TRUE(good->post(kCheckin, std::nullopt).ok());
  }
}

TEST(ApiPinning, ExpiredCertificateWithMatchingPinIsAccepted) {
  FakeServer::Options o;
  o.expiredCert = true;
  FakeServer server(o);
  ASSERT_TRUE(server.Start()) << server.Error();
  auto c = NewAPIClient(server.BaseURL(), kKey, server.Fingerprint(), std::chrono::seconds(10));
  Status st = c->post(kCheckin, std::nullopt);
  EXPECT_TRUE(st.ok()) << st.error().Message();
}

TEST_F(ApiTest, WithoutPinASelfSignedServerIsRefused) {
  Status st = client("")->post(kCheckin, nlohmann::json::object());
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().Message(), StartsWith("request failed: Post \"" + url(kCheckin) + "\": "));
  EXPECT_EQ(server.RequestCount(), 0u);
}

// Without a pin the server must chain to a trusted root and be the host the URL names.
TEST_F(ApiTest, WithoutPinTheTrustedRootsAndTheHostNameDecide) {
  test::TempDir dir;
  dir.WriteFile("trusted.pem", server.CertificatePem());
  test::ScopedEnv trust("SSL_CERT_FILE", dir.Sub("trusted.pem"));
  const std::string port = std::to_string(server.Port());
  struct Case {
    std::string base;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"https://127.0.0.1:" + port, ""},
      // The certificate is for the address 127.0.0.1 only.
      {"https://localhost:" + port,
       "request failed: Post \"https://localhost:" + port +
           "/api/agent/checkin\": tls: failed to verify certificate: x509: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.base);
    server.ClearRequests();
    Status st =
        NewAPIClient(tc.base, kKey, "", std::chrono::seconds(10))->post(kCheckin, std::nullopt);
    if (tc.error.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().Message();
      EXPECT_EQ(server.RequestCount(), 1u);
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_THAT(st.error().Message(), StartsWith(tc.error));
      EXPECT_EQ(server.RequestCount(), 0u);
    }
  }
}

TEST_F(ApiTest, HangingServerHitsTheTimeLimit) {
  server.SetHang(true);
  auto c =
      NewAPIClient(server.BaseURL(), kKey, server.Fingerprint(), std::chrono::milliseconds(700));
  auto start = std::chrono::steady_clock::now();
  Status st = c->post(kCheckin, std::nullopt);
  auto took = std::chrono::steady_clock::now() - start;
  server.Release();
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().Message(), StartsWith("request failed: Post \"" + url(kCheckin) + "\": "));
  EXPECT_THAT(st.error().Message(), HasSubstr("timed out"));
  EXPECT_NE(st.error().As<TimeoutDetail>(), nullptr);
  EXPECT_GE(took, std::chrono::milliseconds(600));
  EXPECT_LT(took, std::chrono::seconds(5));
}

// Another thread cuts a request short wherever it waits: for an answer that never comes,
// for a name server that never answers, or before it starts. The limit is long, so only the
// cancel can end them.
TEST_F(ApiTest, CancelEndsARequestWhereverItWaits) {
  server.SetHang(true);
  test::SilentResolver silent;
  TransportOptions options;
  options.timeout = std::chrono::seconds(60);
  options.fingerprint = server.Fingerprint();
  options.resolver = silent.Fn();
  APIClient unresolved("https://backup.example", kKey, NewHttpsTransport(options));
  options.resolver = nullptr;
  APIClient hanging(server.BaseURL(), kKey, NewHttpsTransport(options));
  struct Case {
    const char* what;
    const APIClient& client;
    std::function<bool()> underWay;
  } cases[] = {
      {"answer", hanging, [&] { return server.RequestCount() > 0; }},
      {"lookup", unresolved, [&] { return !silent.Asked().empty(); }},
      {"already", hanging, [] { return true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RequestCancel cancel;
    if (std::string(c.what) == "already") cancel.Cancel();
    const size_t before = server.RequestCount();
    std::thread canceller([&] {
      for (int i = 0; i < 2000 && !c.underWay(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      cancel.Cancel();
    });
    Status st = [&] {
      RequestCancelScope scope(cancel);
      return c.client.post(kCheckin, std::nullopt);
    }();
    canceller.join();
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().As<RequestCancelledDetail>(), nullptr) << st.error().Message();
    EXPECT_EQ(st.error().As<TimeoutDetail>(), nullptr);
    if (std::string(c.what) == "already") {
      EXPECT_EQ(server.RequestCount(), before);
    }
  }
  server.Release();
  // Outside the scope a thread's requests are not cancelled.
  EXPECT_TRUE(pinned()->post(kCheckin, std::nullopt).ok());
}

TEST_F(ApiTest, NameLookupIsInsideTheTimeLimit) {
  // A name server that never answers: the request still ends at its limit.
  test::SilentResolver silent;
  TransportOptions options;
  options.timeout = std::chrono::milliseconds(300);
  options.resolver = silent.Fn();
  APIClient c("https://backup.example:8443", kKey, NewHttpsTransport(options));
  Status st = c.post(kCheckin, std::nullopt);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "request failed: Post \"https://backup.example:8443" +
                                      std::string(kCheckin) +
                                      "\": Operation timed out after 300 milliseconds");
  EXPECT_NE(st.error().As<TimeoutDetail>(), nullptr);
  EXPECT_EQ(silent.Asked(), std::vector<std::string>{"backup.example:8443"});

  // The addresses the lookup gives are the ones dialled; its failure text is kept.
  options.timeout = std::chrono::seconds(10);
  options.fingerprint = server.Fingerprint();
  const int port = server.Port();
  options.resolver = [port](const std::string&, int) -> Result<std::vector<ResolvedAddress>> {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return std::vector<ResolvedAddress>{
        {AF_INET, SOCK_STREAM, IPPROTO_TCP, std::string(reinterpret_cast<char*>(&a), sizeof a)}};
  };
  APIClient named("https://backup.example:1", kKey, NewHttpsTransport(options));
  ASSERT_TRUE(named.post(kCheckin, std::nullopt).ok());
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].Header("Host"), "backup.example:1");

  options.resolver = [](const std::string&, int) -> Result<std::vector<ResolvedAddress>> {
    return Error("no such host");
  };
  APIClient missing("https://backup.example", kKey, NewHttpsTransport(options));
  st = missing.post(kCheckin, std::nullopt);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "request failed: Post \"https://backup.example" +
                                      std::string(kCheckin) +
                                      "\": dial tcp: lookup backup.example: no such host");
}

TEST_F(ApiTest, ReusesTheConnectionAndServesThreads) {
  auto c = pinned();
  ASSERT_TRUE(c->post(kCheckin, std::nullopt).ok());
  ASSERT_TRUE(c->post("/api/agent/heartbeat", nlohmann::json::object()).ok());
  EXPECT_EQ(server.RequestCount(), 2u);
  EXPECT_EQ(server.Connections(), 1);

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 3; ++i) {
        if (!c->post("/api/agent/heartbeat", nlohmann::json{{"i", i}}).ok()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(server.RequestCount(), 14u);
  EXPECT_LE(server.Connections(), 5);
}

TEST_F(ApiTest, ProxySettingsOfTheEnvironmentAreIgnored) {
  const char* vars[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY"};
  for (const char* v : vars) setenv(v, "http://127.0.0.1:1", 1);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  Status st = pinned()->post(kCheckin, std::nullopt);
  for (const char* v : vars) unsetenv(v);
  EXPECT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(server.RequestCount(), 1u);
}

TEST_F(ApiTest, UrlIsPlainConcatenation) {
  auto c =
      NewAPIClient(server.BaseURL() + "/", kKey, server.Fingerprint(), std::chrono::seconds(10));
  ASSERT_TRUE(c->post(kCheckin, std::nullopt).ok());
  auto prefixed =
      NewAPIClient(server.BaseURL() + "/cv", kKey, server.Fingerprint(), std::chrono::seconds(10));
  ASSERT_TRUE(prefixed->post(kCheckin, std::nullopt).ok());
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "//api/agent/checkin");
  EXPECT_EQ(reqs[1].path, "/cv/api/agent/checkin");
}

TEST(ApiErrors, FailuresBeforeAndAroundSending) {
  // A port nobody listens on: bind one, note it, close it.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  int deadPort = ntohs(a.sin_port);
  close(s);
  const std::string dead = "https://127.0.0.1:" + std::to_string(deadPort);

  struct Case {
    std::string serverURL;
    std::optional<nlohmann::json> body;
    std::string prefix;
  };
  const Case cases[] = {
      {dead, std::nullopt, "request failed: Post \"" + dead + "/api/agent/checkin\": "},
      {"127.0.0.1:8443", std::nullopt,
       "build request: parse \"127.0.0.1:8443/api/agent/checkin\": "},
      {"https://127.0.0.1:99999", std::nullopt, "build request: parse "},
      {"ftp://127.0.0.1", std::nullopt,
       "request failed: Post \"ftp://127.0.0.1/api/agent/checkin\": unsupported protocol scheme "
       "\"ftp\""},
      {dead, nlohmann::json{{"name", std::string("bad \xff utf-8")}}, "marshal request: "},
      {"https://user:pw@127.0.0.1:" + std::to_string(deadPort), std::nullopt,
       "request failed: Post \"https://user:***@127.0.0.1:"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.serverURL);
    auto c = NewAPIClient(tc.serverURL, kKey, "", std::chrono::seconds(5));
    Status st = c->post(kCheckin, tc.body);
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.error().Message(), StartsWith(tc.prefix));
    EXPECT_THAT(st.error().Message(), Not(HasSubstr(kKey)));
    EXPECT_THAT(st.error().Message(), Not(HasSubstr(":pw@")));
  }
}

TEST(ApiErrors, KeyWithLineBreakIsNotSent) {
  FakeServer server;
  ASSERT_TRUE(server.Start()) << server.Error();
  auto c = NewAPIClient(server.BaseURL(), "key\r\nX-Evil: 1", server.Fingerprint(),
                        std::chrono::seconds(5));
  Status st = c->post(kCheckin, std::nullopt);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().Message(), HasSubstr("invalid value for header \"X-API-Key\""));
  EXPECT_THAT(st.error().Message(), Not(HasSubstr("Evil")));
  EXPECT_EQ(server.RequestCount(), 0u);
}

// A plain HTTP peer on 127.0.0.1 that plays a script on the connections it accepts.
class RawPeer {
 public:
  explicit RawPeer(std::function<void(int listenFd)> script) {
    ls_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(ls_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(ls_, 4);
    socklen_t len = sizeof a;
    getsockname(ls_, reinterpret_cast<sockaddr*>(&a), &len);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    thread_ = std::thread([this, script] { script(ls_); });
  }
  ~RawPeer() {
    thread_.join();
    close(ls_);
  }
  const std::string& URL() const { return url_; }

  // Reads up to the end of the request head.
  static void readHead(int c) {
    std::string in;
    char buf[4096];
    while (in.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, n);
    }
  }
  static void answer(int c, const std::string& text) { (void)!write(c, text.data(), text.size()); }

 private:
  int ls_ = -1;
  std::string url_;
  std::thread thread_;
};

TEST(ApiErrors, AnswersCutShortOrRunningToTheEnd) {
  struct Case {
    const char* name;
    std::string reply;  // sent after the request head, then the peer closes
    std::string error;  // prefix of the failure; empty: success
  };
  const Case cases[] = {
      {"promised body cut short",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\":", "read response: "},
      {"closed before answering", "", "request failed: Post \""},
      {"body runs to the close", "HTTP/1.1 200 OK\r\n\r\n{\"a\":1}", ""},
      {"chunk size garbage", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "read response: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawPeer peer([&](int ls) {
      int c = accept(ls, nullptr, nullptr);
      RawPeer::readHead(c);
      RawPeer::answer(c, tc.reply);
      close(c);
    });
    nlohmann::json answer;
    Status st = NewAPIClient(peer.URL(), kKey, "", std::chrono::seconds(5))
                    ->post(kCheckin, std::nullopt, &answer);
    if (tc.error.empty()) {
      ASSERT_TRUE(st.ok()) << st.error().Message();
      EXPECT_EQ(answer["a"], 1);
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_THAT(st.error().Message(), StartsWith(tc.error));
    }
  }
}

// A peer that hangs up in the middle of a large request fails the request; it must not take
// the agent down with SIGPIPE.
TEST(ApiErrors, PeerHangingUpDuringALargeRequest) {
  RawPeer peer([](int ls) {
    int c = accept(ls, nullptr, nullptr);
    char buf[65536];
    for (size_t got = 0; got < (1u << 20);) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    shutdown(c, SHUT_RDWR);
    close(c);
  });
  const std::string big(16 << 20, 'x');
  Status st = NewAPIClient(peer.URL(), kKey, "", std::chrono::seconds(5))
                  ->postRaw(kCheckin, "\"" + big + "\"");
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().Message(), StartsWith("request failed: Post \""));
}

// A peer that takes the connection but never speaks TLS is given up at the time limit.
TEST(ApiErrors, SilentPeerDuringTheHandshakeHitsTheTimeLimit) {
  std::atomic<bool> done{false};
  RawPeer peer([&](int ls) {
    int c = accept(ls, nullptr, nullptr);
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    close(c);
  });
  const std::string url = "https" + peer.URL().substr(4);
  auto start = std::chrono::steady_clock::now();
  Status st = NewAPIClient(url, kKey, std::string(64, 'a'), std::chrono::milliseconds(700))
                  ->post(kCheckin, std::nullopt);
  auto took = std::chrono::steady_clock::now() - start;
  done = true;
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "request failed: Post \"" + url +
                                      "/api/agent/checkin\": Operation timed out after 700 "
                                      "milliseconds");
  EXPECT_NE(st.error().As<TimeoutDetail>(), nullptr);
  EXPECT_GE(took, std::chrono::milliseconds(650));
  EXPECT_LT(took, std::chrono::seconds(5));
}

// A kept connection the server closed while idle is left behind; the next request opens a
// new one and succeeds.
TEST(ApiErrors, KeptConnectionClosedByTheServerIsReplaced) {
  std::atomic<int> accepted{0};
  std::atomic<int> closed{0};
  RawPeer peer([&](int ls) {
    for (int i = 0; i < 2; ++i) {
      int c = accept(ls, nullptr, nullptr);
      ++accepted;
      RawPeer::readHead(c);
      RawPeer::answer(c, "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n{\"a\":1}");
      close(c);  // without saying so in the answer
      ++closed;
    }
  });
  auto c = NewAPIClient(peer.URL(), kKey, "", std::chrono::seconds(5));
  ASSERT_TRUE(c->post(kCheckin, std::nullopt).ok());
  ASSERT_TRUE(test::WaitUntil([&] { return closed.load() == 1; }));
  Status second = c->post(kCheckin, std::nullopt);
  EXPECT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(accepted, 2);
}

TEST(ApiFingerprint, Normalisation) {
  EXPECT_EQ(NormalizeFingerprint("AB:cd:0F"), "abcd0f");
  EXPECT_EQ(NormalizeFingerprint("ab cd"), "ab cd");
  EXPECT_EQ(NormalizeFingerprint("AB-CD "), "ab-cd ");
  EXPECT_EQ(NormalizeFingerprint(""), "");
}

}  // namespace
}  // namespace cvagent
