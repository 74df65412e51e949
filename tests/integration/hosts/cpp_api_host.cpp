// The work of the C hosts through librdkafka's C++ API, which duplicates
// every configuration it is given. Same arguments and output as clients.h.
#include <librdkafka/rdkafkacpp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

// Called from poll and flush on the thread that produces, so plain counters are enough. Counts
// only successful deliveries, with key and value bytes together.
struct tally : RdKafka::DeliveryReportCb {
  long long n = 0, bytes = 0;
  void dr_cb(RdKafka::Message &m) override {
    if (m.err() == RdKafka::ERR_NO_ERROR) {
      n++;
      bytes += static_cast<long long>(m.len() + m.key_len());
    }
  }
};

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::unique_ptr<RdKafka::Conf> client_conf(char **argv, const std::string &client_id) {
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  std::string err;
  conf->set("bootstrap.servers", argv[1], err);
  conf->set("client.id", client_id, err);
  if (conf->set("plugin.library.paths", argv[2], err) != RdKafka::Conf::CONF_OK)
    printf("refused %s %s\n", argv[5], err.c_str());
  // The results of these calls are not looked at, so a client whose plug-in was refused is still
  // created and runs without it.
  conf->set("tessarine.telvane.topic", argv[4], err);
  conf->set("tessarine.telvane.publishms", "200", err);
  return conf;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 7) {
    fprintf(stderr, "usage: %s BOOTSTRAP PLUGIN DATA_TOPIC MON_TOPIC PREFIX COUNT\n", argv[0]);
    return 2;
  }
  const std::string prefix = argv[5], topic = argv[3];
  const int count = atoi(argv[6]);
  std::string err;

  // Declared outside the block because the producer holds a pointer to it as its callback and the
  // result line reads it after the producer is gone.
  tally produced;
  {
    auto conf = client_conf(argv, prefix + "-producer");
    conf->set("dr_cb", &produced, err);
    std::unique_ptr<RdKafka::Producer> p(RdKafka::Producer::create(conf.get(), err));
    if (!p) {
      fprintf(stderr, "producer: %s\n", err.c_str());
      return 2;
    }
    for (int i = 0; i < count; i++) {
      std::string key = "k" + std::to_string(i), value(static_cast<size_t>(i % 50), 'v');
      // Only a full queue is retried, after a poll that serves reports and makes room. Any other
      // error drops the message, which then shows as a delivered count below the one asked for.
      // The timestamp 0 means the current time.
      while (p->produce(topic, i % 2, RdKafka::Producer::RK_MSG_COPY, value.data(), value.size(),
                        key.data(), key.size(), 0, nullptr) == RdKafka::ERR__QUEUE_FULL)
        p->poll(10);
      p->poll(0);
    }
    // Waits up to 30 s for outstanding messages and serves their reports; one that comes later is
    // missing from the tally.
    p->flush(30000);
  }

  long long consumed = 0, consumed_bytes = 0;
  {
    auto conf = client_conf(argv, prefix + "-consumer");
    conf->set("group.id", prefix + "-group", err);
    conf->set("auto.offset.reset", "earliest", err);
    std::unique_ptr<RdKafka::KafkaConsumer> c(RdKafka::KafkaConsumer::create(conf.get(), err));
    if (!c) {
      fprintf(stderr, "consumer: %s\n", err.c_str());
      return 2;
    }
    c->subscribe({topic});
    // Stops at the count or after 30 s, whichever comes first, so lost messages end in a result
    // line and exit code 1 rather than a hang.
    for (long long deadline = now_ms() + 30000; consumed < count && now_ms() < deadline;) {
      // consume reports a timeout as a message with an error code, not as null, so the error check
      // below also covers an empty poll.
      std::unique_ptr<RdKafka::Message> m(c->consume(200));
      if (m->err() == RdKafka::ERR_NO_ERROR) {
        consumed++;
        consumed_bytes += static_cast<long long>(m->len() + m->key_len());
      }
    }
    // Leaves the group while the consumer still exists; the unique_ptr destroys it at the end of
    // the block.
    c->close();
  }

  printf("result %s %s %lld %lld %lld %lld\n", prefix.c_str(), RdKafka::version_str().c_str(),
         produced.n, produced.bytes, consumed, consumed_bytes);
  return produced.n == count && consumed == count ? 0 : 1;
}
