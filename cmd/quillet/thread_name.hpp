// Names for quillet's own threads, so that they can be told apart from the
// client's in /proc/<pid>/task/*/comm, top or perf when its CPU time is
// taken apart thread by thread.
#pragma once

#if defined(__linux__)
#include <pthread.h>
#endif

namespace quillet {

// Names the calling thread (at most 15 bytes are kept); does nothing where
// threads have no names.
inline void NameThisThread(const char* name) {
#if defined(__linux__)
  (void)::pthread_setname_np(::pthread_self(), name);
#else
  (void)name;
#endif
}

}  // namespace quillet
