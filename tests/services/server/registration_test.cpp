// Registration against reconfiguration: units complete their login while
// configurations are replaced again and again. Whatever the interleaving,
// no poll job may outlive the configuration whose groups it polls, and
// every registered unit with devices ends up with one job of the
// configuration in force.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "host/config/config.h"
#include "services/client.h"
#include "services/grouping/builder.h"

namespace {

using namespace std::chrono_literals;

constexpr int kPhones = 40;

std::string phone(int i) { return fmt::format("1380000{:04}", i); }

// Every phone has one device, polled once an hour: the test is about jobs,
// not runs.
std::shared_ptr<services::ConfigSnapshot> snapshotFor(services::Client& client) {
  std::string devices;
  for (int i = 0; i < kPhones; ++i)
    devices += fmt::format(
        R"({}{{"id":"d{}","device":{{"settings":{{"phone":"{}","unit":1}},"tags":[{{"id":"t","dataType":"Int16BE","area":3}}]}}}})",
        i ? "," : "", i, phone(i));
  auto doc = std::make_shared<models::Config>();
  EXPECT_TRUE(models::Parse(
      R"({"tables":[{"id":"T","device":{"settings":{"interval":3600}},"devices":[)" + devices + "]}]}", *doc));
  services::DeviceGroups groups;
  services::Models2Devices(*doc, groups);
  return services::buildSnapshot(client.nextGeneration(), doc, groups);
}

// Logs in and keeps the connection open; false when the login was refused.
int login(uint16_t port, const std::string& phone) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  (void)::write(fd, phone.data(), phone.size());
  char ok[2];
  return ::read(fd, ok, 2) == 2 ? fd : -1;
}

TEST(Registration, NoJobOutlivesItsConfigurationWhateverTheInterleaving) {
  driver::Cfg().ServerPort = 0;
  services::Client client(2);
  client.setHoldOff(0ms);
  const logger::Logger log = logger::Default();
  client.install(snapshotFor(client));
  ASSERT_TRUE(client.ReadRun());

  std::vector<int> fds;
  std::thread units([&] {
    for (int round = 0; round < 3; ++round)
      for (int i = 0; i < kPhones; ++i) {
        fds.push_back(login(client.port(), phone(i)));
        std::this_thread::sleep_for(1ms);
      }
  });
  for (int r = 0; r < 40; ++r) {
    client.retire();
    client.removeJobs(log);
    client.closeConnections(log);
    client.install(snapshotFor(client));
    std::this_thread::sleep_for(2ms);
  }
  units.join();
  // A slow run (a sanitizer build) may have closed every login of the
  // race; one more round registers after the loop, under the last
  // configuration. Let them land.
  for (int i = 0; i < kPhones; ++i) fds.push_back(login(client.port(), phone(i)));
  std::this_thread::sleep_for(300ms);

  const auto current = client.snapshot()->Generation;
  size_t polled = 0;
  for (const auto& u : client.units()) {
    EXPECT_TRUE(u.Polled) << u.Phone << " has devices but no job";
    EXPECT_EQ(u.Generation, current) << u.Phone;
    polled += u.Polled;
  }
  EXPECT_GT(polled, 0u);
  EXPECT_EQ(client.C.size(), polled) << "one job per registered phone, none left over";
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
}

}  // namespace
