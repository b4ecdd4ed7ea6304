/*
 * Runs LeakSanitizer on demand where the build has it, and otherwise answers Unavailable.
 */
#include "core/leak_check.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer by macro, Clang through __has_feature, hence two tests setting
// one flag.
#define KVT_HAS_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define KVT_HAS_LSAN 1
#endif
#endif

#if defined(KVT_HAS_LSAN)
#include <sanitizer/lsan_interface.h>
#endif

namespace kvt {

LeakCheckOutcome RunLeakCheck() {
#if defined(KVT_HAS_LSAN)
  return __lsan_do_recoverable_leak_check() != 0 ? LeakCheckOutcome::LeaksFound
                                                 : LeakCheckOutcome::NoLeaks;
#else
  return LeakCheckOutcome::Unavailable;
#endif
}

}  // namespace kvt
