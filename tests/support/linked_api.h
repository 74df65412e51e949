// The librdkafka table filled from the librdkafka the test program links,
// for tests that build the plug-in's records directly.
#pragma once

#include "interceptor/rdkapi.h"

inline const rdk_api *linked_api() {
  static const rdk_api api = [] {
    rdk_api a;
#define LINKED_API_MEMBER(f) a.f = &::f;
    RDK_API_FUNCTIONS(LINKED_API_MEMBER)
#undef LINKED_API_MEMBER
    return a;
  }();
  return &api;
}
