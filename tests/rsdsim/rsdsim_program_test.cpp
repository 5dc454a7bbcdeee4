// rsdsim as a program: its command line, its control socket, hang-ups,
// pacing, a tty of its own, and a clean end.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "host.h"
#include "support/paths.h"
#include "support/pty.h"
#include "support/rsdsim_fixture.h"

namespace qvt::test {
namespace {

const std::string ESC = "\x1b";
const std::string CR = "\r";
const std::string kX = ESC + "~~X}";
// The answer to kX without any rule: three digits of status, eight characters, the six of the
// identifier, and CR. With ESC and the blanks that makes 23 bytes, a length the pacing test relies
// on.
const std::string kSetUpReply = ESC + "~~000 00000000 RSD001" + CR;

std::string Rsdsim() { return BinDir() + "/rsdsim"; }

// A directory of its own for a test that runs rsdsim without the fixture.
struct TempDir {
    std::string path;
    TempDir()
    {
        char pattern[] = "/tmp/rsdsim-test.XXXXXX";
        // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array
        // and not a pointer to a literal.
        path = ::mkdtemp(pattern);
    }
    ~TempDir()
    {
        std::error_code ec;
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        std::filesystem::remove_all(path, ec);
    }
};

// Tests the condition before the clock, so it is tried at least once even with a time-out of 0. A
// true result ends the wait at once; otherwise it is tried again about every 5 ms.
bool WaitFor(const std::function<bool()> &cond, int timeout_ms)
{
    auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
    while (!cond()) {
        if (SteadyClock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Takes the raw wait status. Child::wait gives -1 for a program still running at its time-out,
// which is ruled out first; death by a signal fails WIFEXITED.
bool ExitedWith(int status, int code) { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code; }

TEST(RsdSimProgram, HelpListsEveryOptionSettingAndCommand)
{
    TempDir dir;
    Child child({Rsdsim(), "--help"}, dir.path + "/out");
    // The wait comes before the file is read, so the whole help text has been written by then.
    EXPECT_TRUE(ExitedWith(child.wait(5000), 0));
    const std::string help = ReadFile(dir.path + "/out");
    for (const char *word :
         {"--link PATH", "--tty PATH", "--log FILE", "--control PATH", "--key TEXT", "--rsdid TEXT6", "--pace",
          "--quiet", "--rule RULE", "--frame-timeout MS", "--seed N", "--send COMMAND", "--help", "status=DDD", "data=C",
          "setupdata=TEXT8", "delay=MS", "silent", "noise=N", "noisehex=HEX", "chunk=N", "gap=MS", "splitat=K",
          "malformed", "short=N", "long=N", "storm=MS", "hangup=K", "once", "rule RULE", "clear",
          "pace on|off", "hangup ", "unplug=K", "unplug ", "replug ", "quit", "HMAC-SHA256", "SHA-256", "RX <hex>", "TX <hex>", "099"})
        EXPECT_NE(help.find(word), std::string::npos) << word;
}

TEST(RsdSimProgram, VersionIsTheProjectsAlone)
{
    TempDir dir;
    Child child({Rsdsim(), "--version"}, dir.path + "/out");
    EXPECT_TRUE(ExitedWith(child.wait(5000), 0));
    EXPECT_EQ(ReadFile(dir.path + "/out"), "rsdsim " + Version() + "\n");
}

class RsdSimCommandLine : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(RsdSimCommandLine, IsRefusedWithStatus2)
{
    TempDir dir;
    std::vector<std::string> args = {Rsdsim(), "--quiet"};
    // The parameters follow the program's name and --quiet, so a case that ends in an option, such
    // as --log, really leaves it without a value.
    for (auto &a : GetParam()) args.push_back(a);
    Child child(args, dir.path + "/out");
    EXPECT_TRUE(ExitedWith(child.wait(5000), 2));
}

INSTANTIATE_TEST_SUITE_P(
    Wrong, RsdSimCommandLine,
    ::testing::Values(std::vector<std::string>{"--rule", "Z:status=001"},
                      std::vector<std::string>{"--rule", "X:status=1"},
                      std::vector<std::string>{"--rule", "X:nonsense"},
                      std::vector<std::string>{"--rule", "X:hangup=1,unplug=1"}, std::vector<std::string>{"--rsdid", "ABC"},
                      std::vector<std::string>{"--link", "/tmp/a", "--tty", "/dev/null"},
                      std::vector<std::string>{"--bogus"}, std::vector<std::string>{"stray"},
                      std::vector<std::string>{"--frame-timeout", "soon"}, std::vector<std::string>{"--log"},
                      std::vector<std::string>{"--send", "unplug"},
                      std::vector<std::string>{"--control", "/tmp/nowhere", "--send", "unplug", "--pace"}),
    [](const auto &i) { return std::to_string(i.index); });

TEST(RsdSimProgram, FirstLineOfOutputNamesTheDevice)
{
    RsdSim sim;
    sim.start();
    // The output file is polled until it holds a newline; a comparison made earlier could see an
    // empty or half-written line.
    ASSERT_TRUE(WaitFor([&] { return ReadFile(sim.dir() + "/stdout").find('\n') != std::string::npos; }, 2000));
    const std::string out = ReadFile(sim.dir() + "/stdout");
    EXPECT_EQ(out.substr(0, out.find('\n')), "rsdsim: device " + sim.slavePath());
    EXPECT_EQ(sim.slavePath().rfind("/dev/pts/", 0), 0u);
}

struct CommandCase {
    const char *line;
    bool ok;
};

void PrintTo(const CommandCase &c, std::ostream *os) { *os << '"' << c.line << '"'; }

class RsdSimControl : public ::testing::TestWithParam<CommandCase> {};

TEST_P(RsdSimControl, AnswersEveryCommand)
{
    RsdSim sim;
    sim.start();
    std::string answer = sim.command(GetParam().line);
    if (GetParam().ok) {
        EXPECT_EQ(answer, "ok");
    } else {
        EXPECT_EQ(answer.rfind("error: ", 0), 0u) << answer;
    }
    // The simulator still serves the line either way.
    Host host(sim.devicePath());
    host.send(ESC + "~~Q}~{       x}");
    // Only the start of the reply is compared, because some accepted commands change the rest:
    // "rule *:status=001,once" is still waiting for its first frame when this one is sent.
    EXPECT_EQ(host.reply().bytes().substr(0, 3), ESC + "~~");
}

// The accepted lines show that blanks around the words do not matter and that a rule may name a
// frame without any action ("rule Q"). Among the refused ones are a trailing comma, an empty
// value, an odd count of hex digits, and the empty line.
INSTANTIATE_TEST_SUITE_P(
    Lines, RsdSimControl,
    ::testing::Values(CommandCase{"clear", true}, CommandCase{"pace on", true}, CommandCase{"pace off", true},
                      CommandCase{"  rule   X:status=001  ", true}, CommandCase{"rule *:status=001,once", true},
                      CommandCase{"rule Q", true}, CommandCase{"pace maybe", false}, CommandCase{"pace", false},
                      CommandCase{"rule X:status=1", false}, CommandCase{"rule Z:status=001", false},
                      CommandCase{"rule X;status=001", false}, CommandCase{"rule X:bogus", false},
                      CommandCase{"rule X:delay=abc", false}, CommandCase{"rule X:delay=-5", false},
                      CommandCase{"rule X:silent=1", false}, CommandCase{"rule X:noisehex=0g", false},
                      CommandCase{"rule X:noisehex=abc", false}, CommandCase{"rule X:setupdata=123", false},
                      CommandCase{"rule X:chunk=0", false}, CommandCase{"rule X:data=", false},
                      CommandCase{"rule X:status=001,", false}, CommandCase{"rule", false},
                      CommandCase{"clear all", false}, CommandCase{"frobnicate", false}, CommandCase{"", false}),
    [](const auto &i) { return std::to_string(i.index) + (i.param.ok ? "_ok" : "_error"); });

TEST(RsdSimControl, AnswersSeveralLinesOfOneConnectionInOrder)
{
    RsdSim sim;
    sim.start();
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The copy stops one byte short of the array, and addr was zeroed, so the path stays
    // terminated whatever its length.
    std::strncpy(addr.sun_path, sim.controlPath().c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    // Four commands in one send: the second ends in CR LF, and the third is wrong on purpose to
    // show that the connection goes on after an error.
    const std::string text = "clear\nrule X:status=007\r\nnonsense\npace on\n";
    ASSERT_EQ(::send(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    std::string answers;
    // A stream socket may deliver the answers in pieces of any size, so the loop counts newlines,
    // one for each command, instead of calls to recv.
    while (std::count(answers.begin(), answers.end(), '\n') < 4) {
        char buf[512];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        answers.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    // Two answers of "ok" and a newline take six characters, so the third answer starts at offset
    // 6. The text of the error may vary in length, which is why the fourth answer is checked from
    // the end.
    EXPECT_EQ(answers.substr(0, 6), "ok\nok\n");
    EXPECT_EQ(answers.substr(6, 7), "error: ");
    EXPECT_EQ(answers.substr(answers.size() - 3), "ok\n");
    Host host(sim.devicePath());
    host.send(kX);
    // Status 007 proves that the rule sent with CR LF took effect, and not just that it was
    // answered with "ok".
    EXPECT_EQ(host.reply().bytes(), ESC + "~~007 00000000 RSD001" + CR);
}

TEST(RsdSimControl, HangupDropsTheLineAndOpensANewOne)
{
    RsdSim sim;
    sim.start();
    const std::string before = sim.slavePath();
    // This host keeps its descriptor open across the hang-up: the end of the old line can only be
    // seen on a descriptor that belonged to it.
    Host old(sim.devicePath());
    old.send(kX);
    ASSERT_EQ(old.reply().bytes(), kSetUpReply);
    sim.hangup();
    // collect returns as soon as the line ends; the second is only the most it waits.
    auto after = old.collect(1000);
    EXPECT_TRUE(after.ended) << "the old line is still up";
    EXPECT_NE(sim.slavePath(), before);
    // The link's path is the same as before, but opening it again leads to the new
    // pseudo-terminal.
    Host host(sim.devicePath());
    host.send(kX);
    EXPECT_EQ(host.reply().bytes(), kSetUpReply);
    const std::string out = ReadFile(sim.dir() + "/stdout");
    EXPECT_NE(out.find("rsdsim: device " + sim.slavePath() + "\n"), std::string::npos) << out;
}

// An adapter pulled and plugged in again: while it is away there is nothing
// to open under the link, and the line the host had is dead; back, it is a
// new line under the same link.
TEST(RsdSimControl, UnplugTakesTheLineAwayUntilReplug)
{
    RsdSim sim;
    sim.start();
    const std::string before = sim.slavePath();
    Host old(sim.devicePath());
    old.send(kX);
    ASSERT_EQ(old.reply().bytes(), kSetUpReply);

    sim.unplug();
    EXPECT_FALSE(sim.plugged()) << "the link is still there";
    EXPECT_FALSE(Exists(before)) << "the pseudo-terminal is still there";
    EXPECT_TRUE(old.collect(1000).ended) << "the old line is still up";
    // The constructor throws when open fails, so no Host comes into being while the link is away.
    EXPECT_THROW(Host(sim.devicePath()), std::runtime_error);
    EXPECT_EQ(sim.command("unplug"), "error: the line is unplugged already");
    EXPECT_EQ(sim.command("hangup"), "error: the line is unplugged (replug first)");

    sim.replug();
    ASSERT_TRUE(sim.plugged());
    Host host(sim.devicePath());
    host.send(kX);
    EXPECT_EQ(host.reply().bytes(), kSetUpReply);
    EXPECT_EQ(sim.command("replug"), "error: the line is plugged in");
    const std::string out = ReadFile(sim.dir() + "/stdout");
    EXPECT_NE(out.find("rsdsim: device " + sim.slavePath() + "\n"), std::string::npos) << out;
}

// The control client: one command to a running simulator, its answer on
// standard output, and the status says whether it was "ok".
TEST(RsdSimControl, SendGivesOneCommandAndPrintsTheAnswer)
{
    RsdSim sim;
    sim.start();
    struct Case {
        std::string command, answer;
        int         status;
        bool        plugged; // afterwards
    } cases[] = {
        {"unplug", "ok", 0, false},
        {"unplug", "error: the line is unplugged already", 1, false},
        {"replug", "ok", 0, true},
        {"rule X:status=020", "ok", 0, true},
        {"bogus", "error: unknown command", 1, true},
    };
    for (const Case &c : cases) {
        std::string out = sim.dir() + "/send.out";
        Child child({Rsdsim(), "--control", sim.controlPath(), "--send", c.command}, out);
        EXPECT_TRUE(ExitedWith(child.wait(5000), c.status)) << c.command;
        // Compared as a prefix, which leaves room for the newline and for more text after an
        // error's first words.
        EXPECT_EQ(ReadFile(out).rfind(c.answer, 0), 0u) << c.command << ": " << ReadFile(out);
        EXPECT_EQ(ReadFile(out).back(), '\n');
        EXPECT_EQ(sim.plugged(), c.plugged) << c.command;
    }
    Host host(sim.devicePath());
    host.send(kX);
    EXPECT_EQ(host.reply().bytes(), ESC + "~~020 00000000 RSD001" + CR) << "the rule sent took";

    TempDir dir;
    Child none({Rsdsim(), "--control", dir.path + "/no-socket", "--send", "unplug"}, dir.path + "/out");
    EXPECT_TRUE(ExitedWith(none.wait(5000), 1)) << "nothing listens there";
    EXPECT_EQ(ReadFile(dir.path + "/out"), "") << "the reason goes to standard error";
}

TEST(RsdSimControl, QuitEndsTheSimulatorAndRemovesWhatItMade)
{
    RsdSim sim;
    sim.start();
    EXPECT_EQ(sim.command("quit"), "ok");
    // The answer to quit can arrive before the clean-up is done, so the test waits for the link to
    // vanish before it looks at the rest.
    ASSERT_TRUE(WaitFor([&] { return !Exists(sim.devicePath()); }, 2000));
    EXPECT_FALSE(Exists(sim.controlPath()));
    EXPECT_TRUE(ExitedWith(sim.stop(), 0));
}

class RsdSimSignal : public ::testing::TestWithParam<int> {};

TEST_P(RsdSimSignal, EndsCleanly)
{
    RsdSim sim;
    sim.start();
    Host host(sim.devicePath()); // an open line does not keep it alive
    ASSERT_EQ(::kill(sim.pid(), GetParam()), 0);
    // Both paths are part of the condition, since they need not disappear at the same moment.
    ASSERT_TRUE(WaitFor([&] { return !Exists(sim.devicePath()) && !Exists(sim.controlPath()); }, 2000));
    EXPECT_TRUE(ExitedWith(sim.stop(), 0));
    EXPECT_TRUE(Exists(sim.logPath()));
}

// sigabbrev_np gives the name without its prefix, as in "TERM" for SIGTERM, so the test names say
// which signal failed.
INSTANTIATE_TEST_SUITE_P(Signals, RsdSimSignal, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto &i) { return std::string(sigabbrev_np(i.param)); });

TEST(RsdSimPace, RepliesTakeAtLeastTheirTimeOnTheLine)
{
    RsdSim sim;
    sim.start({"--pace"});
    Host host(sim.devicePath());
    const std::string signOn = ESC + "~~1}~G0931231235959}~G3SK1234}~{pw              }" + ESC + "~~}";
    // The clock is read before the send, so the time measured includes the host's own writing.
    // That can only lengthen it, and a lower bound still holds.
    auto sentAt = SteadyClock::now();
    host.send(signOn);
    auto reply = host.reply();
    ASSERT_EQ(reply.bytes().size(), 50u);
    // The CR is the 50th byte: 49 character times after the first.
    EXPECT_GE(reply.pieces.back().at - sentAt, std::chrono::microseconds(49 * 1041667 / 1000));
}

TEST(RsdSimPace, CanBeSwitchedOnAndOffByCommand)
{
    RsdSim sim;
    sim.start();
    sim.pace(true);
    Host host(sim.devicePath());
    auto sentAt = SteadyClock::now();
    host.send(kX);
    auto reply = host.reply();
    EXPECT_EQ(reply.bytes(), kSetUpReply);
    // The CR is the 23rd byte of this reply, 22 character times after the first. The product is
    // formed before the division: 22 * 1041667 / 1000 gives 22916 microseconds.
    EXPECT_GE(reply.pieces.back().at - sentAt, std::chrono::microseconds(22 * 1041667 / 1000));
    sim.pace(false);
    // With pacing off only the reply's content is checked: an upper limit on its time would depend
    // on the load of the machine.
    host.send(kX);
    EXPECT_EQ(host.reply().bytes(), kSetUpReply);
}

TEST(RsdSimTty, PlaysTheDeviceOnAGivenTty)
{
    TempDir dir;
    Pty pty;
    Child child({Rsdsim(), "--quiet", "--tty", pty.path(), "--log", dir.path + "/log"}, dir.path + "/out");
    ASSERT_TRUE(WaitFor([&] { return ReadFile(dir.path + "/out").find('\n') != std::string::npos; }, 5000));
    EXPECT_EQ(ReadFile(dir.path + "/out"), "rsdsim: device " + pty.path() + "\n");
    // The ends are swapped here: the simulator has opened the slave by its path, and the host
    // talks through the master, which Host uses but does not close.
    Host host(pty.master());
    host.send(kX);
    EXPECT_EQ(host.reply().bytes(), kSetUpReply);
    ::kill(child.pid, SIGTERM);
    EXPECT_TRUE(ExitedWith(child.wait(5000), 0));
    // Each frame is one line of hex in the order it passed, the final CR of the reply (0d)
    // included. The RX line is kX byte for byte, and the TX line is kSetUpReply. The log is read
    // after the program has ended, so nothing is still to be written.
    EXPECT_EQ(ReadFile(dir.path + "/log"), "RX 1b7e7e587d\nTX " + std::string("1b7e7e30303020303030303030303020525344303031") + "0d\n");
}

TEST(RsdSimLink, ReplacesAnOldLinkAndTakesOverAStaleSocket)
{
    TempDir dir;
    const std::string link = dir.path + "/com1", ctl = dir.path + "/ctl";
    // The link points nowhere, so a check that follows links would take the path for free, while
    // creating a new link there would fail with EEXIST.
    ASSERT_EQ(::symlink("/nonexistent", link.c_str()), 0);
    {
        // A socket left behind by a simulator that was killed.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, ctl.c_str(), sizeof addr.sun_path - 1);
        // bind creates the socket's file, and closing the descriptor does not remove it. The path
        // stays behind with nobody listening, and a plain bind to it would fail.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    Child child({Rsdsim(), "--quiet", "--link", link, "--control", ctl}, dir.path + "/out");
    ASSERT_TRUE(WaitFor([&] { return ReadFile(dir.path + "/out").find('\n') != std::string::npos; }, 5000));
    std::string out = ReadFile(dir.path + "/out");
    // "rsdsim: device " is 15 characters long; what follows, up to the newline, is the path of the
    // pseudo-terminal.
    std::string device = out.substr(15, out.find('\n') - 15);
    EXPECT_EQ(std::filesystem::read_symlink(link).string(), device);
    Host host(link);
    host.send(kX);
    EXPECT_EQ(host.reply().bytes(), kSetUpReply);
    ::kill(child.pid, SIGTERM);
    EXPECT_TRUE(ExitedWith(child.wait(5000), 0));
    EXPECT_FALSE(Exists(link));
    EXPECT_FALSE(Exists(ctl));
}

TEST(RsdSimLink, LeavesAControlPathThatIsNoSocketAlone)
{
    TempDir dir;
    const std::string ctl = dir.path + "/ctl";
    { std::ofstream(ctl) << "precious"; }
    Child child({Rsdsim(), "--quiet", "--control", ctl}, dir.path + "/out");
    // No signal is sent: the simulator has to give up by itself, with status 1 and not the 2 of a
    // wrong command line.
    EXPECT_TRUE(ExitedWith(child.wait(5000), 1));
    EXPECT_EQ(ReadFile(ctl), "precious");
}

// The log holds every frame, passwords included: it goes only into a file
// of the simulator's own user that nobody else can write.  Anything else
// at the path (a link, another user's file, a file that others can write)
// is refused with a message, and left as it was.
TEST(RsdSimLog, WritesOnlyIntoAFileOfItsOwnUser)
{
    TempDir dir;
    const std::string target = dir.path + "/someone-elses", log = dir.path + "/device.log";
    struct Case {
        const char *what;
        std::function<void()> make;
        std::string message;
        bool needsRoot;
    } cases[] = {
        {"a link to another file", [&] { ASSERT_EQ(::symlink(target.c_str(), log.c_str()), 0); },
         "rsdsim: refusing log " + log + ": it is a symbolic link", false},
        {"a file that others can write",
         [&] {
             { std::ofstream(log) << "precious"; }
             // The mode is set explicitly because the umask takes bits away when the stream
             // creates the file.
             ASSERT_EQ(::chmod(log.c_str(), 0666), 0);
         },
         "rsdsim: refusing log " + log + ": others can write it (mode 0666)", false},
        {"a file of another user",
         [&] {
             { std::ofstream(log) << "precious"; }
             // Mode 0600 rules out the refusal for a writable file, so the owner set next is the
             // only thing left to object to.
             ASSERT_EQ(::chmod(log.c_str(), 0600), 0);
             ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
         },
         "rsdsim: refusing log " + log + ": it belongs to ", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Only root may give a file to another user. The other cases still run without it.
        if (c.needsRoot && ::getuid() != 0) {
            std::printf("skipped: %s needs root to make\n", c.what);
            continue;
        }
        // The case before leaves its file or link at this path. remove takes away a link itself,
        // not the file it points to.
        std::filesystem::remove(log);
        { std::ofstream(target) << "precious"; }
        c.make();
        // Child catches only standard output, so a shell joins standard error to it to make the
        // refusal readable. The path of rsdsim becomes $0 and the options "$@"; exec puts the
        // simulator in the shell's place, so the status waited for is its own.
        Child child({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", Rsdsim(), "--quiet", "--log", log},
                    dir.path + "/out");
        EXPECT_TRUE(ExitedWith(child.wait(5000), 1));
        EXPECT_EQ(ReadFile(dir.path + "/out").rfind(c.message, 0), 0u) << ReadFile(dir.path + "/out");
        EXPECT_EQ(ReadFile(target), "precious");
        // symlink_status does not follow a link, so the link case skips this check; its target was
        // compared just above.
        if (std::filesystem::is_regular_file(std::filesystem::symlink_status(log))) {
            EXPECT_EQ(ReadFile(log), "precious");
        }
    }
}

TEST(RsdSimLog, MakesANewLogForItsOwnerAlone)
{
    TempDir dir;
    const std::string log = dir.path + "/device.log", ctl = dir.path + "/ctl";
    ::mode_t old = ::umask(0);
    // The child inherits the umask of 0 at the fork, so no bits are masked and the mode found
    // below is the one the simulator asked for. The fork happens in the constructor, so the test
    // can restore its own umask right after.
    Child child({Rsdsim(), "--quiet", "--log", log, "--control", ctl}, dir.path + "/out");
    ::umask(old);
    // The control socket serves as the sign that start-up has come far enough for the log to
    // exist.
    ASSERT_TRUE(WaitFor([&] { return Exists(ctl); }, 5000));
    struct stat st{};
    ASSERT_EQ(::lstat(log.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask 07777 takes in the set-id and sticky bits as well, so none of them may be set
    // either.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ::kill(child.pid, SIGTERM);
    EXPECT_TRUE(ExitedWith(child.wait(5000), 0));
}

} // namespace
} // namespace qvt::test
