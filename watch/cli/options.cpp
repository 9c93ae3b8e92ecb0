// SPDX-License-Identifier: MIT
#include "options.h"

#include <getopt.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>

namespace procwatch {

const char* const usage_text = R"(Usage: procwatch [OPTION]... TARGET...
  or:  procwatch --run [OPTION]... PROGRAM [ARG]...
  or:  procwatch --draw [--every-event] [FILE]
Follow processes and their descendants, and show what happens to them:
their states, their parents and how they handle each signal. With --run,
start PROGRAM and tell every fork, exec, signal, exit and wait of it and of
every process it creates. With --draw, draw such a log as a picture.

TARGET is a PID (from 1 up), or a command name matched exactly (as pgrep -x
does), a name longer than 15 bytes by the first 15 as the kernel keeps them;
a name that matches nothing yet is waited for.

  -l, --log            write log lines to standard output instead of the
                       live screen (the default when it is not a terminal)
  -i, --interval=MS    look every MS milliseconds, from 1 to 10000
                       (default 100)
  -p, --poll           only look: neither the kernel's events (as root) nor
                       the pidfds that tell each exit (without root); what
                       lives less than MS may pass unseen, and no exit is
                       told; not with --run
  -H, --hear=WAY       hear of what happens this way, or the next one down
                       where the kernel refuses it: bpf (kernel programs,
                       as root: every fork, exec, signal, wait and exit as
                       it happens), events (the process-events connector,
                       as root: forks, execs and exits), pidfds (each exit)
                       or looks (as --poll); not with --run
      --ring-buffer=KIB
                       the kernel programs' ring buffer: a power of two
                       from 4 to 65536 KiB (default 4096)
  -r, --run            start PROGRAM on this terminal and trace it; the log
                       lines go to standard error
  -o, --output=FILE    with --run: write the log lines to FILE
  -d, --draw           read the log in FILE (standard input without FILE or
                       with -) and write it as an SVG picture to standard
                       output: time downwards, a lane for each process
                       until it is collected or gone, then taken by the next
                       new one
  -e, --every-event    with --draw: draw each of a run of identical passes,
                       not one for them all
  -h, --help           display this help and exit
  -V, --version        output version information and exit

Log lines read TIME PID COMMAND EVENT DETAILS; the events are seen, new,
exec, state, parent, signal, exit and gone, with the kernel programs also
received and wait, and with --run also fork, received, wait and unwatched.
A blank in COMMAND, and a backslash or a control character anywhere, is
written as a backslash and three octal digits: \040, \134, \011 for a tab.

Exit status: 0 when every followed process is gone or you quit the screen,
1 when a PID does not exist or the output fails, 2 for a usage error.
With --run: PROGRAM's status, or 128+N when signal N ended it; 126 when it
cannot be run, 127 when it is not found, 1 when it cannot be traced, 125
when the log lines could not be written.
With --draw: 0 when the picture is written, 1 when the log cannot be read,
holds a line that is not a log line, or the output fails.
)";

namespace {

// Digits, after a minus at most: a PID was meant, whether or not it is one.
// No process has PID 0, and a name of that kind would only hide the typo.
bool reads_as_number(std::string_view text)
{
    if (text.starts_with('-'))
        text.remove_prefix(1);
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<Hearing> way_of(std::string_view way)
{
    static constexpr std::pair<std::string_view, Hearing> ways[] = {{"bpf", Hearing::programs},
        {"events", Hearing::events}, {"pidfds", Hearing::pidfds}, {"looks", Hearing::looks}};
    const auto* found = std::ranges::find(ways, way, &std::pair<std::string_view, Hearing>::first);
    if (found == std::end(ways))
        return std::nullopt;
    return found->second;
}

// A ring buffer's size as the kernel takes it: whole pages, a power of two.
std::optional<int> ring_kib_of(std::string_view value)
{
    int kib = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), kib);
    if (value.empty() || error != std::errc() || end != value.data() + value.size() || kib < 4 || kib > 65536 ||
        (kib & (kib - 1)) != 0)
        return std::nullopt;
    return kib;
}

// --hear or --ring-buffer: the message of a value that is not one, else empty.
std::string set_hearing(Options& options, int option, std::string_view value, bool& hear)
{
    if (option == 'R') {
        const std::optional<int> kib = ring_kib_of(value);
        options.ring_kib = kib.value_or(options.ring_kib);
        return kib ? ""
                   : "invalid ring buffer size '" + std::string(value) + "': give a power of two from 4 to 65536 KiB";
    }
    const std::optional<Hearing> way = way_of(value);
    options.hear = way.value_or(options.hear);
    hear = true;
    return way ? "" : "invalid way '" + std::string(value) + "': give bpf, events, pidfds or looks";
}

// The words after the options: the program of --run, the log of --draw,
// or the targets.
Command with_operands(Options options, char** first, char** last)
{
    if (options.run && options.draw)
        return UsageError{"options '--run' and '--draw' do not go together"};
    // A trace sees every step without looking: there is nothing to poll.
    if (options.run && options.poll)
        return UsageError{"options '--run' and '--poll' do not go together"};
    if (options.poll)
        options.hear = Hearing::looks;
    if (options.run) {
        options.command.assign(first, last);
        if (options.command.empty())
            return UsageError{"missing program to run"};
        return options;
    }
    if (!options.output.empty())
        return UsageError{"option '--output' goes with '--run'"};
    if (options.every_event && !options.draw)
        return UsageError{"option '--every-event' goes with '--draw'"};
    if (options.draw) {
        if (last - first > 1)
            return UsageError{"extra operand '" + std::string(first[1]) + "'"};
        options.log_file = first < last ? *first : "-";
        return options;
    }
    for (char** operand = first; operand < last; ++operand) {
        Target target = parse_target(*operand);
        if (std::holds_alternative<std::string>(target.what) && reads_as_number(*operand))
            return UsageError{"invalid PID '" + std::string(*operand) + "': give a whole number from 1 to 2147483647"};
        options.targets.push_back(std::move(target));
    }
    if (options.targets.empty())
        return UsageError{"missing target: give a PID or a program name"};
    return options;
}

} // namespace

Command parse_options(int argc, char** argv)
{
    static const option long_options[] = {
        {"log", no_argument, nullptr, 'l'},
        {"interval", required_argument, nullptr, 'i'},
        {"poll", no_argument, nullptr, 'p'},
        {"hear", required_argument, nullptr, 'H'},
        {"ring-buffer", required_argument, nullptr, 'R'},
        {"run", no_argument, nullptr, 'r'},
        {"output", required_argument, nullptr, 'o'},
        {"draw", no_argument, nullptr, 'd'},
        {"every-event", no_argument, nullptr, 'e'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    Options options;
    bool hear = false;
    optind = 0; // parse anew each call
    opterr = 0; // the messages are ours, on one line
    for (;;) {
        const int option = getopt_long(argc, argv, "+:li:pH:ro:dehV", long_options, nullptr);
        if (option == -1)
            break;
        // The word that held the option just read.
        const std::string_view given = argv[optind - 1];
        const bool long_option = given.starts_with("--");
        switch (option) {
        case 'l':
            options.log = true;
            break;
        case 'i': {
            const std::string_view value = optarg;
            int ms = 0;
            const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), ms);
            if (value.empty() || error != std::errc() || end != value.data() + value.size() || ms < 1 || ms > 10000)
                return UsageError{"invalid interval '" + std::string(value) +
                    "': give a whole number of milliseconds from 1 to 10000"};
            options.interval = ms;
            break;
        }
        case 'p':
            options.poll = true;
            break;
        case 'H':
        case 'R':
            if (std::string error = set_hearing(options, option, optarg, hear); !error.empty())
                return UsageError{std::move(error)};
            break;
        case 'r':
            options.run = true;
            break;
        case 'o':
            options.output = optarg;
            break;
        case 'd':
            options.draw = true;
            break;
        case 'e':
            options.every_event = true;
            break;
        case 'h':
            return ShowHelp{};
        case 'V':
            return ShowVersion{};
        case ':':
            if (long_option)
                return UsageError{"option '" + std::string(given) + "' requires an argument"};
            return UsageError{"option requires an argument -- '" + std::string(1, static_cast<char>(optopt)) + "'"};
        default:
            if (!long_option)
                return UsageError{"invalid option -- '" + std::string(1, static_cast<char>(optopt)) + "'"};
            if (optopt != 0)
                return UsageError{
                    "option '" + std::string(given.substr(0, given.find('='))) + "' doesn't allow an argument"};
            return UsageError{"unrecognized option '" + std::string(given) + "'"};
        }
    }
    // A trace hears every step itself.
    if (options.run && hear)
        return UsageError{"options '--run' and '--hear' do not go together"};
    return with_operands(std::move(options), argv + optind, argv + argc);
}

} // namespace procwatch
