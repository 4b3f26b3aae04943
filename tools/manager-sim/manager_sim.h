#pragma once
// A stand-in for the platform's driver manager: a real grpc++ server that
// serves DriverService on loopback. It answers health checks with a settable
// status, accepts the driver's seven request streams and records their
// identity metadata, sends requests down the streams, records the answers,
// and answers the platform calls. Every event is also given to `onLine` as
// one JSON line (the executable prints them).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <grpcpp/server.h>

#include "driver/driver.grpc.pb.h"

namespace managersim {

using Millis = std::chrono::milliseconds;

// An answer received on a stream.
struct Answer {
  std::string stream;   // "RunStream", ...
  std::string request;  // the request id it carries
  std::string message;  // the GrpcResult document
};

// A platform call received (Event, CommandLog, UpdateTableData, FindTableData).
struct Call {
  std::string method;
  driver::Request request;             // Event, CommandLog, UpdateTableData
  driver::TableDataRequest tableData;  // FindTableData
};

class ManagerSim {
 public:
  struct Options {
    std::string listen = "127.0.0.1:0";
    // Sent as a StartRequest (id "start-N") each time the StartStream opens.
    std::string startDocument;
    // Streams answered at once with UNIMPLEMENTED ("DebugStream", ...).
    std::set<std::string> refuse;
    std::function<void(const std::string&)> onLine;
    // Serve over TLS with this certificate and key (PEM contents); empty:
    // plain text, as the platform's manager serves by default.
    std::string certPem;
    std::string keyPem;
    // When set, a client certificate signed by this CA (PEM) is required.
    std::string clientCaPem;
  };

  explicit ManagerSim(Options opts);
  ~ManagerSim();
  ManagerSim(const ManagerSim&) = delete;
  ManagerSim& operator=(const ManagerSim&) = delete;

  // Binds and starts serving; false when the address cannot be bound.
  bool start();
  int port() const { return port_; }
  // Cancels every open call and stops serving. Idempotent.
  void shutdown();

  // Health check answers (default: SERVING, no errors).
  void setHealth(driver::HealthCheckResponse resp);
  int healthCalls() const;
  driver::HealthCheckRequest lastHealthRequest() const;
  bool waitHealthCalls(int n, Millis limit) const;

  // Streams currently open, by name; and how often a stream was opened.
  int openStreams() const;
  bool waitOpenStreams(int n, Millis limit) const;
  int openings(const std::string& stream) const;
  bool waitOpenings(const std::string& stream, int n, Millis limit) const;
  // Client metadata of the latest opening of the stream (keys as received).
  std::multimap<std::string, std::string> metadata(const std::string& stream) const;
  // The identity of the client certificate of that opening (its subject's
  // common name); empty when none was presented.
  std::string peerIdentity(const std::string& stream) const;

  // Requests down the streams; false when that stream is not open.
  bool sendStart(const std::string& request, const std::string& config);
  bool sendSchema(const std::string& request);
  bool sendRun(const driver::RunRequest& req);
  bool sendWriteTag(const driver::RunRequest& req);
  bool sendBatchRun(const driver::BatchRunRequest& req);
  bool sendDebug(const driver::Debug& req);
  bool sendHttpProxy(const driver::HttpProxyRequest& req);

  // Answers in arrival order; waiting for one by stream and request id.
  std::vector<Answer> answers() const;
  std::optional<Answer> waitAnswer(const std::string& stream, const std::string& request, Millis limit) const;

  // Platform calls: the answer given to a method, and the calls received.
  void setResponse(const std::string& method, driver::Response resp);
  std::vector<Call> calls() const;

  class Service;
  struct Slot;

 private:
  friend class Service;
  template <class W>
  bool sendOn(const std::string& stream, const W& msg);
  void emit(const std::string& line) const;

  Options opts_;
  int port_ = 0;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool down_ = false;
  driver::HealthCheckResponse health_;
  int healthCalls_ = 0;
  driver::HealthCheckRequest lastHealth_;
  std::map<std::string, std::shared_ptr<Slot>> open_;
  std::map<std::string, int> openings_;
  std::map<std::string, std::multimap<std::string, std::string>> metadata_;
  std::map<std::string, std::string> peers_;
  std::vector<Answer> answers_;
  std::map<std::string, driver::Response> responses_;
  std::vector<Call> calls_;
  int startCount_ = 0;
};

}  // namespace managersim
