/*
 * Plays the manager's side of DriverService: it answers the driver's calls, records them, and
 * pushes requests down the streams the driver has opened. Handlers update the shared records under
 * mu_, wake waiters through cv_ and then emit a JSON line, while the wait functions sleep on that
 * same pair. Sending takes another route: an accepted stream registers a Slot in open_, and
 * sendOn() writes through it from whichever thread calls. start() must succeed before a driver can
 * connect, and shutdown() ends the streams.
 */
#include "manager_sim.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include <nlohmann/json.hpp>

namespace managersim {

using json = nlohmann::json;

namespace {

// Invalid UTF-8 is replaced instead of making dump() throw inside a handler. The indent of -1
// keeps each event on one line.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// The common name of the client's certificate, when it presented one.
std::string peerIdentityOf(const grpc::ServerContext& ctx) {
  auto auth = ctx.auth_context();
  if (!auth) return {};
  // Returns on the first value, so with several common names the first counts.
  for (const auto& v : auth->FindPropertyValues(GRPC_X509_CN_PROPERTY_NAME)) return std::string(v.data(), v.size());
  return {};
}

// An empty certPem means plain text. With a certificate, clientCaPem decides whether clients must
// present one of their own that verifies against it.
std::shared_ptr<grpc::ServerCredentials> credentialsFor(const ManagerSim::Options& o) {
  if (o.certPem.empty()) return grpc::InsecureServerCredentials();
  grpc::SslServerCredentialsOptions ssl(o.clientCaPem.empty()
                                            ? GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE
                                            : GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  ssl.pem_root_certs = o.clientCaPem;
  // The pair holds the private key first, then the certificate chain.
  ssl.pem_key_cert_pairs.push_back({o.keyPem, o.certPem});
  return grpc::SslServerCredentials(ssl);
}

}  // namespace

// One open stream: how to write on it, one write at a time, never after its
// handler has returned.
struct ManagerSim::Slot {
  // Held for a whole write and while closed is set, so the handler cannot return in the middle of
  // a write.
  std::mutex mu;
  bool closed = false;
  // Untyped so that one Slot type fits all streams. The pointer must refer to the message type
  // this stream writes, because it is cast back without a check.
  std::function<bool(const void*)> write;
};

// Bridges gRPC to the simulator's records. Unary calls other than HealthCheck share
// platformCall(), and the streams share serve(), differing only in message types and in where the
// answer text is found.
class ManagerSim::Service final : public driver::DriverService::Service {
 public:
  explicit Service(ManagerSim& sim) : sim_(sim) {}

  grpc::Status HealthCheck(grpc::ServerContext*, const driver::HealthCheckRequest* req,
                           driver::HealthCheckResponse* resp) override {
    {
      std::lock_guard lock(sim_.mu_);
      ++sim_.healthCalls_;
      sim_.lastHealth_ = *req;
      *resp = sim_.health_;
    }
    // Notifying and emitting happen after the lock is released, so a slow callback does not hold
    // up other users of mu_.
    sim_.cv_.notify_all();
    sim_.emit(dump({{"event", "health"},
                    {"service", req->service()},
                    {"projectId", req->projectid()},
                    {"driverId", req->driverid()},
                    {"status", driver::HealthCheckResponse::ServingStatus_Name(resp->status())}}));
    return grpc::Status::OK;
  }

  grpc::Status Event(grpc::ServerContext*, const driver::Request* req, driver::Response* resp) override {
    return platformCall("Event", req, nullptr, resp);
  }
  grpc::Status CommandLog(grpc::ServerContext*, const driver::Request* req, driver::Response* resp) override {
    return platformCall("CommandLog", req, nullptr, resp);
  }
  grpc::Status UpdateTableData(grpc::ServerContext*, const driver::Request* req, driver::Response* resp) override {
    return platformCall("UpdateTableData", req, nullptr, resp);
  }
  grpc::Status FindTableData(grpc::ServerContext*, const driver::TableDataRequest* req,
                             driver::Response* resp) override {
    return platformCall("FindTableData", nullptr, req, resp);
  }

  // The roles are turned round on these streams: the driver opens the call, then the server writes
  // requests and reads results.
  grpc::Status SchemaStream(grpc::ServerContext* ctx,
                            grpc::ServerReaderWriter<driver::SchemaRequest, driver::SchemaResult>* rw) override {
    return serve("SchemaStream", ctx, rw, [](const driver::SchemaResult& r) { return r.message(); });
  }
  grpc::Status StartStream(grpc::ServerContext* ctx,
                           grpc::ServerReaderWriter<driver::StartRequest, driver::StartResult>* rw) override {
    return serve("StartStream", ctx, rw, [](const driver::StartResult& r) { return r.message(); });
  }
  grpc::Status RunStream(grpc::ServerContext* ctx,
                         grpc::ServerReaderWriter<driver::RunRequest, driver::RunResult>* rw) override {
    return serve("RunStream", ctx, rw, [](const driver::RunResult& r) { return r.message(); });
  }
  grpc::Status WriteTagStream(grpc::ServerContext* ctx,
                              grpc::ServerReaderWriter<driver::RunRequest, driver::RunResult>* rw) override {
    return serve("WriteTagStream", ctx, rw, [](const driver::RunResult& r) { return r.message(); });
  }
  grpc::Status BatchRunStream(grpc::ServerContext* ctx,
                              grpc::ServerReaderWriter<driver::BatchRunRequest, driver::BatchRunResult>* rw) override {
    return serve("BatchRunStream", ctx, rw, [](const driver::BatchRunResult& r) { return r.message(); });
  }
  // Here, as in HttpProxyStream, the recorded answer text comes from data() and not message().
  grpc::Status DebugStream(grpc::ServerContext* ctx,
                           grpc::ServerReaderWriter<driver::Debug, driver::Debug>* rw) override {
    return serve("DebugStream", ctx, rw, [](const driver::Debug& r) { return r.data(); });
  }
  grpc::Status HttpProxyStream(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<driver::HttpProxyRequest, driver::HttpProxyResult>* rw) override {
    return serve("HttpProxyStream", ctx, rw, [](const driver::HttpProxyResult& r) { return r.data(); });
  }

 private:
  // Callers pass either req or td and null for the other; only the one given is recorded and
  // printed.
  grpc::Status platformCall(const char* method, const driver::Request* req, const driver::TableDataRequest* td,
                            driver::Response* resp) {
    Call call;
    call.method = method;
    json line = {{"event", "call"}, {"method", method}};
    if (req) {
      call.request = *req;
      line["project"] = req->project();
      line["data"] = req->data();
    }
    if (td) {
      call.tableData = *td;
      line["projectId"] = td->projectid();
      line["service"] = td->service();
      line["driverId"] = td->driverid();
      line["tableId"] = td->tableid();
      line["tableDataId"] = td->tabledataid();
    }
    {
      std::lock_guard lock(sim_.mu_);
      sim_.calls_.push_back(std::move(call));
      // A response set for this method name wins and is used for every later call too. Otherwise
      // the driver gets success: status true, code 200 and an empty JSON object.
      auto it = sim_.responses_.find(method);
      if (it != sim_.responses_.end()) {
        *resp = it->second;
      } else {
        resp->set_status(true);
        resp->set_code(200);
        resp->set_result("{}");
      }
    }
    sim_.cv_.notify_all();
    sim_.emit(dump(line));
    return grpc::Status::OK;
  }

  // Runs one stream for its whole life: register it, send the start document if due, record
  // answers until reading ends, then unregister. W is what the server writes, R what it reads.
  template <class W, class R, class MessageOf>
  grpc::Status serve(const std::string& name, grpc::ServerContext* ctx, grpc::ServerReaderWriter<W, R>* rw,
                     MessageOf messageOf) {
    // Copied because the context's strings do not outlive the call, while tests may ask for them
    // later.
    std::multimap<std::string, std::string> md;
    for (const auto& [k, v] : ctx->client_metadata())
      md.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    // Leaves out entries the gRPC transport adds itself. A key sent twice shows only its last
    // value here, whereas md keeps both.
    json mdJson = json::object();
    for (const auto& [k, v] : md)
      if (k.rfind("grpc-", 0) != 0 && k != "user-agent") mdJson[k] = v;

    const std::string peer = peerIdentityOf(*ctx);
    bool refused;
    // Shared, since a sender may still hold the slot after this handler has taken it out of open_.
    auto slot = std::make_shared<Slot>();
    slot->write = [rw](const void* m) { return rw->Write(*static_cast<const W*>(m)); };
    std::string startDoc;
    int startNo = 0;
    {
      // Everything about the opening is stored under one lock, so a test woken by the count also
      // finds its metadata, peer and slot. Refused streams are counted too, but get no slot.
      std::lock_guard lock(sim_.mu_);
      refused = sim_.opts_.refuse.count(name) > 0;
      ++sim_.openings_[name];
      sim_.metadata_[name] = md;
      sim_.peers_[name] = peer;
      // A second stream of the same name takes over the entry: the older one is still read, but
      // sends go to the newer.
      if (!refused) sim_.open_[name] = slot;
      if (!refused && name == "StartStream" && !sim_.opts_.startDocument.empty()) {
        // Only copied here, because sendStart() locks mu_ itself. The number grows with each
        // opening: start-1 first, start-2 after a reconnect.
        startDoc = sim_.opts_.startDocument;
        startNo = ++sim_.startCount_;
      }
    }
    sim_.cv_.notify_all();
    if (refused) {
      sim_.emit(dump({{"event", "stream-refused"}, {"stream", name}}));
      return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, name + " refused");
    }
    json open = {{"event", "stream-open"}, {"stream", name}, {"metadata", mdJson}};
    if (!peer.empty()) open["peer"] = peer;
    sim_.emit(dump(open));
    // Sent through the slot and not directly on rw, since another thread may be sending already
    // and gRPC allows one write at a time.
    if (!startDoc.empty()) sim_.sendStart("start-" + std::to_string(startNo), startDoc);

    R res;
    // Read returns false once the driver has finished writing or the call is cancelled, for
    // instance by shutdown().
    while (rw->Read(&res)) {
      Answer a{name, res.request(), messageOf(res)};
      {
        std::lock_guard lock(sim_.mu_);
        sim_.answers_.push_back(a);
      }
      sim_.cv_.notify_all();
      sim_.emit(dump({{"event", "answer"}, {"stream", name}, {"request", a.request}, {"message", a.message}}));
      res.Clear();
    }
    {
      // Waits for a write in progress, then turns later ones away. It must come before the return,
      // as rw is gone afterwards.
      std::lock_guard w(slot->mu);
      slot->closed = true;
    }
    {
      std::lock_guard lock(sim_.mu_);
      auto it = sim_.open_.find(name);
      // Compares the slot as well as the name: if a newer stream has replaced this one, its entry
      // has to stay.
      if (it != sim_.open_.end() && it->second == slot) sim_.open_.erase(it);
    }
    sim_.cv_.notify_all();
    sim_.emit(dump({{"event", "stream-closed"}, {"stream", name}}));
    return grpc::Status::OK;
  }

  ManagerSim& sim_;
};

// Opens no port yet, so health and responses can be set before start().
ManagerSim::ManagerSim(Options opts) : opts_(std::move(opts)) {
  health_.set_status(driver::HealthCheckResponse::SERVING);
}

ManagerSim::~ManagerSim() { shutdown(); }

bool ManagerSim::start() {
  // The server keeps only a pointer to the service, so the member has to live as long as the
  // server does.
  service_ = std::make_unique<Service>(*this);
  grpc::ServerBuilder builder;
  builder.AddListeningPort(opts_.listen, credentialsFor(opts_), &port_);
  builder.RegisterService(service_.get());
  server_ = builder.BuildAndStart();
  // gRPC stores the bound port in port_, so listening on port 0 ends with the real number; 0 left
  // there means the bind failed.
  if (!server_ || port_ == 0) {
    server_.reset();
    return false;
  }
  emit(dump({{"event", "listening"}, {"port", port_}, {"tls", !opts_.certPem.empty()}}));
  return true;
}

void ManagerSim::shutdown() {
  {
    // The flag makes a second call, such as the destructor's, return at once. mu_ is released
    // before the server is stopped because handlers need it to finish; holding it through Wait()
    // would deadlock.
    std::lock_guard lock(mu_);
    if (down_) return;
    down_ = true;
  }
  if (server_) {
    // Open streams never end by themselves: cancel them right away.
    server_->Shutdown(std::chrono::system_clock::now());
    server_->Wait();
  }
}

// May run on several threads at once, so onLine has to do its own locking.
void ManagerSim::emit(const std::string& line) const {
  if (opts_.onLine) opts_.onLine(line);
}

void ManagerSim::setHealth(driver::HealthCheckResponse resp) {
  std::lock_guard lock(mu_);
  health_ = std::move(resp);
}

int ManagerSim::healthCalls() const {
  std::lock_guard lock(mu_);
  return healthCalls_;
}

driver::HealthCheckRequest ManagerSim::lastHealthRequest() const {
  std::lock_guard lock(mu_);
  return lastHealth_;
}

// n is a total since the start, not a number of new calls: after two checks, 3 waits for the next
// one.
bool ManagerSim::waitHealthCalls(int n, Millis limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return healthCalls_ >= n; });
}

// Counts names, not connections: two open RunStreams make one.
int ManagerSim::openStreams() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(open_.size());
}

bool ManagerSim::waitOpenStreams(int n, Millis limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return static_cast<int>(open_.size()) >= n; });
}

int ManagerSim::openings(const std::string& stream) const {
  std::lock_guard lock(mu_);
  auto it = openings_.find(stream);
  return it == openings_.end() ? 0 : it->second;
}

// Openings are never taken back, so waiting for 2 detects a reconnect even when the first stream
// is long closed.
bool ManagerSim::waitOpenings(const std::string& stream, int n, Millis limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] {
    auto it = openings_.find(stream);
    return it != openings_.end() && it->second >= n;
  });
}

// Describes the latest opening, also a refused one; empty if the stream was never opened.
std::multimap<std::string, std::string> ManagerSim::metadata(const std::string& stream) const {
  std::lock_guard lock(mu_);
  auto it = metadata_.find(stream);
  return it == metadata_.end() ? std::multimap<std::string, std::string>{} : it->second;
}

std::string ManagerSim::peerIdentity(const std::string& stream) const {
  std::lock_guard lock(mu_);
  auto it = peers_.find(stream);
  return it == peers_.end() ? std::string() : it->second;
}

// Returns false when the stream is not open, has closed since the lookup, or the write fails. mu_
// is held for the lookup only, so a write that blocks on a slow driver does not stall the
// handlers.
template <class W>
bool ManagerSim::sendOn(const std::string& stream, const W& msg) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mu_);
    auto it = open_.find(stream);
    if (it == open_.end()) return false;
    slot = it->second;
  }
  std::lock_guard w(slot->mu);
  if (slot->closed) return false;
  return slot->write(&msg);
}

// The request id is what waitAnswer() matches on, so a test that waits should use a fresh one.
bool ManagerSim::sendStart(const std::string& request, const std::string& config) {
  driver::StartRequest req;
  req.set_request(request);
  req.set_config(config);
  return sendOn("StartStream", req);
}

bool ManagerSim::sendSchema(const std::string& request) {
  driver::SchemaRequest req;
  req.set_request(request);
  return sendOn("SchemaStream", req);
}

// In these senders the message type must be the one the named handler passes to serve() as W.
bool ManagerSim::sendRun(const driver::RunRequest& req) { return sendOn("RunStream", req); }
bool ManagerSim::sendWriteTag(const driver::RunRequest& req) { return sendOn("WriteTagStream", req); }
bool ManagerSim::sendBatchRun(const driver::BatchRunRequest& req) { return sendOn("BatchRunStream", req); }
bool ManagerSim::sendDebug(const driver::Debug& req) { return sendOn("DebugStream", req); }
bool ManagerSim::sendHttpProxy(const driver::HttpProxyRequest& req) { return sendOn("HttpProxyStream", req); }

std::vector<Answer> ManagerSim::answers() const {
  std::lock_guard lock(mu_);
  return answers_;
}

std::optional<Answer> ManagerSim::waitAnswer(const std::string& stream, const std::string& request,
                                             Millis limit) const {
  std::unique_lock lock(mu_);
  std::optional<Answer> found;
  // Searches the whole history, so an answer that came before the call is found as well. With a
  // repeated id the earliest answer is returned; after a timeout the result is empty.
  cv_.wait_for(lock, limit, [&] {
    for (const auto& a : answers_)
      if (a.stream == stream && a.request == request) {
        found = a;
        return true;
      }
    return false;
  });
  return found;
}

void ManagerSim::setResponse(const std::string& method, driver::Response resp) {
  std::lock_guard lock(mu_);
  responses_[method] = std::move(resp);
}

// A copy, so the caller can go through it while handlers add more.
std::vector<Call> ManagerSim::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

}  // namespace managersim
