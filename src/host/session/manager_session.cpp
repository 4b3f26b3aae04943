#include "host/session/manager_session.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <fmt/format.h>

#include "common/gofmt.h"
#include "logger/logger.h"
#include "metrics/metrics.h"

namespace driver {

namespace {

// The record as the log shows it. The TLS part only when TLS is on, so
// that a plain link's line stays the one every driver of the platform
// writes; of the files only their names.
std::string configText(const GrpcConfig& c) {
  std::string tls;
  if (c.Tls.Enable)
    tls = fmt::format(" Tls:{{Enable:true CaFile:{} CertFile:{} KeyFile:{} ServerName:{}}}", c.Tls.CaFile,
                      c.Tls.CertFile, c.Tls.KeyFile, c.Tls.ServerName);
  return fmt::format("{{Host:{} Port:{} Health:{{RequestTime:{} Retry:{}}} WaitTime:{} Timeout:{} Limit:{}{}}}", c.Host,
                     c.Port, gofmt::duration(c.Health.RequestTime), c.Health.Retry, gofmt::duration(c.WaitTime),
                     gofmt::duration(c.Timeout), c.Limit, tls);
}

// Plain text by default; with TLS the manager's certificate is checked
// against the CA (the system's store when none is given) and its name
// against the host or `serverName`.
std::shared_ptr<grpc::ChannelCredentials> credentialsFor(const GrpcTlsConfig& tls, grpc::ChannelArguments& args) {
  if (!tls.Enable) return grpc::InsecureChannelCredentials();
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = tls.CaPem;
  ssl.pem_private_key = tls.KeyPem;
  ssl.pem_cert_chain = tls.CertPem;
  if (!tls.ServerName.empty()) args.SetSslTargetNameOverride(tls.ServerName);
  return grpc::SslCredentials(ssl);
}

}  // namespace

ManagerSession::Settings ManagerSession::Settings::fromCfg() {
  const Config& cfg = Cfg();
  return Settings{cfg.DriverGrpc, cfg.ServiceID, cfg.Project, cfg.Driver.ID, cfg.Driver.Name};
}

ManagerSession::ManagerSession(App& app, std::shared_ptr<Driver> driver, Settings settings)
    : app_(app), driver_(std::move(driver)), settings_(std::move(settings)) {}

ManagerSession::~ManagerSession() { Stop(); }

common::Context ManagerSession::withGroup(const common::Context& ctx) const {
  std::string group = Cfg().GroupID();
  return group.empty() ? ctx : logger::NewGroupContext(ctx, group);
}

common::Context ManagerSession::sessionContext() const {
  return withGroup(logger::NewModuleContext(common::Context::background(), "运行驱动"));
}

void ManagerSession::start() {
  std::lock_guard guard(runMu_);
  // Assigning to a std::thread that is still joinable would terminate the process, so a repeated
  // start() does nothing.
  if (stopped_ || session_.joinable()) return;
  auto [ctx, cancel] = sessionContext().withCancel();
  clean_ = cancel;
  session_ = std::thread([this, ctx] {
    for (bool first = true; !ctx.done(); first = false) {
      if (!first) metrics::Metrics::get().reconnections.Increment();
      auto wait = settings_.grpc.WaitTime;
      // A failed run() is only logged. A run() whose health check gave up returns success, and
      // both cases lead to a new connection after WaitTime.
      if (auto st = run(ctx); !st) logger::WithContext(ctx).Errorf("{}", st.error().text());
      ctx.waitDone(wait);
    }
  });
}

void ManagerSession::Stop() {
  std::thread session;
  {
    std::lock_guard guard(runMu_);
    // The destructor calls Stop() too, so after an explicit Stop() it ends here.
    if (stopped_) return;
    stopped_ = true;
    common::Context ctx = sessionContext();
    logger::WithContext(ctx).Infof("停止驱动管理连接");
    // Cancelled before close(), so that the loop and the supervisors find their context done when
    // their calls break, and do not reconnect.
    if (clean_) clean_();
    close(ctx);
    // Moved out so that the join below happens without holding runMu_.
    session = std::move(session_);
  }
  if (session.joinable()) session.join();
  // Request tasks outlive their stream; they are the last to finish.
  tasks_.joinAll();
}

common::Status ManagerSession::run(const common::Context& ctx) {
  if (auto st = connDriver(ctx); !st) return st;
  // A child context lets this connection's supervisors be stopped while the session itself goes
  // on.
  auto [streamCtx, cancelStreams] = ctx.withCancel();
  std::vector<std::thread> supervisors = startStreams(streamCtx);
  healthCheck(streamCtx);
  // The order matters: cancelling keeps supervisors from reopening streams, and close() then
  // cancels the live calls so that blocked Reads return. Joining before close() could wait
  // forever.
  cancelStreams();
  close(ctx);
  for (auto& t : supervisors) t.join();
  return {};
}

common::Status ManagerSession::connDriver(const common::Context& ctx) {
  std::unique_lock guard(lock_);
  auto [dialCtx, release] = ctx.withTimeout(settings_.grpc.Timeout);
  const GrpcConfig& c = settings_.grpc;
  logger::WithContext(dialCtx).Infof("连接driver: 配置={}", configText(c));
  std::string target = fmt::format("{}:{}", c.Host, c.Port);

  grpc::ChannelArguments args;
  const long long limit = static_cast<long long>(c.Limit) * 1048576LL;
  const int bytes = limit > INT32_MAX ? INT32_MAX : limit < 0 ? -1 : static_cast<int>(limit);
  args.SetMaxReceiveMessageSize(bytes);
  args.SetMaxSendMessageSize(bytes);
  // A connection of our own, not shared with earlier channels: closing it
  // must really end the TCP connection and every stream on it.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  std::shared_ptr<grpc::Channel> channel;
  try {
    auto credentials = credentialsFor(c.Tls, args);
    channel = grpc::CreateCustomChannel(target, credentials, args);
  } catch (const std::exception& e) {
    release();
    common::Error cause(e.what());
    return common::fail(common::Error::wrap("grpc.Dial error: " + cause.text(), cause));
  }
  release();
  if (!channel) {
    common::Error cause("channel creation failed");
    return common::fail(common::Error::wrap("grpc.Dial error: " + cause.text(), cause));
  }
  conn_ = channel;
  cli_ = std::shared_ptr<Stub>(DriverService::NewStub(channel).release());
  return {};
}

void ManagerSession::close(const common::Context&) {
  std::unique_lock guard(lock_);
  {
    // Dropping our reference is not enough for grpc++: open streams keep
    // the channel alive, so they are cancelled here.
    std::lock_guard streams(streamsMu_);
    // These are raw pointers into Stream objects; runStream unregisters each one under streamsMu_
    // while its Stream still exists, so none of them dangles here.
    for (grpc::ClientContext* call : liveStreams_) call->TryCancel();
  }
  // Closing a grpc++ channel cannot fail: it ends when the last call on it
  // is released.
  cli_.reset();
  conn_.reset();
}

std::shared_ptr<ManagerSession::Stub> ManagerSession::stub() const {
  std::shared_lock guard(lock_);
  return cli_;
}

std::shared_ptr<ManagerSession::Stub> ManagerSession::registerStream(grpc::ClientContext* call,
                                                                     std::shared_ptr<grpc::Channel>& channel) {
  // The shared lock spans both the check and the insertion. close() therefore runs either before,
  // and the caller gets null, or after, and finds the call in the set; a call slipping in between
  // would never be cancelled.
  std::shared_lock guard(lock_);
  if (!cli_) return nullptr;
  channel = conn_;
  std::lock_guard streams(streamsMu_);
  liveStreams_.insert(call);
  return cli_;
}

void ManagerSession::unregisterStream(grpc::ClientContext* call) {
  std::lock_guard streams(streamsMu_);
  liveStreams_.erase(call);
}

}  // namespace driver
