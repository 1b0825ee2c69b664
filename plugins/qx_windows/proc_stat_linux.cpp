/*
 * Parses /proc/stat line by line into StatFigures, one slot per cpu line, and turns two CpuTimes
 * into the percentage by which one share grew. Every number is read by next_number, which
 * number_after also uses, so a missing or unreadable figure becomes 0 rather than an error.
 */
#include "proc_stat.h"

#include <algorithm>
#include <charconv>

namespace qxwin::procfs {

namespace {

// Skips spaces and tabs, then reads and consumes one decimal number. When no digits follow, only
// the blanks are consumed, and a number too large for 64 bits gives 0.
uint64_t next_number(std::string_view& text)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    uint64_t v = 0;
    auto r = std::from_chars(text.data() + i, text.data() + text.size(), v);
    text.remove_prefix(static_cast<size_t>(r.ptr - text.data()));
    return r.ec == std::errc() ? v : 0;
}

// "cpu" is all processors, "cpuN" processor N (offline ones are left out,
// so N need not follow N - 1).
void add_cpu_line(std::string_view line, StatFigures& out)
{
    // After "cpu", a blank marks the total line; "cpu3 ..." gives n 3 and slot 4. Growing the
    // vector fills skipped slots with zeros, which mark offline processors.
    line.remove_prefix(3);
    const bool all = line.starts_with(' ');
    const uint64_t n = all ? 0 : next_number(line);
    if (!all && n >= kMostProcessors)
        return;
    const size_t index = all ? 0 : static_cast<size_t>(n) + 1;
    if (out.cpus.size() <= index)
        out.cpus.resize(index + 1);
    CpuTimes& t = out.cpus[index];
    // The seven fields in /proc/stat order; any after softirq, such as steal, are left unread.
    for (uint64_t* f : {&t.user, &t.nice, &t.system, &t.idle, &t.iowait, &t.irq, &t.softirq})
        *f = next_number(line);
    out.processors += all ? 0 : 1;
}

uint64_t part(const CpuTimes& t, CpuShare which)
{
    switch (which) {
    case CpuShare::User:
        return t.user + t.nice;
    case CpuShare::Privileged:
        return t.system + t.irq + t.softirq;
    case CpuShare::Idle:
        return t.idle + t.iowait;
    case CpuShare::Busy:
        // Everything except idle and iowait.
        return t.user + t.nice + t.system + t.irq + t.softirq;
    case CpuShare::Interrupt:
        return t.irq + t.softirq;
    }
    return 0;
}

} // namespace

void parse_stat(std::string_view text, StatFigures& out)
{
    out.cpus.clear(); // keeps its room for the next collection
    out.processors = out.ctxt = out.procs_running = 0;
    while (!text.empty()) {
        // The last line need not end in a newline.
        const size_t eol = std::min(text.find('\n'), text.size());
        const std::string_view line = text.substr(0, eol);
        text.remove_prefix(std::min(eol + 1, text.size()));
        if (line.starts_with("cpu"))
            add_cpu_line(line, out);
        else if (line.starts_with("ctxt "))
            out.ctxt = number_after(line, " ");
        else if (line.starts_with("procs_running "))
            out.procs_running = number_after(line, " ");
    }
}

uint64_t number_after(std::string_view text, std::string_view marker)
{
    const size_t at = text.find(marker);
    if (at == std::string_view::npos)
        return 0;
    text.remove_prefix(at + marker.size());
    return next_number(text);
}

bool cpu_share(const CpuTimes& a, const CpuTimes& b, CpuShare which, double* percent)
{
    // Totals of 1000 and 1400 give 400 ticks, and user growing from 300 to 400 gives 25. The min
    // keeps the result at most 100.
    if (b.total() <= a.total())
        return false;
    const uint64_t total = b.total() - a.total();
    const uint64_t before = part(a, which), after = part(b, which);
    const uint64_t grown = after > before ? after - before : 0;
    *percent = 100.0 * static_cast<double>(std::min(grown, total)) / static_cast<double>(total);
    return true;
}

} // namespace qxwin::procfs
