// Connection strings, server properties, safe names, quoting and the classification of
// server errors into report texts. Runs on both platforms.
#include "sqlserver/mssql.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sqlserver/odbc.h"
#include "support/fake_sql.h"

namespace cvagent::sqlserver {
namespace {

using test::FakeSqlClient;
using test::kProps;
using ::testing::HasSubstr;

// Checks the text-building and text-reading helpers by comparing whole strings, so wording,
// separators, key order and escaping are all part of what is fixed here. Code that needs a server
// gets a fake client instead, with scripted rows or a scripted ping failure, and the tests then
// look at the statements sent, the error text returned and how many pools are still open. Most
// error paths end in a coded text, a JSON object behind "i18n:", or in a plain sentence when no
// code fits. The tests share no objects, so they can run in any order.
TEST(OdbcConnString, FreeTdsFormEndsEveryPairAndBracesOnlyWhatNeedsIt) {
  constexpr const char* kTail = "APP=Corvane;Encryption=require;TDS_Version=7.4;";
  struct Case {
    // The initialisers are positional: host, port, instance, authentication mode, login, password.
    // In the third case " INST " is trimmed and joined to the host with a backslash, and the Port
    // pair disappears although 1433 was given.
    ConnSpec spec;
    // A "=" inside a value needs no braces, so "s3cret=x" stays bare. An opening brace is not
    // doubled: "{sa" becomes "{{sa}".
    std::string want;
  } cases[] = {
      {{"db01", 1433, "", "sql", "backup", "s3cret=x"},
       std::string("Driver=FreeTDS;Server=db01;Port=1433;Database=master;UID=backup;"
                   "PWD=s3cret=x;") +
           kTail},
      // A ";" or a leading "{" is braced, so nothing inside can start another keyword.
      {{"db01;Port=1", 1433, "", "sql", "{sa", "pw;Trusted_Connection=yes"},
       std::string("Driver=FreeTDS;Server={db01;Port=1};Port=1433;Database=master;UID={{sa};"
                   "PWD={pw;Trusted_Connection=yes};") +
           kTail},
      {{"db01", 1433, " INST ", "sql", "backup", ""},
       std::string("Driver=FreeTDS;Server=db01\\INST;Database=master;UID=backup;PWD=;") + kTail},
  };
  for (const auto& c : cases) {
    auto tds = freeTdsConnString(c.spec);
    ASSERT_TRUE(tds.ok()) << tds.error().Message();
    EXPECT_EQ(*tds, c.want);
  }

  // FreeTDS cannot carry a "}": refused by name, never showing the value.
  const std::pair<ConnSpec, std::string> refused[] = {
      {{"db01", 1433, "", "sql", "sa", "x};Port={1444}"}, "password"},
      {{"db01", 1433, "", "sql", "s}a", "x"}, "login"},
      {{"db}01", 1433, "", "sql", "sa", "x"}, "host"},
      {{"db01", 1433, "I}NST", "sql", "sa", "x"}, "host"},
  };
  // A "}" in the instance is reported as "host", because host and instance go into the same Server
  // value.
  for (const auto& [spec, what] : refused) {
    auto r = freeTdsConnString(spec);
    ASSERT_FALSE(r.ok()) << *r;
    // The whole message is compared, so a value that slipped into it would fail the test.
    EXPECT_EQ(r.error().Message(),
              "the SQL Server " + what +
                  " contains \"}\", which the FreeTDS driver of the Linux build cannot pass on; "
                  "use a " +
                  what + " without it");
  }
}

// Here each value is braced whether it needs it or not, and a "}" is carried by doubling it, so
// the input that the FreeTDS form refuses is accepted.
TEST(OdbcConnString, MicrosoftDriverValuesAreBraceQuoted) {
  // The login "sa}{x" becomes "{sa}}{x}": only the closing brace is doubled. The password ends in
  // "}", so its value ends in three: two for the character and one that closes the value.
  ConnSpec spec{"db01;Port=1", 1433, "", "sql", "sa}{x", "pw;Trusted_Connection=yes}"};
  auto ms = msDriverConnString(spec, "ODBC Driver 18 for SQL Server");
  ASSERT_TRUE(ms.ok());
  EXPECT_EQ(*ms,
            "Driver={ODBC Driver 18 for SQL Server};Server={tcp:db01;Port=1,1433};"
            "Database={master};APP={Corvane};Encrypt={yes};TrustServerCertificate={yes};"
            "UID={sa}}{x};PWD={pw;Trusted_Connection=yes}}}");
  // A named instance without a port gives neither "tcp:" nor a port number. In "windows" mode
  // Trusted_Connection replaces UID and PWD, so the login and password set here must not show up.
  ConnSpec win{"db01", 0, "SQLEXPRESS", "windows", "ignored", "ignored"};
  EXPECT_EQ(*msDriverConnString(win, "SQL Server"),
            "Driver={SQL Server};Server={db01\\SQLEXPRESS};Database={master};APP={Corvane};"
            "Encrypt={yes};TrustServerCertificate={yes};Trusted_Connection={yes}");
}

TEST(OdbcConnString, NulAndLinuxWindowsAuthAreRefusedWithoutShowingThePassword) {
  // The length is passed because a plain C string would stop at the NUL and leave just "pw", which
  // is a valid password.
  ConnSpec spec{"db01", 1433, "", "sql", "sa", std::string("pw\0x", 4)};
  auto tds = freeTdsConnString(spec);
  ASSERT_FALSE(tds.ok());
  EXPECT_EQ(tds.error().Message(), "the SQL Server password contains a NUL character");
  EXPECT_FALSE(msDriverConnString(spec, "SQL Server").ok());

  ConnSpec win{"db01", 1433, "", "windows", "", ""};
  auto r = freeTdsConnString(win);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Message(), HasSubstr("Windows authentication is not available"));
}

TEST(OdbcDriver, NewestInstalledDriverWins) {
  // The list runs from oldest to newest, so taking the first match would fail here.
  EXPECT_EQ(pickMsDriver(
                {"SQL Server", "ODBC Driver 17 for SQL Server", "ODBC Driver 18 for SQL Server"}),
            "ODBC Driver 18 for SQL Server");
  EXPECT_EQ(pickMsDriver({"SQL Server", "ODBC Driver 17 for SQL Server"}),
            "ODBC Driver 17 for SQL Server");
  // The old "SQL Server" driver is the fallback and has to be told apart from other Microsoft
  // drivers.
  EXPECT_EQ(pickMsDriver({"Microsoft Access Driver (*.mdb)", "SQL Server"}), "SQL Server");
  // An empty string means that no usable driver was found.
  EXPECT_EQ(pickMsDriver({"PostgreSQL Unicode"}), "");
}

TEST(OdbcParams, NamedMarkersBecomePositionalInOrder) {
  // The "@p2" inside the brackets is part of a database name. Treating it as a marker would change
  // the name and also ask for a second value that isn't there.
  auto p = toPositional("IF DB_ID(@p1) IS NOT NULL ALTER DATABASE [x@p2] SET MULTI_USER", {"x"});
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->statement, "IF DB_ID(?) IS NOT NULL ALTER DATABASE [x@p2] SET MULTI_USER");
  EXPECT_EQ(p->params, std::vector<std::string>{"x"});

  // Values are picked by marker number and listed in the order the markers appear. "@p10" must be
  // read as ten, not as "@p1" followed by a zero, and the "@p4" in the quoted comment stays.
  // Values 4 to 9 have no live marker and are left out, so eleven values become five.
  auto moves = toPositional(
      "RESTORE DATABASE [a] FROM DISK = @p1 WITH MOVE @p2 TO @p3, "
      "MOVE @p10 TO @p11 -- '@p4'",
      {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"});
  ASSERT_TRUE(moves.ok());
  EXPECT_EQ(moves->statement,
            "RESTORE DATABASE [a] FROM DISK = ? WITH MOVE ? TO ?, MOVE ? TO ? -- '@p4'");
  EXPECT_EQ(moves->params, (std::vector<std::string>{"1", "2", "3", "10", "11"}));

  // "]]" inside a bracketed name is one character, not its end.
  struct Case {
    // In "[x]]'y]" the apostrophe belongs to the name; read as the start of a string, it would
    // hide the "@p1" after it. In "[a]]]" the first two brackets are one character and the third
    // ends the name, so the next "@p1" is live again.
    std::string statement, want;
    size_t params;
  } brackets[] = {
      {"DROP DATABASE [x]]'y] WHERE a = @p1", "DROP DATABASE [x]]'y] WHERE a = ?", 1},
      {"IF DB_ID(@p1) IS NOT NULL ALTER DATABASE [x]]@p1] SET MULTI_USER",
       "IF DB_ID(?) IS NOT NULL ALTER DATABASE [x]]@p1] SET MULTI_USER", 1},
      {"SELECT [a]]], @p1, '[@p1', [b@p1]]]", "SELECT [a]]], ?, '[@p1', [b@p1]]]", 1},
  };
  for (const auto& c : brackets) {
    auto r = toPositional(c.statement, {"v"});
    ASSERT_TRUE(r.ok()) << c.statement;
    EXPECT_EQ(r->statement, c.want);
    EXPECT_EQ(r->params.size(), c.params) << c.statement;
  }

  // A marker numbered beyond the list is an error, not an empty value.
  EXPECT_FALSE(toPositional("SELECT @p2", {"only one"}).ok());
  // "@param" and "@p1x" are not markers, so the empty value list is enough.
  EXPECT_EQ(toPositional("SELECT @param, @p1x", {}).value().statement, "SELECT @param, @p1x");
}

TEST(OdbcMessages, DriverPrefixesAreStripped) {
  EXPECT_EQ(stripDriverPrefixes("[FreeTDS][SQL Server]Login failed for user 'sa'."),
            "Login failed for user 'sa'.");
  // Bracketed groups are removed one after another from the front only; "[x]" follows ordinary
  // text and stays.
  EXPECT_EQ(stripDriverPrefixes(
                "[Microsoft][ODBC Driver 18 for SQL Server][SQL Server]Cannot open database [x]"),
            "Cannot open database [x]");
  EXPECT_EQ(stripDriverPrefixes("plain [text]"), "plain [text]");
}

TEST(ServerProps, VersionsAndDisplay) {
  struct Case {
    std::string version, edition;
    // An unreadable version gives major 0 and no error. Majors 13 and 15 are shown by their
    // product year, while 12 and 18 repeat the full version in its place.
    int major;
    std::string display;
  } cases[] = {
      {"15.0.2000.5", "Developer Edition (64-bit)", 15,
       "SQL Server 2019 (15.0.2000.5) Developer Edition (64-bit)"},
      {"18.0.100.1", "Enterprise Edition", 18,
       "SQL Server 18.0.100.1 (18.0.100.1) Enterprise Edition"},
      {"12.0.6024.0", "Standard Edition", 12,
       "SQL Server 12.0.6024.0 (12.0.6024.0) Standard Edition"},
      {"13.0.1601.5", "Express Edition", 13, "SQL Server 2016 (13.0.1601.5) Express Edition"},
      {"garbage", "X", 0, "SQL Server garbage (garbage) X"},
  };
  for (const auto& c : cases) {
    FakeSqlClient fake;
    // The row holds version, edition, engine edition and instance name in that order. The
    // monostate is a NULL instance name, which has to arrive as an empty string.
    fake.Answer("SELECT CAST(SERVERPROPERTY('ProductVersion')",
                {FakeSqlClient::Row({"", "", "", ""},
                                    {c.version, c.edition, int64_t{3}, std::monostate{}})});
    auto pool = fake.Open({}, 2);
    auto info = mssqlServerProps(std::chrono::seconds(5), **pool);
    ASSERT_TRUE(info.ok()) << c.version;
    EXPECT_EQ(info->Major, c.major) << c.version;
    EXPECT_EQ(info->Display, c.display);
    EXPECT_EQ(info->InstanceName, "");
    EXPECT_EQ(info->EngineEdition, 3);
  }
  // No answer is scripted and the result is dropped, since just the statement sent matters here.
  // Its line breaks and tabs are compared too.
  FakeSqlClient fake;
  auto pool = fake.Open({}, 2);
  (void)mssqlServerProps(std::chrono::seconds(5), **pool);
  EXPECT_EQ(fake.Statements().at(0),
            "SELECT CAST(SERVERPROPERTY('ProductVersion') AS nvarchar(64)),\n"
            "\t\tCAST(SERVERPROPERTY('Edition') AS nvarchar(128)), "
            "CAST(SERVERPROPERTY('EngineEdition') AS int),\n"
            "\t\tCAST(SERVERPROPERTY('InstanceName') AS nvarchar(128))");
}

TEST(ServerProps, OldVersionGetsTheCodedRefusal) {
  mssqlServerInfo info;
  info.Version = "12.0.6024.0";
  info.Edition = "Standard <Edition> & more";
  // The refusal quotes the display text, which is built here from version and edition without any
  // connection.
  fillServerDisplay(info);
  EXPECT_EQ(mssqlVersionError(info),
            "i18n:{\"k\":\"srv.mssql_version_unsupported\",\"p\":{\"version\":\"SQL Server "
            "12.0.6024.0 (12.0.6024.0) Standard \\u003cEdition\\u003e \\u0026 more\"}}");
}

TEST(MssqlOpen, LimitsThePoolAndClosesItWhenThePingFails) {
  FakeSqlClient fake;
  auto ok = mssqlOpen(fake, std::chrono::hours(48), ConnSpec{"h", 1, "", "sql", "u", "p"});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(fake.LastMaxConns(), 2);
  EXPECT_EQ(fake.LastSpec()->host, "h");

  // Set after the first open, so that one succeeded and just the second meets the failure.
  fake.pingError = FakeSqlClient::ServerError({{18456, "Login failed for user 'u'."}});
  auto bad = mssqlOpen(fake, std::chrono::hours(48), ConnSpec{});
  ASSERT_FALSE(bad.ok());
  // The pool in "ok" is still alive, so a count of 2 would mean the failed open had left its own
  // pool behind.
  EXPECT_EQ(fake.OpenPools(), 1);  // only the first, still held
  EXPECT_EQ(mssqlConnectError(bad.error()),
            "i18n:{\"k\":\"srv.mssql_connect_failed\",\"p\":{\"error\":\"Login failed for user "
            "'u'.\"}}");
}

// A pool that only counts how often it is closed.
class CountingPool : public SqlPool {
 public:
  // The counter lives outside the pool so that it can be read after the pool is gone; it must
  // outlive each pool that points to it.
  explicit CountingPool(int* closes) : closes_(closes) {}
  Status Ping(Duration) override { return {}; }
  // Dedicated fails and Query returns no rows, so opening a plain session has to work without
  // either.
  Result<std::unique_ptr<SqlConn>> Dedicated(Duration) override { return Error("none"); }
  Result<SqlRows> Query(Duration, const std::string&, const SqlParams&) override {
    return SqlRows{};
  }
  Status Exec(Duration, const std::string&, const SqlParams&) override { return {}; }
  // Nothing guards against a second call, so a double close shows up as an extra count.
  void Close() override { ++*closes_; }

 private:
  int* closes_;
};

// Pools opened by one client add to the same counter, which lets a test follow several sessions at
// once.
class CountingClient : public SqlClient {
 public:
  Result<std::unique_ptr<SqlPool>> Open(const ConnSpec&, int) override {
    return std::unique_ptr<SqlPool>(std::make_unique<CountingPool>(&closes));
  }
  int closes = 0;
};

TEST(MssqlSession, ClosesOnceWhenItGoesMovedOrNot) {
  CountingClient client;
  {
    auto a = MssqlSession::Open(client, std::chrono::seconds(5), ConnSpec{});
    ASSERT_TRUE(a.ok());
    MssqlSession moved = std::move(*a);
    EXPECT_EQ(client.closes, 0);
  }
  // Two session objects were destroyed, but the one moved from no longer owns the pool, so it is
  // closed once.
  EXPECT_EQ(client.closes, 1);
  {
    auto a = MssqlSession::Open(client, std::chrono::seconds(5), ConnSpec{});
    auto b = MssqlSession::Open(client, std::chrono::seconds(5), ConnSpec{});
    ASSERT_TRUE(a.ok() && b.ok());
    *a = std::move(*b);  // the pool it held is closed at once
    // One close came from the first block, and the assignment adds the pool that "a" held before.
    EXPECT_EQ(client.closes, 2);
  }
  // "b" was emptied by the move, so leaving the block closes just the pool that "a" took over.
  EXPECT_EQ(client.closes, 3);
}

TEST(MssqlSession, OpenSupportedGivesTheReportTextAndClosesWhatItOpened) {
  // The time limit is passed as a callable, not as a fixed value; here it answers five seconds at
  // each call.
  auto left = [] { return Duration(std::chrono::seconds(5)); };
  FakeSqlClient fake;
  fake.Answer(kProps, {FakeSqlClient::Row({"", "", "", ""}, {std::string("12.0.6024.0"),
                                                             std::string("Standard Edition"),
                                                             int64_t{2}, std::string("SQL1")})});
  auto old = MssqlSession::OpenSupported(fake, left, ConnSpec{});
  ASSERT_FALSE(old.ok());
  EXPECT_THAT(old.error().Message(), HasSubstr("srv.mssql_version_unsupported"));
  // "old" is still in scope, so the pool was closed before the refusal was returned, not by a
  // later destructor.
  EXPECT_EQ(fake.OpenPools(), 0);

  FakeSqlClient current;
  current.Answer(kProps, {FakeSqlClient::Row({"", "", "", ""}, {std::string("16.0.1000.6"),
                                                                std::string("Express Edition"),
                                                                int64_t{4}, std::string("SQL1")})});
  {
    auto s = MssqlSession::OpenSupported(current, left, ConnSpec{});
    ASSERT_TRUE(s.ok()) << s.error().Message();
    EXPECT_EQ(s->info().InstanceName, "SQL1");
    EXPECT_EQ(s->info().EngineEdition, kEngineEditionExpress);
    EXPECT_EQ(current.OpenPools(), 1);
  }
  EXPECT_EQ(current.OpenPools(), 0);

  FakeSqlClient refused;
  refused.pingError = FakeSqlClient::ServerError({{18456, "Login failed for user 'u'."}});
  // No properties are scripted: the ping already fails, and the text is the connect error, not the
  // version one.
  auto bad = MssqlSession::OpenSupported(refused, left, ConnSpec{});
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().Message(), HasSubstr("srv.mssql_connect_failed"));
}

TEST(SafeFileName, Cases) {
  EXPECT_EQ(mssqlSafeFileName(" a:b*c. "), "a_b_c");
  // Nothing is left after trimming the dots, so the fallback name "db" is used, as for an empty
  // name.
  EXPECT_EQ(mssqlSafeFileName("..."), "db");
  EXPECT_EQ(mssqlSafeFileName(""), "db");
  // The leading dots are trimmed and each backslash becomes "_". The inner dots stay, because they
  // no longer lead the name.
  EXPECT_EQ(mssqlSafeFileName("..\\..\\etc"), "_.._etc");
  // The "\x01" is a control character, replaced just like the reserved punctuation.
  EXPECT_EQ(mssqlSafeFileName("a/b|c<d>e\"f?g\x01h"), "a_b_c_d_e_f_g_h");
  EXPECT_EQ(mssqlSafeFileName("Sales"), "Sales");
}

TEST(QuoteIdent, BracketsAreDoubled) {
  EXPECT_EQ(quoteIdent("a]b"), "[a]]b]");
  // The doubled "]" keeps the rest of the text inside the name, so it can't run as a statement.
  EXPECT_EQ(quoteIdent("x]; DROP DATABASE y; --"), "[x]]; DROP DATABASE y; --]");
  // An opening bracket is left single; only "]" is doubled.
  EXPECT_EQ(quoteIdent("[a]"), "[[a]]]");
}

TEST(SqlErrors, NumbersAndTextFromTheServerError) {
  Error e = FakeSqlClient::ServerError({{3201, " Cannot open backup device. "},
                                        {3013,
                                         "BACKUP "
                                         "DATABASE is "
                                         "terminating "
                                         "abnormally."}});
  // Two records give three numbers, because the first record's number comes once more at the
  // front.
  EXPECT_EQ(sqlErrNumbers(e), (std::vector<int64_t>{3201, 3201, 3013}));
  // Each record's text is trimmed before they are joined with one space.
  EXPECT_EQ(sqlErrText(e), "Cannot open backup device. BACKUP DATABASE is terminating abnormally.");
  // Adding context must not hide the numbers, as the classification below depends on them.
  Error wrapped = Wrap("context", e);
  EXPECT_EQ(sqlErrNumbers(wrapped).size(), 3u);
  Error plain("  dial tcp: refused \n");
  EXPECT_TRUE(sqlErrNumbers(plain).empty());
  EXPECT_EQ(sqlErrText(plain), "dial tcp: refused");
}

TEST(SqlErrors, Classification) {
  // A general 3013 record follows the specific one, so a classifier that looked at just the last
  // record would fail.
  auto err = [](int64_t n, const std::string& text) {
    return FakeSqlClient::ServerError({{n, text}, {3013, "terminating abnormally."}});
  };
  const std::string rights = "i18n:{\"k\":\"srv.mssql_no_backup_rights\",\"p\":{\"db\":\"Sales\"}}";
  const std::string space = "i18n:{\"k\":\"srv.mssql_no_space\",\"p\":{\"db\":\"Sales\"}}";
  struct Case {
    Error e;
    // The text decides, not the number: 3202 is a full disk with "not enough Space", in any letter
    // case, but not with "Access is denied". An error with no number at all can also count as a
    // full disk.
    bool diskFull;
    // Without a matching code the backup text names the database and joins the texts of all
    // records.
    std::string backup;
  } cases[] = {
      {err(262, "BACKUP DATABASE permission denied"), false, rights},
      {err(916, "not able to access the database"), false, rights},
      {err(15247, "no permission"), false, rights},
      {err(3202, "Write on \"x\" failed: 5(Access is denied.)"), false,
       "BACKUP DATABASE Sales failed: Write on \"x\" failed: 5(Access is denied.) terminating "
       "abnormally."},
      {err(3202, "Write failed: not enough Space"), true, space},
      {err(3201, "There is not enough space on the disk."), true, space},
      {err(1, "failed: 112(failed to write)"), true, space},
      {err(1, "Operating system error (28)"), true, space},
      {Error("No space left on device"), true, space},
      {err(4060, "Cannot open database"), false,
       "BACKUP DATABASE Sales failed: Cannot open database terminating abnormally."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isDiskFullErr(c.e), c.diskFull) << c.e.Message();
    EXPECT_EQ(mssqlBackupError(c.e, "Sales"), c.backup) << c.e.Message();
  }
}

TEST(SqlErrors, RestoreClassification) {
  const std::string noRights = "i18n:{\"k\":\"srv.mssql_no_restore_rights\",\"p\":null}";
  // These numbers alone choose the coded text; it has no parameters, so "p" is null.
  for (int64_t n : {262, 3110, 1802, 15247, 229}) {
    EXPECT_EQ(mssqlRestoreError(FakeSqlClient::ServerError({{n, "denied"}})), noRights) << n;
  }
  // 3110 is one of the rights numbers above, but a disk space text takes precedence. Restore then
  // keeps the server's own words, where backup would give a coded text.
  EXPECT_EQ(mssqlRestoreError(
                FakeSqlClient::ServerError({{3110, "There is not enough space on the disk."}})),
            "RESTORE DATABASE failed: There is not enough space on the disk.");
  EXPECT_EQ(mssqlRestoreError(FakeSqlClient::ServerError({{3154, "different database"}})),
            "RESTORE DATABASE failed: different database");
}

TEST(CodedMessage, CompactSortedAndHtmlSafe) {
  EXPECT_EQ(
      codedMessage("srv.mssql_verify_failed",
                   std::map<std::string, std::string>{{"error", "a<b>&\"c\"\n"}, {"db", "Sales"}}),
      "i18n:{\"k\":\"srv.mssql_verify_failed\",\"p\":{\"db\":\"Sales\",\"error\":"
      "\"a\\u003cb\\u003e\\u0026\\\"c\\\"\\n\"}}");
  // Missing parameters are written as null, so the "p" key is still present.
  EXPECT_EQ(codedMessage("k", std::nullopt), "i18n:{\"k\":\"k\",\"p\":null}");
  // Bad UTF-8 never makes the text unreadable for the server.
  EXPECT_EQ(codedMessage("k", std::map<std::string, std::string>{{"db", "a\xff"}}),
            "i18n:{\"k\":\"k\",\"p\":{\"db\":\"a\xEF\xBF\xBD\"}}");
}

}  // namespace
}  // namespace cvagent::sqlserver
