/*
 * Builds connection strings for two driver families and rewrites SQL and message text, working on
 * strings alone with no state kept between calls. Both builders take the same path: refuse NUL
 * characters, join host and instance, quote the values by the driver's own rule, then append the
 * key=value pairs. The statement and message functions are separate from them, and each scans its
 * input once from left to right.
 */
#include <fmt/format.h>

#include <cctype>

#include "common/gotext.h"
#include "sqlserver/odbc.h"

namespace cvagent::sqlserver {

namespace {

// Both builders call this before quoting anything. A std::string can hold a NUL, but C code
// reading the finished string up to its terminator would stop there and lose the later keys. The
// error names the field and never its value, so no password is shown.
Status refuseNul(const ConnSpec& spec) {
  const std::pair<const char*, const std::string*> fields[] = {{"host", &spec.host},
                                                               {"instance", &spec.instance},
                                                               {"login", &spec.login},
                                                               {"password", &spec.password}};
  for (const auto& [name, value] : fields) {
    if (value->find('\0') != std::string::npos) {
      return Error(fmt::format("the SQL Server {} contains a NUL character", name));
    }
  }
  return {};
}

// FreeTDS 1.3 reads a braced value up to the first "}" that a ";" follows and knows no
// escape for "}", so a value is braced only when it must be and "}" is refused.
Result<std::string> freeTdsValue(const char* name, const std::string& value) {
  if (value.find('}') != std::string::npos) {
    return Error(fmt::format(
        "the SQL Server {} contains \"}}\", which the FreeTDS driver of the Linux build cannot "
        "pass on; use a {} without it",
        name, name));
  }
  // "a;b" becomes "{a;b}", while "a{b" stays bare because only a leading "{" counts. An empty
  // value also stays bare.
  if (value.find(';') != std::string::npos || (!value.empty() && value[0] == '{')) {
    return "{" + value + "}";
  }
  return value;
}

}  // namespace

// "a}b" becomes "{a}}b}", and an empty value becomes "{}".
std::string odbcBrace(const std::string& value) {
  std::string out = "{";
  for (char c : value) {
    out += c;
    if (c == '}') out += '}';
  }
  return out + "}";
}

Result<std::string> freeTdsConnString(const ConnSpec& spec) {
  if (Status st = refuseNul(spec); !st) return st.error();
  if (spec.authMode == "windows") {
    return Error(
        "Windows authentication is not available in the Linux build of the agent; use a SQL "
        "Server login");
  }
  // An instance of nothing but spaces counts as none, so the port is still used.
  const std::string inst = TrimSpace(spec.instance);
  // Host and instance are quoted as one value, since braces must enclose the whole
  // "host\instance". A "}" in the instance is therefore reported under "host".
  auto server = freeTdsValue("host", inst.empty() ? spec.host : spec.host + "\\" + inst);
  if (!server) return server.error();
  auto login = freeTdsValue("login", spec.login);
  if (!login) return login.error();
  auto password = freeTdsValue("password", spec.password);
  if (!password) return password.error();
  std::string s = "Driver=FreeTDS;Server=" + *server + ";";
  // A named instance wins over the port: host "db" with port 1433 gives "Server=db;Port=1433;",
  // but with instance "X" it gives "Server=db\X;" and no Port.
  if (inst.empty() && spec.port > 0) s += "Port=" + std::to_string(spec.port) + ";";
  s += "Database=master;UID=" + *login + ";PWD=" + *password + ";APP=Corvane;";
  // FreeTDS encrypts with "require" and checks no certificate unless given a CA file.
  s += "Encryption=require;TDS_Version=7.4;";
  return s;
}

Result<std::string> msDriverConnString(const ConnSpec& spec, const std::string& driver) {
  if (Status st = refuseNul(spec); !st) return st.error();
  const std::string inst = TrimSpace(spec.instance);
  std::string server;
  if (!inst.empty()) {
    server = spec.host + "\\" + inst;
  } else if (spec.port > 0) {
    // Here the port is part of the server value, as in "tcp:db,1433", not a key of its own.
    server = "tcp:" + spec.host + "," + std::to_string(spec.port);
  } else {
    server = spec.host;
  }
  std::string s = "Driver=" + odbcBrace(driver) + ";Server=" + odbcBrace(server);
  s += ";Database=" + odbcBrace("master") + ";APP=" + odbcBrace("Corvane");
  s += ";Encrypt=" + odbcBrace("yes") + ";TrustServerCertificate=" + odbcBrace("yes");
  // Login and password are left out in this mode, even when the spec holds them.
  if (spec.authMode == "windows") {
    s += ";Trusted_Connection=" + odbcBrace("yes");
  } else {
    s += ";UID=" + odbcBrace(spec.login) + ";PWD=" + odbcBrace(spec.password);
  }
  return s;
}

std::string pickMsDriver(const std::vector<std::string>& installed) {
  // The outer loop runs over the preferences, so the order of `installed` does not matter. Names
  // must match exactly.
  for (const char* want :
       {"ODBC Driver 18 for SQL Server", "ODBC Driver 17 for SQL Server", "SQL Server"}) {
    for (const auto& d : installed) {
      if (d == want) return d;
    }
  }
  return "";
}

Result<Positional> toPositional(const std::string& statement, const SqlParams& params) {
  Positional out;
  // The character that closes the current quoted part, or 0 outside quotes.
  char quote = 0;
  for (size_t i = 0; i < statement.size(); ++i) {
    char c = statement[i];
    if (quote != 0) {
      out.statement += c;
      // Inside [...] a doubled "]" is one character of the name.
      if (c == ']' && quote == ']' && i + 1 < statement.size() && statement[i + 1] == ']') {
        out.statement += statement[++i];
      } else if (c == quote) {
        // A doubled '' needs no special case: the first closes the text and the second reopens it
        // at once. "]" cannot reopen a name, hence the check above.
        quote = 0;
      }
      continue;
    }
    if (c == '\'' || c == '"' || c == '[') {
      quote = c == '[' ? ']' : c;
      out.statement += c;
      continue;
    }
    if (c == '@' && i + 1 < statement.size() &&
        (statement[i + 1] == 'p' || statement[i + 1] == 'P')) {
      size_t j = i + 2;
      while (j < statement.size() && std::isdigit(static_cast<unsigned char>(statement[j]))) ++j;
      // "@p1x" and "@p1_" are other names and stay as they are. All digits are taken first, so
      // "@p12" is never read as "@p1" and a "2".
      bool wordEnds =
          j == statement.size() ||
          !(std::isalnum(static_cast<unsigned char>(statement[j])) || statement[j] == '_');
      if (j > i + 2 && wordEnds) {
        size_t n = std::stoul(statement.substr(i + 2, j - i - 2));
        // Markers count from 1, so 0 must be refused before n - 1 is used as an index.
        if (n == 0 || n > params.size()) {
          return Error(
              fmt::format("statement names @p{} but has {} parameter(s)", n, params.size()));
        }
        // One entry per marker, repeats included: "@p2 @p1 @p2" with {a, b} gives "? ? ?" and {b,
        // a, b}.
        out.params.push_back(params[n - 1]);
        out.statement += '?';
        // The loop's own ++i then lands on j, the first character after the marker.
        i = j - 1;
        continue;
      }
    }
    out.statement += c;
  }
  return out;
}

std::string stripDriverPrefixes(const std::string& message) {
  size_t i = 0;
  // Stops at the first character that is not "[", so bracketed names later in the message survive:
  // "[A][B] Bad [x]" gives "Bad [x]". An unclosed "[" is kept too.
  while (i < message.size() && message[i] == '[') {
    size_t end = message.find(']', i);
    if (end == std::string::npos) break;
    i = end + 1;
  }
  return TrimSpace(message.substr(i));
}

}  // namespace cvagent::sqlserver
