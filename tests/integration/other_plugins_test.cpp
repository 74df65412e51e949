// Another plug-in loaded beside telvane through plugin.library.paths, before
// it and after it: the other plug-in sees the application's clients and
// messages and nothing of the monitoring producers, and cannot touch the
// monitoring records (its on_send moves every message to partition 2, which
// the monitoring topic does not have).
#include "cluster.h"
#include "integration/hosts/other_plugin.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

using namespace it;

namespace {

// The other plug-in, held open by the test so that its counts outlive the
// configurations that load it.
struct other_plugin {
  void *handle = dlopen(TELVANE_OTHER_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
  other_plugin_state *seen =
      handle ? static_cast<other_plugin_state *>(dlsym(handle, OTHER_PLUGIN_SYMBOL)) : nullptr;
  ~other_plugin() {
    if (handle)
      dlclose(handle);
  }
};

std::map<int32_t, int64_t> counts_by_partition(const std::vector<mon_record> &recs,
                                               const std::string &topic) {
  std::map<int32_t, int64_t> out;
  for (const auto &r : recs) {
    EXPECT_EQ(r.m.topic(), topic);
    if (r.m.count() > 0)
      out[r.m.partition()] += r.m.count();
  }
  return out;
}

}  // namespace

class other_plugins : public cluster_test, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override { make_topics(3); }
  // Both plug-ins in the order of the test, then these properties.
  rd_kafka_conf_t *conf_with_both(const props &pp) const {
    const std::string other = TELVANE_OTHER_PLUGIN_PATH, telvane = TELVANE_PLUGIN_PATH;
    props all = {{"plugin.library.paths", GetParam() ? other + ";" + telvane : telvane + ";" + other}};
    all.insert(all.end(), pp.begin(), pp.end());
    return client_conf(c, all, false);
  }
};

TEST_P(other_plugins, see_only_the_application_and_leave_the_records_alone) {
  other_plugin other;
  ASSERT_NE(other.seen, nullptr) << dlerror();
  other.seen->reset();
  other.seen->move_to = 2;
  const int N = 200;

  // The producer from a duplicate, as the C++ API makes every client.
  std::string pid = unique("producer");
  rd_kafka_conf_t *pconf = conf_with_both(plugin_props(pid));
  produce_state st;
  rd_kafka_t *producer = new_producer(rd_kafka_conf_dup(pconf), &st);
  rd_kafka_conf_destroy(pconf);
  ASSERT_NE(producer, nullptr);
  delivered d = produce_all(producer, st, data, std::vector<message_spec>(N, {0, 8, 64, 0}));
  EXPECT_EQ(d.count, (std::map<int32_t, int64_t>{{2, N}})) << "the other plug-in moves them";

  std::string cid = unique("consumer");
  props cp = plugin_props(cid);
  cp.insert(cp.end(), {{"group.id", unique("group")}, {"auto.offset.reset", "earliest"}});
  char errstr[512];
  rd_kafka_t *consumer = rd_kafka_new(RD_KAFKA_CONSUMER, conf_with_both(cp), errstr, sizeof errstr);
  ASSERT_NE(consumer, nullptr) << errstr;
  rd_kafka_poll_set_consumer(consumer);
  rd_kafka_topic_partition_list_t *sub = rd_kafka_topic_partition_list_new(1);
  rd_kafka_topic_partition_list_add(sub, data.c_str(), RD_KAFKA_PARTITION_UA);
  EXPECT_EQ(rd_kafka_subscribe(consumer, sub), RD_KAFKA_RESP_ERR_NO_ERROR);
  rd_kafka_topic_partition_list_destroy(sub);
  EXPECT_EQ(consume_messages(consumer, N), static_cast<size_t>(N));
  rd_kafka_consumer_close(consumer);
  rd_kafka_destroy(consumer);
  rd_kafka_destroy(producer);

  EXPECT_EQ(other.seen->producers, 1);
  EXPECT_EQ(other.seen->consumers, 1);
  EXPECT_EQ(other.seen->destroys, 2);
  EXPECT_EQ(other.seen->sends, N);
  EXPECT_EQ(other.seen->acks_ok, N);
  EXPECT_EQ(other.seen->acks_failed, 0);
  EXPECT_EQ(other.seen->consumed, N);

  std::vector<mon_record> all = read_monitoring(c, mon);
  EXPECT_EQ(counts_by_partition(of_client(all, pid), data), d.count);
  EXPECT_EQ(counts_by_partition(of_client(all, cid), data), d.count);
}

INSTANTIATE_TEST_SUITE_P(orders, other_plugins, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &p) {
                           return std::string(p.param ? "other_first" : "telvane_first");
                         });
