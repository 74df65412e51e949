// The work every C and C++ test host does with the librdkafka it links: a
// producer delivers `count` messages with the plug-in loaded through
// plugin.library.paths, then a consumer group reads them back. It prints
//   result <prefix> <librdkafka version> <delivered> <bytes> <consumed> <bytes>
// and, when setting plugin.library.paths is refused,
//   refused <prefix> <librdkafka's text>
// after which it goes on unmonitored. Client ids are <prefix>-producer and
// <prefix>-consumer, the group <prefix>-group.
#pragma once

#define HOST_API extern "C" __attribute__((visibility("default")))

HOST_API int host_run(const char *bootstrap, const char *plugin, const char *data_topic,
                      const char *mon_topic, const char *prefix, int count);

// The same as a command line: BOOTSTRAP PLUGIN DATA_TOPIC MON_TOPIC PREFIX COUNT.
int host_main(int argc, char **argv);
