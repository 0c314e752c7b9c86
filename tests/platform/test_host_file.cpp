// The host-file helpers: modes of what they create, links never followed, a failed replace that
// leaves the old file whole, create-new that never overwrites.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/QvHostFile.h"

namespace fs = std::filesystem;
using qvhost::Access;

namespace {

// Gives each test an empty directory of its own and a known umask. The umask belongs to the whole
// process, so a test may change it freely only because TearDown puts the old one back.
class HostFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the six X characters, so this must be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/qvhostfileXXXXXX";
        const char* p = ::mkdtemp(tmpl);
        ASSERT_NE(p, nullptr);
        m_dir = p;
        // umask returns the mask it replaces, which is the only way to learn the old one here.
        m_umask = ::umask(022);
    }
    void TearDown() override {
        ::umask(m_umask);
        // The overload with an error code keeps a failed cleanup from throwing out of TearDown.
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    std::string Path(const std::string& name) const { return m_dir + "/" + name; }
    void Put(const std::string& name, const std::string& text) const {
        // The temporary stream closes at the end of this statement, so the bytes are in the file
        // when Put returns. An existing file is truncated first.
        std::ofstream(Path(name), std::ios::binary) << text;
    }
    // Returns an empty string for a missing file as well as for an empty one, so a test that must
    // tell them apart checks existence or a return code too.
    std::string Text(const std::string& name) const {
        std::ifstream in(Path(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Uses lstat, so a link would report its own mode and not its target's. The failure value
    // 0xFFFF lies outside 07777 and can match no expected mode.
    unsigned Mode(const std::string& name) const {
        struct stat st {};
        return ::lstat(Path(name).c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0xFFFFu;
    }
    // Sorted because a directory iterator gives its entries in no fixed order.
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(m_dir)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string m_dir;
    // Starts at the value SetUp installs, so TearDown has a sane mask to set even when SetUp stops
    // before it has read the old one.
    mode_t m_umask = 022;
};

// Every way of creating, under the umask the program may inherit: files get exactly their mode,
// folders never more than theirs, and nothing is writable by others.
TEST_F(HostFileTest, CreatedFilesAndFoldersHaveTheirMode) {
    struct Case {
        const char* what;
        mode_t umask;
        Access access;
        std::function<int(const std::string&, Access)> create;
        unsigned mode;
    };
    const auto createNew = [](const std::string& p, Access a) { return qvhost::CreateNew(p, std::string("x"), a); };
    const auto replace = [](const std::string& p, Access a) { return qvhost::Replace(p, std::string("x"), a); };
    const auto folder = [](const std::string& p, Access a) { return qvhost::CreateFolder(p, a); };
    const auto ensure = [](const std::string& p, Access a) { return qvhost::EnsureFolder(p, a); };
    // Closes the descriptor at once so that opening fits the same signature as the other ways of
    // creating. The -1 tells a failed open from a real descriptor.
    const auto open = [](const std::string& p, Access a) {
        int fd = -1;
        const int e = qvhost::OpenForWriting(p, a, fd);
        if (fd >= 0) ::close(fd);
        return e;
    };
    // Files and folders treat the umask differently. Under 077 a Readable file still ends at 0644,
    // while a Readable folder ends at 0755 & ~077 = 0700.
    const std::vector<Case> cases = {
        {"new file", 022, Access::Owner, createNew, 0600},
        {"new file, no umask", 0, Access::Owner, createNew, 0600},
        {"new file, strict umask", 077, Access::Readable, createNew, 0644},
        {"replaced file", 0, Access::Owner, replace, 0600},
        {"replaced file", 027, Access::Readable, replace, 0644},
        {"opened file", 0, Access::Owner, open, 0600},
        {"folder", 0, Access::Owner, folder, 0700},
        {"folder", 022, Access::Readable, folder, 0755},
        {"folder, strict umask", 077, Access::Readable, folder, 0700},
        {"ensured folder", 0, Access::Owner, ensure, 0700},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new name for each row, item1, item2 and so on, so that no row finds its name already
        // taken by the one before.
        const std::string name = "item" + std::to_string(++n);
        ::umask(c.umask);
        ASSERT_EQ(c.create(Path(name), c.access), 0);
        EXPECT_EQ(Mode(name), c.mode);
    }
    // A copy is a new file of its own access, whatever the source's mode.
    ::umask(0);
    Put("wide", "data");
    // Set explicitly, so that a mode carried over from the source would show as 0666 where the
    // checks below want 0600.
    fs::permissions(Path("wide"), fs::perms(0666));
    ASSERT_EQ(qvhost::CopyNew(Path("wide"), Path("copy"), Access::Owner), 0);
    EXPECT_EQ(Mode("copy"), 0600u);
    // A replace takes the mode of its access, not the old file's.
    ASSERT_EQ(qvhost::Replace(Path("wide"), std::string("new"), Access::Owner), 0);
    EXPECT_EQ(Mode("wide"), 0600u);
}

// A link planted where the program writes or reads: nothing is done through it.
TEST_F(HostFileTest, LinksAreNeverFollowed) {
    // One call tried on a link: the errno it must return, and whether the link itself must still
    // be there afterwards.
    struct Case {
        const char* what;
        std::function<int(const std::string& link)> act;
        int error;
        bool linkStays;
    };
    // The lambdas in the table hold references to these three, so they have to be declared before
    // it and live as long.
    std::vector<std::uint8_t> bytes;
    std::string text;
    qvhost::Reader reader;
    // The errors fall into groups: calls that create find the name taken (EEXIST), calls that open
    // refuse the link (ELOOP), and EnsureFolder finds something that is no folder (ENOTDIR).
    // Replace and Remove succeed because they act on the name and not on what it points to.
    const std::vector<Case> cases = {
        {"create new", [](const std::string& l) { return qvhost::CreateNew(l, std::string("evil"), Access::Owner); },
         EEXIST, true},
        {"read", [&](const std::string& l) { return qvhost::ReadFile(l, bytes); }, ELOOP, true},
        {"read text", [&](const std::string& l) { return qvhost::ReadFile(l, text); }, ELOOP, true},
        {"open for positioned reads", [&](const std::string& l) { return reader.Open(l); }, ELOOP, true},
        {"copy from", [&](const std::string& l) { return qvhost::CopyNew(l, Path("copy"), Access::Owner); }, ELOOP,
         true},
        {"copy to", [&](const std::string& l) { return qvhost::CopyNew(Path("source"), l, Access::Owner); }, EEXIST,
         true},
        {"open for writing",
         [](const std::string& l) {
             int fd = -1;
             return qvhost::OpenForWriting(l, Access::Owner, fd);
         },
         ELOOP, true},
        {"ensure folder", [](const std::string& l) { return qvhost::EnsureFolder(l, Access::Owner); }, ENOTDIR, true},
        // The link itself goes; what it points to stays.
        {"replace", [](const std::string& l) { return qvhost::Replace(l, std::string("new"), Access::Owner); }, 0,
         false},
        {"remove", [](const std::string& l) { return qvhost::Remove(l); }, 0, false},
    };
    Put("source", "source");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Put("target", "precious");
        // Clears what the previous row left: the link, the regular file that Replace put in its
        // place, or nothing after Remove. Creating the new link would fail if the name were still
        // in use.
        fs::remove(Path("link"));
        fs::create_symlink(Path("target"), Path("link"));
        EXPECT_EQ(c.act(Path("link")), c.error);
        EXPECT_EQ(Text("target"), "precious");
        qvhost::Status st;
        ASSERT_EQ(qvhost::GetStatus(Path("target"), st), 0);
        EXPECT_EQ(st.kind, qvhost::Kind::Regular);
        // Covers the row that copies from the link: a refused source must not leave an empty
        // destination behind.
        EXPECT_FALSE(fs::exists(Path("copy")));
        // GetStatus reports on the link itself, not its target. When the link is meant to go,
        // Replace leaves a regular file there, and Remove leaves nothing, so a failing status is
        // accepted too.
        const int got = qvhost::GetStatus(Path("link"), st);
        if (c.linkStays) {
            EXPECT_EQ(got, 0);
            EXPECT_EQ(st.kind, qvhost::Kind::Link);
        } else if (got == 0) {
            EXPECT_EQ(st.kind, qvhost::Kind::Regular);
        }
    }
    // A link to a folder is not a folder to write into.
    fs::create_directory(Path("elsewhere"));
    fs::create_directory_symlink(Path("elsewhere"), Path("folderlink"));
    EXPECT_EQ(qvhost::EnsureFolder(Path("folderlink"), Access::Owner), ENOTDIR);
    // A dangling link is something in the way too: nothing is created where it points.
    fs::create_symlink(Path("nowhere"), Path("dangling"));
    EXPECT_EQ(qvhost::CreateNew(Path("dangling"), std::string("x"), Access::Owner), EEXIST);
    EXPECT_FALSE(fs::exists(Path("nowhere")));
}

// What reads refuse besides links, without waiting on a pipe nobody writes to.
TEST_F(HostFileTest, ReadsTakeRegularFilesOnly) {
    // A blocking open of a pipe for reading waits until a writer comes, so a helper that opened it
    // that way would hang this test instead of failing it.
    ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
    fs::create_directory(Path("folder"));
    std::vector<std::uint8_t> bytes;
    EXPECT_EQ(qvhost::ReadFile(Path("fifo"), bytes), EINVAL);
    EXPECT_EQ(qvhost::ReadFile(Path("folder"), bytes), EISDIR);
    EXPECT_EQ(qvhost::ReadFile(Path("missing"), bytes), ENOENT);
    EXPECT_EQ(qvhost::CopyNew(Path("fifo"), Path("copy"), Access::Owner), EINVAL);
    EXPECT_FALSE(fs::exists(Path("copy")));

    Put("file", "0123456789");
    qvhost::Reader reader;
    ASSERT_EQ(reader.Open(Path("file")), 0);
    EXPECT_EQ(reader.Size(), 10u);
    char buf[4] = {};
    // Ends exactly at the file's size, 6 + 4 = 10, the last range that may be read. The read at 8
    // below would need 12 bytes.
    ASSERT_EQ(reader.ReadAt(6, buf, 4), 0);
    EXPECT_EQ(std::string(buf, 4), "6789");
    // A read past the end is an error, not a short read.
    EXPECT_EQ(reader.ReadAt(8, buf, 4), EIO);
}

// Create-new leaves whatever is already there as it was.
TEST_F(HostFileTest, CreateNewNeverOverwrites) {
    Put("file", "old");
    fs::create_directory(Path("folder"));
    for (const char* name : {"file", "folder"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(qvhost::CreateNew(Path(name), std::string("new"), Access::Owner), EEXIST);
        EXPECT_EQ(qvhost::CreateFolder(Path(name), Access::Owner), EEXIST);
    }
    EXPECT_EQ(Text("file"), "old");
    Put("source", "copy me");
    EXPECT_EQ(qvhost::CopyNew(Path("source"), Path("file"), Access::Owner), EEXIST);
    EXPECT_EQ(Text("file"), "old");
    // An existing folder is success here, whereas CreateFolder above reports EEXIST for the same
    // folder.
    EXPECT_EQ(qvhost::EnsureFolder(Path("folder"), Access::Owner), 0);
    EXPECT_EQ(qvhost::EnsureFolder(Path("file"), Access::Owner), ENOTDIR);
    EXPECT_EQ(qvhost::Remove(Path("folder")), EISDIR);
    EXPECT_EQ(qvhost::Remove(Path("missing")), ENOENT);
}

// A write that fails half-way: the file size limit of the process stops it after 4 KiB.
class FileSizeLimit {
public:
    // The limit holds for every file the process writes, so an instance should live only around
    // the call under test.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &m_old);
        // By default SIGXFSZ ends the process. With the signal ignored, a write beyond the limit
        // fails with EFBIG, which the helper can report.
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_old;
        // Only the soft limit is lowered. The hard limit stays, so the destructor can raise the
        // soft one again without privilege.
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_oldHandler);
    }

private:
    rlimit m_old{};
    void (*m_oldHandler)(int) = nullptr;
};

// Replace writes to a part file beside the target, settings.bin.part, before the target changes.
// The rows make that step fail in two ways and expect the old content, 3000 bytes that fit under
// the limit, to survive the attempt to write 64 KiB.
TEST_F(HostFileTest, FailedWritesLeaveTheOldFileWholeAndNoPartialFile) {
    const std::string old(3000, 'o');
    const std::string big(64 * 1024, 'n');
    struct Case {
        const char* what;
        std::function<void()> obstacle;
        std::function<void()> undo;
        int error;
    };
    const std::vector<Case> cases = {
        {"the write runs out of room", [] {}, [] {}, EFBIG},
        {"a folder is where the part file goes",
         [&] {
             // The folder is not empty, so it could not be cleared away with a plain rmdir.
             fs::create_directories(Path("settings.bin.part/x"));
         },
         [&] { fs::remove_all(Path("settings.bin.part")); }, EEXIST},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Put("settings.bin", old);
        c.obstacle();
        // Declared outside the block so that the checks run after the limit has been lifted.
        int e = 0;
        {
            FileSizeLimit limit(4096);
            e = qvhost::Replace(Path("settings.bin"), big, Access::Owner);
        }
        EXPECT_EQ(e, c.error);
        EXPECT_EQ(Text("settings.bin"), old);
        // The obstacle is an entry of the directory too, so it has to go before the listing can
        // show that Replace left nothing of its own.
        c.undo();
        EXPECT_EQ(Names(), (std::vector<std::string>{"settings.bin"}));
    }
    // Create-new removes what it could not complete.
    {
        FileSizeLimit limit(4096);
        EXPECT_EQ(qvhost::CreateNew(Path("new.bin"), big, Access::Owner), EFBIG);
    }
    EXPECT_FALSE(fs::exists(Path("new.bin")));
    // A part file left by an interrupted writer is taken over, and the replace completes.
    Put("settings.bin.part", "half");
    // No limit applies here, so the 64 KiB fit. Unlike the folder above, a regular file under the
    // part name does not stop the replace.
    ASSERT_EQ(qvhost::Replace(Path("settings.bin"), big, Access::Owner), 0);
    EXPECT_EQ(Text("settings.bin"), big);
    EXPECT_FALSE(fs::exists(Path("settings.bin.part")));
}

TEST_F(HostFileTest, CopyNewCopiesEveryByte) {
    // 200000 is 48 * 4096 + 3392, so a copy made in blocks of 4 KiB would also have to handle a
    // short last block.
    std::string content(200000, '\0');
    // Since 7 is odd, the pattern runs through all 256 byte values before it repeats, zero
    // included, so a copy that stopped at a zero byte would be caught.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + 3);
    Put("source", content);
    ASSERT_EQ(qvhost::CopyNew(Path("source"), Path("copy"), Access::Owner), 0);
    EXPECT_EQ(Text("copy"), content);
    Put("empty", "");
    // The return code matters here, because Text would also give an empty string if no copy had
    // been made.
    ASSERT_EQ(qvhost::CopyNew(Path("empty"), Path("empty copy"), Access::Owner), 0);
    EXPECT_EQ(Text("empty copy"), "");
}

// Moving aside takes the first free name and never replaces what has one.
TEST_F(HostFileTest, MoveAsideTakesTheFirstFreeName) {
    Put("settings.bin", "this run");
    // Takes the first number, so the search has to go on to 2.
    Put("settings.bin.unrestored-1", "an earlier run");
    std::string aside;
    ASSERT_EQ(qvhost::MoveAside(Path("settings.bin"), ".unrestored-", aside), 0);
    EXPECT_EQ(aside, Path("settings.bin.unrestored-2"));
    EXPECT_EQ(Text("settings.bin.unrestored-1"), "an earlier run");
    EXPECT_EQ(Text("settings.bin.unrestored-2"), "this run");
    EXPECT_FALSE(fs::exists(Path("settings.bin")));
    // The file has already been moved, so there is nothing to move. The name from the first call
    // must be cleared, or a caller could take it for a new result.
    EXPECT_EQ(qvhost::MoveAside(Path("settings.bin"), ".unrestored-", aside), ENOENT);
    EXPECT_TRUE(aside.empty());
}

}  // namespace
