/*
 * Rewrites absolute paths under the data directory into relative ones. The setter stores up to two
 * spellings of the directory in a function-local list, which the rewriter then reads without a
 * lock, so the setter must finish before other threads call in. Each spelling gets its own pass
 * over the text, working on the result of the pass before.
 */
#include "server/src/common/client_text.h"

#include <cctype>
#include <filesystem>
#include <system_error>
#include <vector>

namespace tavri::server {

namespace {

// Written once by start-up before any thread that reads it exists.
std::vector<std::string>& roots() {
    static std::vector<std::string> r;
    return r;
}

}  // namespace

void set_data_root(const std::string& dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    auto& r = roots();
    // Cleared first, so a directory that cannot be made absolute leaves no root and later texts
    // pass unchanged.
    r.clear();
    fs::path absolute = fs::absolute(dir, ec).lexically_normal();
    if (ec) return;
    std::string a = absolute.string();
    while (a.size() > 1 && a.back() == '/') a.pop_back();
    // The file system root itself is not kept: a bare slash would match in every absolute path.
    if (a.size() > 1) r.push_back(a);
    fs::path resolved = fs::weakly_canonical(absolute, ec);
    if (!ec) {
        std::string c = resolved.string();
        while (c.size() > 1 && c.back() == '/') c.pop_back();
        if (c.size() > 1 && c != a) r.push_back(c);
    }
    // The longer first, so that a root inside the other is not cut short.
    if (r.size() == 2 && r[1].size() > r[0].size()) std::swap(r[0], r[1]);
}

std::optional<std::string> without_data_root(std::string_view text) {
    std::optional<std::string> out;
    for (const std::string& root : roots()) {
        std::string_view current = out ? std::string_view(*out) : text;
        if (current.find(root) == std::string_view::npos) continue;
        std::string next;
        size_t at = 0;
        bool changed = false;
        for (size_t hit; (hit = current.find(root, at)) != std::string_view::npos;) {
            size_t end = hit + root.size();
            bool inside = end < current.size() && current[end] == '/';
            // A match also ends at a character that cannot continue the name: with root "/d", "/d:
            // busy" reads ".: busy", while "/d-old" stays as it is.
            bool whole = end == current.size() || !(std::isalnum(static_cast<unsigned char>(current[end])) ||
                                                    current[end] == '_' || current[end] == '-' || current[end] == '.');
            next.append(current.substr(at, hit - at));
            if (inside) {
                end += 1;  // "<root>/x" reads "x"
                changed = true;
            } else if (whole) {
                next += '.';
                changed = true;
            } else {
                next.append(root);  // a longer name that merely starts like the root
            }
            at = end;
        }
        next.append(current.substr(at));
        // Set only after a real rewrite, so a text that holds just longer names still gives
        // nothing.
        if (changed) out = std::move(next);
    }
    return out;
}

}  // namespace tavri::server
