// The store's way to the disk: one locked, atomic replace per save, what others write meanwhile,
// kills, limits, read-only files, what the replace keeps, and UTF-16 files.
#include "FileNames.h"
#include "IniFiles.h"
#include "IniWriter.h"
#include "NumberText.h"
#include "SysUtils.h"
#include "Support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

QByteArray slurp(const QString& path) { return ReadRawFile(path); }

void spit(const QString& path, const QByteArray& data, mode_t mode = 0644)
{
    ASSERT_TRUE(WriteRawFile(path, data, mode)) << path.toStdString();
}

QStringList listing(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

QByteArray utf16(const QString& text, bool bigEndian)
{
    QByteArray out = bigEndian ? QByteArray("\xFE\xFF") : QByteArray("\xFF\xFE");
    for (const QChar c : text) {
        const char hi = char(c.unicode() >> 8), lo = char(c.unicode() & 0xFF);
        out += bigEndian ? QByteArray{&hi, 1} + QByteArray{&lo, 1} : QByteArray{&lo, 1} + QByteArray{&hi, 1};
    }
    return out;
}

// Exit code of fn run in a child process, or 1000 + the signal that ended it.
int inChild(const std::function<int()>& fn)
{
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(fn());
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 1000 + WTERMSIG(status) : -1;
}

// Many lines ahead of the keys make each replace take a while, which widens every race.
QByteArray padding(int lines)
{
    QByteArray p = "; settings\n[Other]\nq=\"keep me\"\n";
    for (int i = 0; i < lines; ++i)
        p += "; padding line " + QByteArray::number(i) + "\n";
    return p;
}

struct SeamGuard {
    ~SeamGuard()
    {
        iniwrite::UseUnnamedTemporaries(true);
        iniwrite::SetAfterReadHook({});
    }
};

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(FDir.isValid()); }
    QString path(const QString& name = QStringLiteral("settings.ini")) const { return FDir.filePath(name); }
    QByteArray bytes() const { return EncodeFileName(path()); }
    QTemporaryDir FDir;
    SeamGuard FSeams;
};

// ---- one write per save ----

TEST_F(StoreTest, ASaveReachesTheFileAtTheFreeInOneReplace)
{
    spit(path(), "[Form]\nX=1\n");
    struct stat before;
    ASSERT_EQ(::stat(bytes().constData(), &before), 0);
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, EncodeFileName(FDir.path()).constData(), IN_MOVED_TO | IN_CLOSE_WRITE), 0);
    {
        TIniFile ini(path());
        ini.WriteInteger("Form", "X", 2);
        for (int i = 1; i <= 200; ++i)
            ini.WriteString("Cbb1", "S" + IntToStr(i), QStringLiteral("\"/f%1\"").arg(i));
        ini.WriteInteger("Cbb1", "N", 200);
        struct stat during;
        ASSERT_EQ(::stat(bytes().constData(), &during), 0);
        EXPECT_EQ(during.st_ino, before.st_ino) << "the file is replaced before the free";
        EXPECT_EQ(slurp(path()), QByteArray("[Form]\nX=1\n"));
        EXPECT_EQ(ini.ReadString("Cbb1", "S7", ""), QStringLiteral("\"/f7\"")) << "reads see the object's writes";
    }
    int replaces = 0;
    alignas(inotify_event) char buf[65536];
    for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
        for (char* p = buf; p < buf + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len) {
            const auto* e = reinterpret_cast<inotify_event*>(p);
            replaces += (e->mask & IN_MOVED_TO) && e->len && std::string(e->name) == "settings.ini";
        }
    }
    ::close(watch);
    EXPECT_EQ(replaces, 1);
    TIniFile ini(path());
    EXPECT_EQ(ini.ReadInteger("Form", "X", 0), 2);
    EXPECT_EQ(ini.ReadInteger("Cbb1", "N", 0), 200);
    EXPECT_EQ(ini.ReadString("Cbb1", "S200", ""), QStringLiteral("\"/f200\""));
    EXPECT_EQ(ini.ReadSection("Cbb1").size(), 201);
}

// A save whose keys all hold their values already leaves the file alone: the same file (no
// replace, no temporary), byte for byte, whatever its encoding and line endings; one value that
// differs replaces it.
TEST_F(StoreTest, ASaveThatChangesNothingLeavesTheFileAlone)
{
    struct Case {
        const char* name;
        QByteArray content;
    };
    const Case cases[] = {
        {"plain", "[Form]\nX=1\n[Cbb1]\nN=2\nS1=\"/a\"\nS2=\"/b\"\n"},
        {"CRLF, blanks, no last line ending", "; c\r\n[form]\r\n x = 1 \r\n[Cbb1]\r\nn=2\r\nS1=\"/a\"\r\n\r\nS2 =\"/b\""},
        {"UTF-16", utf16("[Form]\nX=1\n[Cbb1]\nN=2\nS1=\"/a\"\nS2=\"/b\"\n", false)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        spit(path(), c.content);
        struct stat before;
        ASSERT_EQ(::stat(bytes().constData(), &before), 0);
        const auto save = [&](const QString& second) {
            TIniFile ini(path());
            ini.WriteInteger("Form", "X", 1);
            ini.WriteInteger("Cbb1", "N", 2);
            ini.WriteString("Cbb1", "S1", "\"/a\"");
            ini.WriteString("Cbb1", "S2", second);
        };
        save("\"/b\"");
        struct stat after;
        ASSERT_EQ(::stat(bytes().constData(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
        EXPECT_EQ(slurp(path()), c.content);
        EXPECT_EQ(listing(FDir.path()), QStringList{"settings.ini"});

        save("\"/c\"");
        ASSERT_EQ(::stat(bytes().constData(), &after), 0);
        EXPECT_NE(after.st_ino, before.st_ino);
        EXPECT_EQ(TIniFile(path()).ReadString("Cbb1", "S2", ""), QStringLiteral("\"/c\""));
    }
}

// A save of several keys leaves the bytes that the same writes leave when each is saved alone, in
// order: a key added after a line whose value an earlier write changes ends like that line as
// changed (emptying a value that follows a stray CR leaves the CR at the line's end).
TEST_F(StoreTest, ASaveLeavesWhatTheSameWritesSavedOneByOneLeave)
{
    struct Write {
        const char *section, *key, *value;
    };
    struct Case {
        const char* name;
        QByteArray before;
        std::vector<Write> writes;
        QByteArray after;
    };
    const Case cases[] = {
        {"replace, add and new section, CRLF", "[Form]\r\nX=1\r\n\r\n[Cbb1]\r\nN=1\r\n",
         {{"Form", "X", "2"}, {"Form", "Y", "3"}, {"Cbb1", "N", "2"}, {"Cbb1", "S1", "a"}, {"Pan1", "W", "150"}},
         "[Form]\r\nX=2\r\nY=3\r\n\r\n[Cbb1]\r\nN=2\r\nS1=a\r\n[Pan1]\r\nW=150\r\n"},
        {"key added after a value emptied behind a stray CR", "[A]\nk=\rv\n[B]\n", {{"A", "k", ""}, {"A", "j", "1"}},
         "[A]\nk=\r\nj=1\r\n[B]\n"},
        {"a value emptied only after the key is added", "[A]\nk=\rv\n", {{"A", "j", "1"}, {"A", "k", ""}},
         "[A]\nk=\r\nj=1\n"},
        {"the same at the file's open end", "[A]\nk=\rv", {{"A", "k", ""}, {"A", "j", "1"}}, "[A]\nk=\r\nj=1\n"},
        {"new section after it", "[A]\nk=\rv\n", {{"A", "k", ""}, {"B", "j", "1"}}, "[A]\nk=\r\n[B]\r\nj=1\r\n"},
        {"new section after a key added at the end", "[A]\nk=\rv\n", {{"A", "j", "1"}, {"A", "k", ""}, {"B", "i", "2"}},
         "[A]\nk=\r\nj=1\n[B]\ni=2\n"},
        {"a value kept after a stray CR", "[A]\nk=\rv\n", {{"A", "k", "w"}, {"A", "j", "1"}}, "[A]\nk=\rw\nj=1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        spit(path(), c.before);
        for (const Write& w : c.writes)
            TIniFile(path()).WriteString(w.section, w.key, w.value);
        EXPECT_EQ(slurp(path()), c.after) << "one by one";
        spit(path(), c.before);
        {
            TIniFile ini(path());
            for (const Write& w : c.writes)
                ini.WriteString(w.section, w.key, w.value);
        }
        EXPECT_EQ(slurp(path()), c.after) << "in one save";
    }
}

// An editor that rewrites the file in place while a save that would change nothing composes it:
// the save reads it again and writes its own value back.
TEST_F(StoreTest, AnUnchangedSaveOfAFileRewrittenMeanwhileIsMadeAgain)
{
    spit(path(), "[Form]\nX=1\n");
    int reads = 0;
    iniwrite::SetAfterReadHook([&] {
        if (++reads == 1)
            spit(path(), "[Form]\nX=5\n[Editor]\nline=kept\n"); // in place: same file
    });
    TIniFile(path()).WriteInteger("Form", "X", 1);
    EXPECT_EQ(reads, 2);
    EXPECT_EQ(slurp(path()), QByteArray("[Form]\nX=1\n[Editor]\nline=kept\n"));
}

// The free applies this object's keys to the file as it is then: keys that another copy or
// program wrote meanwhile stay, and a key both wrote ends with the value of the later free.
TEST_F(StoreTest, KeysWrittenMeanwhileByOthersStay)
{
    spit(path(), "[Form]\nX=1\nY=1\n");
    {
        TIniFile ours(path());
        ours.WriteInteger("Form", "X", 10);
        ours.WriteInteger("Form", "Y", 10);
        {
            TIniFile theirs(path());
            theirs.WriteInteger("Form", "Y", 20);
            theirs.WriteInteger("Cbb1", "S9", 20);
        }
        spit(path(), slurp(path()) + "[Hand]\nedited=1\n"); // and a hand edit
    }
    EXPECT_EQ(slurp(path()), QByteArray("[Form]\nX=10\nY=10\n[Cbb1]\nS9=20\n[Hand]\nedited=1\n"));
}

// ---- concurrency ----

// Another program (here another process with its own store objects) writes its key in a loop
// while we save again and again: its key never goes back to an older value.
TEST_F(StoreTest, AKeyAnotherProcessWritesInALoopNeverGoesBackwards)
{
    spit(path(), padding(3000));
    constexpr int writes = 300;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t writer = ::fork();
    if (writer == 0) {
        char go;
        (void)::read(ready[0], &go, 1);
        int regressions = 0;
        for (int i = 1; i <= writes; ++i) {
            TIniFile ini(path());
            regressions += ini.ReadInteger("B", "n", 0) != i - 1;
            ini.WriteInteger("B", "n", i);
        }
        ::_exit(std::min(regressions, 200));
    }
    ASSERT_GT(writer, 0);
    ASSERT_EQ(::write(ready[1], "g", 1), 1);
    int saves = 0, status = 0;
    while (::waitpid(writer, &status, WNOHANG) == 0) {
        TIniFile ini(path());
        for (int k = 0; k < 40; ++k)
            ini.WriteInteger("A", "k" + IntToStr(k), saves);
        ++saves;
    }
    ::close(ready[0]);
    ::close(ready[1]);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "times the other process found its key at an older value, in "
                                      << saves << " saves of ours";
    TIniFile ini(path());
    EXPECT_EQ(ini.ReadInteger("B", "n", 0), writes);
    EXPECT_EQ(ini.ReadString("Other", "q", ""), QStringLiteral("\"keep me\""));
}

// Two copies close at once, one with a short history and one with a long one: the keys that only
// the long one writes always hold its values, and N with the keys both write comes whole from one
// of them.
TEST_F(StoreTest, TwoSavesAtOnceLoseNoKey)
{
    const auto save = [this](const char* tag, int n) {
        TIniFile ini(path());
        ini.WriteInteger("Form", "X", n);
        ini.WriteInteger("Cbb1", "N", n);
        for (int i = 1; i <= n; ++i)
            ini.WriteString("Cbb1", "S" + IntToStr(i), QStringLiteral("\"/%1%2\"").arg(QLatin1String(tag)).arg(i));
    };
    for (int trial = 0; trial < 30; ++trial) {
        spit(path(), padding(2000) + "[Cbb1]\nN=0\n");
        int go[2];
        ASSERT_EQ(::pipe(go), 0);
        pid_t children[2];
        for (int c = 0; c < 2; ++c) {
            children[c] = ::fork();
            if (children[c] == 0) {
                ::close(go[1]);
                char b;
                (void)::read(go[0], &b, 1);
                c == 0 ? save("short", 3) : save("long", 40);
                ::_exit(0);
            }
        }
        ::close(go[0]);
        ::close(go[1]); // both start now
        for (const pid_t child : children)
            ::waitpid(child, nullptr, 0);

        TIniFile ini(path());
        const int n = ini.ReadInteger("Cbb1", "N", -1);
        ASSERT_TRUE(n == 3 || n == 40) << n;
        const QString winner = n == 3 ? "short" : "long";
        EXPECT_EQ(ini.ReadInteger("Form", "X", -1), n) << "trial " << trial;
        for (int i = 1; i <= 40; ++i) {
            const QString owner = i <= 3 ? winner : QStringLiteral("long");
            ASSERT_EQ(ini.ReadString("Cbb1", "S" + IntToStr(i), ""), QStringLiteral("\"/%1%2\"").arg(owner).arg(i))
                << "trial " << trial;
        }
    }
}

// A program that locks the file itself while it changes it in place: the save waits for it and
// keeps what it wrote.
TEST_F(StoreTest, ASaveWaitsForAProgramThatLocksTheFile)
{
    spit(path(), "[Form]\nX=1\n");
    int locked[2];
    ASSERT_EQ(::pipe(locked), 0);
    const pid_t other = ::fork();
    if (other == 0) {
        const int fd = ::open(bytes().constData(), O_RDWR | O_CLOEXEC);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0)
            ::_exit(1);
        (void)::write(locked[1], "l", 1);
        ::usleep(300 * 1000);
        const QByteArray mine = "[Form]\nX=1\n[Other]\nz=1\n";
        if (::pwrite(fd, mine.constData(), size_t(mine.size()), 0) != mine.size())
            ::_exit(2);
        ::_exit(0); // the lock goes with the process
    }
    char b;
    ASSERT_EQ(::read(locked[0], &b, 1), 1);
    TIniFile(path()).WriteInteger("Form", "X", 2);
    int status = 0;
    ::waitpid(other, &status, 0);
    ::close(locked[0]);
    ::close(locked[1]);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(slurp(path()), QByteArray("[Form]\nX=2\n[Other]\nz=1\n"));
}

// An editor that rewrites the file in place while a save composes it: the save reads it again, so
// the editor's lines stay. (An editor that truncates and writes only after our whole replace is
// beyond any lock it does not take: its write then goes to the replaced file.)
TEST_F(StoreTest, AFileRewrittenInPlaceDuringTheSaveIsReadAgain)
{
    spit(path(), "[Form]\nX=1\n");
    int reads = 0;
    iniwrite::SetAfterReadHook([&] {
        ++reads;
        const int fd = ::open(bytes().constData(), O_WRONLY | O_CLOEXEC);
        if (reads == 1) {
            (void)::ftruncate(fd, 0); // the editor has truncated ...
        } else if (reads == 2) {
            const QByteArray mine = "[Form]\nX=1\n[Editor]\nline=kept\n"; // ... and writes later
            (void)::write(fd, mine.constData(), size_t(mine.size()));
        }
        ::close(fd);
    });
    TIniFile(path()).WriteInteger("Form", "X", 2);
    EXPECT_EQ(reads, 3);
    EXPECT_EQ(slurp(path()), QByteArray("[Form]\nX=2\n[Editor]\nline=kept\n"));
}

// ---- kills, temporaries, limits ----

class StoreKill : public StoreTest, public ::testing::WithParamInterface<bool> {};

// A process killed at any moment of a save leaves the file as the last whole save made it, and
// after the next save no temporary file stays, however the temporary was made.
TEST_P(StoreKill, AKilledSaveLeavesTheOldOrTheNewContentAndNoTemporary)
{
    iniwrite::UseUnnamedTemporaries(GetParam());
    constexpr int keys = 12;
    const QByteArray head = padding(4000) + "[K]\r\n";
    const auto content = [&](const QByteArray& value) {
        QByteArray c = head;
        for (int i = 0; i < keys; ++i)
            c += "k" + QByteArray::number(i) + "=" + value + "\r\n";
        return c + "[Tail]\r\nz=1\r\n";
    };
    spit(path(), content("old"));

    std::random_device seedSource;
    const unsigned seed = seedSource();
    std::mt19937 rng(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    QByteArray previous = "old";
    int landed = 0;
    for (int round = 0; round < 40; ++round) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            for (int r = 1;; ++r) {
                TIniFile ini(path());
                for (int i = 0; i < keys; ++i)
                    ini.WriteString("K", QStringLiteral("k%1").arg(i), QStringLiteral("%1.%2").arg(round).arg(r));
            }
        }
        ASSERT_GT(pid, 0);
        ::usleep(useconds_t(std::uniform_int_distribution<int>(0, 30000)(rng)));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);

        const QByteArray now = slurp(path());
        const QByteArray value = TIniFile(path()).ReadString("K", "k0", "").toUtf8();
        ASSERT_EQ(now, content(value)) << "a torn file after round " << round;
        ASSERT_TRUE(value == previous || value.startsWith(QByteArray::number(round) + '.')) << value.constData();
        landed += value != previous;
        previous = value;
    }
    EXPECT_GT(landed, 0) << "no kill landed after a whole save";
    TIniFile(path()).WriteString("K", "k0", "last");
    EXPECT_EQ(listing(FDir.path()), QStringList{"settings.ini"});
}

INSTANTIATE_TEST_SUITE_P(Store, StoreKill, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "unnamedTemporary" : "namedTemporary"); });

TEST_F(StoreTest, TheNextSaveRemovesTemporariesThatKilledSavesLeft)
{
    spit(path(), "[A]\nk=1\n");
    spit(path(".settings.ini.tmp-3f9a1"), "[A]\nk=half");
    spit(path(".settings.ini.tmp-zz"), "");
    spit(path(".settings.ini.other"), "not ours");
    spit(path(".other.ini.tmp-1"), "another file's");
    TIniFile(path()).WriteString("A", "k", "2");
    EXPECT_EQ(listing(FDir.path()), (QStringList{".other.ini.tmp-1", ".settings.ini.other", "settings.ini"}));
    EXPECT_EQ(slurp(path()), QByteArray("[A]\nk=2\n"));
}

class StoreSizeLimit : public StoreTest, public ::testing::WithParamInterface<bool> {};

// With a file-size limit (ulimit -f) smaller than the new content, the save fails as a write:
// the process goes on, the file keeps its content, no temporary stays, and SIGXFSZ has its old
// disposition again.
TEST_P(StoreSizeLimit, AWritePastTheLimitFailsAndTheProcessGoesOn)
{
    iniwrite::UseUnnamedTemporaries(GetParam());
    const QByteArray before = "[Form]\nX=1\n";
    spit(path(), before);
    const int rc = inChild([&] {
        const rlimit limit{4096, 4096};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return 90;
        {
            TIniFile ini(path());
            ini.WriteInteger("Form", "X", 2);
            ini.WriteString("Cbb1", "S1", QString(10000, u'x'));
        }
        struct sigaction now {};
        ::sigaction(SIGXFSZ, nullptr, &now);
        return now.sa_handler == SIG_DFL ? 0 : 91;
    });
    EXPECT_EQ(rc, 0) << "1000 + n: ended by signal n";
    EXPECT_EQ(slurp(path()), before);
    EXPECT_EQ(listing(FDir.path()), QStringList{"settings.ini"});
}

INSTANTIATE_TEST_SUITE_P(Store, StoreSizeLimit, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "unnamedTemporary" : "namedTemporary"); });

// ---- read-only files, what the replace keeps ----

// A file without any write permission bit is read-only for root too, as the read-only attribute
// is elsewhere: the first write fails, and a file made read-only before the free is not written.
TEST_F(StoreTest, AFileWithoutWriteBitsIsReadOnlyForRoot)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the case is root's: others are refused by the permissions themselves";
    const QByteArray before = "[Form]\nX=1\n";
    for (const mode_t mode : {mode_t(0444), mode_t(0400), mode_t(0555), mode_t(0000)}) {
        spit(path(), before, mode);
        TIniFile ini(path());
        EXPECT_THROW(ini.WriteInteger("Form", "X", 2), EIniFileException) << std::oct << mode;
        ini.UpdateFile();
        EXPECT_EQ(slurp(path()), before) << std::oct << mode;
    }
    spit(path(), before, 0644);
    {
        TIniFile ini(path());
        ini.WriteInteger("Form", "X", 2);
        ASSERT_EQ(::chmod(bytes().constData(), 0444), 0);
    }
    EXPECT_EQ(slurp(path()), before);
    // One write bit, even another's, is enough for root.
    spit(path(), before, 0604);
    TIniFile(path()).WriteInteger("Form", "X", 3);
    EXPECT_EQ(slurp(path()), QByteArray("[Form]\nX=3\n"));
    EXPECT_EQ(listing(FDir.path()), QStringList{"settings.ini"});
}

std::string aclOf(const QByteArray& path)
{
    std::string out;
    FILE* p = ::popen(("getfacl --absolute-names --omit-header --numeric '" + path + "' 2>&1").constData(), "r");
    if (!p)
        return "<no getfacl>";
    char buf[256];
    while (::fgets(buf, sizeof buf, p))
        out += buf;
    ::pclose(p);
    return out;
}

TEST_F(StoreTest, TheReplaceKeepsModeOwnerGroupAndExtendedAttributes)
{
    spit(path(), "[A]\nk=1\n", 0640);
    if (::geteuid() == 0) { // only root may give the file away; others keep their own
        ASSERT_EQ(::chown(bytes().constData(), 65534, 65534), 0);
    }
    ASSERT_EQ(::setxattr(bytes().constData(), "user.lumora.note", "kept", 4, 0), 0);
    ASSERT_EQ(std::system(("setfacl -m u:65534:rw,g:65534:r '" + bytes() + "'").constData()), 0)
        << "setfacl (package acl) is a test dependency";
    struct stat before;
    ASSERT_EQ(::stat(bytes().constData(), &before), 0);
    const std::string acl = aclOf(bytes());
    ASSERT_NE(acl.find("user:65534:rw-"), std::string::npos) << acl;

    TIniFile(path()).WriteString("A", "k", "2");

    EXPECT_EQ(slurp(path()), QByteArray("[A]\nk=2\n"));
    struct stat after;
    ASSERT_EQ(::stat(bytes().constData(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "replaced, not rewritten in place";
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    char value[16] = {};
    EXPECT_EQ(::getxattr(bytes().constData(), "user.lumora.note", value, sizeof value), 4);
    EXPECT_STREQ(value, "kept");
    EXPECT_EQ(aclOf(bytes()), acl);
}

// ---- UTF-16 files ----

class StoreUtf16 : public StoreTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StoreUtf16, ReadsAndWritesBackInItsOwnEncoding)
{
    const bool bigEndian = GetParam();
    const QString folder = QStringLiteral("/\u65E5\u672C/\U0001F600");
    spit(path(), utf16("; comment\r\n[Form]\r\nX=5\r\n[Cbb1]\r\nN=1\r\nS1=\"" + folder + "\"\r\n", bigEndian));
    {
        TIniFile ini(path());
        EXPECT_EQ(ini.ReadInteger("Form", "X", 0), 5);
        EXPECT_EQ(ini.ReadString("Cbb1", "S1", ""), '"' + folder + '"');
        ini.WriteInteger("Form", "X", 7);
        ini.WriteInteger("Cbb1", "N", 2);
        ini.WriteString("Cbb1", "S2", QStringLiteral("\"/b\u00E9\""));
        ini.WriteFloat("Pan1", "W", 150);
    }
    EXPECT_EQ(slurp(path()).toHex(' ').toStdString(),
              utf16("; comment\r\n[Form]\r\nX=7\r\n[Cbb1]\r\nN=2\r\nS1=\"" + folder + "\"\r\nS2=\"/b\u00E9\"\r\n"
                    "[Pan1]\r\nW=150\r\n",
                    bigEndian)
                  .toHex(' ')
                  .toStdString());
    EXPECT_EQ(TIniFile(path()).ReadString("Cbb1", "S2", ""), QStringLiteral("\"/b\u00E9\""));
}

INSTANTIATE_TEST_SUITE_P(Store, StoreUtf16, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "bigEndian" : "littleEndian"); });

} // namespace
