/*
 * Runs a private broker node out of a temporary folder. The constructor picks ports, writes the
 * configuration, fills env_, starts epmd and then the server, and returns once the ports accept
 * connections. Commands sent through ctl() reuse node_ and env_, which is how they reach this node
 * and this epmd and not another one on the machine. Teardown goes the other way: the server ends
 * first, then epmd.
 */
#include "rabbitmq.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace fs = std::filesystem;

namespace {

// Debian's start script switches to the rabbitmq user, which must own the
// node's folders.
void giveToRabbitmq(const std::string& path) {
  const passwd* pw = ::getpwnam("rabbitmq");
  if (!pw) throw std::runtime_error("no rabbitmq user: is rabbitmq-server installed?");
  if (::chown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0) throw std::runtime_error("chown failed: " + path);
}

// Single quotes, spaces and patterns such as .* pass, because a shell leaves them alone inside
// double quotes.
bool passableToCtl(const std::string& arg) {
  for (char c : arg) {
    if (c == '$' || c == '`' || c == '\\' || c == '"') return false;
  }
  return true;
}

}  // namespace

RabbitMQServer::RabbitMQServer(Options opts) : dir_(std::make_unique<TempDir>()) {
  ::chmod(dir_->path().c_str(), 0755);
  const std::string base = dir_->file("node");
  // The empty entry makes base itself, so it comes first. Ownership is given folder by folder
  // because chown does not descend.
  for (const char* sub : {"", "/mnesia", "/log", "/plugins", "/home"}) {
    fs::create_directories(base + sub);
    giveToRabbitmq(base + sub);
  }
  port_ = freePort();
  int distPort = freePort();
  int epmdPort = freePort();
  // Process id and port together keep names apart, both between test processes and between two
  // brokers in one process: pid 4321 with port 40001 gives ravik4321x40001@localhost.
  node_ = "ravik" + std::to_string(::getpid()) + "x" + std::to_string(port_) + "@localhost";

  std::string conf = "listeners.tcp.default = 127.0.0.1:" + std::to_string(port_) +
                     "\nloopback_users = none\ndisk_free_limit.absolute = 1MB\n";
  if (opts.heartbeatSeconds > 0) conf += "heartbeat = " + std::to_string(opts.heartbeatSeconds) + "\n";
  if (!opts.certFile.empty()) {
    // Stays 0 without a certificate, which the start-up wait below takes as no second port to
    // probe.
    tlsPort_ = freePort();
    // The broker runs as its own user and reads the files from its folder.
    auto own = [&](const std::string& from, const std::string& name) {
      const std::string to = base + "/" + name;
      fs::copy_file(from, to, fs::copy_options::overwrite_existing);
      giveToRabbitmq(to);
      return to;
    };
    conf += "listeners.ssl.default = 127.0.0.1:" + std::to_string(tlsPort_) + "\n";
    conf += "ssl_options.certfile = " + own(opts.certFile, "server.crt") + "\n";
    // A certificate needs its key: with keyFile empty the copy throws.
    conf += "ssl_options.keyfile = " + own(opts.keyFile, "server.key") + "\n";
    if (!opts.caFile.empty()) conf += "ssl_options.cacertfile = " + own(opts.caFile, "ca.crt") + "\n";
    conf += "ssl_options.verify = verify_none\nssl_options.fail_if_no_peer_cert = false\n";
    conf += "ssl_options.versions.1 = tlsv1.2\nssl_options.versions.2 = tlsv1.3\n";
  }
  dir_->write("node/rabbitmq.conf", conf);
  dir_->write("node/enabled_plugins", "[].\n");
  giveToRabbitmq(base + "/rabbitmq.conf");
  giveToRabbitmq(base + "/enabled_plugins");

  // The configuration path leaves out the .conf suffix of the file written above. ERL_EPMD_PORT
  // points the server and rabbitmqctl at our epmd instead of the default port.
  env_ = {
      {"RABBITMQ_NODENAME", node_},
      {"RABBITMQ_NODE_IP_ADDRESS", "127.0.0.1"},
      {"RABBITMQ_NODE_PORT", std::to_string(port_)},
      {"RABBITMQ_DIST_PORT", std::to_string(distPort)},
      {"RABBITMQ_CONFIG_FILE", base + "/rabbitmq"},
      {"RABBITMQ_MNESIA_BASE", base + "/mnesia"},
      {"RABBITMQ_LOG_BASE", base + "/log"},
      {"RABBITMQ_ENABLED_PLUGINS_FILE", base + "/enabled_plugins"},
      {"RABBITMQ_FEATURE_FLAGS_FILE", base + "/feature_flags"},
      {"RABBITMQ_PLUGINS_EXPAND_DIR", base + "/plugins"},
      {"RABBITMQ_PID_FILE", base + "/pid"},
      {"HOME", base + "/home"},
      {"ERL_EPMD_PORT", std::to_string(epmdPort)},
  };

  // Our own epmd on its own port, so that it can be ended with the broker.
  Process::Options epmd;
  epmd.argv = {"epmd", "-port", std::to_string(epmdPort), "-address", "127.0.0.1"};
  epmd.env = env_;
  epmd_ = std::make_unique<Process>(std::move(epmd));
  // A node registers its name with epmd while starting, so epmd has to answer before the server is
  // launched.
  if (!waitForPort(epmdPort, std::chrono::seconds(10))) throw std::runtime_error("epmd did not start");

  Process::Options server;
  server.argv = {"/usr/sbin/rabbitmq-server"};
  server.env = env_;
  server.stdoutPath = dir_->file("server.out");
  server.stderrPath = dir_->file("server.err");
  server_ = std::make_unique<Process>(std::move(server));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  // Short probes let a server that exits early be noticed quickly instead of after 90 s. The
  // deadline is looked at only after a failed probe, and with TLS both ports must answer in the
  // same round.
  while (!waitForPort(port_, std::chrono::milliseconds(250)) ||
         (tlsPort_ && !waitForPort(tlsPort_, std::chrono::milliseconds(250)))) {
    if (!server_->running() || std::chrono::steady_clock::now() > until) {
      // The output is collected before reset() destroys the Process it comes from. A constructor
      // that throws gets no destructor call, so both processes are ended here in the destructor's
      // order.
      std::string out = server_->stdoutText() + server_->stderrText();
      server_.reset();
      epmd_.reset();
      throw std::runtime_error("rabbitmq-server did not start:\n" + out);
    }
  }
}

RabbitMQServer::~RabbitMQServer() {
  server_.reset();  // ends the wrapper, su, sh and beam.smp by id, deepest first
  epmd_.reset();
}

// When the constructor throws, instance stays null and the next call tries again.
RabbitMQServer& RabbitMQServer::shared(Options opts) {
  static std::unique_ptr<RabbitMQServer> instance;
  if (!instance) instance = std::make_unique<RabbitMQServer>(opts);
  return *instance;
}

// A non-zero exit is not thrown here; callers check status in the result.
RunResult RabbitMQServer::ctl(std::vector<std::string> args, std::chrono::milliseconds limit) const {
  std::vector<std::string> argv = {"/usr/sbin/rabbitmqctl", "-n", node_};
  for (auto& a : args) {
    if (!passableToCtl(a)) throw std::runtime_error("argument not passable to rabbitmqctl: " + a);
    argv.push_back(std::move(a));
  }
  Process::Options opts;
  opts.argv = std::move(argv);
  opts.env = env_;
  return run(std::move(opts), limit);
}

// The top process is stopped before its descendants are listed, so it cannot start another child
// after the list is taken.
void RabbitMQServer::pause() const {
  server_->signal(SIGSTOP);
  for (pid_t p : descendants(server_->pid())) ::kill(p, SIGSTOP);
}

// Reverse order of pause(): the children run again before their parent does.
void RabbitMQServer::resume() const {
  for (pid_t p : descendants(server_->pid())) ::kill(p, SIGCONT);
  server_->signal(SIGCONT);
}

// A new user may do nothing until set_permissions has run; the three patterns cover configure,
// write and read. ctl() gets a copy of args, so args[0] is still there for the error text.
void RabbitMQServer::addUser(const std::string& user, const std::string& password) const {
  for (auto args : {std::vector<std::string>{"add_user", user, password},
                    std::vector<std::string>{"set_permissions", "-p", "/", user, ".*", ".*", ".*"}}) {
    RunResult r = ctl(args);
    if (r.status != 0) throw std::runtime_error("rabbitmqctl " + args[0] + " failed: " + r.out + r.err);
  }
}

}  // namespace testsupport
