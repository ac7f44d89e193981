#ifndef MCPALLOCATORTUNING_H
#define MCPALLOCATORTUNING_H

#include <cstdlib>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace TextLorvaneMcpProtocolCore {

/*!
    \brief An opt-in for hosts that move large messages, one after another.

    glibc gives freed memory back to the kernel as soon as a little over its
    trim threshold (128 KiB, raised by glibc itself up to twice the largest
    block it had mapped) sits unused at the top of its heap, and maps blocks
    over its mmap threshold one by one. The libraries keep their own buffers
    between messages, but a message is still parsed into a new object and a
    host builds its answer in new ones: with large messages the same pages are
    then faulted in again for every message, several times slower. Raising
    both thresholds keeps that memory in the process. The libraries never call
    this: the allocator is the whole process's, and only the host can decide
    to tune it.

    Call apply() first thing in main(). Header-only, so that programs that
    link none of the libraries can use it too.
*/
class McpAllocatorTuning
{
public:
    //! Default trim threshold of apply(): 256 MiB, larger than usual messages.
    static constexpr int DefaultTrimThreshold = 256 * 1024 * 1024;
    //! Default mmap threshold of apply(): 32 MiB.
    static constexpr int DefaultMmapThreshold = 32 * 1024 * 1024;

    /*! Sets the C library's trim threshold to \a trimThreshold and its mmap
        threshold to \a mmapThreshold, in bytes, and returns whether both were
        set. Does nothing and returns false on another C library than glibc,
        when MALLOC_TRIM_THRESHOLD_ or MALLOC_MMAP_THRESHOLD_ is set in the
        environment (choosing them by hand wins), or when the environment
        variable PELVA_ALLOCATOR_TUNING is 0 (the allocator as it starts, for
        comparison). */
    static bool apply(int trimThreshold = DefaultTrimThreshold, int mmapThreshold = DefaultMmapThreshold)
    {
#if defined(__GLIBC__)
        if (std::getenv("MALLOC_TRIM_THRESHOLD_") || std::getenv("MALLOC_MMAP_THRESHOLD_"))
            return false;
        if (const char *tuning = std::getenv("PELVA_ALLOCATOR_TUNING"); tuning && std::strcmp(tuning, "0") == 0)
            return false;
        // Setting either one by hand also stops glibc from moving them on its own.
        return mallopt(M_TRIM_THRESHOLD, trimThreshold) == 1 && mallopt(M_MMAP_THRESHOLD, mmapThreshold) == 1;
#else
        (void)trimThreshold;
        (void)mmapThreshold;
        return false;
#endif
    }
};

} // namespace TextLorvaneMcpProtocolCore

#endif
