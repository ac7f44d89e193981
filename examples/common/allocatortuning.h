#ifndef ALLOCATORTUNING_H
#define ALLOCATORTUNING_H

// The example programs and the benchmark drivers keep freed heap memory in
// the process (see McpAllocatorTuning in the core library, which this
// calls): the allocator tuning a host may opt into.
namespace AllocatorTuning {

// Returns whether the thresholds were set.
bool apply();

}

#endif
