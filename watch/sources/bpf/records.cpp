// SPDX-License-Identifier: MIT
#include "records.h"

#include <algorithm>
#include <cstring>

namespace procwatch {

namespace {

// PROCWATCH_DEFAULT and any number outside the enum both end as standard.
Disposition disposition_of(std::uint32_t handler)
{
    switch (handler) {
    case PROCWATCH_IGNORED:
        return Disposition::ignored;
    case PROCWATCH_CAUGHT:
        return Disposition::caught;
    default:
        return Disposition::standard;
    }
}

KernelEvent::Type type_of(std::uint32_t type)
{
    using enum KernelEvent::Type;
    switch (type) {
    case PROCWATCH_FORK:
        return fork;
    case PROCWATCH_EXEC:
        return exec;
    case PROCWATCH_EXIT:
        return exit;
    case PROCWATCH_EXECUTING:
        return executing;
    case PROCWATCH_CHANGED:
        return changed;
    case PROCWATCH_WAITED:
        return waited;
    // PROCWATCH_RECEIVED lands here, and so does any unknown number: a new record type reads as a
    // received signal until it has its own case.
    default:
        return received;
    }
}

} // namespace

KernelEvent event_of(const procwatch_record& record, std::uint64_t tick_ns)
{
    // The names cross over: the record's pid is the thread group, so it becomes tgid, and its
    // thread becomes pid.
    KernelEvent event{.type = type_of(record.type), .ns = record.ns, .pid = record.thread, .tgid = record.pid};
    if ((record.flags & PROCWATCH_DISPOSITIONS) != 0) {
        event.dispositions = true;
        event.caught = record.caught;
        event.ignored = record.ignored;
    }
    switch (event.type) {
    case KernelEvent::Type::fork:
        event.parent = record.other;
        break;
    case KernelEvent::Type::exec:
        event.command.assign(record.comm, strnlen(record.comm, sizeof record.comm));
        // Only an exec matched by name carries a whole process. Its start is cut down to full
        // ticks: with tick_ns 10,000,000, 25,000,000 ns gives 2. A tick_ns of 0 gives start 0
        // instead of a division by zero.
        if ((record.flags & PROCWATCH_BY_NAME) != 0)
            event.process = Process{.pid = record.pid,
                .ppid = record.other,
                .state = 'R',
                .command = event.command,
                .start = tick_ns == 0 ? 0 : record.start / tick_ns,
                .caught = record.caught,
                .ignored = record.ignored,
                .blocked = record.blocked};
        break;
    case KernelEvent::Type::exit:
        event.status = record.status;
        event.whole = true;
        event.reaped = (record.flags & PROCWATCH_REAPED) != 0;
        // When the flag is set the list is incomplete, yet the zombies that fitted are still
        // copied below.
        event.zombies_known = (record.flags & PROCWATCH_MANY_ZOMBIES) == 0;
        // The count is capped at the array's 15 entries, so a count of 20 copies 15 and never
        // reads past the end.
        event.zombies.assign(record.zombies,
            record.zombies +
                std::min<std::size_t>(record.zombie_count, sizeof record.zombies / sizeof *record.zombies));
        break;
    case KernelEvent::Type::waited:
        event.child = record.other;
        event.status = record.status;
        break;
    // Their signal masks were already copied above, under PROCWATCH_DISPOSITIONS.
    case KernelEvent::Type::executing:
    case KernelEvent::Type::changed:
        break;
    default:
        event.reset = (record.flags & PROCWATCH_RESET) != 0;
        event.signal = record.signal;
        event.disposition = disposition_of(record.handler);
        break;
    }
    return event;
}

} // namespace procwatch
