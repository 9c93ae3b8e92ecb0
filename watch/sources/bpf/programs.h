// SPDX-License-Identifier: MIT
// procwatch's kernel programs, loaded and attached: the followed processes
// in a kernel map, which each fork of one of them extends in the kernel,
// and what happens to them in a ring buffer. Loading them takes root
// (CAP_BPF and CAP_PERFMON) and a kernel with BTF.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "follow.h"

struct procwatch_bpf;
struct ring_buffer;

namespace procwatch {

class Programs {
public:
    // The programs at work, or nothing with why set to one line on what
    // the kernel refused. names: the command names asked for, matched by
    // the kernel at each exec; ring_kib: the ring buffer's size.
    static std::unique_ptr<Programs> open(
        const std::vector<std::string>& names, std::size_t ring_kib, std::string& why);
    ~Programs();
    Programs(const Programs&) = delete;
    Programs& operator=(const Programs&) = delete;

    int fd() const;
    // Whether each sigaction and each wait is heard as it is made: not
    // where the kernel refuses fentry and fexit programs.
    bool hears_calls() const { return hears_calls_; }
    // From now on, the kernel tells what happens to pid and to its new children.
    void follow(pid_t pid);
    // No more: for a process that ended before the kernel had it.
    void unfollow(pid_t pid);
    // Every record waiting, without blocking, up to the first gap: lost is
    // set when the kernel had to drop some, and what came after the gap
    // waits for the next read.
    std::vector<KernelEvent> read(bool& lost);

private:
    Programs() = default;
    static std::unique_ptr<Programs> load(
        const std::vector<std::string>& names, std::size_t ring_kib, bool calls, std::string& why);
    static int take(void* self, void* data, std::size_t size);

    procwatch_bpf* skeleton_ = nullptr;
    ring_buffer* ring_ = nullptr;
    std::vector<KernelEvent> read_ = {};
    std::vector<KernelEvent> after_gap_ = {};
    std::uint64_t lost_ = 0; // as far as told
    bool gap_ = false;
    std::uint64_t tick_ns_ = 0;
    bool hears_calls_ = false;
};

} // namespace procwatch
