#include "allocatortuning.h"

#include <cstdlib>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

bool AllocatorTuning::apply()
{
#if defined(__GLIBC__)
    if (std::getenv("MALLOC_TRIM_THRESHOLD_") || std::getenv("MALLOC_MMAP_THRESHOLD_"))
        return false;
    // Setting a threshold by hand, even to its default, also switches off
    // glibc's own adjustment; this keeps the allocator exactly as it starts.
    if (const char *tuning = std::getenv("PELVA_ALLOCATOR_TUNING"); tuning && std::strcmp(tuning, "0") == 0)
        return false;
    // Setting either one by hand also stops glibc from moving them on its own.
    return mallopt(M_TRIM_THRESHOLD, trimThreshold) == 1 && mallopt(M_MMAP_THRESHOLD, mmapThreshold) == 1;
#else
    return false;
#endif
}
