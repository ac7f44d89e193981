/*
 * Forwards to the core library's heap tuning and returns its result.
 */
#include "allocatortuning.h"

#include "mcpallocatortuning.h"

bool AllocatorTuning::apply()
{
    return TextLorvaneMcpProtocolCore::McpAllocatorTuning::apply();
}
