#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace hushnote {

// A running message digest whose result is lower-case hexadecimal. One use: update, then hex.
class Digest {
public:
    enum class Algorithm { sha256, sha1 };

    // Throws std::runtime_error when the digest is not available.
    explicit Digest(Algorithm algorithm);
    ~Digest();
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    void update(const void* data, std::size_t length);
    std::string hex();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

} // namespace hushnote
