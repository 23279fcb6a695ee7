#pragma once
// An agent configuration pointed at a fake cloud, with the log captured.

#include "parts/api/agent_api.hpp"
#include "parts/settings.hpp"
#include "parts/config.hpp"
#include "support/fake_cloud.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

namespace velmora::parts::api {

class ApiTest : public testing::Test {
protected:
    void SetUp() override { use_base_url(cloud_.base_url()); }
    void TearDown() override { ::velmora::parts::settings::reset(); }

    void use_base_url(const std::string& url) {
        dir_.write("config/default.yml", "agent_id: agent-7\nagent_secret: s3cr3t\napi_base_url: " + url + "\n");
    }
    // A base URL where nothing listens.
    void use_closed_port() {
        boost::asio::io_context ctx;
        boost::asio::ip::tcp::acceptor a(ctx, {boost::asio::ip::make_address("127.0.0.1"), 0});
        use_base_url("https://127.0.0.1:" + std::to_string(a.local_endpoint().port()));
    }

    // The headers of every authenticated call, in order.
    common::http::Headers authenticated_headers() const {
        return {{"Host", "127.0.0.1:" + std::to_string(cloud_.port())},
                {"Content-Type", "application/json"},
                {"Accept", "application/json"},
                {"Agent-Id", "agent-7"},
                {"Agent-Secret", "s3cr3t"}};
    }

    test::FakeCloud cloud_;
    test::TempDir dir_;
    // The file that use_base_url writes.
    const config::ConfigSource config_{dir_ / "config/default.yml"};
    test::LogCapture log_{log::Level::Trace};
};

}  // namespace velmora::parts::api
