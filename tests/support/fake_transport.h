/*
 * Takes the place of the network: Post() records each request, then answers from the first
 * scripted entry whose suffix ends the URL, else from the handler, else with an empty 200. One
 * mutex guards the record, the script and the handler, so code under test may post from several
 * threads.
 */
#pragma once
// An HttpTransport that answers from a script and records what was sent, for unit tests of
// everything above the wire.

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "protocol/api.h"

namespace cvagent::test {

struct SentRequest {
  std::string url;
  std::vector<HttpHeader> headers;
  std::optional<std::string> body;
};

class FakeTransport : public HttpTransport {
 public:
  using Answer = Result<HttpResponse>;

  Result<HttpResponse> Post(const std::string& url, const std::vector<HttpHeader>& headers,
                            const std::optional<std::string>& body) override {
    std::function<Answer(const SentRequest&)> handler;
    SentRequest req{url, headers, body};
    {
      std::lock_guard<std::mutex> g(mu_);
      sent_.push_back(req);
      // Entries are tried in scripting order and removed on use, so two for "/poll" answer two
      // requests in turn.
      for (auto it = scripted_.begin(); it != scripted_.end(); ++it) {
        // The length check keeps the subtraction from wrapping when the URL is shorter than the
        // suffix.
        if (url.size() >= it->first.size() &&
            url.compare(url.size() - it->first.size(), it->first.size(), it->first) == 0) {
          Answer a = it->second;
          scripted_.erase(it);
          return a;
        }
      }
      handler = handler_;
    }
    // Runs on a copy and without the lock, so the handler may call Sent() or Script() itself.
    if (handler) return handler(req);
    return HttpResponse{200, ""};
  }

  // The next request to a URL ending in `pathSuffix` gets `answer` (in order of scripting).
  void Script(const std::string& pathSuffix, Answer answer) {
    std::lock_guard<std::mutex> g(mu_);
    scripted_.emplace_back(pathSuffix, std::move(answer));
  }
  void SetHandler(std::function<Answer(const SentRequest&)> h) {
    std::lock_guard<std::mutex> g(mu_);
    handler_ = std::move(h);
  }
  std::vector<SentRequest> Sent() {
    std::lock_guard<std::mutex> g(mu_);
    return sent_;
  }
  std::vector<SentRequest> SentTo(const std::string& pathSuffix) {
    std::vector<SentRequest> out;
    // Works on the copy from Sent(), so no lock is held while filtering.
    for (auto& r : Sent()) {
      if (r.url.size() >= pathSuffix.size() &&
          r.url.compare(r.url.size() - pathSuffix.size(), pathSuffix.size(), pathSuffix) == 0) {
        out.push_back(r);
      }
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<SentRequest> sent_;
  std::deque<std::pair<std::string, Answer>> scripted_;
  std::function<Answer(const SentRequest&)> handler_;
};

}  // namespace cvagent::test
