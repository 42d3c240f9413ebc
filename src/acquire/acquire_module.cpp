// The module that the korvane binary loads for the download and ZIP roads.
#include "acquire/acquire_api.h"

extern "C" __attribute__((visibility("default"))) const korvane::AcquireApi* korvane_acquire_api() {
  return &korvane::linked_acquire_api();
}
