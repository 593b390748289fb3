// SHA-256 in 64 lower-case hex digits: the payload's identity.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace packer {

std::string sha256_hex(std::string_view bytes);

// The same over bytes that come in pieces (a payload too large to hold).
class sha256_stream {
public:
    sha256_stream();
    ~sha256_stream();
    sha256_stream(const sha256_stream &) = delete;
    sha256_stream &operator=(const sha256_stream &) = delete;

    void update(std::string_view bytes);
    std::string hex();  // once, at the end

private:
    struct state;
    std::unique_ptr<state> state_;
};

}  // namespace packer
