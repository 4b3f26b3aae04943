// ravik-manager-sim: the driver-manager stand-in as a program. Prints every
// event as one JSON line on standard output; reads commands from standard
// input ("start", "run", "schema", "quit").

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "manager_sim.h"

namespace {

// Throws when the file cannot be opened: at start-up that ends the program with 1, while the input
// loop reports it as an error event and goes on.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A RunRequest written as JSON: {"request", "tableId", "id", "serialNo",
// "command"}; a command that is not a string is sent as its JSON text.
driver::RunRequest parseCommand(const std::string& text) {
  // Malformed JSON throws, as does a field of the wrong type; main catches both. Absent fields get
  // the defaults given here.
  auto j = nlohmann::json::parse(text);
  driver::RunRequest req;
  req.set_request(j.value("request", "run"));
  req.set_tableid(j.value("tableId", ""));
  req.set_id(j.value("id", ""));
  req.set_serialno(j.value("serialNo", ""));
  if (j.contains("command")) {
    const auto& c = j["command"];
    // dump() on a string would add JSON quotes, so strings are taken out as they are; an object
    // such as {"a":1} goes as that text.
    req.set_command(c.is_string() ? c.get<std::string>() : c.dump());
  }
  return req;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli{"ravik-manager-sim: a driver-manager stand-in serving DriverService"};
  std::string listen = "127.0.0.1:9224";
  std::string startFile, commandFile, health = "SERVING";
  std::vector<std::string> refuse;
  // Negative means no timed send; 0 sends as soon as RunStream has opened.
  int commandAfterMs = -1;
  cli.add_option("--listen", listen, "address to serve on, HOST:PORT (port 0 picks a free one)");
  cli.add_option("--start", startFile, "start document sent when the driver's StartStream opens");
  cli.add_option("--command", commandFile, "a RunRequest as JSON, sent by the \"run\" input line");
  cli.add_option("--command-after", commandAfterMs, "also send the command this many ms after RunStream opens");
  cli.add_option("--health", health, "health status: SERVING, NOT_SERVING, UNKNOWN, SERVICE_UNKNOWN");
  cli.add_option("--refuse", refuse, "stream to refuse (e.g. DebugStream); may repeat");
  std::string tlsCert, tlsKey, tlsClientCa;
  auto* cert = cli.add_option("--tls-cert", tlsCert, "serve over TLS with this certificate (PEM file)");
  auto* key = cli.add_option("--tls-key", tlsKey, "the private key of --tls-cert (PEM file)");
  cli.add_option("--tls-client-ca", tlsClientCa, "require a client certificate signed by this CA (PEM file)")
      ->needs(cert);
  // Certificate and key require each other, and the client CA requires the certificate, so half a
  // TLS setup is rejected while parsing.
  cert->needs(key);
  key->needs(cert);
  CLI11_PARSE(cli, argc, argv);

  std::mutex outMu;
  managersim::ManagerSim::Options opts;
  opts.listen = listen;
  opts.refuse = {refuse.begin(), refuse.end()};
  opts.onLine = [&](const std::string& line) {
    // Lines come from gRPC handler threads, the input thread and main, and the lock keeps each one
    // whole. The flush lets a reader on a pipe see an event at once.
    std::lock_guard lock(outMu);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  };
  driver::RunRequest command;
  bool haveCommand = false;
  // Input files are read before the port is opened, so a bad path or document exits without a
  // driver ever having connected.
  try {
    if (!startFile.empty()) opts.startDocument = readFile(startFile);
    if (!tlsCert.empty()) {
      opts.certPem = readFile(tlsCert);
      opts.keyPem = readFile(tlsKey);
    }
    if (!tlsClientCa.empty()) opts.clientCaPem = readFile(tlsClientCa);
    if (!commandFile.empty()) {
      command = parseCommand(readFile(commandFile));
      haveCommand = true;
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  driver::HealthCheckResponse hr;
  driver::HealthCheckResponse::ServingStatus status;
  if (!driver::HealthCheckResponse::ServingStatus_Parse(health, &status)) {
    std::cerr << "unknown health status " << health << "\n";
    return 1;
  }
  hr.set_status(status);

  // Signals are taken by sigwait below, not by a handler.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  // Threads inherit this mask, so it is set before any are started here. A thread with SIGTERM
  // unblocked could take the signal with its default action and end the process without the
  // shutdown below.
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  // The simulator gets a copy of opts; the lambdas below go on using main's own.
  managersim::ManagerSim sim(opts);
  // Set before start(), so the first health check already sees it.
  sim.setHealth(hr);
  if (!sim.start()) {
    std::cerr << "cannot listen on " << listen << "\n";
    return 1;
  }

  std::atomic<int> sent{0};
  auto sendCommand = [&] {
    driver::RunRequest req = command;
    // Numbers each send so that answers can be told apart: a request "run" goes out as run-1, then
    // run-2. The counter is atomic because the timed thread and the input thread may both send.
    req.set_request(command.request() + "-" + std::to_string(++sent));
    if (!sim.sendRun(req)) opts.onLine(R"({"event":"error","text":"RunStream is not open"})");
  };
  if (haveCommand && commandAfterMs >= 0) {
    std::thread([&] {
      // Openings are counted from the start, so a stream that opened before this thread got here
      // also satisfies the wait.
      if (sim.waitOpenings("RunStream", 1, std::chrono::hours(24))) {
        std::this_thread::sleep_for(std::chrono::milliseconds(commandAfterMs));
        sendCommand();
      }
    }).detach();
  }
  // Input lines; the process ends on a signal or "quit" (end of input is not an end).
  std::thread([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "quit") {
        // Goes through the same sigwait as an outside signal, so there is one way to shut down.
        // Being blocked, the signal stays pending until it is taken.
        kill(getpid(), SIGTERM);
        return;
      }
      if (line == "run" && haveCommand) sendCommand();
      // Sends the text read at start-up; later changes to the file are not picked up.
      if (line == "start" && !opts.startDocument.empty()) sim.sendStart("start-input", opts.startDocument);
      // "start FILE": another document, read now.
      if (line.rfind("start ", 0) == 0) {
        try {
          // substr(6) drops "start " and keeps the path, so "start b.json" reads b.json.
          // opts.startDocument is untouched: a later plain "start" still sends the --start
          // document.
          sim.sendStart("start-input", readFile(line.substr(6)));
        } catch (const std::exception& e) {
          opts.onLine(nlohmann::json{{"event", "error"}, {"text", e.what()}}.dump());
        }
      }
      if (line == "schema") sim.sendSchema("schema-input");
    }
  }).detach();

  int sig = 0;
  sigwait(&sigs, &sig);
  // Cancels the open streams and waits for the server to finish before main returns.
  sim.shutdown();
  return 0;
}
