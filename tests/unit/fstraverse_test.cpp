// The traversal library of the directory plug-in: stack, objects, traversal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fstraverse.h"
#include "process.h"
#include "temp_dir.h"

namespace {

// A null item is refused with -1, and popping an empty stack yields nullptr rather than an error.
// Every call given a null stack returns -1.
TEST(SStack, LastInFirstOut)
{
    sstack_t* s = sstack_new();
    ASSERT_NE(s, nullptr);
    int a = 1, b = 2;
    EXPECT_EQ(sstack_pop(s), nullptr);
    EXPECT_EQ(sstack_push(s, nullptr), -1);
    EXPECT_EQ(sstack_items(s), 0);
    EXPECT_EQ(sstack_push(s, &a), 0);
    EXPECT_EQ(sstack_push(s, &b), 0);
    EXPECT_EQ(sstack_items(s), 2);
    EXPECT_EQ(sstack_pop(s), &b);
    EXPECT_EQ(sstack_pop(s), &a);
    EXPECT_EQ(sstack_pop(s), nullptr);
    EXPECT_EQ(sstack_push(s, &a), 0);
    EXPECT_EQ(sstack_free(s), 0); // frees items left on it, not the data
    EXPECT_EQ(sstack_free(nullptr), -1);
    EXPECT_EQ(sstack_items(nullptr), -1);
    EXPECT_EQ(sstack_push(nullptr, &a), -1);
}

// dirname works in place and returns its argument. Only the last '/' is cut, so "a//b" keeps a
// slash and "/x" becomes an empty string rather than "/". A name with no separator, or an empty
// string, becomes ".".
TEST(Dirname, CutsAtTheLastSeparator)
{
    const std::pair<const char*, const char*> cases[] = {
        {"/a/b", "/a"}, {"/a/b/", "/a/b"}, {"abc", "."}, {"", "."}, {"/x", ""}, {"a//b", "a/"},
    };
    for (const auto& [in, out] : cases) {
        char buf[32];
        std::strcpy(buf, in);
        EXPECT_EQ(dirname(buf), buf);
        EXPECT_STREQ(buf, out) << in;
    }
    EXPECT_EQ(dirname(nullptr), nullptr);
}

// Each kind of object is stat'ed through fsobject_stat. The path is kept as given, no ACL list is
// attached, and fs_object_free sets the caller's pointer to null.
TEST(FSObject, TypesAndFailures)
{
    qxtest::TempDir t;
    std::string file = t.file("f.txt", "12345");
    std::string fifo = t.path("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0640), 0);
    const std::pair<std::string, uint32_t> cases[] = {
        {file, FSOBJ_FILE}, {t.path(), FSOBJ_DIR}, {fifo, FSOBJ_FIFO}, {"/dev/null", FSOBJ_CHARDEV}};
    for (const auto& [path, type] : cases) {
        FSObject* o = nullptr;
        std::string p = path;
        ASSERT_EQ(fsobject_stat(p.data(), &o), 0) << path;
        EXPECT_EQ(o->object_type, type) << path;
        EXPECT_EQ(o->object_path, path);
        EXPECT_EQ(o->object_acllist, nullptr);
        EXPECT_EQ(fs_object_free(&o), 0);
        EXPECT_EQ(o, nullptr);
    }
    FSObject* o = nullptr;
    chmod(file.c_str(), 0640);
    ASSERT_EQ(fsobject_stat(file.data(), &o), 0);
    EXPECT_EQ(o->object_size, 5u);
    // The mode field keeps only the permission bits, so 0640 compares equal without the file-type
    // bits.
    EXPECT_EQ(o->object_mode, 0640u); // permission bits only
    EXPECT_EQ(o->object_links, 1u);
    EXPECT_EQ(o->object_blocks, 0u);
    fs_object_free(&o);

    char missing[] = "/nonexistent/x";
    errno = 0;
    // A failed stat returns -1 with errno from the system call and leaves the out pointer null.
    EXPECT_EQ(fsobject_stat(missing, &o), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(o, nullptr);
    EXPECT_EQ(fsobject_stat(nullptr, &o), -1);
    // fs_object_free tells its failures apart: 1 for a null handle and 2 for a handle that points
    // to null.
    EXPECT_EQ(fs_object_free(nullptr), 1);
    EXPECT_EQ(fs_object_free(&o), 2);
    // Preset to a non-null value, so the check shows that a failure clears it. Code 40 is what
    // fsobject_get_acllist returns for a path that does not exist.
    FSObjectAcl* acl = reinterpret_cast<FSObjectAcl*>(1);
    EXPECT_EQ(fsobject_get_acllist(missing, &acl), 40);
    EXPECT_EQ(acl, nullptr);
    // Mode bits no case maps (here a symbolic link's) fall to FSOBJ_OTHER, and both 0x3000 and
    // S_IFBLK map to FSOBJ_BLOCKDEV.
    EXPECT_EQ(get_object_type_posix(0xA000), static_cast<uint32_t>(FSOBJ_OTHER)); // a symbolic link's bits
    EXPECT_EQ(get_object_type_posix(0x3000), static_cast<uint32_t>(FSOBJ_BLOCKDEV));
    EXPECT_EQ(get_object_type_posix(S_IFBLK), static_cast<uint32_t>(FSOBJ_BLOCKDEV));
}

// The entries a traversal hands out, as paths relative to root, and the
// traversal's final code.
struct Walk {
    std::vector<std::string> entries;
    int rc;
};

// Collects every entry until fs_trav_next_entry returns non-zero, keeping that final code (22 at a
// normal end in these tests). -2 stands for a failed open. Each path is made relative by dropping
// the root and the separator after it, so root/sub/b.txt becomes "sub/b.txt".
Walk walk(const std::string& root, unsigned flags)
{
    Walk w{{}, 0};
    std::string path = root;
    FSTrav* t = fs_trav_open(path.data(), flags);
    if (t == nullptr)
        return {{}, -2};
    FSObject* o = nullptr;
    while ((w.rc = fs_trav_next_entry(t, &o)) == 0) {
        w.entries.push_back(std::string(o->object_path).substr(root.size() + 1));
        fs_object_free(&o);
    }
    // The final, unsuccessful call must leave the out pointer null, so nothing is left to free.
    EXPECT_EQ(o, nullptr);
    EXPECT_EQ(fs_trav_close(t), 0);
    return w;
}

std::vector<std::string> sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

// The tree holds a visible file, a dot-file and a subdirectory with one file in it. t.file creates
// the "sub" directory along the way.
class Tree : public ::testing::Test {
protected:
    void SetUp() override
    {
        t.file("a.txt");
        t.file(".hidden");
        t.file("sub/b.txt");
    }
    qxtest::TempDir t;
};

// Without options, names beginning with '.' are skipped and the subdirectory is listed but not
// entered.
TEST_F(Tree, NoOptionsListsVisibleEntriesOfTheDirectoryOnly)
{
    Walk w = walk(t.path(), 0);
    EXPECT_EQ(w.rc, 22);
    EXPECT_EQ(sorted(w.entries), (std::vector<std::string>{"a.txt", "sub"}));
}

// Entries are handed out depth first: a directory's contents come right after the directory
// itself, before any of its siblings.
TEST_F(Tree, DescendHandsOutContentsRightAfterTheirDirectory)
{
    Walk w = walk(t.path(), FSTRAV_DESCEND);
    EXPECT_EQ(w.rc, 22);
    ASSERT_EQ(sorted(w.entries), (std::vector<std::string>{"a.txt", "sub", "sub/b.txt"}));
    auto sub = std::find(w.entries.begin(), w.entries.end(), "sub");
    EXPECT_EQ(*(sub + 1), "sub/b.txt");
}

TEST_F(Tree, AllNamesAddsDotEntries)
{
    Walk w = walk(t.path(), FSTRAV_ALLNAMES);
    EXPECT_EQ(sorted(w.entries), (std::vector<std::string>{".", "..", ".hidden", "a.txt", "sub"}));
}

// Dot entries are listed in every directory visited but never entered, so "." and ".." do not
// recurse.
TEST_F(Tree, DescendWithAllNamesNeverEntersDotEntries)
{
    Walk w = walk(t.path(), FSTRAV_DESCEND | FSTRAV_ALLNAMES);
    EXPECT_EQ(w.rc, 22);
    EXPECT_EQ(sorted(w.entries),
              (std::vector<std::string>{".", "..", ".hidden", "a.txt", "sub", "sub/.", "sub/..", "sub/b.txt"}));
}

// Only the low 16 bits of the options are kept: 0x10000001 becomes 1, the value of FSTRAV_DESCEND.
TEST_F(Tree, OptionsAboveSixteenBitsAreDropped)
{
    std::string p = t.path();
    FSTrav* tr = fs_trav_open(p.data(), 0x10000001);
    ASSERT_NE(tr, nullptr);
    EXPECT_EQ(tr->flags, static_cast<uint32_t>(FSTRAV_DESCEND));
    fs_trav_close(tr);
}

// An empty directory ends at once with 22. Opening a file fails with ENOTDIR, a missing path fails
// with ENOENT, and null handles give 22.
TEST(Traversal, EmptyMissingAndNotADirectory)
{
    qxtest::TempDir t;
    Walk w = walk(t.path(), 0);
    EXPECT_EQ(w.rc, 22);
    EXPECT_TRUE(w.entries.empty());
    std::string file = t.file("f");
    errno = 0;
    EXPECT_EQ(fs_trav_open(file.data(), 0), nullptr);
    EXPECT_EQ(errno, ENOTDIR);
    char missing[] = "/nonexistent/dir";
    EXPECT_EQ(fs_trav_open(missing, 0), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(fs_trav_open(nullptr, 0), nullptr);
    FSObject* o = nullptr;
    EXPECT_EQ(fs_trav_next_entry(nullptr, &o), 22);
    EXPECT_EQ(fs_trav_close(nullptr), 22);
}

// After the first entry the other three files are removed. The traversal goes on through its
// listing, skips the names that no longer exist without reporting an error, and ends with the
// usual 22.
TEST(Traversal, AnEntryRemovedAfterListingIsSkipped)
{
    qxtest::TempDir t;
    for (const char* name : {"a", "b", "c", "d"})
        t.file(name);
    std::string p = t.path();
    FSTrav* tr = fs_trav_open(p.data(), 0);
    ASSERT_NE(tr, nullptr);
    FSObject* o = nullptr;
    ASSERT_EQ(fs_trav_next_entry(tr, &o), 0); // the stream has listed all four by now
    const std::string kept = o->object_path;
    fs_object_free(&o);
    for (const char* name : {"a", "b", "c", "d"}) {
        if (t.path(name) != kept)
            unlink(t.path(name).c_str());
    }
    EXPECT_EQ(fs_trav_next_entry(tr, &o), 22); // the count goes on to the end
    EXPECT_EQ(o, nullptr);
    fs_trav_close(tr);
}

// Links that lead nowhere, or to themselves, are handed out like any other entry and do not end
// the traversal.
TEST(Traversal, DanglingLinksAreHandedOutAsLinks)
{
    qxtest::TempDir t;
    t.file("a");
    ASSERT_EQ(symlink(t.path("nowhere").c_str(), t.path("dangling").c_str()), 0);
    ASSERT_EQ(symlink("loop", t.path("loop").c_str()), 0); // names itself
    t.file("z");
    Walk w = walk(t.path(), 0);
    EXPECT_EQ(w.rc, 22);
    EXPECT_EQ(sorted(w.entries), (std::vector<std::string>{"a", "dangling", "loop", "z"}));
}

// Both links point back up the tree. They are listed, but descent does not follow them, so the
// walk stays finite and ends normally.
TEST(Traversal, ALinkToAnAncestorIsNotFollowedRoundTheLoop)
{
    qxtest::TempDir t;
    t.file("top/sub/leaf");
    ASSERT_EQ(symlink(t.path("top").c_str(), t.path("top/sub/up").c_str()), 0);
    ASSERT_EQ(symlink("..", t.path("top/sub/parent").c_str()), 0);
    Walk w = walk(t.path(), FSTRAV_DESCEND);
    EXPECT_EQ(w.rc, 22);
    EXPECT_EQ(sorted(w.entries),
              (std::vector<std::string>{"top", "top/sub", "top/sub/leaf", "top/sub/parent", "top/sub/up"}));
}

TEST(Traversal, AFailureNamesTheEntry)
{
    // An entry that may be listed but not queried: the directory grants
    // reading, not searching.  Run as an unprivileged user where root would
    // hide the fault.
    qxtest::TempDir t;
    t.file("shut/inner");
    // Mode 0744 lets other users list "shut" but not search it, so querying "inner" fails with
    // EACCES even though its name can be read.
    chmod(t.path("shut").c_str(), 0744);
    qxtest::ChildResult r = qxtest::run_unprivileged([&] {
        std::string p = t.path("shut");
        FSTrav* tr = fs_trav_open(p.data(), 0);
        if (tr == nullptr)
            return std::string("open failed");
        FSObject* o = nullptr;
        const int rc = fs_trav_next_entry(tr, &o);
        std::string out = std::to_string(rc) + " " + std::strerror(errno) + " " + tr->failedpath;
        fs_trav_close(tr);
        return out;
    });
    chmod(t.path("shut").c_str(), 0755);
    // The mode is restored before the result is examined, so the directory can still be removed
    // when the test is skipped.
    if (!r.ran)
        GTEST_SKIP() << "cannot run as an unprivileged user";
    // A failed query returns -1, leaves errno set, and names the full path of the entry in
    // failedpath.
    EXPECT_EQ(r.output, "-1 " + std::string(std::strerror(EACCES)) + " " + t.path("shut/inner"));
}

TEST(Traversal, ASubdirectoryThatVanishesBeforeDescentEndsIt)
{
    qxtest::TempDir t;
    t.dir("only");
    std::string p = t.path();
    FSTrav* tr = fs_trav_open(p.data(), FSTRAV_DESCEND);
    FSObject* o = nullptr;
    ASSERT_EQ(fs_trav_next_entry(tr, &o), 0);
    fs_object_free(&o);
    // The subdirectory has been handed out but not yet entered. Removing it now makes the descent
    // fail, and its errno, ENOENT, is returned.
    rmdir(t.path("only").c_str());
    EXPECT_EQ(fs_trav_next_entry(tr, &o), ENOENT);
    fs_trav_close(tr);
}

TEST(Traversal, AForbiddenSubdirectoryIsHandedOutAndSkipped)
{
    // Permission checks do not bind root: the traversal runs in a child
    // process as an unprivileged user when the test runs as root.
    qxtest::TempDir t;
    t.file("closed/secret");
    t.file("open/visible");
    t.file("z.txt");
    // Mode 0 hides the contents of "closed". It is still handed out, its contents are skipped, and
    // the traversal goes on to its siblings.
    chmod(t.path("closed").c_str(), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child exits with 3 when it runs as root and cannot drop to uid and gid 65534, so
        // that failure is told apart from a wrong walk (exit 1).
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(3);
        Walk w = walk(t.path(), FSTRAV_DESCEND);
        bool ok = w.rc == 22 && sorted(w.entries) == std::vector<std::string>{"closed", "open", "open/visible", "z.txt"};
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // Restored before the assertions, which may return early, so the temporary directory stays
    // removable.
    chmod(t.path("closed").c_str(), 0755);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: could not drop privileges";
}

TEST(Traversal, PathsLongerThanTheBuffersEndItWithoutOverflow)
{
    qxtest::TempDir t;
    std::string rel;
    // Five nested names of 240 characters each make a path of over 1200 bytes below the root.
    for (int level = 0; level < 5; ++level)
        rel += (level ? "/" : "") + std::string(240, static_cast<char>('a' + level));
    t.dir(rel);
    Walk w = walk(t.path(), FSTRAV_DESCEND);
    // The traversal hands out the levels it can hold, then ends with ENAMETOOLONG instead of
    // writing past its buffers. Opening the whole path fails with the same errno.
    EXPECT_EQ(w.rc, ENAMETOOLONG);
    EXPECT_FALSE(w.entries.empty());
    std::string too_long = t.path(rel);
    EXPECT_EQ(fs_trav_open(too_long.data(), 0), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

} // namespace
