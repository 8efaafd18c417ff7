#pragma once
// The service requests against the cloud stand-in: a self-hosted service
// signed in with an access token, and readers of what reached the stand-in
// and the log.
#include <gtest/gtest.h>

#include <spdlog/sinks/base_sink.h>

#include <QJsonArray>
#include <algorithm>
#include <map>
#include <mutex>

#include "common/Logger.h"
#include "signin/SignInTestSupport.h"

namespace requesttest {

using cloudtest::FormValue;
using cloudtest::HeaderOf;
using cloudtest::QueryValue;
using signintest::kApi;
using signintest::LoginOutcome;

// Keeps what the program logs during one test (the log file belongs to the
// first test's folder).
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::string Text() {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        text_.append(msg.payload.data(), msg.payload.size());
        text_ += '\n';
    }
    void flush_() override {}

private:
    std::string text_;
};

class RequestTest : public signintest::SignInTest {
protected:
    void SetUp() override {
        SignInTest::SetUp();
        // Tests with a stand-in of their own pointed curl at its CA.
        setenv("CURL_CA_BUNDLE", cloud_->CaPath().c_str(), 1);
        setenv("SSL_CERT_FILE", cloud_->CaPath().c_str(), 1);
        if (auto logger = GetLogger().Get())
            logger->sinks().push_back(capture_);
        MakeHostline();
        HandAccessToken(*service_, "AT-X");
        cloud_->Reset();
    }
    void TearDown() override {
        SignInTest::TearDown();
        if (auto logger = GetLogger().Get()) {
            auto& sinks = logger->sinks();
            sinks.erase(std::remove(sinks.begin(), sinks.end(), capture_), sinks.end());
        }
    }
    // The one request that reached `path`; fails the test otherwise.
    QJsonObject Only(const std::string& path) {
        const auto log = Requests(path);
        EXPECT_EQ(log.size(), 1u) << path;
        return log.empty() ? QJsonObject() : log.back();
    }
    // How often `text` occurs in the log file.
    size_t LogCount(const std::string& text) {
        const std::string log = capture_->Text();
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
        return n;
    }
    // The multipart parts of a logged request by name: (bytes, filename).
    static std::map<std::string, std::pair<QByteArray, std::string>> Parts(const QJsonObject& e) {
        std::map<std::string, std::pair<QByteArray, std::string>> parts;
        for (const QJsonValue& p : e.value("multipart").toArray()) {
            const QJsonObject part = p.toObject();
            parts[part.value("name").toString().toStdString()] = {
                QByteArray::fromBase64(part.value("data").toString().toLatin1()),
                part.value("filename").toString().toStdString()};
        }
        return parts;
    }
    std::shared_ptr<CaptureSink> capture_ = std::make_shared<CaptureSink>();
};

}  // namespace requesttest
