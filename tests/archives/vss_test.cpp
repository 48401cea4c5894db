/*
 * Tests the shadow copy logic against a scripted Windows held in memory, so snapshots, links and
 * service settings can be checked without a real volume. One fake object is passed to ShadowCopies
 * twice, as platform and as process runner: scripts arrive in its Run method, and their effects go
 * into a plain Machine value that the tests read back. The state file is real and lies in a
 * temporary directory, so a second ShadowCopies over the same directory behaves like a restarted
 * agent. The fake also records the machine and the state file before each change, and the last
 * test replays those records as crashes. The text helpers need no fixture and are tested first.
 */
#include "archives/vss_common.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <set>
#include <thread>

#include "common/fs.h"
#include "common/paths.h"
#include "support/recording_log.h"
#include "support/temp_dir.h"

namespace cvagent::archives {
namespace {

using test::RecordingLog;
using test::TempDir;

// Equals the DEV value the fake prints on its first unscripted creation, because Run appends
// createRuns, which is 1 by then. Only a first snapshot can be compared with it.
const char* kDev1 = R"(\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy1)";

// The outer doubled braces print as literal ones and the number is hexadecimal: guid(7) starts
// with {00000007- and guid(101) with {00000065-.
std::string guid(int n) { return fmt::format("{{{:08X}-1111-2222-3333-444455556666}}", n); }

// What the fake Windows has: snapshots, links and services.
struct Machine {
  std::set<std::string> shadows;
  std::map<std::string, std::string> links;  // link -> target
  // A name that is missing here is a service that is not installed, and FakeSCM::Open refuses it.
  std::map<std::string, int> startType;
  // A service without an entry reads as stopped; looking it up with operator[] adds it as false.
  std::map<std::string, bool> running;
  bool operator==(const Machine&) const = default;
};

// A scripted Windows: PowerShell answers from a script, and every change is made to
// `machine`. Before each change it notes the machine and the state file, which is what a
// crash at that moment would leave.
class FakeWindows : public ShadowPlatform, public ProcessRunner {
 public:
  // The path must be the file that ShadowCopies writes under its base directory, otherwise the
  // recorded moments would all carry an empty state text.
  explicit FakeWindows(std::string stateFile) : stateFile_(std::move(stateFile)) {}

  Machine machine;
  // Looked up as an upper-case letter with a colon. F: is absent, so a path there parses well but
  // is still refused as not local.
  std::set<std::string> localDrives = {"C:", "D:"};
  // Outputs of the creation runs in order; once used up every run succeeds.
  std::deque<std::pair<std::string, std::optional<Error>>> createAnswers;
  // When false, a deletion run exits with 1 and leaves the snapshots in the machine.
  bool deleteWorks = true;
  // When set, creating a link fails with this error and no link is added.
  std::optional<Error> linkError;
  std::set<std::string> lockedServices;  // SetStartType fails (Group Policy)
  bool scmOpens = true;
  // Returned unchanged for each existence script, whatever machine.shadows holds, so a test can
  // pair any output with any error.
  std::pair<std::string, std::optional<Error>> existsAnswer{"YES", std::nullopt};

  // These count attempts, not successes: each is raised before the fake decides whether the step
  // fails. A refused start type change therefore counts too.
  int createRuns = 0, deleteRuns = 0, existsRuns = 0, startTypeChanges = 0;
  std::vector<std::string> programs;
  // The two things that outlive a crash of the agent. An empty stateText stands for a file that
  // was not there.
  struct Moment {
    Machine machine;
    std::string stateText;
  };
  std::vector<Moment> moments;

  // Must run before the change it belongs to. Called afterwards, it would miss the gap in which
  // the state file already names a step that the machine has not made yet, and the crash test
  // depends on that gap.
  void note() {
    auto text = ReadWholeFile(stateFile_);
    moments.push_back({machine, text ? *text : std::string()});
  }

  // ShadowPlatform
  std::string AbsolutePath(const std::string& path) override { return path; }
  bool checkShadowVolume(const std::string& drive) override {
    return localDrives.count(drive) != 0;
  }
  Status CreateDirSymlink(const std::string& link, const std::string& target) override {
    note();
    // The moment is recorded before this check, so a refused link still counts as a step in the
    // history.
    if (linkError) return *linkError;
    machine.links[link] = target;
    return OkStatus();
  }
  void RemoveLink(const std::string& link) override {
    note();
    machine.links.erase(link);
  }
  Result<std::unique_ptr<ShadowServiceManager>> OpenServiceManager() override;
  std::string PowerShellPath() override { return "powershell-path"; }

  // ProcessRunner: PowerShell.
  ProcessResult Run(const ProcessSpec& spec) override {
    programs.push_back(spec.program);
    // Checked inside the fake so that each test that starts PowerShell also proves that the time
    // limit is passed on.
    EXPECT_EQ(spec.timeout, std::optional<Duration>(kPowerShellLimit));
    // powerShellArgs puts the script last, after -Command. The fake relies on that position.
    const std::string& script = spec.args.back();
    ProcessResult r;
    r.started = true;
    r.exitCode = 0;
    // Scripts are told apart by a fragment that occurs in one kind only: ".Create(", "Delete()" or
    // "'YES'". Rewording a script in the product code can send it to the wrong branch or to the
    // failure at the end.
    if (script.find(".Create(") != std::string::npos) {
      note();
      ++createRuns;
      if (!createAnswers.empty()) {
        auto [out, err] = createAnswers.front();
        createAnswers.pop_front();
        r.out = out;
        r.error = err;
        // A scripted answer can name a snapshot and still count as a failure, such as RC=0 with an
        // ID but no DEV. Adding that id to the machine lets the test see whether the snapshot was
        // deleted again.
        ShadowCreateOutput parsed = parseShadowCreateOutput(out);
        if (!parsed.id.empty()) machine.shadows.insert(parsed.id);
        return r;
      }
      // Starts at guid(101), clear of the small numbers that tests pass to guid themselves.
      const std::string id = guid(100 + createRuns);
      machine.shadows.insert(id);
      r.out = fmt::format("RC=0\r\nID={}\r\nDEV={}{}\r\n",
                          id, R"(\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy)", createRuns);
    } else if (script.find("Delete()") != std::string::npos) {
      note();
      ++deleteRuns;
      if (!deleteWorks) {
        r.out = "Get-WmiObject : Access denied";
        r.exitCode = 1;
        r.error = Error("exit status 1");
        return r;
      }
      // Deletes each snapshot whose id occurs in the script text. erase returns the next iterator,
      // so the loop stays valid while it removes elements.
      for (auto it = machine.shadows.begin(); it != machine.shadows.end();) {
        it = script.find(*it) != std::string::npos ? machine.shadows.erase(it) : std::next(it);
      }
      r.out = "DONE\r\n";
    } else if (script.find("'YES'") != std::string::npos) {
      ++existsRuns;
      r.out = existsAnswer.first;
      r.error = existsAnswer.second;
    } else {
      // The run still reports success with empty output, so the test goes on after this failure is
      // recorded.
      ADD_FAILURE() << "unexpected script: " << script;
    }
    return r;
  }

 private:
  std::string stateFile_;
};

// Keeps only a reference to the fake and a name, so several handles to one service see the same
// state. The FakeWindows must outlive it.
class FakeService : public ShadowService {
 public:
  FakeService(FakeWindows& w, std::string name) : w_(w), name_(std::move(name)) {}
  // The lookup with at cannot throw for a handle from FakeSCM, which opens only names that are in
  // the map.
  Result<int> StartType() override { return w_.machine.startType.at(name_); }
  Status SetStartType(int t) override {
    w_.note();
    ++w_.startTypeChanges;
    // Recorded and counted before the refusal, since the agent did try. The start type stays as it
    // was.
    if (w_.lockedServices.count(name_) != 0) return Error("Access is denied.");
    w_.machine.startType[name_] = t;
    return OkStatus();
  }
  Result<bool> Stopped() override { return !w_.machine.running[name_]; }
  Status Stop() override {
    w_.note();
    w_.machine.running[name_] = false;
    return OkStatus();
  }

 private:
  FakeWindows& w_;
  std::string name_;
};

class FakeSCM : public ShadowServiceManager {
 public:
  explicit FakeSCM(FakeWindows& w) : w_(w) {}
  Result<std::unique_ptr<ShadowService>> Open(const std::string& name) override {
    if (w_.machine.startType.count(name) == 0) {
      return Error("The specified service does not exist as an installed service.");
    }
    return std::unique_ptr<ShadowService>(new FakeService(w_, name));
  }

 private:
  FakeWindows& w_;
};

// Defined outside the class because it creates a FakeSCM, whose definition has to come after
// FakeWindows.
Result<std::unique_ptr<ShadowServiceManager>> FakeWindows::OpenServiceManager() {
  if (!scmOpens) return Error("Access is denied.");
  return std::unique_ptr<ShadowServiceManager>(new FakeSCM(*this));
}

class ShadowTest : public ::testing::Test {
 protected:
  // Both services start as Manual, so a test that does not call disableServices should see no
  // start type changes.
  ShadowTest() : base(dir.Sub("cvvss")), win(paths::Join(base, "vss-state.json")) {
    win.machine.startType = {{"VSS", kServiceManual}, {"swprv", kServiceManual}};
  }

  // Each call gives an object with its own memory over the same machine and directory. A second
  // call thus stands for the next agent start, which knows only what the state file says.
  ShadowCopies make() { return ShadowCopies(win, win, clock, base); }
  bool stateFileExists() { return PathExists(paths::Join(base, "vss-state.json")); }
  // A missing file and an empty state look the same here, which is why tests for a finished
  // cleanup ask stateFileExists instead.
  shadowState stateOnDisk() {
    auto text = ReadWholeFile(paths::Join(base, "vss-state.json"));
    return text ? parseShadowState(*text) : shadowState{};
  }
  void disableServices() {
    win.machine.startType = {{"VSS", kServiceDisabled}, {"swprv", kServiceDisabled}};
  }

  // Members are built in the order they are declared: base needs dir, and win needs base.
  // Reordering them would use a member before it exists.
  TempDir dir;
  std::string base;
  FakeWindows win;
  FakeClock clock;
  RecordingLog log;
};

// Spaces around the path are dropped, slashes turned round and the letter made upper case, so "
// c:/x/y " gives C: and \x\y. C:Data is refused because on Windows it is relative to the current
// directory of that drive.
TEST(ShadowPure, SplitWindowsPath) {
  struct Case {
    const char* in;
    bool ok;
    const char* drive;
    const char* rest;
  } cases[] = {
      {"C:\\Data\\", true, "C:", "\\Data\\"}, {" c:/x/y ", true, "C:", "\\x\\y"},
      {"d:", true, "D:", ""},                 {"C:\\", true, "C:", "\\"},
      {"C:Data", false, "", ""},              {"\\\\srv\\share\\x", false, "", ""},
      {"/home/x", false, "", ""},             {"1:\\", false, "", ""},
      {"C", false, "", ""},
  };
  for (const auto& c : cases) {
    auto parts = splitWindowsPath(c.in);
    // Has to stop the test on a mismatch, because the lines below dereference parts.
    ASSERT_EQ(parts.has_value(), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(parts->drive, c.drive) << c.in;
    EXPECT_EQ(parts->rest, c.rest) << c.in;
  }
  EXPECT_EQ(shadowLostMessage("e:\\x"),
            "The shadow copy was deleted by Windows during the copy: not enough free space on "
            "drive E: for shadow copy storage.");
  // A path without a drive letter leaves the drive name empty, hence the two spaces in a row.
  EXPECT_EQ(shadowLostMessage("/srv/x"),
            "The shadow copy was deleted by Windows during the copy: not enough free space on "
            "drive  for shadow copy storage.");
}

// Each line is trimmed and read by itself. Code -1 means that no RC number was found, which keeps
// such output apart from a real code 0. An ID that is not a GUID, or a DEV that is not a shadow
// copy device, leaves its field empty.
TEST(ShadowPure, ParsesCreationOutput) {
  const std::string id = guid(7);
  struct Case {
    std::string out;
    int code;
    std::string id, dev;
  } cases[] = {
      {"RC=0\r\nID=" + id + "\r\nDEV=" + kDev1 + "\r\n", 0, id, kDev1},
      {"  RC=9  \n", 9, "", ""},
      {"RC=5\nRC=x\n", 5, "", ""},  // an unreadable number keeps the code
      {"RC=0\nID=" + id + "\n", 0, id, ""},
      {"RC=0\nID=nonsense\nDEV=\\\\?\\GLOBALROOT\\Device\\Other1\n", 0, "", ""},
      {"RC=1\nRC=0\nID=" + guid(1) + "\nID=" + id + "\n", 0, id, ""},  // the last wins
      {"Exception calling Create", -1, "", ""},
  };
  for (const auto& c : cases) {
    ShadowCreateOutput p = parseShadowCreateOutput(c.out);
    EXPECT_EQ(p.code, c.code) << c.out;
    EXPECT_EQ(p.id, c.id) << c.out;
    EXPECT_EQ(p.devicePath, c.dev) << c.out;
  }
  EXPECT_EQ(vssReturnCodeText(9), "code 9 (another shadow copy operation is already in progress)");
  EXPECT_EQ(vssReturnCodeText(1), "code 1 (access denied)");
  EXPECT_EQ(vssReturnCodeText(13), "code 13 (unknown error)");
  // Codes without a text of their own are shown bare, without brackets.
  EXPECT_EQ(vssReturnCodeText(0), "code 0");
  EXPECT_EQ(vssReturnCodeText(14), "code 14");
}

TEST(ShadowPure, ScriptsAndArguments) {
  // RC is printed first and outside the condition, so a refused creation still reports its code.
  // The device is looked up only after code 0, when there is an id to filter by.
  EXPECT_EQ(shadowCreateScript("C:"),
            "$ErrorActionPreference='Stop'\n"
            "$r = ([WMICLASS]'root\\cimv2:Win32_ShadowCopy').Create('C:\\','ClientAccessible')\n"
            "'RC=' + $r.ReturnValue\n"
            "if ($r.ReturnValue -eq 0) {\n"
            "  'ID=' + $r.ShadowID\n"
            "  $s = Get-WmiObject Win32_ShadowCopy -Filter (\"ID='\" + $r.ShadowID + \"'\")\n"
            "  'DEV=' + $s.DeviceObject\n"
            "}");
  // The Stop preference matters here: without it PowerShell could carry on after a failed query
  // and still print DONE.
  EXPECT_EQ(shadowDeleteScript("{X}"),
            "$ErrorActionPreference='Stop'; Get-WmiObject Win32_ShadowCopy -Filter \"ID='{X}'\" "
            "| ForEach-Object { $_.Delete() }; 'DONE'");
  EXPECT_EQ(shadowExistsScript("{X}"),
            "$ErrorActionPreference='Stop'; if (Get-WmiObject Win32_ShadowCopy -Filter "
            "\"ID='{X}'\") { 'YES' } else { 'NO' }");
  EXPECT_EQ(powerShellArgs("S"), (std::vector<std::string>{"-NoProfile", "-NonInteractive",
                                                           "-ExecutionPolicy", "Bypass",
                                                           "-Command", "S"}));
}

TEST(ShadowPure, StateFileForm) {
  shadowState s;
  s.shadows = {guid(1)};
  s.links = {"C:\\ProgramData\\CorvaneAgent\\cvvss\\link-0011223344556677"};
  // Given with swprv first, yet written with VSS first: the map sorts by name, and capitals come
  // before small letters. The file text is therefore the same for the same services.
  s.services = {{"swprv", 4}, {"VSS", 4}};
  EXPECT_EQ(shadowStateJSON(s),
            "{\"shadows\":[\"" + guid(1) +
                "\"],\"links\":[\"C:\\\\ProgramData\\\\CorvaneAgent\\\\cvvss\\\\link-"
                "0011223344556677\"],\"services\":{\"VSS\":4,\"swprv\":4}}");
  shadowState back = parseShadowState(shadowStateJSON(s));
  EXPECT_EQ(back.shadows, s.shadows);
  EXPECT_EQ(back.links, s.links);
  EXPECT_EQ(back.services, s.services);
  // null lists, missing keys and garbage all read as empty.
  EXPECT_TRUE(parseShadowState(R"({"shadows":null,"links":null})").empty());
  EXPECT_TRUE(parseShadowState("{}").empty());
  EXPECT_TRUE(parseShadowState("{not json").empty());
  EXPECT_EQ(parseShadowState(R"({"links":["L"]})").links, std::vector<std::string>{"L"});
}

TEST_F(ShadowTest, NotALocalDiskFailsBeforeAnythingRuns) {
  ShadowCopies sc = make();
  // Each path fails for its own reason: a network share has no drive letter, F: is not a local
  // drive of the fake, and the last one is relative.
  for (const char* src : {"\\\\server\\share\\x", "F:\\usb", "relative\\path"}) {
    auto r = sc.BeginShadowCopy(src, log);
    ASSERT_FALSE(r.ok());
    ASSERT_NE(r.error().As<CopyFailure>(), nullptr);
    EXPECT_EQ(r.error().As<CopyFailure>()->text, kShadowNotLocalText);
  }
  EXPECT_TRUE(win.programs.empty());
  EXPECT_TRUE(win.moments.empty());
  EXPECT_FALSE(stateFileExists());
}

TEST_F(ShadowTest, BeginReadsThroughTheLinkAndEndUndoesEverything) {
  ShadowCopies sc = make();
  auto data = sc.BeginShadowCopy("C:\\Data\\", log);
  ASSERT_TRUE(data.ok()) << data.error().Message();
  const shadowCopy& s = data->shadow;
  EXPECT_EQ(s.drive, "C:");
  EXPECT_EQ(s.source, "C:\\Data\\");
  EXPECT_EQ(paths::Dir(s.link), base);
  EXPECT_EQ(paths::Base(s.link).size(), std::string("link-").size() + 16);
  EXPECT_EQ(data->readPath, s.link + "\\Data");
  // The closing backslash makes the link point to the root directory inside the snapshot instead
  // of the bare device.
  EXPECT_EQ(win.machine.links.at(s.link), std::string(kDev1) + "\\");
  EXPECT_EQ(win.programs.front(), "powershell-path");
  // While a copy is open, its snapshot and its link must both be on disk, or a restart could not
  // find them.
  shadowState st = stateOnDisk();
  EXPECT_EQ(st.shadows, std::vector<std::string>{s.id});
  EXPECT_EQ(st.links, std::vector<std::string>{s.link});
  EXPECT_TRUE(log.Contains("  VSS: shadow copy of C: created (" + s.id + ")"));

  auto root = sc.BeginShadowCopy("d:\\", log);
  ASSERT_TRUE(root.ok());
  // For a whole drive nothing remains after the letter, so the read path is a wildcard directly
  // under the link.
  EXPECT_EQ(root->readPath, root->shadow.link + "\\*");
  EXPECT_EQ(sc.ActiveCount(), 2);

  s.End(log);
  root->shadow.End(log);
  EXPECT_TRUE(win.machine.shadows.empty());
  EXPECT_TRUE(win.machine.links.empty());
  EXPECT_EQ(sc.ActiveCount(), 0);
  EXPECT_FALSE(stateFileExists());
  EXPECT_TRUE(log.Contains("  VSS: shadow copy of C: deleted"));
  EXPECT_EQ(win.startTypeChanges, 0);  // nothing was disabled
}

TEST_F(ShadowTest, BusyCodeTakesThreeAttemptsWithPauses) {
  // Only three answers are scripted and a fourth run would succeed, so the failed result also
  // proves that there was no fourth attempt.
  for (int i = 0; i < 3; ++i) win.createAnswers.push_back({"RC=9\r\n", std::nullopt});
  ShadowCopies sc = make();
  std::optional<Result<ShadowBegin>> result;
  // BeginShadowCopy blocks in its pauses, so it runs on a thread of its own while the test moves
  // the clock. The result may be read only after join.
  std::thread t([&] { result.emplace(sc.BeginShadowCopy("C:\\Data", log)); });
  // The pause follows each busy attempt, the last one included: three runs and three pauses pass
  // before the error comes back.
  for (int pause = 1; pause <= 3; ++pause) {
    ASSERT_TRUE(clock.AwaitWaiters(1)) << "pause " << pause;
    EXPECT_EQ(win.createRuns, pause);
    clock.Advance(std::chrono::seconds(14));
    EXPECT_EQ(clock.Waiters(), 1);  // still waiting out the 15 seconds
    clock.Advance(std::chrono::seconds(1));
  }
  t.join();
  EXPECT_EQ(win.createRuns, 3);
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error().As<CopyFailure>()->text,
            "Shadow copy (VSS) could not be created: code 9 (another shadow copy operation is "
            "already in progress).");
  EXPECT_TRUE(log.Contains("  VSS: creating a shadow copy of C: failed: rc=9 err=<nil> "
                           "output=\"RC=9\""));
}

TEST_F(ShadowTest, CreationFailures) {
  const std::string id = guid(5);
  // Longer than the 300 characters that are kept, so the last case shows the cut.
  const std::string longOut(400, 'x');
  struct Case {
    const char* name;
    std::string out;
    std::optional<Error> err;
    std::string text;
  } cases[] = {
      {"code 0 without DEV", "RC=0\nID=" + id + "\n", std::nullopt,
       "Shadow copy (VSS) could not be created: code 0."},
      {"code 4", "RC=4\n", std::nullopt,
       "Shadow copy (VSS) could not be created: code 4 (the volume is not supported)."},
      {"no code, output", "  Exception calling \"Create\"  \n", Error("exit status 1"),
       "Shadow copy (VSS) could not be created: Exception calling \"Create\"."},
      {"no code, no output", "", Error("exec: powershell.exe: file not found"),
       "Shadow copy (VSS) could not be created: exec: powershell.exe: file not found."},
      {"long output", longOut, std::nullopt,
       "Shadow copy (VSS) could not be created: " + longOut.substr(0, 300) + "."},
  };
  // The cases show what the message is built from: a code that was read comes first, then the
  // trimmed output, and the runner's error only when there is no output.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    win.createAnswers = {{c.out, c.err}};
    ShadowCopies sc = make();
    auto r = sc.BeginShadowCopy("C:\\Data", log);
    ASSERT_FALSE(r.ok());
    ASSERT_NE(r.error().As<CopyFailure>(), nullptr);
    EXPECT_EQ(r.error().As<CopyFailure>()->text, c.text);
    // Unlike busy code 9, these failures are not tried again. The count is reset below because all
    // cases share one fake.
    EXPECT_EQ(win.createRuns, 1);
    win.createRuns = 0;
    EXPECT_TRUE(win.machine.shadows.empty());  // a snapshot it got was deleted
    EXPECT_FALSE(stateFileExists());
    EXPECT_EQ(sc.ActiveCount(), 0);
  }
}

TEST_F(ShadowTest, LinkFailureDeletesTheSnapshotAndRestoresServices) {
  disableServices();
  win.linkError = Error("A required privilege is not held by the client.");
  ShadowCopies sc = make();
  auto r = sc.BeginShadowCopy("C:\\Data", log);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().As<CopyFailure>()->text,
            "Shadow copy (VSS) could not be created: A required privilege is not held by the "
            "client..");
  EXPECT_TRUE(log.Contains("  VSS: cannot create a link to the shadow copy: A required"));
  // When the link fails, the snapshot already exists and both services are already enabled, so the
  // failure path has to undo both before it returns.
  EXPECT_TRUE(win.machine.shadows.empty());
  EXPECT_EQ(win.machine.startType.at("VSS"), kServiceDisabled);
  EXPECT_EQ(win.machine.startType.at("swprv"), kServiceDisabled);
  EXPECT_FALSE(stateFileExists());
}

TEST_F(ShadowTest, DisabledServicesAreEnabledForTheCopyAndPutBack) {
  disableServices();
  win.machine.running["VSS"] = false;
  ShadowCopies sc = make();
  auto r = sc.BeginShadowCopy("C:\\Data", log);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(win.machine.startType.at("VSS"), kServiceManual);
  EXPECT_EQ(win.machine.startType.at("swprv"), kServiceManual);
  // The file keeps the start types from before the change. Saving the current Manual value would
  // lose what has to be restored.
  EXPECT_EQ(stateOnDisk().services,
            (std::map<std::string, int>{{"VSS", kServiceDisabled}, {"swprv", kServiceDisabled}}));
  EXPECT_TRUE(log.Contains("  VSS: service VSS was disabled, temporarily set to Manual"));
  win.machine.running["VSS"] = true;  // Windows started it on demand
  r->shadow.End(log);
  EXPECT_EQ(win.machine.startType.at("VSS"), kServiceDisabled);
  EXPECT_EQ(win.machine.startType.at("swprv"), kServiceDisabled);
  // Restoring the start type does not end a running service, so End has to stop it as well.
  EXPECT_FALSE(win.machine.running["VSS"]);
  EXPECT_TRUE(log.Contains("  VSS: service VSS restored to Disabled"));
  EXPECT_FALSE(stateFileExists());
}

TEST_F(ShadowTest, ServiceLockedByPolicyGivesTheServiceText) {
  win.machine.startType["VSS"] = kServiceDisabled;
  win.lockedServices = {"VSS"};
  win.createAnswers = {{"Exception: the service cannot be started", Error("exit status 1")}};
  ShadowCopies sc = make();
  auto r = sc.BeginShadowCopy("C:\\Data", log);
  ASSERT_FALSE(r.ok());
  // The PowerShell output alone would give the general creation error. Because a service stayed
  // disabled, the text that names the real cause replaces it.
  EXPECT_EQ(r.error().As<CopyFailure>()->text, kShadowServiceDisabledText);
  EXPECT_TRUE(log.Contains("  VSS: service VSS is disabled and could not be set to Manual: "
                           "Access is denied."));
  EXPECT_FALSE(stateFileExists());  // recorded, then dropped again
}

// Neither an uninstalled service nor a refused service manager ends the copy. The creation is
// tried anyway and decides the outcome.
TEST_F(ShadowTest, ServiceManagerProblemsAreOnlyLogged) {
  win.machine.startType.erase("swprv");
  ShadowCopies sc = make();
  auto r = sc.BeginShadowCopy("C:\\Data", log);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(log.Contains("  VSS: service swprv: The specified service does not exist"));
  r->shadow.End(log);
  win.scmOpens = false;
  auto again = sc.BeginShadowCopy("C:\\Data", log);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(log.Contains("  VSS: cannot open the service manager: Access is denied."));
  again->shadow.End(log);
}

TEST_F(ShadowTest, TwoCopiesEnableServicesOnceAndRestoreAfterTheLast) {
  disableServices();
  ShadowCopies sc = make();
  auto a = sc.BeginShadowCopy("C:\\A", log);
  auto b = sc.BeginShadowCopy("C:\\B", log);
  ASSERT_TRUE(a.ok() && b.ok());
  // One change for each of the two services, both made by the first copy. The second finds them
  // enabled and adds none.
  EXPECT_EQ(win.startTypeChanges, 2);
  a->shadow.End(log);
  EXPECT_EQ(win.machine.startType.at("VSS"), kServiceManual);
  // The first End removes only its own entries and leaves the services alone, since the other copy
  // still needs them.
  EXPECT_EQ(stateOnDisk().shadows, std::vector<std::string>{b->shadow.id});
  b->shadow.End(log);
  EXPECT_EQ(win.machine.startType.at("VSS"), kServiceDisabled);
  EXPECT_EQ(win.startTypeChanges, 4);
  EXPECT_FALSE(stateFileExists());
}

TEST_F(ShadowTest, ExistsCountsDoubtAsExisting) {
  ShadowCopies sc = make();
  // Built by hand and never added to the machine: Exists only needs the id and the owner pointer,
  // and the answers are scripted.
  shadowCopy s{guid(1), "L", "C:", "C:\\x", &sc};
  win.existsAnswer = {"NO\r\n", std::nullopt};
  EXPECT_FALSE(s.Exists(log));
  win.existsAnswer = {"YES\r\n", std::nullopt};
  EXPECT_TRUE(s.Exists(log));
  // A NO from a run that also failed is not believed.
  win.existsAnswer = {"NO", Error("signal: killed")};
  EXPECT_TRUE(s.Exists(log));
  // A failing WMI query: PowerShell's error text quotes the script, 'NO' and all.
  const std::string wmiError =
      "Get-WmiObject : Access denied\r\nAt line:1 char:36\r\n+ ... if (Get-WmiObject "
      "Win32_ShadowCopy -Filter \"ID='{X}'\") { 'YES' } else { 'NO' }\r\n";
  win.existsAnswer = {wmiError, Error("exit status 1")};
  EXPECT_TRUE(s.Exists(log));
  // Even without an error the output must be NO as a whole once trimmed. Searching for the word
  // would match the quoted script and report a live snapshot as lost.
  win.existsAnswer = {wmiError, std::nullopt};
  EXPECT_TRUE(s.Exists(log));
  win.existsAnswer = {"\r\n  NO  \r\n", std::nullopt};
  EXPECT_FALSE(s.Exists(log));
  EXPECT_EQ(win.existsRuns, 6);
}

TEST_F(ShadowTest, UndeletableSnapshotStaysListedForTheNextStart) {
  ShadowCopies sc = make();
  auto r = sc.BeginShadowCopy("C:\\Data", log);
  ASSERT_TRUE(r.ok());
  win.deleteWorks = false;
  r->shadow.End(log);
  EXPECT_TRUE(log.Contains("  VSS: shadow copy " + r->shadow.id +
                           " could not be deleted now (will be retried at the next agent start)"));
  // The link was removed although the deletion failed, so only the snapshot id stays in the file.
  EXPECT_EQ(stateOnDisk().shadows, std::vector<std::string>{r->shadow.id});
  EXPECT_TRUE(stateOnDisk().links.empty());
  EXPECT_TRUE(win.machine.links.empty());

  ShadowCopies next = make();  // the next start, still failing
  next.CleanupShadowCopyLeftovers(log);
  EXPECT_TRUE(log.Contains("  VSS: shadow copy " + r->shadow.id + " could not be deleted: "));
  EXPECT_EQ(stateOnDisk().shadows, std::vector<std::string>{r->shadow.id});

  win.deleteWorks = true;
  make().CleanupShadowCopyLeftovers(log);
  EXPECT_TRUE(log.Contains("  VSS: leftover shadow copy " + r->shadow.id + " deleted"));
  EXPECT_TRUE(win.machine.shadows.empty());
  EXPECT_FALSE(stateFileExists());
}

TEST_F(ShadowTest, CleanupWithNothingLeftDoesNothing) {
  make().CleanupShadowCopyLeftovers(log);
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_TRUE(win.programs.empty());
}

// A crash before any step of a whole copy (services enabled, snapshot, link, end) leaves a
// state file from which the next start undoes everything.
TEST_F(ShadowTest, CrashAtEveryStepIsUndoneAtTheNextStart) {
  disableServices();
  win.machine.running = {{"VSS", false}, {"swprv", false}};
  // The machine before the copy began is what each replayed crash has to get back to.
  const Machine before = win.machine;
  {
    ShadowCopies sc = make();
    auto r = sc.BeginShadowCopy("C:\\Data", log);
    ASSERT_TRUE(r.ok());
    win.machine.running["VSS"] = true;
    r->shadow.End(log);
  }
  const std::vector<FakeWindows::Moment> moments = win.moments;
  ASSERT_GE(moments.size(), 7u);  // 2 services, create, link, unlink, delete, 2 restores...
  for (size_t i = 0; i < moments.size(); ++i) {
    SCOPED_TRACE(fmt::format("crash before step {}: {}", i, moments[i].stateText));
    TempDir d2;
    const std::string base2 = d2.Sub("cvvss");
    // Each crash gets a fresh machine and directory, so one replay cannot repair or spoil the
    // next.
    FakeWindows after(paths::Join(base2, "vss-state.json"));
    after.machine = moments[i].machine;
    // Without recorded text no file is written, because an empty file would be a different
    // situation from a missing one.
    if (!moments[i].stateText.empty()) {
      TempDir::WriteFileAt(paths::Join(base2, "vss-state.json"), moments[i].stateText);
    }
    FakeClock c2;
    RecordingLog log2;
    // This object took no part in the copy, so the state file is all it has to work from. A step
    // that was not written down before it was made would show up as a difference below.
    ShadowCopies(after, after, c2, base2).CleanupShadowCopyLeftovers(log2);
    Machine expect = before;
    expect.running = after.machine.running;  // a service never started stays as it was
    EXPECT_EQ(after.machine.shadows, expect.shadows);
    EXPECT_EQ(after.machine.links, expect.links);
    EXPECT_EQ(after.machine.startType, expect.startType);
    EXPECT_FALSE(after.machine.running["VSS"]);
    EXPECT_FALSE(PathExists(paths::Join(base2, "vss-state.json")));
  }
}

}  // namespace
}  // namespace cvagent::archives
