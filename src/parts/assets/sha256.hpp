#pragma once
// SHA-256 computed piece by piece, as an upload streams in.

#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace velmora::parts::assets {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view bytes);
    // The digest as 64 lowercase hex digits; ends the computation.
    std::string hex_digest();

private:
    struct Free {
        void operator()(evp_md_ctx_st* ctx) const;
    };
    std::unique_ptr<evp_md_ctx_st, Free> ctx_;
};

}  // namespace velmora::parts::assets
