// SPDX-License-Identifier: MIT
#include "programs.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "language.h"
#include "procwatch.skel.h"
#include "records.h"

namespace procwatch {

namespace {

// libbpf's own messages would fill the terminal: the reason is told in one line.
int quiet(libbpf_print_level /*level*/, const char* /*format*/, va_list /*arguments*/)
{
    return 0;
}

bool locked_down()
{
    std::ifstream file("/sys/kernel/security/lockdown");
    std::string modes;
    std::getline(file, modes);
    return modes.find("[integrity]") != std::string::npos || modes.find("[confidentiality]") != std::string::npos;
}

std::string refusal(int error)
{
    if (access("/sys/kernel/btf/vmlinux", R_OK) != 0)
        return _("the kernel has no BTF");
    if (error == EPERM || error == EACCES)
        return locked_down() ? _("the kernel is locked down") : _("not permitted without CAP_BPF and CAP_PERFMON");
    if (error == ENOSYS)
        return _("the kernel has no bpf");
    return std::strerror(error);
}

} // namespace

std::unique_ptr<Programs> Programs::open(const std::vector<std::string>& names, std::size_t ring_kib, std::string& why)
{
    libbpf_set_print(quiet);
    // A kernel may refuse fentry and fexit alone, by its security policy:
    // the tracepoints then tell the rest. Loading takes most of procwatch's
    // start, so a probe asks first; a refusal it did not foresee has the
    // rest loaded again.
    if (libbpf_probe_bpf_prog_type(BPF_PROG_TYPE_TRACING, nullptr) == 1)
        if (std::unique_ptr<Programs> programs = load(names, ring_kib, true, why))
            return programs;
    return load(names, ring_kib, false, why);
}

std::unique_ptr<Programs> Programs::load(
    const std::vector<std::string>& names, std::size_t ring_kib, bool calls, std::string& why)
{
    std::unique_ptr<Programs> programs(new Programs());
    programs->hears_calls_ = calls;
    programs->skeleton_ = procwatch_bpf::open();
    if (programs->skeleton_ == nullptr) {
        why = refusal(errno);
        return nullptr;
    }
    bpf_map__set_max_entries(programs->skeleton_->maps.records, static_cast<__u32>(ring_kib * 1024));
    if (libbpf_find_vmlinux_btf_id("sched_prepare_exec", BPF_TRACE_RAW_TP) < 0)
        bpf_program__set_autoload(programs->skeleton_->progs.on_executing, false);
    if (!calls) {
        bpf_program__set_autoload(programs->skeleton_->progs.on_sigaction, false);
        bpf_program__set_autoload(programs->skeleton_->progs.on_release, false);
    }
    if (const int error = procwatch_bpf::load(programs->skeleton_); error != 0) {
        why = refusal(-error);
        return nullptr;
    }
    const int names_fd = bpf_map__fd(programs->skeleton_->maps.names);
    for (const std::string& name : names) {
        char key[16] = {};
        name.copy(key, sizeof key - 1);
        const unsigned char yes = 1;
        bpf_map_update_elem(names_fd, key, &yes, BPF_ANY);
    }
    if (const int error = procwatch_bpf::attach(programs->skeleton_); error != 0) {
        why = refusal(-error);
        return nullptr;
    }
    programs->ring_ = ring_buffer__new(bpf_map__fd(programs->skeleton_->maps.records), take, programs.get(), nullptr);
    if (programs->ring_ == nullptr) {
        why = refusal(errno);
        return nullptr;
    }
    const long per_second = sysconf(_SC_CLK_TCK);
    programs->tick_ns_ = per_second > 0 ? 1'000'000'000U / static_cast<std::uint64_t>(per_second) : 0;
    return programs;
}

Programs::~Programs()
{
    ring_buffer__free(ring_);
    procwatch_bpf::destroy(skeleton_);
}

int Programs::fd() const
{
    return ring_buffer__epoll_fd(ring_);
}

void Programs::follow(pid_t pid)
{
    const auto key = static_cast<__u32>(pid);
    const unsigned char yes = 1;
    bpf_map_update_elem(bpf_map__fd(skeleton_->maps.followed), &key, &yes, BPF_ANY);
}

void Programs::unfollow(pid_t pid)
{
    const auto key = static_cast<__u32>(pid);
    bpf_map_delete_elem(bpf_map__fd(skeleton_->maps.followed), &key);
}

// A storm would otherwise come in one read of tens of thousands.
constexpr std::size_t most = 2048;

int Programs::take(void* self, void* data, std::size_t size)
{
    auto& programs = *static_cast<Programs*>(self);
    procwatch_record record{};
    std::memcpy(&record, data, std::min(size, sizeof record));
    KernelEvent event = event_of(record, programs.tick_ns_);
    // The kernel dropped records before this one: it waits for after the
    // full look that makes up for them.
    if (record.lost != programs.lost_) {
        programs.lost_ = record.lost;
        programs.gap_ = true;
        programs.after_gap_.push_back(std::move(event));
        return -1;
    }
    programs.read_.push_back(std::move(event));
    return programs.read_.size() < most ? 0 : -1;
}

std::vector<KernelEvent> Programs::read(bool& lost)
{
    read_ = std::exchange(after_gap_, {});
    gap_ = false;
    if (read_.size() < most)
        ring_buffer__consume(ring_);
    // Dropped after the last record read.
    const std::uint64_t dropped = __atomic_load_n(&skeleton_->bss->lost, __ATOMIC_RELAXED);
    if (!gap_ && read_.size() < most && dropped != lost_) {
        lost_ = dropped;
        gap_ = true;
    }
    lost = lost || gap_;
    return std::exchange(read_, {});
}

} // namespace procwatch
