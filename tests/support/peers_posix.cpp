/*
 * Runs storage servers as child processes of the test and stops them again. A start function
 * creates a Peer, picks its port, prepares what the server needs on disk and hands the command
 * line to PeerLauncher::Launch, which forks and then polls the port until it accepts a connection.
 * The port must therefore be set before Launch. A started Peer moves into the PeerStart; after a
 * failure it stays a local variable, so its destructor stops whatever is still running when the
 * start function returns.
 */
#include "support/peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "common/process.h"

namespace cvagent::test {

namespace {

using namespace std::chrono_literals;

// The bytes c3 b6 are one letter in UTF-8. The second escape ends at the r because that is no hex
// digit; a digit or a letter from a to f there would be absorbed into it.
const char* const kPassword = "Pa55 w\xc3\xb6rd!";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs a short helper command; returns its failure text or empty.
std::string runTool(const std::string& program, const std::vector<std::string>& args,
                    const std::optional<std::string>& stdinText = std::nullopt) {
  ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  spec.stdinText = stdinText;
  // Both output streams land in r.out, so the failure text carries what the tool printed on
  // either.
  spec.output = OutputMode::kCombined;
  spec.timeout = 60s;
  ProcessResult r = RunProcess(spec);
  if (r.ok()) return "";
  return fmt::format("{} failed: {} {}", program, r.error ? r.error->Message() : "", r.out);
}

// Tries the import in a fresh interpreter; runTool's empty text means it worked.
bool pythonHas(const std::string& python, const std::string& module) {
  return runTool(python, {"-c", "import " + module}).empty();
}

// Puts a bucket into moto (it accepts unsigned requests).
bool createBucket(int port, const std::string& bucket) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return false;
  }
  std::string req = fmt::format(
      "PUT /{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
      bucket, port);
  // A request that was not written whole counts as a failure: the read is skipped and n becomes
  // -1.
  bool ok = ::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size());
  char buf[256] = {};
  ssize_t n = ok ? ::read(fd, buf, sizeof buf - 1) : -1;
  ::close(fd);
  // In "HTTP/1.1 200 OK" the status ends at byte 12 and the space after it is byte 13, hence more
  // than 12. The test also keeps a failed read's -1 from being cast to a huge length.
  return n > 12 && std::string(buf, static_cast<size_t>(n)).find(" 200 ") != std::string::npos;
}

}  // namespace

// Peer's friend: it alone reaches the private constructor, log path, process id and state folder,
// which the free start functions need.
class PeerLauncher {
 public:
  static std::unique_ptr<Peer> New() { return std::unique_ptr<Peer>(new Peer()); }

  // Starts the server in its own process group, output into the peer's log, and waits for
  // its port. Returns an error text or empty.
  static std::string Launch(Peer& peer, const std::vector<std::string>& argv,
                            std::chrono::milliseconds wait = 20s) {
    peer.logFile_ = peer.state_.Sub("server.log");
    // The descriptor is close-on-exec, but the copies dup2 makes as 1 and 2 are not, so the server
    // keeps just those two.
    int logFd = ::open(peer.logFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (logFd < 0) return "cannot create the server log";
    // The pointers refer to the strings in `argv` and are gathered before the fork, so the child
    // has nothing left to allocate. execvp needs the closing null.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = ::fork();
    // Child and parent both call setpgid, so the group exists whichever runs first. The death
    // signal kills the server when the thread that forked it ends, so a peer must not be started
    // from a short-lived thread. If execvp fails, the child exits with 127 and the parent's loop
    // reports that it ended before listening.
    if (pid == 0) {
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      int nullFd = ::open("/dev/null", O_RDONLY);
      ::dup2(nullFd, 0);
      ::dup2(logFd, 1);
      ::dup2(logFd, 2);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(logFd);
    if (pid < 0) return "fork failed";
    ::setpgid(pid, pid);
    // From here the destructor is responsible for the process, also when the wait below runs out.
    peer.pid_ = pid;
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      // Waiting in slices of 200 ms lets a server that dies at once be noticed long before the
      // full deadline.
      if (WaitForPort(peer.port, 200ms)) return "";
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        // The process is already reaped, so its id may be given to another one; -1 keeps the
        // destructor from signalling that.
        peer.pid_ = -1;
        return fmt::format("{} ended before listening: {}", argv[0], peer.Log());
      }
    }
    return fmt::format("{} did not listen on port {} within {} s: {}", argv[0], peer.port,
                       std::chrono::duration_cast<std::chrono::seconds>(wait).count(),
                       peer.Log());
  }

  static std::string& StateDir(Peer& p) { return const_cast<std::string&>(p.state_.path()); }
  static std::string Sub(Peer& p, const std::string& name) { return p.state_.Sub(name); }
};

// Asks the whole group to end, gives the leader up to 5 s, then kills what remains. The members,
// the state folder's object among them, are destroyed after this body, when the leader has already
// ended.
Peer::~Peer() {
  // This guard matters because of the negation below: a pid_ of -1 would turn into process 1, and
  // 0 would address the test's own group.
  if (pid_ <= 0) return;
  ::kill(-static_cast<pid_t>(pid_), SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  int status = 0;
  bool reaped = false;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG) == pid_) {
      reaped = true;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  // Whatever is left of the group (children of the server) goes too.
  ::kill(-static_cast<pid_t>(pid_), SIGKILL);
  // Collects the leader if it outlasted the 5 s. The wait may block, as SIGKILL has just been
  // sent, and it leaves no zombie.
  if (!reaped) ::waitpid(static_cast<pid_t>(pid_), &status, 0);
}

std::string Peer::Log() const { return logFile_.empty() ? "" : readFile(logFile_); }

// Binding with port 0 makes the kernel choose a free port, which getsockname reads back. The
// socket is closed again so that the server can bind the number itself.
int FreeLocalPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool WaitForPort(int port, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The first attempt comes before the deadline is looked at, so even a limit of 0 tries once.
  // With 200 ms and refused connections the attempts fall at about 0, 50, 100 and 150 ms. Each
  // takes a new socket, since one whose connect failed cannot be relied on for another try.
  do {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

bool HaveProgram(const std::string& name) {
  // A name with a slash is taken as a path and not searched for, the same distinction execvp
  // makes.
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // Empty entries of the search path are skipped; they would otherwise turn into a path below
    // the root folder.
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

std::string MakeSelfSignedCert(const std::string& dir, std::string* cert, std::string* key) {
  *cert = dir + "/cert.pem";
  *key = dir + "/key.pem";
  // Both output paths are set even if openssl fails. -nodes leaves the key unencrypted, so a
  // server can load it without a passphrase. The address stands in subjectAltName as an IP entry
  // because clients that verify the host look there, not just at the CN.
  return runTool("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", *key,
                             "-out", *cert, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                             "subjectAltName=IP:127.0.0.1"});
}

namespace {

// Fills one field of the result: skipReason if a program is absent, error if a step fails, or peer
// once the port answers.
PeerStart startRcloneServe(const std::string& protocol, bool tls) {
  PeerStart out;
  if (!HaveProgram("rclone")) {
    out.skipReason = "rclone is not installed";
    return out;
  }
  if (tls && !HaveProgram("openssl")) {
    out.skipReason = "openssl is not installed";
    return out;
  }
  auto peer = PeerLauncher::New();
  peer->port = FreeLocalPort();
  peer->user = "backup";
  peer->password = kPassword;
  peer->dir = PeerLauncher::Sub(*peer, "root");
  std::filesystem::create_directories(peer->dir);
  // Naming an empty configuration keeps rclone away from the one of the user who runs the tests.
  std::string emptyConfig = PeerLauncher::Sub(*peer, "serve.conf");
  std::ofstream(emptyConfig).close();
  std::vector<std::string> argv = {"rclone", "serve", protocol, peer->dir,
                                   "--config", emptyConfig,
                                   "--addr", fmt::format("127.0.0.1:{}", peer->port),
                                   "--user", peer->user, "--pass", peer->password};
  if (protocol == "sftp") {
    std::string hostKey = PeerLauncher::Sub(*peer, "host_key");
    // Without ssh-keygen the argument is left out and rclone falls back on host keys it generates.
    if (HaveProgram("ssh-keygen")) {
      out.error = runTool("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", hostKey});
      if (!out.error.empty()) return out;
      argv.insert(argv.end(), {"--key", hostKey});
    }
  }
  if (tls) {
    std::string key;
    out.error = MakeSelfSignedCert(PeerLauncher::StateDir(*peer), &peer->certFile, &key);
    if (!out.error.empty()) return out;
    // --key is the TLS key here but the host key for sftp. The two cannot meet, because
    // StartSFTPPeer passes false for `tls`.
    argv.insert(argv.end(), {"--cert", peer->certFile, "--key", key});
  }
  // Set for SFTP too, where PeerDestination uses host and port instead.
  peer->url = fmt::format("{}://127.0.0.1:{}/", tls ? "https" : "http", peer->port);
  out.error = PeerLauncher::Launch(*peer, argv);
  if (out.error.empty()) out.peer = std::move(peer);
  return out;
}

}  // namespace

PeerStart StartWebDAVPeer(bool tls) { return startRcloneServe("webdav", tls); }

PeerStart StartSFTPPeer() { return startRcloneServe("sftp", false); }

PeerStart StartS3Peer() {
  PeerStart out;
  if (!HaveProgram("python3") || !pythonHas("python3", "moto.server")) {
    out.skipReason = "python3 with moto is not installed";
    return out;
  }
  // rclone's S3 client fails on a custom CA bundle setting it cannot load; the agent
  // never sets it, the test machine's environment does.
  ::unsetenv("AWS_CA_BUNDLE");
  auto peer = PeerLauncher::New();
  peer->port = FreeLocalPort();
  peer->bucket = "cvtest";
  peer->accessKey = "AKIDCVTEST";
  peer->secretKey = "s3az1s/Aux+Rahij";
  peer->url = fmt::format("http://127.0.0.1:{}", peer->port);
  out.error = PeerLauncher::Launch(
      *peer, {"python3", "-m", "moto.server", "-H", "127.0.0.1", "-p", std::to_string(peer->port)},
      60s);
  if (!out.error.empty()) return out;
  // createBucket connects once without retrying, so it has to come after Launch has seen the port
  // open.
  if (!createBucket(peer->port, peer->bucket)) {
    out.error = "moto refused to create the bucket: " + peer->Log();
    return out;
  }
  out.peer = std::move(peer);
  return out;
}

PeerStart StartFTPPeer(bool tls) {
  PeerStart out;
  const std::string python = "/usr/bin/python3";
  if (!HaveProgram(python) || !pythonHas(python, "pyftpdlib")) {
    out.skipReason = "Debian's python3-pyftpdlib is not installed";
    return out;
  }
  // Checked only for TLS, so plain FTP tests still run on a machine without these two.
  if (tls && (!pythonHas(python, "OpenSSL") || !HaveProgram("openssl"))) {
    out.skipReason = "FTP over TLS needs python3-openssl and openssl";
    return out;
  }
  auto peer = PeerLauncher::New();
  peer->port = FreeLocalPort();
  peer->user = "backup";
  peer->password = kPassword;
  peer->dir = PeerLauncher::Sub(*peer, "root");
  std::filesystem::create_directories(peer->dir);
  std::string key;
  if (tls) {
    out.error = MakeSelfSignedCert(PeerLauncher::StateDir(*peer), &peer->certFile, &key);
    if (!out.error.empty()) return out;
  }
  const std::string script = PeerLauncher::Sub(*peer, "ftpd.py");
  // The temporary stream is closed at the end of this statement, so the script is complete on disk
  // before Python starts.
  std::ofstream(script) << R"(import sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
port, user, password, root, cert, key = sys.argv[1:7]
auth = DummyAuthorizer()
auth.add_user(user, password, root, perm="elradfmwMT")
handler = FTPHandler
if cert:
    from pyftpdlib.handlers import TLS_FTPHandler
    handler = TLS_FTPHandler
    handler.certfile = cert
    handler.keyfile = key
    handler.tls_control_required = True
    handler.tls_data_required = True
handler.authorizer = auth
FTPServer(("127.0.0.1", int(port)), handler).serve_forever()
)";
  // The script unpacks exactly six arguments, so certificate and key are passed without TLS as
  // well. They are empty then, and `if cert` leaves the plain handler in place.
  out.error = PeerLauncher::Launch(*peer, {python, script, std::to_string(peer->port), peer->user,
                                           peer->password, peer->dir, peer->certFile, key});
  if (out.error.empty()) out.peer = std::move(peer);
  return out;
}

namespace {

PeerStart startFakeTds(int closeAfter, const std::string& scenarioFile) {
  PeerStart out;
  if (!HaveProgram("python3") || !HaveProgram("openssl")) {
    out.skipReason = "python3 and openssl are needed for the stand-in SQL Server";
    return out;
  }
  auto peer = PeerLauncher::New();
  peer->port = FreeLocalPort();
  // Here `dir` is the state folder itself, so record.jsonl lies beside cert.pem and key.pem.
  peer->dir = PeerLauncher::StateDir(*peer);
  std::string key;
  out.error = MakeSelfSignedCert(peer->dir, &peer->certFile, &key);
  if (!out.error.empty()) return out;
  out.error = PeerLauncher::Launch(
      *peer, {"python3", std::string(CV_SOURCE_DIR) + "/tests/support/fake_tds_server.py",
              std::to_string(peer->port), peer->certFile, key, peer->dir + "/record.jsonl",
              std::to_string(closeAfter), scenarioFile});
  if (out.error.empty()) out.peer = std::move(peer);
  return out;
}

}  // namespace

PeerStart StartFakeTdsPeer(int closeAfter) { return startFakeTds(closeAfter, ""); }

PeerStart StartFakeSqlServer(const std::string& scenarioFile) {
  return startFakeTds(0, scenarioFile);
}

PeerStart StartTamperingProxy(const Peer& webdav) {
  PeerStart out;
  auto peer = PeerLauncher::New();
  peer->port = FreeLocalPort();
  // Login and folder are copied from the peer behind the proxy, so a test can sign in through the
  // proxy and find the stored files as before. Only the port number goes to the script, so
  // `webdav` has to stay alive as long as the proxy is used.
  peer->user = webdav.user;
  peer->password = webdav.password;
  peer->dir = webdav.dir;
  peer->url = fmt::format("http://127.0.0.1:{}/", peer->port);
  out.error = PeerLauncher::Launch(
      *peer, {"python3", std::string(CV_SOURCE_DIR) + "/tests/support/tampering_proxy.py",
              std::to_string(peer->port), std::to_string(webdav.port)});
  if (out.error.empty()) out.peer = std::move(peer);
  return out;
}

PeerStart StartSMBPeer() {
  PeerStart out;
  // The fallback is a full path, which the next check tests directly. It covers a search path
  // without /usr/sbin.
  std::string smbd = HaveProgram("smbd") ? "smbd" : "/usr/sbin/smbd";
  std::string smbpasswd = HaveProgram("smbpasswd") ? "smbpasswd" : "/usr/bin/smbpasswd";
  if (!HaveProgram(smbd) || !HaveProgram(smbpasswd)) {
    out.skipReason = "Samba (smbd, smbpasswd) is not installed";
    return out;
  }
  if (::geteuid() != 0) {
    out.skipReason = "smbd must run as root";
    return out;
  }
  auto peer = PeerLauncher::New();
  peer->port = FreeLocalPort();
  peer->user = "root";
  peer->password = "Smb pa55!";
  const std::string state = PeerLauncher::StateDir(*peer);
  peer->dir = state + "/share";
  for (const char* d : {"share", "lock", "state", "cache", "private", "pid", "log"}) {
    std::filesystem::create_directories(state + "/" + d);
  }
  const std::string conf = state + "/smb.conf";
  // fmt fills in {port} and {s}, so a literal brace in this text would have to be doubled; %m is
  // left for Samba to expand. The file is closed at the end of the statement, before smbpasswd
  // reads it.
  std::ofstream(conf) << fmt::format(R"([global]
  workgroup = WORKGROUP
  server role = standalone server
  smb ports = {port}
  bind interfaces only = yes
  interfaces = lo
  lock directory = {s}/lock
  state directory = {s}/state
  cache directory = {s}/cache
  private dir = {s}/private
  pid directory = {s}/pid
  ncalrpc dir = {s}/state/ncalrpc
  log file = {s}/log/log.%m
  passdb backend = tdbsam:{s}/private/passdb.tdb
  disable spoolss = yes
  load printers = no
  printing = bsd
  printcap name = /dev/null
  server min protocol = SMB2
  map to guest = never
[backup]
  path = {s}/share
  read only = no
)",
                                     fmt::arg("port", peer->port), fmt::arg("s", state));
  // With -s smbpasswd reads the new password and its repetition from standard input, hence the
  // same line twice. -c points it at this configuration, so the account goes into the private
  // database and not the machine's.
  out.error = runTool(smbpasswd, {"-c", conf, "-a", "-s", peer->user},
                      peer->password + "\n" + peer->password + "\n");
  if (!out.error.empty()) return out;
  // --foreground keeps smbd the direct child whose id Launch recorded, and --no-process-group
  // keeps it in the group Launch made; otherwise the destructor's signals would miss it.
  // --debug-stdout brings its messages into the peer's log.
  out.error = PeerLauncher::Launch(
      *peer, {smbd, "--foreground", "--no-process-group", "--debug-stdout", "-s", conf}, 30s);
  if (out.error.empty()) out.peer = std::move(peer);
  return out;
}

// Nothing ever calls accept: the kernel completes the handshakes by itself and queues up to about
// 128 connections, so a client connects and then waits for data in vain.
SilentServer::SilentServer() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd_, 128);
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

SilentServer::~SilentServer() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace cvagent::test
