/*
 * Starts and ends child processes and watches them from outside, through /proc, loopback sockets
 * and output files. A Process forks in its constructor and writes its output to files, so a child
 * cannot stall on an unread pipe and its text can be read while it runs. wait() is the one place
 * that collects an exit and records it; running(), killTree() and run() go through it. The waiting
 * helpers poll against steady_clock, so a change of the wall clock does not move their limits.
 */
#include "process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace fs = std::filesystem;

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error("bind port 0 failed");
  }
  // Port 0 let the kernel choose; the chosen number is known only by reading the bound address
  // back.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool waitForPort(int port, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  // With a zero limit no connection is tried and the answer is false, unlike waitFor(), which asks
  // at least once.
  while (std::chrono::steady_clock::now() < until) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    // A port in the ephemeral range with no listener can be reached by
    // chance: the kernel may give the connecting socket that very port as
    // its own, and the socket connects to itself.
    sockaddr_in self{};
    socklen_t selfLen = sizeof self;
    if (ok && ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &selfLen) == 0 && self.sin_port == a.sin_port)
      ok = false;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

namespace {

// Each TCP socket row of the process's own descriptors: its state (hex, as
// the kernel's table writes it), local and remote port.
void forEachSocket(pid_t pid, const std::function<void(const std::string& state, int local, int remote)>& row) {
  // The kernel's tables list the sockets of the whole network namespace, so rows are matched by
  // inode against the process's own descriptors. A link reads `socket:[12345]`: 14 characters, of
  // which 8 lead and 1 closes, leaving the 5 of `12345`.
  std::set<std::string> inodes;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (!ec && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  // Ports are in hex after the colon: `0100007F:1F90` gives 8080.
  auto port = [](const std::string& address) { return std::stoi(address.substr(address.find(':') + 1), nullptr, 16); };
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in(proc + table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (inodes.count(inode)) row(state, port(local), port(remote));
    }
  }
}

}  // namespace

std::set<int> listeningPorts(pid_t pid) {
  std::set<int> ports;
  forEachSocket(pid, [&](const std::string& state, int local, int) {
    if (state == "0A") ports.insert(local);  // 0A: listening
  });
  return ports;
}

size_t connectionsTo(pid_t pid, int remotePort) {
  size_t n = 0;
  forEachSocket(pid, [&](const std::string& state, int, int remote) {
    if (state == "01" && remote == remotePort) ++n;  // 01: established
  });
  return n;
}

bool waitFor(const std::function<bool()>& ok, std::chrono::milliseconds limit, std::chrono::milliseconds every) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (ok()) return true;
    std::this_thread::sleep_for(every);
  }
  // Counts a condition that came true during the last sleep. `ok` may thus be called after the
  // limit.
  return ok();
}

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "ravik-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so the string it was given then holds the real path.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void TempDir::write(const std::string& name, const std::string& content) const {
  std::ofstream(file(name), std::ios::binary) << content;
}

std::string readFile(const std::string& path) {
  // A file that cannot be opened reads as empty text; descendants() relies on this when a process
  // ends during its scan.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<pid_t> descendants(pid_t pid) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = readFile(entry.path().string() + "/stat");
    // The command name stands in parentheses and may itself hold spaces or `)`, so fields are
    // counted from the last one: `12 (a) b) S 7` gives state S and parent 7.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid) {
      pid_t child = std::stoi(name);
      // A child's own descendants go in before the child, which gives the order promised below;
      // `pid` itself is not included.
      for (pid_t d : descendants(child)) out.push_back(d);
      out.push_back(child);
    }
  }
  return out;  // deepest first
}

Process::Process(Options opts) {
  if (opts.stdoutPath.empty() || opts.stderrPath.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "ravik-proc-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    ownDir_ = tmpl;
  }
  outPath_ = opts.stdoutPath.empty() ? ownDir_ + "/stdout" : opts.stdoutPath;
  errPath_ = opts.stderrPath.empty() ? ownDir_ + "/stderr" : opts.stderrPath;
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // A test that crashes or is killed by its time-out runs no destructor:
    // its children must not outlive it and hold ports and processors for
    // the tests after it. (Processes are started from the test's own
    // thread, which lives as long as the test.)
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the test ended before prctl
    // Opened before the chdir below, so a relative path is resolved from the test's folder and not
    // from workDir. O_TRUNC drops the output of an earlier process that used the same file.
    int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    // Unset comes first, so a name given in both lists ends up set.
    for (const auto& name : opts.unsetEnv) ::unsetenv(name.c_str());
    for (const auto& [k, v] : opts.env) ::setenv(k.c_str(), v.c_str(), 1);
    if (!opts.workDir.empty() && ::chdir(opts.workDir.c_str()) != 0) ::_exit(127);
    // The pointers refer to the child's own copy of opts.argv and need the closing null. execvp
    // searches the PATH as changed above; if it fails, the child exits and the test sees status
    // 127.
    std::vector<char*> argv;
    for (auto& a : opts.argv) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
}

Process::~Process() {
  killTree();
  if (!ownDir_.empty()) {
    std::error_code ec;
    fs::remove_all(ownDir_, ec);
  }
}

void Process::signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

int Process::wait(std::chrono::milliseconds limit) {
  // waitpid yields an exit only once, so later calls answer from the recorded status.
  if (exited_) return status_;
  auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      // Exit code 3 gives 3; death by SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    // Tested after waitpid, so a zero limit still polls once, which is what running() uses.
    if (std::chrono::steady_clock::now() >= until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool Process::running() { return wait(std::chrono::milliseconds(0)) == -1; }

void Process::killTree() {
  // Once the exit is collected the kernel may give the pid to another process, so nothing is
  // signalled here.
  if (pid_ <= 0 || exited_) return;
  // The tree is listed while the parent still lives: after its death the children get a new parent
  // and could not be found through it.
  for (pid_t d : descendants(pid_)) ::kill(d, SIGKILL);
  ::kill(pid_, SIGKILL);
  wait(std::chrono::seconds(10));
}

std::string Process::stdoutText() const { return readFile(outPath_); }
std::string Process::stderrText() const { return readFile(errPath_); }

RunResult run(Process::Options opts, std::chrono::milliseconds limit) {
  Process p(std::move(opts));
  RunResult r;
  r.status = p.wait(limit);
  // r.status stays -1 after the kill, so a time-out can be told from a command that died by a
  // signal (128 or more).
  if (r.status == -1) p.killTree();
  // Read while `p` exists: its destructor removes the folder that holds the output when no paths
  // were given.
  r.out = p.stdoutText();
  r.err = p.stderrText();
  return r;
}

size_t countMatches(const std::string& text, const std::string& pattern) {
  const std::regex re(pattern);
  // Matches do not overlap: `aa` is found twice in `aaaa`.
  return static_cast<size_t>(std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
}

}  // namespace testsupport
