// SPDX-License-Identifier: MIT
// The kernel programs' records as the follow mode's events: pure, so that
// each kind of record is tested with made-up ones.
#pragma once

#include <cstdint>

#include "follow.h"
#include "record.h"

namespace procwatch {

// tick_ns: the length of a clock tick, in which a start time counts.
KernelEvent event_of(const procwatch_record& record, std::uint64_t tick_ns);

} // namespace procwatch
