/*
 * Parses in one pass, collecting characters into key or value depending on in_value. At each
 * unescaped ';' and at the end of the text, end_pair checks the pair, files it and resets the
 * state for the next.
 */
#include "pt/args.h"

#include "base/text.h"

namespace pt {

base::Result<obfs4::PtArgs> parse_args(std::string_view text) {
    if (text.empty()) return base::Error::make("no bridge arguments (cert=...;iat-mode=...)");
    obfs4::PtArgs out;
    std::string key, value;
    bool in_value = false;
    size_t start = 0;  // of the pair being read, for the error texts
    auto end_pair = [&](size_t at) -> base::Error {
        std::string_view pair = text.substr(start, at - start);
        if (pair.empty()) return base::errorf("empty bridge argument at offset {}", start);
        if (!in_value) return base::errorf("bridge argument {} has no '='", base::quote(pair));
        if (key.empty()) return base::errorf("bridge argument {} has an empty key", base::quote(pair));
        out[key].push_back(value);
        key.clear();
        value.clear();
        in_value = false;
        start = at + 1;
        return {};
    };
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\\') {
            if (++i == text.size()) return base::Error::make("bridge arguments end in an escaping '\\'");
            (in_value ? value : key).push_back(text[i]);
        } else if (c == ';') {
            if (auto err = end_pair(i)) return err;
        } else if (c == '=' && !in_value) {
            // Only the first unescaped '=' separates; later ones belong to the value, so "k=ab=="
            // gives "ab==".
            in_value = true;
        } else {
            (in_value ? value : key).push_back(c);
        }
    }
    // The last pair has no ';' behind it. After a trailing one, as in "a=1;", an empty pair
    // remains and is refused at offset 4.
    if (auto err = end_pair(text.size())) return err;
    return out;
}

std::string socks5_args_text(std::string_view user, std::string_view password) {
    std::string text(user);
    if (password != std::string_view("\0", 1)) text.append(password);
    return text;
}

}  // namespace pt
