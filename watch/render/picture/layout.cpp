// SPDX-License-Identifier: MIT
#include "layout.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "language.h"
#include "passes.h"
#include "spoken.h"

namespace procwatch {

namespace {

// Lanes handed out lowest free first, so that the picture is as wide as
// the most processes alive at once.
class Lanes {
public:
    int take()
    {
        if (free_.empty())
            return count_++;
        const int lane = *free_.begin();
        free_.erase(free_.begin());
        return lane;
    }
    void give(int lane) { free_.insert(lane); }
    bool is_free(int lane) const { return free_.contains(lane); }
    int count() const { return count_; }

private:
    std::set<int> free_;
    int count_ = 0;
};

struct Life {
    int lane = 0;
    std::size_t begun = 0;             // the row of its head
    std::optional<std::size_t> zombie; // from this row on it has ended and waits to be collected
    pid_t parent = 0;
    bool told = false; // a note on its lane says why it goes on untold
};

struct Fork {
    std::size_t row = 0;
    int lane = 0; // the parent's, or the collected child's
};

// The same moment: the same TIME in the log, which reads back into the same number.
bool same_time(const Event& one, const Event& other)
{
    return !(one.time < other.time) && !(other.time < one.time);
}

// The processes whose lanes are open. A life's end becomes its lane's
// segments, running and then, from its exit on, zombie.
class Lives {
public:
    // cut: the picture ends before the log does.
    Lives(Layout& layout, const std::vector<Event>& events, bool cut) : layout_(layout), events_(events), cut_(cut) {}
    // A life on the lowest free lane, headed at row.
    Life& begin(pid_t pid, std::size_t row, const std::string& command)
    {
        Life& born = open_[pid];
        born.lane = lanes_.take();
        born.begun = row;
        if (born.lane >= most_lanes && layout_.crowded == 0)
            layout_.crowded = row;
        layout_.marks.push_back({MarkKind::head, born.lane, row, shortened(command), row});
        return born;
    }
    Life* find(pid_t pid)
    {
        const auto found = open_.find(pid);
        return found == open_.end() ? nullptr : &found->second;
    }
    // Open, the lane goes on past row, for the reason why.
    void end(pid_t pid, std::size_t row, const std::optional<std::string>& open = std::nullopt);
    // What still lives when the log ends goes on past its last row.
    void end_all(std::size_t last_row)
    {
        std::vector<std::pair<pid_t, std::string>> whys; // before any parent's lane ends
        for (const auto& [pid, life] : open_)
            whys.emplace_back(pid, why(life));
        for (const auto& [pid, reason] : whys)
            end(pid, last_row, reason);
    }
    bool is_free(int lane) const { return lanes_.is_free(lane); }
    int lanes() const { return lanes_.count(); }

private:
    // Why a lane the log leaves open goes on.
    std::string why(const Life& life) const;

    Layout& layout_;
    const std::vector<Event>& events_;
    bool cut_;
    Lanes lanes_;
    std::map<pid_t, Life> open_;
};

void Lives::end(pid_t pid, std::size_t row, const std::optional<std::string>& open)
{
    const Life ended = open_.at(pid);
    open_.erase(pid);
    lanes_.give(ended.lane);
    const std::size_t zombie = ended.zombie.value_or(row);
    const std::string reason = open.value_or("");
    if (zombie > ended.begun || !ended.zombie)
        layout_.segments.push_back({ended.lane, ended.begun, zombie, Style::running, open.has_value() && !ended.zombie,
            ended.zombie ? "" : reason});
    if (ended.zombie) {
        const bool at_once = !open && same_time(events_[zombie], events_[row]);
        layout_.segments.push_back(
            {ended.lane, zombie, row, at_once ? Style::reaped : Style::zombie, open.has_value(), reason});
    }
}

std::string Lives::why(const Life& life) const
{
    if (life.told)
        return "";
    if (cut_)
        return _("goes on after the rows drawn");
    if (!life.zombie)
        return _("still there when the log ends");
    return open_.contains(life.parent) ? _("still a zombie when the log ends") : _("collected outside the trace");
}

// The number after words in details: "child 4712", "collected 4712, ...".
std::optional<pid_t> number_after(std::string_view text, std::string_view words)
{
    const auto at = text.find(words);
    if (at == std::string_view::npos)
        return std::nullopt;
    text.remove_prefix(at + words.size());
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (error != std::errc() || end == text.data())
        return std::nullopt;
    return pid;
}

// The log's "->" as an arrow, for a label.
std::string with_arrows(std::string_view text)
{
    std::string result;
    for (auto at = text.find("->"); at != std::string_view::npos; at = text.find("->")) {
        result.append(text.substr(0, at)).append("\u2192");
        text.remove_prefix(at + 2);
    }
    return result.append(text);
}

// The word of the state after a change: "S (sleeping) -> Z (zombie)" gives "zombie".
std::string new_state(std::string_view details)
{
    const auto after = details.rfind("-> ");
    std::string_view state = after == std::string_view::npos ? details : details.substr(after + 3);
    const auto open = state.find('(');
    if (open == std::string_view::npos || !state.ends_with(')'))
        return std::string(state);
    return gettext(std::string(state.substr(open + 1, state.size() - open - 2)).c_str());
}

// Disposition changes as one note: the signals that change alike before
// their change, "SIGINT, SIGQUIT caught → default", each other way of
// changing after a "; ", in the order of the log.
std::string folded_changes(const std::vector<const Event*>& changes)
{
    std::vector<std::pair<std::string, std::string>> ways; // the change, and the signals that change so
    for (const Event* changed : changes) {
        const std::string_view details = changed->details;
        const auto blank = details.find(' ');
        const std::string signal(details.substr(0, blank));
        const std::string change =
            blank == std::string_view::npos ? "" : with_arrows(spoken_details(details.substr(blank + 1)));
        const auto way = std::ranges::find(ways, change, &std::pair<std::string, std::string>::first);
        if (way == ways.end())
            ways.emplace_back(change, signal);
        else
            way->second.append(", ").append(signal);
    }
    std::string text;
    for (const auto& [change, signals] : ways) {
        text.append(text.empty() ? "" : "; ").append(signals);
        if (!change.empty())
            text.append(" ").append(change);
    }
    return text;
}

// A wait's label names the child and what its status says: "collected
// 4712, status 0x0200, exit code 2" is "collected 4712: exit code 2".
std::string wait_label(const std::string& details)
{
    const auto comma = details.find(", ");
    if (comma == std::string::npos)
        return spoken_details(details);
    std::string_view status = std::string_view(details).substr(comma + 2);
    if (const auto next = status.find(", "); status.starts_with("status ") && next != std::string_view::npos)
        status.remove_prefix(next + 2);
    return spoken_details(std::string_view(details).substr(0, comma)).append(": ").append(spoken_details(status));
}

// The mark of an event that only marks its own lane, and its label.
std::pair<MarkKind, std::string> mark_of(const Event& event)
{
    switch (event.kind) {
    case Kind::exec:
        return {
            MarkKind::exec, names_no_program(event) ? _("exec (unknown program)") : "exec " + shortened(event.command)};
    case Kind::state:
        return {MarkKind::state, new_state(event.details)};
    case Kind::signal:
        return {MarkKind::disposition, folded_changes({&event})};
    case Kind::received:
        return {MarkKind::received, spoken_details(event)};
    case Kind::exit:
        return {MarkKind::exit,
            spoken_details(event.details.starts_with("code ") ? "exit " + event.details : event.details)};
    case Kind::unwatched:
        // Why the lane stays open: the process ran on, untold.
        return {MarkKind::note, filled(_("unwatched %s"), {spoken_details(event)})};
    default:
        return {MarkKind::note, spoken_details(event)};
    }
}

// The arrows that one process's event draws to another's lane: a fork's
// into its child's head, a wait's from the child it collects; and what
// each keeps until the child's own event comes.
class Family {
public:
    Family(Layout& layout, const std::vector<Event>& events, Lives& lives)
        : layout_(layout), events_(events), lives_(lives)
    {
    }
    // A fork at row on lane: false when it names no child.
    bool forks(std::size_t row, int lane)
    {
        const auto child = number_after(events_[row].details, "child ");
        if (child)
            forks_[*child] = {{row, lane}, events_[row].pid};
        return child.has_value();
    }
    // A life begun at row, and the fork arrow into its head.
    void born(std::size_t row, Life& born);
    // A wait at row on lane: false when it collected no child of the picture.
    bool waits(std::size_t row, int lane);
    // A gone at row: true when it is a collected child's, whose lane ended at the wait.
    bool gone(std::size_t row);
    // A PID that begins a life again is no collected child's any more.
    void renewed(pid_t pid) { collected_.erase(pid); }
    // The forks whose child never came, as notes on the forking lane.
    void unfollowed()
    {
        for (const auto& [child, fork] : forks_)
            layout_.marks.push_back({MarkKind::note, fork.first.lane, fork.first.row,
                "fork " + filled(_("child %s"), {std::to_string(child)}), fork.first.row});
    }

private:
    Layout& layout_;
    const std::vector<Event>& events_;
    Lives& lives_;
    std::map<pid_t, Fork> collected_; // the wait's row and the lane a collected process had, until its gone
    std::map<pid_t, std::pair<Fork, pid_t>> forks_; // children told of by a fork, and their parent, until their new
};

void Family::born(std::size_t row, Life& born)
{
    const Event& event = events_[row];
    const auto parent = number_after(event.details, "parent ");
    born.parent = parent.value_or(0);
    if (const auto found = forks_.find(event.pid); found != forks_.end()) {
        const auto& [fork, forker] = found->second;
        layout_.arrows.push_back({ArrowKind::fork, fork.lane, fork.row, born.lane, row, "fork", fork.row});
        born.parent = forker;
        forks_.erase(found);
        return;
    }
    // Without a trace, a new process's parent stands for its fork.
    if (const Life* forker = parent ? lives_.find(*parent) : nullptr; event.kind == Kind::created && forker != nullptr)
        layout_.arrows.push_back({ArrowKind::fork, forker->lane, row, born.lane, row, "fork", row});
}

bool Family::waits(std::size_t row, int lane)
{
    const Event& event = events_[row];
    const auto child = number_after(event.details, "collected ");
    const Life* collected = child && *child != event.pid ? lives_.find(*child) : nullptr;
    if (collected == nullptr)
        return false;
    const int from = collected->lane;
    layout_.arrows.push_back({ArrowKind::wait, from, row, lane, row, wait_label(event.details), row});
    lives_.end(*child, row);
    collected_[*child] = {row, from};
    return true;
}

bool Family::gone(std::size_t row)
{
    const pid_t pid = events_[row].pid;
    // Collected: its lane ended at the wait, and its gone ends it there,
    // unlabelled, while no other process has taken the lane.
    const auto collected = collected_.find(pid);
    if (collected == collected_.end() || lives_.find(pid) != nullptr)
        return false;
    if (const Fork wait = collected->second; lives_.is_free(wait.lane))
        layout_.marks.push_back({MarkKind::gone, wait.lane, wait.row, "", row});
    collected_.erase(collected);
    return true;
}

class Planner {
public:
    // A plan of the events before the event until.
    Planner(const std::vector<Event>& events, std::size_t until)
        : events_(events), until_(until), lives_(layout_, events, until < events.size()),
          family_(layout_, events, lives_)
    {
    }
    Layout plan();

private:
    void take(std::size_t row);
    void begin(std::size_t row);
    // The open life of the row's process; one begun at this row when it has
    // none, for a log that starts after the process did.
    Life& life(std::size_t row);
    void mark(MarkKind kind, int lane, std::size_t row, std::string text);
    void on_parent(std::size_t row);
    void on_gone(std::size_t row);
    // The note of a process's disposition changes, told once no more follow.
    void close_changes(pid_t pid);

    const std::vector<Event>& events_;
    std::size_t until_;
    Layout layout_;
    Lives lives_;
    Family family_;
    // The note of each process whose latest events are disposition changes, and those changes.
    std::map<pid_t, std::pair<std::size_t, std::vector<const Event*>>> changing_;
    std::vector<bool> folded_ = std::vector<bool>(until_); // the changes told by an earlier one's note
};

void Planner::mark(MarkKind kind, int lane, std::size_t row, std::string text)
{
    layout_.marks.push_back({kind, lane, row, std::move(text), row});
}

void Planner::close_changes(pid_t pid)
{
    if (const auto open = changing_.find(pid); open != changing_.end()) {
        layout_.marks[open->second.first].text = folded_changes(open->second.second);
        changing_.erase(open);
    }
}

void Planner::begin(std::size_t row)
{
    const Event& event = events_[row];
    if (lives_.find(event.pid) != nullptr)
        lives_.end(event.pid, row); // its gone was not told: the PID is another process's now
    family_.renewed(event.pid);
    Life& born = lives_.begin(event.pid, row, event.command);
    if (event.details.find("state Z ") != std::string::npos)
        born.zombie = row;
    family_.born(row, born);
}

Life& Planner::life(std::size_t row)
{
    const Event& event = events_[row];
    if (lives_.find(event.pid) == nullptr) {
        family_.renewed(event.pid);
        return lives_.begin(event.pid, row, event.command);
    }
    return *lives_.find(event.pid);
}

void Planner::on_parent(std::size_t row)
{
    const Event& event = events_[row];
    Life& adopted = life(row);
    const int lane = adopted.lane;
    const auto adopter = number_after(event.details, "-> ");
    adopted.parent = adopter.value_or(0);
    const Life* parent = adopter && *adopter != event.pid ? lives_.find(*adopter) : nullptr;
    if (parent != nullptr)
        layout_.arrows.push_back({ArrowKind::adoption, lane, row, parent->lane, row, _("adopted"), row});
    else
        mark(MarkKind::adopted, lane, row,
            adopter ? filled(_("adopted by %s"), {std::to_string(*adopter)}) : spoken_details(event));
}

void Planner::on_gone(std::size_t row)
{
    if (family_.gone(row))
        return;
    mark(MarkKind::gone, life(row).lane, row, std::string(spoken(Kind::gone)));
    lives_.end(events_[row].pid, row);
}

void Planner::take(std::size_t row)
{
    const Event& event = events_[row];
    if (event.kind != Kind::signal)
        close_changes(event.pid);
    switch (event.kind) {
    case Kind::seen:
    case Kind::created:
        begin(row);
        break;
    case Kind::parent:
        on_parent(row);
        break;
    case Kind::fork:
        if (const int lane = life(row).lane; !family_.forks(row, lane))
            mark(MarkKind::note, lane, row, "fork " + spoken_details(event));
        break;
    case Kind::wait:
        if (const int lane = life(row).lane; !family_.waits(row, lane))
            mark(MarkKind::note, lane, row, spoken_details(event));
        break;
    case Kind::gone:
        on_gone(row);
        break;
    case Kind::signal:
        // Changes that follow each other, whatever other processes did
        // meanwhile, are one note: a shell resetting its handlers.
        if (const auto open = changing_.find(event.pid); open != changing_.end()) {
            ++layout_.marks[open->second.first].told;
            open->second.second.push_back(&event);
            folded_[row] = true;
            break;
        }
        [[fallthrough]];
    default: {
        Life& marked = life(row);
        // An exit, or a look that finds it a zombie, starts the zombie period.
        if ((event.kind == Kind::exit || (event.kind == Kind::state && event.details.ends_with("Z (zombie)"))) &&
            !marked.zombie)
            marked.zombie = row;
        if (event.kind == Kind::unwatched)
            marked.told = true;
        auto [kind, text] = mark_of(event);
        mark(kind, marked.lane, row, std::move(text));
        if (event.kind == Kind::signal)
            changing_[event.pid] = {layout_.marks.size() - 1, {&event}};
    }
    }
}

// Where the marks and arrows of one event lie across the lanes, in halves
// of a lane: a lane's line at twice its number, its labels in the half to
// its right; a head reaches into the halves on both sides, an arrow over
// the lanes between its ends.
using Span = std::pair<int, int>;

std::vector<std::vector<Span>> spans_of(const Layout& layout, std::size_t events)
{
    std::vector<std::vector<Span>> spans(events);
    for (const Mark& mark : layout.marks)
        spans[mark.row].emplace_back(2 * mark.lane - (mark.kind == MarkKind::head ? 1 : 0), 2 * mark.lane + 1);
    for (const Arrow& arrow : layout.arrows)
        spans[arrow.from_row].emplace_back(
            2 * std::min(arrow.from_lane, arrow.to_lane), 2 * std::max(arrow.from_lane, arrow.to_lane));
    return spans;
}

// From a row for each event to a row for each moment: an event joins the
// row above when it happened at the same time and nothing of it meets
// what the row holds, so that a lane never has two marks in one row; an
// event folded into another's mark joins it always.
void share_rows(Layout& layout, const std::vector<Event>& events, std::size_t until, const std::vector<bool>& folded)
{
    const auto spans = spans_of(layout, until);
    std::vector<std::size_t> row_of(until);
    std::vector<Span> taken;
    for (std::size_t event = 0; event < until; ++event) {
        const bool meets = std::ranges::any_of(spans[event], [&](const Span& span) {
            return std::ranges::any_of(
                taken, [&](const Span& other) { return span.first <= other.second && other.first <= span.second; });
        });
        // A change folded into a note stays in the row above, whenever it came.
        if (layout.firsts.empty() || meets ||
            (!folded[event] && !same_time(events[layout.firsts.back()], events[event]))) {
            if (!layout.firsts.empty() && events[event].time - events[layout.firsts.back()].time >= long_gap)
                layout.gaps.push_back(events[event].time - events[layout.firsts.back()].time);
            else
                layout.gaps.push_back(0);
            layout.firsts.push_back(event);
            taken.clear();
        }
        taken.insert(taken.end(), spans[event].begin(), spans[event].end());
        row_of[event] = layout.firsts.size() - 1;
    }
    layout.rows = layout.firsts.size();
    for (Mark& mark : layout.marks)
        mark.row = row_of[mark.row];
    for (Segment& segment : layout.segments) {
        segment.from = row_of[segment.from];
        segment.to = row_of[segment.to];
    }
    for (Arrow& arrow : layout.arrows) {
        arrow.from_row = row_of[arrow.from_row];
        arrow.to_row = row_of[arrow.to_row];
    }
}

Layout Planner::plan()
{
    for (std::size_t row = 0; row < until_; ++row)
        take(row);
    while (!changing_.empty())
        close_changes(changing_.begin()->first);
    // Cut off: what still lives goes on past the last row.
    lives_.end_all(until_ - 1);
    family_.unfollowed();
    std::ranges::stable_sort(layout_.marks, {}, &Mark::row);
    std::ranges::stable_sort(layout_.arrows, {}, &Arrow::event);
    layout_.lanes = lives_.lanes();
    share_rows(layout_, events_, until_, folded_);
    return std::move(layout_);
}

// The layout of events, cut after the rows a picture holds, what is not
// drawn told by the event in the log that index gives for an event's.
Layout drawable(const std::vector<Event>& events, const std::function<std::size_t(std::size_t)>& index)
{
    Layout layout = Planner(events, events.size()).plan();
    std::size_t until = layout.crowded == 0 ? events.size() : layout.crowded;
    std::size_t rows = 0;
    for (std::size_t row = 0; row < layout.rows && layout.firsts[row] < until; ++row) {
        rows += layout.gaps[row] > 0 ? 2U : 1U;
        if (rows > most_rows)
            until = layout.firsts[row];
    }
    if (until < events.size()) {
        layout = Planner(events, until).plan();
        layout.resume = index(until);
        layout.not_drawn = index(events.size() - 1) + 1 - layout.resume;
    }
    return layout;
}

} // namespace

Layout lay_out(const std::vector<Event>& events, bool every_event)
{
    const std::vector<Passes> runs = every_event ? std::vector<Passes>() : identical_passes(events);
    if (runs.empty())
        return drawable(events, [](std::size_t event) { return event; });
    // The log without the passes that repeat the first of their run, and
    // where each event it keeps was.
    std::vector<Event> kept;
    std::vector<std::size_t> was;
    std::size_t next = 0;
    for (const Passes& run : runs) {
        for (; next < run.first + run.length; ++next) {
            kept.push_back(events[next]);
            was.push_back(next);
        }
        next = run.first + run.count * run.length;
    }
    for (; next < events.size(); ++next) {
        kept.push_back(events[next]);
        was.push_back(next);
    }
    Layout layout = drawable(kept, [&](std::size_t event) { return was[event]; });
    const auto row_of = [&](std::size_t event) {
        return static_cast<std::size_t>(std::ranges::upper_bound(layout.firsts, event) - layout.firsts.begin()) - 1;
    };
    const auto drawn = layout.not_drawn == 0
        ? kept.size()
        : static_cast<std::size_t>(std::ranges::lower_bound(was, layout.resume) - was.begin());
    std::size_t dropped = 0;
    for (const Passes& run : runs) {
        const std::size_t first = run.first - dropped;
        if (first + run.length > drawn)
            break;
        layout.repeats.push_back({row_of(first), row_of(first + run.length - 1), run.count, run.first,
            run.first + run.count * run.length - 1});
        dropped += (run.count - 1) * run.length;
    }
    for (Mark& mark : layout.marks)
        mark.event = was[mark.event];
    for (Arrow& arrow : layout.arrows)
        arrow.event = was[arrow.event];
    std::ranges::transform(layout.firsts, layout.firsts.begin(), [&](std::size_t first) { return was[first]; });
    return layout;
}

std::string shortened(std::string_view command)
{
    // A character begins at any byte but a UTF-8 continuation byte.
    const auto begins = [&](std::size_t at) { return (static_cast<unsigned char>(command[at]) & 0xc0) != 0x80; };
    std::size_t characters = 0;
    std::size_t cut = command.size();
    for (std::size_t at = 0; at < command.size(); ++at)
        if (begins(at) && characters++ == longest_name - 1)
            cut = at;
    if (characters <= longest_name)
        return std::string(command);
    return std::string(command.substr(0, cut)).append("\u2026");
}

std::string duration_text(double seconds)
{
    char text[32];
    if (seconds < 9.95)
        std::snprintf(text, sizeof text, "%.1f s", seconds);
    else if (seconds < 119.5)
        std::snprintf(text, sizeof text, "%.0f s", seconds);
    else if (seconds < 7170)
        std::snprintf(text, sizeof text, "%.0f min", seconds / 60);
    else
        std::snprintf(text, sizeof text, "%.1f h", seconds / 3600);
    return text;
}

std::string gap_text(double seconds)
{
    return filled(_("%s later"), {duration_text(seconds)});
}

} // namespace procwatch
