// Filling the librdkafka table: every function taken from the object being
// resolved, or a refusal that names what is missing; a librdkafka older
// than the oldest supported is refused by its version.
#include "interceptor/rdkapi.h"
#include "support/linked_api.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace {

// The version functions take no context argument, so what they report has to come from globals,
// set before each fill.
int version_value;
const char *version_text;
int fake_version() {
  return version_value;
}
const char *fake_version_str() {
  return version_text;
}

// An object that has the linked librdkafka's functions but those named in
// `missing`, and reports the version above.
struct fake_object {
  std::set<std::string> missing;
};

// The resolver given to rdk_api_fill. The missing names are tested first so that any function can
// be withheld, and the two version functions come before the table so that the fakes win over the
// linked ones.
void *lookup(void *ctx, const char *name) {
  auto *obj = static_cast<fake_object *>(ctx);
  if (obj->missing.count(name))
    return nullptr;
  if (!strcmp(name, "rd_kafka_version"))
    return reinterpret_cast<void *>(&fake_version);
  if (!strcmp(name, "rd_kafka_version_str"))
    return reinterpret_cast<void *>(&fake_version_str);
#define LINKED_BY_NAME(f) \
  if (!strcmp(name, #f))  \
    return reinterpret_cast<void *>(&::f);
  // Expands to one name comparison per function in the table; a name that matches none falls
  // through to null, as an unknown symbol would.
  RDK_API_FUNCTIONS(LINKED_BY_NAME)
#undef LINKED_BY_NAME
  return nullptr;
}

}  // namespace

TEST(rdk_api, fill_takes_every_function_or_names_what_is_missing) {
  // Versions hold one byte each for major, minor and patch, so 0x020c00ff is 2.12.0. With several
  // functions missing, one is named and the rest counted: three missing give one name "and 2
  // more".
  struct {
    std::set<std::string> missing;
    int version;
    const char *version_str;
    bool ok;
    const char *text;  // part of the refusal
  } cases[] = {
      {{}, 0x020002ff, "2.0.2", true, ""},
      {{}, 0x020c00ff, "2.12.0", true, ""},
      {{"rd_kafka_message_latency"}, 0x020002ff, "2.0.2", false,
       "telvane: rd_kafka_message_latency not found in the librdkafka that loads the plug-in "
       "(fake); a host that links librdkafka statically must export its symbols"},
      {{"rd_kafka_err2str", "rd_kafka_conf_set", "rd_kafka_produce"}, 0x020002ff, "2.0.2", false,
       "telvane: rd_kafka_conf_set and 2 more librdkafka functions not found"},
      {{}, 0x010900ff, "1.9.0", false,
       "telvane: librdkafka 1.9.0 (fake) is older than 2.0.2, the oldest supported"},
      {{}, 0x020001ff, "2.0.1", false, "librdkafka 2.0.1 (fake) is older than 2.0.2"},
  };
  for (const auto &c : cases) {
    fake_object obj{c.missing};
    version_value = c.version;
    version_text = c.version_str;
    rdk_api api;
    char errstr[512] = "";
    bool ok = rdk_api_fill(&api, lookup, &obj, "fake", errstr, sizeof errstr);
    EXPECT_EQ(ok, c.ok) << c.version_str << " " << errstr;
    // An empty text is found in any string, so for the accepted cases the check that counts is the
    // empty errstr below.
    EXPECT_NE(std::string(errstr).find(c.text), std::string::npos) << errstr;
    if (ok) {
      // Two entries are compared with the linked functions to show that the table holds what the
      // lookup returned.
      EXPECT_EQ(api.rd_kafka_produce, &::rd_kafka_produce);
      EXPECT_EQ(api.rd_kafka_message_latency, &::rd_kafka_message_latency);
      EXPECT_STREQ(errstr, "") << "nothing written on success";
    }
  }
}

TEST(rdk_api, a_refusal_fits_a_small_buffer) {
  fake_object obj{{"rd_kafka_conf_set"}};
  version_value = 0x020002ff;
  version_text = "2.0.2";
  rdk_api api;
  // Larger than the 16 bytes passed on, so the byte just past them can be watched: 15 characters
  // and the terminator fill indexes 0 to 15, and index 16 must keep its 'x'.
  char errstr[24];
  memset(errstr, 'x', sizeof errstr);
  EXPECT_FALSE(rdk_api_fill(&api, lookup, &obj, "fake", errstr, 16));
  EXPECT_EQ(strlen(errstr), 15u);
  EXPECT_EQ(errstr[16], 'x') << "written past the given size";
}
