// Where the sink writes its JSON lines: standard output, or a file it owns
// (OUTPUT in quorixevt.conf).  A batch of lines goes in whole or not at all:
// a write that fails part way (a full disk) is cut back, so the output ends
// at its last whole line and the next batch never joins a fragment.
#ifndef QUORIXEVT_OUTPUT_H
#define QUORIXEVT_OUTPUT_H

#include <cstdint>
#include <string>
#include <string_view>

namespace quorixevt {

// The identity of a regular file, to tell the owned file from a new one
// put in its place.
struct FileId {
    uint64_t device = 0, inode = 0;
    bool operator==(const FileId&) const = default;
};

class Output {
public:
    Output() = default;
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // Writes to descriptor 1; a regular file there is cut back on failure.
    void use_standard_output();
    // Opens (creating, 0640) the file the sink owns; false with the reason.
    bool open_owned(const std::string& path, std::string* why);

    // Appends lines (whole lines, each ending in '\n'); false and errno when
    // they are not all in: then nothing of them stays where it can be cut
    // back (a pipe cannot be).
    bool append(std::string_view lines);
    // The owned file cut back to length (or what it holds when length is
    // beyond it); false and errno on failure.
    bool cut_to(uint64_t length);
    // The owned file's length, cut back to its last whole line first.
    bool whole_length(uint64_t* length);

    bool owned() const { return owned_; }
    uint64_t length() const { return length_; } // owned file: what it holds
    FileId id() const { return id_; }

private:
    int fd_ = 1;
    bool owned_ = false;
    bool torn_ = false; // a failed batch is still in the file, to be cut
    uint64_t length_ = 0;
    FileId id_{};
};

} // namespace quorixevt

#endif
