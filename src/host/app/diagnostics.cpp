// The diagnostics pages: this process's status, memory, threads and command
// line from /proc, served over HTTP when pprof.enable is set. The URL prefix
// /debug/pprof/ and the setting names are kept for the tools that read them.

#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <httplib.h>

#include "host/app/app.h"
#include "logger/logger.h"

namespace driver {

namespace {

// Reads to the end of the stream instead of asking for a size, since /proc files report a size of
// 0. A file that cannot be opened gives an empty text.
std::string readProcFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string threadList() {
  std::string out;
  DIR* d = opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    // Skips "." and ".."; the other entries are thread ids.
    if (e->d_name[0] == '.') continue;
    std::string comm = readProcFile(std::string("/proc/self/task/") + e->d_name + "/comm");
    // The kernel ends `comm` with a newline, which also ends this thread's line.
    out += std::string(e->d_name) + " " + comm;
  }
  closedir(d);
  return out;
}

// The links are relative and resolve under the prefix because the page's own path ends in a slash.
const char* kIndex =
    "<html><head><title>/debug/pprof/</title></head><body>\n"
    "/debug/pprof/<br>\n<br>\n"
    "<a href=\"status\">status</a>: process status (memory, threads, context switches)<br>\n"
    "<a href=\"memory\">memory</a>: memory figures in pages (size resident shared text lib data dirty)<br>\n"
    "<a href=\"threads\">threads</a>: the process's threads (id and name)<br>\n"
    "<a href=\"cmdline\">cmdline</a>: the command line, arguments separated by NUL bytes<br>\n"
    "</body></html>\n";

void routes(httplib::Server& srv) {
  srv.Get("/debug/pprof/",
          [](const httplib::Request&, httplib::Response& res) { res.set_content(kIndex, "text/html"); });
  auto text = [&srv](const char* path, std::string (*body)()) {
    // The handler copies the function pointer, so it stays valid after routes returns. `body` runs
    // anew for each request, so a page shows the state at that moment.
    srv.Get(path, [body](const httplib::Request&, httplib::Response& res) {
      res.set_content(body(), "text/plain; charset=utf-8");
    });
  };
  text("/debug/pprof/status", [] { return readProcFile("/proc/self/status"); });
  text("/debug/pprof/memory", [] { return readProcFile("/proc/self/statm"); });
  text("/debug/pprof/threads", threadList);
  text("/debug/pprof/cmdline", [] { return readProcFile("/proc/self/cmdline"); });
}

}  // namespace

// A colon in the host marks an IPv6 literal: "::1" and "6060" give "[::1]:6060".
std::string DiagnosticsAddress(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

void StartDiagnostics(const std::string& host, const std::string& port) {
  // The strings are captured by copy because the detached thread can outlive the caller's
  // arguments.
  std::thread([host, port] {
    std::string addr = DiagnosticsAddress(host, port);
    logger::Infof("pprof启动: 地址={}", addr);
    int portNumber = 0;
    // stoi throws when no number can be read or it does not fit an int; an exception leaving the
    // thread would end the whole process.
    try {
      portNumber = std::stoi(port);
    } catch (...) {
      logger::Errorf("pprof启动: 地址={}. listen tcp: address {}: invalid port", addr, addr);
      return;
    }
    httplib::Server srv;
    routes(srv);
    // An empty host listens on all IPv4 interfaces, though the logged address then starts with the
    // colon.
    std::string bindHost = host.empty() ? "0.0.0.0" : host;
    // Binding apart from listening lets a failure, such as a port in use, be logged before the
    // thread ends.
    if (!srv.bind_to_port(bindHost, portNumber)) {
      logger::Errorf("pprof启动: 地址={}. listen tcp {}: bind: {}", addr, addr, std::strerror(errno));
      return;
    }
    // Blocks while the server runs, which keeps `srv` alive on this thread's stack.
    srv.listen_after_bind();
  }).detach();
}

}  // namespace driver
