#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>

#include "protocol/api.h"
#include "support/fake_server.h"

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

// A raw HTTP peer that promises more body than it sends, then closes.
TEST(ApiErrors, ShortAnswerBodyIsAReadFailure) {
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(ls, 1), 0);
  socklen_t len = sizeof a;
  getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread peer([ls] {
    int c = accept(ls, nullptr, nullptr);
    if (c < 0) return;
    std::string in;
    char buf[4096];
    while (in.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, n);
    }
    const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\":";
    (void)!write(c, reply, sizeof reply - 1);
    close(c);
  });
  auto c = NewAPIClient("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)), kKey, "",
                        std::chrono::seconds(5));
  nlohmann::json answer;
  Status st = c->post(kCheckin, std::nullopt, &answer);
  peer.join();
  close(ls);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().Message(), StartsWith("read response: "));
}

TEST(ApiFingerprint, Normalisation) {
  EXPECT_EQ(NormalizeFingerprint("AB:cd:0F"), "abcd0f");
  EXPECT_EQ(NormalizeFingerprint("ab cd"), "ab cd");
  EXPECT_EQ(NormalizeFingerprint("AB-CD "), "ab-cd ");
  EXPECT_EQ(NormalizeFingerprint(""), "");
}

}  // namespace
}  // namespace cvagent
