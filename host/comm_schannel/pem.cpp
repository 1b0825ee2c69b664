#include "pem.h"

#include <algorithm>
#include <cstring>

namespace qxtls {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ", kEnd = "-----END ", kDashes = "-----";

int base64_value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Decodes base64 with blanks and line ends anywhere and '=' padding at the
// end; false on any other character.
bool base64_decode(std::string_view text, Der& out)
{
    unsigned bits = 0;
    int held = 0;
    bool padded = false;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
            continue;
        if (c == '=') {
            padded = true;
            continue;
        }
        const int v = base64_value(c);
        if (v < 0 || padded)
            return false;
        bits = (bits << 6) | static_cast<unsigned>(v);
        held += 6;
        if (held >= 8) {
            held -= 8;
            out.push_back(static_cast<unsigned char>(bits >> held));
        }
    }
    return !out.empty();
}

// The body after the header lines ("Name: value") that some blocks carry.
std::string_view body_of(std::string_view block, bool* has_headers)
{
    *has_headers = false;
    block.remove_prefix(std::min(block.find_first_not_of("\r\n"), block.size())); // the BEGIN line's end
    for (;;) {
        const size_t eol = block.find('\n');
        const std::string_view line = block.substr(0, eol);
        if (line.find(':') == std::string_view::npos)
            return block;
        *has_headers = true;
        if (eol == std::string_view::npos)
            return {};
        block.remove_prefix(eol + 1);
    }
}

// A DER element: its tag and the bounds of its contents.
struct Element {
    unsigned char tag = 0;
    const unsigned char* body = nullptr;
    size_t size = 0;
};

// Reads the element at p (at most end - p bytes); false when it does not
// fit.  *next is the byte after it.
bool read_element(const unsigned char* p, const unsigned char* end, Element* e, const unsigned char** next)
{
    if (end - p < 2)
        return false;
    e->tag = p[0];
    size_t length = p[1];
    p += 2;
    if (length & 0x80) {
        const size_t count = length & 0x7f;
        if (count == 0 || count > 4 || static_cast<size_t>(end - p) < count)
            return false;
        length = 0;
        for (size_t i = 0; i < count; ++i)
            length = (length << 8) | *p++;
    }
    if (static_cast<size_t>(end - p) < length)
        return false;
    e->body = p;
    e->size = length;
    *next = p + length;
    return true;
}

} // namespace

std::vector<PemBlock> pem_blocks(std::string_view text)
{
    std::vector<PemBlock> blocks;
    for (size_t at = text.find(kBegin); at != std::string_view::npos; at = text.find(kBegin, at)) {
        const size_t label_start = at + kBegin.size();
        const size_t label_end = text.find(kDashes, label_start);
        at = label_start; // where the next block is looked for when this one is broken
        if (label_end == std::string_view::npos)
            break;
        PemBlock block;
        block.label = std::string(text.substr(label_start, label_end - label_start));
        if (block.label.find('\n') != std::string::npos)
            continue;
        const std::string end_line = std::string(kEnd) + block.label + std::string(kDashes);
        const size_t body_start = label_end + kDashes.size();
        const size_t body_end = text.find(end_line, body_start);
        if (body_end == std::string_view::npos)
            continue;
        const std::string_view body = body_of(text.substr(body_start, body_end - body_start), &block.has_headers);
        if (base64_decode(body, block.der))
            blocks.push_back(std::move(block));
        at = body_end + end_line.size();
    }
    return blocks;
}

Der rsa_key_of_pkcs8(const unsigned char* der, size_t size)
{
    // PrivateKeyInfo ::= SEQUENCE { version INTEGER, algorithm SEQUENCE {
    // rsaEncryption, NULL }, privateKey OCTET STRING, ... }
    static const unsigned char kRsaEncryption[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
    const unsigned char* end = der + size;
    const unsigned char* next = nullptr;
    Element info, version, algorithm, oid, key;
    if (der == nullptr || !read_element(der, end, &info, &next) || info.tag != 0x30)
        return {};
    const unsigned char* info_end = info.body + info.size;
    if (!read_element(info.body, info_end, &version, &next) || version.tag != 0x02 ||
        !read_element(next, info_end, &algorithm, &next) || algorithm.tag != 0x30 ||
        !read_element(next, info_end, &key, &next) || key.tag != 0x04)
        return {};
    const unsigned char* unused = nullptr;
    if (!read_element(algorithm.body, algorithm.body + algorithm.size, &oid, &unused) || oid.tag != 0x06 ||
        oid.size != sizeof kRsaEncryption || std::memcmp(oid.body, kRsaEncryption, oid.size) != 0)
        return {};
    return Der(key.body, key.body + key.size);
}

} // namespace qxtls
