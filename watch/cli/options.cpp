// SPDX-License-Identifier: MIT
#include "options.h"

#include <getopt.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "language.h"

namespace procwatch {

// Looked up where it is shown, after the locale is taken.
const char* const usage_text = N_(R"(Usage: procwatch [OPTION]... TARGET...
  or:  procwatch --run [OPTION]... PROGRAM [ARG]...
  or:  procwatch --attach=PID [--output=FILE]
  or:  procwatch --draw [--every-event] [--slides=PREFIX] [FILE]
  or:  procwatch --view FILE
Follow processes and their descendants, and show what happens to them:
their states, their parents and how they handle each signal. With --run,
start PROGRAM and tell every fork, exec, signal, exit and wait of it and of
every process it creates; with --attach, the same of a process that runs
already. With --draw, draw such a log as a picture; with --view, show it
on the live screen as it is written.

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
                       told; not with --run or --attach
  -H, --hear=WAY       hear of what happens this way, or the next one down
                       where the kernel refuses it: bpf (kernel programs,
                       as root: every fork, exec, signal, wait and exit as
                       it happens), events (the process-events connector,
                       as root: forks, execs and exits), pidfds (each exit)
                       or looks (as --poll); not with --run or --attach
      --ring-buffer=KIB
                       the kernel programs' ring buffer: a power of two
                       from 4 to 65536 KiB (default 4096)
  -r, --run            start PROGRAM on this terminal and trace it; the log
                       lines go to standard error
  -a, --attach=PID     trace the process PID that runs already, its threads
                       and every process it makes from now on, as --run
                       does: on a terminal the live screen, else (or with
                       --log) log lines on standard output; q or Ctrl-C
                       lets go of them, and they go on as before
  -o, --output=FILE    with --run or --attach: write the log lines to FILE
  -d, --draw           read the log in FILE (standard input without FILE or
                       with -) and write it as an SVG picture to standard
                       output: time downwards, a lane for each process
                       until it is collected or gone, then taken by the next
                       new one
  -e, --every-event    with --draw: draw each of a run of identical passes,
                       not one for them all
  -s, --slides=PREFIX  with --draw: write the picture as slides, PREFIX-1.svg,
                       PREFIX-2.svg, ..., each 16:9 or flatter when shown
                       1400 pixels wide, cut between rows
  -v, --view           show the log in FILE (standard input with -) on the
                       live screen, following it as it grows, as tail -f
                       does; a finished log is shown to its end and held
                       until q; a pipe is read until its writer closes it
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
With --attach: 0 when every traced process has ended or procwatch let go of
them, 125 when the log lines could not be written; when it cannot trace
PID: 3 when there is no such process or it has ended, 4 when it is not
allowed, 5 when another tracer has it, 6 for a kernel thread, 7 for
procwatch itself or a process it runs under, 1 for any other failure.
With --draw: 0 when the picture is written, 1 when the log cannot be read,
holds a line that is not a log line, or the output fails.
With --view: 0 when you quit the screen, 1 when standard output is not a
terminal, the log cannot be read, or it holds a line that is not a log line.
)");

namespace {

// Digits, after a minus at most: a PID was meant, whether or not it is one.
// No process has PID 0, and a name of that kind would only hide the typo.
bool reads_as_number(std::string_view text)
{
    // A lone "-" is empty after this and counts as a name, while "-5" still counts as a number.
    // Since getopt reads a leading minus as an option, such a word reaches this check only after
    // "--" or behind another operand.
    if (text.starts_with('-'))
        text.remove_prefix(1);
    // The whole rest must be digits, so "12a" and "1-2" stay names and may be waited for.
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// --view: one log, and nothing that follows processes or writes lines.
Command view_operands(Options options, char** first, char** last)
{
    // --attach is not tested here, because with_operands hands it to attached() before it looks at
    // --view. The pair --run and --draw has been refused there as well, so at most one of the two
    // is set and the message can name it.
    if (options.run || options.draw)
        return UsageError{
            filled(_("options '%s' and '%s' do not go together"), {"--view", options.run ? "--run" : "--draw"})};
    // A log told its story already: nothing to look at, no lines to write.
    if (options.log || options.poll)
        return UsageError{filled(_("option '%s' does not go with '%s'"), {options.log ? "--log" : "--poll", "--view"})};
    if (!options.output.empty())
        return UsageError{_("option '--output' goes with '--run' or '--attach'")};
    if (options.every_event)
        return UsageError{_("option '--every-event' goes with '--draw'")};
    if (!options.slides.empty())
        return UsageError{_("option '--slides' goes with '--draw'")};
    // Unlike --draw, which falls back to standard input, --view wants its log named.
    if (first == last)
        return UsageError{_("missing log to view: give its FILE, or - for standard input")};
    if (last - first > 1)
        return UsageError{filled(_("extra operand '%s'"), {first[1]})};
    // "-" is stored as it stands; reading it as standard input is left to whoever opens the log.
    options.log_file = *first;
    return options;
}

// --attach takes no operand: it traces one process, with what it makes.
Command attached(Options options, char** first, char** last)
{
    // The first pair that is set decides the message, so with both --run and --view given, --run
    // is the one named. --log and --output are let through: procwatch_main uses them to choose
    // between the live screen and plain log lines.
    for (const auto& [given, name] :
        {std::pair{options.run, "--run"}, {options.draw, "--draw"}, {options.poll, "--poll"}, {options.view, "--view"}})
        if (given)
            return UsageError{filled(_("options '%s' and '%s' do not go together"), {"--attach", name})};
    if (!options.slides.empty())
        return UsageError{_("option '--slides' goes with '--draw'")};
    if (first < last)
        return UsageError{filled(_("extra operand '%s'"), {*first})};
    return options;
}

// The match is exact and case-sensitive: "bpf" gives Hearing::programs, while "BPF", "look" or an
// empty word give none.
std::optional<Hearing> way_of(std::string_view way)
{
    static constexpr std::pair<std::string_view, Hearing> ways[] = {{"bpf", Hearing::programs},
        {"events", Hearing::events}, {"pidfds", Hearing::pidfds}, {"looks", Hearing::looks}};
    // The projection compares the first of each pair, so the search returns a pointer to the whole
    // entry, or the end of the table when nothing matches.
    const auto* found = std::ranges::find(ways, way, &std::pair<std::string_view, Hearing>::first);
    if (found == std::end(ways))
        return std::nullopt;
    return found->second;
}

// A whole number from low to high, or none.
std::optional<int> number_of(std::string_view value, int low, int high)
{
    int number = 0;
    // from_chars takes no leading blank or plus sign and ignores the locale. It does take a minus,
    // but the callers all pass a low of 1 or more, so a negative number fails the range test
    // below.
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
    // The end test refuses trailing text: "100ms" parses as 100 but stops at the "m". A number too
    // big for an int comes back as an error, not as a wrapped value, so the range test never sees
    // a false one.
    if (value.empty() || error != std::errc() || end != value.data() + value.size() || number < low || number > high)
        return std::nullopt;
    return number;
}

// A ring buffer's size as the kernel takes it: whole pages, a power of two.
std::optional<int> ring_kib_of(std::string_view value)
{
    const std::optional<int> kib = number_of(value, 4, 65536);
    // A power of two has a single bit set, and taking one away flips that bit and all below it:
    // 4096 & 4095 is 0, but 6 & 5 is 4, so 6 is refused. Zero would pass this test too; the lower
    // bound of 4 keeps it out.
    if (!kib || (*kib & (*kib - 1)) != 0)
        return std::nullopt;
    return kib;
}

// --hear or --ring-buffer: the message of a value that is not one, else empty.
std::string set_hearing(Options& options, int option, std::string_view value, bool& hear)
{
    // 'R' is the value that the long_options table gives to --ring-buffer. This branch returns
    // without touching hear, so a buffer size by itself does not count as a choice of way.
    if (option == 'R') {
        const std::optional<int> kib = ring_kib_of(value);
        // On a bad value the old size stays, and the message returned below ends the parse anyway.
        options.ring_kib = kib.value_or(options.ring_kib);
        return kib
            ? ""
            : filled(_("invalid ring buffer size '%s': give a power of two from 4 to 65536 KiB"), {std::string(value)});
    }
    const std::optional<Hearing> way = way_of(value);
    options.hear = way.value_or(options.hear);
    // Noted apart from options.hear, whose default is already Hearing::programs: from the field
    // alone, --hear=bpf could not be told from no --hear at all. hearing_refused needs the
    // difference.
    hear = true;
    return way ? "" : filled(_("invalid way '%s': give bpf, events, pidfds or looks"), {std::string(value)});
}

// The words after the options: the program of --run, the log of --draw,
// or the targets.
Command with_operands(Options options, char** first, char** last)
{
    // The order of these tests matters. This pair is refused first; then --attach and --view go to
    // functions that refuse the other modes themselves. What is left below is --run, --draw or the
    // plain follow mode, one at a time.
    if (options.run && options.draw)
        return UsageError{_("options '--run' and '--draw' do not go together")};
    if (options.attach != 0)
        return attached(std::move(options), first, last);
    if (options.view)
        return view_operands(std::move(options), first, last);
    // A trace sees every step without looking: there is nothing to poll.
    if (options.run && options.poll)
        return UsageError{_("options '--run' and '--poll' do not go together")};
    // Done after the whole command line is read, so --poll wins over --hear wherever the two
    // stand: "--poll --hear=bpf" also ends as Hearing::looks.
    if (options.poll)
        options.hear = Hearing::looks;
    if (options.run) {
        // Everything from the first operand on belongs to the program, its own options included.
        // For "procwatch --run ls -l" the command is "ls", "-l", and procwatch's own --log stays
        // off.
        options.command.assign(first, last);
        if (options.command.empty())
            return UsageError{_("missing program to run")};
        return options;
    }
    // --run and --attach, the two modes that take --output, have returned by now, so here it is
    // refused for --draw and for following alike.
    if (!options.output.empty())
        return UsageError{_("option '--output' goes with '--run' or '--attach'")};
    if (options.every_event && !options.draw)
        return UsageError{_("option '--every-event' goes with '--draw'")};
    if (!options.slides.empty() && !options.draw)
        return UsageError{_("option '--slides' goes with '--draw'")};
    if (options.draw) {
        if (last - first > 1)
            return UsageError{filled(_("extra operand '%s'"), {first[1]})};
        // The default is put in as "-", so that no FILE and an explicit "-" are the same to
        // draw_log.
        options.log_file = first < last ? *first : "-";
        return options;
    }
    for (char** operand = first; operand < last; ++operand) {
        Target target = parse_target(*operand);
        // parse_target leaves a word it does not take as a PID as a name. If that name looks like
        // a number, it is refused here; otherwise the follow mode would wait for a command so
        // called. A target given twice is kept twice.
        if (std::holds_alternative<std::string>(target.what) && reads_as_number(*operand))
            return UsageError{filled(_("invalid PID '%s': give a whole number from 1 to 2147483647"), {*operand})};
        options.targets.push_back(std::move(target));
    }
    if (options.targets.empty())
        return UsageError{_("missing target: give a PID or a program name")};
    return options;
}

// An option without a value: false for any other.
bool take_flag(Options& options, int option)
{
    // Pairs each option letter with the Options member it sets. A new flag needs a line here as
    // well as in long_options and the short option string; without it, the letter would go on to
    // take_value with no value to read.
    static constexpr std::pair<int, bool Options::*> flags[] = {{'l', &Options::log}, {'p', &Options::poll},
        {'r', &Options::run}, {'d', &Options::draw}, {'e', &Options::every_event}, {'v', &Options::view}};
    const auto* found = std::ranges::find(flags, option, &std::pair<int, bool Options::*>::first);
    if (found == std::end(flags))
        return false;
    // Setting a flag again changes nothing, so repeated flags are harmless.
    options.*(found->second) = true;
    return true;
}

// An option with its value: the message of a value that is not one, else empty.
std::string take_value(Options& options, int option, std::string_view value, bool& hear)
{
    // A valued option given twice keeps its last value, since each case overwrites the field.
    switch (option) {
    case 'i':
        if (const auto ms = number_of(value, 1, 10000)) {
            options.interval = *ms;
            return {};
        }
        return filled(_("invalid interval '%s': give a whole number of milliseconds from 1 to 10000"), {value});
    case 'a':
        if (const auto pid = number_of(value, 1, std::numeric_limits<int>::max())) {
            options.attach = *pid;
            return {};
        }
        return filled(_("invalid PID '%s': give a whole number from 1 to 2147483647"), {value});
    case 'o':
        options.output = value;
        return {};
    case 's':
        // An empty slides field means that --slides was not given, so an empty prefix would be
        // silently taken for no slides at all.
        if (value.empty())
            return _("option '--slides' requires a PREFIX for the slides' files");
        options.slides = value;
        return {};
    default:
        // 'H' and 'R' end up here: the caller sends no other letters that lack a case above.
        return set_hearing(options, option, value, hear);
    }
}

// What getopt did not take: given is the word that held the option.
std::string not_taken(int option, std::string_view given)
{
    const bool long_option = given.starts_with("--");
    // getopt leaves the offending letter in optopt. It is needed for short options, where the word
    // may hold several letters, as in "-lx".
    const std::string letter(1, static_cast<char>(optopt));
    if (option == ':')
        return long_option ? filled(_("option '%s' requires an argument"), {given})
                           : filled(_("option requires an argument -- '%s'"), {letter});
    if (!long_option)
        return filled(_("invalid option -- '%s'"), {letter});
    // For a known long option given a value it does not take, getopt_long sets optopt to that
    // option's letter; for an unknown one it sets 0. So "--log=x" is reported as "--log", cut at
    // the equals sign, while "--bogus" falls through to the last message.
    if (optopt != 0)
        return filled(_("option '%s' doesn't allow an argument"), {given.substr(0, given.find('='))});
    return filled(_("unrecognized option '%s'"), {given});
}

// A trace hears every step itself, and a log has been heard already.
std::string hearing_refused(const Options& options, bool hear)
{
    if (!hear)
        return {};
    // --poll is not in this list: together with --hear it is accepted, and with_operands settles
    // which one counts.
    for (const auto& [given, name] : {std::pair{options.run, "--run"}, {options.attach != 0, "--attach"},
             {options.view, "--view"}, {options.draw, "--draw"}})
        if (given)
            return filled(_("options '%s' and '%s' do not go together"), {name, "--hear"});
    return {};
}

} // namespace

// Options are taken left to right, and the first bad one, --help or --version ends the parse.
// Whether the options go together is checked only after the loop, so "--run --draw --help" still
// shows the help. The parse works through getopt's global variables, so two calls must not run at
// the same time.
Command parse_options(int argc, char** argv)
{
    // With a null flag pointer getopt_long returns the letter in the last column, so long and
    // short forms share one path. 'R' is absent from the short option string, which leaves
    // --ring-buffer without a short form. The row of zeros marks the end of the table.
    static const option long_options[] = {
        {"log", no_argument, nullptr, 'l'},
        {"interval", required_argument, nullptr, 'i'},
        {"poll", no_argument, nullptr, 'p'},
        {"hear", required_argument, nullptr, 'H'},
        {"ring-buffer", required_argument, nullptr, 'R'},
        {"run", no_argument, nullptr, 'r'},
        {"attach", required_argument, nullptr, 'a'},
        {"output", required_argument, nullptr, 'o'},
        {"draw", no_argument, nullptr, 'd'},
        {"every-event", no_argument, nullptr, 'e'},
        {"slides", required_argument, nullptr, 's'},
        {"view", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    Options options;
    bool hear = false;
    optind = 0; // parse anew each call
    opterr = 0; // the messages are ours, on one line
    for (;;) {
        // The leading "+" stops at the first operand instead of moving later options forward,
        // which keeps the options of --run's PROGRAM out of this loop. The ":" after it makes a
        // missing value come back as ':' rather than '?', so that not_taken can tell the two
        // apart.
        const int option = getopt_long(argc, argv, "+:li:pH:ra:o:des:vhV", long_options, nullptr);
        if (option == -1)
            break;
        if (take_flag(options, option))
            continue;
        // What passes this test requires an argument in both option tables, so optarg is not null
        // when it becomes a string_view.
        if (option != 'h' && option != 'V' && option != ':' && option != '?') {
            if (std::string error = take_value(options, option, optarg, hear); !error.empty())
                return UsageError{std::move(error)};
            continue;
        }
        if (option == 'h')
            return ShowHelp{};
        if (option == 'V')
            return ShowVersion{};
        return UsageError{not_taken(option, argv[optind - 1])};
    }
    if (std::string error = hearing_refused(options, hear); !error.empty())
        return UsageError{std::move(error)};
    // optind now stands at the first word that is not an option, past a "--" if there was one.
    // With no operands both pointers are equal, and each mode decides what that means.
    return with_operands(std::move(options), argv + optind, argv + argc);
}

} // namespace procwatch
