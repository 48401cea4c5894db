// cv_fake_server: the test management server as a program, for the Windows tests under
// Wine. Prints its port and certificate fingerprint, writes every
// request it receives as one JSON line, and runs until SIGINT or SIGTERM.
//
// Paths with fixed behaviour: /api/agent/checkin answers {} (or --checkin FILE), /echo
// returns the request body, /chunked the same in chunked encoding, /status/NNN answers NNN
// with the request body, /redirect answers 302, /hang never answers. Anything else: 200 {}.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

#include "support/fake_server.h"

using cvagent::testing::FakeAnswer;
using cvagent::testing::FakeServer;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: cv_fake_server [--port N] [--http] [--tls12] [--checkin FILE] "
               "[--record FILE|-] [--info FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  FakeServer::Options options;
  std::string checkinFile, recordFile, infoFile;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--http") {
      options.tls = false;
    } else if (a == "--tls12") {
      options.tls12Only = true;
    } else if (a == "--port" && (v = next())) {
      options.port = std::atoi(v);
    } else if (a == "--checkin" && (v = next())) {
      checkinFile = v;
    } else if (a == "--record" && (v = next())) {
      recordFile = v;
    } else if (a == "--info" && (v = next())) {
      infoFile = v;
    } else {
      return usage();
    }
  }

  // Signals are taken by sigwait below, not by the server's threads.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  FakeServer server(options);
  if (!checkinFile.empty()) {
    std::ifstream in(checkinFile, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", checkinFile.c_str());
      return 1;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    server.SetDefault("/api/agent/checkin", {200, ss.str()});
  }
  FakeAnswer echo;
  echo.echo = true;
  server.SetDefault("/echo", echo);
  FakeAnswer chunked = echo;
  chunked.chunked = true;
  server.SetDefault("/chunked", chunked);
  for (int code : {201, 204, 301, 302, 400, 401, 403, 404, 408, 409, 429, 500, 502, 503}) {
    FakeAnswer a = echo;
    a.status = code;
    if (code == 204) a.echo = false, a.body = "";
    server.SetDefault("/status/" + std::to_string(code), a);
  }
  FakeAnswer hang;
  hang.hang = true;
  server.SetDefault("/hang", hang);

  std::mutex outMu;
  std::ofstream recordOut;
  if (!recordFile.empty() && recordFile != "-") {
    recordOut.open(recordFile, std::ios::binary | std::ios::app);
    if (!recordOut) {
      std::fprintf(stderr, "cannot write %s\n", recordFile.c_str());
      return 1;
    }
  }
  if (!recordFile.empty()) {
    server.SetObserver([&](const cvagent::testing::RecordedRequest& r) {
      std::lock_guard<std::mutex> g(outMu);
      std::ostream& out = recordFile == "-" ? std::cout : recordOut;
      out << r.ToJson().dump() << "\n";
      out.flush();
    });
  }

  if (!server.Start()) {
    std::fprintf(stderr, "cv_fake_server: %s\n", server.Error().c_str());
    return 1;
  }
  // /redirect points at this server itself.
  FakeAnswer redirect{302, ""};
  redirect.headers = {{"Location", server.BaseURL() + "/echo"}};
  server.SetDefault("/redirect", redirect);

  std::string fp = options.tls ? server.Fingerprint() : "";
  {
    std::lock_guard<std::mutex> g(outMu);
    std::cout << "port=" << server.Port() << "\nfingerprint=" << fp << "\nurl=" << server.BaseURL()
              << std::endl;
  }
  if (!infoFile.empty()) {
    // Written whole and renamed, so a waiting script never reads half of it.
    std::string tmp = infoFile + ".tmp";
    {
      std::ofstream info(tmp, std::ios::binary | std::ios::trunc);
      info << "CV_FAKE_SERVER_PORT=" << server.Port() << "\nCV_FAKE_SERVER_FINGERPRINT=" << fp
           << "\n";
    }
    std::rename(tmp.c_str(), infoFile.c_str());
  }

  int sig = 0;
  sigwait(&sigs, &sig);
  server.Stop();
  return 0;
}
