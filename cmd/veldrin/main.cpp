// veldrin: moves log messages from Kafka into Elasticsearch.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <iostream>
#include <string>

#include "cmd/veldrin/cli.h"
#include "cmd/veldrin/conf/check.h"
#include "cmd/veldrin/conf/config.h"
#include "cmd/veldrin/notify.h"
#include "cmd/veldrin/observe.h"
#include "cmd/veldrin/signals.h"
#include "cmd/veldrin/starting.h"
#include "cmd/veldrin/startup.h"
#include "pkgs/es/pipeline.h"
#include "pkgs/intake/intake.h"
#include "pkgs/logger/init.h"
#include "pkgs/logger/logger.h"
#include "pkgs/paths/paths.h"
#include "pkgs/process/exit.h"
#include "pkgs/text/format.h"

using logger::Log;

// The configuration record: filled once before any other thread exists,
// then only read; never destroyed, as threads may outlive main's work.
conf::AppConf& cfg = *new conf::AppConf();

namespace {

// How long an orderly stop waits for the documents already queued; set by
// the build (30 s, shorter for the test build).
constexpr std::chrono::seconds kDeliveryGrace{VELDRIN_DELIVERY_GRACE_SECONDS};

// How often librdkafka's statistics feed the lag and the intake's liveness.
constexpr int kStatisticsMs = 1000;

// logrotate's postrotate sends SIGHUP: the log opens its files at their
// names again (once it is set up; before, the signal is absorbed), and the
// service goes on.
void onHangUp(int) { Log.requestReopen(); }

// How the workers deliver, as configured.
es::Delivery deliveryOf(const conf::DeliveryConf& d, const std::string& pipeline, bool gzip) {
  es::Delivery out;
  out.mode = d.mode();
  out.gzip = gzip;
  out.bulkDocs = d.BulkDocs;
  out.bulkBytes = d.BulkBytes;
  out.linger = std::chrono::milliseconds(d.LingerMs);
  out.pipeline = pipeline;
  return out;
}

// How intake runs, as configured; statistics feed the metrics endpoint and
// the liveness the systemd watchdog follows.
intake::Settings intakeOf(const conf::AppConf& c, bool statistics) {
  intake::Settings out;
  out.mode = c.Delivery.mode();
  out.deadLetterTopic = c.Delivery.DeadLetterTopic;
  out.stopGrace = kDeliveryGrace;
  out.timestampField = c.Es.TimestampField;
  out.indexPattern = c.Es.indexPattern();
  const conf::KafkaConf& k = c.Kafka;
  out.security = {k.SecurityProtocol, k.SaslMechanism, k.SaslUsername, k.SaslPassword,
                  k.SslCaFile,        k.SslCertFile,   k.SslKeyFile};
  if (statistics) out.statisticsMs = kStatisticsMs;
  out.startFromLatest = k.startFromLatest();
  out.cooperativeSticky = k.cooperativeSticky();
  return out;
}

// The command line's actions other than a run, which start nothing and
// write no log: their exit status.
int act(const cli::Args& args, const std::string& configPath) {
  switch (args.action) {
    case cli::Action::Version:
      std::cout << cli::versionText() << std::flush;
      return 0;
    case cli::Action::Help:
      std::cout << cli::usage(VELDRIN_CONFIG_PATH) << std::flush;
      return 0;
    case cli::Action::Check:
      return cli::check(configPath, std::cout);
    case cli::Action::Misuse:
    case cli::Action::Run:
      break;
  }
  std::cerr << "veldrin: " << args.problem << "\n\n" << cli::usage(VELDRIN_CONFIG_PATH) << std::flush;
  return 2;
}

// A start that cannot go on: the error entry, and with the log in a file
// its text on standard error too, where the journal keeps it; then status
// 1, not 0, so that a supervisor sees that the service could not start.
[[noreturn]] void failStart(const std::string& msg) {
  Log.logv(logger::Level::Error, msg);
  if (Log.writesFile()) {
    std::string line = "error: " + msg;
    if (!line.ends_with('\n')) line += '\n';
    (void)!::write(STDERR_FILENO, line.data(), line.size());
  }
  process::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const cli::Args args = cli::parse(argc, argv);
  const std::string configPath = args.config.value_or(VELDRIN_CONFIG_PATH);
  if (args.action != cli::Action::Run) return act(args, configPath);

  struct sigaction hangUp {};
  hangUp.sa_handler = onHangUp;
  sigemptyset(&hangUp.sa_mask);
  hangUp.sa_flags = SA_RESTART;
  sigaction(SIGHUP, &hangUp, nullptr);
  if (error::Error err = conf::Load(configPath, cfg)) process::panic(err.msg);
  // OpenSSL may write to a socket with write(): a peer that closed its TLS
  // connection must fail that write, not end the service.
  if (startup::usesTls(cfg.Es.Address, cfg.Kafka.SecurityProtocol)) std::signal(SIGPIPE, SIG_IGN);

  const std::string logfile = paths::join(cfg.Log.FilePath, cfg.Log.FileName);
  if (error::Error err = logger::Init(logfile, cfg.Log.LogLevel, startup::maxAge(cfg.Log.MaxAge)))
    Log.Warningf("初始化日志文件失败, err:%v\n", err);
  Log.Info(starting::text(configPath, cfg));
  // Only now, so that the warning lands in the log an operator reads.
  if (struct stat st {}; stat(configPath.c_str(), &st) == 0)
    if (std::string warning = startup::exposedConfigWarning(configPath, st.st_mode); !warning.empty())
      Log.Warning(warning);
  // What the configuration check finds and the load lets pass: the service
  // goes on as configured, but an operator reading the log learns of it.
  for (const conf::Finding& f : conf::check(configPath, conf::Scope::StartsAnyway))
    if (f.startsAnyway) Log.Warning(conf::describe(configPath, f));

  // Counting only where someone reads the counts.
  const bool account = cfg.HasDelivery || cfg.HasMetrics;
  if (account) metrics::registry().setTopics(intake::splitTopics(cfg.Kafka.Topic));
  std::unique_ptr<metrics::Server> endpoint;
  if (!cfg.Metrics.Listen.empty()) {
    if (error::Error err = observe::startEndpoint(cfg.Metrics.Listen, endpoint))
      failStart(text::format("init metrics endpoint failed,err:%v\n", err));
    Log.Infof("metrics endpoint listening on port %v", endpoint->port());
  }

  // Delivery: the client, the queue and the workers, which run until the
  // process ends.
  es::TlsFiles tls{cfg.Es.CaFile, cfg.Es.CertFile, cfg.Es.KeyFile, cfg.Es.tlsVerify().value_or(true)};
  std::unique_ptr<es::Pipeline> pipeline;
  if (error::Error err = es::Pipeline::start(cfg.Es.Address, cfg.Es.MaxChanSize, cfg.Es.Nums, pipeline,
                                             observe::esTiming(endpoint != nullptr),
                                             deliveryOf(cfg.Delivery, cfg.Es.Pipeline, cfg.Es.gzip()), tls,
                                             cfg.Es.maxChanBytes(), {cfg.Es.Username, cfg.Es.Password, cfg.Es.ApiKey}))
    failStart(text::format("init ES client failed,err:%v\n", err));
  Log.Debug("init es success.");
  // Read by the endpoint and by the status line under systemd; without
  // either nothing reads it.
  observe::watchDelivery(*pipeline);

  // Intake, filling the pipeline's queue, until its first generation is up.
  // Every intake failure ends the process through a panic entry.
  std::unique_ptr<intake::Intake> in;
  if (error::Error err = intake::Intake::create({cfg.Kafka.Address}, cfg.Kafka.Topic, cfg.Kafka.Group,
                                                intakeOf(cfg, endpoint || notify::watchdogInterval().count()),
                                                pipeline->queue(), in))
    Log.Panicf("Error creating consumer group client: %v", err);
  if (error::Error err = in->openDeadLetters()) Log.Panicf("Error creating dead-letter producer: %v", err);
  in->start();
  if (error::Error err = in->waitUntilUp()) Log.Panicf("Error from consumer: %v", err);
  Log.Info("librdkafka consumer up and running!...");

  // Running, until SIGINT or SIGTERM, or until the consume loop fails.
  if (error::Error err = signals::listenForStop()) Log.Panicf("Error creating signal queue: %v", err);
  in->onFailure(signals::wake);
  // Ready only now that a stop by SIGTERM is taken in order.
  std::unique_ptr<notify::Keeper> keeper = notify::Keeper::start(notify::serviceSources(cfg.Delivery.mode()));
  signals::waitForStop();
  keeper.reset();
  if (error::Error err = in->failure()) Log.Panicf("Error from consumer: %v", err);

  // The stop: intake ends and leaves the group.
  const auto askedAt = std::chrono::steady_clock::now();
  Log.Info("terminating: via signal");
  notify::stopping();
  intake::Stopped stopped;
  if (error::Error err = in->stop(askedAt, stopped)) Log.Panicf("Error from consumer: %v", err);
  if (error::Error err = in->close()) Log.Panicf("Error closing client: %v", err);
  Log.Debug("init kafka success");

  // The drain. At least once, the stop waited for delivery before its
  // commit, and whatever is left comes again at the next start. Otherwise
  // the stopped intake has committed the offsets of every queued document,
  // so deliver what is queued before leaving, until the grace from the
  // signal: the workers went on while the intake stopped and left the group.
  const bool atLeastOnce = cfg.Delivery.mode() == es::DeliveryMode::AtLeastOnce;
  const auto rest = std::chrono::ceil<std::chrono::milliseconds>(stopped.askedAt + kDeliveryGrace -
                                                                 std::chrono::steady_clock::now());
  const size_t left = pipeline->waitDelivered(atLeastOnce ? std::chrono::milliseconds(0)
                                                          : std::max(rest, std::chrono::milliseconds(0)));
  if (left && !atLeastOnce)
    Log.Warningf("stopped with %v queued documents not delivered after %v seconds", left, kDeliveryGrace.count());
  if (stopped.notQueued)
    Log.Warningf("stopped with %v claimed messages not queued; they come again at the next start", stopped.notQueued);
  if (account) Log.Info(observe::accountText(metrics::registry().totals(), left));
  endpoint.reset();
  // The exit status; the pipeline's workers are not waited for.
  process::exit(0);
}
