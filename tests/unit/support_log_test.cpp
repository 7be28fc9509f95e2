// The logger: line formats, the daily file and its directory, the day change
// under a settable clock, failure paths, and concurrent writers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/log.h"

// Drives the logger through its two outputs, the terminal on standard output and the daily file,
// and compares the exact text each receives. The logger's switches, directory and clock outlast a
// single test, so the fixture sets them before every test and puts them back afterwards. Time
// comes from a clock the tests move by hand, which makes file names and time stamps predictable
// and lets a test cross midnight at once. Output is captured, or sent into a small pipe when the
// terminal has to fall behind. The macro defined here gives the source name that LOG puts in
// square brackets in the file line.
#define LOG_SOURCE "test"

namespace {

// Atomic because ConcurrentWritersNeverInterleaveWithinALine moves the time from one thread while
// others log.
std::atomic<time_t> fake_now{0};
time_t fake_clock() { return fake_now.load(); }

// 2024-03-05 14:30:12 UTC, a Tuesday.
const time_t kMar5 = 1709649012;
const time_t kDay = 24 * 3600;

// A file that cannot be opened reads as empty text, so a comparison with expected lines also
// proves that the file is there.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Empty when no log file is open, which several tests use to see whether opening worked.
std::string current_path()
{
    char buf[256];
    return log_current_path(buf, sizeof buf);
}

struct Log : ::testing::Test {
    std::string dir;
    void SetUp() override
    {
        // Local time in UTC, so that clock values map to known dates.
        setenv("TZ", "UTC0", 1);
        tzset();
        char tmpl[] = "/tmp/dovra-log-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        fake_now = kMar5;
        log_set_clock(fake_clock);
        log_terminal_off();
        // A file that is already open stays in use when the directory changes, so it must be
        // closed before the new directory can count.
        log_file_off();
        log_set_directory(dir.c_str());
    }
    void TearDown() override
    {
        // The file is closed before its directory is removed, and the clock and directory are
        // reset so that nothing of this test stays in the logger.
        log_file_off();
        log_terminal_off();
        log_set_directory("");
        log_set_clock(nullptr);
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string day_file(const char* date) { return dir + "/" + date + ".txt"; }
};

TEST_F(Log, BothSwitchesOffFormatsNothing)
{
    // Formatting this would read through a bad pointer.
    const char* poison = reinterpret_cast<const char*>(16);
    testing::internal::CaptureStdout();
    log_printf("conn", "conn_command", 1, "%s", poison);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // With the file switched off, the day's file is not even created.
    EXPECT_FALSE(exists(day_file("2024-03-05")));
}

TEST_F(Log, TerminalAndFileLineFormats)
{
    log_terminal_on();
    log_file_on();
    testing::internal::CaptureStdout();
    log_printf("conn", "conn_command", 42, "<< %s %d", "USER", 7);
    // The line below works out this line's number as __LINE__ - 1, so nothing may come between the
    // two, not even a comment. TestBody in the expected text is the function that TEST_F puts the
    // test's code in.
    LOG("from the macro");
    int macro_line = __LINE__ - 1;
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "conn_command(42): << USER 7\n" "TestBody(" + std::to_string(macro_line) +
                       "): from the macro\n");
    EXPECT_EQ(read_file(day_file("2024-03-05")),
              "14:30:12 [conn]conn_command(42): << USER 7\n"
              "14:30:12 [test]TestBody(" + std::to_string(macro_line) + "): from the macro\n");
}

// The connection a thread logs for is its own: another thread's lines stay
// without an id, and 0 names none again.
TEST_F(Log, ConnectionIdNamesTheLinesOfItsThreadOnly)
{
    log_terminal_on();
    log_file_on();
    testing::internal::CaptureStdout();
    log_set_conn_id(42);
    log_printf("conn", "conn_command", 7, "<< NOOP");
    std::thread other([] { log_printf("server", "server_reaper", 8, "no id here"); });
    other.join();
    // Needed for the later tests as well: they run on this same thread and would otherwise carry
    // the id in their lines.
    log_set_conn_id(0);
    log_printf("conn", "conn_command", 9, "none again");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[#42]conn_command(7): << NOOP\nserver_reaper(8): no id here\nconn_command(9): none again\n");
    EXPECT_EQ(read_file(day_file("2024-03-05")),
              "14:30:12 [conn][#42]conn_command(7): << NOOP\n"
              "14:30:12 [server]server_reaper(8): no id here\n"
              "14:30:12 [conn]conn_command(9): none again\n");
}

TEST_F(Log, LongMessageIsCutTo2047InBothLines)
{
    log_terminal_on();
    log_file_on();
    std::string big(3000, 'x');
    big[2046] = 'E';   // last byte kept
    big[2047] = 'C';   // first byte cut
    testing::internal::CaptureStdout();
    log_printf("s", "f", 1, "%s", big.c_str());
    std::string out = testing::internal::GetCapturedStdout();
    // Bytes 0 to 2046 are kept. The limit covers the message alone: the terminal line has 6 more
    // bytes in front and a line feed behind, 2054 in all.
    std::string kept = big.substr(0, 2047);
    EXPECT_EQ(out, "f(1): " + kept + "\n");
    EXPECT_EQ(read_file(day_file("2024-03-05")), "14:30:12 [s]f(1): " + kept + "\n");
}

TEST_F(Log, TimeTextIgnoresTheUserLocale)
{
    // %X in some locales gives "02:30:12 PM"; the file line keeps HH:MM:SS.
    const char* old = setlocale(LC_TIME, nullptr);
    // Copied because a later setlocale call may overwrite the text the pointer refers to.
    std::string saved = old ? old : "C";
    bool differs = false;
    for (const char* loc : {"en_US.UTF-8", "en_US.utf8", "en_GB.UTF-8", "ja_JP.UTF-8"}) {
        if (!setlocale(LC_TIME, loc))
            continue;
        struct tm tm = {};
        // An afternoon hour, so that a 12-hour format cannot look the same: 14:00:00 against
        // 02:00:00 PM.
        tm.tm_hour = 14;
        char x[32], plain[32];
        strftime(x, sizeof x, "%X", &tm);
        strftime(plain, sizeof plain, "%H:%M:%S", &tm);
        // The assignment inside the condition is meant: the loop stops with the first differing
        // locale still set, and the log line below is written under it.
        if ((differs = strcmp(x, plain) != 0))
            break;
    }
    if (!differs) {
        // Skipping leaves the function at once, so the locale must be put back first.
        setlocale(LC_TIME, saved.c_str());
        GTEST_SKIP() << "no installed locale whose %X differs from HH:MM:SS";
    }
    log_file_on();
    log_printf("s", "f", 1, "m");
    setlocale(LC_TIME, saved.c_str());
    EXPECT_EQ(read_file(day_file("2024-03-05")), "14:30:12 [s]f(1): m\n");
}

TEST_F(Log, MissingDirectoryLevelsAreCreated)
{
    std::string deep = dir + "/a/b/c";
    log_set_directory(deep.c_str());
    log_file_on();
    // The path is known before any line is logged, since switching the file on opens it and
    // creates the missing levels.
    EXPECT_EQ(current_path(), deep + "/2024-03-05.txt");
    log_printf("s", "f", 1, "m");
    EXPECT_EQ(read_file(deep + "/2024-03-05.txt"), "14:30:12 [s]f(1): m\n");
}

TEST_F(Log, DirectoryTextIsCutTo127)
{
    std::string prefix = dir + "/";
    // The scratch path has 21 characters and the slash makes 22, so 105 fill characters bring the
    // directory to 127. Everything after that must vanish from the path.
    std::string kept = prefix + std::string(127 - prefix.size(), 'k');
    ASSERT_EQ(kept.size(), 127u);
    log_set_directory((kept + "DROPPED").c_str());
    log_file_on();
    EXPECT_EQ(current_path(), kept + "/2024-03-05.txt");
    EXPECT_TRUE(exists(kept + "/2024-03-05.txt"));
}

TEST_F(Log, EmptyDirectoryMeansWorkingDirectory)
{
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    log_set_directory("");
    log_file_on();
    log_printf("s", "f", 1, "m");
    // Taken while the file is open, as the path is empty once it is closed. The old working
    // directory is restored before the checks, so a mismatch cannot leave the process in the
    // scratch directory.
    std::string path = current_path();
    log_file_off();
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(path, "./2024-03-05.txt");
    EXPECT_EQ(read_file(day_file("2024-03-05")), "14:30:12 [s]f(1): m\n");
}

TEST_F(Log, DayChangeSwitchesFilesOnTheFirstLineOfTheNewDay)
{
    log_file_on();
    // Taking 14:30:12 off gives midnight at the start of the 5th; a day less one second later is
    // the last second of that day.
    fake_now = kMar5 - 14 * 3600 - 30 * 60 - 12 + kDay - 1;  // 23:59:59
    log_printf("s", "f", 1, "late");
    fake_now += 2;  // 00:00:01 on the 6th
    log_printf("s", "f", 2, "early");
    log_printf("s", "f", 3, "later");
    EXPECT_EQ(read_file(day_file("2024-03-05")), "23:59:59 [s]f(1): late\n");
    EXPECT_EQ(read_file(day_file("2024-03-06")),
              "00:00:01 [s]f(2): early\n00:00:01 [s]f(3): later\n");
}

TEST_F(Log, SameDayOfMonthAMonthLaterKeepsTheOldFile)
{
    // Only the day of the month is compared: 5 March, then 5 April.
    log_file_on();
    log_printf("s", "f", 1, "march");
    // No line is logged in between. One written on another day of the month would have switched
    // files.
    fake_now = kMar5 + 31 * kDay;
    log_printf("s", "f", 2, "april");
    EXPECT_EQ(read_file(day_file("2024-03-05")),
              "14:30:12 [s]f(1): march\n14:30:12 [s]f(2): april\n");
    EXPECT_FALSE(exists(day_file("2024-04-05")));
}

TEST_F(Log, FileOnTwiceKeepsTheOpenFile)
{
    log_file_on();
    std::string first = current_path();
    std::string other = dir + "/other";
    log_set_directory(other.c_str());
    // With the file already on, this call changes nothing: the new directory is neither used nor
    // created.
    log_file_on();
    EXPECT_EQ(current_path(), first);
    log_printf("s", "f", 1, "m");
    EXPECT_EQ(read_file(first), "14:30:12 [s]f(1): m\n");
    EXPECT_FALSE(exists(other));
}

TEST_F(Log, FileOffClosesAndOnReopensForAppend)
{
    log_file_on();
    log_printf("s", "f", 1, "one");
    log_file_off();
    EXPECT_EQ(current_path(), "");
    // Lines logged while the file is off are not kept for later, so this one must be missing from
    // the file after it is switched on again.
    log_printf("s", "f", 2, "while off");
    log_file_on();
    log_printf("s", "f", 3, "two");
    EXPECT_EQ(read_file(day_file("2024-03-05")), "14:30:12 [s]f(1): one\n14:30:12 [s]f(3): two\n");
}

// ---- failure paths ----

TEST_F(Log, UnopenableFileSkipsLinesAndRetriesAtNextDay)
{
    // A regular file where the log directory should be: nothing can open.
    std::string blocker = dir + "/blocker";
    { std::ofstream(blocker) << "x"; }
    std::string logs = blocker + "/logs";
    log_set_directory(logs.c_str());
    log_terminal_on();
    // Capturing starts before the file is switched on, because the failed open is reported there
    // and not at the first line.
    testing::internal::CaptureStderr();
    log_file_on();
    testing::internal::CaptureStdout();
    log_printf("s", "f", 1, "skipped");
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "f(1): skipped\n") << "terminal lines go on";
    EXPECT_NE(err.find(logs), std::string::npos) << "the failed open names the path: " << err;
    EXPECT_EQ(current_path(), "");

    // The obstacle goes away; the same day does not retry, the next one does.
    ASSERT_EQ(unlink(blocker.c_str()), 0);
    log_terminal_off();
    log_printf("s", "f", 2, "same day");
    // The obstacle is gone, yet nothing is created: after a failed open the logger leaves the file
    // alone until the day changes.
    EXPECT_FALSE(exists(logs));
    fake_now += kDay;
    log_printf("s", "f", 3, "next day");
    EXPECT_EQ(read_file(logs + "/2024-03-06.txt"), "14:30:12 [s]f(3): next day\n");
}

TEST_F(Log, UnavailableLocalTimeSkipsFileLineOnly)
{
    log_terminal_on();
    log_file_on();
    log_printf("s", "f", 1, "before");
    fake_now = (time_t)0x7fffffffffffffffLL;  // no broken-down local time exists
    testing::internal::CaptureStdout();
    log_printf("s", "f", 2, "no time");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "f(2): no time\n");
    // The file stays as it was: a line that cannot be given a time is left out, not written
    // without one.
    EXPECT_EQ(read_file(day_file("2024-03-05")), "14:30:12 [s]f(1): before\n");

    testing::internal::CaptureStderr();
    // The clock still gives the impossible time, so no file name can be made from it.
    EXPECT_EQ(init_file_path(), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "log.c init_file_path: ERROR GETTING SYSTEM TIME."),
              std::string::npos);
}

// ---- hexadecimal text ----

TEST(HexEncode, Cases)
{
    const unsigned char bytes[] = {0xab, 0x01, 0xff, 0x00, 0x7f};
    struct {
        int len;
        // Lengths of 0 and below give an empty text, with the terminator written all the same.
        const char* want;
    } cases[] = {{3, "ab01ff"}, {5, "ab01ff007f"}, {1, "ab"}, {0, ""}, {-4, ""}};
    for (const auto& c : cases) {
        char out[16];
        memset(out, 'Z', sizeof out);
        EXPECT_EQ(hex_encode(bytes, c.len, out), out);
        EXPECT_STREQ(out, c.want) << c.len;
    }
    std::vector<unsigned char> big(1500, 0x5a);
    big[1023] = 0x0e;
    std::vector<char> out(4096, 'Z');
    hex_encode(big.data(), (int)big.size(), out.data());
    EXPECT_EQ(strlen(out.data()), 2048u) << "capped at 1024 bytes";
    // Byte 1023 is the last one under the cap, so the final four digits are 5a from byte 1022 and
    // 0e from byte 1023. The terminator stands at 2048, and the fill at 2049 must be untouched.
    EXPECT_EQ(std::string(out.data() + 2044), "5a0e");
    EXPECT_EQ(out[2049], 'Z');
}

TEST_F(Log, LogHexWritesBareLines)
{
    log_terminal_on();
    log_file_on();
    const unsigned char bytes[] = {0xde, 0xad, 0x01};
    testing::internal::CaptureStdout();
    log_hex(bytes, 3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "dead01\n");
    // Hexadecimal lines carry no time, source or function, so they cannot be told apart by origin
    // in the file.
    EXPECT_EQ(read_file(day_file("2024-03-05")), "dead01\n");
}

// ---- make_dir_path ----

TEST_F(Log, MakeDirPathCases)
{
    std::string nested = dir + "/x/y/z";
    // make_dir_path takes changeable text and must give it back as it was, so it gets a copy in a
    // buffer and not the string itself.
    std::vector<char> buf(nested.begin(), nested.end());
    buf.push_back('\0');
    EXPECT_EQ(make_dir_path(buf.data()), 0);
    EXPECT_EQ(std::string(buf.data()), nested) << "text restored";
    EXPECT_TRUE(exists(nested));
    EXPECT_EQ(make_dir_path(buf.data()), 0) << "existing directory";

    std::string slash = dir + "/t/u/";
    std::vector<char> b2(slash.begin(), slash.end());
    b2.push_back('\0');
    EXPECT_EQ(make_dir_path(b2.data()), 0) << "trailing slash";
    EXPECT_TRUE(exists(dir + "/t/u"));

    std::string blocker = dir + "/file";
    { std::ofstream(blocker) << "x"; }
    std::string under = blocker + "/sub/dir";
    std::vector<char> b3(under.begin(), under.end());
    b3.push_back('\0');
    EXPECT_EQ(make_dir_path(b3.data()), -1);
    // The text must come back whole after a failure too, here caused by a regular file in the
    // middle of the path.
    EXPECT_EQ(std::string(b3.data()), under);
}

// ---- concurrency ----

TEST_F(Log, ConcurrentWritersNeverInterleaveWithinALine)
{
    log_terminal_on();
    log_file_on();
    const int threads = 8, lines = 300;
    testing::internal::CaptureStdout();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back([t] {
            // Letter and length both depend on the thread, from 100 times 'a' to 359 times 'h', so
            // a line mixed from two writers fails the pattern or the comparison below.
            std::string pad(100 + t * 37, (char)('a' + t));
            for (int i = 0; i < lines; i++) {
                // The thread number is passed as the line number too, so the start of a line can
                // be checked against its message.
                log_printf("conc", "writer", t, "%d:%d:%s.", t, i, pad.c_str());
                // Change days now and then so reopening races with writers.
                if (t == 0 && i % 100 == 99)
                    fake_now += kDay;
            }
        });
    for (auto& th : pool)
        th.join();
    std::string term = testing::internal::GetCapturedStdout();
    log_file_off();

    std::string file;
    // Thread 0 moves the clock at i = 99, 199 and 299, so the lines lie in the files of 5 to 8
    // March. Which file a line went to depends on timing; only the total is certain.
    for (int d = 5; d <= 8; d++) {
        char name[16];
        snprintf(name, sizeof name, "2024-03-%02d", d);
        file += read_file(day_file(name));
    }
    std::regex term_line(R"(writer\((\d)\): (\d):(\d+):([a-h]+)\.)");
    std::regex file_line(R"(\d\d:\d\d:\d\d \[conc\]writer\((\d)\): (\d):(\d+):([a-h]+)\.)");
    for (int pass = 0; pass < 2; pass++) {
        std::istringstream in(pass == 0 ? term : file);
        const std::regex& re = pass == 0 ? term_line : file_line;
        std::string line;
        int count = 0;
        while (std::getline(in, line)) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(line, m, re)) << (pass ? "file" : "terminal") << ": " << line;
            int t = std::stoi(m[1]);
            ASSERT_EQ(std::stoi(m[2]), t);
            ASSERT_EQ(m[4].str(), std::string(100 + t * 37, (char)('a' + t)));
            count++;
        }
        // 8 threads with 300 lines each: all 2400 must be in both outputs, none lost at a change
        // of file.
        EXPECT_EQ(count, threads * lines) << (pass ? "file" : "terminal");
    }
}

// A pipe nobody reads: writers never block, the lines that do not fit are
// counted, and the first line that goes out afterwards reports the count.
TEST_F(Log, FullTerminalDropsAndCountsLines)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // The 800 lines have over 100 bytes each, more than 80000 together, so a pipe of 16384 bytes
    // is sure to overflow.
    ASSERT_GT(fcntl(p[1], F_SETPIPE_SZ, 16384), 0);
    // Lets drain stop when the pipe is empty. A blocking read would wait for ever, as the write
    // end stays open as standard output.
    fcntl(p[0], F_SETFL, O_NONBLOCK);
    // Text still in the stdio buffer would otherwise end up in the pipe and spoil the count.
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(dup2(p[1], STDOUT_FILENO), STDOUT_FILENO);
    close(p[1]);
    log_terminal_on();
    log_file_on();

    const int threads = 4, lines = 200;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back([t] {
            std::string pad(100, (char)('a' + t));
            for (int i = 0; i < lines; i++)
                log_printf("full", "writer", t, "%d:%s", i, pad.c_str());
        });
    for (auto& th : pool)
        th.join();     // a writer blocked on the pipe would hang here

    auto drain = [&] {
        std::string got;
        char buf[65536];
        ssize_t n;
        while ((n = read(p[0], buf, sizeof buf)) > 0)
            got.append(buf, (size_t)n);
        return got;
    };
    // Emptying the pipe makes room for the next line and for the report of dropped lines that goes
    // out ahead of it.
    std::string first = drain();
    log_printf("full", "after", 1, "the terminal reads again");
    std::string second = drain();
    log_printf("full", "after", 2, "and goes on");
    std::string third = drain();

    // Standard output is put back before the results are checked, so that failure messages reach
    // the real terminal.
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(p[0]);
    log_terminal_off();
    log_file_off();

    size_t shown = 0;
    // Each line ends in one line feed, so this counts the lines that got through.
    for (char ch : first)
        shown += ch == '\n';
    ASSERT_LT(shown, (size_t)(threads * lines));
    std::smatch m;
    ASSERT_TRUE(std::regex_match(second, m,
                                 std::regex(R"(terminal_line\(\d+\): (\d+) terminal log lines dropped\n)"
                                            R"(after\(1\): the terminal reads again\n)")))
        << second;
    // Every line is either shown or counted as dropped: the two numbers must add up to 800.
    EXPECT_EQ(std::stoul(m[1]) + shown, (size_t)(threads * lines));
    EXPECT_EQ(third, "after(2): and goes on\n");

    // The daily file got every line.
    std::string file = read_file(day_file("2024-03-05"));
    size_t in_file = 0;
    // The search text includes the function name, which leaves out the two lines logged as
    // "after".
    for (size_t at = file.find("[full]writer("); at != std::string::npos;
         at = file.find("[full]writer(", at + 1))
        in_file++;
    EXPECT_EQ(in_file, (size_t)(threads * lines));
}

}  // namespace
