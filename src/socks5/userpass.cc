// Methods whose sub-negotiation hands something on to the dial: the default
// for those that do not, and RFC 1929 username/password.
#include <string>

#include "socks5/server.h"

namespace socks5 {

namespace {

// The same version octet is required of the client and opens the answer, whether that admits or
// refuses.
constexpr uint8_t kUserPassVersion = 1;
constexpr uint8_t kUserPassAdmitted = 0;
constexpr uint8_t kUserPassRefused = 1;

// One length octet, then that many octets, so a field holds at most 255.
asio::awaitable<base::Result<std::string>> read_field(base::Stream& in) {
    auto len = co_await read_n_bytes(in, 1);
    if (!len.ok()) co_return len.error();
    auto v = co_await read_n_bytes(in, len.value()[0]);
    if (!v.ok()) co_return v.error();
    co_return std::string(v.value().begin(), v.value().end());
}

}  // namespace

asio::awaitable<base::Result<std::optional<Credentials>>> Authenticator::authenticate_for(base::Stream& in,
                                                                                          base::Stream& out) {
    if (auto err = co_await authenticate(in, out)) co_return err;
    co_return std::optional<Credentials>();
}

// Runs the exchange of authenticate_for and drops the credentials. That override must stay: the
// base version calls authenticate, and the two would call each other without end.
asio::awaitable<base::Error> UserPassAuthenticator::authenticate(base::Stream& in, base::Stream& out) {
    auto creds = co_await authenticate_for(in, out);
    co_return creds.error();
}

asio::awaitable<base::Result<std::optional<Credentials>>> UserPassAuthenticator::authenticate_for(base::Stream& in,
                                                                                                  base::Stream& out) {
    auto ver = co_await read_n_bytes(in, 1);
    if (!ver.ok()) co_return ver.error();
    auto user = co_await read_field(in);
    if (!user.ok()) co_return user.error();
    auto password = co_await read_field(in);
    if (!password.ok()) co_return password.error();
    Credentials creds{std::move(user.value()), std::move(password.value())};
    base::Error refusal;
    // Judged only after both fields are read, so a wrong version still gets its answer; check_ is
    // not run for it. With no check_ set, refusal stays empty.
    if (ver.value()[0] != kUserPassVersion)
        refusal = base::errorf("username/password version {} is not {}", ver.value()[0], kUserPassVersion);
    else if (check_) refusal = check_(creds);
    const uint8_t answer[2] = {kUserPassVersion, refusal ? kUserPassRefused : kUserPassAdmitted};
    auto w = co_await out.write(answer);
    // Comes before the write's own error, so the caller learns why the client was turned away even
    // when the answer could not be sent.
    if (refusal) co_return refusal;
    if (!w.ok()) co_return w.error();
    co_return std::optional<Credentials>(std::move(creds));
}

}  // namespace socks5
