// Registration against reconfiguration: units complete their login while
// configurations are replaced again and again. Whatever the interleaving,
// every registered unit with devices ends up polled under the configuration
// in force.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "services/grouping/builder.h"
#include "services/server/io_threads.h"
#include "services/server/unit_server.h"
#include "services/session/unit_registry.h"

namespace {

using namespace std::chrono_literals;

constexpr int kPhones = 40;

std::string phone(int i) { return fmt::format("1380000{:04}", i); }

// Every phone has one device, polled once an hour: the test is about jobs,
// not runs.
std::shared_ptr<services::ConfigSnapshot> snapshotFor(services::UnitRegistry& registry) {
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
  return services::buildSnapshot(registry.nextGeneration(), doc, groups);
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

// `keep`: reconfigurations keep the sessions (each handed the new devices)
// instead of retiring them.
void registerWhileReconfiguring(bool keep) {
  services::IoThreads io(2);
  services::UnitRegistry registry(
      std::make_shared<services::SessionShared>(modbus::LinkPolicy{}, "", metrics::Metrics::get()));
  services::UnitServer server(io, registry, {.port = 0, .loginTimeout = {}, .holdOff = 0ms});
  const logger::Logger log = logger::Default();
  registry.install(snapshotFor(registry));
  ASSERT_TRUE(server.ReadRun());

  std::vector<int> fds;
  std::thread units([&] {
    for (int round = 0; round < 3; ++round)
      for (int i = 0; i < kPhones; ++i) {
        fds.push_back(login(server.port(), phone(i)));
        std::this_thread::sleep_for(1ms);
      }
  });
  for (int r = 0; r < 40; ++r) {
    if (keep) {
      registry.installKeepingUnits(snapshotFor(registry));
    } else {
      registry.retire();
      registry.retireSessions(log);
      registry.install(snapshotFor(registry));
    }
    std::this_thread::sleep_for(2ms);
  }
  units.join();
  // A slow run (a sanitizer build) may have closed every login of the
  // race; one more round registers after the loop, under the last
  // configuration. Let them land.
  for (int i = 0; i < kPhones; ++i) fds.push_back(login(server.port(), phone(i)));
  std::this_thread::sleep_for(300ms);

  const auto current = registry.snapshot()->Generation;
  size_t polled = 0;
  for (const auto& u : registry.units()) {
    EXPECT_TRUE(u.Polled) << u.Phone << " has devices but is not polled";
    EXPECT_EQ(u.Generation, current) << u.Phone;
    polled += u.Polled;
  }
  EXPECT_GT(polled, 0u);
  if (keep) {
    EXPECT_EQ(registry.units().size(), size_t{kPhones}) << "a kept unit was dropped";
  }
  registry.retireSessions(log);
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
}

TEST(Registration, EveryUnitPollsUnderTheConfigurationInForceWhateverTheInterleaving) {
  registerWhileReconfiguring(false);
}

TEST(Registration, EveryKeptUnitPollsUnderTheConfigurationInForceWhateverTheInterleaving) {
  registerWhileReconfiguring(true);
}

}  // namespace
