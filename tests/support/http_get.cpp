/*
 * Sends one HTTP/1.0 request over TCP to a literal IPv4 or IPv6 address. It reads until the peer
 * closes or the time runs out, then splits the reply into status, header block and body. Any
 * failure on the way returns a reply with status 0. metric_sample scans a text metrics page line
 * by line for one sample's value. promtool_check feeds a page to promtool through a Process and
 * gathers its standard output and its stderr file.
 */
#include "http_get.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "process.h"

namespace qxtest {

HttpReply http_request(int port, const std::string& method, const std::string& path, int timeout_ms,
                       const std::string& address)
{
    HttpReply reply;
    sockaddr_storage to{};
    socklen_t size = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&to);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&to);
    // No name lookup is done, so a host name instead of a numeric address gives status 0.
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        size = sizeof *v4;
    } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        size = sizeof *v6;
    } else {
        return reply;
    }
    const int fd = socket(to.ss_family, SOCK_STREAM, 0);
    if (fd < 0)
        return reply;
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), size) != 0) {
        close(fd);
        return reply;
    }
    // HTTP/1.0 without keep-alive lets the server close the connection after replying, which ends
    // the read loop below before the deadline.
    const std::string request = method + " " + path + " HTTP/1.0\r\nHost: localhost\r\n\r\n";
    // MSG_NOSIGNAL turns a peer that already closed into an error return instead of a SIGPIPE that
    // would kill the test.
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        close(fd);
        return reply;
    }
    std::string all;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        // Stops on the deadline, a poll timeout or an error; whatever arrived so far is still
        // parsed below.
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        char buf[4096];
        const ssize_t got = recv(fd, buf, sizeof buf, 0);
        if (got <= 0)
            break;
        all.append(buf, static_cast<size_t>(got));
    }
    close(fd);
    const size_t blank = all.find("\r\n\r\n");
    if (all.rfind("HTTP/1.", 0) != 0 || blank == std::string::npos)
        return reply;
    // The status is the number after the first space: "HTTP/1.0 200 OK" gives 200.
    reply.status = std::atoi(all.c_str() + all.find(' ') + 1);
    reply.headers = all.substr(0, blank);
    reply.body = all.substr(blank + 4);
    return reply;
}

long long metric_sample(const std::string& page, const std::string& sample)
{
    std::istringstream in(page);
    for (std::string line; std::getline(in, line);) {
        // Needs the whole sample name followed by a space, so "up" does not match "up_total 3",
        // and labels must be written exactly as the page prints them.
        if (line.size() > sample.size() && line.compare(0, sample.size(), sample) == 0 && line[sample.size()] == ' ')
            return std::stoll(line.substr(sample.size() + 1));
    }
    return -1;
}

std::pair<int, std::string> promtool_check(const std::string& page)
{
    // One directory per test process keeps parallel test processes from sharing files; it is
    // removed once promtool has finished.
    const std::string dir = std::filesystem::temp_directory_path() / ("promtool-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string input = dir + "/page.txt", errors = dir + "/errors.txt";
    std::ofstream(input, std::ios::binary) << page;
    // The page goes in as standard input and promtool's stderr lands in the errors file, which is
    // read only after wait returns.
    Process p({"/usr/bin/promtool", "check", "metrics"}, errors, input);
    const std::string out = p.read_all(30000);
    const int code = p.wait();
    const std::string said = out + slurp(errors);
    std::filesystem::remove_all(dir);
    return {code, said};
}

} // namespace qxtest
