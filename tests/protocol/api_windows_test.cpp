// The Windows transport against the Linux fake server, which tests/support/with_fake_server.sh
// starts beside this program and describes through CV_FAKE_* environment variables.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "common/crypto.h"
#include "protocol/api.h"
#include "support/silent_resolver.h"

namespace cvagent {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kKey[] = "win-secret-key";

// Holds the values exactly as SetUp reads them. An empty string means the variable was not set.
struct FakeEnv {
  std::string port, fingerprint, record, httpPort, httpRecord;
};

// std::string must not be built from a null pointer, so an unset variable becomes an empty string,
// which SetUp then tests for.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Unix paths from the wrapper script, as this program sees them under Wine.
std::string wineFromUnix(const std::string& p) { return p.empty() || p[0] != '/' ? p : "Z:" + p; }

// The fixture is new for each test, but the server and its record files are not. Tests that count
// records therefore post to a path of their own and filter by it.
class WinApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.port = env("CV_FAKE_SERVER_PORT");
    fake.fingerprint = env("CV_FAKE_SERVER_FINGERPRINT");
    fake.record = wineFromUnix(env("CV_FAKE_SERVER_RECORD"));
    fake.httpPort = env("CV_FAKE_HTTP_PORT");
    fake.httpRecord = wineFromUnix(env("CV_FAKE_HTTP_RECORD"));
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against an empty
    // port or pin. httpRecord is not part of the check and may stay empty.
    ASSERT_FALSE(fake.port.empty() || fake.fingerprint.empty() || fake.record.empty() ||
                 fake.httpPort.empty())
        << "no fake server: run this through tests/support/with_fake_server.sh (ctest does), "
           "which needs cv_fake_server from the Linux build";
  }

  std::string base() const { return "https://127.0.0.1:" + fake.port; }
  // Each call builds a new client, so a test about connection reuse has to keep one and send
  // everything through it. An empty pin selects verification by the system instead of the
  // fingerprint comparison.
  std::shared_ptr<APIClient> client(const std::string& pin,
                                    Duration limit = std::chrono::seconds(20)) const {
    return NewAPIClient(base(), kKey, pin, limit);
  }

  // The record holds one JSON object per line. A file that cannot be opened yields an empty list,
  // so a check that nothing arrived means something only beside a check that another request did.
  // A line that is not valid JSON throws and fails the test.
  static std::vector<nlohmann::json> records(const std::string& file) {
    std::vector<nlohmann::json> out;
    std::ifstream in(file, std::ios::binary);
    std::string l;
    while (std::getline(in, l)) {
      if (!l.empty()) out.push_back(nlohmann::json::parse(l));
    }
    return out;
  }
  // The comparison is exact and includes the query, so "/echo?id=1" is not found under "/echo".
  static std::vector<nlohmann::json> recordsFor(const std::string& file, const std::string& path) {
    std::vector<nlohmann::json> out;
    for (auto& r : records(file)) {
      if (r["path"] == path) out.push_back(r);
    }
    return out;
  }
  static std::string unique(const std::string& prefix) { return prefix + randomHex(6); }

  FakeEnv fake;
};

TEST_F(WinApiTest, PinnedRequestCarriesKeyAndGetsTheAnswer) {
  // The colon form of the pin is the same pin.
  std::string colons;
  // Turns "ab12" into "AB:12": a colon goes before each pair but the first, and the letters become
  // upper case. The cast to unsigned char is needed because toupper is undefined for negative
  // values.
  for (size_t i = 0; i < fake.fingerprint.size(); i += 2) {
    if (i) colons += ':';
    colons += static_cast<char>(std::toupper(static_cast<unsigned char>(fake.fingerprint[i])));
    colons += static_cast<char>(std::toupper(static_cast<unsigned char>(fake.fingerprint[i + 1])));
  }
  const std::string path = "/echo?id=" + randomHex(6);
  // The two escaped bytes are one UTF-8 letter, so the round trip also covers text outside ASCII.
  const nlohmann::json body{{"hostname", "srv-\xc3\xa4"}, {"n", 3}};
  nlohmann::json answer;
  Status st = client(colons)->post(path, body, &answer);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(answer, body);

  auto got = recordsFor(fake.record, path);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["method"], "POST");
  EXPECT_EQ(got[0]["headers"]["X-API-Key"], kKey);
  EXPECT_EQ(got[0]["headers"]["Content-Type"], "application/json; charset=utf-8");
  EXPECT_EQ(nlohmann::json::parse(got[0]["body"].get<std::string>()), body);
  // This is a complete list, not a minimum: a header that the HTTP stack adds by itself, such as
  // User-Agent, fails the test.
  const std::set<std::string> allowed{"Host", "X-API-Key", "Content-Type", "Content-Length"};
  for (auto& [name, value] : got[0]["headers"].items()) {
    EXPECT_TRUE(allowed.count(name)) << "unexpected header " << name;
  }
}

TEST_F(WinApiTest, WrongPinIsRefusedBeforeAnyRequestIsSent) {
  const std::string wrong(64, 'b');
  const std::string path = unique("/wrong-pin-");
  Status st = client(wrong)->post(path, nlohmann::json{{"report", "secret"}});
  ASSERT_FALSE(st.ok());
  // The whole message is compared, so both the pin that was asked for and the fingerprint that was
  // found have to appear in it.
  EXPECT_EQ(st.error().Message(), "request failed: Post \"" + base() + path +
                                      "\": " + FingerprintMismatchText(wrong, fake.fingerprint));

  // A later request that does arrive proves the record is current.
  const std::string marker = unique("/marker-");
  ASSERT_TRUE(client(fake.fingerprint)->post(marker, std::nullopt).ok());
  EXPECT_EQ(recordsFor(fake.record, marker).size(), 1u);
  EXPECT_TRUE(recordsFor(fake.record, path).empty()) << "the server saw the refused request";

  // A trailing blank is part of the pin and never matches.
  st = client(fake.fingerprint + " ")->post(path, std::nullopt);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().Message(), HasSubstr("certificate fingerprint mismatch"));
  EXPECT_TRUE(recordsFor(fake.record, path).empty());
}

TEST_F(WinApiTest, AnswerShapes) {
  auto c = client(fake.fingerprint);
  // A marker value: if it is still there after the 204 answer, post() left the output alone.
  nlohmann::json answer = "untouched";

  Status st = c->post("/status/401", nlohmann::json("bad key"), &answer);
  ASSERT_FALSE(st.ok());
  // The quotes belong to the body: the JSON string "bad key" is sent with them, and the error text
  // shows the answer's body as it came.
  EXPECT_EQ(st.error().Message(), "server returned 401: \"bad key\"");
  // Fatal on null, because the next line dereferences the same pointer.
  ASSERT_NE(st.error().As<httpStatusError>(), nullptr);
  EXPECT_EQ(st.error().As<httpStatusError>()->Code, 401);

  st = c->post("/status/204", std::nullopt, &answer);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(answer, "untouched");

  // Redirects are not followed: the key stays with this server.
  st = c->post("/redirect", nlohmann::json::object(), &answer);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().Message(), StartsWith("server returned 302: "));

  // Bodies over many TLS records, with Content-Length and chunked framing.
  nlohmann::json big = nlohmann::json::array();
  // Each item takes 49 bytes plus the digits of its index, about 211 kB in all. A TLS record
  // carries at most 16 kB, so the body needs at least 13 of them.
  for (int i = 0; i < 4000; ++i) big.push_back(fmt::format("item-{}-{}", i, std::string(40, 'x')));
  for (const char* path : {"/echo", "/chunked"}) {
    SCOPED_TRACE(path);
    // Cleared for each round, otherwise the answer from "/echo" could pass for the one from
    // "/chunked".
    answer = nullptr;
    st = c->post(path, big, &answer);
    ASSERT_TRUE(st.ok()) << st.error().Message();
    EXPECT_EQ(answer, big);
  }

  // No body: no Content-Type, a zero length.
  const std::string path = unique("/nobody-");
  ASSERT_TRUE(c->post(path, std::nullopt).ok());
  auto got = recordsFor(fake.record, path);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0]["headers"].contains("Content-Type"));
  EXPECT_EQ(got[0]["body"], "");
  EXPECT_EQ(got[0]["headers"]["X-API-Key"], kKey);
}

TEST_F(WinApiTest, KeepsTheConnectionAndServesThreads) {
  auto c = client(fake.fingerprint);
  const std::string a = unique("/reuse-a-"), b = unique("/reuse-b-");
  ASSERT_TRUE(c->post(a, std::nullopt).ok());
  ASSERT_TRUE(c->post(b, nlohmann::json::object()).ok());
  auto ra = recordsFor(fake.record, a), rb = recordsFor(fake.record, b);
  ASSERT_EQ(ra.size(), 1u);
  ASSERT_EQ(rb.size(), 1u);
  // remote_port is the client's end of the connection as the server saw it. Two connections open
  // at once to the same server port would have different ones.
  EXPECT_EQ(ra[0]["remote_port"], rb[0]["remote_port"]) << "a second connection was opened";

  // The threads only count. A fatal assertion inside the lambda would leave just that lambda, not
  // the test.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads start. The rest is
    // captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        nlohmann::json answer;
        // Each of the 12 bodies is different, so an answer handed to the wrong thread shows up as
        // a mismatch.
        nlohmann::json body{{"t", t}, {"i", i}};
        Status st = c->post("/echo", body, &answer);
        if (!st.ok() || answer != body) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
}

TEST_F(WinApiTest, HangingServerHitsTheTimeLimit) {
  auto c = client(fake.fingerprint, std::chrono::milliseconds(1500));
  auto start = std::chrono::steady_clock::now();
  Status st = c->post("/hang", std::nullopt);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().Message(), StartsWith("request failed: Post \"" + base() + "/hang\": "));
  EXPECT_THAT(st.error().Message(), HasSubstr("timed out"));
  EXPECT_NE(st.error().As<TimeoutDetail>(), nullptr);
  // The lower bound leaves 100 ms for timer differences below the 1500 ms limit. The upper bound
  // shows that the limit, not some longer default, ended the wait.
  EXPECT_GE(took, std::chrono::milliseconds(1400));
  EXPECT_LT(took, std::chrono::seconds(10));
}

// Another thread cuts a request short while it waits for an answer that never comes, or
// before it starts; the limit is long, so only the cancel can end it.
TEST_F(WinApiTest, CancelEndsAHangingRequest) {
  auto c = client(fake.fingerprint, std::chrono::seconds(60));
  for (bool already : {false, true}) {
    SCOPED_TRACE(already ? "already" : "under way");
    // A new object for each round, since the one from the round before is already cancelled.
    RequestCancel cancel;
    if (already) cancel.Cancel();
    // The 500 ms let the request get under way first. In the "already" round this is a second
    // Cancel() on the same object.
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      cancel.Cancel();
    });
    // The lambda ends the scope as soon as post() returns, so the cancel applies to this one
    // request.
    Status st = [&] {
      RequestCancelScope scope(cancel);
      return c->post("/hang", std::nullopt);
    }();
    // Joined before the first fatal assertion: returning with a joinable thread would terminate
    // the program, and the thread still refers to cancel.
    canceller.join();
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().As<RequestCancelledDetail>(), nullptr) << st.error().Message();
    EXPECT_EQ(st.error().As<TimeoutDetail>(), nullptr);
  }
}

TEST_F(WinApiTest, NameLookupIsInsideTheTimeLimit) {
  // Declared before the client, so it is destroyed after the client whose transport uses its
  // function.
  test::SilentResolver silent;
  TransportOptions options;
  options.timeout = std::chrono::milliseconds(300);
  options.resolver = silent.Fn();
  APIClient c("https://backup.example:8443", kKey, NewHttpsTransport(options));
  Status st = c.post("/api/agent/checkin", std::nullopt);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(),
            "request failed: Post \"https://backup.example:8443/api/agent/checkin\": Operation "
            "timed out after 300 milliseconds");
  EXPECT_NE(st.error().As<TimeoutDetail>(), nullptr);
  // One entry means a single lookup with no retry, asked with host and port together.
  EXPECT_EQ(silent.Asked(), std::vector<std::string>{"backup.example:8443"});
}

TEST_F(WinApiTest, PlainHttpAndConnectionFailures) {
  const std::string http = "http://127.0.0.1:" + fake.httpPort;
  nlohmann::json answer;
  Status st = NewAPIClient(http, kKey, "")->post("/echo", nlohmann::json{{"plain", true}}, &answer);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(answer, (nlohmann::json{{"plain", true}}));

  // Speaking TLS to a plain server, and plain to nobody.
  st = NewAPIClient("https://127.0.0.1:" + fake.httpPort, kKey, fake.fingerprint,
                    std::chrono::seconds(10))
           ->post("/echo", std::nullopt);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().Message(), StartsWith("request failed: Post \"https://127.0.0.1:"));
  // Nothing is expected to listen on port 1, so the failure comes from connecting, which "dial
  // tcp" in the message marks.
  st = NewAPIClient("http://127.0.0.1:1", kKey, "", std::chrono::seconds(10))
           ->post("/x", std::nullopt);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().Message(),
              StartsWith("request failed: Post \"http://127.0.0.1:1/x\": dial tcp"));
}

// Without a pin the system verifies the chain and the host name. The fake server's
// certificate is self-signed, so this must fail. (Wine's Schannel itself checks nothing;
// the verification here is crypt32's, which Wine implements.)
TEST_F(WinApiTest, WithoutPinASelfSignedServerIsRefused) {
  const std::string path = unique("/nopin-");
  Status st = client("")->post(path, std::nullopt);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "request failed: Post \"" + base() + path +
                                      "\": tls: failed to verify certificate: x509: certificate "
                                      "signed by unknown authority");
  // The refusal has to come before the request goes out, or the server would have recorded the
  // path and the key.
  EXPECT_TRUE(recordsFor(fake.record, path).empty());
}

}  // namespace
}  // namespace cvagent
