#include "services/cluster_local.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include "common/hex.h"
#include "services/command/command.h"

namespace services {

void ClusterLocal::retire(const std::string& phone, uint64_t epoch) { registry_.retireRegistration(phone, epoch); }

cluster::Answer ClusterLocal::carryOut(const entity::Command& cmd, cluster::Clock::time_point deadline) {
  driver::App* app = registry_.Dg();
  // Before the first configuration no unit is registered here.
  if (!app) return {400, {}, fmt::format("写入指令时未找到手机号{}对应的连接！", commandPhone(registry_, cmd))};
  auto [ctx, cancel] = registry_.shared().serviceContext.withDeadline(deadline);
  auto done = commandRun(registry_, ctx, *app, cmd);
  cancel();
  if (!done) return {400, {}, done.error().text()};
  return {200, std::move(*done), {}};
}

std::vector<std::pair<std::string, uint64_t>> ClusterLocal::heldPhones() const { return registry_.heldPhones(); }

std::string documentDigest(const std::string& document) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(document.data(), document.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  common::appendHex(out, std::span<const unsigned char>(md, n));
  return out;
}

}  // namespace services
