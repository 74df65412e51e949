#include "interceptor/ic_config.h"
#include "interceptor/qvic.h"
#include "support/linked_api.h"
#include "support/stderr_capture.h"
#include "platform/platform.h"

#include <gtest/gtest.h>
#include <librdkafka/rdkafkacpp.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

// A client configuration with the plug-in loaded the way a user loads it.
rd_kafka_conf_t *loaded_conf() {
  // The caller owns the result. A failed load is recorded by EXPECT and does not stop here, so the
  // configuration comes back either way and can be destroyed as usual.
  rd_kafka_conf_t *conf = rd_kafka_conf_new();
  char errstr[512];
  // Setting this property is what loads the plug-in, so properties of its own can be set only
  // after this call; before it, librdkafka would answer that they are unknown.
  EXPECT_EQ(rd_kafka_conf_set(conf, "plugin.library.paths", TELVANE_PLUGIN_PATH, errstr,
                              sizeof errstr),
            RD_KAFKA_CONF_OK)
      << errstr;
  return conf;
}

// Reads one property as text; "<unset>" stands for an unknown name as well as for a property
// without a value. librdkafka cuts a value that does not fit the buffer and still answers OK, so
// long values, such as the PEM text of over 3000 bytes further down, have to be compared through
// dump() instead.
std::string conf_get(const rd_kafka_conf_t *conf, const char *name) {
  char buf[1024];
  size_t size = sizeof buf;
  if (rd_kafka_conf_get(conf, name, buf, &size) != RD_KAFKA_CONF_OK)
    return "<unset>";
  return buf;
}

// librdkafka's own answer for a property on a plain configuration.
std::pair<rd_kafka_conf_res_t, std::string> plain_answer(const char *name, const char *value) {
  rd_kafka_conf_t *conf = rd_kafka_conf_new();
  char errstr[512] = "";
  rd_kafka_conf_res_t r = rd_kafka_conf_set(conf, name, value, errstr, sizeof errstr);
  rd_kafka_conf_destroy(conf);
  // The text is copied into the pair's string before the local buffer goes away. It stays empty
  // when the value was accepted, as errstr starts out empty.
  return {r, errstr};
}

// The name has to be the full one, prefix included, since the plug-in's rejection repeats the
// property as the caller wrote it.
std::string invalid(const std::string &name) {
  return "Invalid value for configuration property \"" + name + "\"";
}

// Records built, with their settings at the moment they were built.
struct observation {
  // Borrowed: the record belongs to the configuration it was built for, so this pointer must not
  // be followed once that configuration is destroyed.
  ic_config *ic;
  int32_t publish_ms;
  std::string topic;
};
// Filled by observe() in the order the records are built, so with one duplicate made from another,
// entry 0 is the first duplicate and entry 1 the second. Tests index into it and must clear it
// first, or they would read records of configurations already destroyed.
std::vector<observation> observed;
void observe(rd_kafka_conf_t *, ic_config *ic) {
  // The settings are copied, not just the pointer: the hook runs before librdkafka replays the
  // original's properties, and afterwards the record no longer shows its defaults. A duplicate of
  // a configuration with publishms 500 is seen here with 15000 and reads 500 later.
  observed.push_back({ic, ic->publish_ms, ic->topic});
}

// The plug-in's record attached directly through the internal library, so
// its fields can be read.
struct internal_conf : ::testing::Test {
  // Owned by the fixture. A test that destroys it must set it back to nullptr, or TearDown
  // destroys it a second time.
  rd_kafka_conf_t *conf = nullptr;
  // The record attached to conf, not owned here; it may be used only as long as conf lives.
  ic_config *ic = nullptr;
  char errstr[512] = "";

  void SetUp() override {
    conf = rd_kafka_conf_new();
    // Comes before conf_init0 on purpose: it gives the tests a property that can reach the
    // monitoring configuration only by being copied at load time, not by passing through
    // on_conf_set.
    ASSERT_EQ(rd_kafka_conf_set(conf, "client.id", "app", errstr, sizeof errstr),
              RD_KAFKA_CONF_OK);
    ic = conf_init0(conf, linked_api());
    ASSERT_NE(ic, nullptr);
  }
  // Runs after a failed ASSERT too, so an observer set by a test that stopped early does not go on
  // recording the duplicates of later tests.
  void TearDown() override {
    if (conf)
      rd_kafka_conf_destroy(conf);
    ic_config_observer = nullptr;
    observed.clear();
  }
  rd_kafka_conf_res_t set(const char *name, const char *value) {
    // A successful call need not write the buffer, so without this a test could read the error
    // text of an earlier call. A null value is passed on as it is and means going back to the
    // default.
    errstr[0] = '\0';
    return rd_kafka_conf_set(conf, name, value, errstr, sizeof errstr);
  }
};

}  // namespace

TEST(conf_loader, answers_through_the_real_plugin) {
  const std::string P = IC_PREFIX;
  // The table's rows keep plain pointers into these two strings, so both must be declared before
  // it and outlive it. 700 digits are far beyond 64 bits and must be refused, whereas the
  // 600-character client id is accepted and cut.
  const std::string big(700, '7');
  const std::string long_id(600, 'c');
  // The rows pin both ends of the ranges: publishms takes 1 to 86400000, which is 24 hours in
  // milliseconds, and refuses 0 and 86400001; sessiondurationms goes up to 2147483647. 0x3A98 is
  // 15000 in hexadecimal, and 15000ms passes because text after the number is ignored.
  struct {
    std::string name;
    const char *value;
    rd_kafka_conf_res_t want;
    bool want_own_message;  // our rejection text with the full name
  } cases[] = {
      {P + "publishms", "0", RD_KAFKA_CONF_INVALID, true},
      {P + "publishms", "-5", RD_KAFKA_CONF_INVALID, true},
      {P + "publishms", "86400001", RD_KAFKA_CONF_INVALID, true},
      {P + "publishms", "abc", RD_KAFKA_CONF_INVALID, true},
      {P + "publishms", "4294967297", RD_KAFKA_CONF_INVALID, true},  // 2^32 + 1 must not wrap to 1
      {P + "publishms", big.c_str(), RD_KAFKA_CONF_INVALID, true},
      {P + "publishms", "86400000", RD_KAFKA_CONF_OK, false},
      {P + "publishms", "1", RD_KAFKA_CONF_OK, false},
      {P + "publishms", "0x3A98", RD_KAFKA_CONF_OK, false},
      {P + "publishms", "15000ms", RD_KAFKA_CONF_OK, false},
      {P + "publishms", "", RD_KAFKA_CONF_OK, false},  // absent: default
      {P + "PUBLISHMS", "100", RD_KAFKA_CONF_OK, false},
      {P + "sessiondurationms", "2147483647", RD_KAFKA_CONF_OK, false},
      {P + "sessiondurationms", "2147483648", RD_KAFKA_CONF_INVALID, true},
      {P + "sessiondurationms", "0", RD_KAFKA_CONF_INVALID, true},
      {P + "SessionDurationMs", "5", RD_KAFKA_CONF_OK, false},
      {P + "topic", "orders-monitoring", RD_KAFKA_CONF_OK, false},
      {P + "icdebug", "FALSE", RD_KAFKA_CONF_OK, false},
      {P + "icdebug", "no", RD_KAFKA_CONF_OK, false},
      {P + "histogram", "0", RD_KAFKA_CONF_OK, false},
      {P + "histogram", "T", RD_KAFKA_CONF_OK, false},
      {P + "histogram", "", RD_KAFKA_CONF_OK, false},  // absent: default
      {P + "histogram", "yes", RD_KAFKA_CONF_INVALID, true},
      {P + "histogram", "2", RD_KAFKA_CONF_INVALID, true},
      {P + "histogram", " true", RD_KAFKA_CONF_INVALID, true},
      {P + "client.id", long_id.c_str(), RD_KAFKA_CONF_OK, false},
      // Other suffixes, the wrong letter case of the exact keys included, go
      // to the monitoring producer and get librdkafka's answer.
      {P + "linger.ms", "5", RD_KAFKA_CONF_OK, false},
      {P + "TOPIC", "x", RD_KAFKA_CONF_UNKNOWN, false},
      {P + "ICDEBUG", "true", RD_KAFKA_CONF_UNKNOWN, false},
      {P + "CLIENT.ID", "x", RD_KAFKA_CONF_UNKNOWN, false},
      {P, "x", RD_KAFKA_CONF_UNKNOWN, false},
      // Not the plug-in's: the client configuration takes it as usual.
      {"linger.ms", "7", RD_KAFKA_CONF_OK, false},
      {"no.such.property", "1", RD_KAFKA_CONF_UNKNOWN, false},
      {"Tessarine.telvane.publishms", "1", RD_KAFKA_CONF_UNKNOWN, false},
  };
  // One configuration serves all rows, so accepted values pile up on it. That does no harm, as
  // only the answers are compared; the stored values are checked by the internal_conf tests.
  rd_kafka_conf_t *conf = loaded_conf();
  for (const auto &c : cases) {
    char errstr[512] = "";
    rd_kafka_conf_res_t r = rd_kafka_conf_set(conf, c.name.c_str(), c.value, errstr, sizeof errstr);
    // The label is cut so that the 700-digit and 600-character values do not flood the output of a
    // failing row.
    std::string row = c.name.substr(0, 60) + " = " + std::string(c.value).substr(0, 20);
    EXPECT_EQ(r, c.want) << row << ": " << errstr;
    // For the other rows the text is librdkafka's or there is none, so only the result code is
    // compared.
    if (c.want_own_message) {
      EXPECT_EQ(errstr, invalid(c.name)) << row;
    }
  }
  rd_kafka_conf_destroy(conf);
}

TEST(conf_loader, pass_through_keeps_librdkafkas_error_text) {
  rd_kafka_conf_t *conf = loaded_conf();
  char errstr[512] = "";
  // The expected text is asked for under the plain name. Equal texts therefore mean that the user
  // is told about linger.ms, without the prefix, exactly as librdkafka words it.
  auto want = plain_answer("linger.ms", "abc");
  ASSERT_EQ(want.first, RD_KAFKA_CONF_INVALID);
  EXPECT_EQ(rd_kafka_conf_set(conf, "tessarine.telvane.linger.ms", "abc", errstr, sizeof errstr),
            RD_KAFKA_CONF_INVALID);
  EXPECT_EQ(errstr, want.second);

  // The rejection message is bounded by the caller's buffer.
  char small[12];
  // Filled with a visible letter so that a lost terminator or an untouched buffer shows up in the
  // comparison. The buffer holds 11 characters and the terminator, so the message must arrive as
  // "Invalid val".
  memset(small, 'Z', sizeof small);
  EXPECT_EQ(rd_kafka_conf_set(conf, "tessarine.telvane.publishms", "0", small, sizeof small),
            RD_KAFKA_CONF_INVALID);
  EXPECT_EQ(std::string(small), invalid("tessarine.telvane.publishms").substr(0, 11));
  rd_kafka_conf_destroy(conf);
}

TEST(conf_loader, duplicate_of_loaded_conf_carries_the_plugin_once) {
  // rd_kafka_conf_dup registers the plug-in through on_conf_dup and then
  // loads it again while copying plugin.library.paths; the second load must
  // not add a second record (ASan reports it as a leak if it does).
  rd_kafka_conf_t *conf = loaded_conf();
  char errstr[512];
  rd_kafka_conf_t *dup = rd_kafka_conf_dup(conf);
  // The value 0 tells who answers: with the plug-in on the duplicate it is invalid with the
  // plug-in's own text, without it the name would be unknown to librdkafka.
  EXPECT_EQ(rd_kafka_conf_set(dup, "tessarine.telvane.publishms", "0", errstr, sizeof errstr),
            RD_KAFKA_CONF_INVALID);
  EXPECT_EQ(errstr, invalid("tessarine.telvane.publishms"));
  // A duplicate of a duplicate, used after both of its ancestors are destroyed: it must hold
  // nothing that belongs to them.
  rd_kafka_conf_t *dup2 = rd_kafka_conf_dup(dup);
  rd_kafka_conf_destroy(conf);
  rd_kafka_conf_destroy(dup);
  EXPECT_EQ(rd_kafka_conf_set(dup2, "tessarine.telvane.topic", "t2", errstr, sizeof errstr),
            RD_KAFKA_CONF_OK);
  rd_kafka_conf_destroy(dup2);
}

// librdkafka unloads the plug-in from a configuration whose
// plugin.library.paths is set again (and loads what the new value names),
// and a duplicate whose filter names that property does not load it, but
// the interceptors registered on them stay. Such a configuration answers
// as one without the plug-in, until it is named again; each is used after
// the configuration that loaded the plug-in has gone (unmapped memory,
// before the plug-in stayed loaded).
TEST(conf_loader, configurations_that_no_longer_load_the_plugin_answer_without_it) {
  const char *probe = "tessarine.telvane.publishms";
  // Whether conf answers with the plug-in: it refuses 0 with its message.
  auto answers = [&](rd_kafka_conf_t *conf) {
    char errstr[512] = "";
    rd_kafka_conf_res_t r = rd_kafka_conf_set(conf, probe, "0", errstr, sizeof errstr);
    EXPECT_TRUE(r == RD_KAFKA_CONF_UNKNOWN || (r == RD_KAFKA_CONF_INVALID && errstr == invalid(probe)))
        << r << ": " << errstr;
    return r == RD_KAFKA_CONF_INVALID;
  };
  auto dup_of = [](rd_kafka_conf_t *conf, const char *filter) {
    return filter ? rd_kafka_conf_dup_filter(conf, 1, &filter) : rd_kafka_conf_dup(conf);
  };
  rd_kafka_conf_t *loaded = loaded_conf();
  rd_kafka_conf_t *emptied = loaded_conf();
  ASSERT_EQ(rd_kafka_conf_set(emptied, "plugin.library.paths", "", nullptr, 0), RD_KAFKA_CONF_OK);
  rd_kafka_conf_t *renamed = loaded_conf();
  ASSERT_EQ(rd_kafka_conf_set(renamed, "plugin.library.paths", "", nullptr, 0), RD_KAFKA_CONF_OK);
  ASSERT_EQ(rd_kafka_conf_set(renamed, "plugin.library.paths", TELVANE_PLUGIN_PATH, nullptr, 0),
            RD_KAFKA_CONF_OK);
  struct {
    const char *what;
    rd_kafka_conf_t *conf;
    bool with_plugin;
  } cases[] = {
      {"emptied", emptied, false},
      {"emptied, duplicated", dup_of(emptied, nullptr), false},
      {"named again", renamed, true},
      {"named again, duplicated", dup_of(renamed, nullptr), true},
      {"filter plugin.library.paths", dup_of(loaded, "plugin.library.paths"), false},
      {"filter plugin.", dup_of(loaded, "plugin."), false},
      {"filter tessarine.telvane", dup_of(loaded, "tessarine.telvane"), true},
      {"filter plugin.library.paths.x", dup_of(loaded, "plugin.library.paths.x"), true},
  };
  rd_kafka_conf_destroy(loaded);
  for (const auto &c : cases) {
    EXPECT_EQ(rd_kafka_conf_set(c.conf, "linger.ms", "5", nullptr, 0), RD_KAFKA_CONF_OK) << c.what;
    EXPECT_EQ(answers(c.conf), c.with_plugin) << c.what;
    EXPECT_EQ(answers(c.conf), c.with_plugin) << c.what << ", asked twice";
  }
  for (const auto &c : cases)
    if (c.conf != emptied && c.conf != renamed)
      rd_kafka_conf_destroy(c.conf);
  rd_kafka_conf_destroy(emptied);
  rd_kafka_conf_destroy(renamed);
}

// Unloaded, the record still follows the client's properties, so that it
// is whole when a copy of the plug-in is loaded for the configuration
// again and asks conf_init's question.
// In a process of its own, where nothing else holds the plug-in, so that
// librdkafka's unloading would unmap it: the property set next would jump
// into unmapped code. Under qemu-user, which cannot re-execute the binary,
// scripts/test-arm64 asks for a forked child, which still holds what
// earlier tests mapped: there the test shows only that nothing breaks.
TEST(conf_loader_death, the_plugin_stays_mapped_once_librdkafka_unloads_it) {
  if (!getenv("GTEST_DEATH_TEST_STYLE"))
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        rd_kafka_conf_t *conf = loaded_conf();
        rd_kafka_conf_set(conf, "plugin.library.paths", "", nullptr, 0);
        bool ok = rd_kafka_conf_set(conf, "linger.ms", "5", nullptr, 0) == RD_KAFKA_CONF_OK;
        rd_kafka_conf_destroy(conf);
        exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(internal_conf, an_unloaded_record_comes_back_with_what_was_set_meanwhile) {
  ASSERT_EQ(set("tessarine.telvane.publishms", "250"), RD_KAFKA_CONF_OK);
  ASSERT_EQ(set("plugin.library.paths", ""), RD_KAFKA_CONF_OK);
  EXPECT_TRUE(ic->unloaded);
  EXPECT_EQ(set("tessarine.telvane.publishms", "100"), RD_KAFKA_CONF_UNKNOWN);
  EXPECT_EQ(set("tessarine.telvane.linger.ms", "7"), RD_KAFKA_CONF_UNKNOWN);
  EXPECT_EQ(set("linger.ms", "42"), RD_KAFKA_CONF_OK);
  EXPECT_EQ(ic->publish_ms, 250);
  strcpy(errstr, "telvane-probe");  // conf_init's question
  EXPECT_EQ(rd_kafka_conf_set(conf, "tessarine.telvane.publishms", "0", errstr, sizeof errstr),
            RD_KAFKA_CONF_INVALID);
  EXPECT_FALSE(ic->unloaded);
  EXPECT_EQ(conf_get(ic->mon_conf, "linger.ms"), "42");
  EXPECT_EQ(set("tessarine.telvane.publishms", "100"), RD_KAFKA_CONF_OK);
  EXPECT_EQ(ic->publish_ms, 100);
}

TEST_F(internal_conf, initial_values_and_forced_producer_properties) {
  EXPECT_EQ(ic->publish_ms, 15000);
  EXPECT_EQ(ic->session_duration_ms, 600000);
  EXPECT_STREQ(ic->topic, "_tessarine-monitoring");
  EXPECT_EQ(ic->debug, 0);
  // The record's own client_id stays empty although the client has the id "app": it is filled only
  // by the prefixed property, while the client's id goes to mon_conf.
  EXPECT_STREQ(ic->client_id, "");
  ASSERT_NE(ic->mon_conf, nullptr);
  EXPECT_EQ(conf_get(ic->mon_conf, "api.version.request"), "true");
  EXPECT_EQ(conf_get(ic->mon_conf, "log_level"), "3");
  EXPECT_EQ(conf_get(ic->mon_conf, "log.connection.close"), "false");
  // librdkafka's table name for linger.ms, which is an alias of it. Tests set one name and read
  // the other, and both mean the same value.
  EXPECT_EQ(conf_get(ic->mon_conf, "queue.buffering.max.ms"), "100");
  EXPECT_EQ(conf_get(ic->mon_conf, "client.id"), "app") << "set before loading, copied by the duplicate";
}

TEST_F(internal_conf, stores_plugin_keys) {
  const std::string P = IC_PREFIX;
  // The rows run in order on one record and each states all the fields, so a row also proves that
  // its property left the others alone and that a refused value changed nothing. 010 is octal and
  // gives 8, +0x10 gives 16. For icdebug only an empty value or "false" in any letter case turns
  // it off, so "0" and "yes" both give 1.
  struct {
    std::string name;
    const char *value;
    int32_t publish_ms, session_ms, debug;
    // Defaulted, so that rows before the histogram ones can leave it out and still check that it
    // stays 0.
    int32_t histogram = 0;
  } cases[] = {
      {P + "publishms", "010", 8, 600000, 0},
      {P + "publishms", "  +0x10", 16, 600000, 0},
      {P + "publishms", "15000abc", 15000, 600000, 0},
      {P + "PublishMs", "42", 42, 600000, 0},
      {P + "publishms", "0", 42, 600000, 0},  // rejected: previous value kept
      {P + "publishms", "", 15000, 600000, 0},
      {P + "sessiondurationms", "2147483647", 15000, 2147483647, 0},
      {P + "sessiondurationms", "-1", 15000, 2147483647, 0},
      {P + "SESSIONDURATIONMS", "", 15000, 600000, 0},
      {P + "icdebug", "0", 15000, 600000, 1},
      {P + "icdebug", "FaLsE", 15000, 600000, 0},
      {P + "icdebug", "yes", 15000, 600000, 1},
      {P + "icdebug", "", 15000, 600000, 0},
      // librdkafka's booleans, and nothing else.
      {P + "histogram", "tRuE", 15000, 600000, 0, 1},
      {P + "histogram", "0", 15000, 600000, 0, 0},
      {P + "histogram", "t", 15000, 600000, 0, 1},
      {P + "histogram", "no", 15000, 600000, 0, 1},  // refused: previous value kept
      {P + "histogram", "F", 15000, 600000, 0, 0},
      {P + "histogram", "1", 15000, 600000, 0, 1},
      {P + "histogram", "", 15000, 600000, 0, 0},
  };
  for (const auto &c : cases) {
    set(c.name.c_str(), c.value);
    std::string row = c.name + " = '" + c.value + "'";
    EXPECT_EQ(ic->publish_ms, c.publish_ms) << row;
    EXPECT_EQ(ic->session_duration_ms, c.session_ms) << row;
    EXPECT_EQ(ic->debug, c.debug) << row;
    EXPECT_EQ(ic->histogram, c.histogram) << row;
  }
}

// The number rule ignores what follows the digits: "5s" is 5 ms. The
// value is kept as the rule reads it, and one line says what was read and
// what was ignored; a whole number, a rejected value and an absent one
// write none.
TEST_F(internal_conf, a_number_followed_by_text_says_what_it_was_read_as) {
  const std::string P = IC_PREFIX;
  const std::string tail(100, 'x');
  const std::string long_value = "7" + tail;
  struct {
    std::string name;
    const char *value;
    int32_t *field;
    int32_t want;          // the field afterwards
    const char *read, *ignored;  // the line's figures; none: no line
  } cases[] = {
      {P + "publishms", "5s", &ic->publish_ms, 5, "5", "s"},
      {P + "PublishMS", "15000 ms", &ic->publish_ms, 15000, "15000", " ms"},
      {P + "publishms", "0x10g", &ic->publish_ms, 16, "16", "g"},
      {P + "publishms", "010.5", &ic->publish_ms, 8, "8", ".5"},
      {P + "publishms", "100 ", &ic->publish_ms, 100, "100", " "},
      {P + "sessiondurationms", "10m", &ic->session_duration_ms, 10, "10", "m"},
      {P + "SessionDurationMs", "60000 ms", &ic->session_duration_ms, 60000, "60000", " ms"},
      {P + "publishms", long_value.c_str(), &ic->publish_ms, 7, "7", nullptr},
      {P + "publishms", "5", &ic->publish_ms, 5, nullptr, nullptr},
      {P + "publishms", "  +0x20", &ic->publish_ms, 32, nullptr, nullptr},
      {P + "publishms", "0s", &ic->publish_ms, 32, nullptr, nullptr},  // rejected
      {P + "publishms", "abc", &ic->publish_ms, 32, nullptr, nullptr},
      {P + "sessiondurationms", "2147483648s", &ic->session_duration_ms, 60000, nullptr, nullptr},
      {P + "sessiondurationms", "", &ic->session_duration_ms, 600000, nullptr, nullptr},
  };
  for (const auto &c : cases) {
    std::string row = c.name + " = '" + std::string(c.value).substr(0, 20) + "'";
    stderr_capture err;
    set(c.name.c_str(), c.value);
    std::string text = err.take();
    EXPECT_EQ(*c.field, c.want) << row;
    if (!c.read) {
      EXPECT_EQ(text, "") << row;
      continue;
    }
    // The ignored text is shown cut to 64 bytes.
    std::string ignored = c.ignored ? c.ignored : tail.substr(0, 64);
    std::string shown = std::string(c.value).substr(0, 64);
    EXPECT_EQ(text, "QVIC: : Configuration property \"" + c.name + "\": value \"" + shown +
                        "\" read as " + c.read + ", the text \"" + ignored +
                        "\" after the number is ignored\n")
        << row;
  }
}

// librdkafka replays the property onto every duplicate of the
// configuration: the line is not written again for it.
TEST_F(internal_conf, a_number_followed_by_text_is_said_once_for_its_duplicates) {
  auto lines = [](const std::string &text) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find("read as", at)) != std::string::npos; at++)
      n++;
    return n;
  };
  stderr_capture err;
  set("tessarine.telvane.publishms", "250ms");
  rd_kafka_conf_t *dup = rd_kafka_conf_dup(conf);
  rd_kafka_conf_t *dup2 = rd_kafka_conf_dup(dup);
  std::string text = err.take();
  EXPECT_EQ(lines(text), 1u) << text;
  // Another value, and then the first one again, are each said.
  stderr_capture again;
  set("tessarine.telvane.sessiondurationms", "9s");
  set("tessarine.telvane.publishms", "250ms");
  EXPECT_EQ(lines(again.take()), 2u);
  rd_kafka_conf_destroy(dup2);
  rd_kafka_conf_destroy(dup);
}

// Takes the expected answer from librdkafka at run time instead of a fixed list: each form is
// first given to enable.idempotence, a real boolean property, on a plain configuration, and
// histogram must accept or refuse it alike.
TEST_F(internal_conf, switches_take_the_forms_of_librdkafkas_booleans) {
  // The forms librdkafka's own boolean properties accept, and their value.
  for (const char *form : {"true", "TRUE", "True", "t", "T", "1", "false", "FALSE", "f", "F", "0",
                           "yes", "no", "on", "off", "y", "2", "-1", "01", "tru", "true ", " 0"}) {
    rd_kafka_conf_t *plain = rd_kafka_conf_new();
    bool taken = rd_kafka_conf_set(plain, "enable.idempotence", form, nullptr, 0) == RD_KAFKA_CONF_OK;
    // Read back to learn how librdkafka understood the form; used only if the form was taken,
    // since a refused one leaves the default here.
    std::string value = conf_get(plain, "enable.idempotence");
    rd_kafka_conf_destroy(plain);
    set("tessarine.telvane.histogram", "false");
    // The field was put back to false just before, so a form accepted as true has to change it and
    // cannot pass on a value left by the previous form.
    EXPECT_EQ(set("tessarine.telvane.histogram", form) == RD_KAFKA_CONF_OK, taken) << form;
    if (taken) {
      EXPECT_EQ(ic->histogram, value == "true" ? 1 : 0) << form;
    } else {
      // errstr still holds the text of the set() call above, as nothing has written to it since.
      EXPECT_EQ(errstr, invalid("tessarine.telvane.histogram")) << form;
    }
  }
}

TEST_F(internal_conf, topic_and_client_id) {
  EXPECT_EQ(set("tessarine.telvane.topic", "mon"), RD_KAFKA_CONF_OK);
  EXPECT_STREQ(ic->topic, "mon");
  // librdkafka hands an empty value over as absent; the empty text itself is
  // only reachable directly and is rejected, keeping the topic.
  EXPECT_EQ(on_conf_set(conf, "tessarine.telvane.topic", "", errstr, sizeof errstr, ic),
            RD_KAFKA_CONF_INVALID);
  EXPECT_EQ(errstr, invalid("tessarine.telvane.topic"));
  EXPECT_STREQ(ic->topic, "mon");
  EXPECT_EQ(set("tessarine.telvane.topic", nullptr), RD_KAFKA_CONF_OK);
  EXPECT_STREQ(ic->topic, "_tessarine-monitoring");
  // The same refusal once more, now with the default topic in place: what is kept is whatever was
  // there before, default or not.
  EXPECT_EQ(on_conf_set(conf, "tessarine.telvane.topic", "", errstr, sizeof errstr, ic),
            RD_KAFKA_CONF_INVALID);
  EXPECT_STREQ(ic->topic, "_tessarine-monitoring");

  std::string long_id(600, 'i');
  // Marks the last character that must survive. Of 600 characters 511 are kept, index 0 to 510,
  // followed by the terminator, so an id cut one too short or too long is noticed by the length or
  // by this letter.
  long_id[510] = 'L';
  EXPECT_EQ(set("tessarine.telvane.client.id", long_id.c_str()), RD_KAFKA_CONF_OK);
  EXPECT_EQ(strlen(ic->client_id), 511u);
  EXPECT_EQ(ic->client_id[510], 'L');
  EXPECT_EQ(set("tessarine.telvane.client.id", "short"), RD_KAFKA_CONF_OK);
  EXPECT_STREQ(ic->client_id, "short");
  // Starts at 5, the length of "short". If only the text and its terminator were written, the
  // letters of the long id would still stand from index 6 on.
  for (size_t i = 5; i < sizeof ic->client_id; i++)
    ASSERT_EQ(ic->client_id[i], '\0') << "rest of the array cleared at " << i;
  EXPECT_EQ(set("tessarine.telvane.client.id", nullptr), RD_KAFKA_CONF_OK);
  EXPECT_STREQ(ic->client_id, "");
}

TEST_F(internal_conf, monitoring_configuration_follows_client_properties) {
  EXPECT_EQ(set("queue.buffering.max.ms", "7"), RD_KAFKA_CONF_OK);
  EXPECT_EQ(conf_get(ic->mon_conf, "queue.buffering.max.ms"), "7") << "replaces the forced value";
  EXPECT_EQ(set("tessarine.telvane.batch.num.messages", "77"), RD_KAFKA_CONF_OK);
  EXPECT_EQ(conf_get(ic->mon_conf, "batch.num.messages"), "77");
  // 10000 is librdkafka's default, so the prefixed 77 went to the monitoring configuration alone.
  EXPECT_EQ(conf_get(conf, "batch.num.messages"), "10000") << "prefixed property stays off the client";

  // A plugin.library.paths set after loading reaches the client, never the
  // monitoring producer.
  EXPECT_EQ(set("plugin.library.paths", TELVANE_PLUGIN_PATH), RD_KAFKA_CONF_OK) << errstr;
  EXPECT_EQ(conf_get(conf, "plugin.library.paths"), TELVANE_PLUGIN_PATH);
  EXPECT_EQ(conf_get(ic->mon_conf, "plugin.library.paths"), "<unset>");
  // Nor by asking for it under the prefix.
  EXPECT_EQ(set("tessarine.telvane.plugin.library.paths", TELVANE_PLUGIN_PATH), RD_KAFKA_CONF_INVALID);
  EXPECT_NE(std::string(errstr).find("loads no plug-ins"), std::string::npos) << errstr;
  EXPECT_EQ(conf_get(ic->mon_conf, "plugin.library.paths"), "<unset>");
}

TEST(conf_security, monitoring_producer_gets_the_clients_security_settings) {
  // Set before loading (copied by the duplicate) and after (copied by
  // on_conf_set): the monitoring producer never talks less securely.
  rd_kafka_conf_t *conf = rd_kafka_conf_new();
  // The table is walked twice, around conf_init0, and the flag picks the pass that sets a row.
  // sasl.password stands in both halves: the value set after loading has to replace the one copied
  // at load time, so "after-secret" is expected.
  struct {
    const char *name, *value;
    bool before;
  } props[] = {
      {"security.protocol", "sasl_ssl", true},
      {"sasl.mechanisms", "SCRAM-SHA-512", true},
      {"sasl.username", "alice", true},
      {"sasl.password", "before-secret", true},
      {"ssl.ca.location", "/etc/ssl/certs", false},
      {"ssl.endpoint.identification.algorithm", "https", false},
      {"sasl.password", "after-secret", false},
  };
  for (const auto &p : props) {
    if (p.before) {
      ASSERT_EQ(rd_kafka_conf_set(conf, p.name, p.value, nullptr, 0), RD_KAFKA_CONF_OK) << p.name;
    }
  }
  ic_config *ic = conf_init0(conf, linked_api());
  ASSERT_NE(ic, nullptr);
  for (const auto &p : props) {
    if (!p.before) {
      ASSERT_EQ(rd_kafka_conf_set(conf, p.name, p.value, nullptr, 0), RD_KAFKA_CONF_OK) << p.name;
    }
  }
  EXPECT_EQ(conf_get(ic->mon_conf, "security.protocol"), "sasl_ssl");
  EXPECT_EQ(conf_get(ic->mon_conf, "sasl.mechanisms"), "SCRAM-SHA-512");
  EXPECT_EQ(conf_get(ic->mon_conf, "sasl.username"), "alice");
  EXPECT_EQ(conf_get(ic->mon_conf, "sasl.password"), "after-secret");
  EXPECT_EQ(conf_get(ic->mon_conf, "ssl.ca.location"), "/etc/ssl/certs");
  EXPECT_EQ(conf_get(ic->mon_conf, "ssl.endpoint.identification.algorithm"), "https");
  rd_kafka_conf_destroy(conf);
}

TEST_F(internal_conf, after_the_monitoring_configuration_was_taken) {
  // Plays the moment after the monitoring configuration has been handed on: the record's pointer
  // is null and the test is now the owner. It therefore has to destroy the configuration itself at
  // the end, as the record no longer refers to it.
  rd_kafka_conf_t *taken = ic->mon_conf;
  ic->mon_conf = nullptr;
  // A client property is still accepted, since the client itself takes it; it is just not copied
  // any more, and the value in the taken configuration stays at the forced 100.
  EXPECT_EQ(set("linger.ms", "9"), RD_KAFKA_CONF_OK);
  EXPECT_EQ(conf_get(taken, "queue.buffering.max.ms"), "100");
  // A monitoring-only property has nowhere to go by now, so it is refused with a text that names
  // it instead of being silently dropped.
  EXPECT_EQ(set("tessarine.telvane.linger.ms", "9"), RD_KAFKA_CONF_INVALID);
  EXPECT_NE(std::string(errstr).find("tessarine.telvane.linger.ms"), std::string::npos) << errstr;
  // The plug-in's own settings live in the record, not in mon_conf, so they can still be changed.
  EXPECT_EQ(set("tessarine.telvane.publishms", "500"), RD_KAFKA_CONF_OK);
  EXPECT_EQ(ic->publish_ms, 500);
  rd_kafka_conf_destroy(taken);
}

TEST_F(internal_conf, duplicate_starts_from_defaults_and_lives_on_its_own) {
  set("tessarine.telvane.publishms", "500");
  set("tessarine.telvane.topic", "mon");
  set("tessarine.telvane.batch.num.messages", "77");
  set("linger.ms", "9");
  ic_config_observer = observe;
  rd_kafka_conf_t *dup = rd_kafka_conf_dup(conf);
  // Exactly one record for one duplicate; the rest of the test relies on entry 0 being the
  // duplicate's.
  ASSERT_EQ(observed.size(), 1u);
  ic_config *dic = observed[0].ic;
  ASSERT_NE(dic, ic);
  // A fresh record with defaults; librdkafka then replays the properties
  // that were set on the original through the duplicate's own on_conf_set.
  EXPECT_EQ(observed[0].publish_ms, 15000);
  EXPECT_EQ(observed[0].topic, "_tessarine-monitoring");
  // By now the replay is over: the 500 that the observer did not see yet has been set on the
  // duplicate's own record.
  EXPECT_EQ(dic->publish_ms, 500);
  EXPECT_STREQ(dic->topic, "mon");
  EXPECT_EQ(conf_get(dic->mon_conf, "batch.num.messages"), "77");
  // The client's linger.ms of 9 arrives under the table name and replaces the forced 100, as it
  // did on the original.
  EXPECT_EQ(conf_get(dic->mon_conf, "queue.buffering.max.ms"), "9")
      << "client properties reach the duplicate's monitoring configuration";
  EXPECT_EQ(conf_get(dic->mon_conf, "client.id"), "app");

  // The original goes first; the duplicate's record is intact.
  rd_kafka_conf_destroy(conf);
  // TearDown must not destroy it again. From here on ic is gone with it, and only dup and dic may
  // be used.
  conf = nullptr;
  EXPECT_EQ(rd_kafka_conf_set(dup, "tessarine.telvane.topic", "dup-topic", errstr, sizeof errstr),
            RD_KAFKA_CONF_OK);
  EXPECT_STREQ(dic->topic, "dup-topic");

  // And the reverse: a duplicate of the duplicate outlives it.
  observed.clear();
  // The observer is still set from above, and observed was just cleared, so entry 0 is now the
  // record of this second duplicate.
  rd_kafka_conf_t *dup2 = rd_kafka_conf_dup(dup);
  ASSERT_EQ(observed.size(), 1u);
  ic_config *d2ic = observed[0].ic;
  rd_kafka_conf_destroy(dup);
  EXPECT_EQ(rd_kafka_conf_set(dup2, "tessarine.telvane.publishms", "77", errstr, sizeof errstr),
            RD_KAFKA_CONF_OK);
  EXPECT_EQ(d2ic->publish_ms, 77);
  EXPECT_EQ(conf_get(d2ic->mon_conf, "queue.buffering.max.ms"), "9");
  rd_kafka_conf_destroy(dup2);
}

TEST_F(internal_conf, second_load_on_the_same_configuration_adds_nothing) {
  // What rd_kafka_conf_dup does to a configuration that carries the plug-in:
  // on_conf_dup registers a record, then copying plugin.library.paths calls
  // the entry point again on the same configuration.
  ic_config_observer = observe;
  // A null result here means that the plug-in was already present, not that something failed; the
  // empty observed list shows that no second record was built even for a moment.
  EXPECT_EQ(conf_init0(conf, linked_api()), nullptr);
  EXPECT_TRUE(observed.empty());
  EXPECT_EQ(set("tessarine.telvane.publishms", "321"), RD_KAFKA_CONF_OK);
  EXPECT_EQ(ic->publish_ms, 321) << "the first record still answers";
}

TEST(conf_init, memory_failures_register_nothing) {
  // Allocation 0 is the record, 1 its topic text.
  for (int skip = 0; skip < 2; skip++) {
    rd_kafka_conf_t *conf = rd_kafka_conf_new();
    // Lets the given number of allocations succeed and fails the next one: 0 fails the record
    // itself, 1 lets the record through and fails its topic text. The second round thus also
    // covers giving back a half-built record.
    ic_alloc_fail_after(skip);
    ic_config *ic = conf_init0(conf, linked_api());
    // Reset before any check, so that the injected failure cannot reach later tests.
    ic_alloc_fail_reset();
    EXPECT_EQ(ic, nullptr) << skip;
    char e[512];
    // A registered interceptor would call the value 0 invalid. Unknown is librdkafka's own answer
    // and shows that nobody else was asked.
    EXPECT_EQ(rd_kafka_conf_set(conf, "tessarine.telvane.publishms", "0", e, sizeof e),
              RD_KAFKA_CONF_UNKNOWN)
        << "no interceptor registered, skip " << skip;
    rd_kafka_conf_destroy(conf);
  }
}

TEST(conf_init, whole_number_parsing) {
  struct {
    const char *text;
    bool ok;
    int64_t value;
    const char *rest = "";  // where reading stopped
  } cases[] = {
      {"42", true, 42},          {"  \t42", true, 42},     {"+42", true, 42},
      {"-42", true, -42},        {"0x1F", true, 31},        {"0X1f", true, 31},
      {"010", true, 8},          {"08", true, 0, "8"},      {"0", true, 0},
      {"0x", true, 0, "x"},      {"0xg", true, 0, "xg"},    {"12abc", true, 12, "abc"},
      {"", false, 0},            {"abc", false, 0},         {"-", false, 0},
      {" + 1", false, 0},        {"2147483647", true, 2147483647},
      {"0x7fffffffffff", true, 0x7fffffffffff},
      {"5 s", true, 5, " s"},    {"7\n", true, 7, "\n"},
  };
  for (const auto &c : cases) {
    int64_t v = -7;
    const char *end = nullptr;
    bool ok = ic_parse_whole(c.text, INT64_MIN, INT64_MAX, &v, &end);
    EXPECT_EQ(ok, c.ok) << "'" << c.text << "'";
    if (c.ok) {
      EXPECT_EQ(v, c.value) << "'" << c.text << "'";
      EXPECT_STREQ(end, c.rest) << "'" << c.text << "'";
    }
  }
  int64_t v;
  EXPECT_FALSE(ic_parse_whole("4294967297", 1, 2147483647, &v));
  EXPECT_FALSE(ic_parse_whole("18446744073709551617", 1, 2147483647, &v));  // 2^64 + 1
  EXPECT_FALSE(ic_parse_whole("-18446744073709551615", 1, 2147483647, &v));
  EXPECT_FALSE(ic_parse_whole("99999999999999999999999", 1, 2147483647, &v));
  EXPECT_FALSE(ic_parse_whole("-2147483649", INT32_MIN, INT32_MAX, &v));
}

namespace {

// Every property of librdkafka's own table that only a dedicated function
// sets (callbacks, opaques, objects), by scope: "global" or "topic".
std::map<std::string, std::set<std::string>> pointer_properties() {
  // Built from the table librdkafka prints about itself, so the result follows the library in use.
  // The "## Global" and "## Topic" headings switch the scope, and rows that point to a dedicated
  // API are collected under the current one.
  std::map<std::string, std::set<std::string>> out;
  FILE *f = tmpfile();
  rd_kafka_conf_properties_show(f);
  // The stream was just written to; it has to be repositioned before it may be read.
  rewind(f);
  char line[4096];
  std::string scope;
  while (fgets(line, sizeof line, f)) {
    // A table row starts with the property's name, which ends at the first blank or bar: a row
    // that begins with "error_cb  |" yields "error_cb".
    std::string l = line;
    if (l.rfind("## Global", 0) == 0)
      scope = "global";
    else if (l.rfind("## Topic", 0) == 0)
      scope = "topic";
    else if (l.find("see dedicated API") != std::string::npos)
      out[scope].insert(l.substr(0, l.find_first_of(" |")));
  }
  fclose(f);
  return out;
}

using dumped = std::map<std::string, std::string>;

// Turns a configuration into a map that can be compared. Topic-level properties come from the
// default topic configuration and get the prefix "topic:", which keeps them apart from
// producer-level ones of the same name. A property without a value is absent from the map.
dumped dump(rd_kafka_conf_t *conf) {
  dumped out;
  size_t n;
  const char **kv = rd_kafka_conf_dump(conf, &n);
  // The array alternates names and values and n counts both, hence the step of 2.
  for (size_t i = 0; i + 1 < n; i += 2)
    out[kv[i]] = kv[i + 1];
  rd_kafka_conf_dump_free(kv, n);
  // Null when no default topic configuration was set; the map then has no "topic:" entries at all,
  // which matters when two dumps are compared.
  if (const rd_kafka_topic_conf_t *t = rd_kafka_conf_get_default_topic_conf(conf)) {
    kv = rd_kafka_topic_conf_dump(const_cast<rd_kafka_topic_conf_t *>(t), &n);
    for (size_t i = 0; i + 1 < n; i += 2)
      out[std::string("topic:") + kv[i]] = kv[i + 1];
    rd_kafka_conf_dump_free(kv, n);
  }
  return out;
}

// The monitoring configuration as the instance hands it to rd_kafka_new.
dumped seen_mon_conf;
void capture_mon_conf(rd_kafka_conf_t *mon_conf) {
  // Copies the values at once, because the configuration goes on to rd_kafka_new and must not be
  // looked at later.
  seen_mon_conf = dump(mon_conf);
}

// Application callbacks that read their opaque, as applications do.
struct app_state {
  int calls = 0;
};
// -1 from the socket, connect and resolve stubs reports a failure, so the client they are set on
// gets no connection. The tests compare configurations and need none.
int app_socket_cb(int, int, int, void *) { return -1; }
int app_open_cb(const char *, int, mode_t, void *) { return -1; }
void app_log_cb(const rd_kafka_t *, int, const char *, const char *) {}
void app_dr_msg_cb(rd_kafka_t *, const rd_kafka_message_t *, void *) {}
int app_connect_cb(int, const struct sockaddr *, int, const char *, void *) { return -1; }
int app_closesocket_cb(int, void *) { return 0; }
int app_resolve_cb(const char *, const char *, const struct addrinfo *, struct addrinfo **,
                   void *) { return -1; }
void app_refresh_cb(rd_kafka_t *, const char *, void *) {}
int app_verify_cb(rd_kafka_t *, const char *, int32_t, int *, int, const char *, size_t, char *,
                  size_t, void *) { return 0; }
void app_rebalance_cb(rd_kafka_t *, rd_kafka_resp_err_t, rd_kafka_topic_partition_list_t *,
                      void *) {}
int32_t app_partitioner(const rd_kafka_topic_t *, const void *, size_t, int32_t, void *, void *) {
  return 0;
}

// The state is stored as a bare pointer in both the client and the topic configuration, so it must
// outlive the client made from them.
void set_every_callback(rd_kafka_conf_t *conf, app_state *st) {
  rd_kafka_conf_set_opaque(conf, st);
  rd_kafka_conf_set_log_cb(conf, app_log_cb);
  rd_kafka_conf_set_dr_msg_cb(conf, app_dr_msg_cb);
  rd_kafka_conf_set_socket_cb(conf, app_socket_cb);
  rd_kafka_conf_set_open_cb(conf, app_open_cb);
  rd_kafka_conf_set_connect_cb(conf, app_connect_cb);
  rd_kafka_conf_set_closesocket_cb(conf, app_closesocket_cb);
  rd_kafka_conf_set_resolve_cb(conf, app_resolve_cb);
  rd_kafka_conf_set_oauthbearer_token_refresh_cb(conf, app_refresh_cb);
  rd_kafka_conf_set_ssl_cert_verify_cb(conf, app_verify_cb);
  rd_kafka_conf_set_rebalance_cb(conf, app_rebalance_cb);
  rd_kafka_topic_conf_t *tconf = rd_kafka_topic_conf_new();
  rd_kafka_topic_conf_set_partitioner_cb(tconf, app_partitioner);
  rd_kafka_topic_conf_set_opaque(tconf, st);
  // Hands tconf over to conf, which frees it; it must not be destroyed here.
  rd_kafka_conf_set_default_topic_conf(conf, tconf);
}

// Data the monitoring producer needs to connect as the client does.
const std::set<std::string> kept_pointers = {"default_topic_conf", "ssl_key", "ssl_certificate",
                                             "ssl_ca", "ssl_engine_callback_data", "interceptors"};

}  // namespace

TEST(monitoring_conf, leaves_out_every_callback_and_opaque_of_the_property_table) {
  auto table = pointer_properties();
  // Guards the loops below: with an empty table they would have nothing to check and the test
  // would pass.
  ASSERT_GE(table["global"].size(), 20u) << "librdkafka's property table was not read";
  ASSERT_FALSE(table["topic"].empty());
  for (const std::string &name : table["global"]) {
    bool filtered = false;
    // The filter entries are prefixes, as in rd_kafka_conf_dup_filter. A pointer-valued property
    // that a newer librdkafka adds fails this check until someone decides whether to filter it or
    // to list it in kept_pointers.
    for (size_t i = 0; i < IC_MON_CONF_FILTER_CNT; i++)
      filtered = filtered || name.rfind(IC_MON_CONF_FILTER[i], 0) == 0;
    EXPECT_TRUE(filtered || kept_pointers.count(name))
        << name << ": a pointer-valued property neither left out nor known to be data";
  }

  // Set before the plug-in is loaded (the duplicate copies them) and after
  // (dedicated setters do not pass through on_conf_set): the monitoring
  // producer starts with librdkafka's defaults for every one of them.
  app_state st;
  rd_kafka_conf_t *conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "log_level", "0", nullptr, 0);
  set_every_callback(conf, &st);
  ASSERT_NE(conf_init0(conf, linked_api()), nullptr);
  rd_kafka_conf_set_stats_cb(conf, [](rd_kafka_t *, char *, size_t, void *) { return 0; });
  rd_kafka_conf_set_error_cb(conf, [](rd_kafka_t *, int, const char *, void *) {});

  rd_kafka_conf_t *fresh = rd_kafka_conf_new();
  // Without a default topic configuration dump() would list no topic-level defaults, and the
  // "topic:" comparisons below would have nothing to be held against.
  rd_kafka_conf_set_default_topic_conf(fresh, rd_kafka_topic_conf_new());
  dumped defaults = dump(fresh);
  rd_kafka_conf_destroy(fresh);

  qvic_mon_conf_observer = capture_mon_conf;
  char errstr[512];
  // On success librdkafka takes over conf, so this test destroys only the client.
  rd_kafka_t *rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
  // Cleared before the ASSERT, which may leave the test; the hook would otherwise fire in later
  // ones.
  qvic_mon_conf_observer = nullptr;
  ASSERT_NE(rk, nullptr) << errstr;
  rd_kafka_destroy(rk);
  ASSERT_FALSE(seen_mon_conf.empty()) << "no monitoring producer was made";
  for (const auto &[scope, names] : table) {
    for (const std::string &name : names) {
      std::string key = (scope == "topic" ? "topic:" : "") + name;
      if (scope == "global" && kept_pointers.count(name))
        continue;
      // operator[] gives an empty text for a name that is absent from a map, so a callback set on
      // neither side compares equal.
      EXPECT_EQ(seen_mon_conf[key], defaults[key]) << key << " reached the monitoring producer";
    }
  }
  EXPECT_EQ(st.calls, 0);
}

TEST(monitoring_conf, is_a_plain_producer) {
  rd_kafka_conf_t *conf = rd_kafka_conf_new();
  // Two producers with the same transactional.id fence each other off at the broker, so a
  // monitoring producer that inherited the client's id would break the application's transactions.
  ASSERT_EQ(rd_kafka_conf_set(conf, "transactional.id", "app-tx", nullptr, 0), RD_KAFKA_CONF_OK);
  ic_config *ic = conf_init0(conf, linked_api());
  ASSERT_NE(ic, nullptr);
  EXPECT_EQ(conf_get(ic->mon_conf, "transactional.id"), "<unset>") << "copied by the duplicate";
  ASSERT_EQ(rd_kafka_conf_set(conf, "transactional.id", "app-tx2", nullptr, 0), RD_KAFKA_CONF_OK);
  EXPECT_EQ(conf_get(ic->mon_conf, "transactional.id"), "<unset>") << "copied when set after loading";
  EXPECT_EQ(conf_get(conf, "transactional.id"), "app-tx2") << "the client keeps its own";
  char errstr[512] = "";
  EXPECT_EQ(rd_kafka_conf_set(conf, "tessarine.telvane.transactional.id", "mon-tx", errstr,
                              sizeof errstr),
            RD_KAFKA_CONF_INVALID);
  EXPECT_STREQ(errstr, "Configuration property \"tessarine.telvane.transactional.id\" refused: "
                       "the monitoring producer is a plain producer");
  EXPECT_EQ(conf_get(ic->mon_conf, "transactional.id"), "<unset>");
  rd_kafka_conf_destroy(conf);
}

namespace {

// Everything but pointers, the monitoring client.id (which the instance
// sets) and the client software properties (which the C++ API sets on its
// duplicate): what the two monitoring producers would run with.
dumped comparable(dumped d) {
  // The map comes in by value, so callers keep their full dump; one test still reads client.id
  // from the original afterwards.
  auto table = pointer_properties();
  for (auto it = d.begin(); it != d.end();) {
    // "topic:" is 6 characters long; cutting it off gives the name as the property table has it,
    // and the scope decides which half of the table is searched.
    bool topic = it->first.rfind("topic:", 0) == 0;
    std::string name = topic ? it->first.substr(6) : it->first;
    if (table[topic ? "topic" : "global"].count(name) || name == "client.id" ||
        name.rfind("client.software.", 0) == 0)
      it = d.erase(it);
    else
      ++it;
  }
  return d;
}

// Producer-level and topic-level properties, before and after loading, and
// monitoring-only overrides of both kinds, one of them of a property the
// client also sets.
void configure(const std::function<void(const char *, const char *)> &set, bool after_load) {
  // Called twice, with false before the plug-in is attached and true after. The order of the lines
  // decides who wins: the client's linger.ms of 5 comes before the override of 500, so 500 stays,
  // while message.timeout.ms is overridden with 4321 first and the client's 1234 then replaces it.
  if (!after_load) {
    set("client.id", "app");
    set("linger.ms", "5");
    set("acks", "1");
    return;
  }
  set("tessarine.telvane.linger.ms", "500");
  set("tessarine.telvane.message.timeout.ms", "4321");
  set("message.timeout.ms", "1234");
  set("batch.size", "4321");
  set("compression.codec", "lz4");
  set("tessarine.telvane.batch.num.messages", "77");
  set("tessarine.telvane.publishms", "777");
}

}  // namespace

TEST(monitoring_conf, a_duplicate_keeps_the_monitoring_configuration) {
  rd_kafka_conf_t *conf = rd_kafka_conf_new();
  // The ASSERT leaves only this lambda, not the test, so after a failed set the remaining steps
  // still run.
  auto set = [&](const char *k, const char *v) {
    char errstr[512];
    ASSERT_EQ(rd_kafka_conf_set(conf, k, v, errstr, sizeof errstr), RD_KAFKA_CONF_OK)
        << k << ": " << errstr;
  };
  configure(set, false);
  ic_config *ic = conf_init0(conf, linked_api());
  ASSERT_NE(ic, nullptr);
  configure(set, true);
  dumped original = comparable(dump(ic->mon_conf));
  EXPECT_EQ(original["queue.buffering.max.ms"], "500") << "the override, set after the client's";
  EXPECT_EQ(original["topic:message.timeout.ms"], "1234") << "the client's, set after the override";
  EXPECT_EQ(original["batch.num.messages"], "77");

  observed.clear();
  ic_config_observer = observe;
  rd_kafka_conf_t *dup = rd_kafka_conf_dup(conf);
  rd_kafka_conf_t *dup2 = rd_kafka_conf_dup(dup);
  ic_config_observer = nullptr;
  ASSERT_EQ(observed.size(), 2u);
  for (size_t i = 0; i < 2; i++) {
    dumped copy = comparable(dump(observed[i].ic->mon_conf));
    // Compared in both directions: this loop finds properties that a duplicate lost or changed,
    // the next one finds properties that only the duplicate has.
    for (const auto &[k, v] : original)
      EXPECT_EQ(copy[k], v) << "duplicate " << i + 1 << ": " << k;
    for (const auto &[k, v] : copy)
      EXPECT_TRUE(original.count(k)) << "duplicate " << i + 1 << ": " << k << "=" << v;
    EXPECT_EQ(observed[i].ic->publish_ms, 777);
  }
  // A property set on a duplicate afterwards still follows, as on the
  // original.
  char errstr[512];
  // The override of 500 does not protect the value for good: as on the original, whatever is set
  // last wins, so 9 is expected.
  ASSERT_EQ(rd_kafka_conf_set(dup, "linger.ms", "9", errstr, sizeof errstr), RD_KAFKA_CONF_OK);
  EXPECT_EQ(conf_get(observed[0].ic->mon_conf, "linger.ms"), "9");
  rd_kafka_conf_destroy(dup2);
  rd_kafka_conf_destroy(dup);
  rd_kafka_conf_destroy(conf);
}

TEST(monitoring_conf, the_cpp_api_keeps_the_monitoring_configuration) {
  // RdKafka::Producer::create duplicates the configuration it is given.
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  auto set = [&](const char *k, const char *v) {
    std::string err;
    ASSERT_EQ(conf->set(k, v, err), RdKafka::Conf::CONF_OK) << k << ": " << err;
  };
  configure(set, false);
  set("log_level", "0");
  // Attaches the plug-in to the C configuration inside the C++ object, so that the duplicate made
  // by create() carries it along.
  ic_config *ic = conf_init0(conf->c_ptr_global(), linked_api());
  ASSERT_NE(ic, nullptr);
  configure(set, true);
  dumped original = comparable(dump(ic->mon_conf));

  seen_mon_conf.clear();
  // The configuration seen is that of the duplicate, not of ic: it is captured while create()
  // makes the client, and must match what ic->mon_conf held before.
  qvic_mon_conf_observer = capture_mon_conf;
  std::string err;
  std::unique_ptr<RdKafka::Producer> p(RdKafka::Producer::create(conf.get(), err));
  qvic_mon_conf_observer = nullptr;
  ASSERT_TRUE(p) << err;
  dumped made = comparable(seen_mon_conf);
  for (const auto &[k, v] : original)
    EXPECT_EQ(made[k], v) << k;
  for (const auto &[k, v] : made)
    EXPECT_TRUE(original.count(k)) << k << "=" << v << " only on the client's monitoring producer";
  // Looked up in the full dump, since comparable() removes client.id. The instance builds it from
  // the plug-in's prefix and the client's own id, here "app".
  EXPECT_EQ(seen_mon_conf["client.id"], "tessarine.telvane.app");
}

namespace {

// Another plug-in's interceptor on the client configuration, loaded before
// this one: like real plug-ins it registers itself again on every
// duplicate; it counts the duplicates it is called for.
int foreign_dups = 0;
rd_kafka_resp_err_t foreign_conf_dup(rd_kafka_conf_t *new_conf, const rd_kafka_conf_t *, size_t,
                                     const char **, void *) {
  foreign_dups++;
  // Without registering itself again the interceptor would be lost after one duplicate, and the
  // count below could not go from 1 to 2 when dup is duplicated in turn.
  rd_kafka_conf_interceptor_add_on_conf_dup(new_conf, "foreign", foreign_conf_dup, nullptr);
  return RD_KAFKA_RESP_ERR_NO_ERROR;
}

// librdkafka's default for a property, topic-level ones included.
std::string librdkafka_default(const std::string &name) {
  // Tries the producer level first and the topic level second. If neither has a value the result
  // is "<unset>", the same text conf_get gives, so both can be compared directly.
  rd_kafka_conf_t *fresh = rd_kafka_conf_new();
  std::string v = conf_get(fresh, name.c_str());
  rd_kafka_conf_destroy(fresh);
  if (v != "<unset>")
    return v;
  rd_kafka_topic_conf_t *t = rd_kafka_topic_conf_new();
  char buf[512];
  size_t size = sizeof buf;
  if (rd_kafka_topic_conf_get(t, name.c_str(), buf, &size) == RD_KAFKA_CONF_OK)
    v = buf;
  rd_kafka_topic_conf_destroy(t);
  return v;
}

}  // namespace

TEST(monitoring_conf, no_interceptor_of_another_plugin_is_called_for_it) {
  rd_kafka_conf_t *conf = rd_kafka_conf_new();
  rd_kafka_conf_interceptor_add_on_conf_dup(conf, "foreign", foreign_conf_dup, nullptr);
  foreign_dups = 0;
  ASSERT_NE(conf_init0(conf, linked_api()), nullptr);
  EXPECT_EQ(foreign_dups, 0) << "the monitoring configuration was made as a duplicate";
  rd_kafka_conf_t *dup = rd_kafka_conf_dup(conf);
  EXPECT_EQ(foreign_dups, 1) << "called for the application's duplicate alone";
  // The filtered way of duplicating must also call the other plug-in just once. The temporary
  // array lives until the call has returned, which is long enough for the filter.
  rd_kafka_conf_t *dup2 = rd_kafka_conf_dup_filter(dup, 1, std::array<const char *, 1>{"x"}.data());
  EXPECT_EQ(foreign_dups, 2);
  rd_kafka_conf_destroy(dup2);
  rd_kafka_conf_destroy(dup);
  rd_kafka_conf_destroy(conf);
}

TEST(monitoring_conf, takes_the_clients_properties_by_value) {
  // Set before loading: the monitoring configuration has each (secrets as
  // they are, long values whole, topic-level ones), but for the ones it
  // never takes and the forced ones.
  const std::string pem = "-----BEGIN CERTIFICATE-----\n" + std::string(3000, 'A') +
                          "\n-----END CERTIFICATE-----\n";
  const std::vector<std::pair<std::string, std::string>> settings = {{"client.id", "app"},
                          {"bootstrap.servers", "127.0.0.1:1,127.0.0.2:2"},
                          {"security.protocol", "sasl_ssl"},
                          {"sasl.mechanisms", "PLAIN"},
                          {"sasl.username", "alice"},
                          {"sasl.password", "p@ss word;="},
                          {"ssl.ca.pem", pem},
                          {"debug", "broker,topic"},
                          {"compression.codec", "lz4"},
                          {"enable.idempotence", "true"},
                          {"topic.blacklist", "^skip\\..*"},
                          {"group.id", "g"},
                          {"retry.backoff.ms", "250"},
                          {"message.timeout.ms", "4321"},
                          {"partitioner", "murmur2"},
                          {"log_level", "7"},
                          {"queue.buffering.max.ms", "20"},
                          {"transactional.id", "tx"}};
  // The client sets log_level to 7 and queue.buffering.max.ms to 20 above, yet the forced 3 and
  // 100 must stand: when loading, the forced values are applied over the copied ones.
  const std::map<std::string, std::string> forced = {{"api.version.request", "true"},
                                                     {"log_level", "3"},
                                                     {"log.connection.close", "false"},
                                                     {"queue.buffering.max.ms", "100"}};
  rd_kafka_conf_t *conf = rd_kafka_conf_new();
  for (const auto &[k, v] : settings) {
    char errstr[512];
    ASSERT_EQ(rd_kafka_conf_set(conf, k.c_str(), v.c_str(), errstr, sizeof errstr), RD_KAFKA_CONF_OK)
        << k << ": " << errstr;
  }
  ic_config *ic = conf_init0(conf, linked_api());
  ASSERT_NE(ic, nullptr);
  auto table = pointer_properties();
  dumped client = dump(conf), mon = dump(ic->mon_conf);
  for (const auto &[key, v] : client) {
    bool topic = key.rfind("topic:", 0) == 0;
    std::string name = topic ? key.substr(6) : key;
    // Pointer-valued properties are skipped, as their dumped text says nothing about a copy by
    // value.
    if (table[topic ? "topic" : "global"].count(name))
      continue;
    if (forced.count(name)) {
      EXPECT_EQ(mon[key], forced.at(name)) << key;
    } else if (name == "transactional.id") {
      EXPECT_FALSE(mon.count(key)) << key;
    } else {
      EXPECT_EQ(mon[key], v) << key;
    }
  }
  // The way back: the monitoring configuration may have nothing that the client lacks, apart from
  // the forced properties.
  for (const auto &[key, v] : mon)
    EXPECT_TRUE(client.count(key) || forced.count(key)) << key << "=" << v << " not the client's";
  // The loop compares one dump with the other; these lines tie the result to the values set at the
  // top, for a secret with special characters, a long text and a topic-level property.
  EXPECT_EQ(mon["sasl.password"], "p@ss word;=");
  EXPECT_EQ(mon["ssl.ca.pem"], pem);
  EXPECT_EQ(mon["topic:message.timeout.ms"], "4321");
  rd_kafka_conf_destroy(conf);
}

TEST(monitoring_conf, a_filtered_duplicate_takes_nothing_the_filter_names) {
  // Client properties before and after loading, plug-in settings, and
  // monitoring-only overrides of a producer-level and a topic-level
  // property, one over a property the client sets too.
  rd_kafka_conf_t *conf = rd_kafka_conf_new();
  auto set = [&](const char *k, const char *v) {
    char errstr[512];
    ASSERT_EQ(rd_kafka_conf_set(conf, k, v, errstr, sizeof errstr), RD_KAFKA_CONF_OK)
        << k << ": " << errstr;
  };
  set("client.id", "app");
  set("linger.ms", "20");
  set("bootstrap.servers", "127.0.0.1:1");
  set("acks", "1");
  ASSERT_NE(conf_init0(conf, linked_api()), nullptr);
  set("tessarine.telvane.publishms", "1234");
  set("tessarine.telvane.topic", "ctest-dup-a");
  set("tessarine.telvane.linger.ms", "500");
  set("tessarine.telvane.batch.num.messages", "77");
  set("tessarine.telvane.message.timeout.ms", "4321");
  set("log_level", "7");

  const std::string D = "(librdkafka's default)";
  struct {
    std::vector<const char *> filter;
    int32_t publish_ms;
    std::string topic;
    std::map<std::string, std::string> mon;
  } cases[] = {
      {{}, 1234, "ctest-dup-a",
       {{"queue.buffering.max.ms", "500"}, {"batch.num.messages", "77"},
        {"message.timeout.ms", "4321"}, {"log_level", "7"}, {"bootstrap.servers", "127.0.0.1:1"},
        {"request.required.acks", "1"}, {"client.id", "app"}}},
      // All of the plug-in's properties: no plug-in setting and no
      // override; the client's own values, the forced ones or librdkafka's
      // defaults. (A filter that names plugin.library.paths makes a
      // duplicate without the plug-in: see conf_loader.)
      {{"tessarine.telvane"}, 15000, IC_DEFAULT_TOPIC,
       {{"queue.buffering.max.ms", "20"}, {"batch.num.messages", D}, {"message.timeout.ms", D},
        {"log_level", "7"}, {"bootstrap.servers", "127.0.0.1:1"}, {"request.required.acks", "1"},
        {"api.version.request", "true"}, {"log.connection.close", "false"}, {"client.id", "app"}}},
      // Some of the plug-in's properties, by prefix.
      {{"tessarine.telvane.publishms", "tessarine.telvane.linger"}, 15000, "ctest-dup-a",
       {{"queue.buffering.max.ms", "20"}, {"batch.num.messages", "77"},
        {"message.timeout.ms", "4321"}}},
      // Client properties: its brokers and log_level go (the forced value
      // is back), the override over its linger.ms stays.
      {{"metadata.broker.list", "queue.buffering", "log_level"}, 1234, "ctest-dup-a",
       {{"bootstrap.servers", "<unset>"}, {"queue.buffering.max.ms", "500"}, {"log_level", "3"},
        {"batch.num.messages", "77"}, {"client.id", "app"}}},
      // librdkafka's filter matches the names its table lists: an alias
      // such as bootstrap.servers (of metadata.broker.list) takes nothing
      // from the duplicate client, nor from its monitoring configuration.
      {{"bootstrap.servers"}, 1234, "ctest-dup-a", {{"bootstrap.servers", "127.0.0.1:1"}}},
      // The default topic configuration: the client's topic-level
      // properties go, the topic-level override stays.
      {{"default_topic_conf"}, 1234, "ctest-dup-a",
       {{"request.required.acks", D}, {"message.timeout.ms", "4321"}, {"queue.buffering.max.ms", "500"}}},
  };
  for (const auto &c : cases) {
    std::string row = "filter";
    for (const char *f : c.filter)
      row += std::string(" ") + f;
    observed.clear();
    ic_config_observer = observe;
    rd_kafka_conf_t *dup = rd_kafka_conf_dup_filter(conf, c.filter.size(),
                                                    const_cast<const char **>(c.filter.data()));
    // Nothing taken away comes back on a further duplicate.
    rd_kafka_conf_t *dup2 = rd_kafka_conf_dup(dup);
    ic_config_observer = nullptr;
    ASSERT_EQ(observed.size(), 2u) << row;
    for (size_t i = 0; i < 2; i++) {
      const ic_config *dic = observed[i].ic;
      std::string which = row + (i ? ", its duplicate" : "");
      EXPECT_EQ(dic->publish_ms, c.publish_ms) << which;
      EXPECT_STREQ(dic->topic, c.topic.c_str()) << which;
      for (const auto &[k, v] : c.mon)
        EXPECT_EQ(conf_get(dic->mon_conf, k.c_str()), v == D ? librdkafka_default(k) : v)
            << which << ": " << k;
      EXPECT_EQ(conf_get(dic->mon_conf, "bootstrap.servers"), conf_get(dup, "bootstrap.servers"))
          << which << ": the brokers the duplicate client has";
    }
    rd_kafka_conf_destroy(dup2);
    rd_kafka_conf_destroy(dup);
  }
  rd_kafka_conf_destroy(conf);
}

TEST(monitoring_conf, oauthbearer_works_by_librdkafkas_own_ways_or_says_what_to_set) {
  // The application's refresh callback cannot serve the monitoring
  // producer; the token sources librdkafka has of its own reach it as
  // ordinary properties, or as monitoring-only ones.
  using props = std::vector<std::pair<const char *, const char *>>;
  struct {
    const char *what;
    props settings;
    // Whether the line that tells the user what to set must appear on stderr; false also checks
    // that it does not.
    bool line;
  } cases[] = {
      {"refresh callback only", {}, true},
      {"oidc",
       {{"sasl.oauthbearer.method", "oidc"},
        {"sasl.oauthbearer.client.id", "app"},
        {"sasl.oauthbearer.client.secret", "secret"},
        {"sasl.oauthbearer.token.endpoint.url", "http://127.0.0.1:1/token"}},
       false},
      {"unsecured tokens, for the monitoring producer alone",
       {{"tessarine.telvane.enable.sasl.oauthbearer.unsecure.jwt", "true"}},
       false},
  };
  // Debian's librdkafka is built without OIDC (it needs libcurl).
  char features[512];
  size_t fsize = sizeof features;
  rd_kafka_conf_t *probe = rd_kafka_conf_new();
  rd_kafka_conf_get(probe, "builtin.features", features, &fsize);
  rd_kafka_conf_destroy(probe);
  const bool oidc = strstr(features, "oidc") != nullptr;
  for (const auto &cs : cases) {
    // The OIDC case is recognized by its first setting, here and where the refresh callback is
    // set, so sasl.oauthbearer.method has to stay first in its list.
    if (!oidc && !cs.settings.empty() && strcmp(cs.settings[0].first, "sasl.oauthbearer.method") == 0) {
      std::cout << "skipped \"" << cs.what << "\": this librdkafka has no OIDC (" << features
                << ")\n";
      continue;
    }
    rd_kafka_conf_t *conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "log_level", "0", nullptr, 0);
    rd_kafka_conf_set(conf, "client.id", "oauth-app", nullptr, 0);
    rd_kafka_conf_set(conf, "security.protocol", "sasl_plaintext", nullptr, 0);
    rd_kafka_conf_set(conf, "sasl.mechanisms", "OAUTHBEARER", nullptr, 0);
    rd_kafka_conf_set(conf, "bootstrap.servers", "127.0.0.1:1", nullptr, 0);
    ASSERT_NE(conf_init0(conf, linked_api()), nullptr);
    char errstr[512];
    for (const auto &[k, v] : cs.settings)
      ASSERT_EQ(rd_kafka_conf_set(conf, k, v, errstr, sizeof errstr), RD_KAFKA_CONF_OK)
          << cs.what << ": " << k << ": " << errstr;
    // Gives the application a callback of its own in the other cases, so the monitoring-only token
    // source is tested next to a callback that the monitoring producer cannot use.
    if (cs.settings.empty() || strcmp(cs.settings[0].first, "sasl.oauthbearer.method") != 0)
      rd_kafka_conf_set_oauthbearer_token_refresh_cb(conf, app_refresh_cb);
    seen_mon_conf.clear();
    qvic_mon_conf_observer = capture_mon_conf;
    // Starts before the client is made and is read after it is destroyed, so a line written at any
    // moment of the client's life is caught.
    stderr_capture err;
    rd_kafka_t *rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
    qvic_mon_conf_observer = nullptr;
    ASSERT_NE(rk, nullptr) << cs.what << ": " << errstr;
    rd_kafka_destroy(rk);
    std::string text = err.take();
    EXPECT_EQ(text.find("QVIC: oauth-app: The monitoring producer cannot use the application's "
                        "OAUTHBEARER tokens: set tessarine.telvane.sasl.oauthbearer.method=oidc") !=
                  std::string::npos,
              cs.line)
        << cs.what << "\n"
        << text;
    EXPECT_EQ(text.find("Failed to create producer"), std::string::npos) << cs.what << "\n" << text;
    for (const auto &[k, v] : cs.settings) {
      // "tessarine.telvane." is 18 characters long. An override reaches the monitoring producer
      // under its plain name, so the prefix is cut off before the lookup.
      std::string name = strncmp(k, "tessarine.telvane.", 18) == 0 ? k + 18 : k;
      EXPECT_EQ(seen_mon_conf[name], v) << cs.what << ": " << name;
    }
  }
}
