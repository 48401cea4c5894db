// The installer's own steps that Windows Installer tables cannot express: write cvagent.cfg
// from the SERVER, APIKEY and FINGERPRINT properties when none exists, take it back when
// the installation is rolled back, and set the service's recovery actions.
//
// PrepareConfig runs immediately (it may read properties and stop the installation with a
// message); it hands its findings to the deferred steps, which run as the local system
// account, through CustomActionData. Every value travels hex-encoded, so no character of a
// value can split the data or start a new configuration line.

// clang-format off
#include <windows.h>
#include <msi.h>
#include <msiquery.h>
#include <sddl.h>
#include <winsvc.h>
// clang-format on

#include <cwctype>
#include <string>
#include <vector>

namespace {

constexpr const wchar_t* kServiceName = L"CorvaneAgent";
constexpr const wchar_t* kConfigName = L"cvagent.cfg";
constexpr const wchar_t* kSampleName = L"cvagent.cfg.sample";
// Administrators and the local system account only; nothing inherited from Program Files
// (where every user may read). The file holds the agent's secret.
constexpr const wchar_t* kConfigSddl = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";

std::wstring getProperty(MSIHANDLE h, const wchar_t* name) {
  DWORD size = 0;
  wchar_t empty[1] = L"";
  UINT rc = MsiGetPropertyW(h, name, empty, &size);
  if (rc != ERROR_MORE_DATA && rc != ERROR_SUCCESS) return L"";
  std::vector<wchar_t> buf(size + 1);
  size = static_cast<DWORD>(buf.size());
  if (MsiGetPropertyW(h, name, buf.data(), &size) != ERROR_SUCCESS) return L"";
  return std::wstring(buf.data(), size);
}

// One line in the installation log (and, for errors, in the message the user sees).
void message(MSIHANDLE h, INSTALLMESSAGE kind, const std::wstring& text) {
  MSIHANDLE rec = MsiCreateRecord(1);
  if (rec == 0) return;
  MsiRecordSetStringW(rec, 0, L"[1]");
  MsiRecordSetStringW(rec, 1, text.c_str());
  MsiProcessMessage(h, kind, rec);
  MsiCloseHandle(rec);
}

void info(MSIHANDLE h, const std::wstring& text) {
  message(h, INSTALLMESSAGE_INFO, L"Corvane Agent setup: " + text);
}

UINT fail(MSIHANDLE h, const std::wstring& text) {
  message(h, INSTALLMESSAGE(INSTALLMESSAGE_ERROR | MB_OK | MB_ICONERROR), text);
  return ERROR_INSTALL_FAILURE;
}

std::string toUtf8(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string out(n > 0 ? n : 0, '\0');
  if (n > 0) {
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                        nullptr);
  }
  return out;
}

std::wstring fromUtf8(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(n > 0 ? n : 0, L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::wstring hexEncode(const std::wstring& w) {
  static const wchar_t* digits = L"0123456789abcdef";
  std::wstring out;
  for (unsigned char c : toUtf8(w)) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

bool hexDecode(const std::wstring& hex, std::wstring& out) {
  if (hex.size() % 2 != 0) return false;
  auto val = [](wchar_t c) -> int {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    return -1;
  };
  std::string bytes;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = val(hex[i]), lo = val(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes += static_cast<char>(hi * 16 + lo);
  }
  out = fromUtf8(bytes);
  return true;
}

std::vector<std::wstring> splitFields(const std::wstring& data) {
  std::vector<std::wstring> out(1);
  for (wchar_t c : data) {
    if (c == L';') {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

std::wstring joinPath(std::wstring dir, const wchar_t* name) {
  if (!dir.empty() && dir.back() != L'\\') dir += L'\\';
  return dir + name;
}

bool fileExists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The configuration reader strips blanks and quotes at a value's ends and ends a value at
// a line break: such a value would not arrive as given, so it is refused.
std::wstring valueProblem(const wchar_t* prop, const std::wstring& v) {
  for (wchar_t c : v) {
    if (c < 0x20 || c == 0x7f)
      return prop + std::wstring(L" must not hold a line break or a control character.");
  }
  auto edge = [](wchar_t c) {
    return c == L' ' || c == L'"' || c == L'\'' || c == 0xa0 || c == 0x3000;
  };
  if (!v.empty() && (edge(v.front()) || edge(v.back()))) {
    return prop + std::wstring(L" must not start or end with a blank or a quote.");
  }
  return L"";
}

bool isFingerprint(const std::wstring& v) {
  int hex = 0;
  for (wchar_t c : v) {
    if (c == L':') continue;
    if (!iswxdigit(c)) return false;
    ++hex;
  }
  return hex == 64;
}

bool readFile(const std::wstring& path, std::string& out) {
  HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  out.clear();
  char buf[8192];
  DWORD got = 0;
  bool ok = true;
  while (true) {
    if (!ReadFile(f, buf, sizeof buf, &got, nullptr)) {
      ok = false;
      break;
    }
    if (got == 0) break;
    out.append(buf, got);
    if (out.size() > (1u << 20)) {
      ok = false;
      break;
    }
  }
  CloseHandle(f);
  return ok;
}

// The sample installed beside the agent, with the three settings filled in: the operator
// finds every other setting documented where it will be changed. Without a readable sample,
// the three settings alone.
std::string configText(const std::wstring& dir, const std::wstring& server,
                       const std::wstring& apiKey, const std::wstring& fingerprint) {
  const std::pair<std::string, std::string> values[] = {
      {"SERVER_URL=", toUtf8(server)},
      {"API_KEY=", toUtf8(apiKey)},
      {"SERVER_CERT_FINGERPRINT=", toUtf8(fingerprint)},
  };
  std::string sample;
  if (!readFile(joinPath(dir, kSampleName), sample)) sample.clear();
  std::string out;
  bool filled[3] = {false, false, false};
  size_t pos = 0;
  while (pos < sample.size()) {
    size_t nl = sample.find('\n', pos);
    std::string line = sample.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? sample.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    for (int i = 0; i < 3; ++i) {
      if (!filled[i] && line.rfind(values[i].first, 0) == 0) {
        line = values[i].first + values[i].second;
        filled[i] = true;
      }
    }
    out += line + "\r\n";
  }
  for (int i = 0; i < 3; ++i) {
    if (!filled[i]) out += values[i].first + values[i].second + "\r\n";
  }
  return out;
}

struct ConfigData {
  std::wstring dir, server, apiKey, fingerprint;
};

bool decodeData(MSIHANDLE h, ConfigData& d) {
  std::vector<std::wstring> f = splitFields(getProperty(h, L"CustomActionData"));
  return f.size() == 4 && hexDecode(f[0], d.dir) && hexDecode(f[1], d.server) &&
         hexDecode(f[2], d.apiKey) && hexDecode(f[3], d.fingerprint) && !d.dir.empty();
}

}  // namespace

extern "C" {

// A setting may be given under the configuration's own key name or under its short name.
struct Setting {
  Setting(const wchar_t* s, const wchar_t* k) : shortName(s), keyName(k) {}
  const wchar_t* shortName;
  const wchar_t* keyName;
  std::wstring value;
  std::wstring givenAs;  // the name it came under, for messages
  bool conflict = false;
};

void readSetting(MSIHANDLE h, Setting& s) {
  const std::wstring a = getProperty(h, s.shortName), b = getProperty(h, s.keyName);
  s.conflict = !a.empty() && !b.empty() && a != b;
  s.value = a.empty() ? b : a;
  s.givenAs = a.empty() ? s.keyName : s.shortName;
}

// Decides whether a configuration is to be written and checks the properties for it.
__declspec(dllexport) UINT __stdcall PrepareConfig(MSIHANDLE h) {
  const std::wstring dir = getProperty(h, L"INSTALLDIR");
  Setting server{L"SERVER", L"SERVER_URL"}, apiKey{L"APIKEY", L"API_KEY"},
      fingerprint{L"FINGERPRINT", L"SERVER_CERT_FINGERPRINT"};
  Setting* settings[] = {&server, &apiKey, &fingerprint};
  for (Setting* s : settings) readSetting(h, *s);
  // From here on only the deferred steps' data carries the key.
  MsiSetPropertyW(h, L"APIKEY", L"");
  MsiSetPropertyW(h, L"API_KEY", L"");
  if (dir.empty()) return fail(h, L"The installation folder is not known.");
  const std::wstring cfg = joinPath(dir, kConfigName);
  if (fileExists(cfg)) {
    info(h, L"keeping the existing " + cfg +
                (server.value.empty() && apiKey.value.empty() && fingerprint.value.empty()
                     ? L""
                     : L"; SERVER, APIKEY and FINGERPRINT are not applied to it"));
    MsiSetPropertyW(h, L"CvWriteConfig", L"");
    MsiSetPropertyW(h, L"CvRemoveConfig", L"");
    return ERROR_SUCCESS;
  }
  for (Setting* s : settings) {
    if (s->conflict) {
      return fail(h, std::wstring(s->shortName) + L" and " + s->keyName +
                         L" are both given and differ: give one of them.");
    }
  }
  if (server.value.empty() || apiKey.value.empty()) {
    return fail(h, L"There is no " + cfg +
                       L" yet: give the server's address and the agent's API key, for example "
                       L"msiexec /i cvagent.msi SERVER=https://backup.example.com APIKEY=... "
                       L"(and FINGERPRINT=<SHA-256 of the server's certificate>; or SERVER_URL, "
                       L"API_KEY and SERVER_CERT_FINGERPRINT, as in cvagent.cfg).");
  }
  for (Setting* s : settings) {
    std::wstring problem = valueProblem(s->givenAs.c_str(), s->value);
    if (!problem.empty()) return fail(h, problem);
  }
  if (!fingerprint.value.empty() && !isFingerprint(fingerprint.value)) {
    return fail(h, fingerprint.givenAs +
                       L" must be the SHA-256 of the server's certificate: 64 hex digits, colons "
                       L"allowed.");
  }
  const std::wstring data = hexEncode(dir) + L";" + hexEncode(server.value) + L";" +
                            hexEncode(apiKey.value) + L";" + hexEncode(fingerprint.value);
  MsiSetPropertyW(h, L"CvWriteConfig", data.c_str());
  MsiSetPropertyW(h, L"CvRemoveConfig", data.c_str());
  info(h, L"writing " + cfg);
  return ERROR_SUCCESS;
}

// Writes cvagent.cfg under its private DACL in a new file, then moves it in place only if
// still no configuration is there: a configuration that appeared meanwhile is never
// replaced.
__declspec(dllexport) UINT __stdcall CvWriteConfig(MSIHANDLE h) {
  ConfigData d;
  if (!decodeData(h, d)) return ERROR_SUCCESS;  // nothing to write
  const std::wstring cfg = joinPath(d.dir, kConfigName);
  const std::string text = configText(d.dir, d.server, d.apiKey, d.fingerprint);

  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kConfigSddl, SDDL_REVISION_1, &sd,
                                                            nullptr)) {
    return fail(h, L"Could not prepare the access rights for " + cfg + L".");
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  const std::wstring tmp = cfg + L"." + std::to_wstring(GetCurrentProcessId()) + L"-" +
                           std::to_wstring(GetTickCount64()) + L".new";
  HANDLE f =
      CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  LocalFree(sd);
  if (f == INVALID_HANDLE_VALUE) return fail(h, L"Could not create " + tmp + L".");
  DWORD wrote = 0;
  const bool ok = WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr) &&
                  wrote == text.size() && FlushFileBuffers(f);
  CloseHandle(f);
  if (!ok) {
    DeleteFileW(tmp.c_str());
    return fail(h, L"Could not write " + tmp + L".");
  }
  if (!MoveFileExW(tmp.c_str(), cfg.c_str(), MOVEFILE_WRITE_THROUGH)) {
    const DWORD err = GetLastError();
    DeleteFileW(tmp.c_str());
    if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) {
      info(h, L"keeping " + cfg + L", which appeared during the installation");
      return ERROR_SUCCESS;
    }
    return fail(h, L"Could not put " + cfg + L" in place.");
  }
  info(h, L"wrote " + cfg);
  return ERROR_SUCCESS;
}

// Rollback of CvWriteConfig: removes the configuration only when it carries the three
// settings this installation wrote, so an operator's own file is never taken. (The sample
// it was made from may already be gone by then.)
__declspec(dllexport) UINT __stdcall CvRemoveConfig(MSIHANDLE h) {
  ConfigData d;
  if (!decodeData(h, d)) return ERROR_SUCCESS;
  const std::wstring cfg = joinPath(d.dir, kConfigName);
  std::string have;
  if (!readFile(cfg, have)) return ERROR_SUCCESS;
  const std::string want[] = {"SERVER_URL=" + toUtf8(d.server), "API_KEY=" + toUtf8(d.apiKey),
                              "SERVER_CERT_FINGERPRINT=" + toUtf8(d.fingerprint)};
  for (const std::string& line : want) {
    if (have.find("\n" + line + "\r\n") == std::string::npos && have.rfind(line + "\r\n", 0) != 0) {
      return ERROR_SUCCESS;
    }
  }
  DeleteFileW(cfg.c_str());
  info(h, L"removed " + cfg);
  return ERROR_SUCCESS;
}

// Restart 5 seconds after each of the first three failures, count afresh after a day, and
// count a stop with an error as a failure. Like the agent's own install command, a failure
// here is reported and does not undo the installation. The service's program path is put in
// quotes when it holds a blank (C:\Program Files\...), so Windows never tries C:\Program.exe.
__declspec(dllexport) UINT __stdcall CvSetRecovery(MSIHANDLE h) {
  SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE s =
      m ? OpenServiceW(m, kServiceName, SERVICE_CHANGE_CONFIG | SERVICE_QUERY_CONFIG) : nullptr;
  if (s == nullptr) {
    const DWORD err = GetLastError();
    if (m) CloseServiceHandle(m);
    return fail(
        h, L"The CorvaneAgent service cannot be opened (error " + std::to_wstring(err) + L").");
  }
  DWORD need = 0;
  QueryServiceConfigW(s, nullptr, 0, &need);
  std::vector<unsigned char> buf(need ? need : 1);
  auto* qc = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  UINT rc = ERROR_SUCCESS;
  if (need == 0 || !QueryServiceConfigW(s, qc, need, &need)) {
    rc = fail(h, L"The CorvaneAgent service's settings cannot be read (error " +
                     std::to_wstring(GetLastError()) + L").");
  } else {
    const std::wstring image = qc->lpBinaryPathName ? qc->lpBinaryPathName : L"";
    if (image.find(L' ') != std::wstring::npos && image.front() != L'"') {
      const std::wstring quoted = L"\"" + image + L"\"";
      if (!ChangeServiceConfigW(s, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                quoted.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr)) {
        rc = fail(h, L"The CorvaneAgent service's program path cannot be quoted (error " +
                         std::to_wstring(GetLastError()) + L").");
      }
    }
  }
  if (rc == ERROR_SUCCESS) {
    SC_ACTION actions[3];
    for (SC_ACTION& a : actions) {
      a.Type = SC_ACTION_RESTART;
      a.Delay = 5000;
    }
    SERVICE_FAILURE_ACTIONSW fa{};
    fa.dwResetPeriod = 86400;
    fa.cActions = 3;
    fa.lpsaActions = actions;
    SERVICE_FAILURE_ACTIONS_FLAG flag{};
    flag.fFailureActionsOnNonCrashFailures = TRUE;
    if (!ChangeServiceConfig2W(s, SERVICE_CONFIG_FAILURE_ACTIONS, &fa)) {
      info(h,
           L"the service is installed, but configuring automatic restart on failure failed "
           L"(error " +
               std::to_wstring(GetLastError()) + L")");
    } else if (!ChangeServiceConfig2W(s, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag)) {
      info(h,
           L"the service restarts after a crash, but counting a stop with an error as a "
           L"failure could not be set (error " +
               std::to_wstring(GetLastError()) + L")");
    } else {
      info(h, L"recovery actions set");
    }
  }
  CloseServiceHandle(s);
  CloseServiceHandle(m);
  return rc;
}

// Right after the deferred steps have taken their data into the installation script, the
// properties that carried the API key are emptied, so the property list at the end of a log
// holds none of it even where the hidden list is not honoured.
__declspec(dllexport) UINT __stdcall CvForget(MSIHANDLE h) {
  for (const wchar_t* name : {L"APIKEY", L"API_KEY", L"CvWriteConfig", L"CvRemoveConfig"}) {
    MsiSetPropertyW(h, name, L"");
  }
  return ERROR_SUCCESS;
}

}  // extern "C"
