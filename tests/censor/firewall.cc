#include "censor/firewall.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "support/netns.h"

namespace censor {

namespace {

constexpr const char* kTable = "inet corvane_censor";

}  // namespace

Firewall::Firewall(std::string netns, std::string link) : netns_(std::move(netns)), link_(std::move(link)) {}

Firewall::~Firewall() {
    if (made_) testsupport::run_command({"ip", "netns", "exec", netns_, "nft", fmt::format("delete table {}", kTable)});
}

std::string Firewall::setup() {
    // The conntrack rule is there from the start so that streams opened
    // before a cut are already tracked as established when it comes.
    std::string script = fmt::format(
        "add table {0}; "
        "add chain {0} input {{ type filter hook input priority 0; policy accept; }}; "
        "add chain {0} output {{ type filter hook output priority 0; policy accept; }}; "
        "add rule {0} input ct state established counter",
        kTable);
    std::string out;
    if (testsupport::run_command({"ip", "netns", "exec", netns_, "nft", script}, &out) != 0) return "nft: " + out;
    made_ = true;
    return "";
}

std::string Firewall::replace(int port, const std::vector<std::string>& in_rules, const std::string& out_rule) {
    std::string script;
    if (!ports_.count(port)) {
        script += fmt::format(
            "add chain {0} in_{1}; add chain {0} out_{1}; "
            "add rule {0} input iifname \"{2}\" meta l4proto {{ tcp, udp }} th dport {1} jump in_{1}; "
            "add rule {0} output oifname \"{2}\" meta l4proto {{ tcp, udp }} th sport {1} jump out_{1}; ",
            kTable, port, link_);
    }
    script += fmt::format("flush chain {0} in_{1}; flush chain {0} out_{1}", kTable, port);
    for (const auto& rule : in_rules) script += fmt::format("; add rule {} in_{} {}", kTable, port, rule);
    if (!out_rule.empty()) script += fmt::format("; add rule {} out_{} {}", kTable, port, out_rule);
    std::string out;
    if (testsupport::run_command({"ip", "netns", "exec", netns_, "nft", script}, &out) != 0)
        return "nft " + script + ": " + out;
    ports_.insert(port);
    return "";
}

std::string Firewall::refuse(int port) {
    // Two rules: a reject names one protocol's answer.
    return replace(
        port, {"meta l4proto tcp reject with tcp reset", "meta l4proto udp reject with icmpx type port-unreachable"},
        "");
}

std::string Firewall::blackhole(int port) { return replace(port, {"drop"}, "drop"); }

std::string Firewall::cut(int port, Cut how) {
    // "Established" alone would also catch the streams opened after the
    // cut, once their handshake is done. Each cut marks the connections it
    // lets in with a number of its own and ends every connection without
    // it: those are the ones that were there before.
    const int mark = ++cuts_;
    std::string admit = fmt::format("ct state new ct mark set {}", mark);
    std::string older = fmt::format("ct mark != {} ct state established", mark);
    if (how == Cut::kDrop) return replace(port, {admit, older + " drop"}, older + " drop");
    return replace(port, {admit, older + " meta l4proto tcp reject with tcp reset"}, "");
}

std::string Firewall::lossy_udp(int port, int percent) {
    std::string rule = fmt::format("meta l4proto udp numgen random mod 100 < {} drop", percent);
    return replace(port, {rule}, rule);
}

std::string Firewall::clear(int port) { return replace(port, {}, ""); }

std::string Firewall::rules() const {
    std::string out;
    testsupport::run_command({"ip", "netns", "exec", netns_, "nft", "list", "table", kTable}, &out);
    return out;
}

}  // namespace censor
