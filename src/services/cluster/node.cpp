#include "services/cluster/node.h"

#include <algorithm>
#include <future>

#include <fmt/format.h>

#include "logger/logger.h"

namespace cluster {

namespace {

using SysClock = std::chrono::system_clock;
namespace kind = protocol::kind;

// How long a publish may wait for the broker's connection.
constexpr std::chrono::milliseconds kPublishWait{3000};
// Forwarded commands carried out here are remembered this long past their
// deadline, so a copy that arrives late is not carried out again.
constexpr std::chrono::seconds kRecentKept{60};
constexpr size_t kCommandThreads = 4;
// How long a joining member waits for its subscription to read, and how
// often it says hello meanwhile.
constexpr std::chrono::seconds kSubscribeWait{30};
constexpr std::chrono::milliseconds kEchoPause{250};

std::string forwardFailed(const std::string& instance, const std::string& reason) {
  return fmt::format("转发指令到实例{}失败:{}", instance, reason);
}

Clock::time_point localDeadline(int64_t wallDeadline) {
  const auto left = protocol::fromUnixMillis(wallDeadline) - SysClock::now();
  return Clock::now() + std::max<Clock::duration>(std::chrono::duration_cast<Clock::duration>(left), {});
}

}  // namespace

Node::Node(Settings settings, Local& local, std::string boot)
    : settings_(std::move(settings)),
      local_(local),
      boot_(std::move(boot)),
      owners_(settings_.instance),
      members_(settings_.instance, boot_),
      outbox_(std::make_unique<Worker>(1)),
      commands_(std::make_unique<Worker>(kCommandThreads)),
      inbox_(std::make_unique<Worker>(1)) {}

Node::~Node() {
  {
    std::lock_guard lk(beatMu_);
    stopping_ = true;
  }
  beatCv_.notify_all();
  if (beat_.joinable()) beat_.join();
  // The queued work may still publish: the channel goes last.
  inbox_->close();
  commands_->close();
  outbox_->close();
  open_.store(nullptr);
  channel_.reset();
}

common::Status Node::start(const mq::Config& mq) {
  auto ch = Channel::open(mq, ChannelAddress{settings_.topicPrefix, settings_.name, settings_.instance, boot_},
                          [this](std::string_view payload) { receive(payload); });
  if (!ch) return common::fail(ch.error());
  channel_ = std::move(*ch);
  open_.store(channel_.get());
  if (auto st = awaitOwnEcho(); !st) return st;
  // Members answer a hello with their heartbeat and their phones; a live
  // start of this name answers too, and that fails this start.
  std::unique_lock lk(mu_);
  answered_.wait_for(lk, settings_.heartbeat, [&] { return duplicate_; });
  if (duplicate_) return common::fail(fmt::format("集群{}中已有同名实例{}在运行", settings_.name, settings_.instance));
  joined_ = true;
  lk.unlock();
  sendHeartbeat();
  beat_ = std::thread([this] { heartbeatLoop(); });
  logger::Infof("集群{}: 实例{}已加入", settings_.name, settings_.instance);
  return {};
}

// A subscription may start reading some time after it was asked for (a
// Kafka consumer group is assigned its partitions after a rebalance, from
// the latest offset): until this member hears itself, what the others say is
// lost. Probes, which the others ignore, go out until one comes back; then
// the hello, which they answer.
common::Status Node::awaitOwnEcho() {
  const auto until = Clock::now() + kSubscribeWait;
  for (;;) {
    if (auto st = send(envelope(kind::probe, settings_.memberTimeout), Clock::now() + kPublishWait); !st)
      return common::fail(common::Error::wrap("集群控制消息发送失败", st.error()));
    std::unique_lock lk(mu_);
    if (answered_.wait_for(lk, kEchoPause, [&] { return echoed_; })) break;
    if (Clock::now() >= until)
      return common::fail(fmt::format("集群{}: 控制通道{}秒内未收到本实例发出的消息", settings_.name,
                                      std::chrono::duration_cast<std::chrono::seconds>(kSubscribeWait).count()));
  }
  if (auto st = send(envelope(kind::hello, settings_.memberTimeout), Clock::now() + kPublishWait); !st)
    return common::fail(common::Error::wrap("集群控制消息发送失败", st.error()));
  return {};
}

// ---------------------------------------------------------------------------
// Sending

protocol::Envelope Node::envelope(std::string_view k, Clock::duration life, std::string to, std::string toBoot) {
  protocol::Envelope env;
  env.kind = std::string(k);
  env.from = settings_.instance;
  env.boot = boot_;
  env.seq = ++seq_;
  env.deadline = protocol::unixMillis(SysClock::now() + std::chrono::duration_cast<SysClock::duration>(life));
  env.to = std::move(to);
  env.toBoot = std::move(toBoot);
  return env;
}

common::Status Node::send(const protocol::Envelope& env, Clock::time_point deadline) {
  auto payload = protocol::seal(env, settings_.secret);
  if (!payload) return common::fail(payload.error());
  // Messages come in as soon as the channel subscribes, before open()
  // has returned it: what they ask to send before then is not sent.
  Channel* ch = open_.load();
  if (!ch) return common::fail("集群控制通道尚未打开");
  auto st = ch->publish(env.to, *payload, deadline);
  if (st) ++counters_.sent;
  return st;
}

void Node::sendLater(protocol::Envelope env) {
  outbox_->post([this, env = std::move(env)] {
    auto st = send(env, Clock::now() + kPublishWait);
    // Said once per outage, not once per message: heartbeats go on failing
    // every period while the broker is away. Only the outbox thread reads
    // and writes the flag.
    if (!st && !sendFailing_)
      logger::Warnf("集群{}: 控制消息{}发送失败:{}", settings_.name, env.kind, st.error().text());
    if (st && sendFailing_) logger::Infof("集群{}: 控制消息又可发送", settings_.name);
    sendFailing_ = !st;
  });
}

protocol::Heartbeat Node::heartbeatBody() const {
  std::lock_guard lk(mu_);
  return protocol::Heartbeat{owners_.countOf(settings_.instance), generation_, digest_, owners_.highestEpoch()};
}

void Node::sendHeartbeat(const std::string& to, const std::string& toBoot) {
  auto env = envelope(kind::heartbeat, settings_.memberTimeout, to, toBoot);
  env.body = protocol::toBody(heartbeatBody());
  sendLater(std::move(env));
}

// ---------------------------------------------------------------------------
// The driver's side

uint64_t Node::registered(const std::string& phone) {
  Owner mine;
  protocol::Envelope env;
  {
    // Numbered with the epoch under one lock: of two registrations of one
    // phone here, the later epoch carries the later number.
    std::lock_guard lk(mu_);
    mine = owners_.registerHere(phone);
    env = envelope(kind::registered, settings_.memberTimeout);
  }
  env.body = protocol::toBody(protocol::PhoneEpoch{phone, mine.epoch});
  sendLater(std::move(env));
  return mine.epoch;
}

void Node::dropped(const std::string& phone, uint64_t epoch) {
  protocol::Envelope env;
  {
    std::lock_guard lk(mu_);
    if (!owners_.drop(phone, Owner{settings_.instance, epoch})) return;
    env = envelope(kind::dropped, settings_.memberTimeout);
  }
  env.body = protocol::toBody(protocol::PhoneEpoch{phone, epoch});
  sendLater(std::move(env));
}

std::optional<Owner> Node::ownerOf(const std::string& phone) const {
  std::lock_guard lk(mu_);
  return owners_.ownerOf(phone);
}

Answer Node::forward(const Owner& owner, const std::string& phone, const entity::Command& cmd,
                     Clock::time_point deadline) {
  deadline = std::min(deadline, Clock::now() + settings_.forwardTimeout);
  std::string toBoot;
  {
    std::lock_guard lk(mu_);
    toBoot = members_.bootOf(owner.instance).value_or("");
  }
  auto env = envelope(kind::command, deadline - Clock::now(), owner.instance, toBoot);
  const std::string id = fmt::format("{}-{}", boot_, env.seq);
  env.body =
      protocol::toBody(protocol::CommandBody{id, phone, owner.epoch, cmd.Table, cmd.Id, cmd.SerialNo, cmd.Command});
  {
    std::lock_guard lk(mu_);
    pending_.emplace(id, Pending{});
  }
  auto failed = [&](const std::string& reason) {
    {
      std::lock_guard lk(mu_);
      pending_.erase(id);
    }
    ++counters_.forwardFailed;
    logger::Warnf("集群{}: 手机号{}的指令转发到实例{}失败:{}", settings_.name, phone, owner.instance, reason);
    return Answer{400, {}, forwardFailed(owner.instance, reason)};
  };
  if (auto st = send(env, std::min(deadline, Clock::now() + kPublishWait)); !st) return failed(st.error().text());
  std::unique_lock lk(mu_);
  auto it = pending_.find(id);
  answered_.wait_until(lk, deadline, [&] { return it->second.answer.has_value(); });
  if (!it->second.answer) {
    lk.unlock();
    return failed("等待应答超时");
  }
  Answer a = std::move(*it->second.answer);
  pending_.erase(it);
  lk.unlock();
  ++counters_.forwarded;
  return a;
}

void Node::setDocument(uint64_t generation, const std::string& digest) {
  std::lock_guard lk(mu_);
  generation_ = generation;
  digest_ = digest;
  members_.setOwnDocument(generation, digest);
}

std::vector<Member> Node::members() const {
  std::lock_guard lk(mu_);
  Member self;
  self.instance = settings_.instance;
  self.self = true;
  self.units = owners_.countOf(settings_.instance);
  self.generation = generation_;
  self.documentDigest = digest_;
  self.lastHeartbeat = SysClock::now();
  std::vector<Member> out{self};
  for (auto& m : members_.others()) out.push_back(std::move(m));
  return out;
}

Figures Node::figures() const {
  const auto& c = counters_;
  Figures f;
  f.sent = c.sent;
  f.received = c.received;
  f.rejectedKey = c.rejectedKey;
  f.rejectedLate = c.rejectedLate;
  f.rejectedVersion = c.rejectedVersion;
  f.forwarded = c.forwarded;
  f.forwardFailed = c.forwardFailed;
  f.carriedOut = c.carriedOut;
  f.retired = c.retired;
  return f;
}

void Node::leave() {
  {
    std::lock_guard lk(mu_);
    if (left_ || !joined_) return;
    left_ = true;
  }
  {
    std::lock_guard lk(beatMu_);
    stopping_ = true;
  }
  beatCv_.notify_all();
  if (beat_.joinable() && beat_.get_id() != std::this_thread::get_id()) beat_.join();
  // Waits for the announcements before it, so the others hear them in order.
  auto env = envelope(kind::leave, settings_.memberTimeout);
  std::promise<void> sent;
  outbox_->post([&] {
    if (auto st = send(env, Clock::now() + kPublishWait); !st)
      logger::Warnf("集群{}: 离开通知发送失败:{}", settings_.name, st.error().text());
    sent.set_value();
  });
  sent.get_future().wait_for(kPublishWait + std::chrono::seconds(1));
  logger::Infof("集群{}: 实例{}已离开", settings_.name, settings_.instance);
}

// ---------------------------------------------------------------------------
// Receiving

void Node::receive(std::string_view payload) {
  inbox_->post([this, payload = std::string(payload)] {
    auto opened = protocol::open(payload, settings_.secret, SysClock::now());
    switch (opened.refusal) {
      case protocol::Refusal::none:
        break;
      case protocol::Refusal::key:
        ++counters_.rejectedKey;
        logger::Debugf("集群{}: 丢弃未通过认证的控制消息:{}", settings_.name, opened.why);
        return;
      case protocol::Refusal::version:
        ++counters_.rejectedVersion;
        logger::Debugf("集群{}: 丢弃版本不支持的控制消息:{}", settings_.name, opened.why);
        return;
      case protocol::Refusal::late:
        ++counters_.rejectedLate;
        logger::Debugf("集群{}: 丢弃已过期的控制消息:{}", settings_.name, opened.why);
        return;
      case protocol::Refusal::malformed:
        logger::Warnf("集群{}: 丢弃格式错误的控制消息:{}", settings_.name, opened.why);
        return;
    }
    const auto& env = opened.envelope;
    if (env.from == settings_.instance && env.boot == boot_) {  // our own
      std::lock_guard lk(mu_);
      lastEcho_ = Clock::now();
      if (!echoed_) {
        echoed_ = true;
        answered_.notify_all();
      }
      return;
    }
    if (!env.to.empty() && env.to != settings_.instance) return;
    if (!env.toBoot.empty() && env.toBoot != boot_) return;
    ++counters_.received;
    handle(env);
  });
}

void Node::handle(const protocol::Envelope& env) {
  if (env.kind == kind::probe) return;
  if (env.kind == kind::hello) return onHello(env);
  if (env.kind == kind::heartbeat) return onHeartbeat(env);
  {
    std::lock_guard lk(mu_);
    if (!noteMember(env, members_.heard(env.from, env.boot, Clock::now()))) return;
  }
  if (env.kind == kind::held) return onHeld(env);
  if (env.kind == kind::registered) return onRegistered(env);
  if (env.kind == kind::dropped) return onDropped(env);
  if (env.kind == kind::leave) return onLeave(env);
  if (env.kind == kind::command) return onCommand(env);
  if (env.kind == kind::answer) return onAnswer(env);
  logger::Debugf("集群{}: 忽略未知种类的控制消息{}", settings_.name, env.kind);
}

bool Node::noteMember(const protocol::Envelope& env, const MemberTable::Heard& heard) {
  if (heard.duplicateOfSelf) {
    duplicate_ = true;
    answered_.notify_all();
    if (joined_ && !duplicateLogged_) {
      duplicateLogged_ = true;
      logger::Warnf("集群{}: 另有实例以同名{}运行(启动标识{})", settings_.name, env.from, env.boot);
    }
  }
  if (heard.ignored) return false;
  if (heard.restarted) {
    owners_.removeInstance(env.from);
    order_.forget(env.from);
  }
  if (heard.isNew) {
    logger::Infof("集群{}: 成员{}在线", settings_.name, env.from);
    // A member that was away (or timed out here) lost its phones in this
    // table: it is asked for them again.
    sendLater(envelope(kind::hello, settings_.memberTimeout, env.from, env.boot));
  }
  return true;
}

void Node::onHeartbeat(const protocol::Envelope& env) {
  auto hb = protocol::readHeartbeat(env);
  if (!hb) return logger::Warnf("集群{}: {}", settings_.name, hb.error().text());
  std::lock_guard lk(mu_);
  auto heard = members_.heartbeat(env.from, env.boot, *hb, Clock::now(), SysClock::now());
  if (!noteMember(env, heard)) return;
  owners_.observeEpoch(hb->epoch);
  if (heard.digestDiffers)
    logger::Warnf("集群{}: 成员{}的启动文档(第{}版,摘要{})与本实例(第{}版,摘要{})不同", settings_.name, env.from,
                  hb->generation, hb->digest, generation_, digest_);
}

void Node::onHello(const protocol::Envelope& env) {
  {
    std::lock_guard lk(mu_);
    if (left_) return;  // gone for the others: it must not show up again
  }
  sendHeartbeat(env.from, env.boot);
  if (env.from == settings_.instance) return;  // a second start of this name: it fails on our heartbeat
  // Numbered before the phones are read: a drop made before the reading
  // has a smaller number, and so cannot be undone by this older list.
  auto reply = envelope(kind::held, settings_.memberTimeout, env.from, env.boot);
  protocol::Held held;
  for (auto& [phone, epoch] : local_.heldPhones()) held.phones.push_back({phone, epoch});
  reply.body = protocol::toBody(held);
  sendLater(std::move(reply));
}

void Node::take(const protocol::Envelope& env, const std::vector<protocol::PhoneEpoch>& phones) {
  std::vector<std::pair<std::string, uint64_t>> retire;
  {
    std::lock_guard lk(mu_);
    for (const auto& p : phones) {
      if (!order_.latest(env.from, p.phone, env.seq)) continue;
      auto out = owners_.announce(p.phone, Owner{env.from, p.epoch});
      if (out.retireHere) retire.emplace_back(p.phone, *out.retireHere);
    }
  }
  for (const auto& [phone, epoch] : retire) {
    ++counters_.retired;
    logger::Infof("集群{}: 手机号{}已在实例{}登录,本实例的连接退出", settings_.name, phone, env.from);
    local_.retire(phone, epoch);
  }
}

void Node::onHeld(const protocol::Envelope& env) {
  auto held = protocol::readHeld(env);
  if (!held) return logger::Warnf("集群{}: {}", settings_.name, held.error().text());
  take(env, held->phones);
}

void Node::onRegistered(const protocol::Envelope& env) {
  auto p = protocol::readPhoneEpoch(env);
  if (!p) return logger::Warnf("集群{}: {}", settings_.name, p.error().text());
  take(env, {*p});
}

void Node::onDropped(const protocol::Envelope& env) {
  auto p = protocol::readPhoneEpoch(env);
  if (!p) return logger::Warnf("集群{}: {}", settings_.name, p.error().text());
  std::lock_guard lk(mu_);
  if (order_.latest(env.from, p->phone, env.seq)) owners_.drop(p->phone, Owner{env.from, p->epoch});
}

void Node::onLeave(const protocol::Envelope& env) {
  std::lock_guard lk(mu_);
  if (!members_.leave(env.from, env.boot)) return;
  owners_.removeInstance(env.from);
  order_.forget(env.from);
  logger::Infof("集群{}: 成员{}已离开", settings_.name, env.from);
}

void Node::onCommand(const protocol::Envelope& env) {
  auto body = protocol::readCommand(env);
  if (!body) return logger::Warnf("集群{}: {}", settings_.name, body.error().text());
  {
    std::lock_guard lk(mu_);
    forgetOld(Clock::now());
    auto [it, added] = recent_.try_emplace(body->id, Recent{std::nullopt, localDeadline(env.deadline) + kRecentKept});
    if (!added) {
      // A copy of one already taken: carried out once, its answer again.
      if (it->second.answer) {
        auto again = *it->second.answer;
        commands_->post([this, env, again] { answer(env, again); });
      }
      return;
    }
  }
  commands_->post([this, env, cmd = std::move(*body)] {
    protocol::AnswerBody out;
    out.id = cmd.id;
    std::optional<Owner> now;
    {
      std::lock_guard lk(mu_);
      now = owners_.ownerOf(cmd.phone);
    }
    if (now && now->instance != settings_.instance && now->epoch > cmd.epoch) {
      // The phone has moved on since the sender looked: not ours to write.
      out.code = 400;
      out.text = fmt::format("写入指令时未找到手机号{}对应的连接！", cmd.phone);
    } else {
      Answer a = local_.carryOut(entity::Command{cmd.table, cmd.device, cmd.serialNo, cmd.command},
                                 localDeadline(env.deadline));
      ++counters_.carriedOut;
      out.code = a.code;
      out.value = std::move(a.value);
      out.text = std::move(a.text);
    }
    {
      std::lock_guard lk(mu_);
      if (auto it = recent_.find(cmd.id); it != recent_.end()) it->second.answer = out;
    }
    answer(env, out);
  });
}

void Node::answer(const protocol::Envelope& cmd, const protocol::AnswerBody& body) {
  // Worth sending while the forwarder still waits, and it waits no longer
  // than the command's own deadline.
  auto env = envelope(kind::answer, std::chrono::milliseconds(0), cmd.from, cmd.boot);
  env.deadline = cmd.deadline;
  env.body = protocol::toBody(body);
  if (auto st = send(env, std::min(localDeadline(cmd.deadline), Clock::now() + kPublishWait)); !st)
    logger::Warnf("集群{}: 指令{}的应答发送到实例{}失败:{}", settings_.name, body.id, cmd.from, st.error().text());
}

void Node::onAnswer(const protocol::Envelope& env) {
  auto body = protocol::readAnswer(env);
  if (!body) return logger::Warnf("集群{}: {}", settings_.name, body.error().text());
  std::lock_guard lk(mu_);
  auto it = pending_.find(body->id);
  if (it == pending_.end() || it->second.answer) return;
  it->second.answer = Answer{static_cast<int>(body->code), std::move(body->value), std::move(body->text)};
  answered_.notify_all();
}

void Node::forgetOld(Clock::time_point now) {
  for (auto it = recent_.begin(); it != recent_.end();) {
    if (it->second.answer && it->second.kept < now)
      it = recent_.erase(it);
    else
      ++it;
  }
}

// ---------------------------------------------------------------------------
// Heartbeats and timeouts

void Node::heartbeatLoop() {
  std::unique_lock lk(beatMu_);
  while (!beatCv_.wait_for(lk, settings_.heartbeat, [&] { return stopping_; })) {
    lk.unlock();
    sendHeartbeat();
    expireMembers();
    lk.lock();
  }
}

void Node::expireMembers() {
  std::lock_guard lk(mu_);
  // When this member hears not even itself, it is the one cut off from the
  // broker: the others keep their phones here meanwhile, so a command for
  // one fails with the broker's reason rather than "no such phone".
  if (Clock::now() - lastEcho_ >= settings_.memberTimeout) return;
  for (const auto& gone : members_.expire(Clock::now(), settings_.memberTimeout)) {
    const auto phones = owners_.removeInstance(gone);
    order_.forget(gone);
    logger::Warnf("集群{}: 成员{}已超时未发心跳, 其{}个手机号的归属已清除", settings_.name, gone, phones.size());
  }
}

}  // namespace cluster
