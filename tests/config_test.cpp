#include "cmd/veldrin/conf/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "cmd/veldrin/conf/secrets.h"
#include "tests/support/tempdir.h"

namespace {

// Loads text written to a file of its own into a fresh record.
conf::AppConf loaded(const std::string& text) {
  TempDir dir;
  writeFile(dir / "config.ini", text);
  conf::AppConf cfg;
  error::Error e = conf::Load(dir / "config.ini", cfg);
  EXPECT_FALSE(e) << e.msg;
  return cfg;
}

const char* kFullFile =
    "; the service's settings\n"
    "[kafka]\n"
    "address = 127.0.0.1:9092\n"
    "topic = app,web\n"
    "group = veldrin\n"
    "\n"
    "[es]\n"
    "address = http://127.0.0.1:9200\n"
    "max_chan_size = 1000\n"
    "nums = 4\n"
    "\n"
    "[log]\n"
    "filePath = /var/log/veldrin/\n"
    "filename = veldrin.log\n"
    "loglevel = debug ; verbose\n"
    "max_age = 7\n";

conf::AppConf fullRecord() {
  conf::AppConf c;
  c.Kafka = {"127.0.0.1:9092", "app,web", "veldrin"};
  c.Es = {"http://127.0.0.1:9200", 1000, 4, "", "", "", ""};
  c.Log = {"/var/log/veldrin/", "veldrin.log", "debug", 7};
  return c;
}

}  // namespace

TEST(ConfigLoad, FillsEveryField) { EXPECT_EQ(loaded(kFullFile), fullRecord()); }

TEST(ConfigLoad, EmptyOrCommentsOnlyGiveZeroValues) {
  EXPECT_EQ(loaded(""), conf::AppConf{});
  EXPECT_EQ(loaded("\n   \n# a comment\n\t; another\n\r\n"), conf::AppConf{});
}

TEST(ConfigParseInt, Rules) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {
      {"1000", 1000},
      {"0x10", 16},
      {"0X1f", 31},
      {"010", 8},
      {"0o17", 15},
      {"0O17", 15},
      {"0b101", 5},
      {"0B11", 3},
      {"1_000", 1000},
      {"0x_ff", 255},
      {"0_7", 7},
      {"+5", 5},
      {"-1", -1},
      {"-0x10", -16},
      {"0", 0},
      {"-0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"08", std::nullopt},
      {"10k", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {"", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {" 5", std::nullopt},
      {"0x", std::nullopt},
      {"0b", std::nullopt},
      {"0x_", std::nullopt},
      {"0b12", std::nullopt},
      {"0xg", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"1__0", std::nullopt},
      {"0__7", std::nullopt},
      {"0_x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(conf::parseInt(c.text), c.want) << "'" << c.text << "'";
}

TEST(ConfigLoad, KeyAndSectionMatching) {
  using Set = void (*)(conf::AppConf&);  // what differs from the zero record
  struct Case {
    const char* what;
    const char* text;
    Set want;
  } cases[] = {
      {"names are case-sensitive and untrimmed",
       "[Kafka]\naddress = a\n[ kafka ]\naddress = b\n[kafka]\nAddress = c\n",
       [](conf::AppConf&) {}},
      {"repeated sections merge, the later key wins",
       "[es]\nnums = 1\naddress = x\n[log]\nloglevel = info\n[es]\nnums = 2\n",
       [](conf::AppConf& c) {
         c.Es = {"x", 0, 2, "", "", "", ""};
         c.Log.LogLevel = "info";
       }},
      {"default and unknown sections fill nothing",
       "address = top\nnums = 5\n[other]\naddress = o\n[DEFAULT]\ntopic = t\n",
       [](conf::AppConf&) {}},
      {"declared key names, not field names",
       "[log]\nFilePath = /wrong\nfilePath = /right\nfileName = wrong\nfilename = right.log\n"
       "logLevel = wrong\nmaxAge = 9\nMaxAge = 9\n",
       [](conf::AppConf& c) { c.Log = {"/right", "right.log", "", 0}; }},
      {"first delimiter decides",
       "[kafka]\naddress = 127.0.0.1:9092\n[es]\naddress: 127.0.0.1:9200\n",
       [](conf::AppConf& c) {
         c.Kafka.Address = "127.0.0.1:9092";
         c.Es.Address = "127.0.0.1:9200";
       }},
      {"comments and quotes",
       "[kafka]\ntopic = app;web\ngroup = \" g \" # the group\naddress = 'h;1'\n"
       "[log]\nfilePath = `/a;b#c`\n",
       [](conf::AppConf& c) {
         c.Kafka = {"'h", "app", " g "};
         c.Log.FilePath = "/a;b#c";
       }},
      {"references expand into fields",
       "base = /var/app\ndays = 0x7\n[log]\nfilePath = %(base)s/logs\nfilename = %(none)s.log\n"
       "max_age = %(days)s\n",
       [](conf::AppConf& c) { c.Log = {"/var/app/logs", "%(none)s.log", "", 7}; }},
      {"a continuation eats the next header",
       "[log]\nfilePath = /a\\\n[kafka]\naddress = h\n",
       [](conf::AppConf& c) { c.Log.FilePath = "/a[kafka]"; }},
      {"integers that do not read stay 0",
       "[es]\nmax_chan_size = 10k\nnums = 9223372036854775808\n[log]\nmax_age = 1.5\n",
       [](conf::AppConf&) {}},
  };
  for (const auto& c : cases) {
    conf::AppConf want;
    c.want(want);
    EXPECT_EQ(loaded(c.text), want) << c.what;
  }
}

TEST(ConfigLoad, DeliverySection) {
  struct Case {
    const char* what;
    const char* text;
    conf::DeliveryConf want;
  } cases[] = {
      {"absent: the default mode and sizes", "", {"", 1000, 5242880, 20, ""}},
      {"every key",
       "[delivery]\nmode = at-least-once\nbulk_docs = 500\nbulk_bytes = 0x100000\nlinger_ms = 5\n"
       "dead_letter_topic = dead\n",
       {"at-least-once", 500, 1048576, 5, "dead"}},
      {"0 or less takes the default; a linger of 0 stays",
       "[delivery]\nmode = best-effort\nbulk_docs = 0\nbulk_bytes = -1\nlinger_ms = 0\n",
       {"best-effort", 1000, 5242880, 0, ""}},
      {"a negative linger takes the default", "[delivery]\nlinger_ms = -5\n", {"", 1000, 5242880, 20, ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(loaded(c.text).Delivery, c.want) << c.what;
  EXPECT_EQ(loaded("[delivery]\nmode = at-least-once\n").Delivery.mode(), es::DeliveryMode::AtLeastOnce);
  EXPECT_EQ(loaded("[delivery]\nmode = best-effort\n").Delivery.mode(), es::DeliveryMode::BestEffort);
  EXPECT_EQ(loaded("").Delivery.mode(), es::DeliveryMode::BestEffort);
}

TEST(ConfigLoad, KafkaSecurityKeys) {
  conf::KafkaConf k = loaded("[kafka]\nsecurity_protocol = SASL_SSL\nsasl_mechanism = SCRAM-SHA-512\n"
                             "sasl_username = alice\nsasl_password = `pa;55#w0rd`\nssl_ca_file = /ca.pem\n"
                             "ssl_cert_file = /c.pem\nssl_key_file = /c.key\n")
                          .Kafka;
  EXPECT_EQ(k.SecurityProtocol, "SASL_SSL");
  EXPECT_EQ(k.SaslMechanism, "SCRAM-SHA-512");
  EXPECT_EQ(k.SaslUsername, "alice");
  EXPECT_EQ(k.SaslPassword, "pa;55#w0rd");
  EXPECT_EQ(k.SslCaFile, "/ca.pem");
  EXPECT_EQ(k.SslCertFile, "/c.pem");
  EXPECT_EQ(k.SslKeyFile, "/c.key");
}

TEST(ConfigLoad, EsIndexPattern) {
  conf::EsConf es = loaded("[es]\nindex = logs-{topic}-%Y.%m.%d\n").Es;
  EXPECT_EQ(es.Index, "logs-{topic}-%Y.%m.%d");
  ASSERT_TRUE(es.indexPattern());
  EXPECT_EQ(es.indexPattern()->parts.size(), 8u) << "logs- {topic} - %Y . %m . %d";
  es = loaded("[es]\nnums = 1\n").Es;
  EXPECT_EQ(es.Index, "");
  EXPECT_EQ(es.indexPattern(), nullptr) << "absent: the topic, as always";
}

TEST(ConfigLoad, EsPipelineAndTimestampField) {
  conf::EsConf es = loaded("[es]\npipeline = logs-default\ntimestamp_field = @timestamp\n").Es;
  EXPECT_EQ(es.Pipeline, "logs-default");
  EXPECT_EQ(es.TimestampField, "@timestamp");
  es = loaded("[es]\nnums = 1\n").Es;
  EXPECT_EQ(es.Pipeline, "");
  EXPECT_EQ(es.TimestampField, "");
}

// start_from: earliest or latest in any letter case, empty for earliest;
// any other text fails the load and names the key.
TEST(ConfigLoad, KafkaStartFrom) {
  TempDir dir;
  struct Case {
    const char* value;
    bool latest;
    std::string err;
  } cases[] = {
      {"", false, ""},
      {"earliest", false, ""},
      {"EARLIEST", false, ""},
      {"latest", true, ""},
      {"Latest", true, ""},
      {"newest", false, "invalid kafka setting start_from \"newest\": must be earliest or latest"},
      {"oldest", false, "invalid kafka setting start_from \"oldest\": must be earliest or latest"},
      {"latest,earliest", false, "invalid kafka setting start_from \"latest,earliest\": must be earliest or latest"},
  };
  for (const auto& c : cases) {
    writeFile(dir / "config.ini", std::string("[kafka]\naddress = x\nstart_from = ") + c.value + "\n");
    conf::AppConf cfg = fullRecord();
    EXPECT_EQ(conf::Load(dir / "config.ini", cfg).msg, c.err) << c.value;
    if (!c.err.empty()) {
      EXPECT_EQ(cfg, fullRecord()) << "record touched by a failed load of " << c.value;
      continue;
    }
    EXPECT_EQ(cfg.Kafka.StartFrom, c.value);
    EXPECT_EQ(cfg.Kafka.startFromLatest(), c.latest) << c.value;
  }
  EXPECT_FALSE(fullRecord().Kafka.startFromLatest());  // absent: the oldest
}

// assignor: range or cooperative-sticky in any letter case, empty for range;
// any other text, librdkafka's other assignors too, fails the load.
TEST(ConfigLoad, KafkaAssignor) {
  TempDir dir;
  struct Case {
    const char* value;
    bool cooperative;
    std::string err;
  } cases[] = {
      {"", false, ""},
      {"range", false, ""},
      {"RANGE", false, ""},
      {"cooperative-sticky", true, ""},
      {"Cooperative-Sticky", true, ""},
      {"roundrobin", false, "invalid kafka setting assignor \"roundrobin\": must be range or cooperative-sticky"},
      {"sticky", false, "invalid kafka setting assignor \"sticky\": must be range or cooperative-sticky"},
      {"range,cooperative-sticky", false,
       "invalid kafka setting assignor \"range,cooperative-sticky\": must be range or cooperative-sticky"},
  };
  for (const auto& c : cases) {
    writeFile(dir / "config.ini", std::string("[kafka]\naddress = x\nassignor = ") + c.value + "\n");
    conf::AppConf cfg = fullRecord();
    EXPECT_EQ(conf::Load(dir / "config.ini", cfg).msg, c.err) << c.value;
    if (!c.err.empty()) {
      EXPECT_EQ(cfg, fullRecord()) << "record touched by a failed load of " << c.value;
      continue;
    }
    EXPECT_EQ(cfg.Kafka.Assignor, c.value);
    EXPECT_EQ(cfg.Kafka.cooperativeSticky(), c.cooperative) << c.value;
  }
  EXPECT_FALSE(fullRecord().Kafka.cooperativeSticky());  // absent: range
}

TEST(ConfigLoad, EsTlsKeys) {
  conf::EsConf es = loaded("[es]\naddress = https://es:9200\nca_file = /etc/es/ca.pem\ncert_file = /etc/es/c.pem\n"
                           "key_file = /etc/es/c.key\ntls_verify = FALSE\n")
                        .Es;
  EXPECT_EQ(es.CaFile, "/etc/es/ca.pem");
  EXPECT_EQ(es.CertFile, "/etc/es/c.pem");
  EXPECT_EQ(es.KeyFile, "/etc/es/c.key");
  EXPECT_EQ(es.tlsVerify(), false);

  struct Case {
    const char* value;
    std::optional<bool> want;
  } cases[] = {
      {"", true},      {"true", true},   {"On", true},     {"1", true},       {"yes", true},
      {"false", false}, {"NO", false},   {"off", false},   {"0", false},      {"maybe", std::nullopt},
      {"2", std::nullopt}, {"fals", std::nullopt},
  };
  for (const auto& c : cases) {
    conf::EsConf e;
    e.TlsVerify = c.value;
    EXPECT_EQ(e.tlsVerify(), c.want) << c.value;
  }
}

TEST(ConfigLoad, EsMaxChanBytes) {
  struct Case {
    const char* text;
    int64_t read, used;
  } cases[] = {
      {"[es]\nnums = 4\n", 0, 268435456},
      {"[es]\nmax_chan_bytes = 0\n", 0, 268435456},
      {"[es]\nmax_chan_bytes = -1\n", -1, 268435456},
      {"[es]\nmax_chan_bytes = 1048576\n", 1048576, 1048576},
      {"[es]\nmax_chan_bytes = 0x4000_0000\n", 1073741824, 1073741824},
      {"[es]\nmax_chan_bytes = 1MB\n", 0, 268435456},
  };
  for (const auto& c : cases) {
    const conf::EsConf es = loaded(c.text).Es;
    EXPECT_EQ(es.MaxChanBytes, c.read) << c.text;
    EXPECT_EQ(es.maxChanBytes(), c.used) << c.text;
  }
}

// Either section, even empty, turns the delivery account on; only a
// listen value turns the endpoint on.
TEST(ConfigLoad, MetricsSectionAndTheSectionsPresent) {
  struct Case {
    const char* what;
    const char* text;
    std::string listen;
    bool delivery, metrics;
  } cases[] = {
      {"neither", "[kafka]\ntopic = app\n", "", false, false},
      {"an empty metrics section", "[metrics]\n", "", false, true},
      {"a listen value", "[metrics]\nlisten = 127.0.0.1:9464 ; a comment\n", "127.0.0.1:9464", false, true},
      {"an empty delivery section", "[delivery]\n", "", true, false},
      {"a listen key outside its section", "[es]\nlisten = 127.0.0.1:9464\n", "", false, false},
      {"a section named in another case", "[Metrics]\nlisten = 127.0.0.1:9464\n", "", false, false},
  };
  for (const auto& c : cases) {
    const conf::AppConf cfg = loaded(c.text);
    EXPECT_EQ(cfg.Metrics.Listen, c.listen) << c.what;
    EXPECT_EQ(cfg.HasDelivery, c.delivery) << c.what;
    EXPECT_EQ(cfg.HasMetrics, c.metrics) << c.what;
  }
}

TEST(ConfigLoad, LineEndsAndByteOrderMarkGiveTheSameRecord) {
  std::string crlf;
  for (const char* p = kFullFile; *p; ++p) crlf += *p == '\n' ? "\r\n" : std::string(1, *p);
  for (const std::string& text : {crlf, "\xEF\xBB\xBF" + std::string(kFullFile),
                                  "\xEF\xBB\xBF" + crlf, "\xFF\xFE" + std::string(kFullFile)}) {
    EXPECT_EQ(loaded(text), fullRecord()) << text;
  }
}

TEST(ConfigLoad, EmptyOrUnreadableValuesLeaveFieldsAsTheyWere) {
  TempDir dir;
  writeFile(dir / "config.ini",
            "[kafka]\naddress =\ntopic = ; none\ngroup = new\n[es]\nnums = many\n");
  conf::AppConf cfg = fullRecord();
  ASSERT_FALSE(conf::Load(dir / "config.ini", cfg));
  conf::AppConf want = fullRecord();
  want.Kafka.Group = "new";
  EXPECT_EQ(cfg, want);
}

TEST(ConfigLoad, Errors) {
  TempDir dir;
  struct Case {
    const char* text;
    std::string want;
  } cases[] = {
      {"[es]\naddress = x\nnums\n", "key-value delimiter not found: nums\n"},
      {"[es]\r\n  nums\r\n", "key-value delimiter not found: nums\r\n"},
      {"[kafka]\naddress = x\n[kafka\n", "unclosed section: [kafka\n"},
      {"[log]\nfilePath = `/a\nb\n", "missing closing key quote from '`/a\n' to ''"},
      {"[delivery]\nmode = exactly-once\n",
       "invalid delivery setting mode \"exactly-once\": must be best-effort or at-least-once"},
      {"[delivery]\nmode = At-Least-Once\n",
       "invalid delivery setting mode \"At-Least-Once\": must be best-effort or at-least-once"},
      {"[es]\ntls_verify = maybe\n", "invalid es setting tls_verify \"maybe\": must be true or false"},
      {"[es]\ncompression = zstd\n", "invalid es setting compression \"zstd\": must be none or gzip"},
      {"[es]\ncompression = GZIP\n", "invalid es setting compression \"GZIP\": must be none or gzip"},
      {"[es]\nnums = 1025\n", "invalid es setting nums 1025: must be at most 1024"},
      {"[es]\nnums = 100000\n", "invalid es setting nums 100000: must be at most 1024"},
      // A second member of that name would make every document ambiguous.
      {"[es]\ntimestamp_field = msg\n",
       "invalid es setting timestamp_field \"msg\": every document already has that member"},
      {"[es]\ntimestamp_field = create_time\n",
       "invalid es setting timestamp_field \"create_time\": every document already has that member"},
      // An index pattern no message could ever be indexed by.
      {"[es]\nindex = logs-{topic}-%Y.%M\n",
       "invalid es setting index \"logs-{topic}-%Y.%M\": unknown %M: the known are %Y, %m, %d, %H and %%"},
      {"[es]\nindex = logs-{name}\n", "invalid es setting index \"logs-{name}\": unknown {name}: the known is {topic}"},
      {"[es]\nindex = logs-{topic\n", "invalid es setting index \"logs-{topic\": a { is not closed"},
      {"[es]\nindex = Logs-{topic}\n",
       "invalid es setting index \"Logs-{topic}\": no index name with \"Logs-\" is valid: must be lowercase"},
  };
  for (const auto& c : cases) {
    writeFile(dir / "config.ini", c.text);
    conf::AppConf cfg = fullRecord();
    EXPECT_EQ(conf::Load(dir / "config.ini", cfg).msg, c.want) << c.text;
    EXPECT_EQ(cfg, fullRecord()) << "record touched by a failed load of " << c.text;
  }

  conf::AppConf cfg = fullRecord();
  EXPECT_EQ(conf::Load(dir / "missing.ini", cfg).msg,
            "open " + dir.path() + "/missing.ini: no such file or directory");
  EXPECT_EQ(conf::Load(dir.path(), cfg).msg, "BOM: read " + dir.path() + ": is a directory");
  EXPECT_EQ(cfg, fullRecord());
  EXPECT_EQ(loaded("[es]\nnums = 1024\n").Es.Nums, 1024);
  EXPECT_TRUE(loaded("[es]\ncompression = gzip\n").Es.gzip());
  EXPECT_FALSE(loaded("[es]\ncompression = none\n").Es.gzip());
  EXPECT_FALSE(loaded("[es]\ncompression =\n").Es.gzip());
}

TEST(ConfigLoad, EsAddressList) {
  TempDir dir;
  for (const std::string address : {"a:9200,", ",a:9200", "a:9200, ,b:9200", "http://u:p@a:9200,,b:9200"}) {
    writeFile(dir / "config.ini", "[es]\naddress = " + address + "\n");
    conf::AppConf cfg = fullRecord();
    EXPECT_EQ(conf::Load(dir / "config.ini", cfg).msg.rfind("invalid es setting address \"", 0), 0u) << address;
    EXPECT_EQ(cfg, fullRecord()) << address;
  }
  EXPECT_EQ(loaded("[es]\naddress = http://a:9200, http://b:9200\n").Es.Address, "http://a:9200, http://b:9200");
  // The user information of any node counts against the keys given apart.
  writeFile(dir / "config.ini", "[es]\naddress = http://a:9200,http://u:p@b:9200\npassword = q\n");
  conf::AppConf cfg;
  EXPECT_EQ(conf::Load(dir / "config.ini", cfg).msg,
            "es settings address (its user information) and password: the password is given twice; keep one");
}

namespace {

// Loads text with secret files beside it in dir, as dir is also the
// credentials directory when credentials is set.
struct SecretLoad {
  error::Error err;
  conf::AppConf cfg;
};
SecretLoad loadedWithSecrets(const TempDir& dir, const std::string& text, bool credentials = false) {
  writeFile(dir / "config.ini", text);
  SecretLoad out;
  out.err = conf::Load(dir / "config.ini", out.cfg, credentials ? dir.path() : "");
  return out;
}

}  // namespace

TEST(ConfigSecrets, KeysAndTheirFiles) {
  TempDir dir;
  writeFile(dir / "es-password", "pa;55#w0rd\n");
  writeFile(dir / "es-api-key", "VnVhQ2ZHY0JDZGJrUW0tZTVhT3g6dWkybHAyYXhUTm1zeWFrdzl0dk5udw==\r\n");
  writeFile(dir / "kafka-password", "k@fka pw\n");
  struct Case {
    const char* what;
    std::string text;
    bool credentials;
    std::string user, password, apiKey, saslPassword;
  } cases[] = {
      {"in the file itself", "[es]\nusername = elastic\npassword = `pa;55#w0rd`\n[kafka]\nsasl_password = x\n", false,
       "elastic", "pa;55#w0rd", "", "x"},
      {"absolute paths", "[es]\nusername = elastic\npassword_file = " + dir / "es-password" +
           "\n[kafka]\nsasl_password_file = " + dir / "kafka-password" + "\n",
       false, "elastic", "pa;55#w0rd", "", "k@fka pw"},
      {"relative paths in the credentials directory",
       "[es]\napi_key_file = es-api-key\n[kafka]\nsasl_password_file = kafka-password\n", true, "", "",
       "VnVhQ2ZHY0JDZGJrUW0tZTVhT3g6dWkybHAyYXhUTm1zeWFrdzl0dk5udw==", "k@fka pw"},
      {"absolute paths ignore the credentials directory", "[es]\npassword_file = " + dir / "es-password" + "\n",
       true, "", "pa;55#w0rd", "", ""},
      {"an api key as written", "[es]\napi_key = a2V5\n", false, "", "", "a2V5", ""},
      {"a user in the address, its password in a file",
       "[es]\naddress = http://elastic@es:9200\npassword_file = es-password\n", true, "", "pa;55#w0rd", "", ""},
      {"a password in the address, the user beside it", "[es]\naddress = http://:pw@es:9200\nusername = elastic\n",
       false, "elastic", "", "", ""},
      {"empty values are not given", "[es]\npassword =\napi_key_file =\nusername = u\npassword_file = es-password\n",
       true, "u", "pa;55#w0rd", "", ""},
  };
  for (const auto& c : cases) {
    SecretLoad l = loadedWithSecrets(dir, c.text, c.credentials);
    ASSERT_FALSE(l.err) << c.what << ": " << l.err.msg;
    EXPECT_EQ(l.cfg.Es.Username, c.user) << c.what;
    EXPECT_EQ(l.cfg.Es.Password, c.password) << c.what;
    EXPECT_EQ(l.cfg.Es.ApiKey, c.apiKey) << c.what;
    EXPECT_EQ(l.cfg.Kafka.SaslPassword, c.saslPassword) << c.what;
  }
}

// Each names both places; none shows a secret, and the record stays as it
// was.
TEST(ConfigSecrets, GivenTwiceIsAnError) {
  TempDir dir;
  writeFile(dir / "pw", "fileS3cret\n");
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"[es]\npassword = S3cret\npassword_file = pw\n",
       "es settings password and password_file: the password is given twice; keep one"},
      {"[es]\napi_key = S3cret\napi_key_file = pw\n",
       "es settings api_key and api_key_file: the API key is given twice; keep one"},
      {"[kafka]\nsasl_password = S3cret\nsasl_password_file = pw\n",
       "kafka settings sasl_password and sasl_password_file: the password is given twice; keep one"},
      {"[es]\naddress = http://u:S3cret@es:9200\npassword = S3cret\n",
       "es settings address (its user information) and password: the password is given twice; keep one"},
      {"[es]\naddress = https://u:S3cr%40t@es\npassword_file = pw\n",
       "es settings address (its user information) and password_file: the password is given twice; keep one"},
      {"[es]\naddress = u@es:9200\nusername = u\n",
       "es settings address (its user information) and username: the user is given twice; keep one"},
      {"[es]\naddress = http://S3cretToken@es:9200\napi_key = S3cret\n",
       "es settings address (its user information) and api_key: two ways to log in; keep the API key or the user "
       "and password"},
      {"[es]\nusername = u\napi_key_file = pw\n",
       "es settings username and api_key_file: two ways to log in; keep the API key or the user and password"},
      {"[es]\npassword_file = pw\napi_key = S3cret\n",
       "es settings password_file and api_key: two ways to log in; keep the API key or the user and password"},
  };
  for (const auto& c : cases) {
    writeFile(dir / "config.ini", c.text);
    conf::AppConf cfg = fullRecord();
    error::Error err = conf::Load(dir / "config.ini", cfg, dir.path());
    EXPECT_EQ(err.msg, c.want) << c.text;
    EXPECT_EQ(err.msg.find("S3cr"), std::string::npos) << c.text;
    EXPECT_EQ(cfg, fullRecord()) << "record touched by a failed load of " << c.text;
  }
}

TEST(ConfigSecrets, SecretFile) {
  TempDir dir;
  struct Case {
    std::string bytes, want;
  } cases[] = {
      {"s3cret\n", "s3cret"},           {"s3cret\r\n", "s3cret"},         {"s3cret", "s3cret"},
      {"s3cret\n\n", "s3cret\n"},       {"s3cret\r\n\r\n", "s3cret\r\n"}, {"s3cret\r", "s3cret\r"},
      {" s3 cret\t\n", " s3 cret\t"},   {"s3\ncret\n", "s3\ncret"},       {"\xEF\xBB\xBFs3cret", "\xEF\xBB\xBFs3cret"},
  };
  for (const auto& c : cases) {
    writeFile(dir / "secret", c.bytes);
    std::string out;
    error::Error err = conf::readSecret("es setting password_file", "secret", dir.path(), out);
    EXPECT_FALSE(err) << err.msg;
    EXPECT_EQ(out, c.want) << c.bytes;
  }

  EXPECT_EQ(conf::secretPath("es-password", "/run/credentials/veldrin.service"),
            "/run/credentials/veldrin.service/es-password");
  EXPECT_EQ(conf::secretPath("es-password", "/run/creds/"), "/run/creds/es-password");
  EXPECT_EQ(conf::secretPath("/etc/veldrin/es-password", "/run/creds"), "/etc/veldrin/es-password");
  EXPECT_EQ(conf::secretPath("es-password", ""), "es-password");

  // What cannot be read: the key and the path, never the content.
  writeFile(dir / "newline", "\n");
  writeFile(dir / "empty", "");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);  // would hang a plain read
  std::filesystem::create_directory(dir / "sub");
  const std::string key = "kafka setting sasl_password_file";
  struct Bad {
    std::string path, want;
  } bad[] = {
      {"missing", key + ": open " + dir / "missing" + ": no such file or directory"},
      {"sub", key + ": read " + dir / "sub" + ": is a directory"},
      {"fifo", key + ": open " + dir / "fifo" + ": not a regular file"},
      {"newline", key + ": " + dir / "newline" + " holds no secret"},
      {"empty", key + ": " + dir / "empty" + " holds no secret"},
  };
  for (const auto& b : bad) {
    std::string out = "before";
    EXPECT_EQ(conf::readSecret(key, b.path, dir.path(), out).msg, b.want);
    EXPECT_EQ(out, "before") << b.path;
  }

  // An API key goes into a header line: a second line would be a header of
  // its own.
  writeFile(dir / "two-lines", "a2V5\nX-Other: S3cret\n");
  SecretLoad l = loadedWithSecrets(dir, "[es]\napi_key_file = two-lines\n", true);
  EXPECT_EQ(l.err.msg, "es setting api_key_file: the API key holds a line break; it must be one line");

  // Through Load: the process environment's directory is not consulted when
  // one is given, and a failed read leaves the record as it was.
  writeFile(dir / "config.ini", "[es]\nusername = u\npassword_file = missing\n");
  conf::AppConf cfg = fullRecord();
  EXPECT_EQ(conf::Load(dir / "config.ini", cfg, dir.path()).msg,
            "es setting password_file: open " + dir / "missing" + ": no such file or directory");
  EXPECT_EQ(cfg, fullRecord());

  // Without a credentials directory a relative name is looked up where the
  // service runs, and the error says why there.
  EXPECT_EQ(conf::Load(dir / "config.ini", cfg, "").msg,
            "es setting password_file: open missing: no such file or directory (a relative path; "
            "$CREDENTIALS_DIRECTORY, which the unit's LoadCredential= sets, is not set)");
}
