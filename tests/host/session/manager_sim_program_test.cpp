// The stand-in as a program: a session started against it gets the start
// document and a command, and the program prints the answers as JSON lines.

#include <csignal>
#include <future>
#include <map>

#include "fixture.h"

namespace sessiontest {
namespace {

// Polls the program's output for its first complete line, up to 500 times 10 ms, about 5 s.
// Returns 0 if no listening event shows up, which the caller treats as failure. Waiting for the
// newline keeps a partly written line from being parsed.
int listeningPort(testsupport::Process& p) {
  for (int i = 0; i < 500; ++i) {
    std::string out = p.stdoutText();
    auto nl = out.find('\n');
    if (nl != std::string::npos) {
      auto j = nlohmann::json::parse(out.substr(0, nl), nullptr, false);
      if (!j.is_discarded() && j.value("event", "") == "listening") return j.value("port", 0);
    }
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

TEST_F(SessionTest, ManagerSimProgramServesStartAndCommandAndPrintsAnswers) {
  testsupport::TempDir dir;
  dir.write("start.json", R"({"id":"i1","tables":[{"id":"T","devices":[{"id":"dev"}]}]})");
  dir.write("command.json", R"({"request":"cmd","tableId":"T","id":"dev","serialNo":"sn9","command":{"op":"open"}})");
  // Port 0 lets the system pick a free one, which is why the port has to be read back from the
  // output.
  testsupport::Process::Options opts;
  opts.argv = {RAVIK_BINARY_DIR "/tools/manager-sim/ravik-manager-sim",
               "--listen",
               "127.0.0.1:0",
               "--start",
               dir.file("start.json"),
               "--command",
               dir.file("command.json"),
               "--command-after",
               "50"};
  testsupport::Process sim(opts);
  int port = listeningPort(sim);
  ASSERT_GT(port, 0) << sim.stderrText();

  std::promise<std::string> command;
  drv->onRun = [&](const common::Context&, const entity::Command& c) -> common::Result<Value> {
    // A promise can be set once; a second command would make this throw.
    command.set_value(std::string(c.Command.begin(), c.Command.end()) + " " + c.SerialNo);
    return Value("opened");
  };
  client = std::make_unique<driver::ManagerSession>(app, drv, settingsFor(port));
  client->start();
  auto f = command.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), R"({"op":"open"} sn9)");

  std::vector<nlohmann::json> answers;
  for (int i = 0; i < 500 && answers.size() < 2; ++i) {
    // The output is read from its start each round, so earlier finds are cleared or they would be
    // counted twice.
    answers.clear();
    std::string out = sim.stdoutText();
    size_t pos = 0;
    while (pos < out.size()) {
      size_t end = out.find('\n', pos);
      // An unfinished last line is left for the next round.
      if (end == std::string::npos) break;
      auto j = nlohmann::json::parse(out.substr(pos, end - pos), nullptr, false);
      if (!j.is_discarded() && j.value("event", "") == "answer") answers.push_back(j);
      pos = end + 1;
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(answers.size(), 2u) << sim.stdoutText();
  // Keyed by stream because the two answers may be printed in either order.
  std::map<std::string, std::string> byStream;
  for (auto& a : answers)
    byStream[a["stream"]] = a["request"].get<std::string>() + " " + a["message"].get<std::string>();
  EXPECT_EQ(byStream["StartStream"], R"(start-1 {"code":200,"error":"","result":null})");
  EXPECT_EQ(byStream["RunStream"], R"(cmd-1 {"code":200,"error":"","result":"opened"})");

  client->Stop();
  // Sent after the session has stopped; the program must treat the signal as a normal end and exit
  // with 0.
  sim.signal(SIGTERM);
  EXPECT_EQ(sim.wait(5s), 0);
}

}  // namespace
}  // namespace sessiontest
