#include "config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace kvt {
namespace {

namespace fs = std::filesystem;

// A scratch working directory, an executable directory beside it and a clean KVT_ environment,
// all restored afterwards.
class ConfigLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    root_ = fs::temp_directory_path() /
            ("kvt-config-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "work");
    fs::create_directories(root_ / "bin");
    fs::current_path(root_ / "work");
    for (const char* name : kVars) {
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
      unsetenv(name);
    }
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    fs::remove_all(root_);
    for (const char* name : kVars) unsetenv(name);
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
  }

  void WriteFile(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }
  void WriteWorkConfig(const std::string& text) { WriteFile(root_ / "work" / "config.json", text); }
  std::string ExeDir() const { return (root_ / "bin").string(); }

  // Loads and returns what went to standard output.
  std::string LoadCapturing(Config& cfg) {
    ::testing::internal::CaptureStdout();
    cfg = LoadWithExecutableDir(ExeDir());
    return ::testing::internal::GetCapturedStdout();
  }

  static constexpr const char* kVars[] = {
      "KVT_HOST",
      "KVT_PORT",
      "KVT_DB_PATH",
      "KVT_MAIL_CONNECT_TIMEOUT_MS",
      "KVT_MAIL_REPLY_TIMEOUT_MS",
      "KVT_MAIL_TOTAL_TIMEOUT_MS",
      "KVT_HTTP_HEADER_TIMEOUT_MS",
      "KVT_HTTP_IDLE_TIMEOUT_MS",
      "KVT_HTTP_BODY_TIMEOUT_MS",
      "KVT_NO_BROWSER",
      "KVT_SECRET_KEY",
  };
  fs::path old_cwd_;
  fs::path root_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

void ExpectDefaults(const Config& c) {
  EXPECT_EQ(c.App.Name, "KVT Server");
  EXPECT_EQ(c.App.Version, "dev");
  EXPECT_EQ(c.App.Environment, "development");
  EXPECT_EQ(c.Server.Host, "127.0.0.10");
  EXPECT_EQ(c.Server.Port, 8080);
  EXPECT_EQ(c.Database.Path, "./db/kvt.db");
  EXPECT_EQ(c.Audit.MaxRows, 1'000'000);
  EXPECT_EQ(c.MailSessions.KeepAliveSeconds, 60);
  EXPECT_FALSE(c.Mail.Connect || c.Mail.Reply || c.Mail.Total);
  EXPECT_FALSE(c.HTTP.Header || c.HTTP.Idle || c.HTTP.Body);
  EXPECT_FALSE(c.NoBrowser);
  EXPECT_EQ(c.SecretKey, std::nullopt);
}

TEST_F(ConfigLoad, NoFileNoEnvironmentGivesDefaults) {
  Config c;
  EXPECT_EQ(LoadCapturing(c), "");
  ExpectDefaults(c);
  ExpectDefaults(Load());
}

TEST_F(ConfigLoad, FullFileSetsEveryField) {
  WriteWorkConfig(R"({"app":{"name":"N","version":"1.2","environment":"production"},)"
                  R"("server":{"host":"0.0.0.0","port":9000},"database":{"path":"/tmp/x.db"},)"
                  R"("mail":{"keep_alive_seconds":15}})");
  Config c;
  EXPECT_EQ(LoadCapturing(c), "");
  EXPECT_EQ(c.App.Name, "N");
  EXPECT_EQ(c.App.Version, "1.2");
  EXPECT_EQ(c.App.Environment, "production");
  EXPECT_EQ(c.Server.Host, "0.0.0.0");
  EXPECT_EQ(c.Server.Port, 9000);
  EXPECT_EQ(c.Database.Path, "/tmp/x.db");
  EXPECT_EQ(c.MailSessions.KeepAliveSeconds, 15);
}

TEST_F(ConfigLoad, WorkingDirectoryFileWinsOverTheOneBesideTheExecutable) {
  WriteWorkConfig(R"({"server":{"port":9000}})");
  WriteFile(root_ / "bin" / "config.json", R"({"server":{"port":9001,"host":"10.0.0.1"}})");
  Config c;
  EXPECT_EQ(LoadCapturing(c), "");
  EXPECT_EQ(c.Server.Port, 9000);
  EXPECT_EQ(c.Server.Host, "127.0.0.10");
}

TEST_F(ConfigLoad, FileBesideTheExecutableIsReadWhenTheWorkingDirectoryHasNone) {
  WriteFile(root_ / "bin" / "config.json", R"({"server":{"port":9001}})");
  Config c;
  EXPECT_EQ(LoadCapturing(c), "");
  EXPECT_EQ(c.Server.Port, 9001);
}

TEST_F(ConfigLoad, UndecodableFilesWarnOnce) {
  struct Case {
    const char* file;
    const char* warning;
    std::int64_t port;
    const char* host;
  };
  const Case cases[] = {
      // Wrong type: the field keeps its value, the rest applies.
      {R"({"server":{"port":"9000","host":"127.0.0.1"}})",
       "json: cannot unmarshal string into Go struct field ServerConfig.server.port of type int",
       8080, "127.0.0.1"},
      {R"({"server":{"port":9000.5,"host":"127.0.0.1"}})", nullptr, 8080, "127.0.0.1"},
      {R"({"server":{"port":9000.0}})", nullptr, 8080, "127.0.0.10"},
      {R"({"server":{"host":{"a":1},"port":9000}})", nullptr, 9000, "127.0.0.10"},
      {R"({"server":"x","database":{"path":"p"}})", nullptr, 8080, "127.0.0.10"},
      {R"([1,2])", nullptr, 8080, "127.0.0.10"},
      // Not well-formed: nothing applies.
      {R"({"server":{"port":9000,"host":"1.2.3.4")", "unexpected EOF", 8080, "127.0.0.10"},
      {"", "EOF", 8080, "127.0.0.10"},
      {R"({"server":{"port":9000,}})", nullptr, 8080, "127.0.0.10"},
  };
  for (const auto& c : cases) {
    WriteWorkConfig(c.file);
    Config cfg;
    const std::string out = LoadCapturing(cfg);
    SCOPED_TRACE(c.file);
    ASSERT_TRUE(out.starts_with("Warning: Failed to parse config file: ")) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
    EXPECT_TRUE(out.ends_with("\n"));
    if (c.warning) {
      EXPECT_EQ(out, std::string("Warning: Failed to parse config file: ") + c.warning + "\n");
    }
    EXPECT_EQ(cfg.Server.Port, c.port);
    EXPECT_EQ(cfg.Server.Host, c.host);
    EXPECT_EQ(cfg.App.Name, "KVT Server");
  }
}

TEST_F(ConfigLoad, DirectoryNamedConfigJsonIsSilent) {
  fs::create_directory(root_ / "work" / "config.json");
  WriteFile(root_ / "bin" / "config.json", R"({"server":{"port":9001}})");
  Config c;
  EXPECT_EQ(LoadCapturing(c), "");
  ExpectDefaults(c);
}

TEST_F(ConfigLoad, EnvironmentWinsOverTheFile) {
  WriteWorkConfig(R"({"server":{"port":9000,"host":"1.1.1.1"},"database":{"path":"f.db"}})");
  setenv("KVT_PORT", "9100", 1);
  setenv("KVT_HOST", "2.2.2.2", 1);
  setenv("KVT_DB_PATH", "e.db", 1);
  Config c;
  EXPECT_EQ(LoadCapturing(c), "");
  EXPECT_EQ(c.Server.Port, 9100);
  EXPECT_EQ(c.Server.Host, "2.2.2.2");
  EXPECT_EQ(c.Database.Path, "e.db");
}

TEST_F(ConfigLoad, UnusableEnvironmentValuesLeaveTheFileValues) {
  WriteWorkConfig(R"({"server":{"port":9000,"host":"1.1.1.1"},"database":{"path":"f.db"}})");
  setenv("KVT_HOST", "", 1);
  setenv("KVT_DB_PATH", "", 1);
  for (const char* port : {"abc", "0", "-1", "", "99999999999999999999"}) {
    setenv("KVT_PORT", port, 1);
    Config c;
    EXPECT_EQ(LoadCapturing(c), "");
    EXPECT_EQ(c.Server.Port, 9000) << port;
    EXPECT_EQ(c.Server.Host, "1.1.1.1");
    EXPECT_EQ(c.Database.Path, "f.db");
  }
  setenv("KVT_PORT", "9090abc", 1);
  Config c;
  LoadCapturing(c);
  EXPECT_EQ(c.Server.Port, 9090);
}

// Each deadline knob is read from its own variable: a positive whole number of milliseconds,
// anything else leaves the built-in deadline.
TEST_F(ConfigLoad, DeadlineKnobs) {
  using std::chrono::milliseconds;
  struct Case {
    const char* text;
    std::optional<milliseconds> want;
  };
  const Case cases[] = {{"300", milliseconds(300)}, {"1", milliseconds(1)}, {"0", std::nullopt},
                        {"-5", std::nullopt},       {"x", std::nullopt},    {"", std::nullopt},
                        {"12ms", std::nullopt},     {" 7", std::nullopt}};
  struct Variable {
    const char* name;
    std::optional<milliseconds> (*read)(const Config&);
  };
  const Variable variables[] = {
      {"KVT_MAIL_CONNECT_TIMEOUT_MS", [](const Config& c) { return c.Mail.Connect; }},
      {"KVT_MAIL_REPLY_TIMEOUT_MS", [](const Config& c) { return c.Mail.Reply; }},
      {"KVT_MAIL_TOTAL_TIMEOUT_MS", [](const Config& c) { return c.Mail.Total; }},
      {"KVT_HTTP_HEADER_TIMEOUT_MS", [](const Config& c) { return c.HTTP.Header; }},
      {"KVT_HTTP_IDLE_TIMEOUT_MS", [](const Config& c) { return c.HTTP.Idle; }},
      {"KVT_HTTP_BODY_TIMEOUT_MS", [](const Config& c) { return c.HTTP.Body; }},
  };
  for (const auto& v : variables) {
    for (const auto& c : cases) {
      setenv(v.name, c.text, 1);
      Config cfg;
      LoadCapturing(cfg);
      EXPECT_EQ(v.read(cfg), c.want) << v.name << "=" << c.text;
      for (const auto& other : variables) {
        if (&other == &v) continue;
        EXPECT_EQ(other.read(cfg), std::nullopt) << v.name << " set " << other.name;
      }
    }
    unsetenv(v.name);
  }
}

TEST_F(ConfigLoad, BrowserAndSecretKeyVariables) {
  struct Case {
    const char* no_browser;  // nullptr: unset
    bool want_no_browser;
  };
  for (const Case& c : {Case{nullptr, false}, Case{"", false}, Case{"1", true}, Case{"0", true}}) {
    if (c.no_browser)
      setenv("KVT_NO_BROWSER", c.no_browser, 1);
    else
      unsetenv("KVT_NO_BROWSER");
    Config cfg;
    LoadCapturing(cfg);
    EXPECT_EQ(cfg.NoBrowser, c.want_no_browser) << (c.no_browser ? c.no_browser : "(unset)");
  }
  // The key is passed on as given, even empty: the keyring decides what it accepts.
  for (const char* key : {"", "00ff", "not hex"}) {
    setenv("KVT_SECRET_KEY", key, 1);
    Config cfg;
    EXPECT_EQ(LoadCapturing(cfg), "");
    EXPECT_EQ(cfg.SecretKey, std::optional<std::string>(key));
  }
}

TEST(ApplyConfigJSON, DecodesLikeTheFile) {
  struct Case {
    const char* text;
    bool ok;
    std::int64_t port;
    const char* host;
  };
  const Case cases[] = {
      {R"({"server":{"port":9000}})", true, 9000, "127.0.0.10"},
      // Keys match exactly first, else without regard to case.
      {R"({"SERVER":{"PORT":9000,"Host":"h"},"App":{"NAME":"n"}})", true, 9000, "h"},
      {R"({"server":{"port":1,"PORT":2}})", true, 2, "127.0.0.10"},
      // Unknown keys at every level, null and trailing text are ignored.
      {R"({"x":[1,{"y":null}],"server":{"port":null,"host":"h","z":true},"app":null} trailing {)",
       true, 8080, "h"},
      {R"({"server":{"port":9000}}{"server":{"port":1}})", true, 9000, "127.0.0.10"},
      {"null", true, 8080, "127.0.0.10"},
      {"  \n {\"server\":{\"port\":-5}}", true, -5, "127.0.0.10"},
      // Integers only, within 64 bits.
      {R"({"server":{"port":1e3}})", false, 8080, "127.0.0.10"},
      {R"({"server":{"port":true}})", false, 8080, "127.0.0.10"},
      {R"({"server":{"port":9223372036854775808}})", false, 8080, "127.0.0.10"},
      {R"({"server":{"port":9223372036854775807}})", true, INT64_MAX, "127.0.0.10"},
      {R"({"app":{"name":5},"server":{"port":1}})", false, 1, "127.0.0.10"},
      // Not well-formed: nothing applies.
      {R"({"server":{"port":1}} )"
       "\x01",
       true, 1, "127.0.0.10"},
      {R"({"server":{"port":1},)", false, 8080, "127.0.0.10"},
      {"{\"app\":{\"name\":\"a\x01\"},\"server\":{\"port\":1}}", false, 8080, "127.0.0.10"},
  };
  for (const auto& c : cases) {
    Config cfg;
    const auto err = ApplyConfigJSON(c.text, cfg);
    EXPECT_EQ(!err.has_value(), c.ok) << c.text << " -> " << err.value_or("");
    EXPECT_EQ(cfg.Server.Port, c.port) << c.text;
    EXPECT_EQ(cfg.Server.Host, c.host) << c.text;
  }
  Config cfg;
  ASSERT_FALSE(ApplyConfigJSON(R"({"App":{"NAME":"n","Version":"v","environment":"e"}})", cfg));
  EXPECT_EQ(cfg.App.Name, "n");
  EXPECT_EQ(cfg.App.Version, "v");
  EXPECT_EQ(cfg.App.Environment, "e");
}

// The numbers of config.json: the audit trail's row limit and the warm sessions' keep-alive.
TEST(ApplyConfigJSON, NumberSettings) {
  struct Case {
    const char* text;
    bool ok;
    std::int64_t max_rows;
    std::int64_t keep_alive;
  };
  const Case cases[] = {
      {R"({"audit":{"max_rows":5000}})", true, 5000, 60},
      {R"({"AUDIT":{"MAX_ROWS":1}})", true, 1, 60},
      {R"({"audit":{}})", true, 1'000'000, 60},
      {R"({"audit":null})", true, 1'000'000, 60},
      // A limit below one row keeps the default rather than an empty trail.
      {R"({"audit":{"max_rows":0}})", true, 1'000'000, 60},
      {R"({"audit":{"max_rows":-3}})", true, 1'000'000, 60},
      {R"({"audit":{"max_rows":"10"}})", false, 1'000'000, 60},
      {R"({"mail":{"keep_alive_seconds":300}})", true, 1'000'000, 300},
      {R"({"MAIL":{"Keep_Alive_Seconds":5}})", true, 1'000'000, 5},
      // 0 keeps no connection signed in; below it the default stays.
      {R"({"mail":{"keep_alive_seconds":0}})", true, 1'000'000, 0},
      {R"({"mail":{"keep_alive_seconds":-1}})", true, 1'000'000, 60},
      {R"({"mail":{}})", true, 1'000'000, 60},
      {R"({"mail":null})", true, 1'000'000, 60},
      {R"({"mail":{"keep_alive_seconds":"10"}})", false, 1'000'000, 60},
      {R"({"mail":{"keep_alive_seconds":1.5}})", false, 1'000'000, 60},
  };
  for (const auto& c : cases) {
    Config cfg;
    const auto err = ApplyConfigJSON(c.text, cfg);
    EXPECT_EQ(!err.has_value(), c.ok) << c.text << " -> " << err.value_or("");
    EXPECT_EQ(cfg.Audit.MaxRows, c.max_rows) << c.text;
    EXPECT_EQ(cfg.MailSessions.KeepAliveSeconds, c.keep_alive) << c.text;
  }
}

// The console link is required unless config.json says otherwise, in so many words.
TEST(ApplyConfigJSON, ConsoleRequireKey) {
  struct Case {
    const char* text;
    bool ok;
    bool require_key;
  };
  const Case cases[] = {
      {R"({})", true, true},
      {R"({"console":{"require_key":false}})", true, false},
      {R"({"console":{"require_key":true}})", true, true},
      {R"({"console":{"require_key":null}})", true, true},
      {R"({"console":{"require_key":"no"}})", false, true},
      {R"({"console":{"require_key":0}})", false, true},
  };
  for (const auto& c : cases) {
    Config cfg;
    const auto err = ApplyConfigJSON(c.text, cfg);
    EXPECT_EQ(!err.has_value(), c.ok) << c.text << " -> " << err.value_or("");
    EXPECT_EQ(cfg.Console.RequireKey, c.require_key) << c.text;
  }
}

TEST(ParsePortVariable, ReadsLeadingDecimalInteger) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> port;
  };
  const Case cases[] = {
      {"9090", 9090},
      {"9090abc", 9090},
      {" 7000", 7000},
      {"\t 7000 ", 7000},
      {"+5", 5},
      {"0070", 70},
      {"70000", 70000},  // no upper bound here; the listener refuses it
      {"9223372036854775807", INT64_MAX},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {" ", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"0", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"- 5", std::nullopt},
      {"a9090", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParsePortVariable(c.text), c.port) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace kvt
