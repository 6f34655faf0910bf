/*
 * Builds the request log line and the server's own lines, and writes both kinds to standard error.
 * Each line goes through write_line, which adds the line feed, writes with a single fwrite and
 * flushes. Fields a client chose go through append_visible first: an empty field becomes "-" and
 * each byte outside 0x21..0x7E becomes "?".
 */
#include "app/http/request_log.hpp"

#include <cstdio>
#include <string>

namespace korvel {

namespace {

void append_visible(std::string& out, std::string_view text) {
    if (text.empty()) {
        out += '-';
        return;
    }
    // Space counts as invisible too, so a field cannot add a column: "/a b" is logged as "/a?b".
    // Bytes of 0x80 and up fail the test whether char is signed or not.
    for (char c : text) out += (c > 0x20 && c < 0x7F) ? c : '?';
}

void write_line(std::string line) {
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

std::string request_log_line(std::string_view method, std::string_view path, std::string_view status,
                             std::chrono::steady_clock::duration took, std::string_view peer) {
    std::string line;
    append_visible(line, method);
    line += ' ';
    // find gives npos when there is no '?', and substr(0, npos) keeps the whole path. For example,
    // "/a?t=x" is logged as "/a".
    append_visible(line, path.substr(0, path.find('?')));
    line += ' ';
    append_visible(line, status);
    line += ' ';
    // Truncated to whole milliseconds, so 3.9 ms is logged as 3ms.
    line += std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
    line += "ms ";
    append_visible(line, peer);
    return line;
}

void log_request(std::string_view method, std::string_view path, std::string_view status,
                 std::chrono::steady_clock::duration took, std::string_view peer) {
    write_line(request_log_line(method, path, status, took, peer));
}

namespace {
// Set once, at the start of main, before any thread logs.
std::string_view program_name = "korvel-server";
}  // namespace

void set_log_program(std::string_view name) { program_name = name; }

void log_server(std::string_view text) { write_line(std::string(program_name) + ": " + std::string(text)); }

}  // namespace korvel
