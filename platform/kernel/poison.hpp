// Poisoning of guard bytes and freed memory for AddressSanitizer, so that a read past a block or
// after its free is caught where it happens. GCC announces the sanitizer with a macro, clang
// through __has_feature; either turns it on.
#pragma once

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define YOX_ASAN 1
#endif
#endif
#if !defined(YOX_ASAN) && defined(__SANITIZE_ADDRESS__)
#define YOX_ASAN 1
#endif

#if defined(YOX_ASAN)
#include <sanitizer/asan_interface.h>
#define YOX_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define YOX_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define YOX_POISON(p, n) ((void)(p), (void)(n))
#define YOX_UNPOISON(p, n) ((void)(p), (void)(n))
#endif
