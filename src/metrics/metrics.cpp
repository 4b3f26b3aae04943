/*
 * Keeps the process's Prometheus metrics and turns them into the text a scrape reads. Counters and
 * gauges live in a registry and are created once in the constructor, so counting an event later is
 * an index lookup and an atomic add. Durations go into a histogram class of this module, which
 * stands outside the registry. A scrape runs render(), which calls collect(): it joins the
 * registry's families, the histograms and figures fetched on the spot from sources other modules
 * set, then sorts them by name. value() and exchangeTotals() read the same counters for callers
 * inside the process.
 */
#include "metrics/metrics.h"

#include <malloc.h>

#include <prometheus/text_serializer.h>

#include <algorithm>
#include <sstream>

namespace metrics {

namespace {

using prometheus::BuildCounter;
using prometheus::BuildGauge;

// Registering a name a second time gives back the family already there, which is how
// ravik_points_total gets its published and failed series from two separate calls. The reference
// stays valid as long as the registry does.
prometheus::Counter& counter(prometheus::Registry& r, const std::string& name, const std::string& help,
                             const std::map<std::string, std::string>& labels = {}) {
  return BuildCounter().Name(name).Help(help).Register(r).Add(labels);
}

prometheus::Gauge& gauge(prometheus::Registry& r, const std::string& name, const std::string& help) {
  return BuildGauge().Name(name).Help(help).Register(r).Add({});
}

// Exchange functions by code, named as the Modbus function set names them.
struct FunctionName {
  // Used as an index into functionRow_, and compared after exchange() has cleared the high bit, so
  // it must stay below 128.
  uint8_t code;
  const char* name;
};
// A code missing here is still counted, under the function label "other". A new entry needs no
// other change: the constructor makes its row of counters.
constexpr FunctionName kFunctions[] = {
    {1, "read_coils"},
    {2, "read_discrete_inputs"},
    {3, "read_holding_registers"},
    {4, "read_input_registers"},
    {5, "write_single_coil"},
    {6, "write_single_register"},
    {15, "write_multiple_coils"},
    {16, "write_multiple_registers"},
    {22, "mask_write_register"},
    {23, "read_write_multiple_registers"},
    {24, "read_fifo_queue"},
    {66, "read_record"},
};
constexpr const char* kOtherFunction = "other";

// Indexed by the numeric value of Outcome, so the order must follow the enumerators; a swap would
// put counts under the wrong label without any error.
constexpr const char* kOutcomeNames[kOutcomes] = {"ok", "timeout", "exception", "check_failure", "connection_error"};

// Seconds: sub-millisecond exchanges on a LAN up to the 10 s time-out.
const std::vector<double> kExchangeBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                             0.1,    0.25,  0.5,    1,     2.5,  5,     10};
// A poll run can hold many exchanges, so its bounds start higher and reach a minute.
const std::vector<double> kRunBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
const std::vector<double> kPublishBounds = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                            0.025,  0.05,    0.1,    0.5,   1,      5};

}  // namespace

// The result becomes the cause label of ravik_connections_refused_total. A value without a case of
// its own falls to "limit", and as equal labels give the same counter, a new Refusal without a
// case here would be counted together with the connection limit.
const char* refusalName(Refusal r) {
  switch (r) {
    case Refusal::Allow:
      return "allow";
    case Refusal::Rate:
      return "rate";
    case Refusal::ProxyHeader:
      return "proxy_header";
    default:
      return "limit";
  }
}

// Bounds are kept twice: in seconds for the scrape's labels and in nanoseconds so that Observe()
// compares integers, 0.25 becoming 250000000.
Histogram::Histogram(std::string name, std::string help, std::vector<double> boundsSeconds)
    : name_(std::move(name)), help_(std::move(help)), boundsSeconds_(std::move(boundsSeconds)) {
  // The number of bounds is capped because buckets_ is indexed up to and including that number:
  // the slot after the last bound is +Inf.
  if (boundsSeconds_.size() > kMaxBuckets) boundsSeconds_.resize(kMaxBuckets);
  // Observe() searches by halving, which needs ascending bounds, and collect() adds the buckets up
  // in this order.
  std::sort(boundsSeconds_.begin(), boundsSeconds_.end());
  for (double b : boundsSeconds_) boundsNs_.push_back(static_cast<int64_t>(b * 1e9));
}

// Takes no lock, so threads can record at the same time. With the exchange bounds, 3 ms falls in
// slot 3, the 5 ms bucket; exactly 5 ms falls there too, since a bound includes its own value.
void Histogram::Observe(std::chrono::nanoseconds d) {
  // A negative duration counts as zero; cast to unsigned, it would add a huge number to the sum.
  const int64_t ns = std::max<int64_t>(0, d.count());
  // The first bound not below the value; values above all bounds land in +Inf.
  const size_t i = std::lower_bound(boundsNs_.begin(), boundsNs_.end(), ns) - boundsNs_.begin();
  // Only this one bucket is raised; the running totals Prometheus expects are formed in collect().
  // Relaxed order is enough because no other data is published through these counters.
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  sumNs_.fetch_add(static_cast<uint64_t>(ns), std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
}

// Turns the separate buckets into cumulative ones: counts of 2, 3 and, above the last bound, 1
// come out as 2, 5 and 6.
prometheus::MetricFamily Histogram::collect() const {
  prometheus::MetricFamily f{name_, help_, prometheus::MetricType::Histogram, {}};
  prometheus::ClientMetric m;
  uint64_t cumulative = 0;
  for (size_t i = 0; i < boundsSeconds_.size(); ++i) {
    cumulative += buckets_[i].load(std::memory_order_relaxed);
    m.histogram.bucket.push_back({cumulative, boundsSeconds_[i]});
  }
  // The slot after the last bound holds the values above all of them.
  cumulative += buckets_[boundsSeconds_.size()].load(std::memory_order_relaxed);
  m.histogram.bucket.push_back({cumulative, std::numeric_limits<double>::infinity()});
  // The count is the +Inf bucket, so the two always agree within one scrape.
  m.histogram.sample_count = cumulative;
  // Read apart from the buckets, so under load the sum may be an observation or so ahead of the
  // count or behind it.
  m.histogram.sample_sum = static_cast<double>(sumNs_.load(std::memory_order_relaxed)) / 1e9;
  f.metric.push_back(std::move(m));
  return f;
}

Metrics& Metrics::get() {
  static Metrics* m = new Metrics();  // never destroyed: counted into until the process ends
  return *m;
}

// registry_ has to be initialised before the members that follow, because each counter and gauge
// is created inside it. Members are initialised in the order the class declares them, so it must
// be declared ahead of them.
Metrics::Metrics()
    : registry_(std::make_shared<prometheus::Registry>()),
      unitsConnected(gauge(*registry_, "ravik_units_connected", "Units registered under their phone number.")),
      loginsAccepted(counter(*registry_, "ravik_logins_total", "Unit logins answered with OK.")),
      registrationsReplaced(counter(*registry_, "ravik_registrations_replaced_total",
                                    "Logins that replaced the connection already registered for their phone.")),
      takeovers(counter(*registry_, "ravik_takeovers_total",
                        "Logins from another address that took over the connection registered for their phone.")),
      takeoversRefused(counter(*registry_, "ravik_takeovers_refused_total",
                               "Logins refused without OK because their phone's registered connection was live "
                               "(server.takeover: keepLive).")),
      unknownPhones(counter(*registry_, "ravik_logins_unknown_phone_total",
                            "Logins whose phone has no device in the configuration in force.")),
      pollRuns(counter(*registry_, "ravik_poll_runs_total", "Poll runs started.")),
      ticksSkipped(counter(*registry_, "ravik_poll_ticks_skipped_total",
                           "Poll ticks skipped because the previous run of the same job was still going.")),
      pollRunDuration("ravik_poll_run_duration_seconds", "Time from the start to the end of a poll run.", kRunBounds),
      exchangeDuration("ravik_exchange_duration_seconds",
                       "Time of one Modbus exchange, waiting for the unit's link included.", kExchangeBounds),
      pointsPublished(counter(*registry_, "ravik_points_total", "Points handed to the queue connector.",
                              {{"outcome", "published"}})),
      pointsFailed(
          counter(*registry_, "ravik_points_total", "Points handed to the queue connector.", {{"outcome", "failed"}})),
      logLinesPublished(counter(*registry_, "ravik_device_log_lines_total", "Device-log lines sent to the queue.",
                                {{"outcome", "published"}})),
      logLinesFailed(counter(*registry_, "ravik_device_log_lines_total", "Device-log lines sent to the queue.",
                             {{"outcome", "failed"}})),
      publishDuration("ravik_publish_duration_seconds", "Time to write one point to the queue connector.",
                      kPublishBounds),
      commandsOk(counter(*registry_, "ravik_commands_total", "Write commands carried out.", {{"outcome", "ok"}})),
      commandsFailed(
          counter(*registry_, "ravik_commands_total", "Write commands carried out.", {{"outcome", "failed"}})),
      configurationsApplied(
          counter(*registry_, "ravik_configurations_applied_total", "Start documents parsed and put in force.")),
      configurationLastApplied(gauge(*registry_, "ravik_configuration_last_applied_timestamp_seconds",
                                     "Unix time at which the configuration in force was applied.")),
      streamsOpen(gauge(*registry_, "ravik_session_streams_open", "Driver-manager request streams open.")),
      healthCheckFailures(counter(*registry_, "ravik_session_health_check_failures_total",
                                  "Health-check calls to the driver manager that failed.")),
      reconnections(
          counter(*registry_, "ravik_session_reconnections_total",
                  "Driver-manager connection attempts after the first (a lost health check or a failed dial).")),
      queueConnected(gauge(*registry_, "ravik_queue_connected", "1 while the queue connector is connected.")) {
  const char* help = "Units that dialled in but did not complete their login, by cause.";
  auto& failures = BuildCounter().Name("ravik_login_failures_total").Help(help).Register(*registry_);
  // The array is indexed by the enumerator while the label is written out by hand, so the two on
  // each line must belong together.
  loginFailures_[static_cast<size_t>(LoginFailure::ReadError)] = &failures.Add({{"cause", "read_error"}});
  loginFailures_[static_cast<size_t>(LoginFailure::Timeout)] = &failures.Add({{"cause", "timeout"}});
  loginFailures_[static_cast<size_t>(LoginFailure::AnswerError)] = &failures.Add({{"cause", "answer_error"}});
  auto& refused = BuildCounter()
                      .Name("ravik_connections_refused_total")
                      .Help("Unit connections closed before their login was read (server.allow, server.loginRate, "
                            "server.maxConnections, a missing or malformed PROXY header with server.proxyProtocol), by cause.")
                      .Register(*registry_);
  for (size_t i = 0; i < kRefusals; ++i)
    refusals_[i] = &refused.Add({{"cause", refusalName(static_cast<Refusal>(i))}});

  // Every child is made here, so that counting never adds to a family
  // (which takes the family's lock) and every series shows from the start.
  auto& exchanges = BuildCounter()
                        .Name("ravik_exchanges_total")
                        .Help("Modbus exchanges by function and outcome.")
                        .Register(*registry_);
  // Adds one row with a counter for each outcome and returns its index. The index is a uint8_t,
  // which leaves room for 256 rows; kFunctions and "other" use 13.
  auto row = [&](const char* name) {
    std::array<prometheus::Counter*, kOutcomes> r{};
    for (size_t o = 0; o < kOutcomes; ++o) r[o] = &exchanges.Add({{"function", name}, {"outcome", kOutcomeNames[o]}});
    exchanges_.push_back(r);
    return static_cast<uint8_t>(exchanges_.size() - 1);
  };
  const uint8_t other = row(kOtherFunction);
  // Every code points to "other" first, and the loop below then overwrites the known ones; in the
  // reverse order the fill would erase them.
  functionRow_.fill(other);
  for (const auto& f : kFunctions) functionRow_[f.code] = row(f.name);
}

// Counts one finished exchange. For the code 0x90, the mask leaves 0x10, which is 16, and
// functionRow_ gives row 8, write_multiple_registers. The rows are complete once the constructor
// ends, so reading them here needs no lock. Failed exchanges enter the duration histogram as well.
void Metrics::exchange(uint8_t function, Outcome outcome, std::chrono::nanoseconds took) {
  // An exception answer carries the function code with the high bit set.
  exchanges_[functionRow_[function & 0x7F]][static_cast<size_t>(outcome)]->Increment();
  exchangeDuration.Observe(took);
}

// Adds up the counters behind ravik_exchanges_total and returns all exchanges first, then those
// that failed, exception answers included. The counters are read one after another while others
// may be counting, so the pair is not a snapshot, but the failed figure cannot exceed the total
// because both add the same reading.
std::pair<uint64_t, uint64_t> Metrics::exchangeTotals() const {
  uint64_t all = 0, failed = 0;
  for (const auto& row : exchanges_)
    for (size_t o = 0; o < kOutcomes; ++o) {
      const auto n = static_cast<uint64_t>(row[o]->Value());
      all += n;
      if (o != static_cast<size_t>(Outcome::Ok)) failed += n;
    }
  return {all, failed};
}

namespace {

// Walks every arena under its lock: cheap once per scrape, not for a hot path.
size_t heapInUseBytes() {
  // glibc serves large allocations by mmap and reports them in hblkhd, apart from the arena blocks
  // in uordblks, so both are needed for the whole.
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// Builds a family with one unlabelled series for a figure that is read at scrape time instead of
// counted in the registry. Any type other than Counter is stored as a gauge.
prometheus::MetricFamily single(const char* name, const char* help, prometheus::MetricType type, double v) {
  prometheus::MetricFamily f{name, help, type, {}};
  prometheus::ClientMetric m;
  if (type == prometheus::MetricType::Counter) {
    m.counter.value = v;
  } else {
    m.gauge.value = v;
  }
  f.metric.push_back(std::move(m));
  return f;
}

// Without a source the default figures are reported, so these series appear in a scrape whether or
// not a queue buffer has been set up.
void appendQueueBuffer(std::vector<prometheus::MetricFamily>& all, QueueBufferFigures (*source)()) {
  QueueBufferFigures q;
  if (source) q = source();
  using T = prometheus::MetricType;
  all.push_back(single("ravik_queue_kept_total", "Messages kept because the broker was not connected.", T::Counter,
                       static_cast<double>(q.kept)));
  all.push_back(single("ravik_queue_replayed_total", "Kept messages sent to the broker later.", T::Counter,
                       static_cast<double>(q.replayed)));
  all.push_back(single("ravik_queue_dropped_total",
                       "Kept messages given up (bound of the buffer or age limit), device-log lines first.",
                       T::Counter, static_cast<double>(q.dropped)));
  all.push_back(single("ravik_queue_refused_total", "Kept messages the broker refused when they were sent again.",
                       T::Counter, static_cast<double>(q.refused)));
  all.push_back(single("ravik_queue_backlog_messages", "Messages kept and not yet sent.", T::Gauge,
                       static_cast<double>(q.backlogMessages)));
  all.push_back(single("ravik_queue_backlog_bytes", "Bytes of the messages kept and not yet sent.", T::Gauge,
                       static_cast<double>(q.backlogBytes)));
  all.push_back(single("ravik_queue_backlog_age_seconds",
                       "How long the oldest kept message has waited; new messages queue behind it.", T::Gauge,
                       q.backlogAgeSeconds));
}

}  // namespace

// Each call gathers everything anew, including the heap figure and the calls to the sources, so
// its cost is that of a full scrape.
std::vector<prometheus::MetricFamily> Metrics::collect() const {
  std::vector<prometheus::MetricFamily> all = registry_->Collect();
  // These are not in the registry, so a further Histogram member shows up only when it is added to
  // this list.
  for (const Histogram* h : {&pollRunDuration, &exchangeDuration, &publishDuration}) all.push_back(h->collect());
  // The link counts the bytes it discards itself; read when scraped.
  prometheus::MetricFamily stale{"ravik_stale_bytes_discarded_total",
                                 "Bytes found waiting on a unit's link before a request and discarded.",
                                 prometheus::MetricType::Counter,
                                 {}};
  prometheus::ClientMetric m;
  // The pointer is loaded once, so the one tested is the one called even if it is replaced
  // meanwhile. Without a source the series stays at zero.
  if (auto source = staleBytesSource.load()) m.counter.value = static_cast<double>(source());
  stale.metric.push_back(std::move(m));
  all.push_back(std::move(stale));
  appendQueueBuffer(all, queueBufferSource.load());
  all.push_back(single("ravik_heap_in_use_bytes",
                       "Heap memory in use by the process: allocated blocks, without what the allocator keeps free "
                       "for reuse (resident memory counts that too, more of it the more threads allocate).",
                       prometheus::MetricType::Gauge, static_cast<double>(heapInUseBytes())));
  std::function<ClusterFigures()> cluster;
  {
    // The source is copied under the lock and called after it is released, so a slow source does
    // not block setClusterSource(), and one that calls it does not deadlock.
    std::lock_guard lock(clusterMu_);
    cluster = clusterSource_;
  }
  // Unlike the queue figures, the cluster families are left out altogether when no source is set.
  if (cluster) appendClusterFigures(all, cluster());
  // Has to come after the last append, or later families would fall outside the order.
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return all;
}

// Replaces the source for later scrapes; an empty function removes the cluster figures. A scrape
// that copied the old source may still be calling it after this returns, so what that source
// captures has to outlive such a call.
void Metrics::setClusterSource(std::function<ClusterFigures()> source) {
  std::lock_guard lock(clusterMu_);
  clusterSource_ = std::move(source);
}

std::string Metrics::render() const {
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, collect());
  return out.str();
}

// Looks up one series by family name and labels. The labels given need only be a subset: {outcome,
// failed} on ravik_exchanges_total matches no series, but {outcome, timeout} matches one for each
// function, and the first found is returned. A series that does not exist gives 0, the same as one
// that has counted nothing.
double Metrics::value(const std::string& family, const std::vector<std::pair<std::string, std::string>>& labels) const {
  for (const auto& f : collect()) {
    if (f.name != family) continue;
    for (const auto& m : f.metric) {
      bool match = true;
      for (const auto& [k, v] : labels) {
        auto it = std::find_if(m.label.begin(), m.label.end(), [&](const auto& l) { return l.name == k; });
        // A label the series lacks counts as a mismatch, just like a different value.
        if (it == m.label.end() || it->value != v) match = false;
      }
      if (!match) continue;
      switch (f.type) {
        case prometheus::MetricType::Counter:
          return m.counter.value;
        case prometheus::MetricType::Gauge:
          return m.gauge.value;
        case prometheus::MetricType::Histogram:
          // A histogram is represented by its number of observations, not by their sum.
          return static_cast<double>(m.histogram.sample_count);
        default:
          return m.untyped.value;
      }
    }
  }
  return 0;
}

}  // namespace metrics
