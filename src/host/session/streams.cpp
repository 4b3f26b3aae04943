// The seven request streams: a supervisor per stream keeps it open while the
// connection lives, its receive loop takes the requests in arrival order, and
// every request runs in a task of its own that answers on the same stream.

#include <cxxabi.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <typeinfo>

#include <fmt/format.h>

#include "metrics/metrics.h"
#include "common/json/bind.h"
#include "host/entity/platform.h"
#include "host/session/manager_session.h"
#include "host/session/grpc_context.h"
#include "host/session/grpc_result.h"
#include "host/session/stream.h"
#include "logger/logger.h"

namespace driver {

namespace {

void logError(const common::Context& ctx, const common::Error& err, const std::string& text) {
  logger::WithContext(logger::NewErrorContext(ctx, err)).Errorf("{}", text);
}

std::string demangle(const char* name) {
  int status = 0;
  char* s = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = status == 0 && s ? s : name;
  std::free(s);
  return out;
}

// Runs a driver operation; an exception that escapes it is logged and turned
// into a failure with its text, so that one faulty request never takes the
// process down.
GrpcResult callDriver(const common::Context& ctx, const std::function<common::Result<Value>()>& op) {
  std::string text;
  std::string type;
  try {
    auto r = op();
    if (r) return GrpcResult{200, "", std::move(*r)};
    return GrpcResult{400, r.error().text(), nullptr};
  } catch (const common::Error& e) {
    text = e.text();
    type = "common::Error";
  } catch (const std::exception& e) {
    text = e.what();
    type = demangle(typeid(e).name());
  } catch (...) {
    auto* t = abi::__cxa_current_exception_type();
    type = t ? demangle(t->name()) : "unknown";
    text = "unknown exception of type " + type;
  }
  // No stack is recorded at the throw site; the exception's type is the
  // best trace available here.
  common::Error err(text);
  auto logCtx = ctx.withValue(logger::stackKey, common::Error(fmt::format("{}: {}", type, text)));
  logError(logCtx, err, text);
  return GrpcResult{400, text, nullptr};
}

}  // namespace

// Everything a stream needs besides its own specification, reachable from
// the stream templates below.
struct StreamHandlers {
  ManagerSession& c;

  std::shared_ptr<Driver> driver() const { return c.driver_; }
  App* app() const { return &c.app_; }

  // The framework's own share of a start request whose document decoded:
  // log threshold, caches and group id.
  // Returns the document's place in the order of arrival.
  uint64_t applyStart(const entity::Instance& inst) const {
    if (inst.Debug) logger::SetLevel(*inst.Debug ? 5 : 4);
    if (!inst.GroupID.empty()) Cfg().SetGroupID(inst.GroupID);
    std::lock_guard lock(c.startsMu_);
    fillCaches(inst.Tables);
    return ++c.startsArrived_;
  }

  // The driver's answer to the document that arrived `nth`.
  void settleStart(uint64_t nth, std::vector<entity::InstanceTable> tables, bool taken) const {
    std::lock_guard lock(c.startsMu_);
    if (taken && nth > c.startTaken_) {
      c.startTaken_ = nth;
      c.takenTables_ = std::move(tables);
    } else if (!taken && nth == c.startsArrived_) {
      fillCaches(c.takenTables_);
    }
  }

  // With startsMu_ held.
  void fillCaches(const std::vector<entity::InstanceTable>& tables) const {
    c.tablesListing_.clear();
    c.lastTableOf_.clear();
    for (const auto& table : tables) {
      for (const auto& device : table.Devices) {
        c.tablesListing_.add(device.ID, table.ID);
        c.lastTableOf_.set(device.ID, table.ID);
      }
    }
  }

  common::Context withGroup(const common::Context& ctx) const { return c.withGroup(ctx); }

  common::Context requestContext(const std::string& module) const {
    return c.withGroup(logger::NewModuleContext(common::Context::background(), module));
  }

  // The common pattern: a task of its own, a deadline, the driver call, the
  // answer on the stream.
  template <class Req, class Res, class SetMessage>
  void answerInTask(std::shared_ptr<Stream<Req, Res>> stream, std::string requestId, common::Context ctx,
                    const char* sendFailText, std::function<common::Result<Value>(const common::Context&)> op,
                    SetMessage setMessage) {
    ManagerSession* client = &c;
    c.tasks_.spawn([client, stream, requestId = std::move(requestId), ctx = std::move(ctx), sendFailText,
                    op = std::move(op), setMessage] {
      auto [reqCtx, release] = ctx.withTimeout(client->settings_.grpc.Timeout);
      GrpcResult result = callDriver(reqCtx, [&] { return op(reqCtx); });
      Res res;
      res.set_request(requestId);
      setMessage(res, encodeGrpcResult(result));
      if (auto st = stream->send(res); !st) logError(reqCtx, st.error(), sendFailText);
      release();
    });
  }
};

// Per-stream specifications.
namespace {

using Stub = DriverService::Stub;

struct SchemaSpec {
  using Req = SchemaRequest;
  using Res = SchemaResult;
  static constexpr const char* prefix = "schema";
  static constexpr const char* module = "Schema";
  static auto open(Stub& s, grpc::ClientContext* c) { return s.SchemaStream(c); }
  static void handle(StreamHandlers& h, std::shared_ptr<Stream<Req, Res>> st, Req& req) {
    auto d = h.driver();
    App* a = h.app();
    h.answerInTask(
        st, req.request(), h.requestContext(module), "schema: 配置返回到驱动管理错误",
        [d, a](const common::Context& ctx) -> common::Result<Value> {
          auto r = d->Schema(ctx, *a);
          if (!r) return std::unexpected(r.error());
          return Value(std::move(*r));
        },
        [](Res& res, std::string msg) { res.set_message(std::move(msg)); });
  }
};

template <const char* Prefix, const char* Module, const char* SendFail, bool WriteTag>
struct CommandSpec {
  using Req = RunRequest;
  using Res = RunResult;
  static constexpr const char* prefix = Prefix;
  static constexpr const char* module = Module;
  static auto open(Stub& s, grpc::ClientContext* c) { return WriteTag ? s.WriteTagStream(c) : s.RunStream(c); }
  static void handle(StreamHandlers& h, std::shared_ptr<Stream<Req, Res>> st, Req& req) {
    auto d = h.driver();
    App* a = h.app();
    auto ctx = h.withGroup(logger::NewTDMContext(common::Context::background(), req.tableid(), req.id(), module));
    entity::Command cmd;
    cmd.Table = req.tableid();
    cmd.Id = req.id();
    cmd.SerialNo = req.serialno();
    cmd.Command.assign(req.command().begin(), req.command().end());
    h.answerInTask(
        st, req.request(), ctx, SendFail,
        [d, a, cmd = std::move(cmd)](const common::Context& ctx) {
          return WriteTag ? d->WriteTag(ctx, *a, cmd) : d->Run(ctx, *a, cmd);
        },
        [](Res& res, std::string msg) { res.set_message(std::move(msg)); });
  }
};

constexpr char runPrefix[] = "执行指令";
constexpr char runSendFail[] = "执行指令: 执行指令结果返回到驱动管理错误";
constexpr char writePrefix[] = "写数据点";
constexpr char writeSendFail[] = "写数据点: 写数据点执行结果返回到驱动管理错误";
using RunSpec = CommandSpec<runPrefix, runPrefix, runSendFail, false>;
using WriteTagSpec = CommandSpec<writePrefix, writePrefix, writeSendFail, true>;

struct BatchRunSpec {
  using Req = BatchRunRequest;
  using Res = BatchRunResult;
  static constexpr const char* prefix = "批量执行指令";
  static constexpr const char* module = "批量执行指令";
  static auto open(Stub& s, grpc::ClientContext* c) { return s.BatchRunStream(c); }
  static void handle(StreamHandlers& h, std::shared_ptr<Stream<Req, Res>> st, Req& req) {
    auto d = h.driver();
    App* a = h.app();
    auto ctx = logger::NewTableContext(h.requestContext(module), req.tableid());
    entity::BatchCommand batch;
    batch.Table = req.tableid();
    batch.Ids.assign(req.id().begin(), req.id().end());
    batch.SerialNo = req.serialno();
    batch.Command.assign(req.command().begin(), req.command().end());
    h.answerInTask(
        st, req.request(), ctx, "批量执行指令: 批量执行指令结果返回到驱动管理错误",
        [d, a, batch = std::move(batch)](const common::Context& ctx) { return d->BatchRun(ctx, *a, batch); },
        [](Res& res, std::string msg) { res.set_message(std::move(msg)); });
  }
};

struct DebugSpec {
  using Req = Debug;
  using Res = Debug;
  static constexpr const char* prefix = "调试";
  static constexpr const char* module = "调试";
  static auto open(Stub& s, grpc::ClientContext* c) { return s.DebugStream(c); }
  static void handle(StreamHandlers& h, std::shared_ptr<Stream<Req, Res>> st, Req& req) {
    auto d = h.driver();
    App* a = h.app();
    h.answerInTask(
        st, req.request(), h.requestContext(module), "调试: 调试结果返回到驱动管理错误",
        [d, a, data = std::string(req.data())](const common::Context& ctx) { return d->Debug(ctx, *a, data); },
        [](Res& res, std::string msg) { res.set_data(std::move(msg)); });
  }
};

struct HttpProxySpec {
  using Req = HttpProxyRequest;
  using Res = HttpProxyResult;
  static constexpr const char* prefix = "httpProxy";
  static constexpr const char* module = "Http代理";
  static auto open(Stub& s, grpc::ClientContext* c) { return s.HttpProxyStream(c); }
  static void handle(StreamHandlers& h, std::shared_ptr<Stream<Req, Res>> st, Req& req) {
    auto d = h.driver();
    App* a = h.app();
    h.answerInTask(
        st, req.request(), h.requestContext(module), "httpProxy: 请求结果返回到驱动管理错误",
        [d, a, type = std::string(req.type()), rawHeaders = std::string(req.headers()),
         body = std::string(req.data())](const common::Context& ctx) -> common::Result<Value> {
          Headers headers;
          if (!rawHeaders.empty()) {
            if (auto st = jsonb::decode(rawHeaders, headers); !st)
              return common::fail(fmt::format("httpProxy流错误:{}", st.error().text()));
          }
          return d->HttpProxy(ctx, *a, type, headers, body);
        },
        [](Res& res, std::string msg) { res.set_data(std::move(msg)); });
  }
};

struct StartSpec {
  using Req = StartRequest;
  using Res = StartResult;
  static constexpr const char* prefix = "start";
  static constexpr const char* module = "启动驱动";
  static auto open(Stub& s, grpc::ClientContext* c) { return s.StartStream(c); }

  // Part of a start request is handled here, in arrival order, so that the
  // caches and the group id follow the order of the documents.
  static void handle(StreamHandlers& h, std::shared_ptr<Stream<Req, Res>> st, Req& req) {
    auto d = h.driver();
    App* a = h.app();
    auto ctx = logger::NewModuleContext(common::Context::background(), module);
    entity::Instance inst;
    if (auto dec = jsonb::decode(req.config(), inst); !dec) {
      Res res;
      res.set_request(req.request());
      res.set_message(encodeGrpcResult(GrpcResult{400, dec.error().text(), nullptr}));
      if (auto sent = st->send(res); !sent) logError(ctx, sent.error(), "start: 解析配置的错误返回到驱动管理错误");
      return;
    }
    const uint64_t nth = h.applyStart(inst);
    ctx = h.withGroup(ctx);
    h.answerInTask(
        st, req.request(), ctx, "start: 启动驱动结果返回到驱动管理错误",
        [d, a, h, nth, tables = std::move(inst.Tables),
         config = std::string(req.config())](const common::Context& ctx) mutable -> common::Result<Value> {
          auto started = d->Start(ctx, *a, config);
          h.settleStart(nth, std::move(tables), started.has_value());
          if (!started) return std::unexpected(started.error());
          return Value(nullptr);
        },
        [](Res& res, std::string msg) { res.set_message(std::move(msg)); });
  }
};

}  // namespace

template <class Spec>
struct StreamRunner {
  using Req = typename Spec::Req;
  using Res = typename Spec::Res;

  static void supervise(ManagerSession& c, common::Context streamCtx) {
    StreamHandlers h{c};
    while (!streamCtx.done()) {
      // Not cancelled with the stream context: the stream lives until the
      // connection is closed or the manager ends it.
      common::Context own = h.requestContext(Spec::module);
      logger::WithContext(own).Infof("{}: 启动stream", Spec::prefix);
      auto st = runStream(h, own);
      logError(own, st.error(), fmt::format("{}: stream创建错误", Spec::prefix));
      streamCtx.waitDone(c.settings_.grpc.WaitTime);
    }
    logger::WithContext(h.requestContext(Spec::module)).Infof("{}: 通过上下文关闭stream检查", Spec::prefix);
  }

  // grpc++'s synchronous call is made without waiting for anything on the
  // wire: the call object exists even when the manager cannot be reached, and
  // the failure only shows at the first Read. So the stream counts as open
  // once its connection is READY, the state in which the call has a
  // transport to travel on (a call made while connecting waits for it). A
  // connection that fails instead (TRANSIENT_FAILURE) fails the call too; the
  // first Read then gives the reason, or, should a request arrive after all,
  // proves the stream open.
  static bool connectionReady(ManagerSession& c, grpc::Channel& channel,
                              const std::shared_ptr<ManagerSession::Stub>& stub) {
    grpc_connectivity_state state = channel.GetState(true);
    while (true) {
      if (state == GRPC_CHANNEL_READY) return true;
      if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) return false;
      // Closing the connection cancels the call; stop waiting for it then.
      if (c.stub() != stub) return false;
      channel.WaitForStateChange(state, std::chrono::system_clock::now() + std::chrono::milliseconds(100));
      state = channel.GetState(true);
    }
  }

  // Returns the reason the stream ended (always a failure).
  static common::Status runStream(StreamHandlers& h, const common::Context& own) {
    ManagerSession& c = h.c;
    const auto& s = c.settings_;
    common::Context md = GetGrpcContext(own, s.serviceId, s.project, s.driverId, s.driverName);
    auto stream = std::make_shared<Stream<Req, Res>>();
    applyContext(md, stream->call);
    std::shared_ptr<grpc::Channel> channel;
    std::shared_ptr<ManagerSession::Stub> stub = c.registerStream(&stream->call, channel);
    if (!stub) return common::fail("grpc: the client connection is closing");
    stream->rw = Spec::open(*stub, &stream->call);

    Req req;
    bool first = false;
    const bool open = connectionReady(c, *channel, stub) || (first = stream->rw->Read(&req));
    if (open) {
      logger::WithContext(own).Infof("{}: stream连接成功", Spec::prefix);
      c.streamCount_.fetch_add(1);
      metrics::Metrics::get().streamsOpen.Increment();
      if (first) {
        Spec::handle(h, stream, req);
        req.Clear();
      }
      while (stream->rw->Read(&req)) {
        Spec::handle(h, stream, req);
        req.Clear();
      }
      c.streamCount_.fetch_sub(1);
      metrics::Metrics::get().streamsOpen.Decrement();
    }
    bool closeOk = true;
    grpc::Status status = stream->finish(closeOk);
    c.unregisterStream(&stream->call);
    if (!closeOk && status.ok()) logger::WithContext(own).Errorf("{}: stream关闭错误", Spec::prefix);
    if (status.ok()) return common::fail("EOF");  // the manager ended the stream
    return common::fail(statusError(status));
  }
};

std::vector<std::thread> ManagerSession::startStreams(const common::Context& streamCtx) {
  std::vector<std::thread> threads;
  threads.emplace_back([this, streamCtx] { StreamRunner<SchemaSpec>::supervise(*this, streamCtx); });
  threads.emplace_back([this, streamCtx] { StreamRunner<StartSpec>::supervise(*this, streamCtx); });
  threads.emplace_back([this, streamCtx] { StreamRunner<RunSpec>::supervise(*this, streamCtx); });
  threads.emplace_back([this, streamCtx] { StreamRunner<WriteTagSpec>::supervise(*this, streamCtx); });
  threads.emplace_back([this, streamCtx] { StreamRunner<BatchRunSpec>::supervise(*this, streamCtx); });
  threads.emplace_back([this, streamCtx] { StreamRunner<DebugSpec>::supervise(*this, streamCtx); });
  threads.emplace_back([this, streamCtx] { StreamRunner<HttpProxySpec>::supervise(*this, streamCtx); });
  return threads;
}

}  // namespace driver
