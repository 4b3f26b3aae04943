#pragma once
// Helpers for tests that run real peers or the built executables: free
// loopback ports, child processes ended by their process id (with their
// whole tree), temporary folders, waiting for a port.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace testsupport {

// A port that was free on 127.0.0.1 a moment ago (bound to port 0, read back).
int freePort();

// True once 127.0.0.1:port accepts a TCP connection, false after `limit`.
bool waitForPort(int port, std::chrono::milliseconds limit);
// The TCP ports the process listens on (IPv4 and IPv6), from its own
// descriptors: a port some other process took is not among them.
std::set<int> listeningPorts(pid_t pid);
// The process's established TCP connections to `remotePort` (IPv4 and IPv6).
size_t connectionsTo(pid_t pid, int remotePort);

// Asks `ok` every `every` until it holds (true) or `limit` has passed; the
// last answer, asked once more at the end, decides.
bool waitFor(const std::function<bool()>& ok, std::chrono::milliseconds limit,
             std::chrono::milliseconds every = std::chrono::milliseconds(50));

// A fresh folder under the system's temporary directory, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// A child process. Its standard output and error go to files that the test
// can read. The destructor ends the process tree (deepest first) by pid.
class Process {
 public:
  struct Options {
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;  // added to (or replacing) the environment
    std::vector<std::string> unsetEnv;
    std::string workDir;
    std::string stdoutPath;  // empty: a file in a temporary folder
    std::string stderrPath;
  };
  explicit Process(Options opts);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // Waits for the exit; returns the exit status, 128+signal when killed,
  // or -1 when it is still running after `limit`.
  int wait(std::chrono::milliseconds limit);
  bool running();
  // Ends the process and all its descendants (deepest first).
  void killTree();
  std::string stdoutText() const;
  std::string stderrText() const;

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  bool exited_ = false;
  std::string outPath_, errPath_;
  std::string ownDir_;
};

// Runs a command to completion (with a time limit) and gives status and output.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};
RunResult run(Process::Options opts, std::chrono::milliseconds limit = std::chrono::seconds(30));

std::string readFile(const std::string& path);
// How many times `pattern` (a std::regex) matches in `text`.
size_t countMatches(const std::string& text, const std::string& pattern);
std::vector<pid_t> descendants(pid_t pid);

}  // namespace testsupport
