// The SQL Server client over ODBC (unixODBC with FreeTDS, or Windows' own driver manager).
// Texts cross the driver boundary as UTF-16; every statement runs under a watchdog that
// cancels it at its time limit, and signing in runs on a helper thread that is abandoned
// when the driver overruns its own login limit.
#ifdef _WIN32
#include <windows.h>
#endif
#include <fmt/format.h>
#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/background.h"
#include "common/cleanup.h"
#include "common/gotext.h"
#include "sqlserver/odbc.h"
#include "sqlserver/sqlclient.h"

namespace cvagent::sqlserver {

namespace {

using WStr = std::basic_string<SQLWCHAR>;

// Decodes UTF-8 into UTF-16 units. A byte that starts no sequence, or a sequence cut short by the
// end of the text, becomes U+FFFD and the loop moves on by one byte, so it cannot stall or read
// past the end.
WStr toW(const std::string& s) {
  WStr out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 6 && i + 1 < s.size()) {
      cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
      len = 2;
    } else if ((c >> 4) == 14 && i + 2 < s.size()) {
      cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
      len = 3;
    } else if ((c >> 3) == 30 && i + 3 < s.size()) {
      cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) |
           (s[i + 3] & 0x3F);
      len = 4;
    }
    i += len;
    // Code points above U+FFFF need two units. For U+1F600 the remainder is 0xF600: its upper ten
    // bits 0x3D give 0xD83D and its lower ten bits 0x200 give 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<SQLWCHAR>(0xD800 + (cp >> 10));
      out += static_cast<SQLWCHAR>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<SQLWCHAR>(cp);
    }
  }
  return out;
}

// The reverse of toW. The length is explicit because driver buffers are not cut at a terminator
// here. The units 0xD83D 0xDE00 combine into U+1F600 and leave as the bytes F0 9F 98 80.
std::string fromW(const SQLWCHAR* w, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    uint32_t cp = w[i];
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < n && w[i + 1] >= 0xDC00 && w[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (w[i + 1] - 0xDC00);
      // The second half of the pair is already used, so it must be skipped or it would be read
      // again as a lone surrogate.
      ++i;
    } else if (cp >= 0xD800 && cp < 0xE000) {
      // A surrogate without its partner has no valid UTF-8 form, so U+FFFD takes its place.
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

bool succeeded(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// One diagnostic record in UTF-8: the five-character SQLSTATE, the native error number and the
// message without its driver prefixes. linkLost and diagError judge a failure by the first two.
struct Diag {
  std::string state;
  int64_t native = 0;
  std::string text;
};

// Collects the diagnostic records of a handle, in driver order. The next ODBC call on the same
// handle discards them, so this has to run right after the call that failed. Record numbers start
// at 1, and the loop stops at the first number without a record, or after 63.
std::vector<Diag> readDiag(SQLSMALLINT type, SQLHANDLE h) {
  std::vector<Diag> out;
  for (SQLSMALLINT i = 1; i < 64; ++i) {
    SQLWCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    std::vector<SQLWCHAR> msg(1024);
    SQLRETURN rc = SQLGetDiagRecW(type, h, i, state, &native, msg.data(),
                                  static_cast<SQLSMALLINT>(msg.size()), &len);
    // SUCCESS_WITH_INFO here means the message did not fit. The driver reports the full length
    // without the terminator, so a message of 3000 units gets a buffer of 3001 and the same record
    // is read again.
    if (rc == SQL_SUCCESS_WITH_INFO && len >= static_cast<SQLSMALLINT>(msg.size())) {
      msg.resize(static_cast<size_t>(len) + 1);
      rc = SQLGetDiagRecW(type, h, i, state, &native, msg.data(),
                          static_cast<SQLSMALLINT>(msg.size()), &len);
    }
    if (!succeeded(rc)) break;
    size_t n = std::min<size_t>(static_cast<size_t>(std::max<SQLSMALLINT>(len, 0)), msg.size());
    out.push_back({fromW(state, 5), native, stripDriverPrefixes(fromW(msg.data(), n))});
  }
  return out;
}

// A record that says the link to the server broke: an 08xxx state, or FreeTDS's own
// numbers for a failed read, a failed write and the server ending the stream.
bool linkLost(const Diag& d) {
  return d.state.rfind("08", 0) == 0 || d.native == 20004 || d.native == 20006 || d.native == 20017;
}

// The request's failure as the rest of the agent sees it. Informational records (state
// 01xxx: progress, changed context) are left out when there is a real error. `broken` is set
// when the connection must not be used again.
Error diagError(const std::vector<Diag>& diag, const std::string& fallback, bool* broken) {
  // Pointers into `diag`, which outlives them. When there is nothing but informational records,
  // they are all kept, so that the error still says something.
  std::vector<const Diag*> keep;
  for (const auto& d : diag) {
    if (d.state.rfind("01", 0) != 0) keep.push_back(&d);
  }
  if (keep.empty()) {
    for (const auto& d : diag) keep.push_back(&d);
  }
  SqlServerError detail;
  std::string text;
  const Diag* prev = nullptr;
  for (const Diag* d : keep) {
    // FreeTDS repeats some records word for word.
    if (prev != nullptr && prev->native == d->native && prev->text == d->text) continue;
    prev = d;
    detail.connectionLost = detail.connectionLost || linkLost(*d);
    // HYT00 is ODBC's timeout state. It makes the connection unfit for reuse but does not count as
    // a lost link, so the error does not claim that the link broke.
    if (broken != nullptr && (linkLost(*d) || d->state == "HYT00")) *broken = true;
    detail.all.push_back({d->native, d->text});
    if (!text.empty()) text += " ";
    text += d->text;
  }
  if (detail.all.empty()) return Error(fallback);
  // The first kept record supplies the number. Records numbered 3201 and 3013 give number 3201, a
  // text with both messages joined by a space, and both entries in `all`.
  detail.number = detail.all.front().number;
  return Error(text, std::move(detail));
}

// Whether the driver has given up on the connection.
bool connectionDead(SQLHDBC dbc) {
  SQLUINTEGER dead = SQL_CD_FALSE;
  SQLRETURN rc = SQLGetConnectAttr(dbc, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr);
  return succeeded(rc) && dead == SQL_CD_TRUE;
}

// Marks a failure on a connection the driver calls dead as a lost link.
void noteDeadConnection(SQLHDBC dbc, Error& failure, bool* broken) {
  if (!connectionDead(dbc)) return;
  *broken = true;
  SqlServerError detail;
  // Starts from the existing detail, so the server's numbers and messages survive when the detail
  // is replaced. An error without one gets a detail with number 0 and no messages.
  if (const auto* d = failure.As<SqlServerError>()) detail = *d;
  if (detail.connectionLost) return;
  detail.connectionLost = true;
  failure.WithDetail(std::move(detail));
}

// One ODBC environment serves the whole process and is not freed. It is created on first use,
// under call_once, so threads arriving together share it. A failed start is remembered: later
// callers get the null handle and the same message without another attempt.
SQLHENV sharedEnv(std::string* err) {
  static std::once_flag once;
  static SQLHENV env = SQL_NULL_HENV;
  static std::string failure;
  std::call_once(once, [] {
    if (!succeeded(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) {
      failure = "cannot start the ODBC driver manager";
      env = SQL_NULL_HENV;
      return;
    }
    // ODBC requires the version to be set before a connection can be allocated from the
    // environment, so it belongs inside the one-time setup.
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  });
  if (env == SQL_NULL_HENV && err != nullptr) *err = failure;
  return env;
}

// The login limit in whole seconds, as the driver wants it. Rounding up and the floor of 1 matter
// because 0 means "no limit" to ODBC. 1500 ms gives 2, zero gives 1 and five minutes give 30.
SQLULEN limitSeconds(Duration limit) {
  auto s = std::chrono::ceil<std::chrono::seconds>(limit).count();
  return static_cast<SQLULEN>(std::clamp<int64_t>(s, 1, 30));
}

// Signs in on a helper thread. If the driver has not finished shortly after the limit, the
// attempt is abandoned and the helper frees the handle when the driver returns.
Result<SQLHDBC> connect(const std::string& connStr, Duration limit) {
  std::string envErr;
  SQLHENV env = sharedEnv(&envErr);
  if (env == SQL_NULL_HENV) return Error(envErr);
  using Connected = Result<SQLHDBC>;
  const SQLULEN secs = limitSeconds(limit);
  // The wait is two seconds longer than the limit, so that the driver can report its own timeout
  // first: with a limit of 5 s the driver is told 5 and the caller waits up to 7. The lambda takes
  // its values by copy because an abandoned attempt can outlive this call and its arguments.
  std::optional<Connected> answer = RunWithDeadline<Connected>(
      SystemClock(), limit + std::chrono::seconds(2),
      [env, secs, wide = toW(connStr)]() mutable -> Connected {
        SQLHDBC dbc = SQL_NULL_HDBC;
        std::optional<Error> error;
        if (!succeeded(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc))) {
          error = Error("cannot allocate an ODBC connection");
          dbc = SQL_NULL_HDBC;
        } else {
          SQLSetConnectAttrW(dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(secs), 0);
          SQLSetConnectAttrW(dbc, SQL_ATTR_CONNECTION_TIMEOUT, reinterpret_cast<SQLPOINTER>(secs),
                             0);
          SQLRETURN rc =
              SQLDriverConnectW(dbc, nullptr, wide.data(), static_cast<SQLSMALLINT>(wide.size()),
                                nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
          if (!succeeded(rc)) {
            // The diagnostics hang on the handle, so they are read before it is freed.
            error =
                diagError(readDiag(SQL_HANDLE_DBC, dbc), "cannot connect to SQL Server", nullptr);
            SQLFreeHandle(SQL_HANDLE_DBC, dbc);
            dbc = SQL_NULL_HDBC;
          }
        }
        // Wipe the copy of the connection string that holds the password.
        std::fill(wide.begin(), wide.end(), SQLWCHAR(0));
        if (error) return *error;
        return dbc;
      },
      Connected(Error("cannot connect to SQL Server")),
      // A sign-in that ends after its waiter gave up is closed again.
      [](Connected& late) {
        if (!late) return;
        SQLDisconnect(*late);
        SQLFreeHandle(SQL_HANDLE_DBC, *late);
      });
  if (!answer) {
    return Error(fmt::format("no answer from SQL Server within {} (login timed out)",
                             FormatDuration(std::chrono::seconds(secs))),
                 TimeoutDetail{});
  }
  return std::move(*answer);
}

// ODBC refuses to free a connection handle that is still connected, hence the order.
void disconnect(SQLHDBC dbc) {
  SQLDisconnect(dbc);
  SQLFreeHandle(SQL_HANDLE_DBC, dbc);
}

// Reads one column of the current row as the variant type nearest to its SQL type. Types without a
// case of their own, such as decimals and dates, arrive as the text the driver makes of them. A
// failed read of an integer or a bit leaves the switch by `break` and reaches the shared error
// return at the end.
Result<SqlValue> readColumn(SQLHSTMT st, SQLUSMALLINT col, SQLSMALLINT type) {
  SQLLEN ind = 0;
  switch (type) {
    case SQL_BIGINT:
    case SQL_INTEGER:
    case SQL_SMALLINT:
    case SQL_TINYINT: {
      SQLBIGINT v = 0;
      SQLRETURN rc = SQLGetData(st, col, SQL_C_SBIGINT, &v, sizeof v, &ind);
      if (!succeeded(rc)) break;
      if (ind == SQL_NULL_DATA) return SqlValue(std::monostate{});
      return SqlValue(static_cast<int64_t>(v));
    }
    case SQL_BIT: {
      unsigned char v = 0;
      SQLRETURN rc = SQLGetData(st, col, SQL_C_BIT, &v, sizeof v, &ind);
      if (!succeeded(rc)) break;
      if (ind == SQL_NULL_DATA) return SqlValue(std::monostate{});
      return SqlValue(v != 0);
    }
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY: {
      std::string data;
      char buf[8192];
      while (true) {
        SQLRETURN rc = SQLGetData(st, col, SQL_C_BINARY, buf, sizeof buf, &ind);
        if (rc == SQL_NO_DATA) break;
        if (!succeeded(rc)) {
          return diagError(readDiag(SQL_HANDLE_STMT, st), "cannot read a column", nullptr);
        }
        if (ind == SQL_NULL_DATA) return SqlValue(std::monostate{});
        // Before each piece the driver reports the bytes still to come, or SQL_NO_TOTAL, so
        // anything larger than the buffer means a full buffer. A value of 20000 bytes reports
        // 20000, 11808 and 3616 and is appended as 8192, 8192 and 3616. The last piece returns
        // plain SQL_SUCCESS, which ends the loop.
        size_t got = (ind == SQL_NO_TOTAL || ind > static_cast<SQLLEN>(sizeof buf))
                         ? sizeof buf
                         : static_cast<size_t>(ind);
        data.append(buf, got);
        if (rc == SQL_SUCCESS) break;
      }
      return SqlValue(SqlBytes{std::move(data)});
    }
    default: {
      WStr text;
      SQLWCHAR buf[4096];
      while (true) {
        SQLRETURN rc = SQLGetData(st, col, SQL_C_WCHAR, buf, sizeof buf, &ind);
        if (rc == SQL_NO_DATA) break;
        if (!succeeded(rc)) {
          return diagError(readDiag(SQL_HANDLE_STMT, st), "cannot read a column", nullptr);
        }
        if (ind == SQL_NULL_DATA) return SqlValue(std::monostate{});
        // The driver ends each piece with a terminator, so one unit of the buffer is not data:
        // 4095 units per piece. `ind` counts bytes, hence the division.
        size_t room = sizeof buf / sizeof(SQLWCHAR) - 1;
        size_t got = (ind == SQL_NO_TOTAL ||
                      ind / static_cast<SQLLEN>(sizeof(SQLWCHAR)) > static_cast<SQLLEN>(room))
                         ? room
                         : static_cast<size_t>(ind) / sizeof(SQLWCHAR);
        text.append(buf, got);
        if (rc == SQL_SUCCESS) break;
      }
      // Converted once the text is complete, because a surrogate pair may be split between two
      // pieces.
      return SqlValue(fromW(text.data(), text.size()));
    }
  }
  return diagError(readDiag(SQL_HANDLE_STMT, st), "cannot read a column", nullptr);
}

// Runs one statement on `dbc`. `broken` is set when the connection should not be reused.
// `onInfo`, when set, hears each informational message as its result comes.
Result<SqlRows> runStatement(SQLHDBC dbc, Duration limit, const std::string& statement,
                             const SqlParams& params, bool* broken,
                             const SqlInfoFn* onInfo = nullptr) {
  // Must be called directly after the ODBC call that returned `rc`, while its records still exist.
  // The callback runs on the calling thread, so the time it takes counts against the statement's
  // limit.
  auto tellInfo = [&](SQLHSTMT h, SQLRETURN rc) {
    if (rc != SQL_SUCCESS_WITH_INFO || onInfo == nullptr || !*onInfo) return;
    for (const Diag& d : readDiag(SQL_HANDLE_STMT, h)) (*onInfo)(d.text);
  };
  auto pos = toPositional(statement, params);
  if (!pos) return pos.error();
  SQLHSTMT st = SQL_NULL_HSTMT;
  if (!succeeded(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &st))) {
    *broken = true;
    return diagError(readDiag(SQL_HANDLE_DBC, dbc), "cannot allocate an ODBC statement", broken);
  }
  // Frees the statement on every return below. The watchdog uses the same handle, so it has to be
  // joined before the function returns.
  Cleanup freeStmt([st] { SQLFreeHandle(SQL_HANDLE_STMT, st); });

  std::vector<WStr> buffers;
  std::vector<SQLLEN> lengths(pos->params.size());
  // The driver keeps the bound addresses until the statement executes. Without the reservation a
  // growing vector would move its strings, and short ones stored inside the string object would
  // change address. `lengths` has its full size from the start for the same reason.
  buffers.reserve(pos->params.size());
  for (size_t i = 0; i < pos->params.size(); ++i) {
    buffers.push_back(toW(pos->params[i]));
    WStr& b = buffers.back();
    lengths[i] = static_cast<SQLLEN>(b.size() * sizeof(SQLWCHAR));
    // An empty text is bound with column size 1, since size 0 is not accepted for a character
    // type, while its length of 0 still makes it an empty string. SQL Server's nvarchar(n) ends at
    // 4000 units: 4000 go as SQL_WVARCHAR, 4001 as SQL_WLONGVARCHAR.
    SQLULEN size = std::max<SQLULEN>(b.size(), 1);
    SQLSMALLINT sqlType = size > 4000 ? SQL_WLONGVARCHAR : SQL_WVARCHAR;
    SQLRETURN rc = SQLBindParameter(st, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT,
                                    SQL_C_WCHAR, sqlType, size, 0, b.data(),
                                    static_cast<SQLLEN>(b.size() * sizeof(SQLWCHAR)), &lengths[i]);
    if (!succeeded(rc)) {
      return diagError(readDiag(SQL_HANDLE_STMT, st), "cannot bind a parameter", broken);
    }
  }

  // The watchdog cancels the statement at its limit.
  struct Watch {
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
    bool fired = false;
  } watch;
  // From here until stopWatch the code must not return: destroying a thread that has not been
  // joined ends the process. That is why errors below are kept in `failure` and end the loops
  // instead.
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(watch.mu);
    // False means that the limit passed with `finished` still unset. SQLCancel may be called from
    // another thread, and it makes the call blocked on this statement return with an error.
    if (!watch.cv.wait_for(lock, limit, [&] { return watch.finished; })) {
      watch.fired = true;
      SQLCancel(st);
    }
  });
  auto stopWatch = [&] {
    {
      std::lock_guard<std::mutex> g(watch.mu);
      watch.finished = true;
    }
    watch.cv.notify_all();
    // After the join no cancel can be under way, so the handle may be freed and `fired` may be
    // read without the lock.
    if (watchdog.joinable()) watchdog.join();
  };

  SqlRows rows;
  std::optional<Error> failure;
  // Set once a result set has delivered rows; the rows of later sets are fetched but dropped.
  // Results of zero, three and two rows return the three.
  bool haveRows = false;
  WStr wstmt = toW(pos->statement);
  SQLRETURN rc = SQLExecDirectW(st, wstmt.data(), static_cast<SQLINTEGER>(wstmt.size()));
  tellInfo(st, rc);
  // SQL_NO_DATA is how ODBC 3 reports an UPDATE or DELETE that touched no rows, so it is not a
  // failure.
  if (rc != SQL_NO_DATA && !succeeded(rc)) {
    failure = diagError(readDiag(SQL_HANDLE_STMT, st), "statement failed", broken);
  }
  // Walk every result: errors of BACKUP and RESTORE often follow their progress messages.
  while (!failure) {
    SQLSMALLINT cols = 0;
    SQLNumResultCols(st, &cols);
    // A result without columns, such as a row count or a message, has nothing to fetch, and the
    // walk goes straight to the next one.
    if (cols > 0) {
      std::vector<std::string> names(cols);
      std::vector<SQLSMALLINT> types(cols);
      for (SQLSMALLINT c = 0; c < cols; ++c) {
        SQLWCHAR name[256] = {};
        SQLSMALLINT nameLen = 0, decimals = 0, nullable = 0;
        SQLULEN colSize = 0;
        SQLDescribeColW(st, static_cast<SQLUSMALLINT>(c + 1), name, 256, &nameLen, &types[c],
                        &colSize, &decimals, &nullable);
        names[c] = fromW(name, static_cast<size_t>(std::clamp<SQLSMALLINT>(nameLen, 0, 255)));
      }
      while (!failure) {
        SQLRETURN f = SQLFetch(st);
        if (f == SQL_NO_DATA) break;
        if (!succeeded(f)) {
          failure = diagError(readDiag(SQL_HANDLE_STMT, st), "cannot read a row", broken);
          break;
        }
        SqlRow row;
        row.names = names;
        for (SQLSMALLINT c = 0; c < cols && !failure; ++c) {
          // Columns are read from left to right because ODBC lets a driver refuse SQLGetData out
          // of order.
          auto v = readColumn(st, static_cast<SQLUSMALLINT>(c + 1), types[c]);
          if (!v) {
            failure = v.error();
            break;
          }
          row.values.push_back(std::move(v.value()));
        }
        if (!haveRows && !failure) rows.push_back(std::move(row));
      }
      haveRows = haveRows || !rows.empty();
    }
    SQLRETURN m = SQLMoreResults(st);
    if (m == SQL_NO_DATA) break;
    tellInfo(st, m);
    if (!succeeded(m)) {
      failure = diagError(readDiag(SQL_HANDLE_STMT, st), "statement failed", broken);
    }
  }
  stopWatch();
  // The timeout is checked first because a cancelled statement also leaves an error of its own,
  // which would hide the real reason. It also wins when the rows were complete but the limit
  // passed before the watchdog was stopped.
  if (watch.fired) {
    *broken = true;
    return sqlTimeoutError(limit);
  }
  if (failure) {
    noteDeadConnection(dbc, *failure, broken);
    return *failure;
  }
  return rows;
}

// Connections shared by a pool and the dedicated connections it lent out.
struct PoolCore {
  // Holds the password, so the destructor overwrites it. It has to stay readable until then, since
  // new connections are signed in on demand.
  std::string connStr;
  int maxConns = 2;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<SQLHDBC> idle;
  // Counts idle connections, lent ones and those still signing in; `mu` guards it together with
  // `idle` and `closed`. Each path that gives up a connection must lower it, or the pool loses
  // that slot for good.
  int open = 0;
  bool closed = false;

  // Runs when the pool and the last dedicated connection have let go of the core, so the
  // connections left to close are the idle ones.
  ~PoolCore() {
    for (SQLHDBC d : idle) disconnect(d);
    std::fill(connStr.begin(), connStr.end(), '\0');
  }

  // Returns an idle connection, or signs in a new one while fewer than `maxConns` are open;
  // otherwise it waits for a release. One deadline covers the waiting and the sign-in. The caller
  // must hand the connection back through release or run.
  Result<SQLHDBC> acquire(Duration limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      SQLHDBC reuse = SQL_NULL_HDBC;
      {
        std::unique_lock<std::mutex> lock(mu);
        if (closed) return Error("sql: database is closed");
        if (!cv.wait_until(lock, deadline, [&] { return !idle.empty() || open < maxConns; })) {
          return sqlTimeoutError(limit);
        }
        if (idle.empty()) {
          // The slot is taken under the lock, but the sign-in happens after the lock is gone.
          // Other threads can go on using the pool meanwhile, and the count cannot exceed
          // `maxConns`.
          ++open;
          break;
        }
        reuse = idle.back();
        idle.pop_back();
      }
      // A connection the driver already knows to be dead is never handed out.
      if (!connectionDead(reuse)) return reuse;
      // Releasing it as broken closes it and frees its slot, so the next round can take another
      // idle connection or open a new one.
      release(reuse, true);
    }
    auto left = std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now());
    auto dbc = connect(connStr, std::max(left, Duration(std::chrono::milliseconds(1))));
    if (!dbc) {
      std::lock_guard<std::mutex> g(mu);
      // A failed sign-in returns the slot it had reserved and wakes the threads waiting for one.
      --open;
      cv.notify_all();
    }
    return dbc;
  }

  // Takes back a connection from acquire. It is closed instead of kept when it is broken or when
  // the pool was closed while it was lent out.
  void release(SQLHDBC dbc, bool broken) {
    std::lock_guard<std::mutex> g(mu);
    if (broken || closed) {
      disconnect(dbc);
      --open;
    } else {
      idle.push_back(dbc);
    }
    cv.notify_all();
  }

  // Runs one statement and gives the connection back whatever the result, so the caller must not
  // use `dbc` afterwards.
  Result<SqlRows> run(SQLHDBC dbc, Duration limit, const std::string& s, const SqlParams& p,
                      const SqlInfoFn* onInfo = nullptr) {
    bool broken = false;
    auto r = runStatement(dbc, limit, s, p, &broken, onInfo);
    release(dbc, broken);
    return r;
  }
};

// A connection lent to one caller, occupying one of the pool's slots until it is destroyed. It
// shares ownership of the core and may therefore outlive the pool object. ExecWithInfo is not
// overridden, so here it runs a plain Exec and its callback hears nothing.
class OdbcConn : public SqlConn {
 public:
  OdbcConn(std::shared_ptr<PoolCore> core, SQLHDBC dbc) : core_(std::move(core)), dbc_(dbc) {}
  ~OdbcConn() override {
    if (dbc_ != SQL_NULL_HDBC) core_->release(dbc_, broken_);
  }
  Result<SqlRows> Query(Duration limit, const std::string& s, const SqlParams& p) override {
    if (dbc_ == SQL_NULL_HDBC) return Error("sql: connection is already closed");
    if (broken_) return Error("sql: the connection is no longer usable after an earlier failure");
    bool broken = false;
    auto r = runStatement(dbc_, limit, s, p, &broken);
    // The mark stays set: after one lost link or timeout each later call is refused, and the
    // destructor has the connection closed rather than returned to the idle list.
    broken_ = broken_ || broken;
    return r;
  }
  Status Exec(Duration limit, const std::string& s, const SqlParams& p) override {
    auto r = Query(limit, s, p);
    if (!r) return r.error();
    return {};
  }
  bool Broken() const override { return broken_; }

 private:
  std::shared_ptr<PoolCore> core_;
  SQLHDBC dbc_;
  bool broken_ = false;
};

class OdbcPool : public SqlPool {
 public:
  explicit OdbcPool(std::shared_ptr<PoolCore> core) : core_(std::move(core)) {}
  ~OdbcPool() override { Close(); }

  Status Ping(Duration limit) override {
    auto r = Query(limit, "SELECT 1", {});
    if (!r) return r.error();
    return {};
  }
  Result<std::unique_ptr<SqlConn>> Dedicated(Duration limit) override {
    auto dbc = core_->acquire(limit);
    if (!dbc) return dbc.error();
    return std::unique_ptr<SqlConn>(std::make_unique<OdbcConn>(core_, *dbc));
  }
  // Both attempts share one deadline: if the link breaks after 20 s of a 30 s limit, the second
  // attempt has 10 s left. `ran` stays false when no connection could be had, which rules out a
  // repeat.
  Result<SqlRows> Query(Duration limit, const std::string& s, const SqlParams& p) override {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool ran = false;
    auto r = once(deadline, s, p, &ran);
    // A connection that broke under the statement is gone from the pool, so this takes
    // another one. A failure to sign in is not tried again.
    if (!r && ran && sqlConnectionLost(r.error())) r = once(deadline, s, p, nullptr);
    return r;
  }
  Status Exec(Duration limit, const std::string& s, const SqlParams& p) override {
    // Goes through `once` directly. After a lost link nobody knows whether the statement took
    // effect, so repeating it could apply a change twice.
    auto r = once(std::chrono::steady_clock::now() + limit, s, p, nullptr);
    if (!r) return r.error();
    return {};
  }
  Status ExecWithInfo(Duration limit, const std::string& s, const SqlParams& p,
                      const SqlInfoFn& onInfo) override {
    auto r = once(std::chrono::steady_clock::now() + limit, s, p, nullptr, &onInfo);
    if (!r) return r.error();
    return {};
  }
  // May be called again, as the destructor does; the second call finds no idle connections. Lent
  // connections stay counted and are closed when they come back. The idle ones are disconnected
  // outside the lock, so a slow disconnect holds nobody up.
  void Close() override {
    std::vector<SQLHDBC> idle;
    {
      std::lock_guard<std::mutex> g(core_->mu);
      core_->closed = true;
      idle.swap(core_->idle);
      core_->open -= static_cast<int>(idle.size());
    }
    for (SQLHDBC d : idle) disconnect(d);
  }

 private:
  // One run of the statement on a connection of the pool; `ran`: it got as far as the
  // connection.
  Result<SqlRows> once(std::chrono::steady_clock::time_point deadline, const std::string& s,
                       const SqlParams& p, bool* ran, const SqlInfoFn* onInfo = nullptr) {
    // Computed afresh at each use, so time spent waiting for a connection is taken off the
    // statement's share. The floor of 1 ms keeps a passed deadline from becoming a zero or
    // negative limit.
    auto left = [&] {
      return std::max(
          std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now()),
          Duration(std::chrono::milliseconds(1)));
    };
    auto dbc = core_->acquire(left());
    if (!dbc) return dbc.error();
    if (ran != nullptr) *ran = true;
    return core_->run(*dbc, left(), s, p, onInfo);
  }

  std::shared_ptr<PoolCore> core_;
};

class Odbc : public SqlClient {
 public:
  // Builds the connection string and an empty pool without contacting the server, so a wrong host
  // or password shows up at the first statement or Ping. At least one connection is allowed,
  // because with none acquire could do nothing but time out.
  Result<std::unique_ptr<SqlPool>> Open(const ConnSpec& spec, int maxConns) override {
    auto connStr = platformConnString(spec);
    if (!connStr) return connStr.error();
    auto core = std::make_shared<PoolCore>();
    core->connStr = std::move(connStr.value());
    core->maxConns = std::max(1, maxConns);
    return std::unique_ptr<SqlPool>(std::make_unique<OdbcPool>(std::move(core)));
  }
};

}  // namespace

SqlClient& OdbcClient() {
  // Built on first use and shared by all callers. It holds no state of its own; each pool it opens
  // has a separate core.
  static Odbc client;
  return client;
}

// Exposed for the platform files: the driver descriptions the driver manager knows.
std::vector<std::string> installedOdbcDrivers() {
  std::vector<std::string> out;
  SQLHENV env = sharedEnv(nullptr);
  // Without an environment the list is simply empty, the same answer as when no driver is
  // installed.
  if (env == SQL_NULL_HENV) return out;
  SQLUSMALLINT dir = SQL_FETCH_FIRST;
  while (true) {
    SQLWCHAR desc[512] = {};
    SQLWCHAR attrs[2048] = {};
    SQLSMALLINT descLen = 0, attrsLen = 0;
    SQLRETURN rc = SQLDriversW(env, dir, desc, 512, &descLen, attrs, 2048, &attrsLen);
    // Ends the walk at SQL_NO_DATA after the last driver, and at an error too, keeping the names
    // found so far.
    if (!succeeded(rc)) break;
    out.push_back(fromW(desc, static_cast<size_t>(std::clamp<SQLSMALLINT>(descLen, 0, 511))));
    dir = SQL_FETCH_NEXT;
  }
  return out;
}

}  // namespace cvagent::sqlserver
