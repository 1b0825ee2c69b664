// Message tables of message files taken apart, and messages filled with a
// record's insertion strings, hostile ones included.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "eventlog_message_text.h"

namespace {

using qxevl::expand_message;
using qxevl::message_from_table;

// Runs expand_message into a buffer of room bytes prefilled with '#', so a missing terminator
// would show up as stray characters. The returned count is the length of the whole expansion, so
// it exceeds what was written whenever the output was cut at room - 1 characters.
std::string expand(const std::string& message, const std::vector<const char*>& inserts, size_t room = 512)
{
    std::vector<char> out(room, '#');
    const size_t n = expand_message(message, inserts.data(), static_cast<int>(inserts.size()), out.data(), room);
    // Read back as a C string, so this depends on expand_message always writing a terminator when
    // room is not zero.
    const std::string written(out.data());
    EXPECT_EQ(written.size(), std::min(n, room - 1));
    return written;
}

TEST(MessageText, InsertsAreWrittenAsStringsWhateverTheirType)
{
    const std::vector<const char*> two = {"7", "abc"};
    struct Case {
        const char* message;
        const char* expected;
    };
    // Each placeholder number is read in full: with two inserts, %10 names a tenth insert that is
    // absent and stays literal, while "%1 0" is insert one followed by " 0". Traced escapes: %b
    // gives a space, %t a tab, %r a lone CR and %n CR LF, hence " \t\r\r\n". %0 ends the output,
    // and bare LF or CR in the text each become CR LF.
    const Case cases[] = {
        {"The %1 service entered the %2 state.", "The 7 service entered the abc state."},
        {"num=%1!d!", "num=7"},
        {"num=%1!u! hex=%1!x! long=%1!I64d!", "num=7 hex=7 long=7"},
        {"wide=%2!S! ansi=%2!s! ptr=%2!p!", "wide=abc ansi=abc ptr=abc"},
        {"width=%1!*d!", "width=7"},
        {"missing=%3!d! and %3 and %99!s!", "missing=%3!d! and %3 and %99!s!"},
        {"no type end %1!d", "no type end 7!d"},
        {"%10 is insert ten, %1 0 is one", "%10 is insert ten, 7 0 is one"},
        {"escapes %% %. %! %b%t%r%n end", "escapes % . !  \t\r\r\n end"},
        {"cut here%0 not this", "cut here"},
        {"lone percent at the end %", "lone percent at the end %"},
        {"%z is z", "z is z"},
        {"lines\nbare\rcr\r\nboth\n", "lines\r\nbare\r\ncr\r\nboth\r\n"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(expand(c.message, two), c.expected);
    }
}

TEST(MessageText, NullInsertsAndNoInsertsStayLiteral)
{
    // An empty vector passes a count of zero, so every placeholder, its !type! suffix included, is
    // copied unchanged.
    EXPECT_EQ(expand("a %1!d! b %2", {}), "a %1!d! b %2");
    const std::vector<const char*> holes = {nullptr, "x"};
    // A null entry leaves its placeholder literal, while a non-null neighbour is still
    // substituted.
    EXPECT_EQ(expand("a %1!d! b %2", holes), "a %1!d! b x");
    char out[16];
    // A null insert array with a count of 2 behaves like having no inserts: the five literal
    // characters are both written and returned.
    EXPECT_EQ(expand_message("%1 %2", nullptr, 2, out, sizeof out), 5u);
    EXPECT_STREQ(out, "%1 %2");
}

TEST(MessageText, LongMessagesAreCutAndTheirLengthTold)
{
    const std::string big(600, 'x');
    const std::vector<const char*> inserts = {big.c_str()};
    char out[32];
    // Returns 610, the length of the full expansion (6 + 600 + 4), while only 31 characters fit:
    // "start " plus 25 of the x's, then the terminator.
    EXPECT_EQ(expand_message("start %1 end", inserts.data(), 1, out, sizeof out), 6u + 600u + 4u);
    EXPECT_EQ(std::string(out), "start " + std::string(25, 'x'));
    // With room 0 nothing may be written, not even a terminator, and the call reports 0.
    EXPECT_EQ(expand_message("abc", nullptr, 0, out, 0), 0u); // no room at all: nothing written
}

// A message table as message compilers lay it out: the block count, blocks
// of (low id, high id, offset of the entries), and entries of (length,
// flags, text).
class Table {
public:
    // A block covers the consecutive ids low through low + count - 1, one id per text, all in the
    // same encoding.
    void block(uint32_t low, const std::vector<std::string>& texts, bool utf16)
    {
        blocks_.push_back({low, static_cast<uint32_t>(low + texts.size() - 1), texts, utf16});
    }
    std::string bytes() const
    {
        std::string head, entries;
        put32(head, static_cast<uint32_t>(blocks_.size()));
        // Entries begin after the 4-byte block count and 12 bytes per block. With two blocks they
        // begin at 28, and each block's offset is counted from the start of the table.
        const size_t entries_at = 4 + 12 * blocks_.size();
        for (const Block& b : blocks_) {
            put32(head, b.low);
            put32(head, b.high);
            put32(head, static_cast<uint32_t>(entries_at + entries.size()));
            for (const std::string& t : b.texts)
                entries += entry(t, b.utf16);
        }
        return head + entries;
    }
    // Writes little-endian: the lowest byte comes first.
    static void put32(std::string& s, uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            s += static_cast<char>((v >> (8 * i)) & 0xFF);
    }
    static void put16(std::string& s, uint32_t v)
    {
        s += static_cast<char>(v & 0xFF);
        s += static_cast<char>((v >> 8) & 0xFF);
    }

private:
    struct Block {
        uint32_t low, high;
        std::vector<std::string> texts;
        bool utf16;
    };
    // ASCII texts, written as UTF-16 code units when utf16.
    static std::string entry(const std::string& text, bool utf16)
    {
        std::string body;
        for (char c : text) {
            if (utf16)
                put16(body, static_cast<unsigned char>(c));
            else
                body += c;
        }
        body.append(utf16 ? 2 : 1, '\0');
        while (body.size() % 4 != 0)
            body += '\0';
        std::string e;
        put16(e, static_cast<uint32_t>(4 + body.size()));
        put16(e, utf16 ? 1 : 0);
        return e + body;
    }
    std::vector<Block> blocks_;
};

// Ids 7035 and 7038 fall just outside the first block's range 7036..7037, and id 0 is in no block
// at all.
TEST(MessageTable, MessagesAreFoundByIdInEitherEncoding)
{
    Table t;
    t.block(7036, {"The %1 service entered the %2 state.\r\n", "second\r\n"}, true);
    t.block(0x40000010, {"ansi %1!d!\r\n"}, false);
    const std::string table = t.bytes();
    struct Case {
        uint32_t id;
        bool found;
        const char* text;
        bool utf16;
    };
    const Case cases[] = {
        {7036, true, "The %1 service entered the %2 state.\r\n", true},
        {7037, true, "second\r\n", true},
        {0x40000010, true, "ansi %1!d!\r\n", false},
        {7035, false, "", false},
        {7038, false, "", false},
        {0, false, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        std::string text;
        // Starts as the opposite of the expected value, so the check shows that message_from_table
        // sets the flag instead of leaving it alone.
        bool utf16 = !c.utf16;
        EXPECT_EQ(message_from_table(table.data(), table.size(), c.id, text, &utf16), c.found);
        if (c.found) {
            EXPECT_EQ(text, c.text);
            EXPECT_EQ(utf16, c.utf16);
        }
    }
}

// Built by hand: one block whose low and high id are both 5, its entries at offset 16 (4 + 12),
// and one UTF-16 entry whose length of 16 is 4 plus six 2-byte units. The surrogate pair becomes
// one four-byte UTF-8 character, and the lone low surrogate becomes EF BF BD, the replacement
// character U+FFFD.
TEST(MessageTable, Utf16EntriesComeBackInUtf8)
{
    std::string body;
    for (uint32_t unit : {0x00FCu, 0x65E5u, 0xD83Du, 0xDE00u, 0xDC00u, 0x0u}) // ü 日 😀 lone-low
        Table::put16(body, unit);
    std::string table;
    Table::put32(table, 1);
    Table::put32(table, 5);
    Table::put32(table, 5);
    Table::put32(table, 16);
    Table::put16(table, static_cast<uint32_t>(4 + body.size()));
    Table::put16(table, 1);
    table += body;
    std::string text;
    bool utf16 = false;
    ASSERT_TRUE(message_from_table(table.data(), table.size(), 5, text, &utf16));
    EXPECT_EQ(text, "\xC3\xBC\xE6\x97\xA5\xF0\x9F\x98\x80\xEF\xBF\xBD");
}

// Tables that lie about their sizes are never read past their end.
TEST(MessageTable, LyingTablesAreRefused)
{
    // The layout is a count at 0, block 1's low, high and offset fields at 4, 8 and 12, and the
    // first entry's 16-bit length at 16. Id 2 is the last entry, so any cut of the table removes
    // part of it.
    Table t;
    t.block(1, {"one\r\n", "two\r\n"}, false);
    const std::string good = t.bytes();
    std::string text;
    bool utf16 = false;
    // Every cut of the table (the message asked for is its last): no read
    // past the end, and no message.
    for (size_t n = 0; n < good.size(); ++n) {
        SCOPED_TRACE(n);
        const std::string cut = good.substr(0, n);
        std::vector<char> exact(cut.begin(), cut.end()); // exactly n bytes for the sanitizer
        EXPECT_FALSE(message_from_table(exact.data(), exact.size(), 2, text, &utf16));
    }
    struct Case {
        const char* what;
        size_t at;
        uint32_t value;
        bool as32;
    };
    const Case cases[] = {
        {"block count beyond the table", 0, 0xFFFFFFFF, true},
        {"entries beyond the table", 12, 0x7FFFFFF0, true},
        {"entry length beyond the table", 16, 0xFFFF, false},
        {"entry length shorter than its head", 16, 2, false},
        {"entry length zero", 16, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bad = good;
        std::string v;
        if (c.as32)
            Table::put32(v, c.value);
        else
            Table::put16(v, c.value);
        bad.replace(c.at, v.size(), v);
        std::vector<char> exact(bad.begin(), bad.end());
        EXPECT_FALSE(message_from_table(exact.data(), exact.size(), 2, text, &utf16));
    }
    // A null table pointer is refused whatever size is given.
    EXPECT_FALSE(message_from_table(nullptr, 100, 1, text, &utf16));
}

} // namespace
