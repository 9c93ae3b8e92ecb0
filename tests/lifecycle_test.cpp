// SPDX-License-Identifier: MIT
// tower, orphan and zombie as a user meets them: the lines on a pipe or in a
// file, the parent IDs they name, and the process states /proc shows.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "session.h"

using namespace session;

namespace {

using clock = std::chrono::steady_clock;

const std::string no_child = "Elternprozess erzeugte Kindprozess PID -1\n"
                             "Fehler, es konnte kein Kindprozess erzeugt werden.\n";

// The child's PID as the parent's first line names it; -1 when it is missing.
pid_t announced_child(const std::string& output)
{
    std::smatch match;
    const std::regex line("Elternprozess erzeugte Kindprozess PID (-?[0-9]+)\n");
    return std::regex_search(output, match, line) ? std::stoi(match[1]) : -1;
}

std::string tower_work()
{
    std::string work = "Kind arbeitet jetzt!!! Es baut einen Turm\n"
                       "Klotz Nr. 1 auf Boden gestellt\n";
    for (int block = 2; block <= 10; ++block)
        work += "Klotz Nr. " + std::to_string(block) + " auf Klotz Nr " + std::to_string(block - 1) + " gestellt\n ";
    return work;
}

// The whole output of one tower run whose parent is tower and whose child is child.
void expect_tower_output(const std::string& output, pid_t tower, pid_t child)
{
    const std::string parent_line = "Elternprozess erzeugte Kindprozess PID " + std::to_string(child) + "\n";
    const std::string child_line = "Ich bin das Kind. Elterprozess PPID ist " + std::to_string(tower) + "\n";
    const std::string report = "Kindprozess mit 0 beendet\n";
    // The scheduler decides where the parent's line falls among the child's
    // two pieces of output, the first line and, at its exit, the rest; a
    // parent that runs late may even come after the whole tower.
    EXPECT_TRUE(output == parent_line + child_line + tower_work() + report ||
        output == child_line + parent_line + tower_work() + report ||
        output == child_line + tower_work() + parent_line + report)
        << output;
}

TEST(Tower, OnAPipeTheChildNamesItsWaitingParentAndEndsWithZero)
{
    Program tower(TOWER);
    ASSERT_TRUE(tower.read_to_end(5s));
    EXPECT_EQ(tower.wait_exit(5s), exited(0));
    const pid_t child = announced_child(tower.output());
    EXPECT_GT(child, 0);
    EXPECT_NE(child, tower.pid());
    expect_tower_output(tower.output(), tower.pid(), child);
    EXPECT_EQ(tower.errors(), "");
}

TEST(Tower, IntoAFileTheTowerArrivesInOnePieceBeforeTheReport)
{
    const TempDir dir;
    const std::string file = dir.path() + "/out";
    Program tower(TOWER, {.screen = Screen::file, .file = file});
    EXPECT_EQ(tower.wait_exit(5s), exited(0));
    std::ostringstream content;
    content << std::ifstream(file).rdbuf();
    expect_tower_output(content.str(), tower.pid(), announced_child(content.str()));
}

TEST(Tower, StartedWithSigchldIgnoredItStillReportsTheExitCode)
{
    Program tower(TOWER, {.ignored = {SIGCHLD}});
    ASSERT_TRUE(tower.read_to_end(5s));
    EXPECT_EQ(tower.wait_exit(5s), exited(0));
    expect_tower_output(tower.output(), tower.pid(), announced_child(tower.output()));
}

TEST(Tower, WithoutAChildThereIsNoReport)
{
    const Result result = run(TOWER, "", {.env = {"LD_PRELOAD=" FAIL_FORK}});
    EXPECT_EQ(result.output, no_child);
    EXPECT_EQ(result.ending, exited(1));
}

TEST(Orphan, TheChildIsAdoptedAndReportsItsNewParentEveryFiveSeconds)
{
    become_subreaper();
    const auto start = clock::now();
    Program orphan(ORPHAN);
    EXPECT_EQ(orphan.wait_exit(3s), exited(0));
    const pid_t child = announced_child(orphan.output());
    ASSERT_GT(child, 0) << orphan.output();
    const std::string parent_lines = "Elternprozess erzeugte Kindprozess PID " + std::to_string(child) + "\n" +
        "Jetzige PPID ist " + std::to_string(getpid()) + "\n";
    EXPECT_EQ(orphan.output(), parent_lines);

    // ps, once the prompt is back, lists the child alone and already adopted:
    // its first parent lived a millisecond.
    const Result ps = run(
        TOOL_PS, "", {.args = {"-o", "pid=,ppid=", "-p", std::to_string(orphan.pid()) + "," + std::to_string(child)}});
    std::istringstream rows(ps.output);
    pid_t pid = 0;
    pid_t ppid = 0;
    rows >> pid >> ppid;
    EXPECT_EQ(pid, child) << ps.output;
    EXPECT_EQ(ppid, getpid()) << ps.output;
    EXPECT_FALSE(rows >> pid) << ps.output;

    // This test process is the subreaper, so it is the adopter the child names.
    const std::string report =
        "Ich bin das Kind. Elterprozess PPID ist (wenn 1, dann init) " + std::to_string(getpid()) + "\n";
    ASSERT_TRUE(orphan.wait_for(report, 8s)) << orphan.output();
    EXPECT_GE(clock::now(), start + 5s);
    EXPECT_EQ(orphan.output(), parent_lines + report);
    EXPECT_EQ(orphan.errors(), "");

    kill(child, SIGTERM);
    int status = 0;
    ASSERT_TRUE(eventually([&] { return waitpid(child, &status, WNOHANG) == child; }, 3s));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

TEST(Orphan, WithoutAChildTheParentEndsWithOne)
{
    const Result result = run(ORPHAN, "", {.env = {"LD_PRELOAD=" FAIL_FORK}});
    EXPECT_EQ(result.output,
        "Elternprozess erzeugte Kindprozess PID -1\nJetzige PPID ist " + std::to_string(getpid()) + "\n");
    EXPECT_EQ(result.ending, exited(1));
}

TEST(Zombie, TheEndedChildStaysAZombieUntilItsParentEnds)
{
    become_subreaper();
    const auto start = clock::now();
    Program zombie(ZOMBIE);
    const std::string child_line =
        "Ich bin das Kind und werde jetzt zum ZOMBIE:(     PPID: " + std::to_string(zombie.pid()) + "  \n";
    ASSERT_TRUE(zombie.wait_for(child_line, 3s)) << zombie.output();

    std::vector<pid_t> children;
    ASSERT_TRUE(eventually([&] { return (children = children_of(zombie.pid())).size() == 1; }, 3s));
    const pid_t child = children[0];
    EXPECT_TRUE(eventually([&] { return proc_state(child) == 'Z'; }, 3s)) << proc_state(child);
    EXPECT_FALSE(in_mask(proc_status(zombie.pid(), "SigIgn"), SIGCHLD));
    EXPECT_FALSE(in_mask(proc_status(zombie.pid(), "SigCgt"), SIGCHLD));

    const std::string report = "Elternprozess erzeugte Kindprozess PID " + std::to_string(child) + "\n";
    ASSERT_TRUE(zombie.wait_for(report, 13s)) << zombie.output();
    EXPECT_GE(clock::now(), start + 10s);
    EXPECT_EQ(zombie.output(), child_line + report);
    EXPECT_EQ(proc_state(child), 'Z');
    EXPECT_EQ(zombie.errors(), "");

    zombie.send(SIGINT);
    EXPECT_EQ(zombie.wait_exit(3s), killed_by(SIGINT));
    // Handed to this test process, the subreaper, which collects it.
    EXPECT_EQ(collect_adopted(zombie.pid(), 3s), 1);
    EXPECT_EQ(proc_state(child), '\0');
}

TEST(Zombie, StartedWithSigchldIgnoredTheChildStillBecomesAZombie)
{
    // An inherited "ignore SIGCHLD" would have the kernel discard the child at once.
    Program zombie(ZOMBIE, {.ignored = {SIGCHLD}});
    ASSERT_TRUE(zombie.wait_for("ZOMBIE", 3s)) << zombie.output();
    std::vector<pid_t> children;
    ASSERT_TRUE(eventually([&] { return (children = children_of(zombie.pid())).size() == 1; }, 3s));
    EXPECT_TRUE(eventually([&] { return proc_state(children[0]) == 'Z'; }, 3s));
    EXPECT_FALSE(in_mask(proc_status(zombie.pid(), "SigIgn"), SIGCHLD));
}

} // namespace
