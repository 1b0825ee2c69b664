/*
 * Keeps each watched log's position and saves it in a versioned state file as tab-separated lines.
 * load() sets the state file path. Without a path, save() writes nothing. written_ holds the
 * payload last read or written, so save() skips unchanged positions. failing_ limits a repeated
 * write failure to one log line.
 */
#include "eventlog_positions.h"

#include <algorithm>
#include <string_view>

#include "state_file.h"

namespace qxevl {

namespace {

constexpr std::string_view kKind = "eventlog-positions";
constexpr uint32_t kVersion = 1;

} // namespace

std::string LogPositions::encode(const std::map<std::string, std::string>& positions)
{
    std::string out;
    for (const auto& [log, position] : positions) {
        std::string_view rest(position);
        // The do-while writes one line even for an empty position ("System\t\n"), so the log is
        // still kept. A position of several lines, such as journal cursors, gives one line per
        // line.
        do {
            const std::string_view line = rest.substr(0, rest.find('\n'));
            rest.remove_prefix(std::min(rest.size(), line.size() + 1));
            out.append(log).append(1, '\t').append(line).append(1, '\n');
        } while (!rest.empty());
    }
    return out;
}

std::map<std::string, std::string> LogPositions::decode(const std::string& payload)
{
    std::map<std::string, std::string> out;
    std::string_view rest(payload);
    while (!rest.empty()) {
        const std::string_view line = rest.substr(0, rest.find('\n'));
        rest.remove_prefix(std::min(rest.size(), line.size() + 1));
        const size_t tab = line.find('\t');
        // Lines with no tab, or with an empty log name, are skipped.
        if (tab == std::string_view::npos || tab == 0)
            continue;
        // The entry is created even when the part is empty, so an empty position comes back as "".
        std::string& position = out[std::string(line.substr(0, tab))];
        if (const std::string_view part = line.substr(tab + 1); !part.empty())
            position.append(part).append(1, '\n');
    }
    for (auto& [log, position] : out) {
        // Each part was stored with a trailing newline. A single line without a tab, such as
        // "42\n", becomes "42" again. Cursor lines contain a tab and keep their newline, as the
        // reader wrote them.
        if (!position.empty() && position.find('\n') == position.size() - 1 &&
            position.find('\t') == std::string::npos)
            position.pop_back(); // a single number, as it was given
    }
    return out;
}

void LogPositions::load(ModuleInfo* mi)
{
    std::string why;
    path_ = qx::state_path("qx_eventlog.positions", &why);
    if (path_.empty()) {
        vector_log_entry(mi, "No state folder (%s): positions are not kept, logs start at their newest record.\n",
                         why.c_str());
        return;
    }
    std::string payload;
    switch (qx::read_state_file(path_, kKind, kVersion, payload, why)) {
    case qx::StateRead::ok:
        positions_ = decode(payload);
        // Storing the read payload means a pass that changes nothing rewrites nothing.
        written_ = payload;
        break;
    case qx::StateRead::missing:
        break;
    case qx::StateRead::set_aside:
    case qx::StateRead::failed:
        vector_log_entry(mi, "Kept positions not used: %s\n", why.c_str());
        break;
    }
}

const std::string* LogPositions::find(const std::string& log) const
{
    auto it = positions_.find(log);
    return it != positions_.end() ? &it->second : nullptr;
}

void LogPositions::set(const std::string& log, std::string position)
{
    positions_[log] = std::move(position);
}

void LogPositions::save(ModuleInfo* mi)
{
    if (path_.empty())
        return;
    std::string payload = encode(positions_);
    if (payload == written_)
        return;
    std::string why;
    if (!qx::write_state_file(path_, kKind, kVersion, payload, why)) {
        // The failure is logged only on the first failing write after a success.
        if (!failing_)
            vector_log_entry(mi, "Cannot keep the logs' positions: %s\n", why.c_str());
        failing_ = true;
        return;
    }
    failing_ = false;
    written_ = std::move(payload);
}

void LogPositions::clear()
{
    // Once the path is cleared, save() writes nothing until load() runs again.
    path_.clear();
    positions_.clear();
    written_.clear();
    failing_ = false;
}

} // namespace qxevl
