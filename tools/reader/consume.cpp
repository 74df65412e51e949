#include "tools/reader/consume.h"

#include "tools/reader/records.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

namespace reader {

namespace {
// What librdkafka's error callback said about reaching the cluster, and
// the reader group the rebalance callback names.
struct reach {
  std::mutex lock;
  bool all_down = false;
  std::string last;
  std::string reader_group;
  // Set by every hand-out: the loop then reads this reader's look-back again.
  std::atomic<bool> handed_out{false};
  // Partitions taken away and none handed out since (the group is still
  // deciding): nothing to serve.
  std::atomic<bool> awaiting{false};
};

void on_error(rd_kafka_t *, int err, const char *reason, void *opaque) {
  auto *r = static_cast<reach *>(opaque);
  std::lock_guard<std::mutex> g(r->lock);
  if (err == RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN || err == RD_KAFKA_RESP_ERR__RESOLVE ||
      err == RD_KAFKA_RESP_ERR__TRANSPORT || err == RD_KAFKA_RESP_ERR__AUTHENTICATION ||
      err == RD_KAFKA_RESP_ERR__SSL) {
    if (err == RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN)
      r->all_down = true;
    else
      r->last = reason;
  }
}

// Applies what the reader group hands out (eager or cooperative) and says
// which partitions this reader reads after each hand-out, so a user of
// several readers sees how they share the topic.
void on_rebalance(rd_kafka_t *rk, rd_kafka_resp_err_t err, rd_kafka_topic_partition_list_t *parts,
                  void *opaque) {
  const bool cooperative = strcmp(rd_kafka_rebalance_protocol(rk), "COOPERATIVE") == 0;
  const bool assign = err == RD_KAFKA_RESP_ERR__ASSIGN_PARTITIONS;
  std::string failed;
  if (cooperative) {
    rd_kafka_error_t *e =
        assign ? rd_kafka_incremental_assign(rk, parts) : rd_kafka_incremental_unassign(rk, parts);
    if (e) {
      failed = rd_kafka_error_string(e);
      rd_kafka_error_destroy(e);
    }
  } else if (rd_kafka_resp_err_t e = rd_kafka_assign(rk, assign ? parts : nullptr)) {
    failed = rd_kafka_err2str(e);
  }
  if (!failed.empty()) {
    fprintf(stderr, "telvane-reader: taking what the reader group hands out failed: %s\n",
            failed.c_str());
    return;
  }
  // A revocation is followed by a hand-out (cooperative ones too, with an
  // empty list): the answers are rebuilt then, not while the group decides.
  auto *r = static_cast<reach *>(opaque);
  if (assign) {
    r->handed_out = true;
    r->awaiting = false;
  } else {
    r->awaiting = true;
  }
  if (!assign)
    return;  // the hand-out that follows says what is read
  rd_kafka_topic_partition_list_t *now = nullptr;
  if (rd_kafka_assignment(rk, &now) != RD_KAFKA_RESP_ERR_NO_ERROR || !now)
    return;
  std::vector<int32_t> ids;
  for (int i = 0; i < now->cnt; i++)
    ids.push_back(now->elems[i].partition);
  std::string topic = now->cnt > 0 ? now->elems[0].topic : "";
  rd_kafka_topic_partition_list_destroy(now);
  std::sort(ids.begin(), ids.end());
  std::string list;
  for (int32_t id : ids)
    list += (list.empty() ? "" : ", ") + std::to_string(id);
  const std::string &group = static_cast<reach *>(opaque)->reader_group;
  if (ids.empty())
    fprintf(stderr, "telvane-reader: reader group %s: this reader reads no partition\n",
            group.c_str());
  else
    fprintf(stderr, "telvane-reader: reader group %s: this reader reads %s partitions %s\n",
            group.c_str(), topic.c_str(), list.c_str());
}

// A brokers-down cluster is given this long before the reader says so.
constexpr int64_t UNREACHABLE_AFTER_MS = 5000;
}  // namespace

namespace {

// The reader's consumer configuration, -X applied; none with *error set
// when a property is refused. *servers gets the address actually used.
rd_kafka_conf_t *reader_conf(const consume_options &opt, reach *reached, std::string *servers_out,
                             std::string *error) {
  char errstr[512];
  rd_kafka_conf_t *conf = rd_kafka_conf_new();
  const bool shared = !opt.reader_group.empty();
  std::string group =
      shared ? opt.reader_group : "telvane-reader-" + std::to_string(std::random_device{}());
  const std::pair<std::string, std::string> defaults[] = {
      {"bootstrap.servers", opt.bootstrap},
      {"group.id", group},
      {"enable.auto.commit", shared ? "true" : "false"},
      // Positions are stored for the records counted only, never for those
      // read again to rebuild the answers: a commit never goes back.
      {"enable.auto.offset.store", "false"},
      {"auto.offset.reset", opt.from_beginning ? "earliest" : "latest"},
      {"enable.partition.eof", "true"},
      // A reader never creates topics: a misspelled monitoring topic must be
      // "not found", not made (brokers and librdkafka's mock cluster create
      // topics on metadata requests that allow it).
      {"allow.auto.create.topics", "false"},
      // Connection failures come through the error callback (and are
      // reported once, below); librdkafka's lines for each attempt would
      // bury that.
      {"log_level", "2"},
      // Read ahead up to librdkafka's 64 MiB of records, however many
      // records that is: its count bound (100,000) is for the one queue
      // all partitions share here, and a monitoring record is some 110
      // bytes. A full queue stops every partition's fetching for a second
      // (librdkafka 2.0), so a smaller one left a backlog read at a
      // fraction of the network's pace (docs/reader.md: the fetch curve).
      {"queued.max.messages.kbytes", "65536"},
      {"queued.min.messages", "1000000"},
  };
  for (const auto &kv : defaults)
    rd_kafka_conf_set(conf, kv.first.c_str(), kv.second.c_str(), nullptr, 0);
  // A view read to the end learns it is there from a fetch that found
  // nothing, which the broker holds for fetch.wait.max.ms (500 ms): on a
  // million records 0.4 s of the 0.9 a view took, and a partition whose
  // end came a fetch later waited it again. A serving reader keeps the
  // default: it waits at the end anyway, and asks the brokers less often.
  if (opt.exit_at_end)
    rd_kafka_conf_set(conf, "fetch.wait.max.ms", "100", nullptr, 0);
  for (const auto &[k, v] : opt.props) {
    if (rd_kafka_conf_set(conf, k.c_str(), v.c_str(), errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
      *error = errstr;
      rd_kafka_conf_destroy(conf);
      return nullptr;
    }
  }
  // The address actually used: -X bootstrap.servers wins over -b.
  char servers[1024] = "";
  size_t servers_size = sizeof servers;
  if (rd_kafka_conf_get(conf, "bootstrap.servers", servers, &servers_size) != RD_KAFKA_CONF_OK ||
      servers_size > sizeof servers)
    snprintf(servers, sizeof servers, "%s", opt.bootstrap.c_str());
  *servers_out = servers;
  rd_kafka_conf_set_error_cb(conf, on_error);
  if (shared) {
    reached->reader_group = group;
    rd_kafka_conf_set_rebalance_cb(conf, on_rebalance);
  }
  rd_kafka_conf_set_opaque(conf, reached);
  return conf;
}

// The first and the next offset (low and high watermarks) of each partition
// of parts, -1 where the cluster did not say: one request per broker and
// end. librdkafka's watermark query asks for one partition at a time, and
// took about half a second a partition before the first record (64
// partitions: 31.7 s to kcat's 0.6 s).
void watermarks(rd_kafka_t *rk, const rd_kafka_topic_partition_list_t *parts, std::vector<int64_t> *low,
                std::vector<int64_t> *high, int timeout_ms) {
  low->assign(static_cast<size_t>(parts->cnt), -1);
  high->assign(static_cast<size_t>(parts->cnt), -1);
  if (parts->cnt == 0)
    return;
  for (std::vector<int64_t> *into : {low, high}) {
    rd_kafka_topic_partition_list_t *q = rd_kafka_topic_partition_list_copy(parts);
    // As times, these two ask for the first offset and the end.
    for (int i = 0; i < q->cnt; i++)
      q->elems[i].offset = into == low ? RD_KAFKA_OFFSET_BEGINNING : RD_KAFKA_OFFSET_END;
    if (rd_kafka_offsets_for_times(rk, q, timeout_ms) == RD_KAFKA_RESP_ERR_NO_ERROR)
      for (int i = 0; i < q->cnt; i++)
        if (q->elems[i].err == RD_KAFKA_RESP_ERR_NO_ERROR && q->elems[i].offset >= 0)
          (*into)[static_cast<size_t>(i)] = q->elems[i].offset;
    rd_kafka_topic_partition_list_destroy(q);
  }
}

// Sets each partition's offset to its first record published at or after
// since_ms (the end when none); false when the cluster did not say. A
// cluster that cannot look offsets up by time (librdkafka's mock cluster
// answers "the end" to every time) says the end even for the time 0 of a
// partition with records: those are read from their start, and the
// caller leaves out what is older than since_ms.
bool offsets_since(rd_kafka_t *rk, rd_kafka_topic_partition_list_t *parts, int64_t since_ms) {
  // On failure every partition is left at the end, not at a time taken
  // for an offset.
  auto fail = [&] {
    for (int i = 0; i < parts->cnt; i++)
      parts->elems[i].offset = RD_KAFKA_OFFSET_END;
    return false;
  };
  for (int i = 0; i < parts->cnt; i++)
    parts->elems[i].offset = since_ms;
  if (rd_kafka_offsets_for_times(rk, parts, 10000) != RD_KAFKA_RESP_ERR_NO_ERROR)
    return fail();
  rd_kafka_topic_partition_list_t *zero = rd_kafka_topic_partition_list_new(parts->cnt);
  for (int i = 0; i < parts->cnt; i++) {
    if (parts->elems[i].err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      rd_kafka_topic_partition_list_destroy(zero);
      return fail();
    }
    if (parts->elems[i].offset < 0)
      rd_kafka_topic_partition_list_add(zero, parts->elems[i].topic, parts->elems[i].partition)
          ->offset = 0;
  }
  const bool asked = zero->cnt == 0 || rd_kafka_offsets_for_times(rk, zero, 10000) ==
                                           RD_KAFKA_RESP_ERR_NO_ERROR;
  // Those that say the end even for the time 0: read from their first
  // record, if they have one.
  rd_kafka_topic_partition_list_t *ends = rd_kafka_topic_partition_list_new(zero->cnt);
  for (int i = 0; asked && i < zero->cnt; i++)
    if (zero->elems[i].err == RD_KAFKA_RESP_ERR_NO_ERROR && zero->elems[i].offset < 0)
      rd_kafka_topic_partition_list_add(ends, zero->elems[i].topic, zero->elems[i].partition);
  std::vector<int64_t> low, high;
  watermarks(rk, ends, &low, &high, 5000);
  for (int i = 0; i < parts->cnt; i++) {
    auto &e = parts->elems[i];
    if (e.offset >= 0)
      continue;
    e.offset = RD_KAFKA_OFFSET_END;
    for (int k = 0; k < ends->cnt; k++)
      if (ends->elems[k].partition == e.partition && strcmp(ends->elems[k].topic, e.topic) == 0 &&
          low[static_cast<size_t>(k)] >= 0 && high[static_cast<size_t>(k)] > low[static_cast<size_t>(k)])
        e.offset = low[static_cast<size_t>(k)];
  }
  rd_kafka_topic_partition_list_destroy(ends);
  rd_kafka_topic_partition_list_destroy(zero);
  return true;
}

// Whether every broker has stayed unreachable long enough to say so; the
// reason in *why.
bool given_up(reach *reached, int64_t since, std::string *why) {
  std::lock_guard<std::mutex> g(reached->lock);
  if ((reached->all_down || !reached->last.empty()) && mono_ms() - since >= UNREACHABLE_AFTER_MS) {
    *why = reached->last.empty() ? "all brokers are down" : reached->last;
    return true;
  }
  return false;
}

}  // namespace

bool reachable(const consume_options &opt, std::string *error) {
  reach reached;
  std::string servers;
  rd_kafka_conf_t *conf = reader_conf(opt, &reached, &servers, error);
  if (!conf)
    return false;
  char errstr[512];
  rd_kafka_t *rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, errstr, sizeof errstr);
  if (!rk) {
    *error = errstr;
    rd_kafka_conf_destroy(conf);
    return false;
  }
  int64_t start = mono_ms();
  bool ok = false;
  std::string why;
  while (!ok && mono_ms() - start < 15000) {
    const rd_kafka_metadata_t *md = nullptr;
    if (rd_kafka_metadata(rk, 0, nullptr, &md, 1000) == RD_KAFKA_RESP_ERR_NO_ERROR) {
      rd_kafka_metadata_destroy(md);
      ok = true;
      break;
    }
    rd_kafka_poll(rk, 100);  // serves the error callback
    if (given_up(&reached, start, &why))
      break;
  }
  rd_kafka_destroy(rk);
  if (!ok)
    *error = "cannot reach the cluster at " + servers + ": " + (why.empty() ? "no answer" : why);
  return ok;
}

namespace {

// The partitions this reader is assigned now (null when librdkafka says
// none), destroyed with it.
struct assignment {
  rd_kafka_topic_partition_list_t *list = nullptr;
  explicit assignment(rd_kafka_t *rk) {
    if (rd_kafka_assignment(rk, &list) != RD_KAFKA_RESP_ERR_NO_ERROR && list) {
      rd_kafka_topic_partition_list_destroy(list);
      list = nullptr;
    }
  }
  ~assignment() {
    if (list)
      rd_kafka_topic_partition_list_destroy(list);
  }
  assignment(const assignment &) = delete;
  assignment &operator=(const assignment &) = delete;
};

// One run of consume(): the consumer, and what it knows of each partition.
class topic_reader {
 public:
  topic_reader(const consume_options &opt, rd_kafka_t *rk, reach *reached, const std::string &servers,
               const std::atomic<bool> *stop)
      : opt_(opt), rk_(rk), reached_(*reached), servers_(servers), stop_(stop),
        shared_(!opt.reader_group.empty()), handed_out_once_(!shared_), start_(mono_ms()),
        deadline_(opt.duration_s > 0 ? start_ + static_cast<int64_t>(opt.duration_s * 1000) : -1) {}

  // 0, or 1 with a reason in *error.
  int run(const std::function<void(const rd_kafka_message_t *)> &on_message,
          const std::function<void()> &on_tick, std::string *error);
  // Whether the topic was found and its partitions taken.
  bool started() const { return partitions_ > 0; }

 private:
  bool over() const { return (stop_ && *stop_) || (deadline_ >= 0 && mono_ms() >= deadline_); }
  // The topic's partition count; 0 when not found (*failed, with *error,
  // unless stopped first).
  int learn_partitions(std::string *error, bool *failed);
  void assign();
  int assigned() const;
  void update_status();
  void update_progress();
  void set_targets(const rd_kafka_topic_partition_list_t *now);
  void update_caught_up();
  void rebuild();
  void handle(rd_kafka_message_t *m, const std::function<void(const rd_kafka_message_t *)> &on_message);
  bool all_at_end() const;

  const consume_options &opt_;
  rd_kafka_t *rk_;
  reach &reached_;
  const std::string &servers_;
  const std::atomic<bool> *stop_;
  const bool shared_;
  bool handed_out_once_;
  const int64_t start_, deadline_;
  int partitions_ = 0;
  std::vector<bool> at_end_;
  int ends_ = 0;
  // Per partition: the first offset not yet counted (records before it
  // are read again, not counted), and the end to reach to be caught up.
  std::vector<int64_t> counted_from_, catch_up_to_;
  std::vector<bool> caught_;
  // Per partition: where the catch-up began reading (a logical offset
  // until the watermarks say), and the offset after the last record read.
  std::vector<int64_t> catch_up_from_, next_;
};

int topic_reader::learn_partitions(std::string *error, bool *failed) {
  // The topic may still be on its way. Asked of the whole cluster's
  // metadata: a request naming the topic lets librdkafka's mock cluster
  // (and brokers with auto-creation on) create it, and a reader must never
  // make the misspelled topic it was given.
  int partitions = 0;
  bool answered = false;  // some broker gave metadata
  int64_t meta_deadline = mono_ms() + 15000;
  std::string unreachable;
  while (partitions == 0 && !over() && mono_ms() < meta_deadline) {
    const rd_kafka_metadata_t *md = nullptr;
    if (rd_kafka_metadata(rk_, 1, nullptr, &md, 1000) == RD_KAFKA_RESP_ERR_NO_ERROR) {
      answered = true;
      for (int i = 0; i < md->topic_cnt; i++)
        if (opt_.topic == md->topics[i].topic && md->topics[i].err == RD_KAFKA_RESP_ERR_NO_ERROR)
          partitions = md->topics[i].partition_cnt;
      rd_kafka_metadata_destroy(md);
    }
    if (partitions > 0)
      break;
    rd_kafka_poll(rk_, 200);
    if (!answered && given_up(&reached_, start_, &unreachable))
      break;
  }
  *failed = false;
  if (partitions > 0)
    return partitions;
  if (!unreachable.empty()) {
    *error = "cannot reach the cluster at " + servers_ + ": " + unreachable;
    *failed = true;
  } else if (!over()) {
    *error = answered ? "topic \"" + opt_.topic + "\" not found at " + servers_
                      : "no answer from the cluster at " + servers_;
    *failed = true;
  }
  return 0;
}

void topic_reader::assign() {
  rd_kafka_topic_partition_list_t *parts = rd_kafka_topic_partition_list_new(partitions_);
  if (shared_) {
    // The group hands out the partitions; positions are its committed ones.
    rd_kafka_topic_partition_list_add(parts, opt_.topic.c_str(), RD_KAFKA_PARTITION_UA);
    rd_kafka_subscribe(rk_, parts);
  } else {
    for (int p = 0; p < partitions_; p++)
      rd_kafka_topic_partition_list_add(parts, opt_.topic.c_str(), p)->offset =
          opt_.from_beginning ? RD_KAFKA_OFFSET_BEGINNING : RD_KAFKA_OFFSET_END;
    if (!opt_.from_beginning && opt_.look_back_ms > 0 &&
        !offsets_since(rk_, parts, now_ms() - opt_.look_back_ms))
      fprintf(stderr, "telvane-reader: the cluster did not say where the last %lld s begin; "
                      "reading new records only\n",
              static_cast<long long>(opt_.look_back_ms / 1000));
    rd_kafka_assign(rk_, parts);
  }
  const auto n = static_cast<size_t>(partitions_);
  at_end_.assign(n, false);
  counted_from_.assign(n, -1);
  catch_up_to_.assign(n, -1);
  caught_.assign(n, false);
  catch_up_from_.assign(n, RD_KAFKA_OFFSET_END);
  next_.assign(n, -1);
  for (int i = 0; !shared_ && i < parts->cnt; i++)
    catch_up_from_[static_cast<size_t>(i)] = parts->elems[i].offset;
  rd_kafka_topic_partition_list_destroy(parts);
  if (!shared_) {
    assignment now(rk_);
    if (now.list)
      set_targets(now.list);
  }
}

// In a group, the end is reached when every partition assigned now is at
// its end.
int topic_reader::assigned() const {
  if (!shared_)
    return partitions_;
  assignment now(rk_);
  return now.list ? now.list->cnt : 0;
}

// The lag per partition, from what the fetches saw: no request to the
// brokers.
void topic_reader::update_status() {
  if (!opt_.status)
    return;
  update_progress();
  opt_.status->lag.clear();
  assignment now(rk_);
  if (!now.list || rd_kafka_position(rk_, now.list) != RD_KAFKA_RESP_ERR_NO_ERROR)
    return;
  for (int i = 0; i < now.list->cnt; i++) {
    int64_t low = 0, high = 0;
    const auto &e = now.list->elems[i];
    if (rd_kafka_get_watermark_offsets(rk_, e.topic, e.partition, &low, &high) ==
            RD_KAFKA_RESP_ERR_NO_ERROR &&
        high >= 0 && e.offset >= 0)
      opt_.status->lag[e.partition] = std::max<int64_t>(0, high - e.offset);
  }
}

void topic_reader::set_targets(const rd_kafka_topic_partition_list_t *now) {
  std::fill(caught_.begin(), caught_.end(), false);
  std::vector<int64_t> low, high;
  watermarks(rk_, now, &low, &high, 2000);
  for (int i = 0; i < now->cnt; i++) {
    auto p = static_cast<size_t>(now->elems[i].partition);
    if (p < catch_up_to_.size())
      catch_up_to_[p] = high[static_cast<size_t>(i)];
    if (p < caught_.size() && catch_up_to_[p] == 0)
      caught_[p] = true;
    // Where reading begins, for the progress: the first offset, or the end.
    if (p < catch_up_from_.size() && catch_up_from_[p] < 0)
      catch_up_from_[p] = catch_up_from_[p] == RD_KAFKA_OFFSET_BEGINNING ? low[static_cast<size_t>(i)]
                                                                          : high[static_cast<size_t>(i)];
  }
  if (opt_.status)
    opt_.status->catch_up.begun_ms = mono_ms();
}

// Offsets read of those to read up to the ends known when the catch-up
// began, over the partitions this reader has.
void topic_reader::update_progress() {
  int64_t to_read = 0, read = 0;
  for (size_t p = 0; p < catch_up_to_.size(); p++) {
    const int64_t from = catch_up_from_[p], to = catch_up_to_[p];
    if (from < 0 || to <= from)
      continue;
    to_read += to - from;
    read += caught_[p] ? to - from : std::clamp<int64_t>(next_[p] - from, 0, to - from);
  }
  opt_.status->catch_up.to_read = to_read;
  opt_.status->catch_up.read = read;
}

void topic_reader::update_caught_up() {
  if (!opt_.status)
    return;
  // A reader of a group has nothing to serve before the group's first
  // hand-out; after one, a reader given no partition has all it needs.
  assignment now(rk_);
  bool all = handed_out_once_ && !reached_.awaiting && now.list && (now.list->cnt > 0 || shared_);
  for (int i = 0; all && i < now.list->cnt; i++) {
    auto p = static_cast<size_t>(now.list->elems[i].partition);
    all = p < caught_.size() && caught_[p];
  }
  opt_.status->caught_up = all;
}

// A hand-out of the reader group: what was built from the records is
// cleared, and every partition this reader has is read again from its
// look-back; counting goes on from the group's committed positions, or
// from where this reader counted to.
void topic_reader::rebuild() {
  reached_.handed_out = false;
  handed_out_once_ = true;
  assignment assigned(rk_);
  rd_kafka_topic_partition_list_t *now = assigned.list;
  if (!now)
    return;
  set_targets(now);
  rd_kafka_topic_partition_list_t *committed = rd_kafka_topic_partition_list_copy(now);
  if (rd_kafka_committed(rk_, committed, 5000) != RD_KAFKA_RESP_ERR_NO_ERROR)
    for (int i = 0; i < committed->cnt; i++)
      committed->elems[i].offset = RD_KAFKA_OFFSET_INVALID;
  rd_kafka_topic_partition_list_t *back = rd_kafka_topic_partition_list_copy(now);
  const bool looked = opt_.look_back_ms > 0 && offsets_since(rk_, back, now_ms() - opt_.look_back_ms);
  std::vector<int64_t> low, high;
  watermarks(rk_, now, &low, &high, 2000);
  bool from_start = opt_.from_beginning;
  for (int i = 0; i < now->cnt; i++) {
    auto p = static_cast<size_t>(now->elems[i].partition);
    if (p >= counted_from_.size()) {
      from_start = false;
      continue;
    }
    int64_t c = committed->elems[i].offset;
    int64_t from = std::max(counted_from_[p], c);
    if (from < 0) {
      // No position committed: counting starts where reading does.
      const auto k = static_cast<size_t>(i);
      from = opt_.from_beginning ? std::max<int64_t>(0, low[k])
             : looked && back->elems[i].offset >= 0 ? back->elems[i].offset
                                                    : std::max<int64_t>(0, high[k]);
    }
    counted_from_[p] = from;
    int64_t start = looked ? back->elems[i].offset : from;
    if (start == RD_KAFKA_OFFSET_END || start > from)
      start = from;
    now->elems[i].offset = start;
    from_start = from_start && low[static_cast<size_t>(i)] >= 0 && start <= low[static_cast<size_t>(i)];
    catch_up_from_[p] = start;
    next_[p] = start;
  }
  // Before the first record read again: what was built goes now.
  if (opt_.on_rebuild)
    opt_.on_rebuild(from_start);
  rd_kafka_error_t *e = now->cnt > 0 ? rd_kafka_seek_partitions(rk_, now, 5000) : nullptr;
  if (e) {
    fprintf(stderr, "telvane-reader: reading the look-back again failed: %s\n", rd_kafka_error_string(e));
    rd_kafka_error_destroy(e);
  }
  rd_kafka_topic_partition_list_destroy(back);
  rd_kafka_topic_partition_list_destroy(committed);
}

void topic_reader::handle(rd_kafka_message_t *m,
                          const std::function<void(const rd_kafka_message_t *)> &on_message) {
  const size_t p = static_cast<size_t>(m->partition);
  if (m->err == RD_KAFKA_RESP_ERR__PARTITION_EOF) {
    if (p < at_end_.size() && !at_end_[p]) {
      at_end_[p] = true;
      ends_++;
    }
    if (p < caught_.size())
      caught_[p] = true;
  } else if (m->err) {
    // Transport errors are retried by librdkafka; report and go on.
    fprintf(stderr, "telvane-reader: %s\n", rd_kafka_message_errstr(m));
  } else {
    if (p < at_end_.size() && at_end_[p]) {
      at_end_[p] = false;
      ends_--;
    }
    if (p < caught_.size() && catch_up_to_[p] >= 0 && m->offset + 1 >= catch_up_to_[p])
      caught_[p] = true;
    if (p < next_.size())
      next_[p] = std::max(next_[p], m->offset + 1);
    if (shared_ && p < counted_from_.size() && m->offset < counted_from_[p]) {
      if (opt_.on_reread)
        opt_.on_reread(m);
    } else if (!shared_ && opt_.on_history && p < catch_up_to_.size() && m->offset < catch_up_to_[p]) {
      opt_.on_history(m);
    } else {
      on_message(m);
      if (shared_) {
        if (p < counted_from_.size())
          counted_from_[p] = m->offset + 1;
        rd_kafka_offset_store(m->rkt, m->partition, m->offset);
      }
    }
  }
  rd_kafka_message_destroy(m);
}

// Every assigned partition is at its end, not a partition the group has
// since moved to another reader.
bool topic_reader::all_at_end() const {
  if (ends_ == 0 || ends_ != assigned())
    return false;
  if (!shared_)
    return true;
  assignment now(rk_);
  bool all = now.list && now.list->cnt > 0;
  for (int i = 0; all && i < now.list->cnt; i++) {
    auto p = static_cast<size_t>(now.list->elems[i].partition);
    all = p < at_end_.size() && at_end_[p];
  }
  return all;
}

int topic_reader::run(const std::function<void(const rd_kafka_message_t *)> &on_message,
                      const std::function<void()> &on_tick, std::string *error) {
  bool failed = false;
  partitions_ = learn_partitions(error, &failed);
  if (partitions_ == 0)
    return failed ? 1 : 0;
  assign();
  // Without a group there is no hand-out to serve between records: they
  // are taken a batch at a time, a lock and a clock reading per batch
  // rather than per record.
  rd_kafka_queue_t *queue = shared_ ? nullptr : rd_kafka_queue_get_consumer(rk_);
  rd_kafka_message_t *batch[256];
  int64_t next_tick = mono_ms() + 1000;
  while (!over()) {
    if (shared_ && reached_.handed_out)
      rebuild();
    if (queue) {
      const ssize_t n = rd_kafka_consume_batch_queue(queue, 100, batch, 256);
      for (ssize_t i = 0; i < n; i++)
        handle(batch[i], on_message);
    } else if (rd_kafka_message_t *m = rd_kafka_consumer_poll(rk_, 100)) {
      handle(m, on_message);
    }
    if (mono_ms() >= next_tick) {
      // A second after this tick ends, however long it took: a tick that
      // takes longer than a second must not run after every record.
      next_tick = INT64_MAX;
      update_status();
      update_caught_up();
      if (on_tick)
        on_tick();
      next_tick = mono_ms() + 1000;
    }
    if (opt_.exit_at_end && all_at_end())
      break;
  }
  update_status();
  update_caught_up();
  if (queue)
    rd_kafka_queue_destroy(queue);
  return 0;
}

}  // namespace

int consume(const consume_options &opt, const std::function<void(const rd_kafka_message_t *)> &on_message,
            const std::function<void()> &on_tick, const std::atomic<bool> *stop, std::string *error) {
  char errstr[512];
  reach reached;
  std::string servers;
  rd_kafka_conf_t *conf = reader_conf(opt, &reached, &servers, error);
  if (!conf)
    return 1;
  rd_kafka_t *rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, errstr, sizeof errstr);
  if (!rk) {
    *error = errstr;
    rd_kafka_conf_destroy(conf);
    return 1;
  }
  topic_reader reader(opt, rk, &reached, servers, stop);
  const int rc = reader.run(on_message, on_tick, error);
  // A topic never found: nothing was assigned or joined, nothing to close.
  if (reader.started())
    rd_kafka_consumer_close(rk);
  rd_kafka_destroy(rk);
  return rc;
}

}  // namespace reader
