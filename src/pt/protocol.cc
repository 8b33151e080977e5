/*
 * Builds the answer lines in two stages. set_up_client goes through version, transports, state
 * directory and proxy in that order and stops at the first failure; otherwise it leaves the
 * requested names in ClientSetup. method_lines then needs those names and the outcome of
 * listening. Log and status lines are independent of both and pass free text through quoted(),
 * which keeps it on one line.
 */
#include "pt/protocol.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"

namespace pt {

namespace {

constexpr std::string_view kVersion = "1";

std::vector<std::string> split_list(const std::string& text) {
    std::vector<std::string> out;
    for (auto& item : base::split(text, ','))
        if (!item.empty() && std::find(out.begin(), out.end(), item) == out.end()) out.push_back(item);
    return out;
}

bool ours(const std::string& name) { return name == kTransport || name == "*"; }

}  // namespace

bool managed(const Getenv& getenv) { return getenv("TOR_PT_MANAGED_TRANSPORT_VER").has_value(); }

ClientSetup set_up_client(const ClientHost& host) {
    ClientSetup s;
    // Returns a copy of s with the lines gathered so far, so an ENV-ERROR still follows the
    // VERSION line.
    auto fail = [&s](std::string line) {
        s.lines.push_back(std::move(line));
        s.failed = true;
        return s;
    };
    // An unset variable counts as empty and ends in VERSION-ERROR. Whole items are compared: "1,2"
    // matches, "10" does not.
    auto versions = base::split(host.getenv("TOR_PT_MANAGED_TRANSPORT_VER").value_or(""), ',');
    if (std::find(versions.begin(), versions.end(), kVersion) == versions.end())
        return fail("VERSION-ERROR no-version");
    s.lines.push_back(fmt::format("VERSION {}", kVersion));

    auto transports = host.getenv("TOR_PT_CLIENT_TRANSPORTS");
    if (!transports || transports->empty()) return fail("ENV-ERROR no TOR_PT_CLIENT_TRANSPORTS environment variable");
    if (auto dir = host.getenv("TOR_PT_STATE_LOCATION"); dir && !dir->empty()) {
        // Checked before make_state_dir, so a relative path never creates a directory.
        if (dir->front() != '/')
            return fail(fmt::format("ENV-ERROR TOR_PT_STATE_LOCATION is not an absolute path: {}", *dir));
        if (auto err = host.make_state_dir(*dir))
            return fail(fmt::format("ENV-ERROR cannot create TOR_PT_STATE_LOCATION {}: {}", *dir, err));
        s.state_location = *dir;
    }
    // Exactly "1" turns this on; an unset variable compares unequal.
    s.exit_on_stdin_close = host.getenv("TOR_PT_EXIT_ON_STDIN_CLOSE") == "1";

    // An empty value names no proxy: the parent would have left it out.
    if (auto proxy = host.getenv("TOR_PT_PROXY"); proxy && !proxy->empty()) {
        if (auto err = host.use_proxy(*proxy)) return fail(fmt::format("PROXY-ERROR {}", err));
        s.lines.emplace_back("PROXY DONE");
    }

    s.transports = split_list(*transports);
    s.serves = std::any_of(s.transports.begin(), s.transports.end(), ours);
    return s;
}

std::vector<std::string> method_lines(const std::vector<std::string>& transports,
                                      const base::Result<std::string>& listening) {
    std::vector<std::string> out;
    bool announced = false;
    for (const auto& name : transports) {
        if (!ours(name)) {
            out.push_back(fmt::format("CMETHOD-ERROR {} no such transport is supported", name));
            continue;
        }
        // "*" and "obfs4" both mean the one listener; it is announced once.
        if (announced) continue;
        // Set before the result is looked at, so "obfs4,*" gives one line when listening failed
        // too.
        announced = true;
        if (listening.ok()) out.push_back(fmt::format("CMETHOD {} socks5 {}", kTransport, listening.value()));
        else out.push_back(fmt::format("CMETHOD-ERROR {} {}", kTransport, listening.error()));
    }
    out.emplace_back("CMETHODS DONE");
    return out;
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
        // Where char is signed, bytes from 0x80 up would be negative and format wrongly; as
        // unsigned, 0xc3 becomes \303.
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // The fixed width keeps a digit that follows out of the escape: byte 1 and then
                // '2' give \0012.
                if (c < 0x20 || c >= 0x7f) out += fmt::format("\\{:03o}", c);
                else out.push_back(ch);
        }
    }
    out += '"';
    return out;
}

std::string log_line(Severity severity, std::string_view message) {
    // Indexed by the enum's value, so the names must stay in Severity's order and a new severity
    // needs an entry here.
    static constexpr std::string_view kNames[] = {"error", "warning", "notice", "info", "debug"};
    return fmt::format("LOG SEVERITY={} MESSAGE={}", kNames[static_cast<int>(severity)], quoted(message));
}

std::string status_line(std::string_view address, const std::optional<std::string>& failure) {
    if (!failure) return fmt::format("STATUS TRANSPORT={} ADDRESS={} CONNECT=Success", kTransport, address);
    return fmt::format("STATUS TRANSPORT={} ADDRESS={} CONNECT=Failed ERRSTR={}", kTransport, address,
                       quoted(*failure));
}

}  // namespace pt
