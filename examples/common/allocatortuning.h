#ifndef ALLOCATORTUNING_H
#define ALLOCATORTUNING_H

// glibc hands freed heap back to the kernel as soon as 128 KiB sit unused at
// its top, and serves blocks over 128 KiB by mmap: a program that moves one
// large message after another then faults the same pages in again for every
// message. Raising both thresholds keeps that memory in the process.
//
// Call first thing in main(). Does nothing on another C library, or when
// MALLOC_TRIM_THRESHOLD_ or MALLOC_MMAP_THRESHOLD_ is set in the environment
// (the usual way to choose these by hand wins), or when PELVA_ALLOCATOR_TUNING
// is 0 (the allocator's untouched defaults, for comparison).
namespace AllocatorTuning {

// Both thresholds, in bytes: larger than the messages these programs usually move.
constexpr int trimThreshold = 256 * 1024 * 1024;
constexpr int mmapThreshold = 32 * 1024 * 1024;

// Returns whether the thresholds were set.
bool apply();

}

#endif
