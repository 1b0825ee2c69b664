/*
 * Tests the library's C interface: keyword search in config files, component paths built from
 * QUORIX_HOME or the install directories, header argument fields, event records and their wire
 * image, event chains and log entries. The helpers write a temporary file and run a whole open,
 * search and close cycle, so each config test checks only the lines that come back. Tests that set
 * QUORIX_HOME unset it before they end, so later tests see the installed directories. Event and
 * log tests hand the library a RecordingHost, which keeps in order what reaches the host.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "quorix/conffile.h"
#include "quorix/event.h"
#include "quorix/quorix.h"
#include "recording_host.h"

namespace {

// mkstemp replaces the XXXXXX in place, so path holds the created name when it is returned; the
// caller must unlink it. EXPECT failures do not stop the test, so a failed mkstemp goes on with fd
// -1.
std::string write_temp(const std::string& content)
{
    char path[] = "/tmp/qx_confXXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
    return path;
}

// Runs open, search_begin, search_next until it returns non-zero, search_end and close. Each
// result is copied up to its NUL, so size caps the length of every line returned. Close must set
// the handle back to null.
std::vector<std::string> search(const std::string& path, const char* keyword, int size)
{
    ConfigFile* cf = nullptr;
    EXPECT_EQ(configfile_open(&cf, path.c_str()), 0);
    std::vector<std::string> lines;
    std::vector<char> buf(static_cast<size_t>(size));
    EXPECT_EQ(configfile_search_begin(cf, keyword), 0);
    while (configfile_search_next(cf, buf.data(), size) == 0)
        lines.emplace_back(buf.data());
    configfile_search_end(cf);
    configfile_close(&cf);
    EXPECT_EQ(cf, nullptr);
    return lines;
}

TEST(ConfigFile, HandsOutWholeLinesOfTheKeywordInOrder)
{
    std::string path = write_temp("# comment\n"
                                  "WatchDir '/tmp/a' checkinterval=1\r\n"
                                  "WatchDirX '/tmp/x'\n"
                                  "  WatchDir\t\"/tmp/b\"\n"
                                  "#WatchDir '/tmp/c'\n"
                                  "watchdir '/tmp/d'\n"
                                  "WatchDir'/tmp/e'\n"
                                  "WatchDir");
    // Leading blanks and a trailing CR are dropped. A keyword followed at once by a quote still
    // matches, and so does a last line with no newline. WatchDirX, the commented line and
    // lowercase watchdir do not match.
    EXPECT_EQ(search(path, "WatchDir", 256),
              (std::vector<std::string>{"WatchDir '/tmp/a' checkinterval=1", "WatchDir\t\"/tmp/b\"",
                                        "WatchDir'/tmp/e'", "WatchDir"}));
    EXPECT_EQ(search(path, "Nothing", 256), std::vector<std::string>{});
    std::string blanks = write_temp("\n   \n\t\nK v\n");
    EXPECT_EQ(search(blanks, "", 256), std::vector<std::string>{}); // blank lines have no keyword
    unlink(blanks.c_str());
    unlink(path.c_str());
}

TEST(ConfigFile, CutsLongLinesToTheBuffer)
{
    std::string exact = "K " + std::string(253, 'x'); // 255 bytes: fits 256 with its NUL
    std::string longer = "K " + std::string(300, 'y');
    std::string path = write_temp(exact + "\n" + longer + "\nK next\n");
    std::vector<std::string> lines = search(path, "K", 256);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], exact);
    // The 302-byte line comes back as its first 255 bytes. Its rest is not handed over as a line
    // of its own: the next result is "K next".
    EXPECT_EQ(lines[1], longer.substr(0, 255));
    EXPECT_EQ(lines[2], "K next");
    unlink(path.c_str());
}

TEST(ConfigFile, Failures)
{
    ConfigFile* cf = nullptr;
    // A failed open leaves the handle null.
    EXPECT_EQ(configfile_open(&cf, "/nonexistent/passive.conf"), ENOENT);
    EXPECT_EQ(cf, nullptr);
    EXPECT_EQ(configfile_open(nullptr, "x"), EINVAL);
    char buf[8];
    EXPECT_EQ(configfile_search_next(nullptr, buf, 8), EINVAL);
    std::string path = write_temp("K v\n");
    ASSERT_EQ(configfile_open(&cf, path.c_str()), 0);
    EXPECT_EQ(configfile_search_next(cf, buf, 8), ENOENT); // no search begun
    configfile_close(&cf);
    unlink(path.c_str());
}

TEST(ConfigFile, OnlyARegularFileIsReadAndNothingBlocks)
{
    char dir[] = "/tmp/qx_conf_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string fifo = std::string(dir) + "/passive.conf";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        std::string path;
        int rc;
    } cases[] = {{fifo, ENODEV}, {dir, EISDIR}, {"/dev/null", ENODEV}};
    for (const auto& c : cases) {
        ConfigFile* cf = nullptr;
        EXPECT_EQ(configfile_open(&cf, c.path.c_str()), c.rc) << c.path; // a FIFO with no writer: at once
        EXPECT_EQ(cf, nullptr);
    }
    unlink(fifo.c_str());
    rmdir(dir);
}

TEST(ComponentPath, HomeComponentAndLeadingSeparators)
{
    setenv("QUORIX_HOME", "/opt/qx", 1);
    char buf[256];
    ASSERT_EQ(quorix_get_component_filepath(buf, sizeof buf, "etc", "passive.conf"), 0);
    EXPECT_STREQ(buf, "/opt/qx/etc/passive.conf");
    // A leading backslash or slash on the file name is dropped, so the join has a single
    // separator.
    ASSERT_EQ(quorix_get_component_filepath(buf, sizeof buf, "etc", "\\passive.conf"), 0);
    EXPECT_STREQ(buf, "/opt/qx/etc/passive.conf");
    ASSERT_EQ(quorix_get_component_filepath(buf, sizeof buf, "etc", "/quorixd.conf"), 0);
    EXPECT_STREQ(buf, "/opt/qx/etc/quorixd.conf");
    // "/opt/qx/etc/passive.conf" needs 25 bytes with its NUL. A buffer of 10 gives ERANGE and is
    // left as an empty string.
    EXPECT_EQ(quorix_get_component_filepath(buf, 10, "etc", "passive.conf"), ERANGE);
    EXPECT_STREQ(buf, "");
    // A trailing slash on the home does not double the separator.
    setenv("QUORIX_HOME", "/opt/qx/", 1);
    ASSERT_EQ(quorix_get_component_filepath(buf, sizeof buf, "var", "state"), 0);
    EXPECT_STREQ(buf, "/opt/qx/var/state");
    unsetenv("QUORIX_HOME");
}

// Without QUORIX_HOME (or with it empty) the files are those of the
// installed product.
TEST(ComponentPath, InstalledConfigurationWithoutHome)
{
    char buf[256];
    // The first round runs with the variable unset, the second with it set to an empty string.
    for (const char* home : {static_cast<const char*>(nullptr), ""}) {
        if (home != nullptr)
            setenv("QUORIX_HOME", home, 1);
        ASSERT_EQ(quorix_get_component_filepath(buf, sizeof buf, "etc", "\\passive.conf"), 0);
        EXPECT_STREQ(buf, QX_CONFIG_DIR "/passive.conf");
        ASSERT_EQ(quorix_get_component_filepath(buf, sizeof buf, "var", "state"), 0);
        EXPECT_STREQ(buf, QX_STATE_DIR "/state");
        // certs is placed under the config directory, not the state directory.
        ASSERT_EQ(quorix_get_component_filepath(buf, sizeof buf, "certs", "ca.pem"), 0);
        EXPECT_STREQ(buf, QX_CONFIG_DIR "/certs/ca.pem");
        unsetenv("QUORIX_HOME");
    }
}

TEST(Header, ArgdataAndReplyFields)
{
    QuorixHeader h;
    // Two strings are set, but get hands back only the second one.
    ASSERT_EQ(quorix_header_set_argdata(&h, "pdhquery", "\\Memory\\Available MBytes"), 0);
    char buf[128];
    uint32_t len = sizeof buf;
    ASSERT_EQ(quorix_header_get_argdata(&h, buf, &len), 0);
    EXPECT_STREQ(buf, "\\Memory\\Available MBytes");
    EXPECT_EQ(len, std::strlen(buf));
    char small[5];
    len = sizeof small;
    // A 5-byte buffer takes the first 4 characters and a NUL. Cutting the value short still
    // returns 0.
    ASSERT_EQ(quorix_header_get_argdata(&h, small, &len), 0);
    EXPECT_STREQ(small, "\\Mem");
    quorix_header_set_status(&h, 0x2000000);
    quorix_header_set_flags(&h, 1);
    quorix_header_set_rc(&h, 0);
    EXPECT_EQ(h.status, 0x2000000u);
    EXPECT_EQ(h.flags, 1u);
    EXPECT_EQ(quorix_header_get_argdata(nullptr, buf, &len), EINVAL);
}

TEST(EventData, WireImageRoundTripThroughNetworkOrder)
{
    EventData* ev = nullptr;
    ASSERT_EQ(eventdata_new(&ev), 0);
    const char text[] = "disk full|used=97;90;95\n";
    ASSERT_EQ(eventdata_set_all(ev, "web01", 1, 2, "DISK", text, sizeof text - 1), 0);
    uint32_t size = 0;
    ASSERT_EQ(eventdata_sizeof(ev, &size), 0);
    // With "web01" at 5+1, "DISK" at 4+1 and the text at 24 bytes with no NUL, the size is the
    // header plus 35.
    EXPECT_EQ(size, QUORIX_EVENT_HEADER_SIZE + 6 + 5 + (sizeof text - 1));

    ASSERT_EQ(eventdata_to_networkorder(ev), 0);
    ASSERT_EQ(eventdata_to_networkorder(ev), 0); // a second call changes nothing
    const auto* raw = reinterpret_cast<const unsigned char*>(ev);
    EXPECT_EQ(raw[0], 'Q'); // the magic reads "QXE1" in network order
    // rc is the third 32-bit word, so in big-endian order its low byte lies at offset 11.
    EXPECT_EQ(raw[11], 2);  // rc, big-endian
    uint32_t netsize = 0;
    // sizeof gives the same size on a record already in network order.
    ASSERT_EQ(eventdata_sizeof(ev, &netsize), 0);
    EXPECT_EQ(netsize, size);

    std::vector<unsigned char> wire(raw, raw + size);
    EventView v;
    ASSERT_EQ(eventdata_view(wire.data(), size, 1, &v), 0);
    EXPECT_EQ(v.flags, 1u);
    EXPECT_EQ(v.rc, 2u);
    EXPECT_STREQ(v.host, "web01");
    EXPECT_STREQ(v.object, "DISK");
    EXPECT_EQ(std::string(v.text, v.textlen), text);
    EXPECT_EQ(v.size, size);
    // One byte short of the full size gives EAGAIN, not a format error.
    EXPECT_EQ(eventdata_view(wire.data(), size - 1, 1, &v), EAGAIN);

    // set returns the record to host order and keeps the host name
    ASSERT_EQ(eventdata_set(ev, 0, 3, nullptr, nullptr, 0), 0);
    // A null object and zero text length clear both fields.
    ASSERT_EQ(eventdata_get(ev, &v), 0);
    EXPECT_EQ(v.rc, 3u);
    EXPECT_STREQ(v.host, "web01");
    EXPECT_EQ(v.object, nullptr);
    EXPECT_EQ(v.textlen, 0u);
    eventdata_free(&ev);
    EXPECT_EQ(ev, nullptr);
    EXPECT_EQ(eventdata_free(&ev), 0); // a null handle is accepted
}

TEST(EventData, ValuesFromTheRecordItselfSurviveAnEarlierFieldGrowing)
{
    EventData* ev = nullptr;
    ASSERT_EQ(eventdata_new(&ev), 0);
    ASSERT_EQ(eventdata_set_all(ev, "h", 1, 2, "a-much-longer-object", "t", 1), 0);
    EventView v;
    ASSERT_EQ(eventdata_get(ev, &v), 0);
    // The host grows over the place where the object's source lies.
    ASSERT_EQ(eventdata_set_all(ev, v.object, 3, 4, v.host, v.text, 1), 0);
    // Host and object are swapped even though each source lies inside the record being rewritten.
    ASSERT_EQ(eventdata_get(ev, &v), 0);
    EXPECT_STREQ(v.host, "a-much-longer-object");
    EXPECT_STREQ(v.object, "h");
    EXPECT_EQ(std::string(v.text, v.textlen), "t");
    // eventdata_set keeps the host; the object grows over the text's source.
    ASSERT_EQ(eventdata_set(ev, 0, 1, v.host, v.object, 1), 0);
    ASSERT_EQ(eventdata_get(ev, &v), 0);
    EXPECT_STREQ(v.host, "a-much-longer-object");
    EXPECT_STREQ(v.object, "a-much-longer-object");
    EXPECT_EQ(std::string(v.text, v.textlen), "h");
    eventdata_free(&ev);
}

TEST(EventData, OversizedFieldsAreRefused)
{
    EventData* ev = nullptr;
    ASSERT_EQ(eventdata_new(&ev), 0);
    std::string big(QUORIX_EVENT_MAX_TEXT + 1, 'x');
    // The text limit is inclusive: one byte over gives E2BIG.
    EXPECT_EQ(eventdata_set(ev, 0, 0, "obj", big.data(), static_cast<uint32_t>(big.size())), E2BIG);
    std::string longname(QUORIX_EVENT_MAX_OBJECT, 'o');
    // A name of exactly QUORIX_EVENT_MAX_OBJECT characters is refused, so the limit counts the
    // NUL.
    EXPECT_EQ(eventdata_set(ev, 0, 0, longname.c_str(), "t", 1), E2BIG);
    EXPECT_EQ(eventdata_set(ev, 0, 0, "obj", nullptr, 4), EINVAL);
    EventView v;
    ASSERT_EQ(eventdata_get(ev, &v), 0);
    // Each refused set leaves the record at its bare header size.
    EXPECT_EQ(v.size, QUORIX_EVENT_HEADER_SIZE); // left empty
    eventdata_free(&ev);
}

// Builds a wire image of six big-endian 32-bit words: magic, two zero words, then host, object and
// text lengths, followed by body. Nothing checks body against the lengths, so broken images can be
// built on purpose.
std::vector<unsigned char> image(uint32_t magic, uint32_t hostlen, uint32_t objlen, uint32_t datalen,
                                 const std::string& body)
{
    std::vector<unsigned char> out;
    for (uint32_t v : {magic, 0u, 0u, hostlen, objlen, datalen})
        for (int shift : {24, 16, 8, 0})
            out.push_back(static_cast<unsigned char>(v >> shift));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

TEST(EventData, MalformedImagesAreRejected)
{
    struct Case {
        const char* what;
        std::vector<unsigned char> bytes;
        int expected;
    };
    // In the valid case the host "h" has its NUL inside hostlen 2, and the text is 3 bytes with
    // none.
    const Case cases[] = {
        {"valid", image(QUORIX_EVENT_MAGIC, 2, 0, 3, std::string("h\0abc", 5)), 0},
        {"bad magic", image(0x12345678, 0, 0, 0, ""), EBADMSG},
        {"host too long", image(QUORIX_EVENT_MAGIC, QUORIX_EVENT_MAX_HOST + 1, 0, 0, ""), EBADMSG},
        {"text too long", image(QUORIX_EVENT_MAGIC, 0, 0, 0xFFFFFFFF, ""), EBADMSG},
        {"host without NUL", image(QUORIX_EVENT_MAGIC, 2, 0, 0, "hx"), EBADMSG},
        {"object with inner NUL", image(QUORIX_EVENT_MAGIC, 0, 3, 0, std::string("a\0\0", 3)), EBADMSG},
        {"truncated body", image(QUORIX_EVENT_MAGIC, 0, 0, 10, "abc"), EAGAIN},
        {"truncated header", std::vector<unsigned char>{'Q', 'X', 'E', '1', 0}, EAGAIN},
        {"short garbage", std::vector<unsigned char>{'G', 'E', 'T', ' ', '/'}, EBADMSG},
    };
    for (const Case& c : cases) {
        EventView v;
        EXPECT_EQ(eventdata_view(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), 1, &v), c.expected)
            << c.what;
    }
}

TEST(EventChain, CopiesAtEmitAndHandsTheBatchOverAtClose)
{
    qxtest::RecordingHost host;
    EventData* ev = nullptr;
    eventdata_new(&ev);
    EventChain* chain = nullptr;
    ASSERT_EQ(vector_eventchain_open(host.info(), &chain), 0);
    eventdata_set(ev, 0, 1, "A", "first", 5);
    vector_eventchain_emit_event(chain, ev);
    eventdata_set(ev, 1, 2, nullptr, "second\0", 7); // the record is reused at once
    vector_eventchain_emit_event(chain, ev);
    EXPECT_TRUE(host.events().empty()); // nothing before close
    ASSERT_EQ(vector_eventchain_close(&chain), 0);
    EXPECT_EQ(chain, nullptr);

    eventdata_set(ev, 0, 0, "S", "single", 6);
    vector_emit_event(host.info(), ev);

    std::vector<qxtest::RecordedEvent> events = host.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].text, "first");
    EXPECT_EQ(events[0].object, "A");
    // Events sent through a chain are recorded with carrier 1; the single emit below is recorded
    // with 0.
    EXPECT_EQ(events[0].carrier, 1);
    // The embedded NUL survives, so the text travels with its explicit length of 7.
    EXPECT_EQ(events[1].text, std::string("second\0", 7));
    EXPECT_EQ(events[1].length, 7u);
    // A null object reaches the host as no object at all, not as an empty string.
    EXPECT_FALSE(events[1].object.has_value());
    EXPECT_EQ(events[1].carrier, 1);
    EXPECT_EQ(events[2].carrier, 0);

    // an empty chain sends nothing; a null chain is refused
    ASSERT_EQ(vector_eventchain_open(host.info(), &chain), 0);
    vector_eventchain_close(&chain);
    // The count stays at 1, from the first chain: closing the empty chain sent nothing to the
    // host.
    EXPECT_EQ(host.chains_closed(), 1);
    EXPECT_EQ(vector_eventchain_emit_event(nullptr, ev), EINVAL);
    // Close has already set chain to null, so a second close gives EINVAL.
    EXPECT_EQ(vector_eventchain_close(&chain), EINVAL);
    eventdata_free(&ev);
}

TEST(LogEntry, FormatsLinesOfAnyLength)
{
    qxtest::RecordingHost host;
    vector_log_entry(host.info(), "Watching %s rc=%d\n", "x", 5);
    std::string long_arg(5000, 'z');
    // A 5000-byte argument comes through whole, with no fixed line buffer cutting it.
    vector_log_entry(host.info(), "%s!", long_arg.c_str());
    std::vector<std::string> logs = host.logs();
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[0], "Watching x rc=5\n");
    EXPECT_EQ(logs[1], long_arg + "!");
    // A null host info gives EINVAL.
    EXPECT_EQ(vector_log_entry(nullptr, "x"), EINVAL);
}

} // namespace
